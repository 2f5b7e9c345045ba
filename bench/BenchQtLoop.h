#pragma once

// A Qt thread with an event loop, for the benchmarks' WebSocket clients and echo servers: objects
// made inside Run live on it. And the bare WebSocket echo that the benchmarks measure against.

#include <memory>
#include <vector>

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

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

    // The bare echo: a QWebSocketServer on a thread of its own sends every text back.
    class BareEchoServer
    {
    public:
        BareEchoServer()
        {
            m_loop.Run([this]() {
                m_srv = std::make_unique<QWebSocketServer>("echo", QWebSocketServer::NonSecureMode);
                m_srv->listen(QHostAddress::LocalHost, 0);
                m_port = m_srv->serverPort();
                QObject::connect(m_srv.get(), &QWebSocketServer::newConnection, [this]() {
                    QWebSocket* sock = m_srv->nextPendingConnection();
                    m_socks.emplace_back(sock);
                    QObject::connect(sock, &QWebSocket::textMessageReceived,
                                     [sock](const QString& text) { sock->sendTextMessage(text); });
                });
            });
        }
        ~BareEchoServer()
        {
            m_loop.Run([this]() {
                m_socks.clear();
                m_srv.reset();
            });
        }
        int Port() const { return m_port; }

    private:
        QtLoopThread m_loop;
        std::unique_ptr<QWebSocketServer> m_srv;
        std::vector<std::unique_ptr<QWebSocket>> m_socks;
        int m_port = 0;
    };
}  // namespace BenchSupport
