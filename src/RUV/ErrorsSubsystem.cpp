/*
 * Turns failures into reports: it builds the text of an exception, shows the exception to the
 * registered hooks and ends in Platform::ExitWithMessage. DoAssert is the common last step,
 * reached from HaltOnUnexpected, RunGuarded and a hook's own failure. It fills in the stack trace,
 * walks the hooks and exits, holding one recursive mutex throughout. That mutex also guards the
 * hook list, while the nesting depth, the peer-input flag and the stack-trace switch belong to
 * each thread. A hook has to be registered before it can be unregistered, and unregistered before
 * it is destroyed.
 */
#include "RUV/ErrorsSubsystem.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include <QMutex>

#include "Platform/PlatformExceptionInfo.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformStackTrace.h"
#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypeName.h"
#include "RUV/RuvThreadState.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/StringUtils.h"

namespace RUV
{
    // While null, SetExceptionStackTrace captures the trace itself. The pointer is not owned here,
    // so the object must outlive its use.
    IExceptionStackTrace* g_pExceptionStackTraceHook = nullptr;

    namespace
    {
        // Hook walks nested deeper than this on one thread (a hook that keeps raising or asserting
        // whenever it is called) skip the hooks, so that the failure still ends in its report
        // instead of a stack overflow.
        const int c_maxHookNesting = 3;

        // Counts the hook walks now active on this thread, one inside the other.
        thread_local int t_hookNesting = 0;

        // Guards the hook list; held while hooks run and through a whole hard assertion. Created on
        // first use (and forced before main below), never destroyed: assertions work from the
        // first line of the program to the last.
        QRecursiveMutex& RuvMutex()
        {
            static QRecursiveMutex* const s_mutex = new QRecursiveMutex();
            return *s_mutex;
        }

        [[maybe_unused]] const bool g_ruvMutexCreated = (RuvMutex(), true);

        // Null until the first RegisterHook, and touched only under RuvMutex. Nothing here deletes
        // the list, so hooks destroyed late can still look themselves up in it.
        HooksList* g_pHooksList = nullptr;

        // Scoped, so that the count also drops when a walk is left by an exception.
        class HookNesting
        {
        public:
            HookNesting() { ++t_hookNesting; }
            ~HookNesting() { --t_hookNesting; }
            HookNesting(const HookNesting&) = delete;
            HookNesting& operator=(const HookNesting&) = delete;
        };

        void ProcessHooksUnderMutex(const BaseException* e)
        {
            // The mutex must be recursive: DoAssert already holds it when it comes here, and a
            // running hook may assert or unregister on the same thread.
            QMutexLocker lock(&RuvMutex());
            if (g_pHooksList != nullptr)
            {
                g_pHooksList->Process(e);
            }
        }
    }  // namespace

    // ---- CppLocation

    std::string CppLocation::ToString() const
    {
        if (file == nullptr)
        {
            return std::string();
        }
        std::string result = file;
        result += ":";
        result += std::to_string(line);
        result += " in ";
        if (function != nullptr)
        {
            result += function;
        }
        return result;
    }

    std::wstring CppLocation::ToStringW() const
    {
        return Utils::LocaleStringToUnicode(ToString());
    }

    // ---- BaseException

    BaseException::BaseException(const std::wstring& message, const CppLocation& location,
                                 const boost::any& payload)
        : m_location(location), m_message(message), m_payload(payload)
    {
    }

    // Text already cached by what() is copied too, so the copy repeats it with the type and thread
    // named at that time.
    BaseException::BaseException(const BaseException& other)
        : std::exception(other),
          m_location(other.m_location),
          m_message(other.m_message),
          m_payload(other.m_payload),
          m_stackTrace(other.m_stackTrace),
          m_cachedWhat(other.m_cachedWhat)
    {
    }

    BaseException::~BaseException() = default;

    const char* BaseException::what() const noexcept
    {
        // The text is built on the first call, so it names the thread that first asks. The
        // returned pointer holds until SetStackTrace clears the cache or the object dies.
        if (m_cachedWhat.empty())
        {
            m_cachedWhat = Utils::WstringToUtf8(WhatMsg());
        }
        return m_cachedWhat.c_str();
    }

    std::string BaseException::Location() const
    {
        return m_location.ToString();
    }

    std::wstring BaseException::WhatMsg() const
    {
        std::wstring result = L"Exception ";
        if (!m_message.empty())
        {
            result += L"\n>>>\n";
            result += m_message;
            result += L"\n<<<\n";
        }
        // Gives the dynamic type, so a derived exception is reported under its own name. The
        // mangled name is the fallback when formatting yields nothing.
        const char* mangled = typeid(*this).name();
        std::string typeName = Platform::FormatTypeidName(mangled);
        if (typeName.empty())
        {
            typeName = mangled;
        }
        result += Utils::LocaleStringToUnicode(typeName);
        result += L" in thread ";
        result += Utils::LocaleStringToUnicode(CurrentThreadInfo());
        const std::string location = m_location.ToString();
        if (!location.empty())
        {
            result += L" @ ";
            result += Utils::LocaleStringToUnicode(location);
        }
        if (!m_stackTrace.empty())
        {
            result += L"\n* Stack trace *\n";
            result += Utils::LocaleStringToUnicode(m_stackTrace);
        }
        return result;
    }

