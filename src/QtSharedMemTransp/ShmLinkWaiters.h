#pragma once

// The two threads that let one side of the shared-memory link sleep between polls and poll as soon
// as the peer wakes it (ShmSegment.h), instead of at a fixed period. They only look at the segment
// and ask for polls; the core and everything else stay on the link's message thread.
//
// - The incoming waiter sleeps on the incoming ring's write index and the link-state word at once
//   (a client that attaches, or a side that leaves, changes the state and wakes a ring word), at
//   most until the poll period has passed since the last poll. It asks for a poll when a word of
//   the watch changed, and at the end of the period (the link's heartbeat and time-outs, as a timer
//   would). While the watch says receiving is paused, bytes in the ring are not a change: it
//   sleeps on the index as it finds it, so that a full ring that nobody reads costs one poll a
//   period, as an idle link does, and the link state is still seen at once.
// - The outgoing waiter sleeps on the outgoing ring's read index while sends wait for room, a poll
//   period at a time, and asks for a poll when the watch has work. Otherwise it waits on a
//   condition of this process.
//
// Two threads rather than one because an older kernel's futex sleeps on one word: a single sleeper
// would have to move from one word to the other when a send fills the ring, and a wake-up of the
// peer in between would be lost. Each waiter's words never change, so a stale value costs one extra
// look, never a lost wake-up. On a kernel that sleeps on one word only, a change of the link state
// just before the incoming waiter's sleep is seen at the end of the period, as without wake-ups.
//
// Standing in for a busy thread: the link's tick proves to the peer that this side still serves the
// link. A poll that has waited a whole period is one the link's thread has not come to, because it
// is busy with other work (one long message of its owner's: a large message deflated, parsed and
// copied) or because it hangs. The incoming waiter then looks at that thread's CPU time once a
// period and writes the tick for it when the time went on since its last look, as long as the
// thread has spent less than the budget since its last poll. A busy thread keeps its link however
// long one message takes on a loaded machine; a blocked thread (a deadlock, a wait that does not
// end) stops the ticks at once, and a thread that spins stops them once the budget is spent, so
// the peer's time-out still finds a side that no longer serves the link. A thread that waits
// inside a call of the host program (Utils::OutsideCall: the plug-in's channel writes, which on a
// loaded machine may wait for the host's own threads far longer than the peer's time-out) is not
// blocked in our code: the waiter ticks for it too, until that call has lasted the budget, so that
// a host that never returns still lets the time-out come. Without a stand-in (no CPU clock of the
// thread) only polls tick, as before.
//
// At most one poll is asked for at a time: the next only once the link has run it and told the new
// watch (Watch with pollRan). A period starts when a poll is asked for; while the poll waits to run,
// the incoming waiter sleeps on the segment until the period ends, not on the poll's end, so that
// an idle link wakes the waiter once a period and the link's thread once, as a timer would. A
// wake-up with nothing to do costs the waiter three loads of the segment and a comparison. An
// ended link (no watch) has no more polls asked for; its waiters sleep until they are stopped.
//
// Thread-safety: the constructor, Watch and Stop on the link's message thread; requestPoll on the
// waiters' threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/function.hpp>

#include "QtSharedMemTransp/ShmLinkCore.h"

namespace QtSharedMemTransp
{
    class LinkWaiters
    {
    public:
        // Posts one poll to the link's thread; false when it cannot (the thread no longer runs):
        // then no more are asked for.
        using RequestPollFn = boost::function<bool()>;

        // How the incoming waiter stands in for the link's thread while it is busy (above).
        struct StandIn
        {
            // Writes this side's tick (a store into the segment); called on the waiter's thread.
            boost::function<void()> tick;
            // The CPU time of the link's thread so far, in nanoseconds; nothing when it cannot be
            // read (no tick then). Called on the waiter's thread.
            boost::function<std::optional<std::int64_t>()> threadCpuNs;
            // When the thread's current call of the host program began (Utils::SteadyNowMs), nothing
            // while it runs our own code; may be empty (never in such a call). Called on the
            // waiter's thread.
            boost::function<std::optional<std::int64_t>()> outsideSinceMs;
            // The most CPU time the thread may spend after its last poll with ticks still written,
            // and the longest one call of the host program is stood in for.
            std::int64_t budgetNs = 0;
        };

