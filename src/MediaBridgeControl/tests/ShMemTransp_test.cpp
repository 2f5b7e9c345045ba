// The shared-memory transport with both sides in this process, over real segments, with short
// timings.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using MediaBridgeControl::MbcTranspState;
    using MediaBridgeControl::ShMemTransp;
    using MediaBridgeControl::TranspState;
    using QtSharedMemTransp::Status;

    ShMemTransp::Timings FastTimings()
    {
        ShMemTransp::Timings timings;
        timings.pollIntervalMs = 2;
        // Both ends poll on one thread here: a stall of that thread on a loaded machine looks like
        // the peer's silence to whichever end polls first. No case here is about that limit.
        timings.timeoutMs = 60000;
        return timings;
    }

    class ShMemTranspTest : public testing::Test
    {
    protected:
        ShMemTranspTest()
            : m_capture(OxLogV2Test::CaptureAll()),
              m_thread("ShMemTransp", Platform::Thread::NormalPriority, true, true, 0),
              m_serverLog(OxLogV2::RootNode(), "ShmServerSide"),
              m_clientLog(OxLogV2::RootNode(), "ShmClientSide"),
              m_sweep(ShmTest::UniqueName("inproc"))
        {
        }

        ~ShMemTranspTest() override
        {
            OnThread([this]() {
                m_client.reset();
                m_server.reset();
            });
        }

        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // On the thread (inside OnThread).
        void MakeServer(const ShMemTransp::Timings& timings = FastTimings())
        {
            m_server = std::make_unique<ShMemTransp>(m_serverLog, m_sweep.Name(), m_serverOwner, true, timings);
            m_serverOwner.transp = m_server.get();
            m_serverLog.SetLevel(OxLogV2::LevelToMask(OxLogV2::g_info.Level()), true);
        }

        void MakeClient(const ShMemTransp::Timings& timings = FastTimings())
        {
            m_client = std::make_unique<ShMemTransp>(m_clientLog, m_sweep.Name(), m_clientOwner, false, timings);
            m_clientOwner.transp = m_client.get();
            m_clientLog.SetLevel(OxLogV2::LevelToMask(OxLogV2::g_info.Level()), true);
        }

        void Connect()
        {
            OnThread([this]() {
                MakeServer();
                MakeClient();
            });
            ASSERT_TRUE(m_serverOwner.WaitStates({"Connected"}));
            ASSERT_TRUE(m_clientOwner.WaitStates({"Connected"}));
        }

        MbcTranspState StateOf(const std::unique_ptr<ShMemTransp>& transp)
        {
            MbcTranspState state;
            OnThread([&]() { state = transp->GetState(); });
            return state;
        }

        // The log records so far; the transports log on the thread.
        std::vector<std::wstring> Records()
        {
            std::vector<std::wstring> records;
            OnThread([&]() { records = m_capture->m_texts; });
            return records;
        }

        std::wstring ServerRecord(const std::wstring& tag, const std::wstring& text) const
        {
            return tag + L"|R.ShmServerSide.ShMemTransp|" + text;
        }

        // Waits ten poll periods, for checks that nothing more happens.
        static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
        iCore::MsgThread m_thread;
        OxLogV2::Log m_serverLog;
        OxLogV2::Log m_clientLog;
        TestSupport::SharedSegmentSweep m_sweep;
        ShmTest::RecordingOwner m_serverOwner;
        ShmTest::RecordingOwner m_clientOwner;
        std::unique_ptr<ShMemTransp> m_server;
        std::unique_ptr<ShMemTransp> m_client;
    };

    TEST_F(ShMemTranspTest, AServerWaitingForItsClientIsDisconnectedAndSilentUntilItAttaches)
    {
        OnThread([this]() { MakeServer(); });
        const MbcTranspState waiting = StateOf(m_server);
        EXPECT_EQ(TranspState::Disconnected, waiting.state);
        EXPECT_EQ(L"Disconnected waiting for client", waiting.ToString());
        Settle();
        EXPECT_TRUE(m_serverOwner.States().empty());
        OnThread([this]() { MakeClient(); });
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected"}));
        EXPECT_TRUE(m_clientOwner.WaitStates({"Connected"}));
        EXPECT_TRUE(OxLogV2Test::Contains(Records(), ServerRecord(L"Info", L"STATE state 'Connected' >> Connected")));
    }

    TEST_F(ShMemTranspTest, SendsMadeWhileTheServerWaitsArriveInOrderBeforeTheOwnerHearsConnected)
    {
        std::string expected;
        // The owner's first send after the report must come after every held-back one.
        m_serverOwner.onState = [this]() { m_server->SendData(Utils::ByteArray(std::string("after;"))); };
        OnThread([&]() {
            MakeServer();
            for (int i = 0; i < 32; ++i)
            {
                const std::string chunk = "held-" + std::to_string(i) + ";";
                expected += chunk;
                m_server->SendData(Utils::ByteArray(chunk));
            }
        });
        OnThread([this]() { MakeClient(); });
        EXPECT_TRUE(m_clientOwner.WaitReceived(expected + "after;"));
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_serverOwner.States());
    }

    TEST_F(ShMemTranspTest, SendsMadeBeforeTheConnectedReportKeepTheirOrderWhateverTheirNumber)
    {
        // A client is Connected on return, but its owner hears of it later: 40 sends meanwhile, more
        // than are held back, still arrive in order, and so does the one made on the report.
        std::string expected;
        m_clientOwner.onState = [this]() { m_client->SendData(Utils::ByteArray(std::string("on-report;"))); };
        OnThread([&]() {
            MakeServer();
            MakeClient();
            for (int i = 0; i < 40; ++i)
            {
                const std::string chunk = "early-" + std::to_string(i) + ";";
                expected += chunk;
                m_client->SendData(Utils::ByteArray(chunk));
            }
        });
        EXPECT_TRUE(m_serverOwner.WaitReceived(expected + "on-report;"));
    }

    TEST_F(ShMemTranspTest, A33rdSendWhileTheServerWaitsEndsTheLinkInFatalError)
    {
        OnThread([this]() {
            MakeServer();
            for (int i = 0; i < 33; ++i)
            {
                m_server->SendData(Utils::ByteArray(std::string("x")));
            }
        });
        EXPECT_TRUE(m_serverOwner.WaitStates({"FatalError Sending data in a wrong state 'Initial'"}));
    }

    TEST_F(ShMemTranspTest, SendsAfterTheEndAreDroppedWithAWarningAndChangeNothing)
    {
        Connect();
        OnThread([this]() { m_client.reset(); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
        OnThread([this]() { m_server->SendData(Utils::ByteArray(std::string("late"))); });
        Settle();
        EXPECT_EQ((std::vector<std::string>{"Connected", "Disconnected Disc by header value"}), m_serverOwner.States());
        EXPECT_EQ(L"Disconnected Disc by header value", StateOf(m_server).ToString());
        EXPECT_TRUE(OxLogV2Test::Contains(Records(), ServerRecord(L"Warning", L"send data ignored in state Disconnected")));
    }

    TEST_F(ShMemTranspTest, RestartConnectionOnlyWarns)
    {
        Connect();
        OnThread([this]() { m_server->RestartConnection(); });
        EXPECT_TRUE(OxLogV2Test::Contains(Records(), ServerRecord(L"Warning", L"RestartConnection doesn't supported")));
        OnThread([this]() { m_server->SendData(Utils::ByteArray(std::string("still up"))); });
        EXPECT_TRUE(m_clientOwner.WaitReceived("still up"));
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_serverOwner.States());
    }

    TEST_F(ShMemTranspTest, AServerWhoseClientNeverComesEndsAtTheAttachTimeOut)
    {
        ShMemTransp::Timings timings = FastTimings();
        timings.attachTimeoutMs = 30;
        OnThread([&]() { MakeServer(timings); });
        EXPECT_TRUE(m_serverOwner.WaitStates({"Disconnected attach timeout"}));
        Settle();
        EXPECT_EQ(1u, m_serverOwner.States().size());
    }

    TEST_F(ShMemTranspTest, ALateClientIsRefusedOnceTheServerStoppedWaiting)
    {
        ShMemTransp::Timings timings = FastTimings();
        timings.attachTimeoutMs = 30;
        OnThread([&]() { MakeServer(timings); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Disconnected attach timeout"}));
        OnThread([&]() { MakeClient(); });
        EXPECT_TRUE(m_clientOwner.WaitStates({"FatalError segment not free"}));
        Settle();
        EXPECT_EQ((std::vector<std::string>{"Disconnected attach timeout"}), m_serverOwner.States());
    }

    // Sends held back while the server waits are never dropped silently.
    TEST_F(ShMemTranspTest, SendsHeldBackWhenTheLinkEndsBeforeConnectedAreCountedInAnError)
    {
        struct Case
        {
            const char* name;
            int sends;
            int attachTimeoutMs;
            bool destroy;
            const wchar_t* record;
        };
        const Case cases[] = {
            {"one send too many", 33, 0, false,
             L"32 sends held back until Connected (32 bytes) are discarded: the link ended before it was "
             L"connected (state 'Error': Sending data in a wrong state 'Initial')"},
            {"attach time-out", 3, 30, false,
             L"3 sends held back until Connected (3 bytes) are discarded: the link ended before it was connected "
             L"(state 'Disconnected': attach timeout)"},
            {"destroyed while waiting", 2, 0, true,
             L"2 sends held back until Connected (2 bytes) are discarded: the transport is destroyed"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ShmTest::RecordingOwner owner;
            TestSupport::SharedSegmentSweep sweep(ShmTest::UniqueName("held"));
            std::unique_ptr<ShMemTransp> server;
            ShMemTransp::Timings timings = FastTimings();
            timings.attachTimeoutMs = c.attachTimeoutMs;
            OnThread([&]() {
                server = std::make_unique<ShMemTransp>(m_serverLog, sweep.Name(), owner, true, timings);
                owner.transp = server.get();
                for (int i = 0; i < c.sends; ++i)
                {
                    server->SendData(Utils::ByteArray(std::string("x")));
                }
                if (c.destroy)
                {
                    server.reset();
                }
            });
            const std::wstring record = ServerRecord(L"Error", c.record);
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return OxLogV2Test::Contains(Records(), record); }));
            OnThread([&]() { server.reset(); });
        }
    }

    TEST_F(ShMemTranspTest, TheLargestPacketPassesWhileMoreThanTheBoundEndsTheLink)
    {
        EXPECT_EQ(MbProtocol::PackReceiver::c_defaultMaxPacketSize, ShMemTransp::c_largestPacketBytes);
        EXPECT_EQ(MbProtocol::HeaderSize(), ShMemTransp::c_packetHeaderBytes);
        Connect();
        std::string largest(ShMemTransp::c_largestPacketBytes, '\0');
        for (std::size_t i = 0; i < largest.size(); ++i)
        {
            largest[i] = static_cast<char>(i * 131 >> 7);
        }
        OnThread([&]() {
            m_client->SendData(Utils::ByteArray(largest));
            // Smaller sends still queue behind it.
            m_client->SendData(Utils::ByteArray(std::string(64 * 1024, 's')));
        });
        EXPECT_TRUE(m_serverOwner.WaitReceived(largest + std::string(64 * 1024, 's')));
        EXPECT_EQ(TranspState::Connected, StateOf(m_client).state);

        OnThread([&]() { m_server->SendData(Utils::ByteArray(ShMemTransp::c_sendQueueBytes + 1, 0x55)); });
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected", "FatalError send queue limit"}));
        EXPECT_TRUE(m_clientOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
    }

    TEST(ShMemTranspState, TheLinkStatusMapsToTheLocalLinkState)
    {
        struct Case
        {
            Status status;
            const wchar_t* text;
        };
        const Case cases[] = {
            {{Status::Initial, L""}, L"Disconnected waiting for client"},
            {{Status::Connected, L""}, L"Connected"},
            {{Status::Disconnected, L"Disc timeout"}, L"Disconnected Disc timeout"},
            {{Status::Error, L"wrong magic"}, L"FatalError wrong magic"},
            {{Status::Error, L""}, L"FatalError"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const MbcTranspState state = ShMemTransp::ConvertState(c.status);
            EXPECT_EQ(c.text, state.ToString());
            EXPECT_TRUE(state.details.empty());
        }
    }
}  // namespace
