// What a peer can make us hold: a peer faster than the owner of its connection is held back by
// TCP once the owner's backlog is full (or, before the owner has taken the connection, once what
// waits with it is), and a peer that reads nothing is cut off at the unsent cap
// over TLS too.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include <QSslSocket>

#include <gtest/gtest.h>

#include "OxWebSock/WebSockSsl.h"
#include "OxWebSock/details/SockWrapper.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "OxWebSock/tests/WsTestSupport.h"

namespace
{
    class WsFlowControl : public WsTest::WsServerFixture
    {
    protected:
        int StartServer(bool tls)
        {
            return WsServerFixture::StartServer(
                OxWebSock::WebSockSrvOptions(0, "flow", tls ? OxWebSock::GetDefaultSockSrvSslConfig() : nullptr));
        }
    };

    // When the owner's thread is held while the peer sends 1 MiB messages as fast as it can.
    enum class Busy
    {
        AfterTaking,   // the connection is the owner's: its backlog toward the owner fills
        BeforeTaking,  // the connection waits to be taken: what it received waits with it
    };

    class WsFlowControlBusy : public WsFlowControl, public ::testing::WithParamInterface<Busy>
    {
    };

    // The server must stop reading (the peer's sends then stop going through) long before the
    // peer has sent a lot, and every message arrives, in order, once the owner goes on.
    TEST_P(WsFlowControlBusy, FastPeerIsHeldBackWhileItsOwnerIsBusyAndNothingIsLost)
    {
        const int port = StartServer(false);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const auto holdOwner = [&]() {
            std::promise<void> busy;
            PostToUser([&busy, released]() {
                busy.set_value();
                released.wait();
            });
            busy.get_future().wait();
        };
        if (GetParam() == Busy::BeforeTaking)
        {
            holdOwner();
        }
        WsTest::RawWsClient peer;
        ASSERT_TRUE(peer.Open(port)) << peer.Error();
        if (GetParam() == Busy::AfterTaking)
        {
            ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
            holdOwner();
        }

        constexpr std::size_t c_size = 1024 * 1024;
        // Far above what the owner's backlog and the sockets' buffers hold together.
        constexpr std::size_t c_giveUp = 256 * c_size;
        const std::string frame = WsTest::RawWsClient::FrameHeader(0x2, true, c_size) + std::string(c_size, 'm');
        const int fd = peer.Fd();
        ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK));
        std::size_t total = 0;
        std::size_t messages = 0;
        std::size_t offset = 0;
        while (total < c_giveUp)
        {
            pollfd p = {fd, POLLOUT, 0};
            // A quiet while with no room: the server stopped reading.
            if (::poll(&p, 1, 3000) != 1)
            {
                break;
            }
            const ssize_t n = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
            if (n > 0)
            {
                offset += static_cast<std::size_t>(n);
                total += static_cast<std::size_t>(n);
                if (offset == frame.size())
                {
                    ++messages;
                    offset = 0;
                }
            }
        }
        EXPECT_LT(total, 128 * c_size) << "the server read on while its owner was busy";

        release.set_value();
        ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK));
        if (offset != 0)
        {
            ASSERT_EQ(static_cast<ssize_t>(frame.size() - offset),
                      ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL));
            ++messages;
        }
        ASSERT_TRUE(peer.SendFrame(0x1, true, "last")) << peer.Error();
        ASSERT_TRUE(m_journal.WaitFor("in0 text last")) << messages;
        EXPECT_EQ(messages, m_journal.With("in0 bin " + std::to_string(c_size) + " bytes").size());
        EXPECT_TRUE(m_journal.With("in0 error").empty()) << m_journal.Dump();
    }

    INSTANTIATE_TEST_SUITE_P(Owner, WsFlowControlBusy, ::testing::Values(Busy::AfterTaking, Busy::BeforeTaking),
                             [](const ::testing::TestParamInfo<Busy>& info) {
                                 return info.param == Busy::AfterTaking ? std::string("AfterTaking")
                                                                        : std::string("BeforeTaking");
                             });

    // Over TLS the bytes waiting for the peer lie encrypted below the WebSocket, once TLS has
    // taken them on (a step of its own on the WebSocket thread): they count too. A second,
    // reading client paces the sending, so that TLS takes each message on before the next.
    TEST_F(WsFlowControl, TlsPeerThatNeverReadsIsCutOffAtTheUnsentCap)
    {
        const int port = StartServer(true);
        QSslSocket peer;
        peer.setPeerVerifyMode(QSslSocket::VerifyNone);
        peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        peer.setReadBufferSize(4096);
        peer.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(port));
        ASSERT_TRUE(peer.waitForEncrypted(30000)) << peer.errorString().toStdString();
        peer.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        ASSERT_TRUE(peer.waitForBytesWritten(30000));
        ASSERT_TRUE(m_journal.WaitFor("in0 connected"));
        WsTest::Peer pacerPeer(m_journal, "pacer");
        std::unique_ptr<OxWebSock::WebSocket> pacer;
        OnUser([&]() {
            pacer = std::make_unique<OxWebSock::WebSocket>(
                pacerPeer,
                OxWebSock::WebSockOptions(OxNet::HostAddr("127.0.0.1", port), OxWebSock::GetDefaultSockSslConfig()));
        });
        ASSERT_TRUE(m_journal.WaitFor("in1 connected"));

        // From here on the peer reads nothing: this thread runs no event loop.
        const auto cap = static_cast<std::size_t>(OxWebSock::details::c_maxUnsentBytes);
        const std::size_t size = 4 * 1024 * 1024 - 64;
        const OxWebSock::WsData message(Utils::ByteArray(size, 0x55));
        std::size_t sent = 0;
        while (m_journal.With("in0 error").empty() && sent < 3 * (cap / size))
        {
            const std::wstring pace = L"pace " + std::to_wstring(sent);
            OnUser([&]() {
                m_srvPeer->m_accepted[0]->Send(message);
                m_srvPeer->m_accepted[1]->Send(OxWebSock::WsData(pace));
            });
            ++sent;
            ASSERT_TRUE(m_journal.WaitFor("pacer text pace " + std::to_string(sent - 1)));
        }
        ASSERT_TRUE(m_journal.WaitFor("in0 error SocketResourceError")) << m_journal.Dump();
        EXPECT_GT(sent, cap / size);
        OnUser([&]() { pacer.reset(); });
    }
}  // namespace
