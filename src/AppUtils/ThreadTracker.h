#pragma once

// Diagnostics of the process's threads: a log record on the node "R.Threads" each time a thread
// reports that it begins or ends, and the list of threads that began and have not ended.
//
//     AppUtils::ThreadTracker::Instance();   // from now on every thread report is logged
//
// A thread that reports while another thread holds the log mutex does not wait for it (at most
// 1 ms): its line is kept aside, marked "[blocked] ", and written, in order, just before the next
// line that can be written. Lines still kept aside when the process ends are lost.

#include <string>
#include <vector>

#include <QString>

namespace Utils
{
    struct ThreadTrackingInfo;
}

namespace AppUtils
{
    // The threads of the process as the platform lists them, with their registered names.
    struct ThreadsSnapshot
    {
        struct Thread
        {
            void* m_id;
            std::string m_name;  // empty for a thread without a registered name
        };

        // Asks the platform; empty where it offers no snapshot (always, on this platform).
        ThreadsSnapshot();

        // "no thread info" for an empty list. Otherwise "Threads: user <named>, system <unnamed>",
        // and without brief "\n system: " with the unnamed ids joined by ", ", then "\n" and one
        // "<id, right-aligned in 6>: <name>" line per named thread (joined by "\n").
        QString Info(bool brief) const;

        std::vector<Thread> m_threads;
    };

    // The one tracker of the process, made on the first Instance() (which logs "startup: " and the
    // snapshot) and never destroyed. Any thread.
    class ThreadTracker
    {
    public:
        static ThreadTracker& Instance();

        // What a report of the calling thread does (the callback registered for thread reports):
        // keeps or drops the thread in the live list (at most 512 ids are kept; a later thread is
        // logged but not kept) and logs "begin id <id>" / "end id <id>".
        virtual void OnThreadReport(const Utils::ThreadTrackingInfo& info) = 0;

        // Ids of the threads that began and have not ended, in order of beginning.
        virtual std::vector<void*> LiveThreads() const = 0;
        // Reports received so far.
        virtual int Reports() const = 0;

    protected:
        ThreadTracker() = default;
        ~ThreadTracker() = default;
        ThreadTracker(const ThreadTracker&) = delete;
        ThreadTracker& operator=(const ThreadTracker&) = delete;
    };
}  // namespace AppUtils
