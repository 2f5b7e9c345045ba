#pragma once

// The one way the system raises errors and stops on broken invariants.
//
// Raise with the throw family, never with a bare `throw`:
//     RUV_THROW(RUV::Exception, L"bad value");
//     RUV::DoException<BadLexicalCast>(text, RUV_LOCATION);
// Check invariants of our own code (never peers' bytes) with RUV_ASSERT(condition): a failed check
// shows the condition text to the exception hooks and ends the process through the fatal exit.
// BOOST_ASSERT and a call of an empty boost::function end in the same hard assertion.

#include <cstddef>
#include <exception>
#include <list>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/any.hpp>
#include <boost/core/noncopyable.hpp>

#include "Utils/IBasicInterface.h"
#include "Utils/IExecutor.h"

namespace Utils
{
    class ExceptionInfo;
}

namespace RUV
{
    // Where an error was raised. The texts are static literals: the location owns nothing.
    struct CppLocation
    {
        const char* file;      // the compiler's source-file text, unchanged; may be null
        const char* function;  // the compiler's pretty-function text; may be null
        int line;

        CppLocation(const char* file, const char* function, int line)
            : file(file), function(function), line(line)
        {
        }

        // "file:line in function"; empty when the file is null, nothing after " in " without a
        // function.
        std::string ToString() const;
        std::wstring ToStringW() const;
    };

    class BaseException : public std::exception
    {
    public:
        BaseException(const std::wstring& message, const CppLocation& location, const boost::any& payload);
        BaseException(const BaseException& other);
        ~BaseException() override;

        // UTF-8 form of WhatMsg(), built on first use and kept until the stack trace changes.
        const char* what() const noexcept override;

        std::string Location() const;
        std::wstring WhatMsg() const;
        std::wstring UserMsgAndLocation(bool twoLineBreaks) const;

        void SetStackTrace(const std::string& trace);
        static std::string GetStack(bool unused);

        const CppLocation& GetLocation() const { return m_location; }
        const std::wstring& Message() const { return m_message; }
        const boost::any& Payload() const { return m_payload; }
        const std::string& StackTrace() const { return m_stackTrace; }

    private:
        BaseException& operator=(const BaseException&) = delete;

        CppLocation m_location;
        std::wstring m_message;
        boost::any m_payload;
        std::string m_stackTrace;
        mutable std::string m_cachedWhat;
    };

    // The ordinary error and base of every error type of the subsystems.
    class Exception : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // Built by a failed hard assertion and shown to the hooks; never thrown by the system itself.
    class Assertion : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    class NoReturnException : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    class TutException : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // Thrown by a hook to replace the exception being raised.
    class HookRethrow : public Exception
    {
    public:
        using Exception::Exception;
    };

    // Thrown by a hook to end the hook walk without any other effect.
    class BreakHookChain : public Exception
    {
    public:
        using Exception::Exception;
    };

    // The message of an exception for a person, in UTF-8: ours without location and stack trace
    // (Message()), any other its what().
    std::string MessageOf(const std::exception& e);

    // Exception traits: an exception class carries one by deriving from it as well as from its
    // exception base; HasExceptionTrait checks it with a cross-cast.
    class IExceptionTrait : public Utils::IBasicInterface
    {
    };

    // Not to be traced into the log by exception hooks.
    class INonTraceable : public virtual IExceptionTrait
    {
    };

    // The per-thread stack-trace mode captures no trace for it.
    class INoStackTrace : public virtual IExceptionTrait
    {
    };

    template <class TTrait>
    bool HasExceptionTrait(const BaseException& e)
    {
        static_assert(std::is_base_of<IExceptionTrait, TTrait>::value, "not an exception trait");
        return dynamic_cast<const TTrait*>(&e) != nullptr;
    }

