// UDP sockets over loopback, and the UDP log output as a log viewer receives it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxNet/LogUdpOutput.h"
#include "OxNet/tests/NetTestSupport.h"

namespace
{
    using OxNetTest::Recorder;

    // Keeps one UdpSocket and records what it reports. ReceiveData stores the bytes and the sender
    // before it notes the event, so a test that has waited for the third "datagram" note finds
    // three entries in both vectors.
    class UdpOwner : public iCore::MsgObject, public OxNet::IUdpSocketToUser
    {
    public:
        explicit UdpOwner(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread)
        {
            m_socket = std::make_unique<OxNet::UdpSocket>(thread, Utils::SafeRef<OxNet::IUdpSocketToUser>(this));
        }
        // Members go in reverse order of declaration, so without this reset the vectors and the
        // mutex would be destroyed before the socket that still refers to this object for its
        // callbacks.
        ~UdpOwner() override { m_socket.reset(); }

        void ReceiveData(OxNet::SocketDataPtr data) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_datagrams.emplace_back(reinterpret_cast<const char*>(data->m_data.GetConstData()), data->m_data.Size());
            m_senders.push_back(data->m_sender);
            // A callback on another thread than the owner's gets a different note. The "datagram"
            // count then stays short, and the waiting test fails.
            m_rec.Note(&iCore::CurrentMsgThread() == &getMsgThread() ? "datagram" : "WRONG THREAD");
        }
        void SocketErrorOccur(OxNet::SocketErrorPtr error) override
        {
            // Text and code follow a fixed prefix, so a test can count errors with "Error:" alone,
            // whatever wording the system gives.
            m_rec.Note("Error:" + Utils::WstringToUtf8(error->m_text) + ":" + std::to_string(error->m_code));
        }

