#pragma once

// Checks the peers of accepted connections (PeerProcess.h) on a thread of its own, so that reading
// /proc never holds the server's thread, which carries the traffic of the connections it serves.
//
// Checks run in batches, oldest first: every connection submitted by the time the worker is free
// is checked together (up to c_maxBatch), so that one reading of the root's processes serves them
// all and a storm of connections costs readings by the batch, not by the connection. A check that
// finds no live root (none named yet, or the named one has ended) waits up to waitForRootMs for
// the next one to be named and is then run again: the root's process may connect between its start
// and the moment its starter names it. A check that could not run (m_notJudged: this process lacked
// a descriptor or memory) is handed over as such; its owner submits the connection again.
//
//     PeerCheckWorker worker(root, [](const std::vector<PeerCheckWorker::Done>& d) { post d to the owner });
//     worker.Submit(id, ends);
//
// Thread-safety: Submit from any thread; `done` runs on the worker's thread, once per batch with
// the verdicts in their connections' order, never after the destructor has returned.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "OxNet/PeerProcess.h"

namespace OxNet
{
    namespace PeerCheck
    {
        class PeerCheckWorker
        {
        public:
            // The most connections one check takes at once.
            static constexpr std::size_t c_maxBatch = 256;

            struct Done
            {
                std::uint64_t m_id = 0;
                PeerVerdict m_verdict;
            };
            using DoneFn = std::function<void(const std::vector<Done>& verdicts)>;
            // How to check connections, one verdict each in their order; by default a checker against
            // /proc (CreatePeerChecker) with `policy`, made with the worker (tests give their own). A
            // std::bad_alloc out of it makes the batch m_notJudged.
            using CheckFn = std::function<std::vector<PeerVerdict>(const std::vector<TcpEnds>& connections,
                                                                   const ProcessId& root)>;

            PeerCheckWorker(PeerRootPtr root, DoneFn done, int waitForRootMs, CheckFn check = CheckFn(),
                            const PeerPolicy& policy = PeerPolicy());
            // Checks not done yet are dropped without a verdict.
            ~PeerCheckWorker();

            PeerCheckWorker(const PeerCheckWorker&) = delete;
            PeerCheckWorker& operator=(const PeerCheckWorker&) = delete;

            // accepted: when the connection came, from which its wait for a root is counted.
            void Submit(std::uint64_t id, const TcpEnds& ends,
                        std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now());

        private:
            struct Job
            {
                std::uint64_t m_id = 0;
                TcpEnds m_ends;
                ProcessId m_root;  // the root the last check saw
                std::chrono::steady_clock::time_point m_deadline;
            };

            void Run();
            // Checks the batch; gives the verdicts of those done and keeps those that wait for a root.
            void Check(std::vector<Job>& batch);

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
    }  // namespace PeerCheck
}  // namespace OxNet
