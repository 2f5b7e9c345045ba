// The JS media engine's launcher and handle: the command line made from the argument template, the
// engine's log folder, and real starts of a stand-in engine (a shell script in the scratch folder
// that records its arguments, its environment and its pid, and ends when told to).

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxNet/tests/NetTestSupport.h"
#include "PelionVdi/Client/JsLaunch/JsLauncher.h"
#include "PelionVdi/Client/JsLaunch/JsMediaHandle.h"
#include "PelionVdi/tests/LockedLogCapture.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/PollUntil.h"
#include "TestSupport/ScratchDir.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

// A named namespace: the test files of the program compile together in batches.
namespace JsLauncherTests
{
    namespace fs = boost::filesystem;
    using PelionVdi::Client::ArgsResult;
    using PelionVdi::Client::JsLaunchEnv;
    using PelionVdi::Client::ProcessState;

    using Args = std::vector<std::wstring>;

    // Guards against a hang only; nothing here measures time.
    constexpr std::chrono::seconds c_hangGuard{30};
    // How long a test watches for something that must not happen (five polls of the launcher).
    constexpr std::chrono::milliseconds c_quietSpell{1000};

    // The handle passes this text to its error callback when the engine ends, whatever its exit
    // code; the script used here ends with 3.
    const wchar_t* const c_endText = L"JsLauncher process has been unexpectedly terminated";

    // Each byte becomes one wide character, so this suits ASCII text only: a multi-byte UTF-8
    // character in a path would come out as several wide ones. Narrow is therefore not its inverse
    // for other text.
    std::wstring W(const std::string& text) { return std::wstring(text.begin(), text.end()); }
    std::string Narrow(const std::wstring& text) { return Utils::WstringToUtf8(text); }
    std::wstring W(const fs::path& path) { return W(path.string()); }

    // The launcher hands its arguments over as a list; a vector lets the tests compare them with
    // Args and pick one by index.
    Args ToVector(const std::list<std::wstring>& list) { return Args(list.begin(), list.end()); }

