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

    // Installed by the error-handling set-up; not owned here and not read by this platform's
    // stack traces.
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
    // the first exit of the process; later ones write "Recursive exit!"), then SIGTERM. Returns only
    // when the signal does not end the process. An exit that starts while the observers are being
    // told (an observer failing fatally) tells nobody and always ends the process. An observer's
    // exception ends only its pass: it is written to standard error and the exit goes on.
    void ExitWithMessage(const std::wstring& text, const std::wstring& briefText,
                         const SysExceptionInfoBase* sysException);

    // Raise SIGTERM; the message is not used.
    void AppAbort(const std::wstring& message);
    void AppExit();
}  // namespace Platform