    std::wstring BaseException::UserMsgAndLocation(bool twoLineBreaks) const
    {
        return L"\"" + m_message + L"\"" + (twoLineBreaks ? L"\n\n" : L" @ ") +
               Utils::LocaleStringToUnicode(m_location.ToString());
    }

    void BaseException::SetStackTrace(const std::string& trace)
    {
        m_stackTrace = trace;
        // Without this, what() would keep returning text built before the trace was set.
        m_cachedWhat.clear();
    }

    std::string BaseException::GetStack(bool /*unused*/)
    {
        std::string trace;
        Platform::GetStackTrace(trace);
        return trace;
    }

    // ---- texts

    std::string MessageOf(const std::exception& e)
    {
        // Only the bare message is taken here; what() would add the type, thread, location and
        // stack trace.
        if (const auto* own = dynamic_cast<const BaseException*>(&e))
        {
            return Utils::WstringToUtf8(own->Message());
        }
        return e.what();
    }

    std::string CurrentThreadInfo()
    {
        const std::string name = Platform::Thread::GetCurrentThreadName();
        const std::string id = Platform::Thread::ThreadIdToStr(Platform::GetCurrentThreadID());
        // A thread named "worker" with id 42 gives "worker (42)", an unnamed one just "42".
        return name.empty() ? id : name + " (" + id + ")";
    }

    std::wstring ToWide(const std::string& text)
    {
        return Utils::LocaleStringToUnicode(text);
    }

    // ---- hooks

    ExceptionHook::~ExceptionHook()
    {
        bool wasRegistered = false;
        {
            QMutexLocker lock(&RuvMutex());
            if (g_pHooksList != nullptr && g_pHooksList->Contains(this))
            {
                // Out of the list first: the assertion's own walk must not reach what is left of it.
                g_pHooksList->Remove(this);
                // Only noted here, so that the assertion is raised after this scope has released
                // the mutex.
                wasRegistered = true;
            }
        }
        RUV_ASSERT_MSG(!wasRegistered, "Exception hook destroyed while registered");
    }

    void HooksList::Add(ExceptionHook* hook)
    {
        // A hook may be in the list only once. New hooks go to the front, so the latest registered
        // runs first.
        const auto p = std::find(m_list.begin(), m_list.end(), hook);
        RUV_ASSERT(p == m_list.end());
        m_list.push_front(hook);
        ++m_count;
    }

    void HooksList::Remove(ExceptionHook* hook)
    {
        const auto p = std::find(m_list.begin(), m_list.end(), hook);
        // Must come before the erase, which is undefined for the end iterator.
        RUV_ASSERT(p != m_list.end());
        m_list.erase(p);
        --m_count;
    }

    bool HooksList::Contains(ExceptionHook* hook) const
    {
        return std::find(m_list.begin(), m_list.end(), hook) != m_list.end();
    }

    void HooksList::Process(const BaseException* e)
    {
        // With a limit of 3, a hook that throws every time gets three nested walks, at depths 0, 1
        // and 2. The fourth returns here, and the DoAssert that started it goes on to exit.
        if (t_hookNesting >= c_maxHookNesting)
        {
            return;
        }
        HookNesting nesting;
        // A hook may unregister itself or others (on this thread) while it runs: walk a snapshot
        // and skip the hooks that left meanwhile.
        const std::vector<ExceptionHook*> snapshot(m_list.begin(), m_list.end());
        for (ExceptionHook* hook : snapshot)
        {
            // Compares pointers only, so a hook destroyed during the walk is not touched.
            if (!Contains(hook))
            {
                continue;
            }
            try
            {
                hook->Hook(e);
            }
            catch (const BreakHookChain&)
            {
                // Ends the whole walk: hooks registered earlier than this one are not called.
                return;
            }
            catch (const HookRethrow&)
            {
                // Passes through to whoever started the walk, so a hook can replace the failure
                // with an exception of its own.
                throw;
            }
            catch (const std::exception& thrown)
            {
                Abort(&thrown);
                return;
            }
            catch (const abi::__forced_unwind&)
            {
                // Thread cancellation and pthread_exit unwind with this exception. It must be
                // rethrown, because the runtime kills the process if a catch-all swallows it.
                throw;
            }
            catch (...)
            {
                Abort(nullptr);
                return;
            }
        }
    }

