#pragma once

// Child processes started with an explicit argument list and an explicit environment, and a
// handle through which the starter polls for the child's end, reads its exit code or sends it
// SIGTERM.
//
//     Platform::ProcExecResult r = Platform::ExecuteProcess(L"/usr/bin/engine", {L"--port", L"8080"},
//                                                           QProcessEnvironment::systemEnvironment());
//     if (!r.m_proc) { report r.m_error; }
//     while (!r.m_proc->Wait(Platform::Interval(0))) { ... }   // polled from a timer
//
// This code runs inside a host program's process, so a start disturbs nothing of the host's: the
// child inherits no descriptor but 0, 1 and 2, gets every signal disposition reset to the default
// and an empty signal mask, no process-wide signal handler is installed, and only our own children
// are ever waited for (by identifier). The child is a direct child of the caller's process (no
// double fork), so it can watch its parent.
//
// Reaping: a handle that polls collects its child's status itself. A handle destroyed or killed
// before its child was collected hands the child to a process-wide reaper thread (started on
// demand, ending when it has nothing left to watch, all signals blocked in it), so no zombie stays
// behind.

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include <QProcessEnvironment>

#include "Platform/PlatformWaitable.h"
#include "Utils/IBasicInterface.h"

namespace Platform
{
    // A started child. Every operation may be called from any thread, also concurrently (Wait on
    // one thread while Kill runs on another).
    class IProcExec : public Utils::IBasicInterface
    {
    public:
        // Polls for the child's end with the period of polled waitables (10 ms for intervals
        // below 51 ms, a third of the interval up to 3000 ms, 300 ms beyond and without limit).
        // True once the child has ended; false when the interval passed, or at once after Kill:
        // a killed handle never reports the end, not even of a child that has ended meanwhile
        // (ExitCode still does).
        virtual bool Wait(const Interval& interval) = 0;

        // Sends SIGTERM to the child and stops every wait in progress or to come (see Wait). Empty
        // on success, otherwise "Cannot kill '<pid>': <system text>". A child whose end was already
        // collected is never signalled (its identifier may belong to another process by now): the
        // text then is the one for "No such process".
        virtual std::wstring Kill() = 0;

        // Never blocks. The child's exit code once it has ended: the code it passed to exit, or
        // 128 + the signal number when a signal ended it (143 for SIGTERM); a program that could
        // not be executed ends with 127. Nothing while the child runs, and nothing forever when
        // the child's status was taken by someone else (a host that ignores SIGCHLD, or reaps
        // every child itself).
        virtual std::optional<int> ExitCode() = 0;

        // Never blocks. True once the child has ended, also when its status was taken by someone
        // else (ExitCode stays empty then) and after Kill.
        virtual bool Ended() = 0;
    };

    struct ProcExecResult
    {
        std::wstring m_error;                // empty on success, otherwise the failure text
        boost::shared_ptr<IProcExec> m_proc;  // empty on failure
        std::int64_t m_pid = 0;              // the child's process identifier; 0 on failure
    };

    // Starts the program at `name` (a path, not looked up on PATH; an empty one is a hard
    // assertion) with argv [name, args...] and exactly the given environment (an empty one gives
    // the child no variables at all). Any thread.
    //
    // A program that cannot be executed (missing, not executable, bad format) still gives a
    // started child and a handle: that child ends at once with exit code 127. Failures reported in
    // m_error, with no child started: "Fork failed: <system text>", and a path or an argument with
    // an embedded zero character. Environment entries with an embedded zero character cannot be
    // passed and are left out.
    ProcExecResult ExecuteProcess(const std::wstring& name, const std::list<std::wstring>& args,
                                  QProcessEnvironment env);

    struct ProcExecOptions
    {
        // The child's standard input is /dev/null rather than the starter's (a host program's
        // console or pipe is none of the child's business). A child that cannot open it ends at
        // once with exit code 127, like one whose program cannot be executed.
        bool m_stdinFromDevNull = false;
    };

    ProcExecResult ExecuteProcess(const std::wstring& name, const std::list<std::wstring>& args,
                                  QProcessEnvironment env, const ProcExecOptions& options);

    namespace detail
    {
        // Makes later starts close inherited descriptors one by one up to the descriptor limit, as
        // on kernels without close_range, instead of with close_range. For tests of that path.
        void SetProcExecCloseLoopOnly(bool closeLoopOnly);
    }  // namespace detail
}  // namespace Platform
