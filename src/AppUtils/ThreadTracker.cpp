#include "AppUtils/ThreadTracker.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include <fmt/format.h>

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "Platform/PlatformProcessInfo.h"
#include "Platform/PlatformThread.h"
#include "Utils/Mutexed.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadTracking.h"

namespace AppUtils
{
    namespace
    {
        class TrackerImpl final : public ThreadTracker
        {
        public:
            TrackerImpl() : m_log(OxLogV2::RootNode(), "Threads"), m_pending(std::vector<std::string>())
            {
                m_live.reserve(c_capacity);
            }

            // Registers the callback; the tracker lives until the process ends, so it is never
            // removed.
            void Start()
            {
                m_tracking = Utils::AddThreadTracker(
                    [this](const Utils::ThreadTrackingInfo& info) { OnThreadReport(info); });
            }

            const OxLogV2::Log& Log() const { return m_log; }

            // ThreadTracker
            void OnThreadReport(const Utils::ThreadTrackingInfo& info) override
            {
                ++m_reports;
                void* const id = QThread::currentThreadId();
                {
                    QMutexLocker lock(&m_mutex);
                    if (info.m_begin)
                    {
                        if (m_live.size() < c_capacity)
                        {
                            m_live.push_back(id);
                        }
                    }
                    else
                    {
                        m_live.erase(std::remove(m_live.begin(), m_live.end(), id), m_live.end());
                    }
                }

                Platform::Mutex& logMutex = OxLogV2::Instance().LogMutex();
                const bool logFree = logMutex.tryLock(1);
                const std::string line = fmt::format("{}{} id {}", logFree ? "" : "[blocked] ",
                                                     info.m_begin ? "begin" : "end",
                                                     Platform::Thread::ThreadIdToStr(id));
                if (!logFree)
                {
                    m_pending.LockPtr()->push_back(line);
                    return;
                }
                // The mutex stays ours from the successful try until the lines are written, so no
                // other thread's records come between. It is held on through a LogLock, whose release
                // raises a check that failed meanwhile only once the mutex is free (lock order).
                const OxLogV2::LogLock hold(logMutex);
                logMutex.unlock();
                const auto pending = m_pending.LockPtr();
                for (const std::string& kept : *pending)
                {
                    m_log.Add(OxLogV2::g_info, kept.c_str());
                }
                pending->clear();
                m_log.Add(OxLogV2::g_info, line.c_str());
            }

            std::vector<void*> LiveThreads() const override
            {
                QMutexLocker lock(&m_mutex);
                return m_live;
            }

            int Reports() const override { return m_reports; }

        private:
            static constexpr std::size_t c_capacity = 512;

            mutable QMutex m_mutex{QMutex::Recursive};  // guards m_live
            std::vector<void*> m_live;
            const OxLogV2::Log m_log;
            std::atomic<int> m_reports{0};
            Utils::NotificationHandle m_tracking;
            Utils::Mutexed<std::vector<std::string>, Platform::MutexRecursive> m_pending;
        };

        TrackerImpl* CreateTracker()
        {
            auto tracker = std::make_unique<TrackerImpl>();
            const QString info = ThreadsSnapshot().Info(false);
            tracker->Log().Add(OxLogV2::g_info, L"startup: {}", info.toStdWString());
            tracker->Start();
            return tracker.release();
        }
    }  // namespace

    ThreadsSnapshot::ThreadsSnapshot()
    {
        const std::unique_ptr<Platform::IProcSnapshot> snapshot = Platform::CreateProcSnapshot();
        if (!snapshot)
        {
            return;
        }
        for (int i = 0; i < snapshot->ThreadCount(); ++i)
        {
            void* const id = snapshot->ThreadAt(i);
            m_threads.push_back(Thread{id, Utils::ThreadNames::Instance().ThreadName(id)});
        }
    }

    QString ThreadsSnapshot::Info(bool brief) const
    {
        if (m_threads.empty())
        {
            return QStringLiteral("no thread info");
        }
        QStringList user;
        QStringList system;
        for (const Thread& thread : m_threads)
        {
            const QString id = QString::fromStdString(Platform::Thread::ThreadIdToStr(thread.m_id));
            if (thread.m_name.empty())
            {
                system << id;
            }
            else
            {
                user << QStringLiteral("%1: %2").arg(id, 6).arg(QString::fromStdString(thread.m_name));
            }
        }
        QString result = QStringLiteral("Threads: user %1, system %2").arg(user.size()).arg(system.size());
        if (!brief)
        {
            result += QStringLiteral("\n system: ") + system.join(QStringLiteral(", ")) + QStringLiteral("\n") +
                      user.join(QStringLiteral("\n"));
        }
        return result;
    }

    ThreadTracker& ThreadTracker::Instance()
    {
        // Never destroyed: threads may report until the process ends.
        static TrackerImpl* const s_tracker = CreateTracker();
        return *s_tracker;
    }
}  // namespace AppUtils
