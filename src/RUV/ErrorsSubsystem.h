#pragma once

// The one way the system raises errors and stops on broken invariants.
//
// Raise with the throw family, never with a bare `throw`:
//     RUV_THROW(RUV::Exception, L"bad value");
//     RUV::DoException<BadLexicalCast>(text, RUV_LOCATION);
// Check invariants of our own code (never peers' bytes) with RUV_ASSERT(condition): a failed check
// shows the condition text to the exception hooks and ends the process through the fatal exit.

#include <exception>
#include <string>

#include <boost/any.hpp>

namespace RUV
{
    // Where an error was raised. The texts are static literals: the location owns nothing.
    struct CppLocation
    {
        const char* file;      // the compiler's source-file text, unchanged; may be null
        const char* function;  // the compiler's pretty-function text
        int line;

        CppLocation(const char* file, const char* function, int line)
            : file(file), function(function), line(line)
        {
        }

        // "file:line in function"; empty when the file is null.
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

    // Text naming the calling thread: "Name (id)" or the id alone.
    std::string CurrentThreadInfo();

    std::wstring ToWide(const std::string& text);

    // Captures the stack trace into the exception (controller or current stack) and shows it to
    // the hooks, newest first. A hook's RUV::HookRethrow leaves through here.
    void SetExceptionStackTrace(BaseException& e);
    void ProcessHook(const BaseException* e);
    void ProcessHookLocked(const BaseException* e);

    // The hard assertion: hooks, then the fatal exit. Returns only if the fatal exit does.
    bool DoAssert(const std::wstring& message, const CppLocation& location, bool runHooks);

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
}  // namespace RUV

#define RUV_LOCATION ::RUV::CppLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Hard assertion of an invariant of our own code; the message is the condition as written.
#define RUV_ASSERT(cond) \
    (static_cast<bool>(cond) ? true : ::RUV::DoAssert(::RUV::ToWide(#cond), RUV_LOCATION, true))

// Hard assertion with a message of the caller's choice (for example "Unimplemented!").
#define RUV_ASSERT_MSG(cond, msg) \
    (static_cast<bool>(cond) ? true : ::RUV::DoAssert(::RUV::ToWide(msg), RUV_LOCATION, true))

#define RUV_THROW(Type, message) ::RUV::DoException<Type>((message), RUV_LOCATION)