    // A file that is not there reads as no lines, because the stream fails to open and the first
    // getline ends the loop. EnginePid depends on that while it polls for a file the engine has
    // yet to write.
    std::vector<std::string> ReadLines(const fs::path& file)
    {
        std::vector<std::string> lines;
        std::ifstream in(file.string());
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    // Polling is the way to follow the engine from here: it is a separate process, and the files
    // it leaves are what a test can look at.
    bool WaitFor(const std::function<bool()>& cond)
    {
        return TestSupport::PollUntil(cond, c_hangGuard);
    }

    using TestSupport::EnvVarScope;

    // A media host laid out in a scratch folder: root/host/bin is its folder, root/data its data
    // folder (it writes a log file), so the defaults put the engine at root/JsLauncher/launcher and
    // its logs in root/JsLog.
    class JsLaunchFixture : public testing::Test
    {
    protected:
        // The log capture is the first member, so it is in place before the log, the thread and
        // the launchers exist and no early record is missed.
        JsLaunchFixture()
            : m_capture(PelionVdiTest::CaptureAllLocked()),
              m_root("jslaunch"),
              m_log(OxLogV2::RootNode(), "JsTest"),
              m_thread("JsTest", Platform::Thread::NormalPriority, true, true, 0)
        {
            // JsLog has to exist from the start: a log folder that is missing keeps its "data/.."
            // spelling instead of being resolved, and the expected "--log-dir=" texts would no
            // longer match.
            for (const char* dir : {"host/bin", "data", "JsLog", "JsLauncher"})
            {
                fs::create_directories(Root() / dir);
            }
        }

        ~JsLaunchFixture() override
        {
            // The handles and launchers are made on the test thread and have to go there too. This
            // runs before any member is destroyed, while m_thread can still run the call and the
            // recorders that the callbacks write to still exist.
            OnThread([this]() { m_objects.clear(); });
        }

        const fs::path& Root() const { return m_root.Path(); }
        fs::path EngineDir() const { return Root() / "JsLauncher"; }
        fs::path EnginePath() const { return EngineDir() / "launcher"; }

        // Fields not set here, m_cfg among them, keep their defaults, and tests change single
        // ones. Relative executable paths count from m_exeDir: "../../nothing/here" drops "bin"
        // and "host" and gives root/nothing/here. The log folder counts from m_dataPath.
        JsLaunchEnv Env() const
        {
            JsLaunchEnv env;
            env.m_exeDir = Root() / "host" / "bin";
            env.m_dataPath = Root() / "data";
            env.m_logFilePath = Root() / "data" / "log.csv";
            return env;
        }

        // The stand-in engine: records pid, arguments and environment beside itself, then ends with
        // exit code 3, with waitForGo only once a file "go" appears there.
        void WriteEngine(bool waitForGo)
        {
            // Each record is written under a .tmp name and then moved, so a polling test finds
            // either no file or a whole one. The pid comes last, so once it is there the arguments
            // and the environment are too. The ": >" line creates the argument file even when
            // there are no arguments, and each argument takes one line.
            std::ofstream script(EnginePath().string());
            script << "#!/bin/sh\n"
                      "out=\"$(dirname \"$0\")\"\n"
                      ": > \"$out/args.tmp\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out/args.tmp\"; done\n"
                      "mv \"$out/args.tmp\" \"$out/args\"\n"
                      "env > \"$out/env.tmp\" && mv \"$out/env.tmp\" \"$out/env\"\n"
                      "echo $$ > \"$out/pid.tmp\" && mv \"$out/pid.tmp\" \"$out/pid\"\n";
            if (waitForGo)
            {
                // Keeps the process alive until the test has seen it running; otherwise it could
                // end before the test looks.
                script << "while [ ! -e \"$out/go\" ]; do sleep 0.05; done\n";
            }
            script << "exit 3\n";
            // The script has to be flushed and closed before it is started: Linux refuses to
            // execute a file that is still open for writing.
            script.close();
            // A file made by ofstream has no execute permission, so it is added for the owner
            // here. ExecutableThatCannotRunIsLoggedAndNothingStartsOrEnds takes it away again.
            fs::permissions(EnginePath(), fs::owner_all | fs::group_read | fs::others_read);
        }

        // The script tests only that the file exists; the newline in it has no meaning.
        void LetEngineEnd() { std::ofstream(EngineDir() / "go").put('\n'); }

        // Gives 0 until the engine has written its pid, so a test can poll for a value above 0. As
        // the file is moved into place whole, stol does not meet a half-written number.
        pid_t EnginePid() const
        {
            const std::vector<std::string> lines = ReadLines(EngineDir() / "pid");
            return lines.empty() ? 0 : static_cast<pid_t>(std::stol(lines.front()));
        }

        // Returns only after fn has run. CreateHandle relies on this, since its lambda writes to a
        // local variable by reference, and tests that look at the log right after a creation rely
        // on it too.
        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // A handle on the test thread for port 40123 whose error reports land in m_errors.
        std::size_t CreateHandle(const JsLaunchEnv& env)
        {
            // The index stays valid for the life of the fixture as long as m_objects is not
            // cleared, because Destroy empties a slot and does not remove it.
            std::size_t index = 0;
            OnThread([&]() {
                m_objects.push_back(PelionVdi::Client::CreateJsMediaHandle(PelionVdi::Client::JsMediaParams(
                    m_log, 40123, [this](const std::wstring& text) { m_errors.Note(Narrow(text)); },
                    env)));
                index = m_objects.size() - 1;
            });
            return index;
        }

        // A launcher on the test thread whose states land in m_states.
        void CreateLauncher(const JsLaunchEnv& env, const Args& values)
        {
            // Launchers share m_objects with the handles, so the fixture's destructor takes both
            // down on the test thread.
            OnThread([&]() {
                m_objects.push_back(PelionVdi::Client::CreateJsLauncher(PelionVdi::Client::JsLauncherParams(
                    m_log, values, [this](ProcessState state) { m_states.Note(state.ToString()); }, env)));
            });
        }

        void Destroy(std::size_t index)
        {
            // The slot is reset, not erased, so the indexes that CreateHandle gave out for later
            // objects still fit. An index out of range throws from at().
            OnThread([&]() { m_objects.at(index).reset(); });
        }

        // Members are destroyed in reverse order: the recorders and the thread outlive m_objects,
        // the scratch folder outlives the thread, and the capture goes last.
        boost::shared_ptr<PelionVdiTest::LockedCollector> m_capture;
        TestSupport::ScratchDir m_root;
        OxLogV2::Log m_log;
        iCore::MsgThread m_thread;
        OxNetTest::Recorder m_errors;
        OxNetTest::Recorder m_states;
        std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_objects;  // the test thread's
    };

    // ---- the command line

    TEST(JsLauncherArgs, SubstitutionRule)
    {
        // The values are in the order the launcher supplies them: application folder, log folder,
        // port, reconnection interval. The template is cut at blanks, and each token that holds
        // "{}" takes the next value.
        const Args four = {L"APP", L"LOGS", L"40123", L"5000"};
        struct Case
        {
            const wchar_t* tmpl;
            Args values;
            Args expected;
            bool refused;
        };
        // In "{{}} {}" the first token uses up APP although it prints only braces, so the second
        // one gets LOGS. In "{} --log-dir={} -p={}" the empty first value removes its token, the
        // empty second leaves "--log-dir=", the third gives "-p=1", and the 2 is left over.
        const Case cases[] = {
            {L"", four, {}, false},
            {L"a b", four, {L"a", L"b"}, false},
            // Blanks never become arguments, wherever they stand.
            {L"  a  b  ", four, {L"a", L"b"}, false},
            {L"x{}y", four, {L"xAPPy"}, false},
            {L"{} --log-dir={} --ws-port={}", four, {L"APP", L"--log-dir=LOGS", L"--ws-port=40123"}, false},
            // A placeholder filled with nothing leaves no argument; inside a token it leaves the rest.
            {L"{} --log-dir={} -p={}", {L"", L"", L"1", L"2"}, {L"--log-dir=", L"-p=1"}, false},
            // Values beyond the last placeholder are ignored.
            {L"{}", four, {L"APP"}, false},
            // Escaped braces: "{{}}" holds "{}", so it takes a value and prints the braces.
            {L"{{}} {}", four, {L"{}", L"LOGS"}, false},
            // Without "{}" a token is not formatted at all.
            {L"{{x}} }{", four, {L"{{x}}", L"}{"}, false},
            {L"{} {} {} {}", four, four, false},
            // More placeholders than values.
            {L"{} {} {} {} {}", four, {}, true},
            {L"{}", {}, {}, true},
            // Two placeholders in one token have one value between them.
            {L"--x={}{}", four, {}, true},
            // Anything but a plain placeholder: indexes, format specifications, stray braces.
            {L"{0}{}", four, {}, true},
            {L"--w={:>999999999}{}", four, {}, true},
            {L"a{b}{}", four, {}, true},
            {L"{}}", four, {}, true},
        };
        for (const Case& c : cases)
        {
            // A refused template has to give an error and no arguments at all. For "{} {} {} {}
            // {}" the first four tokens could be filled, but the fifth has no value, so those four
            // must not be returned either.
            const ArgsResult result = PelionVdi::Client::ProcessSubstitutionArgs(c.tmpl, c.values);
            EXPECT_EQ(c.refused, !result.m_error.empty()) << Narrow(c.tmpl);
            EXPECT_EQ(c.expected, ToVector(result.m_args)) << Narrow(c.tmpl);
        }
    }

    TEST(JsLauncherArgs, ListingNumbersTheArgumentsFromZero)
    {
        // Entries are separated by line breaks with none at the end, and an empty list gives an
        // empty text. Numbering makes an argument with a blank in it, such as "b c", recognisable
        // as a single one.
        EXPECT_EQ(L"", PelionVdi::Client::Join({}));
        EXPECT_EQ(L"0: --a\n1: b c", PelionVdi::Client::Join({L"--a", L"b c"}));
        // The result carries the same listing of the finished arguments, after substitution: "{}"
        // already appears as its value 1.
        const ArgsResult result = PelionVdi::Client::ProcessSubstitutionArgs(L"x {}", {L"1"});
        EXPECT_EQ(L"0: x\n1: 1", result.m_listing);
    }

    TEST(JsLauncherArgs, DebugPortSwitchIsRecognisedAsTheEngineReadsIt)
    {
        struct Case
        {
            const wchar_t* arg;
            bool opensPort;
        };
        // After one or two dashes the name has to match in full and in case, and then either end
        // or go on with "=". That is why "portal" and "pipe" do not count, nor does a switch that
        // is only the value of another argument.
        const Case cases[] = {
            {L"--remote-debugging-port=8888", true},
            {L"--remote-debugging-port=0", true},
            {L"--remote-debugging-port", true},
            {L"--remote-debugging-port=", true},
            // The engine takes a single dash as it takes two.
            {L"-remote-debugging-port=9222", true},
            {L"--remote-debugging-pipe", false},
            {L"--remote-debugging-portal=1", false},
            {L"---remote-debugging-port=1", false},
            {L"remote-debugging-port=1", false},
            {L"--log-dir=--remote-debugging-port=1", false},
            {L"--Remote-Debugging-Port=1", false},
            {L"", false},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.opensPort, PelionVdi::Client::IsDebugPortArg(c.arg)) << Narrow(c.arg);
        }
        // The first match in list order is returned, as it was written, with its dashes and any
        // value; the later "--remote-debugging-port=1" is not looked at. An empty text means that
        // no argument opens a port.
        EXPECT_EQ(L"-remote-debugging-port", PelionVdi::Client::FindDebugPortArg(
                                                 {L"--x", L"-remote-debugging-port", L"--remote-debugging-port=1"}));
        EXPECT_EQ(L"", PelionVdi::Client::FindDebugPortArg({L"--x", L"--remote-debugging-pipe"}));
        EXPECT_EQ(L"", PelionVdi::Client::FindDebugPortArg({}));
    }

