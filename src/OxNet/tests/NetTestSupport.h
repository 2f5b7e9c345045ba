/*
 * Turns socket callbacks into a record that a test can wait on. TcpOwner receives the callbacks on
 * its message thread, writes them as short texts and raw bytes into its Recorder, and then runs
 * the test's optional hook. The Recorder is the meeting point of the two threads: one mutex guards
 * its events and bytes, and every addition wakes the waiters, which look at their condition again.
 * The sockets themselves have no such lock.
 */
#pragma once

// Owners of sockets for the tests: each records its events, checks that they arrive on its own
// message thread, and lets the test thread wait for them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "OxNet/TcpServer.h"
#include "OxNet/TcpSocket.h"
#include "OxNet/UdpSocket.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace OxNetTest
{
    // Guards against a hang only; no test measures time.
    constexpr std::chrono::seconds c_wait{30};

    class Recorder
    {
    public:
        void Note(const std::string& event)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            m_cond.notify_all();
        }

        // Appends to one string, so the borders between deliveries are lost and a test sees only
        // the stream.
        void AddBytes(const Utils::ByteArray& data)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes.append(reinterpret_cast<const char*>(data.GetConstData()), data.Size());
            m_cond.notify_all();
        }

        // The predicate runs with m_mutex held: it may call Count, but not Events, Bytes or Note,
        // which would lock the same non-recursive mutex again. Returns false if the predicate
        // still does not hold after c_wait.
        bool WaitFor(const std::function<bool()>& pred)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, c_wait, pred);
        }

        // Events are never removed, so one noted before the call satisfies it at once. To wait for
        // a second occurrence, use WaitFor with Count.
        bool WaitEvent(const std::string& event)
        {
            return WaitFor([&]() { return Count(event) > 0; });
        }

        // Counts from the Recorder's creation: n is a total, not a number of further bytes.
        bool WaitBytes(std::size_t n)
        {
            return WaitFor([&]() { return m_bytes.size() >= n; });
        }

        // With the lock held (inside WaitFor) or after the events stopped.
        int Count(const std::string& event) const
        {
            int n = 0;
            for (const auto& e : m_events)
            {
                // Matches by prefix: "Error:" counts errors of whatever text, and "Connected"
                // counts "Connected-wrong-id" too.
                n += e.compare(0, event.size(), event) == 0 ? 1 : 0;
            }
            return n;
        }

        std::vector<std::string> Events()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }

        std::string Bytes()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_bytes;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::vector<std::string> m_events;
        std::string m_bytes;
    };

    // Owner of one client socket, or of a server and the connections it accepted.
    class TcpOwner : public iCore::MsgObject, public OxNet::ITcpSocketToUser, public OxNet::ITcpServerToUser
    {
    public:
        explicit TcpOwner(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread) {}
        ~TcpOwner() override
        {
            // Members are destroyed in reverse order of declaration, which would end the hooks
            // below before the sockets. Dropping the sockets here keeps the hooks and the Recorder
            // alive while they go.
            m_accepted.clear();
            m_client.reset();
            m_server.reset();
        }

        Recorder m_rec;
        std::unique_ptr<OxNet::TcpSocket> m_client;
        std::unique_ptr<OxNet::TcpSocketServer> m_server;
        std::vector<OxNet::TcpSocketPtr> m_accepted;
        bool m_keepAccepted = true;
        std::function<void()> m_onError;  // runs inside Error
        std::function<void()> m_onAllDataSent;                  // runs inside AllDataSent
        std::function<void(const OxNet::SocketDataPtr&)> m_onData;  // runs inside ReceiveData

        void Connected(OxNet::SocketId id) override
        {
            CheckThread();
            // Dereferences m_client, so the test must have stored the socket there before this
            // event can arrive.
            m_rec.Note(id == m_client->Id() ? "Connected" : "Connected-wrong-id");
        }
        void AllDataSent(OxNet::SocketId) override
        {
            CheckThread();
            m_rec.Note("AllDataSent");
            if (m_onAllDataSent)
            {
                m_onAllDataSent();
            }
        }
        void ReceiveData(OxNet::SocketDataPtr data) override
        {
            CheckThread();
            m_rec.AddBytes(data->m_data);
            // Runs after the bytes are recorded and outside the Recorder's lock, so the hook may
            // use m_rec freely; a waiting test may wake before the hook has finished.
            if (m_onData)
            {
                m_onData(data);
            }
        }
        void Error(OxNet::SocketErrorPtr error) override
        {
            CheckThread();
            m_rec.Note("Error:" + Utils::WstringToUtf8(error->m_text));
            if (m_onError)
            {
                m_onError();
            }
        }
        void NewConnection(OxNet::TcpSocketPtr socket) override
        {
            CheckThread();
            // Noted before the socket is stored, so a test woken by this event should reach
            // m_accepted through the message thread.
            m_rec.Note(socket->IsConnected() ? "NewConnection" : "NewConnection-not-connected");
            if (m_keepAccepted)
            {
                socket->SetUser(Utils::SafeRef<OxNet::ITcpSocketToUser>(this));
                m_accepted.push_back(socket);
            }
        }
        void ServerError(OxNet::TcpError error) override
        {
            CheckThread();
            m_rec.Note("ServerError:" + Utils::WstringToUtf8(error.m_text));
        }

    private:
        void CheckThread()
        {
            // Recorded as an event rather than failed here; a test checks that Count("WRONG
            // THREAD") is 0.
            if (&iCore::CurrentMsgThread() != &getMsgThread())
            {
                m_rec.Note("WRONG THREAD");
            }
        }
    };
}  // namespace OxNetTest
