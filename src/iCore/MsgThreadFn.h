#pragma once

// Running plain functions on a message thread without being a message object there.

#include <boost/function.hpp>

namespace iCore
{
    class MsgThread;

    // Any thread: fn runs on the thread after everything posted before ("fn" when empty). Raises
    // the thread's "is not running" exception once the thread has finished.
    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn);

    // On the target thread ("fn && delayMs > 0"): fn runs there after delayMs. If the thread ends
    // first, fn never runs.
    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs);

    // Any thread: runs fn on the thread and returns once it has run (directly when called on the
    // thread). When the thread ends before reaching it, or does not run, fn does not run and the
    // thread's "is not running" exception is raised instead of waiting for ever.
    void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn);

    // Any thread: fn runs exactly once on the thread, also when the thread ends before reaching it.
    void MsgThreadFnStrong(MsgThread& thread, const boost::function<void()>& fn);
}  // namespace iCore
