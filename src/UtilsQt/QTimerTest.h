#pragma once

// Part of the UtilsQtExtras library (it writes to the log tree).

namespace UtilsQt
{
    class QTimerTest
    {
    public:
        // Runs a thread runner "QTimerTest" whose body arms a 100 ms single-shot Qt timer; when it
        // fires on that thread it ends the thread's event loop and writes "QTimerTest" to the root
        // log node (Info). Returns when that thread has ended, so only when Qt timers work on
        // runner threads.
        static void Exec();
    };
}  // namespace UtilsQt