    TEST_F(JsLaunchFixture, DefaultTemplateGivesTheTableOfArguments)
    {
        // The values and the template both come from the same env here, as in a real start, so
        // this fixes the built-in template together with the order in which the values fill it.
        JsLaunchEnv env = Env();
        const ArgsResult result =
            PelionVdi::Client::GetJsLauncherArgs(env, PelionVdi::Client::JsSubstitutionValues(env, 40123));
        // The list is compared only if the template was accepted, since a refused one gives no
        // arguments and the reason would be lost.
        ASSERT_TRUE(result.m_error.empty());
        // The leading placeholder (application folder, Dell ThinOS only) leaves nothing.
        const Args expected = {L"--start-hidden",
                               L"--enable-media-stream",
                               L"--autoplay-policy=no-user-gesture-required",
                               L"--no-sandbox",
                               L"--log-dir=" + W(Root() / "JsLog"),
                               L"--ws-port=40123",
                               L"--ws-reconn-interval-ms=5000"};
        EXPECT_EQ(expected, ToVector(result.m_args));

        // No log file: the engine gets an empty log folder. A negative interval keeps its sign.
        env.m_logFilePath.clear();
        env.m_cfg.m_pelVdiJsReconnIntervalMs = -7;
        const Args values = PelionVdi::Client::JsSubstitutionValues(env, 1);
        // Four values are always expected, even when some are empty. Leaving an empty one out
        // would move the port into the log folder's placeholder.
        EXPECT_EQ((Args{L"", L"", L"1", L"-7"}), values);
        const Args args = ToVector(PelionVdi::Client::GetJsLauncherArgs(env, values).m_args);
        // The token of the empty application folder is gone, so the log folder is the fifth
        // argument, at index 4. It stays as "--log-dir=" because text remains around its
        // placeholder.
        EXPECT_EQ(L"--log-dir=", args.at(4));
        EXPECT_EQ(L"--ws-reconn-interval-ms=-7", args.at(6));
    }

