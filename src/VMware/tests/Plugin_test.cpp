// The built plug-in as the client sees it: loaded with the dynamic loader from a folder of its own
// (a copy in a scratch folder, so that config.ini, the data folder and the logs it makes stay there),
// driven through its exports with the fake client's table.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/directory.hpp>
#include <gtest/gtest.h>

#include "TestSupport/EnvVarScope.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/Threads.h"
#include "VMware/Shared/VChannelApi.h"
#include "VMware/tests/FakeVChClient.h"

namespace
{
    namespace fs = boost::filesystem;
    namespace Api = libVMware;

    std::string RunAndRead(const std::string& command)
    {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "re");
        if (pipe == nullptr)
        {
            return out;
        }
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        {
            out.append(buffer, n);
        }
        ::pclose(pipe);
        return out;
    }

    TEST(PluginLibrary, ExportsOnlyTheEntryPointsAndCarriesItsSoname)
    {
        const std::string listing = RunAndRead(std::string(OX_NM) + " -D --defined-only '" + OX_VCHBRIDGE_FILE + "'");
        std::set<std::string> names;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line))
        {
            std::istringstream fields(line);
            std::string address, type, name;
            if (fields >> address >> type >> name)
            {
                names.insert(name);
            }
        }
        const std::set<std::string> expected = {"VChEntry", "VChEntryEx", "VirtualChannelEntry", "VirtualChannelEntryEx"};
        EXPECT_EQ(names, expected) << listing;

        const std::string dynamic = RunAndRead(std::string(OX_READELF) + " -d '" + OX_VCHBRIDGE_FILE + "'");
        EXPECT_NE(dynamic.find("Library soname: [libvchbridge.so.1]"), std::string::npos) << dynamic;
        EXPECT_NE(dynamic.find("NODELETE"), std::string::npos) << dynamic;
        EXPECT_EQ(std::string(OX_VCHBRIDGE_SONAME), "libvchbridge.so.1");
    }

    // The plug-in copied into a scratch folder and loaded from there, a copy of its own per test;
    // HOME and TMPDIR point into the folder while the test runs.
    class LoadedPlugin : public ::testing::Test
    {
    protected:
        LoadedPlugin() : m_dir("vchbridge")
        {
            FakeVChClient::Reset();
            fs::create_directories(m_dir.Path() / "home");
            fs::create_directories(m_dir.Path() / "tmp");
            m_file = m_dir.Path() / "libvchbridge.so.1";
            fs::copy_file(OX_VCHBRIDGE_FILE, m_file);
        }

        void WriteConfig(const std::string& text)
        {
            std::ofstream(m_dir.Path() / "config.ini") << text;
        }

        void Load()
        {
            m_handle = ::dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(m_handle, nullptr) << ::dlerror();
            m_entry = reinterpret_cast<Api::PVIRTUALCHANNELENTRY>(::dlsym(m_handle, "VChEntry"));
            m_entryStd = reinterpret_cast<Api::PVIRTUALCHANNELENTRY>(::dlsym(m_handle, "VirtualChannelEntry"));
            m_entryEx = reinterpret_cast<Api::PVIRTUALCHANNELENTRYEX>(::dlsym(m_handle, "VChEntryEx"));
            m_entryExStd = reinterpret_cast<Api::PVIRTUALCHANNELENTRYEX>(::dlsym(m_handle, "VirtualChannelEntryEx"));
            ASSERT_TRUE(m_entry && m_entryStd && m_entryEx && m_entryExStd);
        }

        // Entry kinds: 0 VChEntry, 1 VirtualChannelEntry, 2 VChEntryEx, 3 VirtualChannelEntryEx.
        int Call(int kind, void* exHandle = reinterpret_cast<void*>(0x3003))
        {
            static Api::CHANNEL_ENTRY_POINTS table;
            static Api::CHANNEL_ENTRY_POINTS_EX tableEx;
            table = FakeVChClient::Table();
            tableEx = FakeVChClient::TableEx();
            switch (kind)
            {
            case 0: return m_entry(&table);
            case 1: return m_entryStd(&table);
            case 2: return m_entryEx(&tableEx, exHandle);
            default: return m_entryExStd(&tableEx, exHandle);
            }
        }

        // The client's disconnect: pending writes cancelled first, then the event, on this thread or
        // another; returns how long the plug-in kept the reporting thread.
        std::chrono::milliseconds Disconnect(bool otherThread)
        {
            const auto start = std::chrono::steady_clock::now();
            auto report = []() {
                FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_CANCELLED);
                FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
            };
            if (otherThread)
            {
                std::thread(report).join();
            }
            else
            {
                report();
            }
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }

        TestSupport::ScratchDir m_dir;
        TestSupport::EnvVarScope m_home{"HOME", (m_dir.Path() / "home").string()};
        TestSupport::EnvVarScope m_tmp{"TMPDIR", (m_dir.Path() / "tmp").string()};
        fs::path m_file;
        void* m_handle = nullptr;
        Api::PVIRTUALCHANNELENTRY m_entry = nullptr;
        Api::PVIRTUALCHANNELENTRY m_entryStd = nullptr;
        Api::PVIRTUALCHANNELENTRYEX m_entryEx = nullptr;
        Api::PVIRTUALCHANNELENTRYEX m_entryExStd = nullptr;
    };

    // --- one plug-in per process

    struct EntryCase
    {
        const char* m_name;
        int m_first;
        int m_second;
    };

    class PluginSecondEntry : public LoadedPlugin, public ::testing::WithParamInterface<EntryCase>
    {
    };

    TEST_P(PluginSecondEntry, IsRefusedAfterASuccessfulOne)
    {
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(Call(GetParam().m_first), 1);
        EXPECT_EQ(FakeVChClient::S().m_initCalls, 1);
        const std::vector<unsigned char> def = FakeVChClient::S().m_channelDef;
        ASSERT_GE(def.size(), 8u);
        EXPECT_EQ(std::string(def.begin(), def.begin() + 8), std::string("OxPnVCh\0", 8));
        EXPECT_EQ(Call(GetParam().m_second), 0);
        EXPECT_EQ(FakeVChClient::S().m_initCalls, 1);  // nothing registered again
        // The channel opens on the client's connect; the disconnect tears the plug-in down.
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        EXPECT_EQ(FakeVChClient::S().m_openCalls, 1);
        EXPECT_LT(Disconnect(false), std::chrono::seconds(60));
        EXPECT_EQ(Call(GetParam().m_second), 0);
    }

    INSTANTIATE_TEST_SUITE_P(Entries, PluginSecondEntry,
                             ::testing::Values(EntryCase{"PlainThenPlain", 0, 0}, EntryCase{"PlainThenStd", 0, 1},
                                               EntryCase{"PlainThenEx", 0, 2}, EntryCase{"ExThenPlain", 2, 0},
                                               EntryCase{"StdExThenEx", 3, 2}, EntryCase{"StdThenStdEx", 1, 3}),
                             [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.m_name); });

    struct RetryCase
    {
        const char* m_name;
        int m_kind;
        bool m_nullHandle;   // extended entry without its init handle
        bool m_refuseInit;   // the client refuses the registration
        bool m_badTable;     // cbSize below 40
    };

    class PluginEntryRetry : public LoadedPlugin, public ::testing::WithParamInterface<RetryCase>
    {
    };

    TEST_P(PluginEntryRetry, FailureBeforeTheDriverMayBeRetried)
    {
        const RetryCase& c = GetParam();
        ASSERT_NO_FATAL_FAILURE(Load());
        static Api::CHANNEL_ENTRY_POINTS small;
        small = FakeVChClient::Table();
        small.cbSize = 39;
        FakeVChClient::S().m_initRc = c.m_refuseInit ? 1 : 0;
        int first = 0;
        if (c.m_badTable)
        {
            first = m_entry(&small);
        }
        else
        {
            first = Call(c.m_kind, c.m_nullHandle ? nullptr : reinterpret_cast<void*>(0x3003));
        }
        EXPECT_EQ(first, 0);
        FakeVChClient::S().m_initRc = 0;
        EXPECT_EQ(Call(c.m_kind), 1);
        EXPECT_EQ(Call(c.m_kind), 0);
        Disconnect(false);
    }

    INSTANTIATE_TEST_SUITE_P(Failures, PluginEntryRetry,
                             ::testing::Values(RetryCase{"ExNullHandle", 2, true, false, false},
                                               RetryCase{"RegistrationRefused", 0, false, true, false},
                                               RetryCase{"RegistrationRefusedEx", 3, false, true, false},
                                               RetryCase{"TableTooSmall", 0, false, false, true}),
                             [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.m_name); });

    TEST_F(LoadedPlugin, FailureAfterTheDriverEndsThePluginForThisProcess)
    {
        // A value that does not convert: the start-up fails after the channel was registered.
        WriteConfig("VMwareModuleShowConsole=maybe\n");
        ASSERT_NO_FATAL_FAILURE(Load());
        EXPECT_EQ(Call(0), 0);
        EXPECT_EQ(FakeVChClient::S().m_initCalls, 1);
        EXPECT_EQ(Call(0), 0);
        EXPECT_EQ(FakeVChClient::S().m_initCalls, 1);
        Disconnect(false);  // what was made goes
    }

    class PluginDisconnect : public LoadedPlugin, public ::testing::WithParamInterface<bool>
    {
    };

    // Standard output from construction on; Take ends the capture (as the destructor does when
    // the test ended early) and returns what was written.
    class StdoutCapture
    {
    public:
        StdoutCapture() { testing::internal::CaptureStdout(); }
        ~StdoutCapture() { Take(); }
        StdoutCapture(const StdoutCapture&) = delete;
        StdoutCapture& operator=(const StdoutCapture&) = delete;

        std::string Take()
        {
            if (!m_capturing)
            {
                return std::string();
            }
            m_capturing = false;
            std::string text = testing::internal::GetCapturedStdout();
            // A check that failed while the capture ran wrote its message into it: shown here, with
            // the log around it.
            if (::testing::Test::HasFailure())
            {
                constexpr std::size_t c_shown = 20000;
                std::cout << "-- captured standard output" << (text.size() > c_shown ? " (its start)" : "") << ":\n"
                          << text.substr(0, c_shown) << "\n-- end of the capture" << std::endl;
            }
            return text;
        }

    private:
        bool m_capturing = true;
    };

    // The lines of text that contain every one of parts.
    std::vector<std::string> LinesWith(const std::string& text, std::initializer_list<const char*> parts)
    {
        std::vector<std::string> found;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            bool all = true;
            for (const char* part : parts)
            {
                all = all && line.find(part) != std::string::npos;
            }
            if (all)
            {
                found.push_back(line);
            }
        }
        return found;
    }

    // The disconnect takes the bridge down before the reporting thread gets back: its thread was
    // joined, not given up on after the bounded join, and every thread the plug-in started ends.
    TEST_P(PluginDisconnect, TearsDownOnTheReportingThreadWithinBounds)
    {
        // The plug-in's log on standard output, where this test reads it.
        WriteConfig("LogToCout=true\n");
        const std::set<std::string> threadsBefore = TestSupport::ThreadIds();
        StdoutCapture capture;

        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(Call(2), 1);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_INITIALIZED);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        // The bridge's channel side starts its session: the first frames go out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FakeVChClient::Writes().empty() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(FakeVChClient::Writes().empty());
        EXPECT_FALSE(TestSupport::ThreadsNotIn(threadsBefore).empty());

        Disconnect(GetParam());
        const std::string log = capture.Take();
        // The bridge object went on its own thread, which then ended within the join.
        EXPECT_EQ(1u, LinesWith(log, {"[R.Bridge_to_prc ", "] dtor"}).size()) << log;
        EXPECT_TRUE(LinesWith(log, {"Bridge thread did not end"}).empty()) << log;
        // Every thread of the plug-in ends (the last steps of a joined thread may trail its join).
        EXPECT_TRUE(TestSupport::PollUntil([&]() { return TestSupport::ThreadsNotIn(threadsBefore).empty(); },
                                           std::chrono::seconds(20)));

        // Nothing is rebuilt: a later connect opens the channel, and nobody writes to it.
        const std::size_t writes = FakeVChClient::Writes().size();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(FakeVChClient::Writes().size(), writes);
        EXPECT_EQ(TestSupport::ThreadsNotIn(threadsBefore), std::set<std::string>());
    }

    INSTANTIATE_TEST_SUITE_P(Threads, PluginDisconnect, ::testing::Values(false, true),
                             [](const ::testing::TestParamInfo<bool>& info) {
                                 return info.param ? "OtherThread" : "EntryThread";
                             });

    std::map<int, bool> OpenDescriptors()
    {
        std::map<int, bool> fds;  // descriptor -> close-on-exec
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        {
            const int fd = std::stoi(entry.path().filename().string());
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0)
            {
                fds[fd] = (flags & FD_CLOEXEC) != 0;
            }
        }
        return fds;
    }

    std::vector<void*> SignalHandlers()
    {
        std::vector<void*> handlers;
        for (int sig = 1; sig < NSIG; ++sig)
        {
            struct sigaction action = {};
            handlers.push_back(::sigaction(sig, nullptr, &action) == 0 ? reinterpret_cast<void*>(action.sa_handler)
                                                                       : nullptr);
        }
        return handlers;
    }

    TEST_F(LoadedPlugin, LeavesSignalsAloneAndOpensNothingAChildWouldInherit)
    {
        WriteConfig("LogToFile=plugin.log\n");
        const std::vector<void*> handlers = SignalHandlers();
        const std::map<int, bool> before = OpenDescriptors();
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(Call(0), 1);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(SignalHandlers(), handlers);
        for (const auto& [fd, cloexec] : OpenDescriptors())
        {
            if (before.count(fd) == 0)
            {
                EXPECT_TRUE(cloexec) << "descriptor " << fd << " -> "
                                     << fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd)).string();
            }
        }
        // Files the plug-in made (logs) are the owner's alone.
        int files = 0;
        for (const char* sub : {"home", "tmp"})
        {
            for (const auto& entry : fs::recursive_directory_iterator(m_dir.Path() / sub))
            {
                if (fs::is_regular_file(entry.symlink_status()))
                {
                    ++files;
                    EXPECT_EQ(static_cast<int>(entry.status().permissions()) & 077, 0) << entry.path();
                }
            }
        }
        EXPECT_GT(files, 0);
        Disconnect(false);
        EXPECT_EQ(SignalHandlers(), handlers);
    }

    // The temporary folder that the process's end finds: a stranger's file, and a start-up log of a
    // live process (this one's, held) that is old. Checked, then removed, by the last exit handler.
    std::string g_endTmp;
    std::map<std::string, std::string> g_endTmpFiles;
    int g_endTmpHeld = -1;

    std::map<std::string, std::string> FilesIn(const std::string& folder)
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
        {
            std::ifstream in(entry.path().string());
            std::ostringstream content;
            content << in.rdbuf();
            files[entry.path().filename().string()] = content.str();
        }
        return files;
    }

    // Made on the test's thread (the process's main thread) after the plug-in's entry: destroyed
    // when that thread ends with the process, before the plug-in's own end there and before every
    // exit handler, it points the temporary folder at the one the plug-in's end is to find.
    struct UseEndTmpAtTheEnd
    {
        ~UseEndTmpAtTheEnd() { ::setenv("TMPDIR", g_endTmp.c_str(), 1); }
    };

    // Runs after the plug-in's exit handler (registered before the plug-in was loaded).
    void CheckEndTmp()
    {
        const std::map<std::string, std::string> now = FilesIn(g_endTmp);
        ::close(g_endTmpHeld);
        boost::system::error_code ec;
        fs::remove_all(g_endTmp, ec);
        if (now != g_endTmpFiles)
        {
            std::fprintf(stderr, "The plug-in's end at exit changed the temporary folder: %zu files before, %zu after\n",
                         g_endTmpFiles.size(), now.size());
            std::fflush(stderr);
            ::_exit(1);
        }
    }

    TEST_F(LoadedPlugin, ProcessEndWithoutDisconnectCleansUpAtExit)
    {
        // No end event: what the plug-in made goes when this process ends (a crash there, or a
        // temporary folder changed by it, fails this case). The temporary folder holds files at
        // the entry and at the end.
        OX_TEST_NEEDS_OWN_PROCESS("what it checks happens when the process ends");
        std::ofstream((m_dir.Path() / "tmp" / "notes.txt").string()) << "a stranger's notes\n";
        const char* scratch = std::getenv("OX_TEST_SCRATCH_TMPDIR");
        ASSERT_NE(scratch, nullptr);
        g_endTmp = std::string(scratch) + "/end-tmp";
        fs::create_directories(g_endTmp);
        std::ofstream(g_endTmp + "/notes.txt") << "a stranger's notes\n";
        const std::string held = g_endTmp + "/startlog_200101_101010_pid" + std::to_string(::getpid()) + ".log";
        std::ofstream(held) << "held\n";
        g_endTmpHeld = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(g_endTmpHeld, LOCK_SH), 0);
        fs::last_write_time(held, std::time(nullptr) - 7200);
        g_endTmpFiles = FilesIn(g_endTmp);
        std::atexit(&CheckEndTmp);

        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(Call(3), 1);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        [[maybe_unused]] static thread_local UseEndTmpAtTheEnd s_useEndTmp;
    }

    // --- under load and faults

    // Set in a child that a test forked: the threads of its parent are not there, and what they
    // hold is no leak of the child's.
    volatile int g_inForkedChild = 0;

    std::size_t ResidentBytes()
    {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        std::size_t resident = 0;
        statm >> pages >> resident;
        return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }

    // Started through the extended entry with its log on standard output, connected, and the
    // bridge's channel side writing its first frame.
    class RunningPlugin : public LoadedPlugin
    {
    protected:
        void Start()
        {
            WriteConfig("LogToCout=true\n");
            m_threadsBefore = TestSupport::ThreadIds();
            m_capture = std::make_unique<StdoutCapture>();
            ASSERT_NO_FATAL_FAILURE(Load());
            ASSERT_EQ(Call(2), 1);
            FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        }

        bool FirstWriteMade()
        {
            return TestSupport::PollUntil([]() { return !FakeVChClient::Writes().empty(); }, std::chrono::seconds(30));
        }

        // Every thread the plug-in started has ended.
        bool ThreadsEnded()
        {
            return TestSupport::PollUntil([&]() { return TestSupport::ThreadsNotIn(m_threadsBefore).empty(); },
                                          std::chrono::seconds(20));
        }

        std::set<std::string> m_threadsBefore;
        std::unique_ptr<StdoutCapture> m_capture;
    };

    // The hosted side floods the channel while the bridge's thread is held inside a write: what
    // waits for that thread is bounded, the drops are an Error record, and the disconnect then
    // ends everything.
    TEST_F(RunningPlugin, FloodWhileTheBridgeIsHeldStaysBoundedAndEnds)
    {
        FakeVChClient::S().m_writeMode = FakeVChClient::WriteMode::BlockInside;
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(TestSupport::PollUntil([]() { return FakeVChClient::BlockedWrites() == 1; }, std::chrono::seconds(30)));

        const std::size_t before = ResidentBytes();
        std::string message(1600, 'm');
        for (int i = 0; i < 80000; ++i)  // 128 MB
        {
            std::memcpy(&message[0], &i, sizeof(i));
            FakeVChClient::Chunk(message.data(), 1600, 1600, Api::CHANNEL_FLAG_ONLY);
        }
        const std::size_t growth = ResidentBytes() - std::min(before, ResidentBytes());
#ifndef OX_ASAN  // the address sanitizer keeps freed memory in quarantine and pads every block
        EXPECT_LT(growth, 64u * 1024 * 1024);
#endif
        (void)growth;

        FakeVChClient::ReleaseBlocked();
        Disconnect(false);
        // A loaded machine may not have woken the bridge's thread from the released write when the
        // disconnect came: the release then leaves the thread behind, and it ends by itself. Either
        // way everything ends, and the log is read once it has.
        EXPECT_TRUE(ThreadsEnded());
        const std::string log = m_capture->Take();
        EXPECT_EQ(1u, LinesWith(log, {"[R.Bridge_to_prc ", "] dtor"}).size()) << log.substr(0, 4000);
        EXPECT_FALSE(LinesWith(log, {"Channel data dropped: ", "(bound 4096 / 4194304)"}).empty());
    }

    // The client reports the disconnect from inside the bridge's own write: the write returns at
    // once, the bridge's thread is not joined from itself, and every thread of the plug-in ends.
    TEST_F(RunningPlugin, DisconnectInsideTheBridgesWriteEndsEverything)
    {
        FakeVChClient::S().m_writeMode = FakeVChClient::WriteMode::DisconnectInside;
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FirstWriteMade());
        EXPECT_TRUE(ThreadsEnded());
        const std::string log = m_capture->Take();
        EXPECT_EQ(1u, LinesWith(log, {"[R.Bridge_to_prc ", "] dtor"}).size()) << log;
        EXPECT_EQ(1u, LinesWith(log, {"Disconnect reported inside a write"}).size()) << log;
        EXPECT_TRUE(LinesWith(log, {"did not end"}).empty()) << log;
    }

    // A child the client forks calls exit(): the plug-in's exit handler belongs to the parent, so
    // the child ends at once and writes nothing into the parent's log (here: the parent's standard
    // output, which the child shares).
    TEST_F(RunningPlugin, ExitInAForkedChildLeavesTheParentsPluginAlone)
    {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FirstWriteMade());
        std::fflush(stdout);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0)
        {
            g_inForkedChild = 1;
            std::exit(0);
        }
        // Ending the driver there would wait for its threads, which the child does not have: it
        // would never end. The bound only has to outlast an exit that is slow but ends, as under
        // the address sanitizer on a busy machine: freeing the child's static objects writes the
        // sanitizer's records into pages it still shares with this process, and each first write
        // copies its page (seen: 7 s, against 80 ms unloaded).
        int status = -1;
        const bool ended = TestSupport::PollUntil([&]() { return ::waitpid(child, &status, WNOHANG) == child; },
                                                  std::chrono::seconds(60));
        if (!ended)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        const std::string log = m_capture->Take();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const char* teardown : {"DriverCore delayed cleanup", "] dtor", "did not end", "ShutdownRemoteModule"})
        {
            EXPECT_TRUE(LinesWith(log, {teardown}).empty()) << teardown << "\n" << log;
        }
        // The parent's plug-in still runs, and ends at its own disconnect.
        EXPECT_FALSE(TestSupport::ThreadsNotIn(m_threadsBefore).empty());
        Disconnect(false);
        EXPECT_TRUE(ThreadsEnded());
    }

    // A thread's blocked signals, from /proc; empty when the thread is gone.
    std::optional<std::uint64_t> BlockedSignals(const std::string& tid)
    {
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind("SigBlk:", 0) == 0)
            {
                return std::stoull(line.substr(7), nullptr, 16);
            }
        }
        return std::nullopt;
    }

    // The plug-in's threads take no asynchronous signal, so that a handler of the client (one that
    // calls exit(), say) runs on a thread of the client's; the signals of faults stay open. The
    // client's thread has its own mask back after the entry.
    TEST_F(RunningPlugin, ItsThreadsTakeNoAsynchronousSignal)
    {
        sigset_t before;
        ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, nullptr, &before));
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(FirstWriteMade());
        sigset_t after;
        ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, nullptr, &after));
        for (int sig = 1; sig < NSIG; ++sig)
        {
            EXPECT_EQ(::sigismember(&before, sig), ::sigismember(&after, sig)) << sig;
        }
        int threads = 0;
        for (const std::string& tid : TestSupport::ThreadIds())
        {
            const std::optional<std::uint64_t> blocked = BlockedSignals(tid);
            if (m_threadsBefore.count(tid) != 0 || !blocked)
            {
                continue;
            }
            ++threads;
            const auto isBlocked = [&blocked](int sig) { return ((*blocked >> (sig - 1)) & 1u) != 0; };
            for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE})
            {
                EXPECT_TRUE(isBlocked(sig)) << "thread " << tid << ", signal " << sig;
            }
            for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            {
                EXPECT_FALSE(isBlocked(sig)) << "thread " << tid << ", signal " << sig;
            }
        }
        EXPECT_GT(threads, 0);
        Disconnect(false);
        EXPECT_TRUE(ThreadsEnded());
    }

    // A client that ends its process from inside a call of the plug-in, on the plug-in's own thread:
    // the exit handler cannot wait for that thread to end, and the process ends with the client's
    // status all the same.
    TEST_F(LoadedPlugin, ExitFromInsideTheBridgesWriteEndsWithTheClientsStatus)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                FakeVChClient::S().m_writeMode = FakeVChClient::WriteMode::ExitInside;
                FakeVChClient::S().m_exitStatus = 37;
                Load();
                if (m_handle == nullptr || Call(2) != 1)
                {
                    std::_Exit(1);
                }
                FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
                std::this_thread::sleep_for(std::chrono::seconds(60));
                std::_Exit(2);
            },
            ::testing::ExitedWithCode(37), "");
    }

    // Log files the plug-in left in the temporary folder.
    std::vector<std::string> TempLogFiles(const fs::path& tmp)
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("log_", 0) == 0)
            {
                found.push_back(name);
            }
        }
        return found;
    }

    // A client that loads the plug-in and is refused leaves no early log file behind; one that
    // starts it has its log where config.ini says.
    TEST_F(LoadedPlugin, RefusedEntryLeavesNoLogFileInTheTemporaryFolder)
    {
        ASSERT_NO_FATAL_FAILURE(Load());
        static Api::CHANNEL_ENTRY_POINTS small;
        small = FakeVChClient::Table();
        small.cbSize = 39;
        EXPECT_EQ(m_entry(&small), 0);
        EXPECT_EQ(m_entryEx(nullptr, reinterpret_cast<void*>(0x3003)), 0);
        FakeVChClient::S().m_initRc = 1;
        EXPECT_EQ(Call(0), 0);
        EXPECT_EQ(TempLogFiles(m_dir.Path() / "tmp"), std::vector<std::string>());
        FakeVChClient::S().m_initRc = 0;
        EXPECT_EQ(Call(0), 1);
        EXPECT_EQ(TempLogFiles(m_dir.Path() / "tmp"), std::vector<std::string>());
        Disconnect(false);
    }

    // After the disconnect the plug-in holds no descriptor any more: its log file and the event
    // descriptors of its threads are closed.
    TEST_F(LoadedPlugin, DisconnectClosesEveryDescriptorThePluginOpened)
    {
        WriteConfig("LogToFile=plugin.log\n");
        // The process-wide main context of the event library Qt runs on, which never goes: in a
        // client it is the client's (made with its own event loop), as it is made here first.
        if (auto defaultContext = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT, "g_main_context_default")))
        {
            defaultContext();
        }
        const std::map<int, bool> before = OpenDescriptors();
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(Call(2), 1);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        ASSERT_TRUE(TestSupport::PollUntil([]() { return !FakeVChClient::Writes().empty(); }, std::chrono::seconds(30)));
        EXPECT_GT(OpenDescriptors().size(), before.size());
        Disconnect(false);
        std::vector<std::string> left;
        TestSupport::PollUntil(
            [&]() {
                left.clear();
                for (const auto& entry : OpenDescriptors())
                {
                    if (before.count(entry.first) == 0)
                    {
                        left.push_back(fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(entry.first)).string());
                    }
                }
                return left.empty();
            },
            std::chrono::seconds(20));
        EXPECT_EQ(left, std::vector<std::string>());
    }
}  // namespace

#ifdef OX_ASAN
// The leak checker asks this at the end of the process.
extern "C" int __lsan_is_turned_off()
{
    return g_inForkedChild;
}
#endif
