#pragma once

// Checks the peers of accepted connections (PeerProcess.h) on a thread of its own, so that reading
// /proc never holds the WebSocket thread, which carries the engine's traffic.
//
// Checks run one at a time, oldest first. A check that finds no live engine (none named yet, or
// the named one has ended) waits up to waitForRootMs for the next one to be named and is then run
// again: an engine may connect between its start and the moment its starter names it.
//
//     PeerCheckWorker worker(root, [](std::uint64_t id, const PeerVerdict& v) { post v to the owner });
//     worker.Submit(id, ends);
//
// Thread-safety: Submit from any thread; `done` runs on the worker's thread, never after the
// destructor has returned.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "OxWebSock/PeerProcess.h"

namespace OxWebSock
{
    namespace details
    {
        class PeerCheckWorker
        {
        public:
            using DoneFn = std::function<void(std::uint64_t id, const PeerVerdict& verdict)>;
            // How to check one connection; CheckPeer against /proc by default (tests give their own).
            using CheckFn = std::function<PeerVerdict(const TcpEnds& ends, const ProcessId& root)>;

            PeerCheckWorker(PeerRootPtr root, DoneFn done, int waitForRootMs, CheckFn check = CheckFn());
            // Checks not done yet are dropped without a verdict.
            ~PeerCheckWorker();

            PeerCheckWorker(const PeerCheckWorker&) = delete;
            PeerCheckWorker& operator=(const PeerCheckWorker&) = delete;

            void Submit(std::uint64_t id, const TcpEnds& ends);

        private:
            struct Job
            {
                std::uint64_t m_id = 0;
                TcpEnds m_ends;
                ProcessId m_root;  // the root the last check saw
                std::chrono::steady_clock::time_point m_deadline;
            };

            void Run();
            // Runs the check; true when it is done (the verdict given), false when it waits for a root.
            bool Check(Job& job);

            const PeerRootPtr m_root;
            const DoneFn m_done;
            const std::chrono::milliseconds m_waitForRoot;
            const CheckFn m_check;
            std::mutex m_mutex;
            std::condition_variable m_wake;
            std::deque<Job> m_queue;  // under m_mutex
            bool m_stop = false;      // under m_mutex
            std::deque<Job> m_waiting;  // the worker's own
            std::thread m_thread;
        };
    }  // namespace details
}  // namespace OxWebSock
