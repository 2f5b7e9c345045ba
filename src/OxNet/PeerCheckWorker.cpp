/*
 * Judges connections in batches on one worker thread. Submit queues a job under m_mutex and wakes
 * Run, which gathers due jobs from m_waiting and then m_queue and passes them to Check without the
 * lock. Check hands finished verdicts to m_done and puts jobs that lack a live root back into
 * m_waiting, which needs no lock because the worker's thread alone touches it.
 */
#include "OxNet/PeerCheckWorker.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "RUV/ErrorsSubsystem.h"

namespace OxNet
{
    namespace PeerCheck
    {
        namespace
        {
            // How often a check waiting for a root looks whether one has been named.
            constexpr std::chrono::milliseconds c_rootPoll(20);

            // The system reuses pids, so the start time is compared too: the same pid with another
            // start time is a different process.
            bool SameProcess(const ProcessId& a, const ProcessId& b)
            {
                return a.m_pid == b.m_pid && a.m_startTime == b.m_startTime;
            }
        }  // namespace

        // A negative wait counts as 0, so a job without a live root is refused at its first check.
        // m_thread is declared last and so starts last, when the members Run uses are already
        // built.
        PeerCheckWorker::PeerCheckWorker(PeerRootPtr root, DoneFn done, int waitForRootMs, CheckFn check,
                                         const PeerPolicy& policy)
            : m_root(std::move(root)),
              m_done(std::move(done)),
              m_waitForRoot(std::max(0, waitForRootMs)),
              m_check(check ? std::move(check)
                            : CheckFn([checker = std::shared_ptr<IPeerChecker>(CreatePeerChecker(
                                           "/proc", static_cast<std::int64_t>(::getpid()),
                                           static_cast<std::int64_t>(::geteuid()), policy))](
                                          const std::vector<TcpEnds>& connections, const ProcessId& root) {
                                  // The checker is held by shared_ptr because std::function needs
                                  // a copyable callable.
                                  return checker->Check(connections, root);
                              })),
              m_thread([this]() { Run(); })
        {
        }

        PeerCheckWorker::~PeerCheckWorker()
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                // Set under the mutex so that the worker cannot miss it between testing its
                // condition and going to sleep.
                m_stop = true;
            }
            m_wake.notify_one();
            // A check in progress is finished first and may still call m_done, so whatever m_done
            // uses must live until the join returns.
            m_thread.join();
        }

        void PeerCheckWorker::Submit(std::uint64_t id, const TcpEnds& ends, std::chrono::steady_clock::time_point accepted)
        {
            Job job;
            job.m_id = id;
            job.m_ends = ends;
            // Counted from acceptance, so submitting again with the same time does not extend the
            // wait: with 500 ms allowed, a job resubmitted 400 ms after acceptance has 100 ms
            // left.
            job.m_deadline = accepted + m_waitForRoot;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(std::move(job));
            }
            m_wake.notify_one();
        }

        void PeerCheckWorker::Check(std::vector<Job>& batch)
        {
            // Read once, so the whole batch is judged against the same root.
            const ProcessId root = m_root->Get();
            std::vector<TcpEnds> connections;
            connections.reserve(batch.size());
            for (const Job& job : batch)
            {
                connections.push_back(job.m_ends);
            }
            std::vector<PeerVerdict> verdicts;
            try
            {
                verdicts = m_check(connections, root);
            }
            catch (const std::bad_alloc&)
            {
                // This process's memory, not the peers': no verdict on anyone.
                PeerVerdict notJudged;
                notJudged.m_why = "out of memory";
                notJudged.m_notJudged = true;
                verdicts.assign(batch.size(), notJudged);
            }
            RUV_ASSERT_MSG(verdicts.size() == batch.size(), "one verdict per connection");
            // Taken after the check, so the time the check took counts against the deadline.
            const auto now = std::chrono::steady_clock::now();
            std::vector<Done> done;
            done.reserve(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i)
            {
                PeerVerdict verdict = verdicts[i];
                if (!verdict.m_pass && verdict.m_noLiveRoot && now < batch[i].m_deadline)
                {
                    // Keeps the root this check used; if another was named meanwhile, Run sees the
                    // difference on its next pass and checks again at once.
                    batch[i].m_root = root;
                    m_waiting.push_back(std::move(batch[i]));
                    continue;
                }
                done.push_back(Done{batch[i].m_id, std::move(verdict)});
            }
            if (!done.empty())
            {
                m_done(done);
            }
        }

        void PeerCheckWorker::Run()
        {
            for (;;)
            {
                std::vector<Job> batch;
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
                            // Naming a root does not signal m_wake, so the wait is timed while
                            // jobs are pending; a new job or a stop still ends it early.
                            m_wake.wait_for(lock, c_rootPoll, [this]() { return m_stop || !m_queue.empty(); });
                        }
                    }
                    if (m_stop)
                    {
                        return;
                    }
                    // Those waiting for a root go first, as the older: again once another root is
                    // named, refused at their deadline.
                    const ProcessId root = m_root->Get();
                    const auto now = std::chrono::steady_clock::now();
                    // Both loops share one limit: 250 due jobs here leave room for 6 from m_queue,
                    // and the rest stay for a later pass.
                    for (auto it = m_waiting.begin(); it != m_waiting.end() && batch.size() < c_maxBatch;)
                    {
                        // A job past its deadline gets one last check, after which Check cannot
                        // put it back and its verdict goes out.
                        if (!SameProcess(root, it->m_root) || now >= it->m_deadline)
                        {
                            batch.push_back(std::move(*it));
                            it = m_waiting.erase(it);
                        }
                        else
                        {
                            ++it;
                        }
                    }
                    while (!m_queue.empty() && batch.size() < c_maxBatch)
                    {
                        batch.push_back(std::move(m_queue.front()));
                        m_queue.pop_front();
                    }
                }
                // Empty when the poll ran out with the root unchanged and no deadline reached.
                if (!batch.empty())
                {
                    Check(batch);
                }
            }
        }
    }  // namespace PeerCheck
}  // namespace OxNet
