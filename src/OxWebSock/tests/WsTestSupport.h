#pragma once

// A user message thread with recording peers for the WebSocket tests. Every object of the layer is
// created, used and destroyed on the user thread (OnUser); the peers record each event as a line
// and note any event that arrives on another thread; the test thread waits for lines.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxWebSock/WebSocket.h"
#include "OxWebSock/WebSocketSrv.h"
#include "OxWebSock/WsThread.h"
#include "TestSupport/QtTestApp.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunner.h"

namespace WsTest
{
    // Long enough never to be reached by a working run; only keeps a broken one from hanging.
    constexpr std::chrono::seconds c_hangGuard{30};

    inline std::string BytesText(const Utils::ByteArray& bytes)
    {
        std::string out;
        for (std::size_t i = 0; i < bytes.Size(); ++i)
        {
            out += (i ? "," : "") + std::to_string(static_cast<int>(bytes.GetConstData()[i]));
        }
        return out;
    }

    // The bytes as BytesText, or "<size> bytes" for more than 64.
    inline std::string BinaryText(const Utils::ByteArray& bytes)
    {
        return bytes.Size() > 64 ? std::to_string(bytes.Size()) + " bytes" : BytesText(bytes);
    }

    inline Utils::ByteArray Bytes(std::initializer_list<unsigned char> list)
    {
        std::vector<unsigned char> v(list);
        return Utils::ByteArray(v.data(), v.size());
    }

    // Lines recorded by the peers, from any thread.
    class Journal
    {
    public:
        void Add(const std::string& line)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
            m_cond.notify_all();
        }

