// The diagnostic entries of the built media host, each run as "/entry <name> ..." from a scratch
// folder (a link to the program and the file "debug.mode" beside it, HOME and the data folder in
// the scratch folder). The long-running entries get their run times from the environment, tiny
// here. This process is a child subreaper: the media hosts that an entry starts come back to it
// when their starter ends, so a case can reap them, and see any left a zombie.

#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "MbProtocol/MbProto.h"
#include "OxLogV2/Log.h"
#include "Platform/NamedMutexEx.h"
#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "TestSupport/TestHelpers.h"
#include "Tests/QtSharedMemTransp/SharedMemTranspTestEntry.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace DiagProcEntriesTest
{
    namespace fs = boost::filesystem;
    using Clock = std::chrono::steady_clock;

    // Waits for events that take well under a second on an idle machine.
    constexpr int c_eventMs = 20000;

    std::string UniqueName(const std::string& prefix)
    {
        static std::atomic<int> counter{0};
        return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    }

    // The exit code of a wait status; 128 + the signal for a child ended by one.
    int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

    class DiagRun : public testing::Test
    {
    protected:
        DiagRun()
            : m_scratch("diagrun"),
              m_home("HOME", (m_scratch.Path() / "home").string()),
              m_data("XDG_DATA_HOME", (m_scratch.Path() / "share").string())
        {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            fs::create_directories(Bin());
            fs::create_directories(m_scratch.Path() / "home");
            fs::create_directories(m_scratch.Path() / "share");
            fs::create_symlink(OX_MEDIAHOST_EXE, Bin() / "mediahost");
            TestSupport::WriteFile(Bin() / "debug.mode", "");
        }

        ~DiagRun() override
        {
            // Whatever a failed case left running ends here.
            for (const pid_t pid : ChildrenOf(::getpid()))
            {
                ::kill(pid, SIGKILL);
            }
            (void)ReapOrphans(5000);
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }
        fs::path Scratch() const { return m_scratch.Path(); }

        // The media host with "/entry" and the arguments; its standard output on a pipe.
        std::unique_ptr<TestSupport::ChildProcess> Start(const std::vector<std::string>& args)
        {
            std::vector<std::string> all = {(Bin() / "mediahost").string(), "/entry"};
            all.insert(all.end(), args.begin(), args.end());
            // No key can come: a terminal the tests run from stays out of it.
            auto child = std::make_unique<TestSupport::ChildProcess>(all, true);
            EXPECT_TRUE(child->Started());
            return child;
        }

        // The exit code, or -1 when the process did not end within the limit.
        static int ExitCode(TestSupport::ChildProcess& child, int limitMs = c_eventMs)
        {
            const std::optional<int> status = child.WaitExit(limitMs);
            return status ? CodeOf(*status) : -1;
        }

        // Every line the process writes until its output ends (the limit guards a hang).
        static std::vector<std::string> RestOfOutput(TestSupport::ChildProcess& child, int limitMs = c_eventMs)
        {
            std::vector<std::string> lines;
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            while (Clock::now() < deadline)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                std::optional<std::string> line = child.ReadLine(static_cast<int>(left.count()) + 1);
                if (!line)
                    break;
                lines.push_back(*line);
            }
            return lines;
        }

        static bool Contains(const std::vector<std::string>& lines, const std::string& text)
        {
            for (const std::string& line : lines)
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        }

        static std::string Joined(const std::vector<std::string>& lines)
        {
            std::string all;
            for (const std::string& line : lines)
                all += line + "\n";
            return all;
        }

        // The processes whose parent is pid, zombies included.
        static std::vector<pid_t> ChildrenOf(pid_t parent)
        {
            std::vector<pid_t> children;
            for (const fs::directory_entry& entry : fs::directory_iterator("/proc"))
            {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                std::ifstream in((entry.path() / "stat").string());
                std::string stat;
                std::getline(in, stat);
                const std::size_t close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                char state = 0;
                long ppid = 0;
                if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
                    children.push_back(static_cast<pid_t>(std::stol(name)));
            }
            return children;
        }

        // Collects every child of this process that ends within the limit (pid to exit code), and
        // stops early once no child is left. Call only when no ChildProcess is still running: this
        // waits for any child.
        static std::map<pid_t, int> ReapOrphans(int limitMs)
        {
            std::map<pid_t, int> reaped;
            const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                int status = 0;
                const pid_t pid = ::waitpid(-1, &status, WNOHANG);
                if (pid > 0)
                {
                    reaped[pid] = CodeOf(status);
                    continue;
                }
                if ((pid < 0 && errno == ECHILD) || Clock::now() > deadline)
                    return reaped;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }

        TestSupport::ScratchDir m_scratch;
        TestSupport::EnvVarScope m_home;
        TestSupport::EnvVarScope m_data;
    };

    // ---- Shared-memory transport ----

    // The plug-in's side of a segment played by this process: it serves the segment and, once the
    // media host is attached, sends the bytes that the case chooses.
    class FakeShmPeer
    {
    public:
        using Proto = MbProtocol::MbProto<1, DiagEntries::ShmTest::RequestList, DiagEntries::ShmTest::RespList>;

        FakeShmPeer(const std::string& name, std::function<Utils::ByteArray(Proto&)> makeBytes)
            : m_thread("FakeShmPeer", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "FakeShmPeer"),
              m_makeBytes(std::move(makeBytes))
        {
            iCore::MsgThreadFnBlocked(m_thread, [this, name]() {
                m_proto.emplace(
                    true, m_log, [this](const Utils::ByteArray& bytes) { m_link->Send(bytes); },
                    [](const MbProtocol::Packet&) { return true; });
                QtSharedMemTransp::ServerProfile profile;
                profile.name = std::wstring(name.begin(), name.end());
                profile.callback = [this](const QtSharedMemTransp::Event& e) {
                    if (std::holds_alternative<QtSharedMemTransp::Event::StateChanged>(e.AsVariant()) &&
                        m_link->GetStatus().state == QtSharedMemTransp::Status::Connected)
                    {
                        const Utils::ByteArray bytes = m_makeBytes(*m_proto);
                        if (!bytes.IsEmpty())
                            m_link->Send(bytes);
                    }
                };
                m_link = QtSharedMemTransp::CreateServer(profile);
            });
        }

        ~FakeShmPeer()
        {
            iCore::MsgThreadFnBlocked(m_thread, [this]() {
                m_link.reset();
                m_proto.reset();
            });
        }

    private:
        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        std::function<Utils::ByteArray(Proto&)> m_makeBytes;
        std::optional<Proto> m_proto;
        std::unique_ptr<QtSharedMemTransp::ITransp> m_link;
    };

    // One side of a running pair is killed: the other sees the link go, and the run, in which every
    // packet came in sequence, passes.
    class SharedMemPair : public DiagRun, public testing::WithParamInterface<bool>
    {
    };

    TEST_P(SharedMemPair, PeerKilledEndsTheOtherSideAsPassed)
    {
        const bool killServer = GetParam();
        TestSupport::SharedSegmentSweep sweep(UniqueName("OxDiagShm"));
        TestSupport::EnvVarScope stats("OX_DIAG_SHM_STATS_MS", std::string("100"));
        auto server = Start({"SharedMemTranspTest", "true", sweep.Name()});
        ASSERT_TRUE(server->ReadLineStartingWith("server on segment", c_eventMs));
        auto client = Start({"SharedMemTranspTest", "false", sweep.Name()});
        ASSERT_TRUE(client->ReadLineStartingWith("state: Connected", c_eventMs));
        ASSERT_TRUE(server->ReadLineStartingWith("state: Connected", c_eventMs));
        // Packets went both ways before the kill.
        ASSERT_TRUE(client->ReadLineStartingWith("recv packets", c_eventMs));
        ASSERT_TRUE(server->ReadLineStartingWith("recv packets", c_eventMs));

        TestSupport::ChildProcess& victim = killServer ? *server : *client;
        TestSupport::ChildProcess& survivor = killServer ? *client : *server;
        ASSERT_TRUE(victim.Signal(SIGKILL));
        EXPECT_EQ(128 + SIGKILL, ExitCode(victim));

        const std::vector<std::string> lines = RestOfOutput(survivor);
        EXPECT_TRUE(Contains(lines, "state: Disconnected")) << Joined(lines);
        EXPECT_FALSE(Contains(lines, "Recv wrong num")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, "end: passed")) << Joined(lines);
        EXPECT_EQ(0, ExitCode(survivor));
    }

    INSTANTIATE_TEST_SUITE_P(Kill, SharedMemPair, testing::Values(true, false),
                             [](const testing::TestParamInfo<bool>& info) {
                                 return info.param ? std::string("Server") : std::string("Client");
                             });

    // A server stopped by SIGTERM or SIGINT ends as after a key: its segment goes with it, so that
    // a run with the same name can follow.
    TEST_F(DiagRun, SharedMemServerStoppedBySignalRemovesItsSegment)
    {
        for (const int signal : {SIGTERM, SIGINT})
        {
            SCOPED_TRACE(signal);
            TestSupport::SharedSegmentSweep sweep(UniqueName("OxDiagShmSig"));
            // As the link's client attaches, without a lock: a QSharedMemory's attach once the
            // server has gone makes a lock of its own, whose key may be another program's held
            // semaphore's, and waits on it.
            const std::wstring key = Utils::Utf8ToWstring(sweep.Name());
            const auto segmentExists = [&key]() {
                std::wstring error;
                return QtSharedMemTransp::AttachedSegment::Attach(key, error) != nullptr;
            };
            // The server says so once its segment is made.
            std::unique_ptr<TestSupport::ChildProcess> server = Start({"SharedMemTranspTest", "true", sweep.Name()});
            ASSERT_TRUE(server->ReadLineStartingWith("server on segment", c_eventMs));
            ASSERT_TRUE(segmentExists()) << Joined(RestOfOutput(*server, 2000));
            ASSERT_TRUE(server->Signal(signal));
            const std::vector<std::string> lines = RestOfOutput(*server);
            EXPECT_TRUE(Contains(lines, "signal " + std::to_string(signal))) << Joined(lines);
            // No client came: not passed, but a normal end.
            EXPECT_EQ(1, ExitCode(*server)) << Joined(lines);
            EXPECT_FALSE(segmentExists());
        }
    }

    TEST_F(DiagRun, SharedMemPeerOutOfSequenceFailsTheRun)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueName("OxDiagShm"));
        FakeShmPeer peer(sweep.Name(), [](FakeShmPeer::Proto& proto) {
            // The first packet must be number 0. The endpoint sends it itself: nothing more to send.
            DiagEntries::ShmTest::TestPacket packet;
            packet.m_packetNum = 5;
            packet.m_payload = Utils::ByteArray(std::size_t{819}, 7);
            proto.Send(1, 1, packet);
            return Utils::ByteArray();
        });
        auto client = Start({"SharedMemTranspTest", "false", sweep.Name()});
        const std::vector<std::string> lines = RestOfOutput(*client);
        EXPECT_TRUE(Contains(lines, "Recv wrong num 5, excpected 0")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, "end: failed")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*client));
    }

    TEST_F(DiagRun, SharedMemGarbageFromPeerFailsTheRunWithoutCrash)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueName("OxDiagShm"));
        FakeShmPeer peer(sweep.Name(), [](FakeShmPeer::Proto&) { return Utils::ByteArray(std::size_t{64}, 0xA5); });
        auto client = Start({"SharedMemTranspTest", "false", sweep.Name()});
        const std::vector<std::string> lines = RestOfOutput(*client);
        EXPECT_TRUE(Contains(lines, "bad data from peer")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*client));
    }

    TEST_F(DiagRun, SharedMemClientWithoutSegmentFails)
    {
        TestSupport::SharedSegmentSweep sweep(UniqueName("OxDiagShm"));
        auto client = Start({"SharedMemTranspTest", "false", sweep.Name()});
        const std::vector<std::string> lines = RestOfOutput(*client);
        EXPECT_TRUE(Contains(lines, "state: Error; ")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*client));
    }

    TEST_F(DiagRun, SharedMemUnusableArgumentsAreRefused)
    {
        const std::vector<std::vector<std::string>> cases = {
            {}, {"true"}, {"true", "a", "b"}, {"yes", "name"}, {"true", ""}};
        for (const std::vector<std::string>& args : cases)
        {
            std::vector<std::string> all = {"SharedMemTranspTest"};
            all.insert(all.end(), args.begin(), args.end());
            auto run = Start(all);
            const std::vector<std::string> lines = RestOfOutput(*run);
            EXPECT_TRUE(Contains(lines, "usage: boolIsServer memName")) << Joined(lines);
            EXPECT_EQ(2, ExitCode(*run)) << Joined(lines);
        }
    }

    // ---- Wait loop ----

    TEST_F(DiagRun, WaitLoopChildEndsWhenItsParentEnds)
    {
        TestSupport::EnvVarScope parentMs("OX_DIAG_WAITLOOP_PARENT_MS", std::string("1500"));
        TestSupport::EnvVarScope childMs("OX_DIAG_WAITLOOP_CHILD_MS", std::string("20000"));
        auto parent = Start({"iCoreWaitLoop"});
        const std::string prefix = "child started, pid ";
        const std::string waitingLine = "Start waiting iCoreWaitLoop";
        // Parent and child write to the same output, and the child's line may come first: the
        // parent writes the child's pid only once its start has returned.
        std::optional<std::string> started;
        bool waiting = false;
        std::vector<std::string> seen;
        const auto deadline = Clock::now() + std::chrono::milliseconds(c_eventMs);
        while (!started && Clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const std::optional<std::string> line = parent->ReadLine(static_cast<int>(left.count()) + 1);
            if (!line)
            {
                break;
            }
            seen.push_back(*line);
            if (line->rfind(prefix, 0) == 0)
            {
                started = line;
            }
            waiting = waiting || line->rfind(waitingLine, 0) == 0;
        }
        ASSERT_TRUE(started) << Joined(seen);
        const pid_t childPid = static_cast<pid_t>(std::stol(started->substr(prefix.size())));
        // The child learns who its parent is early in its start-up, which on a loaded machine can
        // outlast the parent's run time: the parent stays stopped until the child waits, and ends
        // once continued.
        ASSERT_TRUE(parent->Signal(SIGSTOP));
        waiting = waiting || parent->ReadLineStartingWith(waitingLine, c_eventMs).has_value();
        ASSERT_TRUE(parent->Signal(SIGCONT));
        ASSERT_TRUE(waiting) << Joined(seen);
        const std::vector<std::string> lines = RestOfOutput(*parent);
        EXPECT_TRUE(Contains(lines, "Break by 'Parent' event")) << Joined(lines);
        EXPECT_FALSE(Contains(lines, "Self exit!")) << Joined(lines);
        EXPECT_EQ(0, ExitCode(*parent));

        const std::map<pid_t, int> orphans = ReapOrphans(c_eventMs);
        ASSERT_EQ(1u, orphans.count(childPid));
        EXPECT_EQ(0, orphans.at(childPid));
    }

    TEST_F(DiagRun, WaitLoopChildWithoutEventFailsAtItsLimit)
    {
        TestSupport::EnvVarScope childMs("OX_DIAG_WAITLOOP_CHILD_MS", std::string("300"));
        // Its parent, this process, outlives it.
        auto child = Start({"iCoreWaitLoop", "ChildProc"});
        const std::vector<std::string> lines = RestOfOutput(*child);
        EXPECT_TRUE(Contains(lines, "Self exit!")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*child));
    }

    TEST_F(DiagRun, WaitLoopChildEndsWhenTheNamedMutexIsReleased)
    {
        TestSupport::EnvVarScope childMs("OX_DIAG_WAITLOOP_CHILD_MS", std::string("20000"));
        const std::string name = UniqueName("OxDiagWl");
        Platform::NamedMutexEx mutex(name, Platform::NamedMutexMode::Create);
        ASSERT_TRUE(mutex.lock());
        auto child = Start({"iCoreWaitLoop", "ChildMutex", name});
        ASSERT_TRUE(child->ReadLineStartingWith("Start waiting iCoreWaitLoop", c_eventMs));
        ASSERT_TRUE(mutex.unlock());
        const std::vector<std::string> lines = RestOfOutput(*child);
        EXPECT_TRUE(Contains(lines, "Break by 'Mutex' event")) << Joined(lines);
        EXPECT_EQ(0, ExitCode(*child));
    }

    TEST_F(DiagRun, WaitLoopUnusableArgumentsFail)
    {
        struct Case
        {
            std::vector<std::string> args;
            std::string line;
            int code;
        };
        const std::vector<Case> cases = {
            {{"iCoreWaitLoop", "childproc"}, "unknown launch type 'childproc'", 2},
            {{"iCoreWaitLoop", "ChildMutex", UniqueName("OxDiagNoSuch")}, "Can't wait: ", 1},
        };
        for (const Case& c : cases)
        {
            auto run = Start(c.args);
            const std::vector<std::string> lines = RestOfOutput(*run);
            EXPECT_TRUE(Contains(lines, c.line)) << Joined(lines);
            // Messages without stack traces.
            EXPECT_FALSE(Contains(lines, "[0x")) << Joined(lines);
            EXPECT_EQ(c.code, ExitCode(*run)) << Joined(lines);
        }
    }

    // ---- What every entry shares ----

    // A config.ini that does not load ends every entry the same way: one line naming the entry,
    // and the set-up's exit code, not a halt.
    TEST_F(DiagRun, EntriesEndWithThreeWhenConfigIniDoesNotLoad)
    {
        TestSupport::WriteFile(Bin() / "config.ini", "MaxLogsFiles=many\n");
        const std::vector<std::vector<std::string>> cases = {
            {"VMwareTestProcExe", "TRUE"}, {"TestProcExeZombie"},      {"iCoreWaitLoop"},
            {"SharedMemTranspTest", "1", UniqueName("OxDiagCfg")}, {"VMwareTestElf", "true", "/bin/true"},
            {"WebSocketServer"},           {"WebSockMainTest"},
        };
        for (const std::vector<std::string>& args : cases)
        {
            auto run = Start(args);
            const std::vector<std::string> lines = RestOfOutput(*run);
            EXPECT_EQ(3, ExitCode(*run)) << args[0] << ":\n" << Joined(lines);
        }
    }

    // With no terminal to press a key on, the entries that wait for one end at a limit (the
    // WebSocket entries: WsEntries_test).
    TEST_F(DiagRun, EntriesWaitingForAKeyEndWhenNoKeyCanCome)
    {
        const TestSupport::EnvVarScope limit("OX_DIAG_UNATTENDED_MS", std::string("300"));
        struct Case
        {
            std::vector<std::string> args;
            std::string line;
            int code;
        };
        const std::vector<Case> cases = {
            // A server that no client joined has not passed.
            {{"SharedMemTranspTest", "1", UniqueName("OxDiagAlone")}, "run time over", 1},
        };
        for (const Case& c : cases)
        {
            auto run = Start(c.args);
            const std::vector<std::string> lines = RestOfOutput(*run);
            EXPECT_TRUE(Contains(lines, c.line)) << c.args[0] << ":\n" << Joined(lines);
            EXPECT_EQ(c.code, ExitCode(*run)) << c.args[0] << ":\n" << Joined(lines);
        }
    }

    // ---- Process execution ----

    TEST_F(DiagRun, ProcExeStartsAWaitingCopyOfItself)
    {
        TestSupport::EnvVarScope hold("OX_DIAG_PROCEXE_HOLD_MS", std::string("300"));
        auto starter = Start({"VMwareTestProcExe"});
        EXPECT_EQ(0, ExitCode(*starter));
        // The copy ("VMwareTestProcExe true") waits its own hold and passes; when it outlived its
        // starter it comes back here.
        for (const auto& orphan : ReapOrphans(c_eventMs))
            EXPECT_EQ(0, orphan.second) << orphan.first;
        EXPECT_TRUE(ChildrenOf(::getpid()).empty());
    }

    TEST_F(DiagRun, ProcExeOutcomeFollowsTheStartedProgram)
    {
        TestSupport::EnvVarScope hold("OX_DIAG_PROCEXE_HOLD_MS", std::string("1000"));
        const std::vector<std::pair<std::string, int>> cases = {
            {"/bin/true", 0},
            {"/bin/false", 1},  // ended with a non-zero code
            {(Scratch() / "no-such-program").string(), 2},
        };
        for (const auto& c : cases)
        {
            auto run = Start({"VMwareTestProcExe", c.first});
            EXPECT_EQ(c.second, ExitCode(*run)) << c.first;
        }
    }

    TEST_F(DiagRun, ZombieStarterCollectsBothChildren)
    {
        TestSupport::EnvVarScope child("OX_DIAG_ZOMBIE_CHILD_MS", std::string("200"));
        TestSupport::EnvVarScope parent("OX_DIAG_ZOMBIE_PARENT_MS", std::string("400"));
        auto starter = Start({"TestProcExeZombie"});
        EXPECT_EQ(0, ExitCode(*starter));
        // The starter collected both ends itself: no child of it came back here, ended or not.
        EXPECT_TRUE(ReapOrphans(0).empty());
        EXPECT_TRUE(ChildrenOf(::getpid()).empty());
    }

    // ---- Named mutex ----

    class NamedMutexRun : public DiagRun
    {
    protected:
        NamedMutexRun() : m_nameScope("OX_DIAG_NAMEDMUTEX_NAME", m_name) {}
        // A killed owner leaves the system-wide name behind.
        ~NamedMutexRun() override { ::sem_unlink(("/" + m_name).c_str()); }

        // True once some process holds the mutex; false when `over` answers true first, or at the
        // limit.
        bool WaitUntilTaken(const std::function<bool()>& over = []() { return false; }) const
        {
            sem_t* const sem = ::sem_open(("/" + m_name).c_str(), 0);
            if (sem == SEM_FAILED)
                return false;
            bool taken = false;
            TestSupport::PollUntil(
                [&]() {
                    int value = -1;
                    taken = ::sem_getvalue(sem, &value) == 0 && value == 0;
                    return taken || over();
                },
                std::chrono::milliseconds(c_eventMs));
            ::sem_close(sem);
            return taken;
        }

        const std::string m_name = UniqueName("OxDiagNm");
        TestSupport::EnvVarScope m_nameScope;
    };

    TEST_F(NamedMutexRun, ContenderGetsTheMutexOnceTheOwnerReleasesIt)
    {
        TestSupport::EnvVarScope hold("OX_DIAG_NAMEDMUTEX_HOLD_MS", std::string("500"));
        TestSupport::EnvVarScope wait("OX_DIAG_NAMEDMUTEX_WAIT_MS", std::string("20000"));
        // The name is made here, so that it outlives the owner's run: the owner removes a name only
        // when it made it, and a contender slow to start would otherwise find none.
        Platform::NamedMutexEx keeper(m_name, Platform::NamedMutexMode::Create);
        auto owner = Start({"NamedMutexTest"});
        ASSERT_EQ("lock...", owner->ReadLine(c_eventMs).value_or("(none)"));
        // "lock..." comes just before the owner takes the mutex for its hold: the contender starts
        // once it is taken. A starved test may see the hold only after it has ended; the contender
        // then takes the mutex at once, which is no fault either.
        std::optional<std::string> ownerEnd;
        const bool taken = WaitUntilTaken([&]() {
            ownerEnd = owner->ReadLine(1);
            return ownerEnd.has_value();
        });
        ASSERT_TRUE(taken || ownerEnd);
        auto contender = Start({"NamedMutexTest", "x"});
        EXPECT_EQ("try lock...", contender->ReadLine(c_eventMs).value_or("(none)"));
        EXPECT_EQ("got it!", contender->ReadLine(c_eventMs).value_or("(none)"));
        EXPECT_EQ(0u, contender->ReadLine(c_eventMs).value_or("(none)").rfind("Ticks: ", 0));
        if (!ownerEnd)
            ownerEnd = owner->ReadLine(c_eventMs);
        EXPECT_EQ(0u, ownerEnd.value_or("(none)").rfind("Ticks: ", 0));
        EXPECT_EQ(0, ExitCode(*contender));
        EXPECT_EQ(0, ExitCode(*owner));
    }

    TEST_F(NamedMutexRun, OwnerKilledWhileHoldingLeavesTheContenderToItsLimit)
    {
        TestSupport::EnvVarScope hold("OX_DIAG_NAMEDMUTEX_HOLD_MS", std::string("60000"));
        TestSupport::EnvVarScope wait("OX_DIAG_NAMEDMUTEX_WAIT_MS", std::string("300"));
        auto owner = Start({"NamedMutexTest"});
        ASSERT_EQ("lock...", owner->ReadLine(c_eventMs).value_or("(none)"));
        // "lock..." comes just before the owner takes the mutex for its hold.
        ASSERT_TRUE(WaitUntilTaken());
        ASSERT_TRUE(owner->Signal(SIGKILL));
        EXPECT_EQ(128 + SIGKILL, ExitCode(*owner));
        auto contender = Start({"NamedMutexTest", "x"});
        const std::vector<std::string> lines = RestOfOutput(*contender);
        EXPECT_TRUE(Contains(lines, "lock timeout after 300 ms")) << Joined(lines);
        EXPECT_FALSE(Contains(lines, "got it!")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*contender));
    }

    TEST_F(NamedMutexRun, ContenderWithoutOwnerFails)
    {
        auto contender = Start({"NamedMutexTest", "x"});
        const std::vector<std::string> lines = RestOfOutput(*contender);
        EXPECT_TRUE(Contains(lines, "no mutex: ")) << Joined(lines);
        // The message alone: neither location nor stack trace.
        EXPECT_EQ(1u, lines.size()) << Joined(lines);
        EXPECT_FALSE(Contains(lines, "[0x")) << Joined(lines);
        EXPECT_EQ(1, ExitCode(*contender));
    }

    // ---- Launcher ----

    TEST_F(DiagRun, LauncherReportsStartAndOutcome)
    {
        TestSupport::EnvVarScope wait("OX_DIAG_LAUNCHER_WAIT_MS", std::string("1500"));
        struct Case
        {
            std::vector<std::string> args;
            std::string report;  // the start of the "StartTestProc: " line
            int code;
        };
        const std::string missing = (Scratch() / "no-such-program").string();
        const std::vector<Case> cases = {
            {{"false", "/bin/sh", "-c", "echo hi; exit 0"}, "StartTestProc: true, ", 0},
            {{"0", "/bin/sh", "-c", "echo hi; exit 3"}, "StartTestProc: true, ", 1},
            {{"false", "/bin/sh", "-c", "kill -9 $$"}, "StartTestProc: true, ", 1},
            {{"false", "/bin/sleep", "30"}, "StartTestProc: true, ", 1},  // not ended in time
            {{"false", missing}, "StartTestProc: false, 0", 1},
            {{"true", "/bin/sh", "-c", "exit 0"}, "StartTestProc: true, ", 0},
            {{"1", missing}, "StartTestProc: false, 0", 1},
        };
        for (const Case& c : cases)
        {
            std::vector<std::string> all = {"VMwareTestElf"};
            all.insert(all.end(), c.args.begin(), c.args.end());
            auto run = Start(all);
            const std::vector<std::string> lines = RestOfOutput(*run);
            ASSERT_EQ(1u, lines.size()) << Joined(lines);
            EXPECT_EQ(0u, lines[0].rfind(c.report, 0)) << lines[0];
            if (c.report == "StartTestProc: true, ")
            {
                EXPECT_GT(std::stol(lines[0].substr(c.report.size())), 0) << lines[0];
            }
            EXPECT_EQ(c.code, ExitCode(*run)) << c.args[1];
        }
        (void)ReapOrphans(c_eventMs);
    }

    TEST_F(DiagRun, LauncherStartsTheDefaultLauncherDetached)
    {
        // The application's data folder: the data home, then the program's name.
        const fs::path launcher =
            Scratch() / "share" / "mediahost" / "OxAppVdiModule" / "VMware" / "JsLauncher" / "launcher";
        fs::create_directories(launcher.parent_path());
        // It leaves a mark in its own folder, its working directory.
        TestSupport::WriteFile(launcher, "#!/bin/sh\necho started > mark\n");
        ASSERT_EQ(0, ::chmod(launcher.c_str(), 0755));
        auto run = Start({"VMwareTestElf"});
        const std::optional<std::string> report = run->ReadLineStartingWith("StartTestProc: ", c_eventMs);
        ASSERT_TRUE(report);
        EXPECT_EQ(0u, report->rfind("StartTestProc: true, ", 0)) << *report;
        EXPECT_EQ(0, ExitCode(*run));
        (void)ReapOrphans(c_eventMs);
        EXPECT_TRUE(fs::exists(launcher.parent_path() / "mark"));
    }

    TEST_F(DiagRun, LauncherRefusesAFirstArgumentThatIsNoBoolean)
    {
        auto run = Start({"VMwareTestElf", "yes", "/bin/true"});
        const std::vector<std::string> lines = RestOfOutput(*run);
        EXPECT_TRUE(Contains(lines, "usage: VMwareTestElf")) << Joined(lines);
        EXPECT_EQ(2, ExitCode(*run));
    }

    // ---- Self-tests without peers ----

    TEST_F(DiagRun, TaggedValueAndCrossThreadSelfTestsPassSilently)
    {
        for (const std::string& entry : {std::string("TaggedValueTest"), std::string("CtRefTest")})
        {
            auto run = Start({entry, "ignored"});
            const std::vector<std::string> lines = RestOfOutput(*run);
            EXPECT_TRUE(lines.empty()) << entry << ":\n" << Joined(lines);
            EXPECT_EQ(0, ExitCode(*run)) << entry;
        }
    }
    // ---- The crash tester ----

    TEST_F(DiagRun, CrasherEntryPrintsItsHelpOrCrashesWithAReport)
    {
        auto help = Start({"CrasherEntry"});
        const std::vector<std::string> lines = RestOfOutput(*help);
        EXPECT_TRUE(Contains(lines, "Extra args: crash_type [thread_name]")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, "  'iCore'")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, "  DoubleOutOfMem")) << Joined(lines);
        EXPECT_EQ(255, ExitCode(*help));

        auto crash = Start({"CrasherEntry", "Assert"});
        EXPECT_EQ(128 + SIGTERM, ExitCode(*crash));
        std::vector<fs::path> reports;
        for (fs::recursive_directory_iterator it(Scratch() / "share"), end; it != end; ++it)
        {
            if (it->path().extension() == ".crash")
                reports.push_back(it->path());
        }
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ("CrashReports", reports[0].parent_path().parent_path().filename().string()) << reports[0];
        const std::string report = Utils::ReadWholeFile(reports[0]);
        EXPECT_NE(std::string::npos, report.find("[cr-section-attach-log]\n")) << report;
    }
}  // namespace DiagProcEntriesTest
