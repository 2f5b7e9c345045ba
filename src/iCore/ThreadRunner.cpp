#include "iCore/ThreadRunner.h"

#include <boost/make_shared.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace iCore
{
    namespace
    {
        constexpr Platform::dword c_noLimit = 0xFFFFFFFFu;
    }  // namespace

    int GetMaxMessageTimeMs() { return 0; }

    void ThreadRunner::FinalizeThreads() {}

    void DoFinalizeThreads() {}

    void ThreadRunnerFunc::StopLatch::Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cond.notify_all();
    }

    void ThreadRunnerFunc::StopLatch::Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this]() { return m_set; });
    }

    ThreadRunnerFunc::ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const RunFn& fn, bool* timedOut)
        : Platform::Thread("Host" + profile.m_name), m_profile(profile), m_fn(fn), m_threadJoined(false)
    {
        RUV_ASSERT(fn);
        if (timedOut != nullptr)
        {
            *timedOut = false;
        }
        m_createdEvent = boost::make_shared<Utils::ThreadSyncEvent>(!m_profile.m_noWaitThreadCheck);
        m_finishedEvent = boost::make_shared<Utils::ThreadSyncEvent>(!m_profile.m_noWaitThreadCheck);
        m_thread.start(m_profile.m_priority);
        if (!m_createdEvent->Wait(Timeout(m_profile.m_createTimeoutMs, c_noLimit)))
        {
            if (timedOut != nullptr)
            {
                *timedOut = true;
                return;
            }
            RUV_ASSERT_MSG(false, "Creation timeout");
        }
    }

    ThreadRunnerFunc::~ThreadRunnerFunc()
    {
        if (!m_threadJoined)
        {
            RUV_ASSERT(JoinThread() && "Run timeout");
        }
        m_thread.wait();
        m_createdEvent.reset();
        m_finishedEvent.reset();
        m_fn.clear();
    }

    Platform::dword ThreadRunnerFunc::Timeout(int value, Platform::dword fallback)
    {
        RUV_ASSERT(value >= 0);
        return value >= 1 ? static_cast<Platform::dword>(value) : fallback;
    }

    bool ThreadRunnerFunc::JoinThread()
    {
        RUV_ASSERT(!m_threadJoined);
        m_stop.Set();
        const bool ended = m_finishedEvent->Wait(Timeout(m_profile.m_joinTimeoutMs, c_noLimit));
        m_threadJoined = true;
        return ended;
    }

    void ThreadRunnerFunc::run()
    {
        MsgThread thread(m_profile.m_name, m_profile.m_priority, true, true, 0);
        RunFn fn = m_fn;
        MsgThreadFnBlocked(thread, [&thread, fn]() { fn(thread); });
        Utils::ThreadSyncEvent::Ready(m_createdEvent);
        m_stop.Wait();
        struct AtEnd
        {
            MsgThread& thread;
            const boost::shared_ptr<Utils::ThreadSyncEvent>& finished;
            ~AtEnd()
            {
                thread.Wait(false);
                Utils::ThreadSyncEvent::Ready(finished);
            }
        } atEnd{thread, m_finishedEvent};
        if (thread.IsRunning() && m_profile.m_waitThreadEnd == 0)
        {
            thread.Break();
        }
    }
}  // namespace iCore
