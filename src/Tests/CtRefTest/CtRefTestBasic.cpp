/*
 * Drives cross-thread references through a fixed series of scenarios, each building its own test
 * object and hosts on its stack, so nothing carries over from one to the next. Posted calls run
 * inside the post, which lets a scenario compare a captured counter or value right after the call
 * that should have changed it. A failed expectation throws out of BasicTests::Run and
 * RunCtRefTest, so the scenarios after it are skipped. RunReported, which wraps the script for the
 * registered entry, turns that exception into a console line and an exit code.
 */
#include "Tests/CtRefTest/CtRefTest.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <QString>

#include "Tests/CtRefTest/CtTestObj.h"
#include "Tests/DiagCommon.h"
#include "Utils/AnyValueHolder.h"
#include "Utils/AppEntry.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadRunFn.h"
#include "Utils/TutUtils.h"

namespace CtRefTest
{
    namespace
    {
        using Utils::CheckAssertion;
        using Utils::CtRefImpl::CrossThreadRef;
        using Host = Utils::CtRefImpl::CrossThreadRefHostEx<true>;
        using VoidFn = boost::function<void()>;
        using VoidRef = CrossThreadRef<VoidFn>;

        void DoNothing() {}

        // A notification reference made by host that counts into counter.
        VoidRef CountingRef(Host& host, int& counter)
        {
            // The counter is captured by reference, so it must outlive the returned reference and
            // any host that still holds it as a destroy notification.
            return host.MakeRef(VoidFn([&counter]() { ++counter; }));
        }

        class BasicTests
        {
        public:
            static void Run()
            {
                FuncCall();
                InterfaceCall();
                HostDestroyed();
                RefLostNotify();
                HostLostNotify();
                DirectCall();
                // The argument is the expected result: the strict host (true) has to assert when a
                // reference is made on a foreign thread, the relaxed one (false) must not.
                CreateRefInThread<Utils::CtRefImpl::CrossThreadRefHostEx<true>>::Run(true);
                CreateRefInThread<Utils::CtRefImpl::CrossThreadRefHostEx<false>>::Run(false);
                HostDestroyedResult();
                CopyAndOwnerCheck();
            }

        private:
            // Asynchronous calls, plain functions made from a reference, and empty references with
            // and without a handler.
            static void FuncCall()
            {
                // Declared before the host, so destroyed after it; the later scenarios keep this
                // order too.
                CtTestObj obj;
                Host h(obj);
                int val = 0;
                using ValueFn = boost::function<void(QString, int)>;
                // Writes through a captured reference, so each check below sees the effect of the
                // latest call: "100" and 15 give 115.
                const ValueFn valueFn = [&val](QString text, int n) { val = text.toInt(nullptr, 10) + n; };
                CrossThreadRef<ValueFn> ref = h.MakeRef(valueFn);

                ref.AsyncCall("100", 15);
                UTILS_TUT_ENSURE(val == 115);

                // The plain function posts through the same host, so it too has run when it
                // returns: 2 + 2 = 4.
                const ValueFn plain = ref.ToFuncImpl();
                plain(QString("2"), 2);
                UTILS_TUT_ENSURE(val == 4);

                // Assigning a default-made reference empties this one, which is why ref is not
                // const.
                ref = CrossThreadRef<ValueFn>();
                UTILS_TUT_ENSURE(!ref && ref.Empty() && !ref.Alive());

                // On a default-made empty reference both the call and the conversion to a function
                // assert; CheckAssertion absorbs the assertion and reports that it came.
                UTILS_TUT_ENSURE(CheckAssertion([&ref]() { ref.AsyncCall("1", 1); }, true));
                UTILS_TUT_ENSURE(CheckAssertion([&ref]() { (void)ref.ToFuncImpl(); }, true));
                UTILS_TUT_ENSURE(CheckAssertion([]() { VoidRef().AsyncCall(); }, true));

                // Built with false, an empty reference does not assert: the call just returns
                // false.
                const VoidRef quiet(false);
                const bool ok = quiet.AsyncCall();
                UTILS_TUT_ENSURE(!ok);

                int counter = 0;
                // With a handler, a call on the empty reference runs the handler in place of the
                // missing function, so the counter goes from 0 to 1.
                const VoidRef handled(
                    VoidRef::TEmptyBodyHandler([&counter](const Utils::IVirtualDestroy&) { ++counter; }));
                handled.AsyncCall();
                UTILS_TUT_ENSURE(counter == 1);

                // A reference over a function of other parameter types, forwarding to the first one.
                using ConstRefFn = boost::function<void(const QString&, int)>;
                // The lambda holds a copy of valueFn, but that copy still writes to the same val:
                // 57 + 3 = 60.
                const CrossThreadRef<ConstRefFn> forward =
                    h.MakeRef(ConstRefFn([valueFn](const QString& text, int n) { valueFn(text, n); }));
                forward.AsyncCall("57", 3);
                UTILS_TUT_ENSURE(val == 60);
            }

