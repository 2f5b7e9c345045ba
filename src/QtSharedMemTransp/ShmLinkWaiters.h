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

        // Starts both threads over the mapped segment, which must stay mapped until Stop returned.
        // The first poll is asked for at the end of the first period. The threads block every
        // signal and are named "ShmLinkIn/<creator>" and "ShmLinkOut/<creator>". Throws
        // std::system_error when a thread cannot be made (none is left running then).
        LinkWaiters(const std::uint8_t* segment, int periodMs, const LinkCore::Watch& watch,
                    const RequestPollFn& requestPoll);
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

        const std::uint8_t* const m_segment;
        const std::chrono::milliseconds m_period;
        const RequestPollFn m_requestPoll;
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
        bool m_stop = false;
        int m_running = 0;
        std::thread m_incoming;
        std::thread m_outgoing;
    };
}  // namespace QtSharedMemTransp