        // Returns a copy made under the lock, so the test thread can go through it while the
        // owner's thread may still append.
        std::vector<std::string> Datagrams()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_datagrams;
        }

        Recorder m_rec;
        std::unique_ptr<OxNet::UdpSocket> m_socket;
        std::mutex m_mutex;
        std::vector<std::string> m_datagrams;
        std::vector<OxNet::HostAddr> m_senders;
    };

    // Two owners share one message thread: the tests send from m_a and receive on m_b. Socket
    // calls go through On, which returns once the function has run there, so the lambdas may
    // capture locals of the test by reference.
    class UdpTest : public testing::Test
    {
    protected:
        UdpTest() : m_thread("UdpOwner", Platform::Thread::NormalPriority, true, true, 0)
        {
            On([this]() {
                m_a = std::make_unique<UdpOwner>(m_thread);
                m_b = std::make_unique<UdpOwner>(m_thread);
            });
        }
        // Both owners are destroyed on their own message thread, and while it still runs: m_thread
        // is the first member, so it is the last to go.
        ~UdpTest() override
        {
            On([this]() {
                m_a.reset();
                m_b.reset();
            });
        }

        void On(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // Binds b on loopback; returns its port.
        int BindReceiver()
        {
            // An ASSERT inside the lambda returns from the lambda only. After a failed bind the
            // port therefore stays -1 and the caller goes on with it, which is why the first test
            // checks for a port above 0.
            int port = -1;
            On([&]() {
                // Port 0 lets the system pick a free one, so that runs side by side do not
                // collide. The number chosen is then read back from the socket.
                ASSERT_TRUE(m_b->m_socket->Bind(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)));
                port = m_b->m_socket->LocalHostInf().Port();
            });
            return port;
        }

        iCore::MsgThread m_thread;
        std::unique_ptr<UdpOwner> m_a;
        std::unique_ptr<UdpOwner> m_b;
    };

    // The receiver takes at most 6144 bytes of a datagram. Of the 7000 bytes of 'y' the last 856
    // are lost; they do not arrive as a datagram of their own, so the count is 3 and not 4.
    TEST_F(UdpTest, DatagramsArriveWholeOrCutAtTheBufferSize)
    {
        const int port = BindReceiver();
        ASSERT_GT(port, 0);
        On([&]() {
            ASSERT_TRUE(m_a->m_socket->Bind(OxNet::HostAddr(OxNet::SpecHost::AnyV4, 0)));
            EXPECT_EQ("0.0.0.0", m_a->m_socket->LocalHostInf().Host());
            const OxNet::HostAddr to("127.0.0.1", port);
            m_a->m_socket->SendData(Utils::ByteArray(std::string("one")), to);
            m_a->m_socket->SendData(Utils::ByteArray(std::string(6144, 'x')), to);
            m_a->m_socket->SendData(Utils::ByteArray(std::string(7000, 'y')), to);
        });
        ASSERT_TRUE(m_b->m_rec.WaitFor([&]() { return m_b->m_rec.Count("datagram") == 3; }));
        const auto got = m_b->Datagrams();
        EXPECT_EQ("one", got[0]);
        EXPECT_EQ(std::string(6144, 'x'), got[1]);
        EXPECT_EQ(std::string(6144, 'y'), got[2]);
        EXPECT_EQ("127.0.0.1", m_b->m_senders[0].Host());
    }

    // Four sends give two datagrams and two errors: one name does not resolve, and an IPv6 address
    // cannot be reached from an IPv4 socket. "numeric" is sent only after both errors were noted,
    // so its arrival shows that they did not spoil the socket.
    TEST_F(UdpTest, NamesAreResolvedAndFailuresLeaveTheSocketUsable)
    {
        const int port = BindReceiver();
        On([&]() {
            ASSERT_TRUE(m_a->m_socket->Bind(OxNet::HostAddr(OxNet::SpecHost::LoopbackV4, 0)));
            m_a->m_socket->SendData(Utils::ByteArray(std::string("by name")), OxNet::HostAddr("localhost", port));
            m_a->m_socket->SendData(Utils::ByteArray(std::string("again")), OxNet::HostAddr("localhost", port));
            // The top-level domain "invalid" is reserved so that no such host exists, which makes
            // the lookup fail on any properly set up resolver.
            m_a->m_socket->SendData(Utils::ByteArray(std::string("lost")), OxNet::HostAddr("no-such-host.invalid", port));
            m_a->m_socket->SendData(Utils::ByteArray(std::string("v6")), OxNet::HostAddr("::1", port));
        });
        ASSERT_TRUE(m_a->m_rec.WaitFor([&]() { return m_a->m_rec.Count("Error:") == 2; }));
        On([&]() { m_a->m_socket->SendData(Utils::ByteArray(std::string("numeric")), OxNet::HostAddr("127.0.0.1", port)); });
        ASSERT_TRUE(m_b->m_rec.WaitFor([&]() { return m_b->m_rec.Count("datagram") == 3; }));
        const auto got = m_b->Datagrams();
        EXPECT_EQ((std::vector<std::string>{"by name", "again", "numeric"}), got);
    }

    // Bind answers a failure with false and leaves the socket unbound, so the same object can try
    // again. The constructor that takes an address has no return value and throws BindError
    // instead.
    TEST_F(UdpTest, BindFailures)
    {
        const int port = BindReceiver();
        On([&]() {
            EXPECT_FALSE(m_a->m_socket->Bind(OxNet::HostAddr("127.0.0.1", port)));  // taken
            EXPECT_FALSE(m_a->m_socket->IsBound());
            EXPECT_FALSE(m_a->m_socket->Bind(OxNet::HostAddr("::1", 0)));  // the socket is IPv4
            try
            {
                OxNet::UdpSocket bound(m_thread, Utils::SafeRef<OxNet::IUdpSocketToUser>(m_a.get()),
                                       OxNet::HostAddr("127.0.0.1", port));
                ADD_FAILURE() << "bound to a taken port";
            }
            catch (const OxNet::UdpSocket::BindError& e)
            {
                // The message carries the port only, neither the address nor the system's reason,
                // so the comparison holds on any system language.
                EXPECT_EQ(L"Can`t bind to port " + std::to_wstring(port), e.Message());
            }
        });
    }

    // The five bytes of "[...]" come on top of the 512 and mark only a piece that another one
    // follows. So 1500 bytes give 517, 517 and 476, while 1024 give 517 and a plain 512. An empty
    // text gives no piece at all.
    TEST(LogUdpDatagrams, SplitsAt512BytesWithMarker)
    {
        const struct
        {
            std::size_t size;
            std::vector<std::size_t> pieces;
        } cases[] = {
            {0, {}}, {1, {1}}, {512, {512}}, {513, {517, 1}}, {1024, {517, 512}}, {1500, {517, 517, 476}},
        };
        for (const auto& c : cases)
        {
            const auto pieces = OxNet::SplitLogDatagrams(std::string(c.size, 'a'));
            std::vector<std::size_t> sizes;
            for (const auto& p : pieces)
            {
                sizes.push_back(p.size());
            }
            EXPECT_EQ(c.pieces, sizes) << c.size;
            // Written as i + 1 < size because size - 1 would wrap round for the empty list of the
            // first case. The last piece is left out, as it has no marker.
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            {
                EXPECT_EQ("[...]", pieces[i].substr(512));
            }
        }
    }

    TEST_F(UdpTest, LogOutputSendsPiecesToTheTarget)
    {
        const int port = BindReceiver();
        OxNet::InstallLogUdpOutput();
        auto output = OxLogV2::CreateLogUdpOutput("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(output);
        EXPECT_EQ(L"127.0.0.1:" + std::to_wstring(port) + L" enabled ok", output->Info());

        // The empty text makes no datagram, so both datagrams awaited below belong to the 513
        // characters: 512 of them with the marker, then the one left over.
        output->Write(L"");
        output->Write(std::wstring(513, L'z'));
        ASSERT_TRUE(m_b->m_rec.WaitFor([&]() { return m_b->m_rec.Count("datagram") == 2; }));

        // Off until the output is gone: the text is never sent.
        EXPECT_TRUE(output->SetEnabled(false));
        output->Write(L"dropped");
        EXPECT_EQ(L"127.0.0.1:" + std::to_wstring(port) + L" disabled ok", output->Info());
        output.reset();

        output = OxLogV2::CreateLogUdpOutput("127.0.0.1:" + std::to_string(port));
        // SetEnabled returns the state before the call: true for a new output, then false for the
        // one just switched off.
        EXPECT_TRUE(output->SetEnabled(false));
        EXPECT_FALSE(output->SetEnabled(true));
        // Three wide characters leave as five bytes, since each U+00E9 takes two in UTF-8.
        output->Write(L"\u00e9t\u00e9");
        ASSERT_TRUE(m_b->m_rec.WaitFor([&]() { return m_b->m_rec.Count("datagram") == 3; }));
        const auto got = m_b->Datagrams();
        // Had "dropped" been sent, it would show here, either as an additional datagram or in the
        // third place, where the accented text is expected.
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(std::string(512, 'z') + "[...]", got[0]);
        EXPECT_EQ("z", got[1]);
        EXPECT_EQ("\xc3\xa9t\xc3\xa9", got[2]);
        output.reset();
    }

    TEST(LogUdpOutput, UnusableTargetsBlockTheOutputWithOneRecord)
    {
        const auto capture = OxLogV2Test::CaptureAll();
        // A port that is taken cannot make the bind fail (it binds to port 0), so the failures
        // here are of the address text and of sending.
        for (const std::string address : {"no-port", "host:99999", ":5000", "bad://x://y:5"})
        {
            // Each output gets two writes but may report only once: the first failure blocks it,
            // and the second text is discarded without another record.
            auto output = OxNet::CreateLogUdpOutput(address);
            output->Write(L"x");
            output->Write(L"y");
            output.reset();  // joins the thread: the report was written before
        }
        auto unresolved = OxNet::CreateLogUdpOutput("no-such-host.invalid:5000");
        unresolved->Write(L"one");
        unresolved->Write(L"two");
        // The lookup of the name may take long, so the state is polled for at most 3000 times 10
        // ms, which is 30 seconds.
        for (int i = 0; i < 3000 && unresolved->Info().find(L"blocked") == std::wstring::npos; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(L"no-such-host.invalid:5000 enabled blocked", unresolved->Info());
        unresolved.reset();
        int records = 0;
        // The texts are read after the last output is gone; its reset joined the thread that
        // writes the report.
        for (const std::wstring& text : capture->m_texts)
        {
            records += text.find(L"UDP device error '") != std::wstring::npos ? 1 : 0;
        }
        // Four unusable address texts and one host that does not resolve make five records out of
        // ten writes.
        EXPECT_EQ(5, records);
    }
    // A datagram receiver of either family on a loopback address, read by the test thread.
    class LoopbackReceiver
    {
    public:
        // port 0: one the system chooses.
        LoopbackReceiver(bool v6, int port)
        {
            // A failure in any of the steps below leaves m_port at 0, which the tests check for. A
            // descriptor that was opened is still closed by the destructor.
            m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const boost::asio::ip::udp::endpoint ep(
                v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                   : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                static_cast<unsigned short>(port));
            boost::asio::ip::udp::endpoint bound;
            // The endpoint's buffer is large enough for either family. getsockname puts the length
            // it really used into size, and resize then gives the endpoint that length.
            socklen_t size = static_cast<socklen_t>(bound.capacity());
            if (m_fd >= 0 && ::bind(m_fd, ep.data(), ep.size()) == 0 && ::getsockname(m_fd, bound.data(), &size) == 0)
            {
                bound.resize(size);
                m_port = bound.port();
            }
        }
        ~LoopbackReceiver()
        {
            if (m_fd >= 0)
            {
                ::close(m_fd);
            }
        }
        // A copy would hold the same descriptor and close it a second time.
        LoopbackReceiver(const LoopbackReceiver&) = delete;
        LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

        int Port() const { return m_port; }  // 0 when it could not bind

        // The next datagram, or nothing within the guard.
        std::optional<std::string> Next(int guardMs = 30000)
        {
            // Both a timeout (0) and an error (-1) count as nothing received. poll skips a
            // negative descriptor, so a receiver without a socket waits out the guard and then
            // gives nothing.
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, guardMs) != 1)
            {
                return std::nullopt;
            }
            // Log pieces have at most 517 bytes, so they fit whole; recv would cut a datagram of
            // more than 1024.
            char buf[1024];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // An empty datagram gives an empty string, which stays distinct from the empty
            // optional for "nothing came".
            return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
        }

    private:
        int m_fd = -1;
        int m_port = 0;
    };

    boost::asio::ip::udp::endpoint Loopback(bool v6, int port)
    {
        return boost::asio::ip::udp::endpoint(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                                 : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                                              static_cast<unsigned short>(port));
    }

    // A name whose addresses the test gives, in its order: the output takes the first it can
    // send to, and asks for them once.
    TEST(LogUdpOutput, NameReachesAListenerOnEitherFamilyAndIsResolvedOnce)
    {
        const boost::asio::ip::udp::endpoint unusable(boost::asio::ip::address_v4::broadcast(), 9);  // no SO_BROADCAST
        const struct
        {
            const char* name;
            bool listenV6;
            std::function<std::vector<boost::asio::ip::udp::endpoint>(int port)> addresses;
        } cases[] = {
            {"IPv6 first, listener on ::1", true, [](int port) { return std::vector<boost::asio::ip::udp::endpoint>{Loopback(true, port), Loopback(false, port)}; }},
            {"an unusable address, then 127.0.0.1", false, [&](int port) { return std::vector<boost::asio::ip::udp::endpoint>{unusable, Loopback(false, port)}; }},
            {"an unusable address, then ::1", true, [&](int port) { return std::vector<boost::asio::ip::udp::endpoint>{unusable, Loopback(true, port)}; }},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Every case has a receiver of its own, so a record left unread by one case is not
            // taken for one of the next.
            LoopbackReceiver receiver(c.listenV6, 0);
            ASSERT_NE(0, receiver.Port());
            // Atomic because the lookup may run on the output's thread while the test thread reads
            // the count. The output is declared later than this counter and is destroyed first, so
            // the lambda's references stay valid.
            std::atomic<int> lookups{0};
            auto output = OxNet::CreateLogUdpOutput(
                "engine-log.test:" + std::to_string(receiver.Port()),
                [&](const std::string& host, int port, std::string&) {
                    ++lookups;
                    EXPECT_EQ("engine-log.test", host);
                    return c.addresses(port);
                });
            for (int i = 0; i < 50; ++i)
            {
                output->Write(L"record " + std::to_wstring(i));
            }
            for (int i = 0; i < 50; ++i)
            {
                // Starting at record 0 matters in the cases with an unusable address: the text
                // whose first send failed has to be sent again to the next address, not dropped.
                ASSERT_EQ(std::optional<std::string>("record " + std::to_string(i)), receiver.Next());
            }
            EXPECT_EQ(1, lookups.load());
            EXPECT_NE(std::wstring::npos, output->Info().find(L"enabled ok")) << output->Info();
        }
    }

    // The system's resolver, with listeners on every loopback address of "localhost" (a stock
    // /etc/hosts names ::1 first), and an IPv6 literal.
    TEST(LogUdpOutput, LocalhostAndIpv6LiteralTargetsArrive)
    {
        LoopbackReceiver v4(false, 0);
        ASSERT_NE(0, v4.Port());
        // One target text has one port, so both listeners need the same number. The families have
        // separate port spaces, which makes this possible unless another program holds the port on
        // ::1.
        LoopbackReceiver v6(true, v4.Port());
        ASSERT_EQ(v4.Port(), v6.Port()) << "the port is taken on ::1; run again";
        auto byName = OxNet::CreateLogUdpOutput("localhost:" + std::to_string(v4.Port()));
        byName->Write(L"by name");
        std::string error;
        // Asks the same resolver function the output uses, to learn which family comes first on
        // this machine and so which listener must have the text.
        const auto localhost = OxNet::ResolveLogUdpTarget("localhost", v4.Port(), error);
        ASSERT_FALSE(localhost.empty()) << error;
        LoopbackReceiver& first = localhost.front().address().is_v6() ? v6 : v4;
        EXPECT_EQ(std::optional<std::string>("by name"), first.Next());

        // The literal stands without brackets: the part behind the last colon is the port, and
        // "::1" is what remains.
        auto literal = OxNet::CreateLogUdpOutput("::1:" + std::to_string(v6.Port()));
        literal->Write(L"literal");
        EXPECT_EQ(std::optional<std::string>("literal"), v6.Next());
        EXPECT_NE(std::wstring::npos, literal->Info().find(L"enabled ok")) << literal->Info();
    }

    TEST(LogUdpOutput, NoAddressThatCanBeSentToBlocksWithOneRecord)
    {
        const auto capture = OxLogV2Test::CaptureAll();
        auto output = OxNet::CreateLogUdpOutput("engine-log.test:9", [](const std::string&, int, std::string&) {
            return std::vector<boost::asio::ip::udp::endpoint>{
                boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::broadcast(), 9)};
        });
        output->Write(L"one");
        output->Write(L"two");
        // The texts are sent on the output's thread: a stop before they ran would send nothing.
        for (int i = 0; i < 3000 && output->Info().find(L"blocked") == std::wstring::npos; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The switch and the working state are told separately, so an output that is blocked still
        // reads as enabled.
        EXPECT_EQ(L"engine-log.test:9 enabled blocked", output->Info());
        output.reset();
        int records = 0;
        for (const std::wstring& text : capture->m_texts)
        {
            records += text.find(L"UDP device error 'no address of engine-log.test can be sent to") != std::wstring::npos ? 1 : 0;
        }
        EXPECT_EQ(1, records);
    }
}  // namespace