            // Member calls and lambdas on an interface reference.
            static void InterfaceCall()
            {
                struct X
                {
                    void Foo(QString text, int n) { m_val = text.toInt(nullptr, 10) + n; }
                    int m_val = 0;
                };
                CtTestObj obj;
                Host h(obj);
                X x;
                // The reference carries a raw pointer and does not own x, so x has to live as long
                // as calls can be posted through it.
                const CrossThreadRef<X*> ref = h.MakeRef(&x);

                ref.AsyncCall(&X::Foo, "400", 17);
                UTILS_TUT_ENSURE(x.m_val == 417);

                // The result tells whether the call was accepted, not what the lambda computed;
                // the lambda's own effect is read from m_val, 15 + 5 = 20.
                const bool res = ref.AsyncCallLambda([](X* p) { p->m_val = QString("15").toInt(nullptr, 10) + 5; });
                UTILS_TUT_ENSURE(res && x.m_val == 20);
            }

            // A reference whose host is gone is false and refuses every call.
            static void HostDestroyed()
            {
                CtTestObj obj;
                // Held by pointer so that the host can be destroyed while the reference to it is
                // still in scope.
                auto h = std::make_unique<Host>(obj);
                const CrossThreadRef<boost::function<void(QString)>> ref =
                    h->MakeRef(boost::function<void(QString)>([](QString) {}));
                UTILS_TUT_ENSURE(ref);
                h.reset();
                UTILS_TUT_ENSURE(!ref);
                // Unlike a default-made empty reference, one that has lost its host refuses with
                // false and does not assert.
                UTILS_TUT_ENSURE(!ref("123"));
            }

            // The ref-lost callback runs once, when the last holder of the reference's body goes.
            static void RefLostNotify()
            {
                CtTestObj obj;
                Host h(obj);
                int count = 0;
                {
                    // The second function is the ref-lost callback. It writes to count as ref
                    // leaves the scope, so count is declared outside it.
                    VoidRef ref = h.MakeRef(VoidFn(&DoNothing), VoidFn([&count]() { ++count; }));
                    {
                        const VoidRef refCopy = ref;
                        (void)ref.ToFuncImpl();
                    }
                    // The copy and the function made from the reference are gone by now, but ref
                    // still holds the body, so the callback must not have run.
                    UTILS_TUT_ENSURE(count == 0);
                }
                UTILS_TUT_ENSURE(count == 1);
            }

