// The shared-memory transport between this process and a peer process (ShmLinkPeer, built beside
// this program): media-bridge packets both ways, a peer stopped by SIGSTOP, a header changed under
// the client, this side pausing its receiving for several time-outs. Every test kills its peer and
// sweeps its segment whatever happens.

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QSharedMemory>

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/tests/ShmTestTypes.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "QtSharedMemTransp/ShmSegment.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using MediaBridgeControl::ShMemTransp;
    using MediaBridgeControl::StreamStartData;

    std::string Describe(const StreamStartData& m)
    {
        return m.m_name + " " + std::to_string(m.m_localSdp.size()) + " " + m.m_remoteSdp;
    }

    class ShmTwoProcessTest : public testing::Test
    {
    protected:
        ShmTwoProcessTest()
            : m_thread("ShmTwoProcess", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "ShmTwoProcess"),
              m_sweep(ShmTest::UniqueName("twoproc")),
              m_receiver(ShmTest::c_protoVersion, m_responses)
        {
            m_owner.onData = [this](const Utils::ByteArray& data) { TakePackets(data); };
        }

        ~ShmTwoProcessTest() override
        {
            m_peer.reset();  // killed and reaped first: nothing is left running
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp.reset(); });
        }

        // A failure of these tests is often seen once in many loaded runs: say what each side saw,
        // while the peer still runs.
        void TearDown() override
        {
            if (!HasFailure())
            {
                return;
            }
            std::string said;
            while (m_peer)
            {
                const std::optional<std::string> line = m_peer->ReadLine(300);
                if (!line)
                {
                    break;
                }
                said += " [" + *line + "]";
            }
            std::string states;
            for (const std::string& state : m_owner.States())
            {
                states += " [" + state + "]";
            }
            const std::string words = HeaderWords();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ADD_FAILURE() << "What both sides saw: the peer said" << said << "; this side's states were" << states
                          << "; the segment's header: " << words << "; 300 ms later: " << HeaderWords();
        }

        // The ticks and link state: which side still polls.
        std::string HeaderWords() const
        {
            const std::uint8_t* words = ObservedWords();
            if (words == nullptr)
            {
                return "(gone)";
            }
            using namespace QtSharedMemTransp::Segment;
            return "server tick " + std::to_string(Load(words + c_serverTickAt)) + ", client tick " +
                   std::to_string(Load(words + c_clientTickAt)) + ", link state " +
                   std::to_string(Load(words + c_linkStateAt));
        }

        void StartPeer(bool server, int pollMs, int timeoutMs, bool wakeUps = true)
        {
            const std::string path =
                (boost::filesystem::read_symlink("/proc/self/exe").parent_path() / "ShmLinkPeer").string();
            std::vector<std::string> args{path, server ? "server" : "client", m_sweep.Name(), std::to_string(pollMs),
                                          std::to_string(timeoutMs)};
            if (!wakeUps)
            {
                args.push_back("poll-only");
            }
            m_peer = std::make_unique<TestSupport::ChildProcess>(args);
            ASSERT_TRUE(m_peer->Started()) << path;
            ASSERT_EQ(std::optional<std::string>("ready"), m_peer->ReadLine(20000));
        }

        void MakeTransp(bool server, const ShMemTransp::Timings& timings)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                m_transp = std::make_unique<ShMemTransp>(m_log, m_sweep.Name(), m_owner, server, timings);
                m_owner.transp = m_transp.get();
            });
            if (server)
            {
                // Attached now: a server gives the name up as soon as its client has attached, and
                // the mapping outlives the name. As the link's client attaches, without a lock: a
                // QSharedMemory's detach after the release makes a lock of its own, whose new key
                // file's key may be another program's held semaphore's, and waits on it.
                std::wstring error;
                m_observer = QtSharedMemTransp::AttachedSegment::Attach(Utils::Utf8ToWstring(m_sweep.Name()), error);
            }
        }

        // The segment's words as the observer sees them; null without one.
        const std::uint8_t* ObservedWords() const { return m_observer ? m_observer->Data() : nullptr; }

        void Send(const Utils::ByteArray& bytes)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&]() { m_transp->SendData(bytes); });
        }

        // On the thread: the peer's answers.
        void TakePackets(const Utils::ByteArray& data)
        {
            m_receiver.Put(data);
            while (const boost::shared_ptr<MbProtocol::Packet> packet = m_receiver.PeekPacket())
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answers.push_back(Describe(*packet->As<StreamStartData>()));
            }
        }

        std::vector<std::string> Answers() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_answers;
        }

        // Sends one request per size and waits for every answer.
        void ExchangePackets(const std::vector<std::size_t>& sizes)
        {
            std::vector<std::string> sent;
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                const StreamStartData m = ShmTest::Message(static_cast<int>(i), sizes[i]);
                sent.push_back(Describe(m));
                Send(MbProtocol::MakePacket(ShmTest::Header(true, static_cast<int>(i)), m));
            }
            EXPECT_TRUE(iCoreTest::WaitFor([&]() { return Answers().size() >= sent.size(); }));
            EXPECT_EQ(sent, Answers());
        }

        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        TestSupport::SharedSegmentSweep m_sweep;
        ShmTest::Responses m_responses;
        MbProtocol::PackReceiver m_receiver;
        mutable std::mutex m_mutex;
        std::vector<std::string> m_answers;
        ShmTest::RecordingOwner m_owner;
        std::unique_ptr<ShMemTransp> m_transp;
        std::unique_ptr<QtSharedMemTransp::AttachedSegment> m_observer;
        std::unique_ptr<TestSupport::ChildProcess> m_peer;
    };

    // Which side this process takes, and which sides wake their peer (a side that does not only
    // polls, as older peers do).
    struct Roles
    {
        const char* name;
        bool testIsServer;
        bool thisWakes;
        bool peerWakes;
    };

    class ShmTwoProcessRoles : public ShmTwoProcessTest, public testing::WithParamInterface<Roles>
    {
    };

    TEST_P(ShmTwoProcessRoles, PacketsCrossBothWaysAndThePeerSeesUsLeave)
    {
        const Roles roles = GetParam();
        ShMemTransp::Timings timings;
        timings.pollIntervalMs = 5;
        timings.wakeUps = roles.thisWakes;
        if (roles.testIsServer)
        {
            MakeTransp(true, timings);
            ASSERT_NO_FATAL_FAILURE(StartPeer(false, 5, ShMemTransp::c_defaultTimeoutMs, roles.peerWakes));
        }
        else
        {
            ASSERT_NO_FATAL_FAILURE(StartPeer(true, 5, ShMemTransp::c_defaultTimeoutMs, roles.peerWakes));
            MakeTransp(false, timings);
        }
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        EXPECT_EQ(std::optional<std::string>("STATE Connected"), m_peer->ReadLine(20000));

        // Around the ring's capacity and well beyond it, in one burst.
        ExchangePackets({1, 1000, 16383, 16384, 16385, 40000, 64 * 1024, 5, 3000});

        iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp.reset(); });
        EXPECT_EQ(std::optional<std::string>("STATE Disconnected Disc by header value"), m_peer->ReadLine(20000));
        const std::optional<int> status = m_peer->WaitExit(20000);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }

    INSTANTIATE_TEST_SUITE_P(Sides, ShmTwoProcessRoles,
                             testing::Values(Roles{"ThisProcessServes", true, true, true},
                                             Roles{"ThisProcessAttaches", false, true, true},
                                             Roles{"ThisProcessServesAPollingPeer", true, true, false},
                                             Roles{"ThisProcessAttachesAndOnlyPolls", false, false, true}),
                             [](const testing::TestParamInfo<Roles>& info) { return std::string(info.param.name); });

    TEST_F(ShmTwoProcessTest, AStoppedPeerIsGoneOnceItsTickStaysForMoreThanTheTimeOut)
    {
        // The running system's timings on both sides: 50 ms polls, and its time-out.
        constexpr int c_timeoutMs = ShMemTransp::c_defaultTimeoutMs;
        MakeTransp(true, ShMemTransp::Timings());
        ASSERT_NO_FATAL_FAILURE(StartPeer(false, 50, c_timeoutMs));
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        ExchangePackets({100});

        // The peer is stopped right after it published a new tick, so its tick stays from then on.
        // The tick changed between two looks of this test: after tickBefore, by tickSeenAt.
        std::chrono::steady_clock::time_point tickBefore = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point tickSeenAt;
        {
            ASSERT_NE(ObservedWords(), nullptr);
            const auto* clientTick = ObservedWords() + 16;
            const std::uint32_t seen = QtSharedMemTransp::Segment::Load(clientTick);
            ASSERT_TRUE(iCoreTest::WaitFor([&]() {
                const auto now = std::chrono::steady_clock::now();
                if (QtSharedMemTransp::Segment::Load(clientTick) == seen)
                {
                    tickBefore = now;
                    return false;
                }
                tickSeenAt = now;
                return true;
            }));
            ASSERT_TRUE(m_peer->Signal(SIGSTOP));
        }
        ASSERT_TRUE(m_owner.WaitStates({"Connected", "Disconnected Disc timeout"}));
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const auto sinceBefore = duration_cast<milliseconds>(m_owner.LastStateAt() - tickBefore).count();
        const auto sinceSeen = duration_cast<milliseconds>(m_owner.LastStateAt() - tickSeenAt).count();
        // This side saw that tick at one of its polls, not before it was published (after
        // tickBefore), and ends the link at its first poll more than the time-out after that: more
        // than the time-out after tickBefore, and normally within two poll periods of the tick. The exact
        // bound is checked against a scripted clock (ShmLinkCore_test); here a loaded machine's
        // scheduler (and this test's own late looks) get generous slack above it.
        RecordProperty("elapsedMs", static_cast<int>(sinceSeen));
        EXPECT_GT(sinceBefore, c_timeoutMs);
        EXPECT_LT(sinceSeen, c_timeoutMs + 2 * 50 + 2000);
    }

    TEST_F(ShmTwoProcessTest, APauseOfSeveralTimeOutsHoldsThePeersAnswersWithoutEndingTheLink)
    {
        // The running system's timings on both sides. The peer's answers fill the ring and then
        // wait in its queue; both sides keep ticking meanwhile.
        constexpr int c_timeoutMs = ShMemTransp::c_defaultTimeoutMs;
        MakeTransp(true, ShMemTransp::Timings());
        ASSERT_NO_FATAL_FAILURE(StartPeer(false, 50, c_timeoutMs));
        ASSERT_TRUE(m_owner.WaitStates({"Connected"}));
        EXPECT_EQ(std::optional<std::string>("STATE Connected"), m_peer->ReadLine(20000));

        iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp->PauseReceiving(true); });
        std::vector<std::string> sent;
        for (int i = 0; i < 100; ++i)
        {
            const StreamStartData m = ShmTest::Message(i, 2000);
            sent.push_back(Describe(m));
            Send(MbProtocol::MakePacket(ShmTest::Header(true, i), m));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c_timeoutMs * 5 / 2));
        EXPECT_TRUE(Answers().empty());
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_owner.States());
        EXPECT_FALSE(m_peer->ReadLine(50).has_value()) << "the peer still sees this side";

        iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp->PauseReceiving(false); });
        EXPECT_TRUE(iCoreTest::WaitFor([&]() { return Answers().size() >= sent.size(); }));
        EXPECT_EQ(sent, Answers());
        EXPECT_EQ((std::vector<std::string>{"Connected"}), m_owner.States());
    }

    TEST_F(ShmTwoProcessTest, AClientRefusesASegmentWhoseMagicWasChanged)
    {
        ASSERT_NO_FATAL_FAILURE(StartPeer(true, 5, ShMemTransp::c_defaultTimeoutMs));
        {
            QSharedMemory segment(QString::fromStdString(m_sweep.Name()));
            ASSERT_TRUE(segment.attach());
            const std::uint32_t otherMagic = 0x5600A306;
            std::memcpy(segment.data(), &otherMagic, 4);
            MakeTransp(false, ShMemTransp::Timings());
            EXPECT_TRUE(m_owner.WaitStates({"FatalError wrong magic"}));
            std::uint32_t linkState = 99;
            std::memcpy(&linkState, static_cast<const char*>(segment.constData()) + 20, 4);
            EXPECT_EQ(0u, linkState) << "a refused header is not written to";
        }
        EXPECT_FALSE(m_peer->ReadLine(100).has_value()) << "the server never saw a client";
    }
}  // namespace
