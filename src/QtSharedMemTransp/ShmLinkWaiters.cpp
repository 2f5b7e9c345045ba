#include "QtSharedMemTransp/ShmLinkWaiters.h"

#include <csignal>
#include <memory>
#include <string>

#include <pthread.h>
#include <time.h>

#include "Platform/PlatformThread.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"
#include "Utils/ThreadNames.h"

namespace QtSharedMemTransp
{
    std::optional<LinkWaiters::StandIn> LinkWaiters::StandInForThisThread(const boost::function<void()>& tick,
                                                                          int budgetMs)
    {
        clockid_t clock{};
        if (budgetMs <= 0 || !tick || ::pthread_getcpuclockid(::pthread_self(), &clock) != 0)
        {
            return std::nullopt;
        }
        StandIn standIn;
        standIn.tick = tick;
        const std::shared_ptr<const Utils::OutsideCall::Probe> outside = Utils::OutsideCall::OfThisThread();
        standIn.outsideSinceMs = [outside]() { return outside->SinceMs(); };
        standIn.threadCpuNs = [clock]() -> std::optional<std::int64_t> {
            timespec now{};
            if (::clock_gettime(clock, &now) != 0)
            {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        };
        standIn.budgetNs = static_cast<std::int64_t>(budgetMs) * 1000000;
        return standIn;
    }

    LinkWaiters::LinkWaiters(const std::uint8_t* segment, int periodMs, const LinkCore::Watch& watch,
                             const RequestPollFn& requestPoll, const std::optional<StandIn>& standIn)
        : m_segment(segment),
          m_period(periodMs),
          m_requestPoll(requestPoll),
          m_standIn(standIn),
          m_incomingWriteAt(watch.incomingWriteAt),
          m_outgoingReadAt(watch.outgoingReadAt),
          m_watch(watch),
          m_deadline(Clock::now() + m_period)
    {
        RUV_ASSERT(segment != nullptr && periodMs > 0 && requestPoll);
        const std::string creator = Platform::Thread::GetCurrentThreadName();
        // The host process decides which of its threads take its signals: these take none.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        try
        {
            m_incoming = Start("ShmLinkIn/" + creator, &LinkWaiters::RunIncoming);
            m_outgoing = Start("ShmLinkOut/" + creator, &LinkWaiters::RunOutgoing);
        }
        catch (...)
        {
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            Stop();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }

    std::thread LinkWaiters::Start(const std::string& name, void (LinkWaiters::*run)())
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_running;
        }
        try
        {
            return std::thread([this, name, run]() {
                const Platform::Thread::ThreadID id = Platform::GetCurrentThreadID();
                Utils::ThreadNames::Instance().Register(id, name);
                (this->*run)();
                Utils::ThreadNames::Instance().Unregister(id);
            });
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_running;
            throw;
        }
    }

    LinkWaiters::~LinkWaiters() { Stop(); }