    void HooksList::Abort(const std::exception* thrown)
    {
        std::wstring message = L"Exception in exception hook, aborted";
        if (thrown != nullptr)
        {
            message += L"\n";
            message += Utils::LocaleStringToUnicode(thrown->what());
        }
        // Runs the hooks again, one level deeper, since the failed walk is still counted in
        // t_hookNesting.
        DoAssert(message, RUV_LOCATION, true);
    }

    void RegisterHook(ExceptionHook* pHook)
    {
        QMutexLocker lock(&RuvMutex());
        if (g_pHooksList == nullptr)
        {
            g_pHooksList = new HooksList();
        }
        RUV_ASSERT(pHook);
        g_pHooksList->Add(pHook);
    }

    void UnregisterHook(ExceptionHook* pHook)
    {
        QMutexLocker lock(&RuvMutex());
        HooksList* const pHooksList = g_pHooksList;
        RUV_ASSERT(pHooksList);
        RUV_ASSERT(pHook);
        pHooksList->Remove(pHook);
    }

    void ProcessHook(const BaseException* pE)
    {
        RUV_ASSERT(pE);
        ProcessHooksUnderMutex(pE);
    }

    void ProcessHookLocked(const BaseException* e)
    {
        // Takes the mutex itself, whether or not the caller holds it. Unlike ProcessHook, it lets
        // a null exception through to the hooks.
        ProcessHooksUnderMutex(e);
    }

    // ---- stack traces

    void SetExceptionStackTrace(BaseException& e)
    {
        // The thread's disable flag is not consulted here, so DoAssert asks for a trace even
        // inside an ExceptionStackTraceScopedDisabler.
        if (g_pExceptionStackTraceHook != nullptr)
        {
            e.SetStackTrace(g_pExceptionStackTraceHook->GetStackTrace(e));
        }
        else
        {
            e.SetStackTrace(BaseException::GetStack(false));
        }
    }

    bool ThreadStackTraceDisabled()
    {
        return RuvThreadState::StackTracesDisabled();
    }

    void SetThreadStackTraceDisabled(bool disabled)
    {
        RuvThreadState::SetStackTracesDisabled(disabled);
    }

    // The old value is saved before the flag is set, so scopes nest: an inner one saves and
    // restores true, and only the outermost brings back false.
    ExceptionStackTraceScopedDisabler::ExceptionStackTraceScopedDisabler() : m_saved(ThreadStackTraceDisabled())
    {
        SetThreadStackTraceDisabled(true);
    }

    ExceptionStackTraceScopedDisabler::~ExceptionStackTraceScopedDisabler()
    {
        SetThreadStackTraceDisabled(m_saved);
    }

    namespace
    {
        // Starts false on each new thread; a PeerInputScope does not extend to threads started
        // inside it.
        thread_local bool t_inPeerInput = false;
    }  // namespace

    PeerInputScope::PeerInputScope() : m_saved(t_inPeerInput) { t_inPeerInput = true; }

    PeerInputScope::~PeerInputScope() { t_inPeerInput = m_saved; }

    bool InPeerInput() { return t_inPeerInput; }

    // ---- fatal stops

    bool DoAssert(const std::wstring& message, const CppLocation& location, bool runHooks)
    {
        Assertion assertion(message, location, boost::any());
        // Held until the exit, so a second thread that asserts waits here instead of mixing its
        // report with this one.
        QMutexLocker lock(&RuvMutex());
        // Done before the walk so that hooks see the trace.
        SetExceptionStackTrace(assertion);
        if (runHooks)
        {
            // A HookRethrow leaves DoAssert from here, releasing the mutex and skipping the exit.
            ProcessHooksUnderMutex(&assertion);
        }
        Platform::ExitWithMessage(assertion.WhatMsg(), message, nullptr);
        return true;
    }

    void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location)
    {
        std::wstring message = L"Halt on unexpected exception";
        if (!location.empty())
        {
            message += L" at location ";
            message += location;
        }
        message += L"\n";
        message += info.ToString();
        message += L"\n";
        DoAssert(message, RUV_LOCATION, true);
        // Keeps this function from returning to its caller even if DoAssert does.
        std::abort();
    }

    void RunGuarded(Utils::IExecutor& executor, TryCatchStrategy strategy, const std::wstring& location)
    {
        // Every strategy other than TryCatchPreferOsDiagnostic is treated as OsTryCatchAlways.
        const Platform::OsTryCatchType type =
            strategy == TryCatchPreferOsDiagnostic ? Platform::OsTryCatchOsDiagnostic : Platform::OsTryCatchAlways;
        const std::unique_ptr<Utils::ExceptionInfo> escaped = Platform::OsTryCatch(executor, type);
        // Null means nothing escaped the executor, and RunGuarded returns normally.
        if (escaped)
        {
            HaltOnUnexpected(*escaped, location);
        }
    }
}  // namespace RUV
