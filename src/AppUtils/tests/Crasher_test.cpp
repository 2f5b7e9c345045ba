// The crash tester: each crash type, the threads it can crash on, the entry "CrasherEntry", the
// crash armed by DoCrashJSON, and the whole road of a crash in a process of its own (crash report,
// abnormal-exit record, log file attached).

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/Crasher.h"
#include "AppUtils/LogAbnormalExit.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/tests/CrReportReader.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/PlatformClock.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/SanitizerReports.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/AppEntry.h"
#include "Utils/ExceptionMsg.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunner.h"

// POSIX leaves it to the program to declare this array. CrasherProcessTest::Run copies it to build
// the environment of the process it starts.
extern char** environ;

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::Crasher;
    using AppUtils::CrashType;

    // The crash text as UTF-8: "Русский Winter is coming...".
    const std::string c_crasherTestText =
        "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 Winter is coming...";

    // What standard error shows of the crash text whatever the locale: the ASCII part.
    const std::string c_crasherTestTail = "Winter is coming\\.\\.\\.";

    // The standard-error pattern of a hard assertion with the crash text, up to the thread's name.
    std::string CrasherTestAssertion()
    {
        // The part [^\n]* stands for the Cyrillic word, whose look on standard error depends on
        // the locale. The pattern stops just before the thread's name, so a caller can append one,
        // as in CrasherTestAssertion() + "CrashInRawThread", or leave the thread open.
        return "Aborted!.*\n>>>\n[^\n]*" + c_crasherTestTail + "\n<<<\nRUV::Assertion in thread ";
    }

    bool CrasherTestHas(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // Every file below folder whose name ends in ext.
    std::vector<fs::path> CrasherTestFind(const fs::path& folder, const std::string& ext)
    {
        std::vector<fs::path> found;
        // A missing folder counts as empty, because the recursive iterator would throw on it. This
        // happens when a run left no data at all, and the caller then fails on the number of
        // reports rather than on a file-system error.
        if (!fs::exists(folder))
        {
            return found;
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        {
            // extension() includes the dot, so callers pass ".crash" and not "crash".
            if (fs::is_regular_file(entry.path()) && entry.path().extension() == ext)
            {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // A context whose thread is the calling one.
    Utils::ThreadContext CrasherTestHereContext()
    {
        // The function is called at once and the delay is ignored, so an exception thrown by a
        // crash passes straight through to the test that asked for it.
        return Utils::ThreadContext([](const boost::function<void()>& fn, int) { fn(); }, true);
    }

    // ---------------------------------------------------------------- crash types and help

    TEST(CrashTypeTest, TableInOrderAndExactNames)
    {
        const std::vector<std::string> names = {"Assert",   "AV",       "std",           "RUV",
                                                "UDT",      "InsideQt", "StackOverflow", "LogAlive",
                                                "OutOfMem", "DoubleOutOfMem"};
        CrashType type;
        EXPECT_EQ(names, OxMeta::SmartEnumValues(type));
        // The position in the list must equal the numeric value: "Assert" is 0 and
        // "DoubleOutOfMem" is 9. A type inserted in the middle shifts those after it and fails
        // here.
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            ASSERT_TRUE(type.FromString(names[i], false)) << names[i];
            EXPECT_EQ(static_cast<int>(i), type.CastToInt());
        }
        // Names are matched without folding case or trimming blanks, so "Assert " with its
        // trailing space is no type. With false as second argument a mismatch is a return value;
        // with true it is an exception.
        for (const char* notAType : {"assert", "Assert ", "", "av"})
        {
            EXPECT_FALSE(type.FromString(notAType, false)) << notAType;
        }
        EXPECT_THROW(type.FromString("assert", true), OxMeta::SmartEnum::ConvertionException);
    }

    TEST(CrashTypeDeathTest, IndexBeyondTheTable)
    {
        CrashType type;
        // Ten types give the indexes 0 to 9, so 10 is the first invalid one. The expected text is
        // the source of the failed check, with its brackets and dots escaped because it is read as
        // a regular expression.
        EXPECT_EXIT(type.SetValueIndex(10), testing::KilledBySignal(SIGTERM), "RawInfo\\(\\)\\.IsValidIndex\\(val\\)");
    }

    TEST(CrasherTest, InfoListsThreadsAndCrashTypes)
    {
        Crasher crasher;
        crasher.AddMsgThread();
        crasher.Add("another", CrasherTestHereContext());
        // "another" is registered after the message thread yet listed before "iCore", so the list
        // does not follow the order of registration. The crash types do follow their table.
        EXPECT_EQ("threads:\n"
                  "  ''   -- for current thread\n"
                  "  '+u' -- for start new unprotected thread\n"
                  "  '+p' -- for start new protected   thread\n"
                  "  '+r' -- for start new raw thread (QThread)\n"
                  "  'another'\n"
                  "  'iCore'\n"
                  "\ncrash types:\n"
                  "  Assert\n  AV\n  std\n  RUV\n  UDT\n  InsideQt\n  StackOverflow\n  LogAlive\n  OutOfMem\n"
                  "  DoubleOutOfMem\n",
                  crasher.Info());
    }

    TEST(CrasherDeathTest, RegistrationMisuse)
    {
        // Each misuse stops the process, so each block runs in a child and builds its own Crasher
        // there. Here the second call is stopped by the check that no message thread exists yet,
        // before any name is compared.
        EXPECT_EXIT(
            {
                Crasher crasher;
                crasher.AddMsgThread();
                crasher.AddMsgThread();
            },
            testing::KilledBySignal(SIGTERM), "m_thread == 0");
        // AddMsgThread takes the name "iCore" for itself, so a later Add under that name is a
        // duplicate. Names must be unique because Crash looks a thread up by name.
        EXPECT_EXIT(
            {
                Crasher crasher;
                crasher.AddMsgThread();
                crasher.Add("iCore", CrasherTestHereContext());
            },
            testing::KilledBySignal(SIGTERM), "m_threads\\.find\\(name\\) == m_threads\\.end\\(\\)");
        // Registration is not needed for the built-in names "", "+u", "+p" and "+r", but any other
        // name must have been added first.
        EXPECT_EXIT(Crasher().Crash("nope", CrashType::std), testing::KilledBySignal(SIGTERM),
                    "i != m_threads\\.end\\(\\)");
    }

    // ---------------------------------------------------------------- crashes that throw

    // Crashes that leave by an exception, on the calling thread and on a registered thread (which
    // here is the calling one too).
    TEST(CrasherTest, ThrowingCrashes)
    {
        Crasher crasher;
        crasher.Add("here", CrasherTestHereContext());
        // The empty name takes the direct way and "here" goes through the registered context. Both
        // must let the same exceptions out unchanged.
        for (const std::string thread : {"", "here"})
        {
            SCOPED_TRACE("thread '" + thread + "'");
            try
            {
                crasher.Crash(thread, CrashType::std);
                // Crash must not come back to its caller. Without this line a crash that did
                // nothing would pass, because no catch block would run.
                ADD_FAILURE() << "std returned";
            }
            catch (const Utils::ExceptionMsg& e)
            {
                EXPECT_EQ(c_crasherTestText, e.what());
            }
            try
            {
                crasher.Crash(thread, CrashType::RUV);
                ADD_FAILURE() << "RUV returned";
            }
            catch (const Crasher::CustomException& e)
            {
                EXPECT_EQ(L"\u0420\u0443\u0441\u0441\u043A\u0438\u0439 Winter is coming...", e.Message());
                // The length shows that the text was decoded and not widened byte by byte: 7
                // Cyrillic letters and 20 ASCII characters make 27, while the UTF-8 form has 34
                // bytes.
                EXPECT_EQ(27u, e.Message().size());
                EXPECT_TRUE(e.Payload().empty());
            }
            EXPECT_THROW(crasher.Crash(thread, CrashType::UDT), Crasher::UserDefinedType);
            // The signal is delivered and the crash returns.
            try
            {
                crasher.Crash(thread, CrashType::InsideQt);
                ADD_FAILURE() << "InsideQt returned";
            }
            catch (const RUV::NoReturnException& e)
            {
                // Since this crash type comes back, Crash itself throws to keep its promise not to
                // return. The message tells that exception from one thrown by the crash.
                EXPECT_EQ(L"No return!", e.Message());
            }
        }
    }

    // ---------------------------------------------------------------- crashes that end the process

    bool CrasherTestTrapSignal(int status)
    {
        // The signal of a trap instruction depends on the processor and the compiler, so either
        // one is accepted. WTERMSIG has a meaning only after WIFSIGNALED has said yes, hence the
        // order of the tests.
        return WIFSIGNALED(status) && (WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGTRAP);
    }

    TEST(CrasherDeathTest, FatalCrashesOnTheCallingThread)
    {
        // DoCrash is static and crashes on the thread that calls it, so no Crasher or registration
        // is needed. The death test runs it in a child process, which leaves the test program
        // alive for the next type.
        EXPECT_EXIT(Crasher::DoCrash(CrashType::Assert), testing::KilledBySignal(SIGTERM),
                    CrasherTestAssertion());
        // The address of the node changes from run to run, so the pattern accepts any hexadecimal
        // number.
        EXPECT_EXIT(Crasher::DoCrash(CrashType::LogAlive), testing::KilledBySignal(SIGTERM),
                    "Log node\\(0x[0-9a-f]+\\) is dead");
        // The pattern "^$" demands an empty standard error: this crash goes straight to the signal
        // and no handler writes a text on the way.
        EXPECT_EXIT(Crasher::DoCrash(CrashType::AV), CrasherTestTrapSignal, "^$");
        // A segmentation fault, or the sanitizer's report of the overflow and its exit code.
#if defined(OX_ASAN)
        EXPECT_EXIT(Crasher::DoCrash(CrashType::StackOverflow), testing::ExitedWithCode(TestSupport::c_sanitizerExitCode),
                    "ERROR: AddressSanitizer: stack-overflow on address ");
#else
        // The kernel ends the process when the stack runs out, again with nothing on standard
        // error. The sanitizer build needs its own expectation, because there the run-time catches
        // the overflow first and exits with a code.
        EXPECT_EXIT(Crasher::DoCrash(CrashType::StackOverflow), testing::KilledBySignal(SIGSEGV), "^$");
#endif
    }

    TEST(CrasherDeathTest, OutOfMemory)
    {
        // The address-space limit is back when the allocation has failed: the fatal stop still
        // writes its text.
        EXPECT_EXIT(Crasher().Crash("+p", CrashType::OutOfMem), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Crasher.*bad_alloc");
        // With no function in g_pDoubleOutOfMem this type ends just as OutOfMem does, by the fatal
        // stop of the protected thread.
        EXPECT_EXIT(Crasher().Crash("+p", CrashType::DoubleOutOfMem), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Crasher.*bad_alloc");
        // The hook is set inside the child, so the parent's pointer stays as it was. Exit code 7
        // can come from the hook alone, which proves that the crash called it; _Exit ends the
        // process there without running exit handlers.
        EXPECT_EXIT(
            {
                AppUtils::g_pDoubleOutOfMem = []() { std::_Exit(7); };
                Crasher::DoCrash(CrashType::DoubleOutOfMem);
            },
            testing::ExitedWithCode(7), "");
    }

    TEST(CrasherDeathTest, CrashOnOtherThreads)
    {
        // An exception on a new protected thread is caught there, and the stop names the location
        // "Crasher". The next case, on an unprotected thread, expects no particular location but
        // does expect the thread's name after the text.
        EXPECT_EXIT(Crasher().Crash("+p", CrashType::std), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Crasher\n.*" + c_crasherTestTail);
        EXPECT_EXIT(Crasher().Crash("+u", CrashType::RUV), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception.*" + c_crasherTestTail + ".*CrashInRawThread");
        // A hard assertion stops the process where it fails, so its text is the same as on the
        // calling thread and just the thread's name differs.
        EXPECT_EXIT(Crasher().Crash("+p", CrashType::Assert), testing::KilledBySignal(SIGTERM),
                    CrasherTestAssertion() + "CrashInRawThread");
        // An exception escaping a bare QThread ends the process in the C++ run-time.
        EXPECT_EXIT(Crasher().Crash("+r", CrashType::UDT), testing::KilledBySignal(SIGABRT),
                    "^terminate called after throwing an instance of 'AppUtils::Crasher::UserDefinedType'\n$");
        // The exception leaves a function run by the message thread, so the stop must name that
        // thread, iCoreCrasherThread, and the exception's type. The Crasher is built in the child,
        // which keeps its thread out of the test program.
        EXPECT_EXIT(
            {
                Crasher crasher;
                crasher.AddMsgThread();
                crasher.Crash("iCore", CrashType::RUV);
            },
            testing::KilledBySignal(SIGTERM),
            "Halt on unexpected exception.*CustomException.*" + c_crasherTestTail + ".*iCoreCrasherThread");
    }

    // ---------------------------------------------------------------- the entry and the configuration

    // The application set-up of the media host in a folder that a death-test child shares with its
    // parent.
    class CrasherAppTest : public testing::Test
    {
    protected:
        // The folder "bin" must exist before WriteConfig puts config.ini into it and before
        // SetUpApp names it as the application's folder. "share" is not made here; it appears when
        // a child writes its data.
        CrasherAppTest() : m_dir("crasher") { fs::create_directories(Dir() / "bin"); }

        const fs::path& Dir() const { return m_dir.Path(); }

        void WriteConfig(const std::string& text) const
        {
            TestSupport::WriteFile(Dir() / "bin" / "config.ini", text);
        }

        // In the child: the configuration and the set-up, data under the shared folder.
        void SetUpApp() const
        {
            ::setenv("XDG_DATA_HOME", (Dir() / "share").c_str(), 1);
            // XDG_DATA_HOME is set first, so that the set-up already sees the folder that Reports
            // searches. Both act on the whole process, so this belongs in a death-test child: in
            // the parent it would remain in force for later tests.
            TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
                L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion,
                TamselAppSetup::VdiMode::VMware, Dir() / "bin"));
        }

        // The search is recursive because reports lie two folders further down, in "CrashReports"
        // and then a folder named after the version.
        std::vector<fs::path> Reports() const { return CrasherTestFind(Dir() / "share", ".crash"); }

        // Parent and child must agree on this path: the child writes reports below it, and the
        // parent reads them after the child has died.
        TestSupport::DeathTestDir m_dir;
    };

    // Runs the entry by its registered name with the arguments after the program name, and hands
    // back its return code. It returns only when the entry prints its help or refuses to start; a
    // crash ends the process inside the call.
    int CrasherTestRunEntry(std::initializer_list<const char*> args)
    {
        // Names the entry function, so that its registration is linked in.
        EXPECT_TRUE(&AppUtils::CrasherEntryMain != nullptr);
        return Utils::detail::AppEntryDispatch(TestSupport::Args(args), "CrasherEntry", false);
    }

    TEST_F(CrasherAppTest, EntryWithoutArgumentsPrintsTheHelp)
    {
        EXPECT_EXIT(
            {
                SetUpApp();
                for (const auto& args : {std::vector<const char*>{}, std::vector<const char*>{"a", "b", "c"}})
                {
                    testing::internal::CaptureStdout();
                    // Too few and too many arguments are handled alike. The calls are written out
                    // because the helper takes an initializer list, which cannot be made from the
                    // vector in args.
                    const int rc = args.empty() ? CrasherTestRunEntry({}) : CrasherTestRunEntry({"a", "b", "c"});
                    const std::string out = testing::internal::GetCapturedStdout();
                    // ChildCheck is used since this runs in the child, whose verdict reaches the
                    // parent through its exit code and standard error.
                    TestSupport::ChildCheck(rc == -1, "returns -1");
                    // The help must begin with the usage line at position 0. The remaining parts
                    // are merely searched for, and "iCore" among them shows that the entry
                    // registered its message thread before printing.
                    TestSupport::ChildCheck(out.find("Extra args: crash_type [thread_name]\n\nthreads:\n") == 0 &&
                                                CrasherTestHas(out, "  'iCore'\n") &&
                                                CrasherTestHas(out, "\ncrash types:\n  Assert\n") &&
                                                CrasherTestHas(out, "  DoubleOutOfMem\n\n"),
                                            "help text");
                }
                TestSupport::ChildCheck(CrashReporter::IsHookSet(), "crash hook installed");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(CrasherAppTest, EntryCrashesAndReports)
    {
        struct Case
        {
            std::vector<const char*> args;
            std::string error;  // pattern on standard error
        };
        const Case cases[] = {
            {{"Assert"}, CrasherTestAssertion()},
            {{"std", "+p"}, "Halt on unexpected exception at location Crasher\n.*" + c_crasherTestTail},
            {{"RUV", "iCore"}, "Halt on unexpected exception.*CustomException.*iCoreCrasherThread"},
            {{"std", "nowhere"}, "i != m_threads\\.end\\(\\)"},
            // The name is matched exactly: the smart enum's error halts the entry.
            {{"assert"}, "Halt on unexpected exception.*does not have value of assert"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.args[0]);
            // Reports of the previous case would otherwise be counted too, and the check for
            // exactly one report below would fail.
            fs::remove_all(Dir() / "share");
            EXPECT_EXIT(
                {
                    SetUpApp();
                    if (c.args.size() == 1)
                    {
                        // The number of arguments is part of the case: with a type alone the entry
                        // must pick the calling thread by itself.
                        CrasherTestRunEntry({c.args[0]});
                    }
                    else
                    {
                        CrasherTestRunEntry({c.args[0], c.args[1]});
                    }
                },
                testing::KilledBySignal(SIGTERM), c.error);
            if (testing::internal::InDeathTestChild())
            {
                continue;  // the child goes on to its own case; the report is the parent's to check
            }
            const std::vector<fs::path> reports = Reports();
            // An assertion and not an expectation, because the lines below read reports[0].
            ASSERT_EQ(1u, reports.size());
            // The versioned main report folder of the set-up.
            EXPECT_EQ(AppUtils::AppBuildInfo().DevVersion(), reports[0].parent_path().filename().string());
            EXPECT_EQ("CrashReports", reports[0].parent_path().parent_path().filename().string());
        }
    }

    // As the media host runs it: no set-up before the entry, config.ini beside the executable.
    TEST_F(CrasherAppTest, EntryWithoutApplicationSetUpMakesItsOwn)
    {
        // These two lines hold the precondition: the test program has no crash reporter yet, so a
        // report found later comes from what the entry installed in the child.
        EXPECT_FALSE(AppUtils::IntallCrashReporter());
        EXPECT_FALSE(CrashReporter::IsHookSet());
        const auto runAlone = [this](std::initializer_list<const char*> args) {
            ::setenv("XDG_DATA_HOME", (Dir() / "share").c_str(), 1);
            const TestSupport::ExeNameScope exe(TestSupport::StandInExe(Dir() / "bin" / "mediahost"));
            std::_Exit(CrasherTestRunEntry(args));
        };

        WriteConfig("");
        // The entry prints its help and returns -1. An exit status keeps the low 8 bits, so the
        // parent sees 255.
        EXPECT_EXIT(runAlone({}), testing::ExitedWithCode(255), "");
        EXPECT_EXIT(runAlone({"Assert"}), testing::KilledBySignal(SIGTERM), CrasherTestAssertion());
        if (!testing::internal::InDeathTestChild())
        {
            // The versioned main report folder, with the log file of the entry's own log set-up.
            const std::vector<fs::path> reports = Reports();
            ASSERT_EQ(1u, reports.size());
            EXPECT_EQ("CrashReports", reports[0].parent_path().parent_path().filename().string());
            // The report stores the path of the log file as text. The file must still exist after
            // the crash, or the report would point to nothing.
            const fs::path logFile = CrReportTest::ReadReport(reports[0]).Value("attach-log");
            EXPECT_TRUE(fs::is_regular_file(logFile)) << logFile;
        }

        // A configuration that does not load: one line and the set-up's exit code, no crash.
        WriteConfig("MaxLogsFiles=many\n");
        // The expected line names both the key and the rejected value. Exit code 3 instead of
        // SIGTERM shows that the entry gave up before it came to the crash.
        EXPECT_EXIT(runAlone({"Assert"}), testing::ExitedWithCode(3), "\nCrasherEntry: [^\n]*'MaxLogsFiles'[^\n]*'many'");
    }

    // A message thread of its own for the configuration's crash.
    struct CrasherTestConfigThread
    {
        static iCore::ThreadRunnerFuncProfile Profile()
        {
            iCore::ThreadRunnerFuncProfile profile;
            // The crash tests look for this name in the assertion text and in the report's thread
            // section, so a change here must be made there as well.
            profile.m_name = "CrashFromConfigTest";
            return profile;
        }

        // The function given to the runner stores the address of the message thread. Callers use
        // the pointer as soon as the object is built, so it depends on the runner having called
        // the function by then.
        CrasherTestConfigThread() : runner(Profile(), [this](iCore::MsgThread& t) { thread = &t; }) {}

        // Must stay declared before runner. Members are initialised in order of declaration, so
        // with the two swapped the null could overwrite the address that the starting thread has
        // just stored.
        iCore::MsgThread* thread = nullptr;
        iCore::ThreadRunnerFunc runner;
    };

    // The configuration's crash, once made; it lives until the crash ends the process.
    AppUtils::CrashFromConfig* g_crasherTestArmed = nullptr;

    void CrasherTestArmFromConfig(iCore::MsgThread& thread)
    {
        // The object is created on the message thread, where its timer belongs. The blocking call
        // returns after the constructor has finished, so a caller can look for the arming record
        // in the log straight away.
        iCore::MsgThreadFnBlocked(thread, []() { g_crasherTestArmed = new AppUtils::CrashFromConfig(); });
    }

    // Values that name no delay of 1 ms or more, no crash type or no thread.
    const wchar_t* const c_crasherTestIgnored[] = {
        L"{\"time_ms\": 0, \"crash_type\": \"Assert\"}",
        L"{\"time_ms\": -5, \"crash_type\": \"Assert\"}",
        L"{\"time_ms\": 1296000001, \"crash_type\": \"Assert\"}",
        L"{\"time_ms\": 18446744073709551615, \"crash_type\": \"Assert\"}",
        L"{\"time_ms\": \"50\", \"crash_type\": \"Assert\"}",
        L"{\"time_ms\": 50.5, \"crash_type\": \"Assert\"}",
        L"{\"crash_type\": \"Assert\"}",
        L"{\"time_ms\": 50}",
        L"{\"time_ms\": 50, \"crash_type\": \"assert\"}",
        L"{\"time_ms\": 50, \"crash_type\": null}",
        L"{\"time_ms\": 50, \"crash_type\": [\"Assert\"]}",
        L"{\"time_ms\": 50, \"crash_type\": \"Assert\", \"thread_name\": {}}",
        L"[{\"time_ms\": 50, \"crash_type\": \"Assert\"}]",
    };

    TEST_F(CrasherAppTest, ConfigValuesThatArmNothing)
    {
        // A lone value is JSON, but no object to read.
        WriteConfig("DoCrashJSON=5\n");
        // Everything happens in a child, because the set-up and the configuration hold for the
        // whole process. Leaving by exit code 0 means that no check failed and that no crash came
        // first.
        EXPECT_EXIT(
            {
                SetUpApp();
                const auto capture = OxLogV2Test::CaptureAll();
                CrasherTestConfigThread config;
                iCore::MsgThreadFnBlocked(*config.thread, []() {
                    // Its constructor reads the configured value 5 and must neither arm nor fail.
                    // The same object then takes the ignored texts one after another.
                    AppUtils::CrashFromConfig crash;
                    for (const wchar_t* text : c_crasherTestIgnored)
                    {
                        // A true result would mean that a crash was armed. The upper limit is
                        // tried from both sides: 1296000000 ms, which is 15 days, arms below, and
                        // 1296000001 in the list does not.
                        TestSupport::ChildCheck(!crash.CheckCrash(Utils::JsonNode(text)), Utils::WstringToUtf8(text).c_str());
                    }
                    // This must come before the call with the longest delay, since that one does
                    // start a timer and would change the count.
                    TestSupport::ChildCheck(crash.GenerationCount() == 0, "no timer started");
                    // The longest delay the timer takes arms (and goes with the object).
                    TestSupport::ChildCheck(
                        crash.CheckCrash(Utils::JsonNode(L"{\"time_ms\": 1296000000, \"crash_type\": \"Assert\"}")),
                        "longest delay");
                });
                TestSupport::ChildCheck(!OxLogV2Test::Contains(capture->m_texts, L"DoCrashJSON setup"),
                                        "nothing armed from the configuration");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(CrasherAppTest, ConfigArmsACrash)
    {
        struct Case
        {
            const char* json;
            std::string error;
        };
        // The delays leave the test time to see the arming record before the crash, also on a
        // loaded machine.
        const Case cases[] = {
            {R"({"time_ms": 500, "thread_name": "", "crash_type": "Assert"})",
             CrasherTestAssertion() + "CrashFromConfigTest"},
            {R"({"crash_type": "std", "time_ms": 400, "thread_name": "+p"})",
             "Halt on unexpected exception at location Crasher\n.*" + c_crasherTestTail + ".*CrashInRawThread"},
            // Not a thread of a crasher made by the timer.
            {R"({"time_ms": 300, "crash_type": "RUV", "thread_name": "iCore"})", "i != m_threads\\.end\\(\\)"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.json);
            // The parent writes the file before the child starts, so the configuration is complete
            // when SetUpApp reads it.
            WriteConfig(std::string("DoCrashJSON=") + c.json + "\n");
            EXPECT_EXIT(
                {
                    SetUpApp();
                    const auto capture = OxLogV2Test::CaptureAll();
                    CrasherTestConfigThread config;
                    CrasherTestArmFromConfig(*config.thread);
                    if (OxLogV2Test::Contains(capture->m_texts,
                                              L"Warning|R|DoCrashJSON setup. Going to crash in time"))
                    {
                        // The expected pattern wants "armed" before the crash text. A crash that
                        // came without the log record, or ahead of it, would therefore fail the
                        // test even though the process died by the right signal.
                        std::cerr << "armed" << std::endl;
                    }
                    // The crash ends the process long before this.
                    for (int i = 0; i < 600; ++i)
                    {
                        Platform::ThreadSleep(100);
                    }
                },
                testing::KilledBySignal(SIGTERM), "armed\n(.|\n)*" + c.error);
        }
    }

    // ---------------------------------------------------------------- the whole road of a crash

    // The process test below runs a copy of this program with this variable naming a scenario:
    // "config" crashes as DoCrashJSON of the config.ini beside the copy asks; "<type> <thread>"
    // crashes through a crasher with its message thread.
    const char* const c_crasherScenarioVar = "OX_CRASHER_SCENARIO";

    // What a process of the system does at start-up, then the crash. Never returns.
    [[noreturn]] void CrasherTestRunScenario(const std::string& scenario)
    {
        // The link gives the path of the copy and not of the original test program, so its parent
        // folder is the one where the test put config.ini. The string is static because the
        // argument array below points into it for as long as the process lives.
        static std::string s_exe = fs::read_symlink("/proc/self/exe").string();
        static char* s_argv[] = {&s_exe[0], nullptr};
        Utils::ExeName::Init(1, s_argv, "{", "}");
        TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
            L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion, TamselAppSetup::VdiMode::VMware,
            fs::path(s_exe).parent_path()));
        // The reporter comes first, so that a failure in the steps after it would already leave a
        // report. Exit code 2 is a normal exit, which the test tells apart from the expected
        // SIGTERM and shows with the text on standard error.
        if (!AppUtils::IntallCrashReporter())
        {
            std::cerr << "no crash reporter" << std::endl;
            std::_Exit(2);
        }
        // Kept for the life of the process, as the start-up keeps them.
        static AppUtils::LogAbnormalExit* const s_record = new AppUtils::LogAbnormalExit("last_abnormal_exit.txt");
        // The log is set up after the application set-up, whose configuration and paths it needs,
        // and before the crash, so that the report can name the log file.
        static AppUtils::LogSetupInfo* const s_log = new AppUtils::LogSetupInfo(
            AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), TamselAppSetup::AppSetupInstance().Paths()));
        (void)s_record;
        (void)s_log;

        if (scenario == "config")
        {
            // The thread must outlive this block, because the timer fires on it while the loop at
            // the end waits. A local object would be destroyed on leaving the block.
            static CrasherTestConfigThread* const s_thread = new CrasherTestConfigThread();
            CrasherTestArmFromConfig(*s_thread->thread);
        }
        else
        {
            std::istringstream words(scenario);
            std::string typeName;
            std::string threadName;
            // "std +p" splits into the type "std" and the thread "+p". With one word the second
            // read fails and the name stays empty, which means the calling thread.
            words >> typeName >> threadName;
            CrashType type;
            // With true an unknown type name throws, so a misspelled scenario cannot go on with a
            // default type.
            type.FromString(typeName, true);
            static Crasher* const s_crasher = new Crasher();
            s_crasher->AddMsgThread();
            s_crasher->Crash(threadName, type);
        }
        // The crash ends the process long before this.
        for (int i = 0; i < 600; ++i)
        {
            Platform::ThreadSleep(100);
        }
        std::cerr << "no crash" << std::endl;
        std::_Exit(3);
    }

    // This test is the way into the copy of the program. In an ordinary run the variable is absent
    // and the test is skipped; otherwise the test program would crash itself.
    TEST(CrasherScenario, Child)
    {
        const char* scenario = std::getenv(c_crasherScenarioVar);
        if (scenario == nullptr)
        {
            GTEST_SKIP() << "a process of CrasherProcessTest";
        }
        // Does not return, so this test never reports a result of its own. The parent judges the
        // process by its wait status and by the files it leaves.
        CrasherTestRunScenario(scenario);
    }

    class CrasherProcessTest : public testing::Test
    {
    protected:
        // Puts the test program into a folder of its own, because config.ini, debug.mode and the
        // abnormal-exit record are looked for beside the executable. A symbolic link would not do:
        // /proc/self/exe resolves to its target, and the process would work in the original
        // folder.
        CrasherProcessTest() : m_scratch("crasher-process")
        {
            fs::create_directories(Bin());
            fs::create_directories(m_scratch.Path() / "tmp");
            const fs::path self = fs::read_symlink("/proc/self/exe");
            boost::system::error_code linkError;
            fs::create_hard_link(self, Exe(), linkError);
            // A hard link costs no disk space but cannot cross file systems, so a full copy is
            // made when linking fails. The error code keeps that case from throwing.
            if (linkError)
            {
                fs::copy_file(self, Exe());
            }
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }
        fs::path Exe() const { return Bin() / "AppUtils_tests"; }
        fs::path Share() const { return m_scratch.Path() / "share"; }

        // Runs the copy with the scenario; the wait status and standard error.
        std::pair<int, std::string> Run(const std::string& scenario) const
        {
            std::vector<std::string> env;
            for (char** var = environ; *var != nullptr; ++var)
            {
                const std::string text(*var);
                const std::string name = text.substr(0, text.find('='));
                // The inherited values of these three names are dropped and new ones appended
                // below. With both in the array it would be unclear which one the process reads.
                if (name != "XDG_DATA_HOME" && name != "TMPDIR" && name != c_crasherScenarioVar)
                {
                    env.push_back(text);
                }
            }
            env.push_back("XDG_DATA_HOME=" + Share().string());
            env.push_back("TMPDIR=" + (m_scratch.Path() / "tmp").string());
            env.push_back(std::string(c_crasherScenarioVar) + "=" + scenario);
            std::vector<char*> envp;
            for (std::string& text : env)
            {
                // These pointers lead into the strings of env, so env must not grow or change from
                // here until the process has been started. The array ends with a null pointer, as
                // the call requires.
                envp.push_back(&text[0]);
            }
            envp.push_back(nullptr);
            std::string exe = Exe().string();
            // Limits the copy to the one test that runs the scenario; without it the copy would
            // run the whole suite again.
            std::string filter = "--gtest_filter=CrasherScenario.Child";
            char* argv[] = {&exe[0], &filter[0], nullptr};

            const fs::path out = m_scratch.Path() / "out.txt";
            const fs::path err = m_scratch.Path() / "err.txt";
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Both streams go to files, truncated for each run. A process that writes a lot cannot
            // block on a full pipe while the parent waits for it.
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            pid_t pid = 0;
            // The call returns an error number instead of setting errno, and 0 means success. The
            // actions can be destroyed right after it, as they are used during the start alone.
            const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
            posix_spawn_file_actions_destroy(&actions);
            int status = -1;
            // Waiting is skipped when the start failed, since pid then names no process. The
            // status -1 returned in that case comes with a recorded failure.
            if (spawned != 0 || ::waitpid(pid, &status, 0) != pid)
            {
                ADD_FAILURE() << "the copy did not run";
                return {-1, std::string()};
            }
            // The status is returned raw, so the caller applies WIFSIGNALED and WTERMSIG. The file
            // is read after the process has ended and is therefore complete.
            return {status, Utils::ReadWholeFile(err)};
        }

        TestSupport::ScratchDir m_scratch;
    };

    // The sections of a report of a fatal stop, in order, with the log file attached.
    std::vector<std::string> CrasherTestReportSections()
    {
        std::vector<std::string> names = {"date-time", "build-info", "version"};
        // The link section depends on the build: a development build has no link and so no such
        // section. Its place is between "version" and "os-version".
        if (!AppUtils::AppBuildInfo().JenkinsUrl().empty())
        {
            names.push_back("jenkins");
        }
        for (const char* name : {"os-version", "thread", "text-brief", "text", "user", "attach-log"})
        {
            names.push_back(name);
        }
        return names;
    }

    TEST_F(CrasherProcessTest, CrashLeavesReportAndAbnormalExitRecord)
    {
        const std::string armed = "DoCrashJSON={\"time_ms\": 50, \"thread_name\": \"\", \"crash_type\": \"Assert\"}\n";
        struct Case
        {
            const char* scenario;
            bool debugMode;
            std::string config;
            std::string brief;   // the start of the section text-brief
            std::string thread;  // part of the section thread
        };
        const Case cases[] = {
            {"config", true, armed, c_crasherTestText, "CrashFromConfigTest"},
            {"RUV iCore", true, "", "Halt on unexpected exception at location MsgThread::run", "iCoreCrasherThread"},
            {"std +p", true, "", "Halt on unexpected exception at location Crasher", "CrashInRawThread"},
            {"config", false, armed, c_crasherTestText, "CrashFromConfigTest"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.scenario) + (c.debugMode ? " in debug mode" : ""));
            // All traces of the previous case are removed: reports, the record and the debug
            // switch. The last case expects no record, and one left over from an earlier case
            // would fail it.
            fs::remove_all(Share());
            fs::remove(Bin() / "last_abnormal_exit.txt");
            fs::remove(Bin() / "debug.mode");
            if (c.debugMode)
            {
                // The file is empty, so its presence alone switches debug mode on.
                TestSupport::WriteFile(Bin() / "debug.mode", "");
            }
            TestSupport::WriteFile(Bin() / "config.ini", c.config);

            // A real process is used here instead of a death test, so that start-up, crash and the
            // files left behind are checked from outside.
            const std::pair<int, std::string> run = Run(c.scenario);
            EXPECT_TRUE(WIFSIGNALED(run.first) && WTERMSIG(run.first) == SIGTERM)
                << "status " << run.first << "\n" << run.second;

            const std::vector<fs::path> reports = CrasherTestFind(Share(), ".crash");
            ASSERT_EQ(1u, reports.size()) << run.second;
            const CrReportTest::Report report = CrReportTest::ReadReport(reports[0]);
            EXPECT_TRUE(report.wellFormed);
            EXPECT_EQ(CrasherTestReportSections(), report.Names());
            // The brief must start with the expected text. For an assertion that is the crash text
            // itself; for an escaped exception it is the line of the fatal stop, and the crash
            // text is looked for in the full text instead.
            EXPECT_EQ(0u, report.Value("text-brief").find(c.brief)) << report.Value("text-brief");
            EXPECT_TRUE(CrasherTestHas(report.Value("text"), c_crasherTestText)) << report.Value("text");
            EXPECT_TRUE(CrasherTestHas(report.Value("thread"), c.thread)) << report.Value("thread");

            const fs::path log = report.Value("attach-log");
            EXPECT_TRUE(fs::is_regular_file(log)) << log;
            if (c.debugMode)
            {
                // A plain log file in debug mode.
                const std::string records = Utils::ReadWholeFile(log);
                EXPECT_TRUE(CrasherTestHas(records, "OS crash mode before crash")) << records;
                // Checked both ways: the arming record must be there when the configuration asks
                // for a crash, and must be absent in the scenarios that crash through a Crasher.
                EXPECT_EQ(c.config == armed, CrasherTestHas(records, "DoCrashJSON setup. Going to crash in time"));
            }

            const fs::path record = Bin() / "last_abnormal_exit.txt";
            // The record is tied to debug mode: it must exist in the first three cases and be
            // absent in the fourth, which still leaves its crash report.
            ASSERT_EQ(c.debugMode, fs::exists(record));
            if (c.debugMode)
            {
                const std::string line = Utils::ReadWholeFile(record);
                // The file begins with the UTF-8 byte order mark EF BB BF, followed by date and
                // time: "5.03 14:07:09: " fits the pattern. The bracket after \xBF also ends the
                // hexadecimal escape, which would swallow a digit standing there.
                EXPECT_TRUE(std::regex_search(line, std::regex("^\xEF\xBB\xBF[0-9]{1,2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ")))
                    << line;
                EXPECT_TRUE(CrasherTestHas(line, c_crasherTestText)) << line;
                EXPECT_EQ('\n', line.back());
            }
        }
    }
}  // namespace
