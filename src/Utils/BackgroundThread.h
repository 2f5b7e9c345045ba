#pragma once

// Worker threads that run posted functions one after another, and a run with a watchdog.

#include <climits>
#include <deque>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <QMutex>
#include <QWaitCondition>

#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    // Any thread may call both operations; functions run one at a time on the worker thread in the
    // order they were queued. Destroying the worker runs everything queued before, then joins.
    class IWorkerThread : public IVirtualDestroy
    {
    public:
        // An empty function is the hard assertion "f".
        virtual void Exec(const boost::function<void()>& f) = 0;
        // Runs f on the worker and waits up to timeoutMs (0xFFFFFFFF: no limit); true when it ran
        // in time. After a time-out f stays queued or running and still runs to its end. From the
        // worker thread itself f runs at once, ahead of everything queued.
        virtual bool ExecSync(const boost::function<void()>& f, Platform::dword timeoutMs) = 0;
    };

    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name);

    // Posts f to the process-wide worker "UtilsBackThread", made on first use and never destroyed.
    void ExecOnBackgroundThread(const boost::function<void()>& f);

    // Queue shared between threads. The mutex is held only to put or take an item.
    template <class T>
    class MutexedQueue
    {
    public:
        void Put(const T& item)
        {
            {
                QMutexLocker lock(&m_mutex);
                m_queue.push_back(item);
            }
            m_cond.wakeOne();
        }

        // Takes the front item, waiting up to timeoutMs for one (0: no wait, 0xFFFFFFFF: no limit).
        boost::optional<T> Get(unsigned timeoutMs)
        {
            QMutexLocker lock(&m_mutex);
            while (m_queue.empty())
            {
                if (timeoutMs == 0)
                {
                    return boost::none;
                }
                const unsigned long limit = timeoutMs == 0xFFFFFFFFu ? ULONG_MAX : timeoutMs;
                if (!m_cond.wait(&m_mutex, limit))
                {
                    return boost::none;
                }
            }
            boost::optional<T> item(std::move(m_queue.front()));
            m_queue.pop_front();
            return item;
        }

    private:
        QMutex m_mutex;
        QWaitCondition m_cond;
        std::deque<T> m_queue;
    };

    // Runs fn on the calling thread. When it has not returned within timeoutMs (negative: 0),
    // onError is called on a watchdog thread while fn goes on. Returns when fn has returned and the
    // watchdog has ended. An empty fn is the hard assertion "fn"; an empty onError is the hard
    // assertion "onError" once the time has passed.
    void RunWithTimeout(const boost::function<void()>& fn, int timeoutMs, const boost::function<void()>& onError);
}  // namespace Utils
