/*
 * Sends bursts of numbered packets of random size over a shared-memory link, as server or client,
 * and checks that the peer's numbers arrive without a gap. Entry checks the arguments, sets up the
 * process and runs a Test object on a message thread, whose outcome becomes the exit code. In
 * Test, the Connected event schedules the first burst, each packet goes through m_proto and
 * SendData to the link, and an emptied send buffer schedules the next burst. Received bytes take
 * the way back through m_proto to OnPacket. A key, a signal, a time limit, the peer's leaving or a
 * failure breaks the thread.
 */
#include "Tests/QtSharedMemTransp/SharedMemTranspTestEntry.h"

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "MbProtocol/MbProto.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/ServerEntryObj.h"
#include "Platform/PlatformWaitable.h"
#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"
#include "Utils/BoolFromStr.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/QtHelpers.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace DiagEntries
{
    namespace ShmTest
    {
        // One fixed seed per role, so the two ends do not start from the same one.
        std::uint32_t Seed(bool server) { return server ? 1 : 10; }

        // With Next(91) drawing 0 to 90, the delay lies between 30 and 120 ms.
        int DrawBurstDelayMs(Utils::Random& random) { return 30 + static_cast<int>(random.Next(91)); }

        int DrawBurstCount(Utils::Random& random) { return 1 + static_cast<int>(random.Next(6)); }

        Utils::ByteArray DrawPayload(Utils::Random& random)
        {
            // With Next(5326) drawing 0 to 5325, the size runs from 819 to 6144 bytes, so a
            // payload can exceed the 4096 the server sets for each direction. Size is drawn before
            // fill; swapping the two changes the sequence a seed gives.
            const std::size_t size = 819 + random.Next(5326);
            const auto fill = static_cast<Platform::byte>(random.Next(256));
            return Utils::ByteArray(size, fill);
        }

        std::string StatsText(const Stats& stats)
        {
            if (stats.Count() == 0)
            {
                return "(empty)";
            }
            // The sum is scaled by powers of 1024 and shown with a unit prefix.
            return fmt::format("packets {}, size {}", stats.Count(),
                               Utils::PrefixFormat(stats.Sum(), 1024, 1, QStringLiteral("%1%2")).toStdString());
        }

        namespace
        {
            // SIGTERM or SIGINT, once one came: the test then ends as after a key, so that the
            // server removes its segment and a run with the same name can follow.
            volatile std::sig_atomic_t g_shmTestStopSignal = 0;

            // Does no more than store the number, since a signal handler may do very little; the
            // polling functor in Test prints the line and breaks the thread.
            extern "C" void OnShmTestStopSignal(int signal) { g_shmTestStopSignal = signal; }

            // The stop signals caught for the life of the object, the earlier handling restored
            // after it.
            class StopSignals
            {
            public:
                StopSignals()
                {
                    // Value-initialised, so no flags are set: without SA_RESTART, a blocking
                    // system call that a signal interrupts may return early with EINTR.
                    struct sigaction action{};
                    action.sa_handler = &OnShmTestStopSignal;
                    ::sigemptyset(&action.sa_mask);
                    ::sigaction(SIGTERM, &action, &m_term);
                    ::sigaction(SIGINT, &action, &m_int);
                }
                // Puts back exactly what the constructor found, which need not be the default
                // handling.
                ~StopSignals()
                {
                    ::sigaction(SIGTERM, &m_term, nullptr);
                    ::sigaction(SIGINT, &m_int, nullptr);
                }
                // Not copyable, because a second object's destructor would restore the earlier
                // handling while the first still counts on its own.
                StopSignals(const StopSignals&) = delete;
                StopSignals& operator=(const StopSignals&) = delete;

            private:
                struct sigaction m_term{};
                struct sigaction m_int{};
            };

            using Proto = MbProtocol::MbProto<1, RequestList, RespList>;

            // What the test thread leaves for the entry, read after the join.
            // Lives on the thread "Test", which owns it. Every failure clears m_outcome->m_passed,
            // which the first Connected sets.
            class Test : public iCore::MsgObject
            {
            public:
                // The lambdas given to m_proto capture this and reach m_transp, which is still
                // null here; it is set in the body below, before any functor of this object can
                // send.
                Test(bool server, const std::wstring& name, const std::shared_ptr<Outcome>& outcome)
                    : iCore::MsgObject(OwnedByThread),
                      m_log(OxLogV2::RootNode(), "Test"),
                      m_proto(server, m_log, [this](const Utils::ByteArray& bytes) { SendData(bytes); },
                              [this](const MbProtocol::Packet& packet) { return OnPacket(packet); }),
                      m_random(Seed(server)),
                      m_recvStats("", ""),
                      m_sendStats("", ""),
                      m_outcome(outcome)
                {
                    // One callback serves both roles, so OnEvent needs no knowledge of which side
                    // it is on.
                    const auto callback = [this](const QtSharedMemTransp::Event& e) { OnEvent(e); };
                    if (server)
                    {
                        // The two segment sizes are set on the server side alone; the client's
                        // profile has no more than name, callback and queue factor.
                        QtSharedMemTransp::ServerProfile profile;
                        profile.name = name;
                        profile.callback = callback;
                        profile.sendQueueFactor = 32.0;
                        profile.serverToClientSize = 4096;
                        profile.clientToServerSize = 4096;
                        m_transp = QtSharedMemTransp::CreateServer(profile);
                    }
                    else
                    {
                        QtSharedMemTransp::ClientProfile profile;
                        profile.name = name;
                        profile.callback = callback;
                        profile.sendQueueFactor = 32.0;
                        m_transp = QtSharedMemTransp::CreateClient(profile);
                    }
                    // Once the server's segment exists: a client started on this line finds it.
                    Print(fmt::format("{} on segment '{}'", server ? "server" : "client",
                                      Utils::UnicodeToLocaleString(name)));
                    PutFunctor([this]() { Print("recv " + StatsLine()); }, DurationMs("OX_DIAG_SHM_STATS_MS", 15000),
                               true);
                    // Polled once a second, so a key or signal takes effect up to about a second
                    // late. Neither touches m_passed: a run stopped after connecting passes, one
                    // stopped before it fails.
                    PutFunctor(
                        [this]() {
                            if (Platform::KeyWasPressed() >= 1)
                            {
                                Print("key pressed");
                                getMsgThread().Break();
                            }
                            else if (const int signal = g_shmTestStopSignal)
                            {
                                // Break only ends the message loop, so the object is still
                                // destroyed in the normal way and prints its closing line.
                                Print("signal " + std::to_string(signal));
                                getMsgThread().Break();
                            }
                        },
                        1000, true);
                    // Armed only when no key can come. It fires once and, like a key, leaves the
                    // outcome as it stands.
                    if (const std::optional<int> limitMs = UnattendedLimitMs())
                    {
                        PutFunctor(
                            [this]() {
                                Print("run time over");
                                getMsgThread().Break();
                            },
                            *limitMs, false);
                    }
                }

                // Runs as the thread gives up its object, before Entry reads the outcome, so the
                // printed verdict matches the exit code.
                ~Test() override
                {
                    Print(fmt::format("end: {}; recv {}", m_outcome->m_passed ? "passed" : "failed", StatsLine()));
                }

            private:
                static void Print(const std::string& text) { ConsoleLine(text); }

                std::string StatsLine() const
                {
                    return fmt::format("{}; send {}; failed sends {}", StatsText(m_recvStats), StatsText(m_sendStats),
                                       m_failedSends);
                }

                // Break does not unwind the caller: the code after a call to Fail still runs, so
                // callers must cope with going on.
                void Fail()
                {
                    m_outcome->m_passed = false;
                    getMsgThread().Break();
                }

                // Called by m_proto for the bytes of an outgoing packet. Send reports nothing
                // back, so the link's state is looked at afterwards.
                void SendData(const Utils::ByteArray& bytes)
                {
                    m_transp->Send(bytes);
                    // The link takes every send while connected unless its queue is over its bound,
                    // which ends it in Error: a send is lost exactly when the link is not connected
                    // after it.
                    if (m_transp->GetStatus().state != QtSharedMemTransp::Status::Connected)
                    {
                        ++m_failedSends;
                        Print(fmt::format("send failed: {}",
                                          Utils::UnicodeToLocaleString(m_transp->GetStatus().ToString())));
                        Fail();
                    }
                }

                void OnEvent(const QtSharedMemTransp::Event& event)
                {
                    if (std::holds_alternative<QtSharedMemTransp::Event::StateChanged>(event.AsVariant()))
                    {
                        // The event carries no state that is used here; the link is asked for its
                        // current one, which is also where the reason comes from.
                        const QtSharedMemTransp::Status status = m_transp->GetStatus();
                        std::string text =
                            "state: " + Utils::UnicodeToLocaleString(QtSharedMemTransp::Status::StateName(status.state));
                        if (!status.reason.empty())
                        {
                            text += "; " + Utils::UnicodeToLocaleString(status.reason);
                        }
                        Print(text);
                        if (status.state == QtSharedMemTransp::Status::Connected)
                        {
                            // Remembered so that a later Disconnected can be told from one that
                            // comes before any connection: the first ends the run with its pass
                            // kept, the second falls through to Fail.
                            m_connected = true;
                            m_outcome->m_passed = true;
                            // Starts the sending; from here on each SendBuffEmpty event keeps it
                            // going.
                            ScheduleSend();
                        }
                        else if (status.state == QtSharedMemTransp::Status::Disconnected && m_connected)
                        {
                            // The peer went: the expected end of a run.
                            getMsgThread().Break();
                        }
                        else
                        {
                            // Reached for any other state, including Disconnected on a link that
                            // never connected.
                            Fail();
                        }
                    }
                    else if (const auto* data = std::get_if<QtSharedMemTransp::Event::Data>(&event.AsVariant()))
                    {
                        try
                        {
                            // Packets found in these bytes come back through OnPacket, and an
                            // exception from decoding them ends up in the handler below.
                            m_proto.PutData(data->data);
                        }
                        catch (const std::exception& e)
                        {
                            // The peer's bytes are not trusted: a packet that does not check ends
                            // the run as a failure, never the process.
                            Print(std::string("bad data from peer: ") + e.what());
                            Fail();
                        }
                    }
                    else if (std::holds_alternative<QtSharedMemTransp::Event::SendBuffEmpty>(event.AsVariant()))
                    {
                        // Closes the loop: the next burst waits until the queue has drained, so
                        // sending keeps pace with the peer's reading.
                        ScheduleSend();
                    }
                }

                // The delay is drawn now, the burst's count only when the functor runs. Draws of
                // 45 and then 2, for example, give a burst of 3 packets after 75 ms.
                void ScheduleSend()
                {
                    PutFunctor(
                        [this]() {
                            const int count = DrawBurstCount(m_random);
                            for (int i = 0; i < count; ++i)
                            {
                                SendSeries();
                            }
                        },
                        DrawBurstDelayMs(m_random), false);
                }

                void SendSeries()
                {
                    // Each packet is a functor of its own, so the thread can handle other
                    // messages, such as incoming data, between the packets of a burst.
                    PutFunctor([this]() {
                        // A link that has ended takes nothing more; the event that ends the run is
                        // on its way.
                        if (m_transp->GetStatus().state != QtSharedMemTransp::Status::Connected)
                        {
                            // Leaves before m_sendNum is raised, so a packet that is not sent uses
                            // up no number.
                            return;
                        }
                        TestPacket packet;
                        packet.Clear();
                        // The counter is unsigned and the field signed: 2147483648 travels as
                        // -2147483648, and OnPacket's cast back restores it, so the comparison
                        // holds past the signed range.
                        packet.m_packetNum = static_cast<std::int32_t>(m_sendNum++);
                        packet.m_payload = DrawPayload(m_random);
                        m_proto.Send(1, 1, packet);
                        // Counts the payload alone, without protocol overhead, and also when
                        // SendData found the link down; the failed sends are listed separately.
                        m_sendStats.Add(static_cast<int>(packet.m_payload.Size()));
                    });
                }

                // Packets of another type are passed over without touching the numbering or the
                // statistics.
                bool OnPacket(const MbProtocol::Packet& packet)
                {
                    if (const boost::shared_ptr<TestPacket> test = packet.As<TestPacket>())
                    {
                        // Both ends count from 0, so the first packet must carry 0 and each later
                        // one the next number; a lost, repeated or reordered packet shows up here.
                        if (static_cast<std::uint32_t>(test->m_packetNum) != m_expectedNum)
                        {
                            Print(fmt::format("Recv wrong num {}, excpected {}", test->m_packetNum, m_expectedNum));
                            Fail();
                        }
                        // Advances by one even after a mismatch instead of adopting the received
                        // number: with 5 expected and 7 received, 6 is expected next.
                        ++m_expectedNum;
                        m_recvStats.Add(static_cast<int>(test->m_payload.Size()));
                    }
                    return true;
                }

                OxLogV2::Log m_log;
                // Declared before m_proto, so destroyed after it: the link SendData uses outlives
                // the protocol object that calls it.
                std::unique_ptr<QtSharedMemTransp::ITransp> m_transp;
                Proto m_proto;
                Utils::Random m_random;
                std::uint32_t m_expectedNum = 0;
                std::uint32_t m_sendNum = 0;
                Stats m_recvStats;
                Stats m_sendStats;
                unsigned m_failedSends = 0;
                // Set on the first connection and not cleared again.
                bool m_connected = false;
                // Shared with Entry, since this object is gone by the time the result is read.
                const std::shared_ptr<Outcome> m_outcome;
            };
        }  // namespace

        int Entry(const Utils::ArgStringList& args)
        {
            // The arguments are checked before StartEntry, so a wrong call gets its usage line
            // without the configuration being loaded.
            if (args.size() != 2)
            {
                ConsoleLine("usage: boolIsServer memName");
                return c_exitBadArgs;
            }
            const boost::optional<bool> server = Utils::BoolFromStr(args[0]);
            // The second test keeps an empty segment name from reaching the link.
            if (!server || args[1].empty())
            {
                ConsoleLine("usage: boolIsServer memName (boolIsServer: 1, true, 0, false...; memName not empty)");
                return c_exitBadArgs;
            }
            // Held in a local until Entry returns, so the process set-up outlasts the test thread.
            const auto entry = StartEntry("SharedMemTranspTest");
            if (!entry)
            {
                return c_exitBadSetup;
            }
            const std::wstring name = Utils::LocaleStringToUnicode(args[1]);

            // In place before the thread starts and restored after it has ended, so a signal
            // during the run goes through the polling functor.
            const StopSignals stopSignals;
            const auto outcome = std::make_shared<Outcome>();
            const bool isServer = *server;
            // With true the call waits until Test breaks the thread; with false the thread would
            // be broken right after the constructor. Having joined it, Entry can read the outcome
            // without a lock.
            RunOnMsgThread("Test", true, [isServer, name, outcome]() { (void)new Test(isServer, name, outcome); });
            return outcome->ExitCode();
        }

        namespace
        {
            Utils::AppEntryItem g_shmTestEntry("SharedMemTranspTest", &Entry, true);
        }  // namespace
    }  // namespace ShmTest
}  // namespace DiagEntries