            // Destroy notifications: one per registration, none for a body gone before its host,
            // none through a host gone first, and at once on a host already destroyed.
            static void HostLostNotify()
            {
                CtTestObj obj;
                // This host receives the notifications and outlives the hosts destroyed below, so
                // that they can still be delivered through it.
                Host h0(obj);
                int counter = 0;
                {
                    auto w = std::make_unique<Host>(obj);
                    const VoidRef ref1 = w->MakeRef(VoidFn(&DoNothing));
                    // Registering twice on one body counts twice, and the copy ref2 adds nothing
                    // of its own. With the one on ref3, destroying w gives 2 + 1 = 3.
                    ref1.OnHostDestroy(CountingRef(h0, counter));
                    ref1.OnHostDestroy(CountingRef(h0, counter));
                    const VoidRef ref2 = ref1;
                    const VoidRef ref3 = w->MakeRef(VoidFn([]() {}));
                    ref3.OnHostDestroy(CountingRef(h0, counter));
                    w.reset();
                    UTILS_TUT_ENSURE(counter == 3);
                }
                counter = 0;
                {
                    auto w = std::make_unique<Host>(obj);
                    {
                        const VoidRef refA = w->MakeRef(VoidFn(&DoNothing));
                        // This registration belongs to refA's body, which goes at the end of the
                        // inner scope while w still lives. Only refB's is left when w is
                        // destroyed, hence 1.
                        refA.OnHostDestroy(CountingRef(h0, counter));
                    }
                    const VoidRef refB = w->MakeRef(VoidFn(&DoNothing));
                    refB.OnHostDestroy(CountingRef(h0, counter));
                    w.reset();
                    UTILS_TUT_ENSURE(counter == 1);
                }
                counter = 0;
                {
                    auto w = std::make_unique<Host>(obj);
                    auto v = std::make_unique<Host>(obj);
                    const VoidRef refA = w->MakeRef(VoidFn(&DoNothing));
                    refA.OnHostDestroy(CountingRef(*v, counter));
                    const VoidRef refB = w->MakeRef(VoidFn(&DoNothing));
                    refB.OnHostDestroy(CountingRef(h0, counter));
                    // The order matters: v goes before w, so refA's notification has no host to
                    // run through when w is destroyed, and only the one made by h0 counts.
                    v.reset();
                    w.reset();
                    UTILS_TUT_ENSURE(counter == 1);
                }
                {
                    auto w = std::make_unique<Host>(obj);
                    const VoidRef ref = w->MakeRef(VoidFn(&DoNothing));
                    w.reset();
                    UTILS_TUT_ENSURE(!ref);
                    bool fired = false;
                    // The host is already gone, so nothing later could trigger this registration;
                    // it has to fire inside OnHostDestroy itself.
                    ref.OnHostDestroy(h0.MakeRef(VoidFn([&fired]() { fired = true; })));
                    UTILS_TUT_ENSURE(fired);
                }
            }

            // Calls on the calling thread under the host's lock, only while the host lives.
            static void DirectCall()
            {
                struct X
                {
                    int Foo(QString text, int n) { return text.toInt(nullptr, 10) + n; }
                };
                CtTestObj obj;
                auto h = std::make_unique<Host>(obj);
                X x;
                const CrossThreadRef<X*> ref = h->MakeRef(&x);

                // The value comes back in an optional, so that a refused call can be told from any
                // returned number: 123 + 4 = 127.
                boost::optional<int> res = ref.DirectCall(&X::Foo, "123", 4);
                UTILS_TUT_ENSURE(res && *res == 127);

                // A callable taking the pointer works like a member function, and its return type
                // sets the optional's type: 2 * 3 becomes the text "6".
                const boost::optional<std::string> res2 = ref.DirectCall(
                    [](X*) { return std::to_string(LexicalCast<int, std::string>(std::string("2")) * 3); });
                UTILS_TUT_ENSURE(res2 && *res2 == "6");

                h.reset();
                // res still holds 127 from the first call, so the check also shows that a refused
                // call replaces it with an empty optional.
                res = ref.DirectCall(&X::Foo, "123", 4);
                UTILS_TUT_ENSURE(!res);
            }

            // References made off the host's thread: refused by a strict host, allowed by a relaxed
            // one.
            template <class THost>
            class CreateRefInThread
            {
            public:
                static void Run(bool mustFail)
                {
                    CtTestObj obj;
                    auto h = std::make_unique<THost>(obj);
                    bool wasAssertion = false;
                    // A raw pointer goes to the thread while h keeps the ownership, so the host
                    // must not be reset before the thread is done.
                    THost* const host = h.get();
                    std::unique_ptr<Utils::IVirtualDestroy> thread = Utils::CreateThreadRunFn(
                        [host, &wasAssertion]() {
                            wasAssertion = CheckAssertion([host]() { (void)host->MakeRef(VoidFn(&DoNothing)); }, false);
                        },
                        std::string(), VoidFn());
                    // The thread object goes first: its function uses the raw host pointer and
                    // writes wasAssertion, so it must have finished before the host is destroyed
                    // and the flag is read.
                    thread.reset();
                    h.reset();
                    UTILS_TUT_ENSURE(wasAssertion == mustFail);
                }
            };

