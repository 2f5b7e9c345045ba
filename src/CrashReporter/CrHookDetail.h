#pragma once

// For tests of the crash hook only.

class QMutex;

namespace CrashReporter
{
    namespace detail
    {
        // The crash-hook mutex, which guards the installed hook and its data.
        QMutex& CrashHookMutex();
        // How long the exit callback waits for that mutex before it writes the report without the
        // data it guards.
        constexpr int c_callbackLockWaitMs = 2000;
    }  // namespace detail
}  // namespace CrashReporter