    TEST_F(JsLaunchFixture, DellThinOsTakesElectronAndTheCanonicalApplicationFolder)
    {
        // The target folder has to exist, since only an existing path is resolved through its
        // links.
        fs::create_directories(Root() / "JsLauncher" / "resources" / "app");
        // A link in the way: the folder handed to the engine is the resolved one.
        fs::create_directory_symlink(Root() / "JsLauncher", Root() / "host" / "JsLink");
        JsLaunchEnv env = Env();
        env.m_dellThin = true;
        // Counted from host/bin, this gives host/JsLink/resources/app, and following the link then
        // gives root/JsLauncher/resources/app, the folder expected below.
        env.m_cfg.m_pelVdiJsApp = "../JsLink/resources/./app";

        // The path is returned whether or not the file exists on the machine that runs the test; a
        // missing executable is found out only at the start.
        EXPECT_EQ(fs::path("/compat/linux/usr/bin/electron"), PelionVdi::Client::JsExecutablePath(env));
        const Args values = PelionVdi::Client::JsSubstitutionValues(env, 40123);
        EXPECT_EQ(W(Root() / "JsLauncher" / "resources" / "app"), values.at(0));
        const Args args = ToVector(PelionVdi::Client::GetJsLauncherArgs(env, values).m_args);
        // With a folder to fill it, the leading placeholder now leaves an argument, which moves
        // "--start-hidden" from index 0 to 1.
        EXPECT_EQ(W(Root() / "JsLauncher" / "resources" / "app"), args.at(0));
        EXPECT_EQ(L"--start-hidden", args.at(1));

        // Elsewhere the application folder is never passed, and the executable is PelVdiJsExe.
        env.m_dellThin = false;
        EXPECT_EQ(L"", PelionVdi::Client::JsSubstitutionValues(env, 1).at(0));
        EXPECT_EQ(EnginePath(), PelionVdi::Client::JsExecutablePath(env));
        // An empty setting has to stay an empty path. Joined to the host's folder it would name
        // that folder and no longer look like a missing executable.
        env.m_cfg.m_pelVdiJsExe.clear();
        EXPECT_TRUE(PelionVdi::Client::JsExecutablePath(env).empty());
        // An absolute setting is taken as it stands; the host's folder plays no part.
        env.m_cfg.m_pelVdiJsExe = "/opt/engine/run";
        EXPECT_EQ(fs::path("/opt/engine/run"), PelionVdi::Client::JsExecutablePath(env));
    }

