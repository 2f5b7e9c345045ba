// The shared-memory transport with both sides in this process, over real segments, with short
// timings.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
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
        // Settle sleeps 20 ms and counts on this value for its ten poll periods. A longer interval
        // here needs a longer sleep there, or the checks that nothing more happens would prove
        // less.
        timings.pollIntervalMs = 2;
        // Both ends poll on one thread here: a stall of that thread on a loaded machine looks like
        // the peer's silence to whichever end polls first. No case here is about that limit.
        timings.timeoutMs = 60000;
        return timings;
    }

    // Keeps both ends of one link on m_thread, while the test body runs on its own thread and
    // reaches them through OnThread and the owners' waiting helpers. Each test decides which ends
    // exist and when they are made or destroyed.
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
            // The transports are used on m_thread, so they are destroyed there too, before the
            // member destructors run on the test's thread. In a test that already dropped an end,
            // the reset of the null pointer does nothing.
            OnThread([this]() {
                m_client.reset();
                m_server.reset();
            });
        }

        // Returns once fn has run, so callers may capture locals by reference and read the results
        // straight afterwards. Between two calls the thread is free to run polls and deliveries;
        // steps that must not be separated by a poll belong in one call.
        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // On the thread (inside OnThread).
        void MakeServer(const ShMemTransp::Timings& timings = FastTimings())
        {
            m_server = std::make_unique<ShMemTransp>(m_serverLog, m_sweep.Name(), m_serverOwner, true, timings);
            m_serverOwner.transp = m_server.get();
            // The test of the waiting server looks for an Info record, so this log's level has to
            // let Info through.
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
            // The server comes first because it is the end that waits for the other to attach.
            // Both are made in one message, so no poll runs between the two.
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

        // Builds a record as the capture stores it: the tag, the node path and the text, for
        // example "Warning|R.ShmServerSide.ShMemTransp|send data ignored in state Disconnected".
        // It matches any transport made with m_serverLog, not just m_server.
        std::wstring ServerRecord(const std::wstring& tag, const std::wstring& text) const
        {
            return tag + L"|R.ShmServerSide.ShMemTransp|" + text;
        }

        std::uint64_t ServerUnsent()
        {
            std::uint64_t unsent = 0;
            OnThread([&]() { unsent = m_server->UnsentBytes(); });
            return unsent;
        }

        // The server sends `text` (when given), and the client's link reads what the server has sent
        // and holds it for its paused owner: the resume posts the link's poll that reads it; the
        // pause posted behind it comes before the delivery that poll posts (and the send goes in
        // the same message, before any poll). Read by the link, the server counts it no more.
        void ClientReadsAndHolds(const std::string& text = std::string())
        {
            OnThread([&]() {
                if (!text.empty())
                {
                    ASSERT_TRUE(m_server->SendData(Utils::ByteArray(text)));
                }
                // Pausing first gives the next call a pause to end, and it is that resume which
                // posts the poll.
                m_client->PauseReceiving(true);
                m_client->PauseReceiving(false);
                // Posted, not called here: a direct pause would take effect before the poll and
                // the bytes would stay unread. The queue is then poll, pause, delivery, so the
                // delivery finds its owner paused.
                iCore::MsgThreadFn(m_thread, [this]() { m_client->PauseReceiving(true); });
            });
            // Each ServerUnsent call queues behind the poll and the pause posted above. When it
            // returns 0, the bytes have been read and the pause is in force, so the caller can
            // rely on them being held.
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return ServerUnsent() == 0; }));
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
        // Members are destroyed in reverse order, so the transports stand after the logs and
        // owners they are given, and those after the thread. Keep that order when adding members.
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
        // Waiting for the client is a state the owner can ask for through GetState, but not one it
        // is told about: its first report is Connected.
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
            // 32 is the most the server holds back; the 33rd send ends the link, as
            // A33rdSendWhileTheServerWaitsEndsTheLinkInFatalError shows. Every one of them is
            // accepted here although no client exists yet.
            for (int i = 0; i < 32; ++i)
            {
                const std::string chunk = "held-" + std::to_string(i) + ";";
                expected += chunk;
                EXPECT_TRUE(m_server->SendData(Utils::ByteArray(chunk))) << "held back";
            }
        });
        OnThread([this]() { MakeClient(); });
        // The client must see "held-0;" to "held-31;" and then "after;". If the server reported
        // Connected before passing on what it held, "after;" would come too early.
        EXPECT_TRUE(m_clientOwner.WaitReceived(expected + "after;"));
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_serverOwner.States());
    }

    TEST_F(ShMemTranspTest, SendsMadeBeforeTheConnectedReportKeepTheirOrderWhateverTheirNumber)
    {
        // A client is Connected on return, but its owner hears of it later: 40 sends meanwhile, more
        // than are held back, still arrive in order, and so does the one made on the report.
        std::string expected;
        m_clientOwner.onState = [this]() { m_client->SendData(Utils::ByteArray(std::string("on-report;"))); };
        // Both ends and all 40 sends share one message, so the client's report, which comes from a
        // later message, cannot slip in between them.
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
                // Sends 0 to 31 return true and are held. Send 32, the 33rd, returns false and
                // turns the waiting server's state into FatalError.
                EXPECT_EQ(i < 32, m_server->SendData(Utils::ByteArray(std::string("x")))) << i;
            }
        });
        EXPECT_TRUE(m_serverOwner.WaitStates({"FatalError Sending data in a wrong state 'Initial'"}));
    }

    TEST_F(ShMemTranspTest, SendsAfterTheEndAreDroppedWithAWarningAndChangeNothing)
    {
        Connect();
        // Destroying the client is how these tests end a link from the other side: the server
        // learns of it from the segment and reports "Disc by header value".
        OnThread([this]() { m_client.reset(); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
        OnThread([this]() { EXPECT_FALSE(m_server->SendData(Utils::ByteArray(std::string("late")))); });
        // Leaves time for a further state report, so that the comparison below would catch a
        // refused send that changed the state.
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
        // A send that still reaches the client proves that the restart request left the connection
        // up, which the unchanged list of states alone would not show.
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
        // The end must be reported once: polls that ran on after the time-out would add a second
        // entry during this wait.
        Settle();
        EXPECT_EQ(1u, m_serverOwner.States().size());
    }

    TEST_F(ShMemTranspTest, ALateClientIsRefusedOnceTheServerStoppedWaiting)
    {
        ShMemTransp::Timings timings = FastTimings();
        timings.attachTimeoutMs = 30;
        OnThread([&]() { MakeServer(timings); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Disconnected attach timeout"}));
        // The client uses the same segment name, but the server has already given up. The client
        // must fail with "segment not free", and the server's ended state must not turn into
        // Connected.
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
            // Each send is one byte, so the number of bytes in the record equals the number of
            // sends held. With 33 sends the record says 32, because the last one was refused and
            // not held.
            int sends;
            // Only the time-out case sets this. The other two end through a call made in the same
            // message that creates the server, before a poll could run.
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
            // Each case has its own segment, owner and server, since a link that has ended is not
            // used again. The server is declared last, so it is the first of them to be destroyed.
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
            // The time-out case logs from a later message, so the record is waited for. Records
            // pile up over the cases, but the three texts differ, so an earlier one cannot satisfy
            // a later case.
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return OxLogV2Test::Contains(Records(), record); }));
            // Drops the server on its own thread before the case's locals go; after the "destroyed
            // while waiting" case it is already null.
            OnThread([&]() { server.reset(); });
        }
    }

    TEST_F(ShMemTranspTest, TheLargestPacketPassesWhileMoreThanTheBoundEndsTheLink)
    {
        // The transport has its own constants for the packet limit and the header size. They must
        // stay equal to the protocol's, or the largest valid packet might no longer fit the send
        // queue.
        EXPECT_EQ(MbProtocol::PackReceiver::c_defaultMaxPacketSize, ShMemTransp::c_largestPacketBytes);
        EXPECT_EQ(MbProtocol::HeaderSize(), ShMemTransp::c_packetHeaderBytes);
        Connect();
        std::string largest(ShMemTransp::c_largestPacketBytes, '\0');
        for (std::size_t i = 0; i < largest.size(); ++i)
        {
            // Neighbouring bytes differ by 1 or 2, so a lost or shifted byte shows: index 42 gives
            // 42 and index 43 gives 44. The pattern repeats only after 32768 bytes.
            largest[i] = static_cast<char>(i * 131 >> 7);
        }
        OnThread([&]() {
            // Both sends are made in one message, and the server polls on the same thread, so
            // nothing is read between them. The queue has to take the largest packet and 64 KiB
            // more at once.
            EXPECT_TRUE(m_client->SendData(Utils::ByteArray(largest)));
            // Smaller sends still queue behind it.
            EXPECT_TRUE(m_client->SendData(Utils::ByteArray(std::string(64 * 1024, 's'))));
        });
        EXPECT_TRUE(m_serverOwner.WaitReceived(largest + std::string(64 * 1024, 's')));
        EXPECT_EQ(TranspState::Connected, StateOf(m_client).state);

        OnThread([&]() {
            // One byte over the bound is refused even though nothing else is queued. The refusal
            // is final: this end goes to FatalError, and the client sees the link as closed by its
            // peer.
            EXPECT_FALSE(m_server->SendData(Utils::ByteArray(ShMemTransp::c_sendQueueBytes + 1, 0x55)));
            EXPECT_EQ(0u, m_server->UnsentBytes()) << "the refused bytes are not counted";
        });
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected", "FatalError send queue limit"}));
        EXPECT_TRUE(m_clientOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
    }

    // A burst several times the send queue's bound, from an owner that keeps to its marks, to an
    // owner that pauses and resumes at random (also from inside OnRecvData, with more bytes posted).
    TEST_F(ShMemTranspTest, ABurstBeyondTheQueueBoundPassesWholeWhenTheSenderWaitsForRoom)
    {
        constexpr std::uint64_t c_high = 128 * 1024;
        constexpr std::uint64_t c_low = 32 * 1024;
        constexpr std::size_t c_largestChunk = 64 * 1024;
        // Three times the bound cannot be queued in one go, so the stream passes only if the
        // sender waits for room again and again.
        const std::size_t total = static_cast<std::size_t>(3 * ShMemTransp::c_sendQueueBytes);
        std::string stream(total, '\0');
        // The generators have fixed seeds, so the data, chunk sizes and pause choices come from
        // the same sequences in every run; only the thread timing varies.
        std::mt19937 random(20240611);
        for (char& b : stream)
        {
            b = static_cast<char>(random());
        }
        Connect();

        // On the thread.
        struct Sender
        {
            std::size_t next = 0;
            int refused = 0;
            int roomsAboveTheMark = 0;
            std::uint64_t mostUnsent = 0;
        } sender;
        // The test's own copy of the client's pause state. It is read and written on the thread,
        // together with each PauseReceiving call, so a delivery can be checked against it.
        bool paused = false;
        int deliveredWhilePaused = 0;
        std::mt19937 chunks(7);
        // Sends until the unsent bytes reach the high mark or the stream is used up, and asks for
        // room only while something is left. The answer calls it again, so after the first call
        // the sending drives itself.
        const auto pump = [&]() {
            while (sender.next < total && m_server->UnsentBytes() < c_high)
            {
                // Gives 1 to 65536 bytes, cut to what is left, so that next ends exactly on total.
                const std::size_t size = std::min<std::size_t>(1 + chunks() % c_largestChunk, total - sender.next);
                if (!m_server->SendData(Utils::ByteArray(stream.substr(sender.next, size))))
                {
                    ++sender.refused;
                }
                // Moves on even after a refusal, so the loop still ends on a broken link. The
                // refused counter and the comparison of the whole stream then report the gap.
                sender.next += size;
                sender.mostUnsent = std::max(sender.mostUnsent, m_server->UnsentBytes());
            }
            if (sender.next < total)
            {
                m_server->RequestSendRoom(c_low);
            }
        };
        m_serverOwner.onSendRoom = [&]() {
            // An answer is due only once the unsent bytes are at or below the mark; one that comes
            // earlier is counted and must not occur.
            if (m_server->UnsentBytes() > c_low)
            {
                ++sender.roomsAboveTheMark;
            }
            pump();
        };
        std::mt19937 pauses(11);
        m_clientOwner.onData = [&](const Utils::ByteArray&) {
            if (paused)
            {
                ++deliveredWhilePaused;
            }
            // About one delivery in eight pauses the client from inside its own callback, when
            // further deliveries may already be posted. Any of those that still arrived would be
            // counted above.
            if (pauses() % 8 == 0)
            {
                paused = true;
                m_client->PauseReceiving(true);
            }
        };
        OnThread(pump);

        std::mt19937 toggles(5);
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (m_clientOwner.ReceivedSize() < total && std::chrono::steady_clock::now() < giveUpAt)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(toggles() % 3000));
            OnThread([&]() {
                // A paused client is always resumed here; a running one is paused about half the
                // time. So a pause lasts at most until the next round, and the transfer cannot
                // stall on it.
                paused = !paused && toggles() % 2 == 0;
                m_client->PauseReceiving(paused);
            });
        }
        // The loop can end, by size or by time, with the client paused, so receiving is opened
        // once more before the final comparison.
        OnThread([&]() {
            paused = false;
            m_client->PauseReceiving(false);
        });
        EXPECT_TRUE(m_clientOwner.WaitReceived(stream)) << "whole and in order";
        OnThread([&]() {
            EXPECT_EQ(total, sender.next);
            EXPECT_EQ(0, sender.refused);
            EXPECT_EQ(0, sender.roomsAboveTheMark);
            EXPECT_EQ(0, deliveredWhilePaused);
            // The last chunk starts below 131072 unsent bytes and adds at most 65536, so the count
            // stays within 196608.
            EXPECT_LE(sender.mostUnsent, c_high + c_largestChunk) << "the sender kept to its marks";
        });
        // Shows that the stream really went through by repeated requests for room, not in a few
        // large pumps.
        EXPECT_GT(m_serverOwner.SendRooms(), 10);
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_serverOwner.States());
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_clientOwner.States());
    }

    TEST_F(ShMemTranspTest, BytesReadBeforeAPauseAndNotYetDeliveredWaitForTheResume)
    {
        Connect();
        ClientReadsAndHolds("first;");
        OnThread([this]() { m_server->SendData(Utils::ByteArray(std::string("second;"))); });
        Settle();
        EXPECT_EQ("", m_clientOwner.Received());
        // Starts as "?" so that an empty string can only come from the read inside the resume.
        std::string seenInsideResume = "?";
        OnThread([&]() {
            m_client->PauseReceiving(false);
            seenInsideResume = m_clientOwner.Received();
        });
        EXPECT_EQ("", seenInsideResume) << "delivered from a message, not inside the call";
        EXPECT_TRUE(m_clientOwner.WaitReceived("first;second;"));
    }

    // What the link holds for a paused owner is only what was on its way at the pause: a resume
    // whose first delivery pauses again does not read the ring meanwhile. And bytes it read before
    // the link ended reach the owner before the end does.
    TEST_F(ShMemTranspTest, HeldBytesGoFirstBeforeMoreIsReadAndBeforeTheEnd)
    {
        Connect();
        ClientReadsAndHolds("first;");
        OnThread([this]() { m_server->SendData(Utils::ByteArray(std::string("second;"))); });
        // What the owner had received when its last state report came; it shows whether the end
        // overtook the held bytes.
        std::size_t atEnd = 0;
        OnThread([&]() {
            // The delivery of "first;" pauses again.
            m_clientOwner.onData = [this](const Utils::ByteArray&) { m_client->PauseReceiving(true); };
            m_clientOwner.onState = [&]() { atEnd = m_clientOwner.ReceivedSize(); };
            m_client->PauseReceiving(false);
        });
        EXPECT_TRUE(m_clientOwner.WaitReceived("first;"));
        Settle();
        // 7 is the size of "second;". If the link had read on during the second pause, the server
        // would count 0 here.
        EXPECT_EQ(7u, ServerUnsent()) << "\"second;\" was read while \"first;\" waited";

        // The server goes while "second;" is read and held.
        OnThread([this]() { m_clientOwner.onData = nullptr; });
        // Sends nothing new: "second;" is already in the ring and is now read and held.
        ClientReadsAndHolds();
        OnThread([this]() { m_server.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_clientOwner.States()) << "the end waits for the owner";
        OnThread([this]() { m_client->PauseReceiving(false); });
        EXPECT_TRUE(m_clientOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
        OnThread([&]() {
            EXPECT_EQ(std::string("first;second;").size(), atEnd);
            // The hook refers to a local of this test, while the client lives on until the fixture
            // is destroyed.
            m_clientOwner.onState = nullptr;
        });
        EXPECT_EQ("first;second;", m_clientOwner.Received());
    }

    // The peer counts as taken whatever this end's link has read. An owner that ends receiving gets
    // all of it, whether on its way in a message or held for a pause, and nothing more is read:
    // what the peer wrote later is what it counts as never taken once this end has gone.
    struct EndReceivingCase
    {
        const char* name;
        // "first;" was read and held for the paused owner (else read and on its way).
        bool held;
    };

    class ShMemTranspEndReceiving : public ShMemTranspTest, public testing::WithParamInterface<EndReceivingCase>
    {
    };

    TEST_P(ShMemTranspEndReceiving, HandsOverWhatWasReadAndLeavesTheRestToThePeersCount)
    {
        Connect();
        std::uint64_t notDelivered = 0;
        std::string receivedThen = "?";
        // What was read and not delivered, as an owner that drops the link reads it.
        std::string readThen = "?";
        // Puts "|" behind each block, so the check sees the blocks as well as the bytes: "first;|"
        // means one block.
        const auto read = [&]() {
            readThen.clear();
            for (const Utils::ByteArray& bytes : m_client->ReceivedNotDeliveredData())
            {
                readThen += std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size()) + "|";
            }
        };
        if (GetParam().held)
        {
            ClientReadsAndHolds("first;");
            OnThread([&]() {
                m_client->EndReceiving();
                notDelivered = m_client->ReceivedNotDelivered();
                read();
                receivedThen = m_clientOwner.Received();
            });
        }
        else
        {
            OnThread([&]() {
                m_client->PauseReceiving(true);
                ASSERT_TRUE(m_server->SendData(Utils::ByteArray(std::string("first;"))));
                // The resume posts the poll that reads "first;"; its delivery is posted behind the
                // message posted here.
                m_client->PauseReceiving(false);
                // Runs after the poll has read "first;" and before its delivery, the one moment
                // when the bytes are neither in the ring nor with the owner.
                iCore::MsgThreadFn(m_thread, [&]() {
                    m_client->EndReceiving();
                    notDelivered = m_client->ReceivedNotDelivered();
                    read();
                    receivedThen = m_clientOwner.Received();
                });
            });
            // Behind the message posted there.
            OnThread([]() {});
        }
        // EndReceiving does not hand the 6 bytes over inside the call: they still count as not
        // delivered, and the owner has received nothing yet.
        EXPECT_EQ(6u, notDelivered);
        EXPECT_EQ("first;|", readThen);
        EXPECT_EQ("", receivedThen);
        // In the held case the owner is still paused and nobody resumes it, so this delivery comes
        // from EndReceiving alone.
        EXPECT_TRUE(m_clientOwner.WaitReceived("first;"));
        OnThread([&]() { read(); });
        EXPECT_EQ("", readThen);
        OnThread([&]() {
            ASSERT_TRUE(m_server->SendData(Utils::ByteArray(std::string("second;"))));
            // Neither changes anything now.
            m_client->PauseReceiving(true);
            m_client->PauseReceiving(false);
        });
        Settle();
        EXPECT_EQ("first;", m_clientOwner.Received());
        OnThread([&]() { EXPECT_EQ(0u, m_client->ReceivedNotDelivered()); });
        EXPECT_EQ(7u, ServerUnsent()) << "\"second;\" stays in the ring";

        OnThread([this]() { m_client.reset(); });
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
        std::vector<std::uint64_t> notTaken;
        OnThread([&]() { notTaken = m_server->SendsNotTaken(); });
        // One entry for each send not taken, with its size. "first;" is missing from the list
        // because the client's link had read it.
        EXPECT_EQ((std::vector<std::uint64_t>{7}), notTaken);
    }

    INSTANTIATE_TEST_SUITE_P(Reads, ShMemTranspEndReceiving,
                             testing::Values(EndReceivingCase{"OnTheirWay", false}, EndReceivingCase{"Held", true}),
                             [](const testing::TestParamInfo<EndReceivingCase>& info) { return info.param.name; });

    TEST_F(ShMemTranspTest, ARoomRequestIsAnsweredFromAMessageOnceTheHeldBackAndQueuedBytesAreRead)
    {
        // Sends held back while the server waits count too: the mark 0 holds only once the client
        // has read them; the mark 1000 holds at once.
        std::uint64_t unsentAtAnswer = 99;
        m_serverOwner.onSendRoom = [&]() { unsentAtAnswer = m_server->UnsentBytes(); };
        int answeredInsideCall = -1;
        OnThread([&]() {
            MakeServer();
            for (int i = 0; i < 3; ++i)
            {
                m_server->SendData(Utils::ByteArray(std::string(100, 'h')));
            }
            // The 300 held bytes are already under the mark of 1000, yet the answer must not come
            // from inside this call.
            m_server->RequestSendRoom(1000);
            answeredInsideCall = m_serverOwner.SendRooms();
        });
        EXPECT_EQ(0, answeredInsideCall);
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverOwner.SendRooms() == 1; }));
        OnThread([&]() { EXPECT_EQ(300u, unsentAtAnswer); });

        // 300 unsent bytes are above the mark of 0, so this request has to wait until a client has
        // read them all.
        OnThread([&]() { m_server->RequestSendRoom(0); });
        Settle();
        EXPECT_EQ(1, m_serverOwner.SendRooms()) << "the held-back sends are not read yet";
        OnThread([&]() { MakeClient(); });
        EXPECT_TRUE(m_clientOwner.WaitReceived(std::string(300, 'h')));
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return m_serverOwner.SendRooms() == 2; }));
        OnThread([&]() { EXPECT_EQ(0u, unsentAtAnswer); });

        // A request left when the link ends is not answered, nor is one made after.
        OnThread([&]() {
            // The paused client leaves the 50000 bytes unread, so the request below is still open
            // when the client goes.
            m_client->PauseReceiving(true);
            m_server->SendData(Utils::ByteArray(std::string(50000, 'p')));
            m_server->RequestSendRoom(0);
        });
        Settle();
        OnThread([&]() { m_client.reset(); });
        ASSERT_TRUE(m_serverOwner.WaitStates({"Connected", "Disconnected Disc by header value"}));
        // Every possible count is within this mark, so only the ended link can be the reason that
        // no answer comes.
        OnThread([&]() { m_server->RequestSendRoom(UINT64_MAX); });
        Settle();
        EXPECT_EQ(2, m_serverOwner.SendRooms());
    }

    TEST(ShMemTranspState, TheLinkStatusMapsToTheLocalLinkState)
    {
        struct Case
        {
            Status status;
            const wchar_t* text;
        };
        // A waiting server has no text of its own in the link status, so the conversion supplies
        // "waiting for client". Other texts pass through as the description, and Error becomes
        // FatalError.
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