    // Sees every exception raised through the throw family and every hard assertion, newest hook
    // first, on the raising thread with the RUV mutex held. Hook may throw RUV::HookRethrow
    // (replaces the exception) or RUV::BreakHookChain (ends the walk); anything else it throws is a
    // hard assertion.
    //
    // A hook is registered by its owner, ScopedHook, never by itself: any thread may call Hook as
    // soon as the hook is in the list, so it must be whole from its registration to its removal.
    // Destroying a hook that is still registered is a hard assertion.
    class ExceptionHook : private boost::noncopyable
    {
    public:
        ExceptionHook() = default;
        virtual ~ExceptionHook();

        virtual void Hook(const BaseException* e) = 0;
    };

    // What ScopedHook does around its hook's lifetime. By hand only for a hook that is whole when it
    // is registered and is unregistered before its destructor starts.
    void RegisterHook(ExceptionHook* pHook);
    void UnregisterHook(ExceptionHook* pHook);

    // Owns a hook of type THook and keeps it registered exactly while it is whole: the hook is
    // built, then registered; unregistered, then destroyed. Unregistering waits for a walk running
    // on another thread (it holds the RUV mutex), so once the owner's destructor has started no
    // other thread can reach the hook.
    //     RUV::ScopedHook<CastFailureCounter> counter;   // arguments go to the hook's constructor
    //     ...
    //     EXPECT_EQ(counter->m_count, 1);
    template <class THook>
    class ScopedHook : private boost::noncopyable
    {
        static_assert(std::is_base_of<ExceptionHook, THook>::value, "ScopedHook owns exception hooks");

    public:
        template <class... TArgs>
        explicit ScopedHook(TArgs&&... args) : m_hook(std::forward<TArgs>(args)...)
        {
            RegisterHook(&m_hook);
        }

        ~ScopedHook() { UnregisterHook(&m_hook); }

        THook& operator*() { return m_hook; }
        const THook& operator*() const { return m_hook; }
        THook* operator->() { return &m_hook; }
        const THook* operator->() const { return &m_hook; }

    private:
        THook m_hook;
    };

    // Process-wide list of hooks, newest at the front. Not owning. Guarded by the RUV mutex, which
    // the free functions below take.
    class HooksList : private boost::noncopyable
    {
    public:
        void Add(ExceptionHook* hook);
        void Remove(ExceptionHook* hook);
        bool Contains(ExceptionHook* hook) const;
        std::size_t Count() const { return m_count; }

        // Calls every hook from the newest to the oldest; see ExceptionHook for what a hook may throw.
        void Process(const BaseException* e);

        // The hard assertion for a hook that threw something else; null when it was no std::exception.
        static void Abort(const std::exception* thrown);

    private:
        std::list<ExceptionHook*> m_list;
        std::size_t m_count = 0;
    };

    // Chooses the stack trace stored in every raised exception once installed (the error-handling
    // set-up installs one); RUV does not own it.
    class IExceptionStackTrace : public Utils::IBasicInterface
    {
    public:
        virtual std::string GetStackTrace(const BaseException& e) = 0;
    };

    extern IExceptionStackTrace* g_pExceptionStackTraceHook;

    // The calling thread's "no stack traces" flag; read only by the installed controller.
    bool ThreadStackTraceDisabled();
    void SetThreadStackTraceDisabled(bool disabled);

    // Sets the calling thread's flag for its lifetime, then restores the previous value.
    class ExceptionStackTraceScopedDisabler : private boost::noncopyable, public Utils::IVirtualDestroy
    {
    public:
        ExceptionStackTraceScopedDisabler();
        ~ExceptionStackTraceScopedDisabler() override;

    private:
        bool m_saved;
    };

    // Marks the calling thread, for the scope's life, as reading a peer's bytes: an exception thrown
    // meanwhile is the peer's fault, expected and caught by the reader, which counts and says it. No
    // stack trace is taken for it, and a hook that logs our own errors leaves it out (InPeerInput).
    class PeerInputScope : private boost::noncopyable
    {
    public:
        PeerInputScope();
        ~PeerInputScope();

    private:
        ExceptionStackTraceScopedDisabler m_noTrace;
        bool m_saved;
    };
    // Whether the calling thread is inside a PeerInputScope.
    bool InPeerInput();