    TEST_F(JsLaunchFixture, PathsAreMadeAbsoluteOnTheTextAndCanonicalWhenTheyExist)
    {
        using PelionVdi::Client::MakeAbsolute;
        using PelionVdi::Client::ToCanonical;
        // An absolute path comes back untouched, ".." included. A relative one is joined to the
        // base and its dots are worked out on the text alone: "a/../../x" on /base/dir first
        // cancels "a", then drops "dir", and leaves /base/x. No disk access is needed, so none of
        // these folders has to exist.
        EXPECT_EQ(fs::path("/abs/../x"), MakeAbsolute("/abs/../x", "/base/dir"));
        EXPECT_EQ(fs::path("/JsLauncher/launcher"), MakeAbsolute("../../JsLauncher/launcher", "/base/dir"));
        EXPECT_EQ(fs::path("/base/dir/a/b"), MakeAbsolute("./a/./b", "/base/dir"));
        EXPECT_EQ(fs::path("/base/x"), MakeAbsolute("a/../../x", "/base/dir"));

        // An existing path is resolved through links and dots, while a path that does not exist
        // comes back exactly as given. The equalities also need Root() itself to be free of links.
        fs::create_directory_symlink(Root() / "JsLog", Root() / "data" / "link");
        EXPECT_EQ(Root() / "JsLog", ToCanonical(Root() / "data" / "link"));
        EXPECT_EQ(Root() / "JsLog", ToCanonical(Root() / "data" / ".." / "JsLog"));
        EXPECT_EQ(Root() / "data" / ".." / "none", ToCanonical(Root() / "data" / ".." / "none"));
    }

    TEST_F(JsLaunchFixture, EngineLogFolderNeedsALogFileAndAConfiguredFolder)
    {
        JsLaunchEnv env = Env();
        EXPECT_EQ(Root() / "JsLog", PelionVdi::Client::GetJsLogDir(env));
        // The folder counts from the data folder, and as it does not exist the result keeps its
        // "data/.." spelling.
        env.m_cfg.m_pelVdiJsMediaLogFolder = "../Missing";
        EXPECT_EQ(Root() / "data" / ".." / "Missing", PelionVdi::Client::GetJsLogDir(env));
        env.m_cfg.m_pelVdiJsMediaLogFolder.clear();
        // Both the configured folder and the media host's log file are needed; without either one
        // the result is an empty path, not the data folder.
        EXPECT_TRUE(PelionVdi::Client::GetJsLogDir(env).empty());
        env = Env();
        env.m_logFilePath.clear();
        EXPECT_TRUE(PelionVdi::Client::GetJsLogDir(env).empty());
    }

    // ---- starts

    TEST_F(JsLaunchFixture, StandInEngineGetsItsCommandLineAndEnvironmentAndItsEndIsReported)
    {
        // The script ends on its own here, so the handle sees the end of a real process. The
        // variables have to be set before the handle is created, because the child's environment
        // is built at the start.
        WriteEngine(false);
        const EnvVarScope libPath("LD_LIBRARY_PATH", std::string("/a:/b"));
        const EnvVarScope marker("JSLAUNCH_TEST_MARKER", std::string("x y=z"));
        CreateHandle(Env());

        // Waiting for the end also makes the files complete: the script has exited, so its
        // arguments and environment are all written.
        ASSERT_TRUE(m_errors.WaitEvent(Narrow(c_endText)));
        EXPECT_EQ((std::vector<std::string>{"--start-hidden", "--enable-media-stream",
                                            "--autoplay-policy=no-user-gesture-required", "--no-sandbox",
                                            "--log-dir=" + (Root() / "JsLog").string(), "--ws-port=40123",
                                            "--ws-reconn-interval-ms=5000"}),
                  ReadLines(EngineDir() / "args"));
        const std::vector<std::string> env = ReadLines(EngineDir() / "env");
        // Exactly one entry for the variable, the old value followed by the folder of the
        // executable. A second entry would leave it to the child which one it uses.
        EXPECT_EQ(1, std::count(env.begin(), env.end(), "LD_LIBRARY_PATH=/a:/b:" + EngineDir().string()));
        EXPECT_EQ(1, std::count(env.begin(), env.end(), "JSLAUNCH_TEST_MARKER=x y=z"));

        // The log nodes show the nesting: the launcher writes under JsMedia, the node of the
        // handle that owns it. The exit code 3 is the one the script ends with, so the code is
        // passed on and not just the fact of the end.
        EXPECT_TRUE(m_capture->Contains(
            L"Warning|R.JsTest.JsMedia.JsLauncher|Child process has been unloaded. Stop the timer."));
        EXPECT_TRUE(m_capture->Contains(L"|R.JsTest.JsMedia.JsLauncher|State: NotRunning"));
        EXPECT_TRUE(m_capture->Contains(L"Warning|R.JsTest.JsMedia|JsLauncher process has been shutdown"));
        EXPECT_TRUE(m_capture->Contains(L"exit code: 3"));
        EXPECT_TRUE(m_capture->Contains(L"Info|R.JsTest.JsMedia.JsLauncher|Process started, pid: "));
        EXPECT_TRUE(m_capture->Contains(L"'LD_LIBRARY_PATH' is /a:/b:" + W(EngineDir())));

        // The end is reported once: the poll stopped with it.
        std::this_thread::sleep_for(c_quietSpell);
        EXPECT_EQ(1u, m_errors.Events().size());
    }