    void LinkWaiters::Watch(const std::optional<LinkCore::Watch>& watch, bool pollRan)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A waiter asleep on its condition hears only what may give it something to do: the end,
        // the poll that ran, and for the outgoing one a send that starts waiting for room. Any other
        // change it finds by the generation when it wakes.
        const bool ended = !watch || !m_watch;
        const bool tellOutgoing =
            ended || (watch->waitsForRoom && (pollRan || !m_watch->waitsForRoom));
        m_watch = watch;
        ++m_generation;
        if (pollRan)
        {
            m_pollAsked = false;
            m_cpuAtFirstLook.reset();
        }
        if (ended || pollRan)
        {
            m_incomingChanged.notify_one();
        }
        if (tellOutgoing)
        {
            m_outgoingChanged.notify_one();
        }
    }

    void LinkWaiters::Stop()
    {
        RUV_ASSERT(std::this_thread::get_id() != m_incoming.get_id() &&
                   std::this_thread::get_id() != m_outgoing.get_id());
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stop = true;
        m_incomingChanged.notify_one();
        m_outgoingChanged.notify_one();
        // A waiter that looked at m_stop just before it went to sleep on its word misses one
        // wake-up: wake the words again until both have left (normally the first time).
        while (m_running > 0)
        {
            lock.unlock();
            Segment::Wake(m_segment + m_incomingWriteAt);
            Segment::Wake(m_segment + m_outgoingReadAt);
            lock.lock();
            m_ended.wait_for(lock, std::chrono::milliseconds(1), [this]() { return m_running == 0; });
        }
        lock.unlock();
        for (std::thread* thread : {&m_incoming, &m_outgoing})
        {
            if (thread->joinable())
            {
                thread->join();
            }
        }
    }

    void LinkWaiters::RunIncoming()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            if (!m_watch)
            {
                m_incomingChanged.wait(lock);
                continue;
            }
            if (m_pollAsked && Clock::now() >= m_deadline)
            {
                // The link's thread has not come to its poll for a whole period.
                if (!m_standIn)
                {
                    m_incomingChanged.wait(lock);
                    continue;
                }
                const std::uint64_t generation = m_generation;
                m_incomingChanged.wait_for(lock, m_period);
                if (!m_stop && m_pollAsked && m_watch && generation == m_generation)
                {
                    StandInOnce();
                }
                continue;
            }
            if (m_pollAsked)
            {
                // The poll asked for has not run yet. Asleep on the segment until the period ends,
                // rather than on the end of the poll: an idle link's poll then wakes only the link's
                // thread, as a timer's would. Work seen meanwhile waits for the poll, this waiter
                // until the period ends: a poll still waiting then is one the link's thread has not
                // come to, which the peer's bytes (its acknowledgements) do not change.
                const LinkCore::Watch stale = *m_watch;
                const bool work =
                    Sleep(lock, stale, stale.incomingWriteAt, stale.incomingEmpty, true, m_deadline);
                if (work && m_pollAsked && !m_stop)
                {
                    m_incomingChanged.wait_until(lock, m_deadline);
                }
                continue;
            }
            const LinkCore::Watch watch = *m_watch;
            const std::uint64_t generation = m_generation;
            const Clock::time_point deadline = m_deadline;
            const bool work = Sleep(lock, watch, watch.incomingWriteAt, watch.incomingEmpty, true, deadline);
            if (!m_stop && !m_pollAsked && generation == m_generation && (work || Clock::now() >= deadline))
            {
                AskPoll(lock);
            }
        }
        --m_running;
        m_ended.notify_all();
    }

    void LinkWaiters::RunOutgoing()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            if (m_pollAsked || !m_watch || !m_watch->waitsForRoom)
            {
                m_outgoingChanged.wait(lock);
                continue;
            }
            const LinkCore::Watch watch = *m_watch;
            const std::uint64_t generation = m_generation;
            // The period bounds the sleep only so that Stop's wake-ups are looked at again.
            const bool work =
                Sleep(lock, watch, watch.outgoingReadAt, watch.outgoingFull, false, Clock::now() + m_period);
            if (!m_stop && !m_pollAsked && generation == m_generation && work)
            {
                AskPoll(lock);
            }
        }
        --m_running;
        m_ended.notify_all();
    }

    bool LinkWaiters::Sleep(std::unique_lock<std::mutex>& lock, const LinkCore::Watch& watch, std::size_t wordAt,
                            std::uint32_t value, bool andLinkState, Clock::time_point until)
    {
        lock.unlock();
        if (andLinkState && watch.incomingPaused)
        {
            // Bytes wait that are no work: asleep on the index as it is now, so that only the
            // peer's wake-up (or a write, which costs one more look) ends the sleep, not the bytes.
            value = Segment::Load(m_segment + wordAt);
        }
        bool work = watch.HasWork(m_segment);
        const Clock::time_point now = Clock::now();
        if (!work && now < until)
        {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            if (andLinkState)
            {
                Segment::WaitWhileBoth(m_segment + wordAt, value, m_segment + Segment::c_linkStateAt, watch.linkState,
                                       ms);
            }
            else
            {
                Segment::WaitWhile(m_segment + wordAt, value, ms);
            }
            work = watch.HasWork(m_segment);
        }
        lock.lock();
        return work;
    }

    void LinkWaiters::StandInOnce()
    {
        const std::optional<std::int64_t> cpu = m_standIn->threadCpuNs();
        if (!cpu)
        {
            return;
        }
        if (!m_cpuAtFirstLook)
        {
            m_cpuAtFirstLook = *cpu;
            m_cpuAtLastLook = *cpu;
            return;
        }
        const bool worked = *cpu > m_cpuAtLastLook;
        m_cpuAtLastLook = *cpu;
        const std::optional<std::int64_t> outsideSince =
            m_standIn->outsideSinceMs ? m_standIn->outsideSinceMs() : std::nullopt;
        const bool waitsOutside =
            outsideSince && (Utils::SteadyNowMs() - *outsideSince) * 1000000 <= m_standIn->budgetNs;
        if ((worked && *cpu - *m_cpuAtFirstLook <= m_standIn->budgetNs) || waitsOutside)
        {
            m_standIn->tick();
        }
    }

    void LinkWaiters::AskPoll(std::unique_lock<std::mutex>& lock)
    {
        m_pollAsked = true;
        m_deadline = Clock::now() + m_period;
        lock.unlock();
        const bool asked = m_requestPoll();
        lock.lock();
        if (!asked)
        {
            m_watch.reset();
        }
    }
}  // namespace QtSharedMemTransp
