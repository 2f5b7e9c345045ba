// A manual measurement, not a check: how long a peer that sends half a frame holds the WebSocket
// thread. Run it by hand:
//     OxWebSock_tests --gtest_also_run_disabled_tests --gtest_filter='WsMeasure.*'
// It prints the time a second connection's message waited behind the half frame.

#include <chrono>
#include <cstdio>
#include <thread>

#include <QTcpSocket>

#include "OxWebSock/tests/WsTestSupport.h"

namespace
{
    class WsMeasure : public WsTest::WsFixture
    {
    protected:
        ~WsMeasure() override
        {
            OnUser([this]() {
                m_probe.reset();
                m_srvPeer->m_accepted.clear();
                m_srv.reset();
                m_srvPeer.reset();
            });
        }

        std::unique_ptr<WsTest::SrvPeer> m_srvPeer;
        std::unique_ptr<OxWebSock::WebSocketSrv> m_srv;
        std::unique_ptr<WsTest::Peer> m_probePeer;
        std::unique_ptr<OxWebSock::WebSocket> m_probe;
    };

    TEST_F(WsMeasure, DISABLED_HalfFrameStall)
    {
        OnUser([&]() {
            m_srvPeer = std::make_unique<WsTest::SrvPeer>(m_journal);
            m_srv = std::make_unique<OxWebSock::WebSocketSrv>(*m_srvPeer, OxWebSock::WebSockSrvOptions(0, "m"));
        });
        ASSERT_TRUE(m_journal.WaitFor("srv listen"));
        const int port = m_srvPeer->m_bound.Port();

        // The slow peer: a raw socket that completes the handshake (accepted as in0)...
        QTcpSocket raw;
        raw.connectToHost("127.0.0.1", static_cast<quint16>(port));
        ASSERT_TRUE(raw.waitForConnected(5000));
        raw.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        ASSERT_TRUE(raw.waitForBytesWritten(5000));
        QByteArray response;
        while (!response.contains("\r\n\r\n") && raw.waitForReadyRead(5000))
        {
            response += raw.readAll();
        }
        ASSERT_TRUE(response.startsWith("HTTP/1.1 101")) << response.toStdString();
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));

        // ...and a well-behaved client (in1).
        OnUser([&]() {
            m_probePeer = std::make_unique<WsTest::Peer>(m_journal, "probe");
            m_probe = std::make_unique<OxWebSock::WebSocket>(
                *m_probePeer, OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port)));
        });
        ASSERT_TRUE(m_journal.WaitFor("probe connected"));
        ASSERT_TRUE(m_journal.WaitFor("in1 connected"));

        // A masked text frame that announces 100 bytes, of which 10 are sent.
        const unsigned char header[] = {
            0x81,                    // FIN, text
            0x80 | 100,              // masked, length 100
            0x00, 0x00, 0x00, 0x00,  // mask
        };
        // Cut inside the payload, or (WS_HALF_FRAME_CUT=header) inside the header, after the length.
        const bool cutHeader = qgetenv("WS_HALF_FRAME_CUT") == "header";
        raw.write(reinterpret_cast<const char*>(header), cutHeader ? 2 : sizeof(header));
        if (!cutHeader)
        {
            raw.write(QByteArray(10, 'x'));
        }
        ASSERT_TRUE(raw.waitForBytesWritten(5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server start reading

        const auto start = std::chrono::steady_clock::now();
        OnUser([&]() { m_probe->Send(OxWebSock::WsData(std::wstring(L"probe"))); });
        ASSERT_TRUE(m_journal.WaitFor("in1 text probe"));
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("half-frame stall: the other connection's message waited %lld ms\n",
                    static_cast<long long>(waited.count()));
        raw.abort();
    }
}  // namespace