    // Debug mode opens no debugging port (it holds for every user of the folder); a template that
    // config.ini writes with the switch keeps it and the start is preceded by a warning.
    TEST_F(JsLaunchFixture, DebuggingPortOnlyWhenTheConfiguredTemplateAsksForItAndThenAWarning)
    {
        // Without the wait for "go" each engine ends by itself, so the launchers of earlier cases,
        // which stay in m_objects, leave no process behind.
        WriteEngine(false);
        const std::vector<std::string> defaultArgs = {"--start-hidden",
                                                      "--enable-media-stream",
                                                      "--autoplay-policy=no-user-gesture-required",
                                                      "--no-sandbox",
                                                      "--log-dir=" + (Root() / "JsLog").string(),
                                                      "--ws-port=40123",
                                                      "--ws-reconn-interval-ms=5000"};
        // The switch comes first because oldTemplate puts it before the rest. The "+ 3" there
        // skips the "{} " at the front of the default template; kept, it would be a second
        // placeholder and shift every value by one.
        std::vector<std::string> withPort = defaultArgs;
        withPort.insert(withPort.begin(), "--remote-debugging-port=8888");
        // The template the example config.ini used to hold.
        const std::string oldTemplate = std::string("{} --remote-debugging-port=8888 ") +
                                        (PelionVdi::Common::CfgParams::c_defaultJsArgs + 3);
        struct Case
        {
            boost::optional<std::string> configured;  // none: the built-in default
            bool debugMode;
            std::vector<std::string> engineArgs;
            std::string portArg;  // the argument the warning names; empty: no warning
        };
        // The second and third cases turn debug mode on with the built-in template and with the
        // same text written as configuration: neither adds a port. The last case has a switch with
        // a similar name and must not give a warning.
        const Case cases[] = {
            {boost::none, false, defaultArgs, ""},
            {boost::none, true, defaultArgs, ""},
            {std::string(PelionVdi::Common::CfgParams::c_defaultJsArgs), true, defaultArgs, ""},
            {oldTemplate, false, withPort, "--remote-debugging-port=8888"},
            {oldTemplate, true, withPort, "--remote-debugging-port=8888"},
            {std::string("{} --remote-debugging-port"), false, {"--remote-debugging-port"}, "--remote-debugging-port"},
            {std::string("{} --x -remote-debugging-port=9222"), false, {"--x", "-remote-debugging-port=9222"},
             "-remote-debugging-port=9222"},
            {std::string("{} --remote-debugging-pipe"), false, {"--remote-debugging-pipe"}, ""},
        };
        // The capture runs through all the cases, so this marks where the records of the current
        // one begin.
        std::size_t seenRecords = 0;
        for (const Case& c : cases)
        {
            const std::string name = (c.configured ? *c.configured : "<default>") + (c.debugMode ? " debug" : "");
            JsLaunchEnv env = Env();
            env.m_debugMode = c.debugMode;
            // Says whether the template was written in the configuration, which the text alone
            // cannot tell when it equals the default.
            env.m_jsArgsConfigured = static_cast<bool>(c.configured);
            if (c.configured)
            {
                env.m_cfg.m_pelVdiJsArgs = *c.configured;
            }
            // Otherwise the file of the previous case would satisfy the wait at once. The previous
            // engine cannot bring it back, as it had already moved its file into place when that
            // case read it.
            fs::remove(EngineDir() / "args");
            CreateLauncher(env, PelionVdi::Client::JsSubstitutionValues(env, 40123));
            ASSERT_TRUE(WaitFor([this]() { return fs::exists(EngineDir() / "args"); })) << name;
            EXPECT_EQ(c.engineArgs, ReadLines(EngineDir() / "args")) << name;

            // The warning is written before the start: the records of the case are in by now.
            const std::vector<std::wstring> texts = m_capture->Texts();
            std::vector<std::wstring> caseWarnings;
            for (std::size_t i = seenRecords; i < texts.size(); ++i)
            {
                if (texts[i].find(L"|PelVdiJsArgs passes ") != std::wstring::npos)
                {
                    caseWarnings.push_back(texts[i]);
                }
            }
            // Taken from the same snapshot that was searched, not from a new count, so a record
            // that arrives in between is looked at in the next case and not skipped.
            seenRecords = texts.size();
            if (c.portArg.empty())
            {
                EXPECT_TRUE(caseWarnings.empty()) << name;
                continue;
            }
            // Exactly one warning for each start; the check also guards the access to the first
            // element below.
            ASSERT_EQ(1u, caseWarnings.size()) << name;
            // Launchers that live side by side get numbered log nodes ("JsLauncher_err-2").
            EXPECT_EQ(0u, caseWarnings[0].find(L"Warning|R.JsTest.JsLauncher")) << Narrow(caseWarnings[0]);
            const std::wstring message =
                L"|PelVdiJsArgs passes " + W(c.portArg) +
                L": any local process of any user can drive the engine through that port, past the WebSocket peer "
                L"check; use it only for debugging on a single-user machine";
            const std::wstring& record = caseWarnings[0];
            // The message has to end the record, so nothing may follow the advice. The size is
            // compared first because the subtraction is unsigned and would wrap around for a
            // shorter record.
            EXPECT_TRUE(record.size() > message.size() &&
                        record.compare(record.size() - message.size(), message.size(), message) == 0)
                << Narrow(record);
        }
    }