    // Text naming the calling thread: "Name (id)" or the id alone.
    std::string CurrentThreadInfo();

    std::wstring ToWide(const std::string& text);

    // Captures the stack trace into the exception (controller or current stack) and shows it to
    // the hooks, newest first. A hook's RUV::HookRethrow leaves through here.
    void SetExceptionStackTrace(BaseException& e);
    void ProcessHook(const BaseException* e);
    void ProcessHookLocked(const BaseException* e);

    // The hard assertion: hooks, then the fatal exit, which ends the process. Never returns; only a
    // hook's RUV::HookRethrow leaves through here (the bool lets it stand in expressions).
    bool DoAssert(const std::wstring& message, const CppLocation& location, bool runHooks);

    // The fatal stop for an exception that escaped a guarded call: "Halt on unexpected exception",
    // " at location " + location (when not empty), then the description, as a hard assertion.
    [[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& location);

    // How a guarded call meets an escaping exception.
    enum TryCatchStrategy
    {
        // Lets it pass uncaught where the operating system's crash diagnostics are better (some
        // macOS versions); catches everywhere else.
        TryCatchPreferOsDiagnostic = 0,
        // Always catches it.
        TryCatchAlways = 1,
    };

    // Runs executor under the platform catch-all; an escaping exception halts the process
    // (HaltOnUnexpected with location).
    void RunGuarded(Utils::IExecutor& executor, TryCatchStrategy strategy, const std::wstring& location);

    // Runs fn() (no copy is made) so that any exception escaping it halts the process.
    template <class TFn>
    void TryCatchUnexpected(TFn&& fn, TryCatchStrategy strategy, const std::wstring& location)
    {
        Utils::ExecuterWrapper<TFn&> executor(fn);
        RunGuarded(executor, strategy, location);
    }

    template <class T>
    [[noreturn]] bool DoException(const std::wstring& message, const CppLocation& location)
    {
        T e(message, location, boost::any());
        SetExceptionStackTrace(e);
        ProcessHook(&e);
        throw e;
    }

    template <class T>
    [[noreturn]] bool DoExceptionPayload(const CppLocation& location, const std::wstring& message,
                                         const boost::any& payload)
    {
        T e(message, location, payload);
        SetExceptionStackTrace(e);
        ProcessHook(&e);
        throw e;
    }

    template <class T>
    [[noreturn]] bool RaiseException(T& e)
    {
        SetExceptionStackTrace(e);
        ProcessHookLocked(&e);
        throw T(e);
    }

    // Turns hard assertions into TAbortException raised at the hook ("RETHROW " + the assertion's
    // location), so that a test can call code that must assert; other exceptions pass untouched.
    //     RUV::ScopedHook<RUV::ExceptionHookRethrow<RUV::HookRethrow>> rethrow;
    template <class TAbortException>
    class ExceptionHookRethrow : public ExceptionHook
    {
    public:
        void Hook(const BaseException* e) override
        {
            if (dynamic_cast<const Assertion*>(e) == nullptr)
            {
                return;
            }
            ++m_counter;
            DoException<TAbortException>(L"RETHROW " + ToWide(e->Location()),
                                         CppLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__));
        }

        // Assertions turned into exceptions so far.
        int Counter() const { return m_counter; }

    private:
        int m_counter = 0;
    };
}  // namespace RUV

#define RUV_LOCATION ::RUV::CppLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Hard assertion of an invariant of our own code; the message is the condition as written.
#define RUV_ASSERT(cond) \
    (static_cast<bool>(cond) ? true : ::RUV::DoAssert(::RUV::ToWide(#cond), RUV_LOCATION, true))

// Hard assertion with a message of the caller's choice (for example "Unimplemented!").
#define RUV_ASSERT_MSG(cond, msg) \
    (static_cast<bool>(cond) ? true : ::RUV::DoAssert(::RUV::ToWide(msg), RUV_LOCATION, true))

#define RUV_THROW(Type, message) ::RUV::DoException<Type>((message), RUV_LOCATION)
