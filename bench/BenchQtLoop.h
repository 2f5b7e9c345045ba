#pragma once

// A Qt thread with an event loop, for the benchmarks' WebSocket clients and echo servers: objects
// made inside Run live on it.

#include <memory>

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace BenchSupport
{
    class QtLoopThread
    {
    public:
        QtLoopThread()
        {
            m_thread.start();
            m_anchor = std::make_unique<QObject>();
            m_anchor->moveToThread(&m_thread);
        }
        ~QtLoopThread()
        {
            Run([this]() { m_anchor.reset(); });
            m_thread.quit();
            m_thread.wait();
        }

        // Runs fn on the thread and waits for it.
        template <class F>
        void Run(F fn)
        {
            QMetaObject::invokeMethod(m_anchor.get(), fn, Qt::BlockingQueuedConnection);
        }

        // Runs fn on the thread later.
        template <class F>
        void Post(F fn)
        {
            QMetaObject::invokeMethod(m_anchor.get(), fn, Qt::QueuedConnection);
        }

        QObject* Anchor() const { return m_anchor.get(); }

    private:
        QThread m_thread;
        std::unique_ptr<QObject> m_anchor;
    };
}  // namespace BenchSupport