    TEST_F(JsLaunchFixture, LauncherReportsStartingRunningThenTheEnd)
    {
        // The engine waits for "go", so the check that "NotRunning" has not been reported is made
        // while the process is certainly alive.
        WriteEngine(true);
        JsLaunchEnv env = Env();
        CreateLauncher(env, {L"", L"", L"1", L"2"});
        ASSERT_TRUE(m_states.WaitEvent("Running"));
        EXPECT_EQ(0, m_states.Count("NotRunning"));
        LetEngineEnd();
        ASSERT_TRUE(m_states.WaitEvent("NotRunning"));
        // The whole list is compared: each state once, in this order, with no repetition from the
        // polls in between.
        EXPECT_EQ((std::vector<std::string>{"Starting", "Running", "NotRunning"}), m_states.Events());

        // Its engine ended: the launcher says so when it goes.
        OnThread([this]() { m_objects.clear(); });
        EXPECT_TRUE(m_capture->Contains(L"Warning|R.JsTest.JsLauncher|Process already terminated"));
    }

    TEST_F(JsLaunchFixture, DestroyingTheHandleLeavesTheEngineRunning)
    {
        WriteEngine(true);
        const std::size_t handle = CreateHandle(Env());
        // The pid is the last thing the script writes, so from here on it is only waiting for
        // "go".
        ASSERT_TRUE(WaitFor([this]() { return EnginePid() > 0; }));
        const pid_t pid = EnginePid();
        Destroy(handle);
        // This record belongs to a launcher whose engine ended first, as in
        // LauncherReportsStartingRunningThenTheEnd; here the engine still runs.
        EXPECT_FALSE(m_capture->Contains(L"Process already terminated"));
        // Signal 0 sends nothing and only asks whether the process exists.
        EXPECT_EQ(0, ::kill(pid, 0)) << "the engine was stopped";

        // Once it ends by itself it is collected (no zombie stays), and nobody is told.
        LetEngineEnd();
        // A zombie still answers signal 0 with success, so the call fails only after the ended
        // child has been collected. An engine that ended but was not collected would run into the
        // hang guard.
        EXPECT_TRUE(WaitFor([pid]() { return ::kill(pid, 0) != 0; }));
        std::this_thread::sleep_for(c_quietSpell);
        EXPECT_TRUE(m_errors.Events().empty());
    }

    TEST_F(JsLaunchFixture, MissingExecutableIsLoggedAndNothingStartsOrEnds)
    {
        // Three ways to have no executable: a path to nothing, an empty setting, and a Dell ThinOS
        // host without its Electron, where PelVdiJsExe is not used.
        std::vector<JsLaunchEnv> envs(3, Env());
        envs[0].m_cfg.m_pelVdiJsExe = "../../nothing/here";
        envs[1].m_cfg.m_pelVdiJsExe.clear();
        envs[2].m_dellThin = true;
        envs[2].m_cfg.m_pelVdiElectronExe = (Root() / "no-electron").string();
        for (const JsLaunchEnv& env : envs)
        {
            CreateHandle(env);
        }
        // The bare launcher repeats the first case without a handle, so the state callback is
        // checked as well as the error callback. It is also why the first path is counted twice
        // below, and four records come from three environments.
        CreateLauncher(envs[0], {L"", L"", L"1", L"2"});

        std::this_thread::sleep_for(c_quietSpell);
        EXPECT_TRUE(m_errors.Events().empty());
        EXPECT_TRUE(m_states.Events().empty());
        EXPECT_EQ(2u, m_capture->Count(L"Unable to find JsLauncher executable: " + W(Root() / "nothing" / "here")));
        // The fourth is the empty path.
        EXPECT_EQ(4u, m_capture->Count(L"|Unable to find JsLauncher executable: "));
        EXPECT_EQ(1u, m_capture->Count(L"Unable to find JsLauncher executable: " + W(Root() / "no-electron")));
        EXPECT_FALSE(m_capture->Contains(L"Process started"));
        EXPECT_FALSE(m_capture->Contains(L"State: "));
    }

