/*
 * Runs peer checks on one background thread and reports their verdicts through a callback. Submit
 * stamps a job with its deadline and queues it under the mutex; Run takes one job per round and
 * hands it to Check with the lock released. A job refused for lack of a live root moves to the
 * waiting list, which the thread alone touches, and each round looks through that list again. The
 * destructor raises the stop flag and joins, so jobs still held by then get no verdict.
 */
#include "OxWebSock/details/PeerCheckWorker.h"

#include <unistd.h>

#include <algorithm>

namespace OxWebSock
{
    namespace details
    {
        namespace
        {
            // How often a check waiting for a root looks whether one has been named.
            constexpr std::chrono::milliseconds c_rootPoll(20);

            bool SameProcess(const ProcessId& a, const ProcessId& b)
            {
                // The system reuses process ids, so the start time must match too before two ids
                // count as one process.
                return a.m_pid == b.m_pid && a.m_startTime == b.m_startTime;
            }
        }  // namespace

        // m_thread is declared last, so Run starts only once the fields it reads are built. A
        // negative wait counts as 0, which gives a verdict on the first check.
        PeerCheckWorker::PeerCheckWorker(PeerRootPtr root, DoneFn done, int waitForRootMs, CheckFn check)
            : m_root(std::move(root)),
              m_done(std::move(done)),
              m_waitForRoot(std::max(0, waitForRootMs)),
              m_check(check ? std::move(check) : CheckFn([](const TcpEnds& ends, const ProcessId& root) {
                  return CheckPeer(ends, root, static_cast<std::int64_t>(::getpid()));
              })),
              m_thread([this]() { Run(); })
        {
        }

        PeerCheckWorker::~PeerCheckWorker()
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_wake.notify_one();
            m_thread.join();
        }

        void PeerCheckWorker::Submit(std::uint64_t id, const TcpEnds& ends)
        {
            Job job;
            job.m_id = id;
            job.m_ends = ends;
            // Counted from here, so time spent in the queue uses up the wait: of 3000 ms, 2000 ms
            // in the queue leave 1000 ms.
            job.m_deadline = std::chrono::steady_clock::now() + m_waitForRoot;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(std::move(job));
            }
            m_wake.notify_one();
        }

        bool PeerCheckWorker::Check(Job& job)
        {
            job.m_root = m_root->Get();
            const PeerVerdict verdict = m_check(job.m_ends, job.m_root);
            if (!verdict.m_pass && verdict.m_noLiveRoot && std::chrono::steady_clock::now() < job.m_deadline)
            {
                return false;
            }
            m_done(job.m_id, verdict);
            return true;
        }

        void PeerCheckWorker::Run()
        {
            for (;;)
            {
                Job job;
                bool have = false;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (m_queue.empty() && !m_stop)
                    {
                        if (m_waiting.empty())
                        {
                            m_wake.wait(lock, [this]() { return m_stop || !m_queue.empty(); });
                        }
                        else
                        {
                            // Naming a root signals nothing here, so the wait ends every
                            // c_rootPoll to look.
                            m_wake.wait_for(lock, c_rootPoll, [this]() { return m_stop || !m_queue.empty(); });
                        }
                    }
                    if (m_stop)
                    {
                        return;
                    }
                    if (!m_queue.empty())
                    {
                        job = std::move(m_queue.front());
                        m_queue.pop_front();
                        have = true;
                    }
                }
                if (have && !Check(job))
                {
                    m_waiting.push_back(std::move(job));
                }
                // Those waiting for a root: again once another root is named, refused at their
                // deadline.
                const ProcessId root = m_root->Get();
                const auto now = std::chrono::steady_clock::now();
                for (auto it = m_waiting.begin(); it != m_waiting.end();)
                {
                    // At the deadline Check can no longer return false, so the job gets its
                    // verdict and leaves the list.
                    if ((!SameProcess(root, it->m_root) || now >= it->m_deadline) && Check(*it))
                    {
                        it = m_waiting.erase(it);
                    }
                    else
                    {
                        ++it;
                    }
                }
            }
        }
    }  // namespace details
}  // namespace OxWebSock
