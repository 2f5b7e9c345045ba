// Cross-thread references between message objects and QObjects on a Qt thread: the two back ends
// as the WebSocket layer uses them (an owner on a message thread, its half on the Qt thread).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QThread>

#include "Platform/PlatformThread.h"
#include "TestSupport/QtTestApp.h"
#include "Utils/CrossThreadRef.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "UtilsQt/ThreadRunner.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace CrossThreadBackEndTests
{
    using Platform::Thread;
    using Utils::AnyValueHolder;
    using Utils::CtRef;
    using Host = Utils::CtRefImpl::CrossThreadRefHostEx<true>;
    using Payload = std::shared_ptr<int>;

    // What an owner asks of its Qt half. Owners call it through a CtRef, so the calls run on the
    // Qt thread.
    class IQtSide
    {
    public:
        virtual ~IQtSide() = default;
        // Records the value and echoes it to the owner.
        virtual void Send(int value, const Payload& payload) = 0;
    };

    // The answers that travel back to the owner's thread.
    class IOwner
    {
    public:
        virtual ~IOwner() = default;
        virtual void OnCreated(const CtRef<IQtSide*>& side) = 0;
        virtual void OnData(int value, const Payload& payload) = 0;
    };

    // The entry point for owners that have no side yet. It receives a reference to the owner,
    // which may already be dead when the call runs.
    class IQtRoot
    {
    public:
        virtual ~IQtRoot() = default;
        virtual void CreateSide(const CtRef<IOwner*>& owner) = 0;
        virtual void DestroySides() = 0;
    };

    // The user side: a message object on its message thread.
    class Owner : public IOwner, public iCore::MsgObject
    {
    public:
        explicit Owner(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread), m_host(*this) {}

        CtRef<IOwner*> Ref() { return m_host.MakeRef<IOwner*>(this); }
        CtRef<Utils::CtRefImpl::HostDestroyedCallback> NoticeRef()
        {
            // The callback is wrapped in a reference of the owner's own host, so the notice is
            // delivered on the owner's thread, whichever thread the other host ends on.
            return m_host.MakeRef(Utils::CtRefImpl::HostDestroyedCallback([this](const AnyValueHolder& result) {
                m_notices.push_back(result.Empty() ? "empty" : result.As<std::string>());
                m_noticeThreads.push_back(Thread::GetCurrentThreadID());
            }));
        }

        void OnCreated(const CtRef<IQtSide*>& side) override
        {
            CheckContext();
            m_sides.push_back(side);
        }

        void OnData(int value, const Payload&) override
        {
            CheckContext();
            m_values.push_back(value);
        }

        std::vector<CtRef<IQtSide*>> m_sides;
        std::vector<int> m_values;
        std::vector<std::string> m_notices;
        std::vector<Thread::ThreadID> m_noticeThreads;

    private:
        // Declared last, so it is destroyed before the vectors that calls through it fill.
        Host m_host;
    };

    // The Qt side of one owner; no Qt parent, owned by the root.
    class QtSide : public QObject, public IQtSide
    {
    public:
        QtSide(const CtRef<IOwner*>& owner, std::atomic<int>& alive) : m_owner(owner), m_alive(alive), m_host(*this)
        {
            ++m_alive;
        }
        ~QtSide() override { --m_alive; }

        CtRef<IQtSide*> Ref(const boost::function<void()>& refLost) { return m_host.MakeRef<IQtSide*>(this, refLost); }

        void Send(int value, const Payload& payload) override
        {
            m_values.push_back(value);
            // A refused call returns false, which happens once the owner's host is destroyed. The
            // count lets a test tell refused echoes from queued ones that were dropped.
            if (!m_owner.AsyncCall(&IOwner::OnData, value, payload))
            {
                ++m_refusedEchoes;
            }
        }

        CtRef<IOwner*> m_owner;
        std::vector<int> m_values;
        int m_refusedEchoes = 0;

    private:
        // Refers to the root's counter, which is declared before the root's list of sides and so
        // outlives them.
        std::atomic<int>& m_alive;
        Host m_host;
    };

    // The root object of the Qt thread: makes a side for each owner that is still alive and removes
    // a side once the last reference to it is gone.
    class QtRoot : public QObject, public IQtRoot
    {
    public:
        explicit QtRoot(QObject* parent) : QObject(parent), m_host(*this) {}

        CtRef<IQtRoot*> Ref() { return m_host.MakeRef<IQtRoot*>(this); }

        void CreateSide(const CtRef<IOwner*>& owner) override
        {
            // An owner gone before its side was made is an ordinary race: no side.
            if (owner.HostDestroyed())
            {
                ++m_skipped;
                return;
            }
            auto* side = new QtSide(owner, m_alive);
            // Stored before a reference is handed out, so that Remove finds the side when that
            // reference is lost.
            m_sides.emplace_back(side);
            ++m_made;
            // The root keeps no reference itself. If the owner dies before this call is delivered,
            // the reference dies with the call, and the lost-reference callback removes the side.
            owner.AsyncCall(&IOwner::OnCreated, side->Ref([this, side]() { Remove(side); }));
        }

        void DestroySides() override { m_sides.clear(); }

        QtSide* Side(std::size_t index) const { return m_sides.at(index).get(); }

        // The counters are atomic because the test thread reads them while the Qt thread may
        // change them.
        std::atomic<int> m_alive{0};
        std::atomic<int> m_made{0};
        std::atomic<int> m_skipped{0};

    private:
        // Finds nothing when DestroySides has already emptied the list, and then does nothing. It
        // returns right after the erase, which invalidates the iterator.
        void Remove(QtSide* side)
        {
            for (auto i = m_sides.begin(); i != m_sides.end(); ++i)
            {
                if (i->get() == side)
                {
                    m_sides.erase(i);
                    return;
                }
            }
        }

        std::vector<std::unique_ptr<QtSide>> m_sides;
        Host m_host;
    };

    // Sets up the two threads that the references connect; the test body runs on a third and posts
    // to both.
    class CrossThreadBackEndTest : public testing::Test
    {
    protected:
        CrossThreadBackEndTest() : m_ownerThread("Owners", Thread::NormalPriority, true, true, 0)
        {
            // The runner's constructor returns after the body has run, so the members set in it
            // can be read by the test thread without a lock. The root object owns the QtRoot as
            // its Qt child.
            m_qtThread = std::make_unique<UtilsQt::ThreadRunner>(
                [this](QObject& root) {
                    m_root = new QtRoot(&root);
                    m_rootRef = m_root->Ref();
                    m_qtThreadId = Thread::GetCurrentThreadID();
                },
                UtilsQt::ThreadRunner::Profile("QtSide", true, QThread::InheritPriority));
        }

        ~CrossThreadBackEndTest() override
        {
            // The owner is destroyed on the thread it was made on, while the Qt thread still runs.
            // With no owner the reset does nothing.
            iCore::MsgThreadFnBlocked(m_ownerThread, [this]() { m_owner.reset(); });
            m_rootRef = CtRef<IQtRoot*>();
            // Quits the loop and waits for the thread, which destroys the root there. It does
            // nothing when a test has already stopped the thread.
            m_qtThread.reset();
        }

        void CreateOwner()
        {
            // Blocking makes the owner and its reference ready for use when this returns.
            iCore::MsgThreadFnBlocked(m_ownerThread, [this]() {
                m_owner = std::make_unique<Owner>(m_ownerThread);
                m_ownerRef = m_owner->Ref();
            });
        }

        // Makes the owner's side and returns the owner's reference to it.
        CtRef<IQtSide*> CreateSide()
        {
            // The creation takes two hops: the root makes the side on the Qt thread, then posts
            // OnCreated to the owner. The queues are drained in that same order; draining the
            // owner's first could leave its list empty for back() below.
            EXPECT_TRUE(m_rootRef.AsyncCall(&IQtRoot::CreateSide, m_ownerRef));
            EXPECT_TRUE(m_rootRef.CompleteAllPendings());
            EXPECT_TRUE(m_ownerRef.CompleteAllPendings());
            CtRef<IQtSide*> side;
            // The owner keeps its copy, so two references to the side exist after this.
            iCore::MsgThreadFnBlocked(m_ownerThread, [&]() { side = m_owner->m_sides.back(); });
            return side;
        }

        // Callers name TResult explicitly, since it cannot be deduced from a lambda. The type must
        // have a default value, which the blocked call then overwrites.
        template <class TResult>
        TResult OnOwnerThread(const std::function<TResult()>& fn)
        {
            TResult result{};
            iCore::MsgThreadFnBlocked(m_ownerThread, [&]() { result = fn(); });
            return result;
        }

        // Declared first, so it is constructed before both threads and destroyed after them.
        TestSupport::QtAppScope m_app;
        iCore::MsgThread m_ownerThread;
        std::unique_ptr<UtilsQt::ThreadRunner> m_qtThread;
        // Owned by the Qt thread's root object, so it dangles once m_qtThread has been reset.
        QtRoot* m_root = nullptr;
        CtRef<IQtRoot*> m_rootRef;
        Thread::ThreadID m_qtThreadId = nullptr;
        std::unique_ptr<Owner> m_owner;  // on the owner thread
        CtRef<IOwner*> m_ownerRef;
    };

    TEST_F(CrossThreadBackEndTest, CallsCrossBothWaysInPostingOrder)
    {
        CreateOwner();
        for (int i = 0; i < 50; ++i)
        {
            EXPECT_TRUE(m_ownerRef.AsyncCall(&IOwner::OnData, i, Payload()));
        }
        EXPECT_TRUE(m_ownerRef.CompleteAllPendings());
        EXPECT_EQ(OnOwnerThread<std::size_t>([this]() { return m_owner->m_values.size(); }), 50u);

        const CtRef<IQtSide*> side = CreateSide();
        EXPECT_EQ(m_root->m_made.load(), 1);
        // Sent from the owner's thread, run on the Qt thread, echoed back to the owner's thread.
        iCore::MsgThreadFnBlocked(m_ownerThread, [&]() {
            // Drops the 50 values from the first part, so that the echoes are compared on their
            // own.
            m_owner->m_values.clear();
            for (int i = 0; i < 100; ++i)
            {
                EXPECT_TRUE(side.AsyncCall(&IQtSide::Send, i, Payload()));
            }
        });
        // Once the side's queue is drained, all 100 echoes have been posted; draining the owner's
        // queue then makes sure they have arrived.
        EXPECT_TRUE(side.CompleteAllPendings());
        EXPECT_TRUE(m_ownerRef.CompleteAllPendings());
        std::vector<int> expected;
        for (int i = 0; i < 100; ++i)
        {
            expected.push_back(i);
        }
        // The cast holds because the reference was made from a QtSide.
        const auto sent = side.DirectCall([](IQtSide* p) { return static_cast<QtSide*>(p)->m_values; });
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, expected);
        EXPECT_EQ(OnOwnerThread<std::vector<int>>([this]() { return m_owner->m_values; }), expected);
    }

    TEST_F(CrossThreadBackEndTest, DestroyingAnOwnerDropsTheCallsQueuedForIt)
    {
        CreateOwner();
        CtRef<IQtSide*> side = CreateSide();
        // Each queued call holds a copy of this pointer, so its use count shows whether calls are
        // still queued or have been released.
        const Payload payload = std::make_shared<int>(0);

        // The owner's thread waits while the side echoes calls to the owner; then the owner goes.
        std::promise<void> gate;
        // Starts at a value other than the expected 0, so the check below also proves that the
        // gated lambda ran.
        std::size_t valuesAtDestruction = 99;
        // Occupies the owner's thread ahead of the echoes. It refers to locals of this test, so
        // nothing may return from the test before it has run; that is why the checks until then
        // are EXPECT and not ASSERT.
        iCore::MsgThreadFn(m_ownerThread, [&, opened = gate.get_future().share()]() {
            opened.wait();
            valuesAtDestruction = m_owner->m_values.size();
            m_owner.reset();
        });
        for (int i = 0; i < 50; ++i)
        {
            EXPECT_TRUE(side.AsyncCall(&IQtSide::Send, i, payload));
        }
        // All 50 sends have run by now, so their echoes are waiting behind the gated lambda.
        EXPECT_TRUE(side.CompleteAllPendings());
        EXPECT_GT(payload.use_count(), 1);  // the echoes hold it, queued for the owner
        gate.set_value();
        // An empty call queued behind the gated lambda: when it returns, the owner is gone.
        iCore::MsgThreadFnBlocked(m_ownerThread, []() {});
        EXPECT_EQ(valuesAtDestruction, 0u);
        // The 50 dropped echoes must have released their copies, leaving the test's own.
        EXPECT_EQ(payload.use_count(), 1);
        EXPECT_TRUE(m_ownerRef.HostDestroyed());
        EXPECT_FALSE(m_ownerRef.AsyncCall(&IOwner::OnData, 1, payload));

        // The side's echoes to the dead owner are refused now.
        EXPECT_TRUE(side.AsyncCall(&IQtSide::Send, 50, payload));
        EXPECT_TRUE(side.CompleteAllPendings());
        const auto refused = side.DirectCall([](IQtSide* p) { return static_cast<QtSide*>(p)->m_refusedEchoes; });
        ASSERT_TRUE(refused);
        // One, not 51: the first 50 echoes were accepted while the owner lived and dropped later,
        // and the one sent after its end was refused.
        EXPECT_EQ(*refused, 1);
        EXPECT_EQ(payload.use_count(), 1);

        // The owner's reference to its side went with it; once this last one goes, so does the side.
        side = CtRef<IQtSide*>();
        // The removal runs on the Qt thread, so its queue is drained before the count is read.
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        EXPECT_EQ(m_root->m_alive.load(), 0);
    }

    TEST_F(CrossThreadBackEndTest, DestroyingAQtSideDropsTheCallsQueuedForIt)
    {
        CreateOwner();
        const CtRef<IQtSide*> side = CreateSide();
        const Payload payload = std::make_shared<int>(0);
        std::promise<void> gate;
        // Holds the Qt thread so that the 50 sends pile up behind the destruction of the sides
        // they are meant for.
        EXPECT_TRUE(m_rootRef.AsyncCallLambda([opened = gate.get_future().share()](IQtRoot* root) {
            opened.wait();
            root->DestroySides();
        }));
        for (int i = 0; i < 50; ++i)
        {
            EXPECT_TRUE(side.AsyncCall(&IQtSide::Send, i, payload));
        }
        gate.set_value();
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        EXPECT_TRUE(side.HostDestroyed());
        // The queued sends were discarded together with their copies of the payload.
        EXPECT_EQ(payload.use_count(), 1);
        EXPECT_TRUE(m_ownerRef.CompleteAllPendings());
        // No send ran, so no echo may have reached the owner.
        EXPECT_TRUE(OnOwnerThread<bool>([this]() { return m_owner->m_values.empty(); }));
    }

    TEST_F(CrossThreadBackEndTest, CreatingAndAtOnceDestroyingOwnersNeverEndsTheProcess)
    {
        const int c_rounds = 200;
        for (int round = 0; round < c_rounds; ++round)
        {
            iCore::MsgThreadFnBlocked(m_ownerThread, [&]() {
                // The owner dies at the end of this lambda, right after its creation request is
                // posted. The Qt thread may find it alive and make a side, or dead and skip it.
                auto owner = std::make_unique<Owner>(m_ownerThread);
                EXPECT_TRUE(m_rootRef.AsyncCall(&IQtRoot::CreateSide, owner->Ref()));
                if (round % 2 == 1)
                {
                    // Let the Qt thread catch up now and then, so that both orders happen.
                    QThread::yieldCurrentThread();
                }
            });
        }
        // Every creation has run; the answers to dead owners were dropped, and with them the last
        // references to their sides, whose removals then ran on the Qt thread.
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        // Lets the owner's thread get past whatever was still queued there before the Qt thread's
        // queue is drained again for the removals.
        iCore::MsgThreadFnBlocked(m_ownerThread, []() {});
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        // The split between made and skipped depends on timing, but each of the 200 requests adds
        // to exactly one of the two counters.
        EXPECT_EQ(m_root->m_made.load() + m_root->m_skipped.load(), c_rounds);
        EXPECT_EQ(m_root->m_alive.load(), 0);
    }

    TEST_F(CrossThreadBackEndTest, NoticesOfAQtSidesEndReachTheOwnersThread)
    {
        CreateOwner();
        const CtRef<IQtSide*> side = CreateSide();
        // Registers the owner's callback for the end of the side's host.
        iCore::MsgThreadFnBlocked(m_ownerThread, [&]() { side.OnHostDestroy(m_owner->NoticeRef()); });
        EXPECT_TRUE(m_rootRef.AsyncCall(&IQtRoot::DestroySides));
        // The side's end posts the notice, so the Qt thread is drained first and the owner's
        // thread after it.
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        EXPECT_TRUE(m_ownerRef.CompleteAllPendings());
        iCore::MsgThreadFnBlocked(m_ownerThread, [&]() {
            // The side ends without a result, which the callback records as "empty".
            EXPECT_EQ(m_owner->m_notices, (std::vector<std::string>{"empty"}));
            // Guards the index below. A failure leaves just this lambda, not the test.
            ASSERT_EQ(m_owner->m_noticeThreads.size(), 1u);
            EXPECT_EQ(m_owner->m_noticeThreads[0], Thread::GetCurrentThreadID());
        });
    }

    TEST_F(CrossThreadBackEndTest, StoppingTheQtThreadDestroysItsHostsThere)
    {
        CreateOwner();
        const CtRef<IQtSide*> side = CreateSide();
        EXPECT_TRUE(m_rootRef.CompleteAllPendings());
        // Returns when the thread has ended, so the root and its sides are destroyed by then and
        // the checks need no draining. From here on the test must go through references, not
        // m_root.
        m_qtThread.reset();
        EXPECT_TRUE(m_rootRef.HostDestroyed());
        EXPECT_TRUE(side.HostDestroyed());
        EXPECT_FALSE(m_rootRef.AsyncCall(&IQtRoot::DestroySides));
        // Reports failure instead of blocking on a thread that will run nothing more.
        EXPECT_FALSE(m_rootRef.CompleteAllPendings());
    }
}  // namespace CrossThreadBackEndTests