            // Destroying a host with a value: every reference and both kinds of notification see it.
            static void HostDestroyedResult()
            {
                CtTestObj obj;
                Host h(obj);
                Host h2(obj);
                int counter = 0;
                Utils::AnyValueHolder result;
                UTILS_TUT_ENSURE(h && !h.Destroyed());

                const VoidRef ref = h.MakeRef(VoidFn(&DoNothing));
                ref.OnHostDestroy(CountingRef(h2, counter));
                // The second kind of notification receives the value the host was destroyed with.
                // Both kinds add to the same counter, hence the 2 expected below.
                ref.OnHostDestroy(h2.MakeRef(Utils::CtRefImpl::HostDestroyedCallback(
                    [&result, &counter](const Utils::AnyValueHolder& value) {
                        result = value;
                        ++counter;
                    })));

                const std::string strResult = "Boom!";
                // Ends the host while the object h stays in scope, so its destroyed state can
                // still be queried; a destructor could not pass a value on.
                h.DoDestroy(Utils::AnyValueHolder(strResult));
                UTILS_TUT_ENSURE(!h && h.Destroyed());
                UTILS_TUT_ENSURE(!ref && ref.HostDestroyed());
                // Taking the lock of a destroyed host asserts, even though the host object itself
                // still exists.
                UTILS_TUT_ENSURE(CheckAssertion([&h]() { (void)h.GetLock(); }, true));
                UTILS_TUT_ENSURE(counter == 2);
                UTILS_TUT_ENSURE(result.Equal(strResult));
                // The value stays readable through the reference after the host has ended.
                UTILS_TUT_ENSURE(ref.HostDestroyedResult().Equal(strResult));
            }

            // Copies share one body; references of one host name the same host.
            static void CopyAndOwnerCheck()
            {
                CtTestObj obj;
                Host h(obj);
                const VoidRef ref = h.MakeRef(VoidFn(&DoNothing));
                VoidRef refCopy = ref;
                UTILS_TUT_ENSURE(ref.IsCopy(refCopy));
                // Once emptied, the copy shares neither body nor host with ref, so both
                // comparisons turn false.
                refCopy = VoidRef();
                UTILS_TUT_ENSURE(!ref.IsCopy(refCopy));
                UTILS_TUT_ENSURE(!ref.IsSameHost(refCopy));
                // A second MakeRef on the same host gives a body of its own: not a copy, yet the
                // same host.
                const VoidRef ref2 = h.MakeRef(VoidFn([]() {}));
                UTILS_TUT_ENSURE(!ref.IsCopy(ref2));
                UTILS_TUT_ENSURE(ref.IsSameHost(ref2));
            }
        };

        int Run(const Utils::ArgStringList&) { return RunReported(&RunCtRefTest); }

        // Registered during static initialisation, so the entry can be found by name without a
        // call from elsewhere.
        Utils::AppEntryItem g_ctRefTestEntry("CtRefTest", &Run, true);
    }  // namespace

    void RunCtRefTest() { BasicTests::Run(); }

    int RunReported(const boost::function<void()>& script)
    {
        try
        {
            script();
        }
        catch (const RUV::TutException& e)
        {
            // The message is converted to the locale's encoding because the console line takes
            // narrow text; the location is appended as it is.
            DiagEntries::ConsoleLine("CtRefTest failed: " + Utils::UnicodeToLocaleString(e.Message()) + " at " +
                                     e.Location());
            return DiagEntries::c_exitFailed;
        }
        return DiagEntries::c_exitPassed;
    }
}  // namespace CtRefTest