    TEST_F(JsLaunchFixture, ExecutableThatCannotRunIsLoggedAndNothingStartsOrEnds)
    {
        // A folder, and the stand-in engine without its execute permission.
        WriteEngine(false);
        // No execute permission is left for anyone, which on Linux stops even root from running
        // the file.
        fs::permissions(EnginePath(), fs::owner_read | fs::owner_write);
        std::vector<JsLaunchEnv> envs(2, Env());
        // Gives the JsLauncher folder itself. Folders normally carry execute permission too, so a
        // check of the permission alone would accept it.
        envs[1].m_cfg.m_pelVdiJsExe = "../../JsLauncher";
        for (const JsLaunchEnv& env : envs)
        {
            CreateHandle(env);
        }

        std::this_thread::sleep_for(c_quietSpell);
        EXPECT_TRUE(m_errors.Events().empty());
        EXPECT_EQ(1u, m_capture->Count(L"|JsLauncher executable cannot be run: " + W(EnginePath())));
        // Two, although only one start named the folder: its path is also the beginning of the
        // engine's path, so the record of the other start matches as well.
        EXPECT_EQ(2u, m_capture->Count(L"|JsLauncher executable cannot be run: " + W(EngineDir())));
        EXPECT_FALSE(fs::exists(EngineDir() / "args")) << "the engine ran";
        EXPECT_FALSE(m_capture->Contains(L"State: "));
    }

    TEST_F(JsLaunchFixture, UnusableTemplateIsAnErrorAndNoStart)
    {
        // The engine itself could run, so a missing argument file below can be put down to the
        // template alone.
        WriteEngine(false);
        for (const char* tmpl : {"{} {} {} {} {}", "--x={}{}", "--w={}{:>999999999}", "--log-dir={0}{}"})
        {
            JsLaunchEnv env = Env();
            env.m_jsArgsConfigured = true;
            env.m_cfg.m_pelVdiJsArgs = tmpl;
            CreateHandle(env);
            // The explicit std::string is needed: a plain character pointer converts to a path
            // just as well, and the call to W would be ambiguous.
            EXPECT_EQ(1u, m_capture->Count(L"|Bad JsLauncher argument template '" + W(std::string(tmpl)) + L"'"))
                << tmpl;
        }
        EXPECT_TRUE(m_capture->Contains(L"Error|R.JsTest.JsMedia.JsLauncher|Bad JsLauncher argument template '"));
        // One for each of the four templates, all under the same fixture and capture.
        EXPECT_EQ(4u, m_capture->Count(L"|Process NOT started"));

        std::this_thread::sleep_for(c_quietSpell);
        EXPECT_FALSE(fs::exists(EngineDir() / "args")) << "the engine ran";
        EXPECT_TRUE(m_errors.Events().empty());
        EXPECT_FALSE(m_capture->Contains(L"State: "));
    }

    TEST_F(JsLaunchFixture, EngineLogFolderIsCleanedBeforeTheStart)
    {
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < 15; ++i)
        {
            const fs::path file = Root() / "JsLog" / ("engine" + std::to_string(i) + ".log");
            std::ofstream(file.string()) << "line\n";
            // The times are set by hand, 100 seconds apart, because files written in one go could
            // share a time and leave the order open. It has to come after the file is closed,
            // which the temporary stream above sees to; a later write would set the time anew.
            fs::last_write_time(file, now - 100 * i);  // engine0.log is the newest
        }
        // Newer than any of the log files, yet it neither takes one of the ten places nor is
        // removed.
        std::ofstream((Root() / "JsLog" / "notes.txt").string()) << "kept\n";

        CreateHandle(Env());  // no engine written: the cleaning still runs
        // Fifteen log files less the ten newest that are kept makes five removed. No wait is
        // needed, as the cleaning is done by the time CreateHandle returns.
        EXPECT_TRUE(m_capture->Contains(L"Info|R.JsTest.JsMedia|Clean path '" + W(Root() / "JsLog") + L"' result: 5"));
        for (int i = 0; i < 15; ++i)
        {
            // engine0 to engine9 are the ten newest and stay; engine10 to engine14 are gone.
            EXPECT_EQ(i < 10, fs::exists(Root() / "JsLog" / ("engine" + std::to_string(i) + ".log"))) << i;
        }
        EXPECT_TRUE(fs::exists(Root() / "JsLog" / "notes.txt"));

        // Without a log file of the media host there is no folder to clean.
        JsLaunchEnv env = Env();
        // An empty path has to clean nothing; taken as the current folder it could remove log
        // files that belong to something else.
        env.m_logFilePath.clear();
        CreateHandle(env);
        EXPECT_TRUE(m_capture->Contains(L"|Clean path '' result: 0"));
    }
}  // namespace JsLauncherTests
