#pragma once

// A WebSocket transport server on a user message thread, with real WebSocket clients on loopback,
// for the tests of the transport and of the WebSocket leg. Every object is created, used and
// destroyed on the user thread (OnUser); the test thread waits for journal lines:
//     "ev state 1 connected=1"     EvState, with what Connected() said during the event
//     "ev data <text>"             EvData
//     "ev error <text>"            EvError
//     "ev listen <port>"           EvStartListening
//     "ev room"                    EvSendRoom ("ev room inside a call" when raised while
//                                  m_insideCall is set; m_unsentAtRoom keeps UnsentBytes())
// and the client peers' lines of WsTestSupport.h ("<name> connected", "<name> text <t>", ...).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "OxLogV2/Log.h"
#include "OxWebSock/WsThread.h"
#include "OxWebSock/tests/WsTestSupport.h"
#include "PelionVdi/Common/WsTranspSrv.h"
#include "Utils/StringUtils.h"

namespace PelionVdiTest
{
    inline std::string Narrow(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

    class TranspFixture : public WsTest::WsFixture
    {
    protected:
        TranspFixture() : m_log(OxLogV2::RootNode(), "TranspTest", true) {}

        // Before the members go: they belong to the user thread.
        ~TranspFixture() override
        {
            OnUser([this]() {
                m_clients.clear();
                m_sub.reset();
                m_srv.reset();
            });
        }

        // Starts a server on a port the system chooses and waits until it listens; returns the port.
        int StartServer(const PelionVdi::Common::WsTranspSrvSettings& settings,
                        const PelionVdi::Common::PortSet& ports = PelionVdi::Common::PortSet(),
                        const OxWebSock::WebSockSrvOptions& options = OxWebSock::WebSockSrvOptions())
        {
            OnUser([&]() {
                m_srv = std::make_unique<PelionVdi::Common::WsTranspSrv>(m_log, options, ports, settings);
                m_sub = m_srv->Subscribe([this](const PelionVdi::Common::IWsTransp::Event& ev) { Record(ev); });
            });
            if (!WaitForEither("ev listen ", "ev error "))
            {
                ADD_FAILURE() << "neither listening nor an error";
                return -1;
            }
            const std::vector<std::string> listen = m_journal.With("ev listen ");
            return listen.empty() ? -1 : std::stoi(listen.front().substr(10));
        }

        // Waits until a journal line begins with a or with b.
        bool WaitForEither(const std::string& a, const std::string& b)
        {
            const auto end = std::chrono::steady_clock::now() + WsTest::c_hangGuard;
            while (std::chrono::steady_clock::now() < end)
            {
                if (!m_journal.With(a).empty() || !m_journal.With(b).empty())
                {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }

        // A client of the server, named name in the journal; sends `first` as soon as it is connected.
        void Connect(const std::string& name, int port, const std::vector<std::wstring>& first = {})
        {
            OnUser([&]() {
                auto client = std::make_unique<Client>();
                client->peer = std::make_unique<WsTest::Peer>(m_journal, name);
                client->sock = std::make_unique<OxWebSock::WebSocket>(
                    *client->peer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port)));
                if (!first.empty())
                {
                    OxWebSock::WebSocket* sock = client->sock.get();
                    client->peer->m_onConnected = [sock, first]() {
                        for (const std::wstring& text : first)
                        {
                            sock->Send(OxWebSock::WsData(text));
                        }
                    };
                }
                m_clients.push_back(std::move(client));
            });
        }

        // Closes the client (normally) and forgets it.
        void Close(std::size_t index)
        {
            OnUser([&]() { m_clients.at(index)->sock.reset(); });
        }

        void ClientSend(std::size_t index, const std::wstring& text)
        {
            OnUser([&]() { m_clients.at(index)->sock->Send(OxWebSock::WsData(text)); });
        }

        void ClientSendBytes(std::size_t index, const Utils::ByteArray& bytes)
        {
            OnUser([&]() { m_clients.at(index)->sock->Send(OxWebSock::WsData(bytes)); });
        }

        void SrvSend(const std::wstring& text, bool counted = false)
        {
            OnUser([&]() { m_srv->Send(Utils::WstringToUtf8Bytes(text), counted); });
        }

        std::uint64_t SrvCountedWritten()
        {
            std::uint64_t written = 0;
            OnUser([&]() { written = m_srv->CountedWritten(); });
            return written;
        }

        bool SrvConnected()
        {
            bool connected = false;
            OnUser([&]() { connected = m_srv->Connected(); });
            return connected;
        }

        bool SrvInGrace()
        {
            bool grace = false;
            OnUser([&]() { grace = m_srv->InGrace(); });
            return grace;
        }

        // Waits until `line` stands in the journal `count` times.
        bool WaitForCount(const std::string& line, std::size_t count)
        {
            const auto end = std::chrono::steady_clock::now() + WsTest::c_hangGuard;
            while (std::chrono::steady_clock::now() < end)
            {
                std::size_t n = 0;
                for (const std::string& l : m_journal.With(line))
                {
                    n += l == line ? 1 : 0;
                }
                if (n >= count)
                {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }

        // The transport's events so far, in order.
        std::vector<std::string> Events() { return m_journal.With("ev "); }

        // The client's socket and observer (user thread).
        OxWebSock::WebSocket& ClientSock(std::size_t index) { return *m_clients.at(index)->sock; }
        WsTest::Peer& ClientPeer(std::size_t index) { return *m_clients.at(index)->peer; }

        OxLogV2::Log m_log;
        std::unique_ptr<PelionVdi::Common::WsTranspSrv> m_srv;
        // User thread. When set, takes the EvData texts in place of the journal lines.
        std::function<void(const std::wstring&)> m_onData;
        // Runs after each "ev room" line.
        std::function<void()> m_onRoom;
        bool m_insideCall = false;
        std::vector<std::uint64_t> m_unsentAtRoom;

    private:
        struct Client
        {
            std::unique_ptr<WsTest::Peer> peer;
            std::unique_ptr<OxWebSock::WebSocket> sock;
        };

        void Record(const PelionVdi::Common::IWsTransp::Event& ev)
        {
            using T = PelionVdi::Common::IWsTransp;
            switch (ev.which())
            {
            case 0:
                m_journal.Add("ev state " + std::to_string(boost::get<T::EvState>(ev).connected) +
                              " connected=" + std::to_string(m_srv->Connected()));
                break;
            case 1:
                if (m_onData)
                {
                    m_onData(Utils::Utf8BytesToWstring(boost::get<T::EvData>(ev).text));
                    break;
                }
                m_journal.Add("ev data " + Narrow(Utils::Utf8BytesToWstring(boost::get<T::EvData>(ev).text)));
                break;
            case 2:
                m_journal.Add("ev error " + Narrow(boost::get<T::EvError>(ev).text));
                break;
            case 3:
                m_journal.Add("ev listen " + std::to_string(boost::get<T::EvStartListening>(ev).addr.Port()));
                m_bound = boost::get<T::EvStartListening>(ev).addr;
                break;
            default:
                m_unsentAtRoom.push_back(m_srv->UnsentBytes());
                m_journal.Add(m_insideCall ? "ev room inside a call" : "ev room");
                if (m_onRoom)
                {
                    m_onRoom();
                }
                break;
            }
        }

    protected:
        OxNet::HostAddr m_bound;

    private:
        Utils::NotificationHandle m_sub;
        std::vector<std::unique_ptr<Client>> m_clients;
    };
}  // namespace PelionVdiTest
