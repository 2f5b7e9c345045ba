#pragma once

// The platform's end of the error model: the one fatal exit path and the observers that it tells
// first (the crash hook, the abnormal-exit record).

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace Platform
{
    // Operating-system exception records; only pointers pass through this layer.
    class SysExceptionInfoBase
    {
    public:
        virtual ~SysExceptionInfoBase() = default;
    };

    // What an exit notice carries.
    struct ExitInformation
    {
        // 0 for the first notice of an exit (before anything is written), 1 for the final one
        // (after the message was written, just before the signal).
        int m_code = 0;
        // The full message; "<no description>" when the caller gave an empty one.
        std::wstring m_text;
        // The caller's short text (for an assertion: the assertion's own text).
        std::wstring m_briefText;
        // Not owned; null on this platform.
        const SysExceptionInfoBase* m_sysException = nullptr;
    };

    // Installed by the error-handling set-up at start-up, before other threads run; not owned here.
    // GetStackTrace gives an empty trace while StackTraceEnabled() is false; StackTraceTime is not
    // called by this platform.
    class IStackTraceHook : public Utils::IBasicInterface
    {
    public:
        virtual bool StackTraceEnabled() const = 0;
        virtual void StackTraceTime(unsigned long durationMs, const std::string& trace) const = 0;
    };

    extern IStackTraceHook* g_pStackTraceHook;

    // Registers a callback for exit notices; it stays registered while the handle (or a copy)
    // lives. Callbacks run on the failing thread, code 0 first and code 1 last. The list has no
    // lock: register during start-up, from one thread. A normal end of the process sends no notice.
    boost::shared_ptr<Utils::IVirtualDestroy> SetExitHandle(
        const boost::function<void(const ExitInformation&)>& fn);

    // Calls every registered callback in registration order, each with its own copy.
    void NotifyExitHandles(const ExitInformation& info);

    // The fatal exit: notice 0, "Aborted! <time>" and the text on standard error, notice 1 (only for
    // the first exit of the process; later ones write "Recursive exit!"), then the end of the
    // process. Never returns, whatever the process's signal set-up: SIGTERM gets its default action
    // back and is unblocked on the calling thread before it is raised, so that a process that
    // inherited an ignored or blocked SIGTERM (or whose host installed a handler) still dies of it,
    // as callers and parents expect; should the process live on even so, it ends with _Exit(143).
    // An exit that starts while the observers are being told (an observer failing fatally) tells
    // nobody and ends the process the same way. An observer's exception ends only its pass: it is
    // written to standard error and the exit goes on.
    [[noreturn]] void ExitWithMessage(const std::wstring& text, const std::wstring& briefText,
                                      const SysExceptionInfoBase* sysException);

    // Registers fn to run at the process's normal end (std::atexit); true when registered. Code
    // that lives in another program's process keeps its static objects for good (the plug-in is
    // linked so that their destructors are never registered, StaticLifetime.cpp): its own exit
    // handlers are registered this way, and RegisteringExitHandler() tells that linkage, on the
    // calling thread, that this registration is one to keep. Any thread.
    bool RegisterExitHandler(void (*fn)());
    bool RegisteringExitHandler();

    // End the process by SIGTERM, as ExitWithMessage does at its end (whatever the signal set-up,
    // never returning); the message is not used.
    [[noreturn]] void AppAbort(const std::wstring& message);
    [[noreturn]] void AppExit();
}  // namespace Platform
