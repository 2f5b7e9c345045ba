// The bridge's start-up by link kind: the start delay, the two profiles, and the bridge over a real
// local link whose client, the media host's end, is played by the test process.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <list>
#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "OxNet/HostAddr.h"
#include "OxNet/NetThread.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "Platform/PlatformClock.h"
#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/RestoreScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "TestSupport/SysvObjects.h"
#include "Utils/ExeName.h"
#include "Utils/FuncRAII.h"
#include "Utils/StringUtils.h"
#include "VMware/Client/VMwareExecDetail.h"
#include "VdiCommon/PluginBridge/tests/PluginBridgeTestSupport.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace VMwareExecTests
{
    namespace fs = boost::filesystem;
    using namespace PluginBridgeTest;
    using MbcAdapterTest::Text;
    using StlTest::WaitFor;
    namespace detail = VMware::Client::detail;
    namespace Sysv = TestSupport::Sysv;

    bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The plug-in's folder, with a media host in it that the tests never really start; a
    // PluginRecord names a file in it as the executable.
    const fs::path& PluginDir()
    {
        static TestSupport::ScratchDir s_dir("vmwareexec");
        static const bool s_init = [] {
            std::ofstream((s_dir.Path() / "mediahost").string()) << "x";
            return true;
        }();
        (void)s_init;
        return s_dir.Path();
    }

    struct PluginRecord
    {
        TestSupport::ExeNameScope exe{TestSupport::StandInExe(PluginDir() / "libvchbridge.so")};
    };

    TEST(VMwareExecDelay, TheStartDelayIsANonNegativeWholeNumberOrNothing)
    {
        StlTest::LogCapture capture;
        StlTest::TestLog log;
        struct Case
        {
            boost::optional<std::string> text;
            boost::optional<int> delay;
            bool error;
        };
        const std::vector<Case> cases = {
            {boost::none, boost::none, false}, {std::string("0"), 0, false},      {std::string("250"), 250, false},
            {std::string("abc"), boost::none, true}, {std::string("-1"), boost::none, true},
            {std::string(""), boost::none, true},    {std::string("99999999999"), boost::none, true},
        };
        const auto errors = [&]() {
            const std::vector<std::wstring> lines = capture.Lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
                return line.find(L"Error|") != std::wstring::npos && line.find(L"PluginDelayMs '") != std::wstring::npos;
            });
        };
        for (const Case& c : cases)
        {
            const auto before = errors();
            EXPECT_EQ(c.delay, detail::StartDelayMs(c.text, log.log)) << (c.text ? *c.text : "<none>");
            EXPECT_EQ(c.error ? before + 1 : before, errors()) << (c.text ? *c.text : "<none>");
        }
    }

    // A channel transport that never comes: the bridge's channel side stays in FatalError.
    VdiCommon::CreateLowLevelTransportFn NoChannel()
    {
        return [](const VdiCommon::LlEnvToCreate&) { return std::unique_ptr<VdiCommon::ILowLevelTransport>(); };
    }

    TEST(VMwareExecStart, DelayRecordsOnlyWithTheKeyAndTheNetworkThreadGoesLast)
    {
        // The start's end shuts the network thread down for good; the process's later tests get a
        // network thread of their own.
        const TestSupport::AtScopeEnd newNetThread([] { OxNet::NetThread::ManualShutdown(true); });
        StlTest::LogCapture capture;
        std::vector<int> slept;
        detail::ExecInput input;
        input.type = PelionVdi::Common::Tcp;
        input.createChannelTransport = NoChannel();
        input.sleepMs = [&](int ms) { slept.push_back(ms); };
        OxNet::NetThread::Instance();  // in use before the start, as the plug-in's links make it

        auto started = detail::Exec(input);
        std::vector<std::wstring> lines = capture.Lines();
        const auto has = [&](const std::wstring& part) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::wstring& l) { return l.find(part) != std::wstring::npos; });
        };
        EXPECT_TRUE(has(L"Hello world from the plugin No Qt init"));
        EXPECT_TRUE(has(L"Run TCP socket transport"));
        EXPECT_FALSE(has(L"Delay"));
        EXPECT_TRUE(slept.empty());
        started.reset();

        input.delayText = std::string("0");
        input.type = PelionVdi::Common::SharedMemory;
        started = detail::Exec(input);
        lines = capture.Lines();
        EXPECT_TRUE(has(L"Delay: 0"));
        EXPECT_TRUE(has(L"Delay completed"));
        EXPECT_TRUE(has(L"Run shared memory transport"));
        EXPECT_EQ(std::vector<int>{0}, slept);

        // The bridge goes first, then the process's network thread, which cannot come back.
        started.reset();
        EXPECT_THROW(OxNet::NetThread::Instance(), RUV::Exception);
    }

    // Runs one profile's server factory and launcher on a message thread, as the bridge does.
    class ProfileTest : public ::testing::Test
    {
    protected:
        ProfileTest() : thread("ProfTest", Platform::Thread::NormalPriority, true, true, 0) {}

        // The address the server factory gave, and the arguments the launcher started with.
        std::pair<std::string, std::list<std::wstring>> Run(PelionVdi::Common::ClientTransportType type)
        {
            std::list<std::wstring> args;
            std::wstring path;
            const auto prof = detail::MakeProfile(type, NoChannel(),
                                                  [&](const std::wstring& p, const std::list<std::wstring>& a,
                                                      const QProcessEnvironment&) {
                                                      path = p;
                                                      args = a;
                                                      return Platform::ProcExecResult{L"not started", nullptr, 0};
                                                  });
            std::string address;
            iCoreTest::RunOn(thread, [&]() {
                PluginBridgeProf::ServerTransp server = prof.m_createServer(log.log, owner);
                address = server.m_address;
                EXPECT_TRUE(server.m_transp);
                EXPECT_NE(TranspState::FatalError, server.m_transp->GetState().state);
                // A media host that could not be started gives nothing.
                EXPECT_FALSE(prof.m_launchClient(log.log, address, {}));
                server.m_transp.reset();
            });
            EXPECT_EQ((PluginDir() / "mediahost").wstring(), path);
            return {address, args};
        }

        PluginRecord record;
        StlTest::LogCapture capture;
        StlTest::TestLog log;
        MbcAdapterTest::OwnerRecorder owner;
        iCore::MsgThread thread;
    };

    TEST_F(ProfileTest, SharedMemoryGivesATickNamedSegmentAndThatNameToTheMediaHost)
    {
        const auto [address, args] = Run(PelionVdi::Common::SharedMemory);
        TestSupport::SharedSegmentSweep sweep(address);
        const std::string prefix = "RuDodUvAvo";
        const std::string tick = address.substr(std::min(prefix.size(), address.size()));
        EXPECT_EQ(0u, address.find(prefix)) << address;
        EXPECT_TRUE(!tick.empty() && tick.size() <= 10 &&
                    tick.find_first_not_of("0123456789") == std::string::npos)
            << address;
        EXPECT_EQ((std::list<std::wstring>{std::wstring(address.begin(), address.end())}), args);
    }

    TEST_F(ProfileTest, TcpGivesAFreshPortOnLoopbackAndItsAddressToTheMediaHost)
    {
        const auto [address, args] = Run(PelionVdi::Common::Tcp);
        const int port = std::stoi(address);
        EXPECT_GT(port, 0);
        EXPECT_EQ((std::list<std::wstring>{L"127.0.0.1:" + std::to_wstring(port)}), args);
    }

    // A TCP local side serves the media host its launcher started, and only it: another process that
    // connects before the launch (its connection waits for the media host to be named) is closed
    // unread; the started process (a shell in the media host's place, given the same argument) is
    // served.
    TEST_F(ProfileTest, ATcpLocalSideServesOnlyTheMediaHostItsLauncherStarted)
    {
        const auto prof = detail::MakeProfile(
            PelionVdi::Common::Tcp, NoChannel(),
            [](const std::wstring&, const std::list<std::wstring>& args, const QProcessEnvironment& env) {
                Platform::ProcExecOptions options;
                options.m_stdinFromDevNull = true;
                // "127.0.0.1:<port>", as the media host gets it.
                return Platform::ExecuteProcess(
                    L"/bin/bash",
                    {L"-c", L"a=$0; exec 3<>/dev/tcp/${a%:*}/${a##*:} || exit 1; printf media >&3; read -r _ <&3",
                     args.front()},
                    env, options);
            });
        std::unique_ptr<MediaBridgeControl::IMbcTransp> server;
        std::unique_ptr<Utils::IVirtualDestroy> host;
        // Both go on the thread that made them, however the test ends.
        const Utils::FuncRAII release([&]() {
            iCoreTest::RunOn(thread, [&]() {
                server.reset();
                host.reset();
            });
        });
        std::string address;
        iCoreTest::RunOn(thread, [&]() {
            PluginBridgeProf::ServerTransp made = prof.m_createServer(log.log, owner);
            server = std::move(made.m_transp);
            owner.transport = server.get();
            address = made.m_address;
        });
        TestSupport::ChildProcess early({"/bin/bash", "-c",
                                         "exec 3<>/dev/tcp/127.0.0.1/" + address +
                                             " || exit 1; echo connected; n=$(cat <&3 | wc -c); echo \"read $n\""});
        ASSERT_EQ("connected", early.ReadLine(30000).value_or("none"));
        iCoreTest::RunOn(thread, [&]() { host = prof.m_launchClient(log.log, address, {}); });
        ASSERT_TRUE(host);
        ASSERT_TRUE(WaitFor([&]() { return owner.Count("Connected") == 1; }));
        ASSERT_TRUE(WaitFor([&]() { return owner.Stream() == Text("media"); }));
        EXPECT_EQ("read 0", early.ReadLine(30000).value_or("none")) << "closed by the server, unanswered";
        EXPECT_EQ(1u, owner.Count("Connected"));
    }

    // The bridge between the in-memory channel and a real local link, the test process being the
    // media host at the link's other end.
    class RealLinkTest : public ::testing::TestWithParam<PelionVdi::Common::ClientTransportType>
    {
    protected:
        RealLinkTest()
            : hosted(log.log),
              mediaHostThread("MediaHost", Platform::Thread::NormalPriority, true, true, 0),
              launches(std::make_shared<Launches>())
        {
        }

        ~RealLinkTest() override
        {
            iCoreTest::RunOn(mediaHostThread, [&]() { link.reset(); });
            bridge.reset();
            hosted.end.Destroy();
        }

        // Starts the bridge (its profile as tune leaves it) and connects the test's end to the first
        // local side, as the media host the bridge launched.
        void StartAndAttach(const std::function<void(PluginBridgeProf&)>& tune = {})
        {
            PluginBridgeProf prof = detail::MakeProfile(GetParam(), NoChannel(), {}, hostPeer);
            prof.m_createChannel = hosted.ChannelFactory();
            prof.m_launchClient = launches->Factory();
            if (tune)
            {
                tune(prof);
            }
            bridge = VdiCommon::PluginBridge::ExecPluginBridge(prof);
            ASSERT_TRUE(WaitFor([&]() { return launches->Count() == 1; }));
            hostPeer->Set(static_cast<std::int64_t>(::getpid()));
            const std::string address = launches->Addresses()[0];
            iCoreTest::RunOn(mediaHostThread, [&]() {
                if (GetParam() == PelionVdi::Common::Tcp)
                {
                    link = MediaBridgeControl::CreateTcpClientTransp(log.log, OxNet::HostAddr("127.0.0.1", std::stoi(address)),
                                                                     mediaHost);
                }
                else
                {
                    sweep = std::make_unique<TestSupport::SharedSegmentSweep>(address);
                    link = std::make_unique<MediaBridgeControl::ShMemTransp>(log.log, address, mediaHost, false);
                }
                mediaHost.transport = link.get();
            });
            ASSERT_TRUE(WaitFor([&]() { return mediaHost.Count("Connected") == 1; }));
            // The bridge has seen it too.
            ASSERT_TRUE(WaitFor([&]() {
                return HasLine(capture.NodeLines("Bridge_to_prc"), L"Info|OnStateChanged, TcpServer: Connected");
            }));
        }

        PluginRecord record;
        StlTest::LogCapture capture;
        StlTest::TestLog log;
        HostedSide hosted;
        iCore::MsgThread mediaHostThread;
        MbcAdapterTest::OwnerRecorder mediaHost;
        std::unique_ptr<TestSupport::SharedSegmentSweep> sweep;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> link;
        std::shared_ptr<Launches> launches;
        // The process a TCP local side serves: this one, named as a launcher names its media host.
        OxNet::PeerRootPtr hostPeer = std::make_shared<OxNet::PeerRoot>();
        std::unique_ptr<Utils::IVirtualDestroy> bridge;
    };

    TEST_P(RealLinkTest, PacketsCrossBothWaysUnchanged)
    {
        StartAndAttach();
        Bytes down;
        for (const Bytes& packet : {Text("to the media host"), Bytes(20000, 0x3C), Text("end")})
        {
            hosted.Send(packet);
            down.insert(down.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(WaitFor([&]() { return mediaHost.Stream() == down; })) << mediaHost.Stream().size();

        Bytes up;
        for (const Bytes& packet : {Text("to the hosted side"), Bytes(7000, 0xC3)})
        {
            iCoreTest::RunOn(mediaHostThread, [&]() { link->SendData(MbcAdapterTest::ToArray(packet)); });
            up.insert(up.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(WaitFor([&]() { return hosted.Received() == up; })) << hosted.Received().size();
    }

    TEST_P(RealLinkTest, AMediaHostThatGoesBringsANewLocalSideAtANewAddress)
    {
        StartAndAttach();
        const std::string first = launches->Addresses()[0];
        iCoreTest::RunOn(mediaHostThread, [&]() { link.reset(); });
        ASSERT_TRUE(WaitFor([&]() { return launches->Count() == 2; }));
        EXPECT_NE(first, launches->Addresses()[1]);
        EXPECT_EQ(1, launches->released.load());
    }

    // A media host that ends before it connects (here at once, with code 3) is counted against the
    // restart budget when it ends, not at the connect time-out (30 s): three restarts, then the
    // budget's record, each restart after the end that caused it.
    TEST_P(RealLinkTest, AMediaHostThatEndsBeforeConnectingIsRestartedAtOnce)
    {
        std::atomic<int> started{0};
        PluginBridgeProf prof = detail::MakeProfile(
            GetParam(), NoChannel(),
            [&](const std::wstring&, const std::list<std::wstring>&, const QProcessEnvironment& env) {
                ++started;
                Platform::ProcExecOptions options;
                options.m_stdinFromDevNull = true;
                return Platform::ExecuteProcess(L"/bin/sh", {L"-c", L"exit 3"}, env, options);
            });
        prof.m_createChannel = hosted.ChannelFactory();
        bridge = VdiCommon::PluginBridge::ExecPluginBridge(prof);
        // The safety bound of WaitFor is the connect time-out itself: the old way never got here.
        ASSERT_TRUE(WaitFor([&]() {
            return CountLines(capture.NodeLines("Bridge_to_prc"), L"Restart budget used up") == 1;
        })) << ::testing::PrintToString(capture.NodeLines("Bridge_to_prc"));
        EXPECT_EQ(4, started.load());

        std::vector<std::wstring> order;
        for (const std::wstring& line : capture.NodeLines("Bridge_to_prc"))
        {
            for (const wchar_t* event : {L"Media host ended before it connected (exit code 3)",
                                         L"Restarting the local side", L"Restart budget used up",
                                         L"did not connect within"})
            {
                if (line.find(event) != std::wstring::npos)
                {
                    order.push_back(event);
                }
            }
        }
        const std::wstring ended = L"Media host ended before it connected (exit code 3)";
        const std::wstring restart = L"Restarting the local side";
        EXPECT_EQ((std::vector<std::wstring>{ended, restart, ended, restart, ended, restart, ended,
                                             L"Restart budget used up"}),
                  order);
        EXPECT_TRUE(WaitFor([&]() {
            return CountLines(capture.NodeLines("Exec"), L"Media host (pid ") == 4;
        }));
    }

    // Another user's key files, each with a held lock under its key, for the names the plug-in
    // gives its links over the next moments ("RuDodUvAvo" and the tick count), in a shared folder
    // (sticky, as /tmp): made by a thread whose effective user is that one (uid 65534, nobody),
    // which only a process that may change user can have. The locks are removed at the end.
    class Squatter
    {
    public:
        static constexpr uid_t c_nobody = 65534;

        // names: the milliseconds of names it holds, from the moment it returns on. A loaded
        // machine may take longer to make them than they last: it then makes the next ones for a
        // window that starts that much later (twice the time a round took), and waits for the
        // window's start (within a bound of 8 rounds).
        Squatter(const fs::path& folder, int names)
        {
            const auto tick = []() { return static_cast<std::uint32_t>(Platform::GetSystemTickCount()); };
            std::uint32_t lead = 0;
            for (int round = 0; round < 8; ++round)
            {
                const std::uint32_t began = tick();
                const std::uint32_t from = began + lead;
                SquatNames(folder, from, names);
                m_windows.emplace_back(from, from + static_cast<std::uint32_t>(names) - 1);
                const std::uint32_t now = tick();
                if (static_cast<std::int32_t>(from - now) > 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(from - now));
                    return;
                }
                if (static_cast<std::int32_t>(from + static_cast<std::uint32_t>(names) - 1 - now) >= names / 2)
                {
                    return;
                }
                lead = 2 * (now - began);
            }
        }
        ~Squatter()
        {
            for (const Sysv::Object& lock : m_locks)
            {
                Sysv::Remove(lock);
            }
        }
        Squatter(const Squatter&) = delete;
        Squatter& operator=(const Squatter&) = delete;

        std::size_t Files() const { return m_files; }
        // Keys of its files under which another program's semaphore was there already.
        std::size_t KeysTaken() const { return m_keysTaken; }
        const std::vector<Sysv::Object>& Locks() const { return m_locks; }
        // Whether the name is one of those squatted.
        bool Holds(const std::string& name) const
        {
            const std::string prefix = "RuDodUvAvo";
            if (name.compare(0, prefix.size(), prefix) != 0)
            {
                return false;
            }
            const std::uint32_t tick = static_cast<std::uint32_t>(std::stoul(name.substr(prefix.size())));
            return std::any_of(m_windows.begin(), m_windows.end(), [tick](const auto& window) {
                return static_cast<std::uint32_t>(tick - window.first) <=
                       static_cast<std::uint32_t>(window.second - window.first);
            });
        }
        // Those of its locks that are gone or changed since they were made.
        std::size_t LocksLost() const
        {
            std::size_t lost = 0;
            for (const Sysv::Object& lock : m_locks)
            {
                const std::optional<Sysv::Object> now = Sysv::Stat(lock.kind, lock.id);
                lost += now && now->key == lock.key && now->uid == c_nobody && now->count == 0 ? 0 : 1;
            }
            return lost;
        }

    private:
        // The key files of the names of `count` milliseconds from `from`, each with a held lock.
        void SquatNames(const fs::path& folder, std::uint32_t from, int count)
        {
            // The files' names first: nothing of Qt's on a thread of another user.
            std::vector<std::string> files;
            for (int i = 0; i < count; ++i)
            {
                const std::string name = "RuDodUvAvo" + std::to_string(static_cast<std::uint32_t>(from + i));
                files.push_back(
                    fs::path(QtSharedMemTransp::KeyFilesOf(Utils::Utf8ToWstring(name)).semaphore).filename().string());
            }
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir == -1)
            {
                return;
            }
            // The thread's own credentials: the C library's calls would change every thread's.
            const auto become = [](uid_t uid) { return ::syscall(SYS_setresuid, -1, uid, -1) == 0; };
            std::thread([&]() {
                std::vector<std::string> made;
                if (!become(c_nobody))
                {
                    return;
                }
                for (const std::string& file : files)
                {
                    const int fd = ::openat(dir, file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd != -1)
                    {
                        ::close(fd);
                        made.push_back(file);
                    }
                }
                // Its keys by its path, which only this process's user may walk.
                std::vector<key_t> keys;
                if (become(0))
                {
                    for (const std::string& file : made)
                    {
                        keys.push_back(::ftok((folder / file).c_str(), 'Q'));
                    }
                }
                m_files += made.size();
                if (!become(c_nobody))
                {
                    return;
                }
                for (const key_t key : keys)
                {
                    // A new semaphore is 0: taken, as its holder left it. A key may have a
                    // semaphore of another program's already (a file's inode may be one given back).
                    const int id = ::semget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
                    if (const std::optional<Sysv::Object> lock = id == -1 ? std::nullopt : Sysv::Stat(Sysv::Kind::Semaphore, id))
                    {
                        m_locks.push_back(*lock);
                    }
                    else if (id == -1 && errno == EEXIST)
                    {
                        ++m_keysTaken;
                    }
                }
                become(0);
            }).join();
            ::close(dir);
        }
    private:
        // The first and last tick of each window of names it holds.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> m_windows;
        std::size_t m_files = 0;
        std::size_t m_keysTaken = 0;
        std::vector<Sysv::Object> m_locks;
    };

    // The plug-in's links over shared memory in a shared temporary folder.
    class SharedFolderLinkTest : public RealLinkTest
    {
    protected:
        TestSupport::ScratchDir dir{"shared-tmp"};
        const fs::path shared = dir.Path() / "tmp";
    };

    // Another user made the key files of the names to come, each with a held lock under its key
    // (as a shared /tmp lets anybody), just before each start of the local side: the plug-in
    // takes other names, whose files it makes itself, the media host gets each, and the session
    // has its media host at the start and again after a restart. The other user's files and locks
    // stay as they were.
    TEST_P(SharedFolderLinkTest, AnotherUsersFilesForTheNamesToComeKeepNoMediaHostOut)
    {
        if (::geteuid() != 0)
        {
            GTEST_SKIP() << "needs a process that may change user (root) to make files and locks of uid 65534";
        }
        fs::create_directory(shared);
        ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
        const TestSupport::EnvVarScope tmp("TMPDIR", shared.string());
        // Made on the bridge's thread, read once the media host has connected.
        std::mutex mutex;
        std::vector<std::unique_ptr<Squatter>> squatters;
        StartAndAttach([&](PluginBridgeProf& prof) {
            prof.m_createServer = [&, create = prof.m_createServer](OxLogV2::Log& log,
                                                                    MediaBridgeControl::IMbcTranspEvents& events) {
                {
                    // 0.4 s of names, at least 0.2 s of them still ahead once they are made: the
                    // factory makes its name at once.
                    const std::lock_guard<std::mutex> lock(mutex);
                    squatters.push_back(std::make_unique<Squatter>(shared, 400));
                }
                return create(log, events);
            };
        });
        iCoreTest::RunOn(mediaHostThread, [&]() { link.reset(); });
        ASSERT_TRUE(WaitFor([&]() { return launches->Count() == 2; }));
        const std::string second = launches->Addresses()[1];
        iCoreTest::RunOn(mediaHostThread, [&]() {
            sweep = std::make_unique<TestSupport::SharedSegmentSweep>(second);
            link = std::make_unique<MediaBridgeControl::ShMemTransp>(log.log, second, mediaHost, false);
            mediaHost.transport = link.get();
        });
        ASSERT_TRUE(WaitFor([&]() { return mediaHost.Count("Connected") == 2; }));

        const std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(2u, squatters.size());
        std::size_t files = 0;
        for (std::size_t i = 0; i < squatters.size(); ++i)
        {
            // The second start may come within the first one's names: those were there already.
            const Squatter& squatter = *squatters[i];
            SCOPED_TRACE("start " + std::to_string(i + 1));
            EXPECT_GT(squatter.Files(), 0u);
            EXPECT_EQ(squatter.Files(), squatter.Locks().size() + squatter.KeysTaken()) << "a lock under each key";
            EXPECT_EQ(0u, squatter.LocksLost());
            files += squatter.Files();
            for (const std::string& address : launches->Addresses())
            {
                EXPECT_FALSE(squatter.Holds(address)) << address;
            }
        }
        // The names the plug-in gave up were the other user's, as its log says.
        std::size_t passedOver = 0;
        for (const std::wstring& line : capture.NodeLines("ShMemTransp"))
        {
            passedOver += line.find(L"Info|the name 'RuDodUvAvo") == 0 &&
                                  line.find(L"is there already (another user's, uid 65534)") != std::wstring::npos
                              ? 1
                              : 0;
        }
        EXPECT_EQ(2u, passedOver) << ::testing::PrintToString(capture.NodeLines("ShMemTransp"));
        std::size_t othersFiles = 0;
        for (const auto& entry : fs::directory_iterator(shared))
        {
            struct stat info{};
            othersFiles += ::lstat(entry.path().c_str(), &info) == 0 && info.st_uid == Squatter::c_nobody ? 1 : 0;
        }
        EXPECT_EQ(files, othersFiles);
    }

    INSTANTIATE_TEST_SUITE_P(Links, SharedFolderLinkTest, ::testing::Values(PelionVdi::Common::SharedMemory),
                             [](const ::testing::TestParamInfo<PelionVdi::Common::ClientTransportType>&) {
                                 return std::string("SharedMemory");
                             });

    // The bridge ends its shared-memory link itself when its media host falls silent (here its thread
    // is kept waiting) in the middle of a burst: what the link still queued is lost, and what it had
    // written into the ring, which a media host may read inside its last poll, is named apart as
    // left in the link, so that with what the media host says it took, every packet is accounted
    // for. This media host took none of the burst (it paused its reads before it).
    class RealShmLinkTest : public RealLinkTest
    {
    };

    TEST_P(RealShmLinkTest, ATimeOutInTheMiddleOfABurstNamesWhatItLeftInTheLink)
    {
        OxLogV2::RootNode().SetLevel(0xFFFFFFFFu, true);
        StartAndAttach();
        constexpr std::size_t c_before = 5;
        constexpr std::size_t c_burst = 40;
        constexpr std::size_t c_size = 1000;  // 40 KB: beyond the ring, within the bridge's high mark
        Bytes before;
        for (std::size_t i = 0; i < c_before; ++i)
        {
            const Bytes packet = Text("read " + std::to_string(i));
            hosted.Send(packet);
            before.insert(before.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(WaitFor([&]() { return mediaHost.Stream() == before; }));
        iCoreTest::RunOn(mediaHostThread, [&]() { link->PauseReceiving(true); });
        for (std::size_t i = 0; i < c_burst; ++i)
        {
            hosted.Send(Bytes(c_size, static_cast<std::uint8_t>(i)));
        }
        ASSERT_TRUE(WaitFor([&]() {
            return CountLines(capture.NodeLines("Bridge_to_prc"), L"OnRecvData TcpClient") == c_before + c_burst;
        }));

        // The media host's thread waits, its link ticks no more, and the bridge's link times out.
        std::promise<void> release;
        iCore::MsgThreadFn(mediaHostThread, [future = release.get_future().share()]() { future.wait(); });
        const bool ended =
            WaitFor([&]() { return CountLines(capture.NodeLines("Bridge_to_prc"), L"Local side ended:") == 1; });
        release.set_value();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(WaitFor([&]() { return mediaHost.Count("Disconnected") == 1; }));
        EXPECT_EQ(before, mediaHost.Stream()) << "it read nothing of the burst";

        const std::vector<std::wstring> lines = capture.NodeLines("Bridge_to_prc");
        EXPECT_EQ(1u, CountLines(lines, L"Restarting the local side (local side Disconnected Disc timeout)"));
        const auto record = std::find_if(lines.begin(), lines.end(), [](const std::wstring& line) {
            return line.find(L"Local side ended:") != std::wstring::npos;
        });
        ASSERT_NE(lines.end(), record);
        const std::string text = Utils::WstringToUtf8(*record);
        const auto numberAfter = [&text](const std::string& before) -> std::size_t {
            const std::size_t at = text.find(before);
            return at == std::string::npos ? 0 : std::stoul(text.substr(at + before.size()));
        };
        const std::size_t passed = numberAfter("Local side ended: ");
        const std::size_t lost = numberAfter(" passed on to it, ");
        const std::size_t left = numberAfter("; of those passed on, ");
        EXPECT_NE(std::string::npos, text.find(std::to_string(left) + " left in the link at its end (the media host "
                                                                      "may have read some)"))
            << text;
        EXPECT_GT(lost, 0u) << "the link's queue held some: " << text;
        EXPECT_GT(left, 0u) << "the ring held some: " << text;
        EXPECT_EQ(c_before + left, passed) << text;
        // What the media host took, what the bridge counted lost and what it left in the link: all of it.
        EXPECT_EQ(c_before + c_burst, c_before + lost + left) << text;
        EXPECT_EQ(0u, text.find("Error|")) << text;
    }

    INSTANTIATE_TEST_SUITE_P(Links, RealShmLinkTest, ::testing::Values(PelionVdi::Common::SharedMemory),
                             [](const ::testing::TestParamInfo<PelionVdi::Common::ClientTransportType>&) {
                                 return std::string("SharedMemory");
                             });

    INSTANTIATE_TEST_SUITE_P(Links, RealLinkTest,
                             ::testing::Values(PelionVdi::Common::SharedMemory, PelionVdi::Common::Tcp),
                             [](const ::testing::TestParamInfo<PelionVdi::Common::ClientTransportType>& info) {
                                 return info.param == PelionVdi::Common::Tcp ? std::string("Tcp")
                                                                             : std::string("SharedMemory");
                             });
}  // namespace VMwareExecTests
