/*
 * Starts a thread, runs the caller's body on it and keeps a Qt event loop going there. The
 * constructor blocks on the start event that run() raises after the body; the destructor blocks
 * until run() has returned and then checks the completion mark.
 */
#include "UtilsQt/ThreadRunner.h"

#include <memory>

#include <boost/make_shared.hpp>

#include <QDeadlineTimer>
#include <QObject>

#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ThreadNames.h"

namespace UtilsQt
{
    ThreadRunner::Profile::Profile(const QString& name, bool quitOnDestroy, QThread::Priority priority,
                                   bool checkOwnerThread)
        : m_name(name), m_quitOnDestroy(quitOnDestroy), m_priority(priority), m_checkOwnerThread(checkOwnerThread)
    {
        RUV_ASSERT(!m_name.isEmpty());
    }

    ThreadRunner::ThreadRunner(const RunFn& fn, const Profile& profile)
        : QThread(nullptr),
          m_f(fn),
          m_profile(profile),
          m_threadName(Platform::ThreadUtils::MakeThreadName(profile.m_name.toStdString())),
          m_completed(0)
    {
        RUV_ASSERT(m_f);
        if (m_profile.m_checkOwnerThread)
        {
            m_ownerCheck.emplace();
        }
        // Made before start(), because run() uses it from the new thread.
        m_startEvent = boost::make_shared<Utils::ThreadSyncEvent>(true);
        start(m_profile.m_priority);
        m_startEvent->Wait(0xFFFFFFFFu);
    }

    ThreadRunner::~ThreadRunner()
    {
        if (m_ownerCheck)
        {
            m_ownerCheck->Assert();
        }
        if (m_profile.m_quitOnDestroy)
        {
            exit(0);
        }
        wait(QDeadlineTimer(QDeadlineTimer::Forever));
        RUV_ASSERT_MSG(m_completed.AtomicLoad() != 0, "m_completed.Get()");
    }

    void ThreadRunner::run()
    {
        const Platform::Thread::ThreadID id = Platform::Thread::GetCurrentThreadID();
        // The name was built in the constructor, since it includes the creating thread's name.
        Utils::ThreadNames::Instance().Register(id, m_threadName);
        RUV::TryCatchUnexpected(
            [this]() {
                // Created here rather than in the constructor, so that the root object belongs to
                // the new thread.
                auto root = std::make_unique<QObject>();
                m_f(*root);
                // The constructor returns now, and the caller's body may go.
                Utils::ThreadSyncEvent::Ready(m_startEvent);
                exec();
                root.reset();
            },
            RUV::TryCatchPreferOsDiagnostic, L"QtThreadRunner");
        // Set after the root object is gone, so the destructor's check also covers its
        // destruction.
        m_completed.AtomicStore(1);
        Utils::ThreadNames::Instance().Unregister(id);
    }
}  // namespace UtilsQt
