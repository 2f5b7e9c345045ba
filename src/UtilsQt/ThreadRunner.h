#pragma once

// A thread that runs a Qt event loop, for objects whose Qt classes deliver their events through
// one (the WebSocket objects live on such a thread).
//     UtilsQt::ThreadRunner runner([](QObject& root) { new Server(&root); },
//                                  UtilsQt::ThreadRunner::Profile("OxWebSock", true, QThread::InheritPriority));
// The constructor returns once the body has run on the new thread with the thread's root object;
// the thread then runs its event loop. The destructor (asking the loop to quit when the profile
// says so) waits without limit until the thread has ended; the root object and every child the
// body gave it are destroyed on that thread after the loop has quit.
//
// An exception escaping the body or the loop halts the process ("QtThreadRunner").

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <QString>
#include <QThread>

#include "Utils/AtomicInt.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ThreadContext.h"
#include "Utils/ThreadSyncEvent.h"

class QObject;

namespace UtilsQt
{
    class ThreadRunner : public QThread, public Utils::IVirtualDestroy
    {
    public:
        // The body, on the new thread, given the thread's root object.
        using RunFn = boost::function<void(QObject&)>;

        struct Profile
        {
            // An empty name is the hard assertion "!m_name.isEmpty()".
            Profile(const QString& name, bool quitOnDestroy, QThread::Priority priority, bool checkOwnerThread = true);

            // The thread's display name is this name, "/" and the creating thread's name.
            QString m_name;
            // The destructor tells the event loop to quit; otherwise it waits until something on
            // the thread has made the loop quit.
            bool m_quitOnDestroy;
            QThread::Priority m_priority;
            // The runner must be destroyed on the thread that made it ("Current()"). Off for a
            // runner whose owner may be dropped on any thread.
            bool m_checkOwnerThread;
        };

        // Starts the thread and returns once fn has run there. An empty fn is the hard assertion
        // "m_f". Must not be called with a lock held that the body or a Qt message hook of the
        // new thread takes.
        ThreadRunner(const RunFn& fn, const Profile& profile);
        // On the owner thread when the profile checks it. Not on the runner's own thread, which
        // cannot wait for itself ("m_completed.Get()").
        ~ThreadRunner() override;

        ThreadRunner(const ThreadRunner&) = delete;
        ThreadRunner& operator=(const ThreadRunner&) = delete;

    protected:
        void run() override;

    private:
        // The caller's body; used only until the body has run (the constructor waits for that).
        const RunFn& m_f;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
        const Profile m_profile;
        const std::string m_threadName;
        Utils::AtomicInt m_completed;
        boost::optional<Utils::ThreadContextChecker> m_ownerCheck;
    };
}  // namespace UtilsQt