        // Waits until `line` is recorded; false when the guard ran out.
        bool WaitFor(const std::string& line, std::chrono::seconds guard = c_hangGuard)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, guard, [&]() { return Has(line); });
        }

        std::string Dump()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string out;
            for (const std::string& l : m_lines)
            {
                out += l + "\n";
            }
            return out;
        }

        // Waits until a line beginning with prefix is recorded.
        bool WaitForPrefix(const std::string& prefix) { return WaitForCount(prefix, 1); }

        // Waits until at least count lines begin with prefix.
        bool WaitForCount(const std::string& prefix, std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cond.wait_for(lock, c_hangGuard, [&]() { return CountWith(prefix) >= count; });
        }

        bool Contains(const std::string& line)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return Has(line);
        }

        // Lines beginning with prefix, in order.
        std::vector<std::string> With(const std::string& prefix)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> out;
            for (const std::string& l : m_lines)
            {
                if (l.rfind(prefix, 0) == 0)
                {
                    out.push_back(l);
                }
            }
            return out;
        }

    private:
        std::size_t CountWith(const std::string& prefix) const
        {
            std::size_t count = 0;
            for (const std::string& l : m_lines)
            {
                count += l.rfind(prefix, 0) == 0 ? 1 : 0;
            }
            return count;
        }

        bool Has(const std::string& line) const
        {
            for (const std::string& l : m_lines)
            {
                if (l == line)
                {
                    return true;
                }
            }
            return false;
        }

        std::mutex m_mutex;
        std::condition_variable m_cond;
        std::vector<std::string> m_lines;
    };

    // A connection's observer: "<name> connected", "<name> text <t>", "<name> bin <b>" (BinaryText),
    // "<name> error <kind> <text>", "<name> room" (WsOnSendRoom), and "<name> wrong thread" for an
    // event off the user thread.
    class Peer : public OxWebSock::IWebSockEvents
    {
    public:
        Peer(Journal& journal, const std::string& name) : m_journal(journal), m_name(name), m_thread(iCore::CurrentMsgThreadPtr()) {}

        void WsOnConnected(OxWebSock::WebSocket&) override
        {
            Check();
            m_journal.Add(m_name + " connected");
            if (m_onConnected)
            {
                m_onConnected();
            }
        }
        void WsOnData(OxWebSock::WebSocket& sock, const OxWebSock::WsData& data) override
        {
            Check();
            if (m_onData)
            {
                m_onData(sock, data);
                return;
            }
            m_journal.Add(m_name + (data.IsTextMessage()
                                        ? " text " + QString::fromStdWString(data.GetTextMessage()).toStdString()
                                        : " bin " + BinaryText(data.GetBinaryData())));
            if (m_echo && data.IsTextMessage())
            {
                sock.Send(OxWebSock::WsData(L"echo " + data.GetTextMessage()));
            }
        }
        void WsOnError(OxWebSock::WebSocket&, const OxWebSock::WsError& error) override
        {
            Check();
            m_journal.Add(m_name + " error " + error.m_type.ToString());
            m_journal.Add(m_name + " error text " + QString::fromStdWString(error.m_text).toStdString());
        }
        void WsOnSendRoom(OxWebSock::WebSocket& sock) override
        {
            Check();
            m_journal.Add(m_name + " room");
            if (m_onSendRoom)
            {
                m_onSendRoom(sock);
            }
        }

        std::function<void()> m_onConnected;
        // When set, takes every message in place of the journal line.
        std::function<void(OxWebSock::WebSocket&, const OxWebSock::WsData&)> m_onData;
        // Runs after the "room" line.
        std::function<void(OxWebSock::WebSocket&)> m_onSendRoom;
        // Answers every text with "echo <text>" from within WsOnData.
        bool m_echo = false;

    private:
        void Check()
        {
            if (iCore::CurrentMsgThreadPtr() != m_thread)
            {
                m_journal.Add(m_name + " wrong thread");
            }
        }

        Journal& m_journal;
        const std::string m_name;
        iCore::MsgThread* const m_thread;
    };

    // A server's observer: "srv listen", "srv conn", "srv error <kind>"; takes every new
    // connection (as "in<N>" peers) unless m_take is cleared.
    class SrvPeer : public OxWebSock::IWebSockSrvEvents
    {
    public:
        explicit SrvPeer(Journal& journal) : m_journal(journal), m_thread(iCore::CurrentMsgThreadPtr()) {}

        void WsOnStartListen(OxWebSock::WebSocketSrv&, const OxNet::HostAddr& bound) override
        {
            Check();
            m_bound = bound;
            m_journal.Add("srv listen");
        }
        void WsOnNewConnection(OxWebSock::WebSocketSrv&, OxWebSock::details::WebSockHandle& handle) override
        {
            Check();
            m_journal.Add("srv conn");
            if (m_takeAndDrop)
            {
                // Its owner is gone before the Qt side can make the connection's half.
                Peer gone(m_journal, "dropped");
                OxWebSock::WebSocket sock(gone, handle);
                return;
            }
            if (m_take)
            {
                const std::string name = "in" + std::to_string(m_accepted.size());
                m_peers.push_back(std::make_unique<Peer>(m_journal, name));
                m_peers.back()->m_echo = m_echo;
                m_accepted.push_back(std::make_unique<OxWebSock::WebSocket>(*m_peers.back(), handle));
                if (m_onTake)
                {
                    m_onTake(*m_peers.back(), *m_accepted.back());
                }
                if (m_stallAfterTakeMs > 0)
                {
                    // Holds the user thread while the WebSocket thread answers the take and
                    // forwards what the connection received while pending.
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_stallAfterTakeMs));
                }
            }
        }
        void WsOnServerError(OxWebSock::WebSocketSrv&, const OxWebSock::WsError& error) override
        {
            Check();
            m_journal.Add("srv error " + error.m_type.ToString());
            m_journal.Add("srv error text " + QString::fromStdWString(error.m_text).toStdString());
        }

        bool m_take = true;
        bool m_takeAndDrop = false;
        // Taken connections echo their texts.
        bool m_echo = false;
        int m_stallAfterTakeMs = 0;
        // Runs on each connection just taken, before any of its events.
        std::function<void(Peer&, OxWebSock::WebSocket&)> m_onTake;
        OxNet::HostAddr m_bound;
        std::vector<std::unique_ptr<Peer>> m_peers;
        std::vector<std::unique_ptr<OxWebSock::WebSocket>> m_accepted;

    private:
        void Check()
        {
            if (iCore::CurrentMsgThreadPtr() != m_thread)
            {
                m_journal.Add("srv wrong thread");
            }
        }

        Journal& m_journal;
        iCore::MsgThread* const m_thread;
    };

    // The application object, the user thread, and the WebSocket thread stopped at the end.
    class WsFixture : public ::testing::Test
    {
    protected:
        WsFixture()
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_name = "WsUser";
            m_user = std::make_unique<iCore::ThreadRunnerFunc>(profile,
                                                               [this](iCore::MsgThread& t) { m_userThread = &t; });
        }

        // A derived fixture destroys its objects on the user thread in its own destructor.
        ~WsFixture() override
        {
            OxWebSock::FinalizeThreadApi();
            m_user.reset();
        }

        // Runs fn on the user thread and waits for it.
        void OnUser(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(*m_userThread, fn); }
        // Runs fn on the user thread without waiting.
        void PostToUser(const std::function<void()>& fn) { iCore::MsgThreadFn(*m_userThread, fn); }

        // Polls cond on the user thread until it holds; false when the guard ran out.
        bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds guard = c_hangGuard)
        {
            const auto end = std::chrono::steady_clock::now() + guard;
            while (std::chrono::steady_clock::now() < end)
            {
                bool ok = false;
                OnUser([&]() { ok = cond(); });
                if (ok)
                {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }

        TestSupport::QtAppScope m_app;
        Journal m_journal;

    private:
        std::unique_ptr<iCore::ThreadRunnerFunc> m_user;
        iCore::MsgThread* m_userThread = nullptr;
    };

    // A fixture with one server at a time, taken down on the user thread at the end.
    class WsServerFixture : public WsFixture
    {
    protected:
        ~WsServerFixture() override
        {
            OnUser([this]() {
                if (m_srvPeer)
                {
                    m_srvPeer->m_accepted.clear();
                }
                m_srv.reset();
                m_srvPeer.reset();
            });
        }

        // Replaces the server by one with these options, waits until it listens and gives its port.
        int StartServer(const OxWebSock::WebSockSrvOptions& options)
        {
            OnUser([&]() {
                m_srv.reset();
                m_srvPeer = std::make_unique<SrvPeer>(m_journal);
                m_srv = std::make_unique<OxWebSock::WebSocketSrv>(*m_srvPeer, options);
            });
            EXPECT_TRUE(m_journal.WaitForCount("srv listen", ++m_servers));
            return m_srvPeer->m_bound.Port();
        }

        std::unique_ptr<SrvPeer> m_srvPeer;
        std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;

    private:
        std::size_t m_servers = 0;
    };

    using OxLogV2Test::LockedCapture;

    // Ends a process group of the test's (a child started with setsid) when it goes.
    struct GroupKill
    {
        pid_t m_group;
        ~GroupKill() { ::kill(-m_group, SIGKILL); }
    };
}  // namespace WsTest
