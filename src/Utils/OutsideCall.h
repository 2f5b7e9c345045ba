#pragma once

// A thread of ours that has called a function of the host program (the virtualisation client's
// channel write that the plug-in calls) and waits inside it is not hung in our code: the call's
// length is the host's. A call that only hands bytes over may still wait a long time on a loaded
// machine, for instance for the host's own threads to be scheduled (a condition it signals can keep
// the signalling thread until they have run). A watcher of the thread (the shared-memory link's
// stand-in for a busy thread, ShmLinkWaiters.h) reads here whether, and since when, it is inside
// such a call.
//
//     {
//         Utils::OutsideCall call;    // on the calling thread, around the host's function
//         rc = write(...);
//     }
//     // another thread, with the probe the thread took of itself earlier:
//     probe->SinceMs();               // when the outermost call began, or nothing
//
// Thread-safety: OutsideCall and OfThisThread on the thread concerned; a probe's SinceMs on any
// thread, for as long as the probe is held (it outlives its thread).

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace Utils
{
    class OutsideCall
    {
    public:
        class Probe
        {
        public:
            // Utils::SteadyNowMs at the start of the thread's outermost call now running; nothing
            // while it runs our own code.
            std::optional<std::int64_t> SinceMs() const
            {
                const std::int64_t since = m_sinceMs.load();
                return since == c_none ? std::nullopt : std::optional<std::int64_t>(since);
            }

        private:
            friend class OutsideCall;
            static constexpr std::int64_t c_none = std::numeric_limits<std::int64_t>::min();
            std::atomic<std::int64_t> m_sinceMs{c_none};
            // Written and read by the thread itself only.
            int m_depth = 0;
        };

        // The calling thread's probe (the same one each time on one thread).
        static std::shared_ptr<const Probe> OfThisThread();

        // Once the process has begun to end (its exit handler marks it), a thread that the host
        // program lets go must not run on into the objects and statics that the end is taking
        // down: its caller parks it with ParkUntilTheProcessEnds, still marked as inside the call.
        // Any thread.
        static void MarkProcessEnding();
        static bool ProcessEnding();
        [[noreturn]] void ParkUntilTheProcessEnds() const;

        // Marks the calling thread as inside a call of the host program until the destructor;
        // nested marks count as the outermost one.
        OutsideCall();
        ~OutsideCall();
        OutsideCall(const OutsideCall&) = delete;
        OutsideCall& operator=(const OutsideCall&) = delete;

    private:
        Probe& m_probe;
    };
}  // namespace Utils