        // The stand-in for the calling thread: its CPU clock, its calls of the host program
        // (Utils::OutsideCall), the tick written by `tick`; none when the clock cannot be had or
        // the budget is 0.
        static std::optional<StandIn> StandInForThisThread(const boost::function<void()>& tick, int budgetMs);

        // Starts both threads over the mapped segment, which must stay mapped until Stop returned.
        // The first poll is asked for at the end of the first period. The threads block every
        // signal and are named "ShmLinkIn/<creator>" and "ShmLinkOut/<creator>". Throws
        // std::system_error when a thread cannot be made (none is left running then).
        LinkWaiters(const std::uint8_t* segment, int periodMs, const LinkCore::Watch& watch,
                    const RequestPollFn& requestPoll, const std::optional<StandIn>& standIn = std::nullopt);
        ~LinkWaiters();
        LinkWaiters(const LinkWaiters&) = delete;
        LinkWaiters& operator=(const LinkWaiters&) = delete;

        // What to watch from now on (nothing: the link has ended). pollRan: the poll asked for has
        // run (or a poll ran that the link made itself).
        void Watch(const std::optional<LinkCore::Watch>& watch, bool pollRan);

        // Tells both threads to stop, wakes them until they have left and joins them. Idempotent.
        void Stop();

    private:
        using Clock = std::chrono::steady_clock;

        // A thread that runs `run` under the name while it runs.
        std::thread Start(const std::string& name, void (LinkWaiters::*run)());
        void RunIncoming();
        void RunOutgoing();
        // With the lock held: unless the watch has work already, one sleep on `wordAt` while it holds
        // `value` (andLinkState: and the link-state word the watch's value; with receiving paused,
        // the value the word holds now instead of `value`), at most until `until` (the lock
        // released meanwhile); then whether it has work.
        bool Sleep(std::unique_lock<std::mutex>& lock, const LinkCore::Watch& watch, std::size_t wordAt,
                   std::uint32_t value, bool andLinkState, Clock::time_point until);
        void AskPoll(std::unique_lock<std::mutex>& lock);
        // A period has passed with the poll asked for still waiting: the tick, when the link's
        // thread worked since the last look and is within its budget, or waits inside a call of
        // the host program that has not lasted the budget yet.
        void StandInOnce();

        const std::uint8_t* const m_segment;
        const std::chrono::milliseconds m_period;
        const RequestPollFn m_requestPoll;
        const std::optional<StandIn> m_standIn;
        // The words to wake at Stop (those the waiters sleep on).
        const std::size_t m_incomingWriteAt;
        const std::size_t m_outgoingReadAt;

        std::mutex m_mutex;
        // What each waiter waits for between its sleeps on the segment, and Stop for their end.
        std::condition_variable m_incomingChanged;
        std::condition_variable m_outgoingChanged;
        std::condition_variable m_ended;
        std::optional<LinkCore::Watch> m_watch;
        // Bumped at every Watch: a waiter that slept on an older one looks again before acting.
        std::uint64_t m_generation = 0;
        // The end of the period that began when the last poll was asked for.
        Clock::time_point m_deadline;
        bool m_pollAsked = false;
        // The stand-in's looks at the thread's CPU time since its last poll: the first one (the
        // budget counts from it) and the latest.
        std::optional<std::int64_t> m_cpuAtFirstLook;
        std::int64_t m_cpuAtLastLook = 0;
        bool m_stop = false;
        int m_running = 0;
        std::thread m_incoming;
        std::thread m_outgoing;
    };
}  // namespace QtSharedMemTransp
