// Log set-up from the configuration. The set-up is once per process and needs the executable's
// record and the application set-up, so each test of the set-up itself needs a process of its own
// (as CTest runs them).

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/CfgExtensions.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogCoutOutput.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "OxLogV2/Output/LogUdpOutput.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TamselAppSetup/AppSetup.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace
{
    namespace fs = boost::filesystem;

    // Stands for the UDP output of the network module: keeps every text it is given.
    class FakeLogUdpOutput : public OxLogV2::ILogUdpOutput
    {
    public:
        explicit FakeLogUdpOutput(const std::string& address) : m_address(address) {}

        void Write(const std::wstring& text) override { m_texts.push_back(text); }
        std::wstring Info() const override
        {
            return Utils::LocaleStringToUnicode(m_address) + (m_enabled ? L" enabled ok" : L" disabled ok");
        }
        // Returns the state before the call, not the new one.
        bool SetEnabled(bool enabled) override { return std::exchange(m_enabled, enabled); }

        const std::string m_address;
        bool m_enabled = true;
        std::vector<std::wstring> m_texts;
    };

    // A weak pointer, so that the fake's lifetime depends on the log alone; a shared one here
    // would spoil the check that the log has released its output.
    boost::weak_ptr<FakeLogUdpOutput> g_lastFakeUdp;
    // Counts factory calls, so a test can tell that a refused address or a repeated set-up did not
    // make an output.
    int g_fakeUdpMade = 0;

    boost::shared_ptr<OxLogV2::ILogUdpOutput> MakeFakeLogUdpOutput(const std::string& address)
    {
        const auto output = boost::make_shared<FakeLogUdpOutput>(address);
        g_lastFakeUdp = output;
        ++g_fakeUdpMade;
        return output;
    }

    // Standard output into a string while the object lives.
    class CoutCapture
    {
    public:
        // m_text is declared before m_saved, so its buffer already exists when std::cout is
        // pointed at it.
        CoutCapture() : m_saved(std::cout.rdbuf(m_text.rdbuf())) {}
        // The destructor body runs before the members are destroyed, so std::cout has its old
        // buffer back before m_text goes away.
        ~CoutCapture() { std::cout.rdbuf(m_saved); }
        CoutCapture(const CoutCapture&) = delete;
        CoutCapture& operator=(const CoutCapture&) = delete;

        std::string Text() const { return m_text.str(); }

    private:
        std::ostringstream m_text;
        std::streambuf* m_saved;
    };

    bool HasText(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    bool HasLine(const std::vector<std::wstring>& texts, const std::wstring& part)
    {
        return OxLogV2Test::Contains(texts, part);
    }

    // A folder that cannot be read, or does not exist, gives an empty list and no exception, since
    // errors go to ec. The directory order is unspecified, so callers check the count before they
    // use the first name.
    std::vector<std::string> LogFilesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        {
            if (it->path().filename().string().compare(0, 4, "log_") == 0)
            {
                names.push_back(it->path().filename().string());
            }
        }
        return names;
    }

    // A media host's start in a scratch folder: the executable's record in bin/, config.ini beside
    // it, the data folder under share/, the UDP output faked.
    class LogSetupProcess : public testing::Test
    {
    protected:
        LogSetupProcess()
            : m_scratch("logsetup"),
              m_exe((fs::create_directories(Bin()), TestSupport::StandInExe(Bin() / "mediahost"))),
              m_dataHome("XDG_DATA_HOME", (m_scratch.Path() / "share").string())
        {
            // The previous factory is kept so that the destructor can put it back, even when a
            // test has installed another one or null in between.
            m_savedFactory = OxLogV2::SetLogUdpOutputFactory(&MakeFakeLogUdpOutput);
        }
        ~LogSetupProcess() override { OxLogV2::SetLogUdpOutputFactory(m_savedFactory); }

        void SetUp() override
        {
            OX_TEST_NEEDS_OWN_PROCESS("the log set-up replaces the default log directions and the application set-up "
                                      "is made, both once per process");
        }

        fs::path Bin() const { return m_scratch.Path() / "bin"; }
        // Reads the application set-up, so it may be called only after Start.
        fs::path Data() const { return TamselAppSetup::AppSetupInstance().Paths().DataPath(); }

        // The file of the default direction "tmp-file".
        static fs::path DefaultTmpFile()
        {
            // Takes the file name from the log's own description: from "id 'tmp-file'; formatter
            // A; device B '/tmp/x.log'" it returns "/tmp/x.log". Call it before the set-up, which
            // removes this direction; later the pattern finds nothing, and the result is a test
            // failure with an empty path.
            const std::string dirs = Utils::WstringToUtf8(OxLogV2::Instance().DirectionsInfo());
            std::smatch match;
            if (!std::regex_search(dirs, match, std::regex("id 'tmp-file'; formatter \\w+; device \\w+ '([^']+)'")))
            {
                ADD_FAILURE() << "no default log file: " << dirs;
                return fs::path();
            }
            return fs::path(match[1].str());
        }

        // Makes the application set-up with this config.ini.
        void Start(const std::string& config, bool debug)
        {
            // config.ini and debug.mode must be on disk before the cache is reset and the
            // application set-up is made, as both are looked up from then on. The application
            // set-up is made once per process, so a test calls Start once.
            TestSupport::WriteFile(Bin() / "config.ini", config);
            if (debug)
            {
                TestSupport::WriteFile(Bin() / "debug.mode", "");
            }
            AppUtils::detail::ResetDebugModeCache();
            TamselAppSetup::AppSetupInstanceSet(TamselAppSetup::AppSetupParams(
                L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion, TamselAppSetup::VdiMode::VMware,
                Bin()));
            // A failed ASSERT leaves only this function; the calling test would carry on.
            ASSERT_EQ(debug, AppUtils::AppDebugMode());
        }

        static AppUtils::LogSetupInfo SetUpLog()
        {
            return AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(),
                                                TamselAppSetup::AppSetupInstance().Paths());
        }

        // The set-up, with what it writes to standard output.
        static std::string SetUpLogOnConsole(AppUtils::LogSetupInfo& info)
        {
            // Redirects std::cout for the set-up alone. The text is copied into the result before
            // the capture ends, so lines logged later go to the real standard output.
            CoutCapture capture;
            info = SetUpLog();
            return capture.Text();
        }

        // A record before the set-up, on a node of its own.
        static void LogEarly()
        {
            // The static node is made at the first call and lives until the process ends, so its
            // record can be replayed after the directions have been exchanged.
            static OxLogV2::Log s_early(OxLogV2::RootNode(), "LogSetupEarly");
            s_early.Add(OxLogV2::g_error, "logged before the set-up");
        }

        TestSupport::ScratchDir m_scratch;
        TestSupport::ExeNameScope m_exe;
        TestSupport::EnvVarScope m_dataHome;
        OxLogV2::LogUdpOutputFactory m_savedFactory = nullptr;
    };

    // Outside debug mode: console, scrambled file and UDP (";OFF" is not "off"), the early records
    // replayed, the temporary file gone, old logs cleaned, the one-shot rule and the UDP holder.
    TEST_F(LogSetupProcess, FullSetUpOutsideDebugMode)
    {
        // MaxLogsSizeMb and MinDiskSpaceToLogMb are left out on purpose of this text: the log
        // below must show the values 750 and 0 that then apply.
        Start("LogToCout=true\nLogToUdp=10.0.0.5:5555;OFF\nMaxLogsFiles=2\n"
              "CleanFilesJson={\"path\": \"dumps\", \"max_cnt\": 1}\n",
              false);
        // Asked now, because the name can no longer be found once the set-up has dropped the
        // default directions.
        const fs::path tmpFile = DefaultTmpFile();
        ASSERT_TRUE(fs::exists(tmpFile)) << tmpFile;
        LogEarly();

        // Old logs of earlier runs, oldest first, and a file that is not one of ours.
        const fs::path logs = Data() / "Logs";
        fs::create_directories(logs);
        const char* const oldLogs[] = {"log_200101_000000_pid1.log", "log_200102_000000_pid2.log",
                                       "log_200103_000000_pid3.log"};
        std::time_t age = 1600000000;
        for (const char* name : oldLogs)
        {
            TestSupport::WriteFile(logs / name, "old");
            // The time is raised before each use, giving 1600003600, 1600007200 and 1600010800:
            // the files are an hour apart in list order, so oldLogs[0] is the oldest.
            fs::last_write_time(logs / name, age += 3600);
        }
        TestSupport::WriteFile(logs / "notes.log", "not a log of ours");
        // Older than the three logs, so it would be the first to go if cleaning went by age
        // without looking at the name.
        fs::last_write_time(logs / "notes.log", 1500000000);
        // The extra order of the configuration: keep the newest dump only.
        fs::create_directories(Data() / "dumps");
        TestSupport::WriteFile(Data() / "dumps" / "old.dmp", "old");
        fs::last_write_time(Data() / "dumps" / "old.dmp", 1500000000);
        // Keeps its current write time and is therefore the newest of the three dumps.
        TestSupport::WriteFile(Data() / "dumps" / "new.dmp", "new");
        // The order reaches one level down (as crash reports lie, a folder per build).
        fs::create_directories(Data() / "dumps" / "1.0.0.7");
        TestSupport::WriteFile(Data() / "dumps" / "1.0.0.7" / "older.dmp", "older");
        fs::last_write_time(Data() / "dumps" / "1.0.0.7" / "older.dmp", 1400000000);

        AppUtils::LogSetupInfo info;
        const std::string console = SetUpLogOnConsole(info);

        // The log file: <data>/Logs/log_yyMMdd_hhmmss_pid<pid>.log, scrambled.
        const fs::path logFile = Utils::PathFromWstring(info.m_logFileName);
        EXPECT_EQ(logs, logFile.parent_path());
        EXPECT_TRUE(std::regex_match(logFile.filename().string(),
                                     std::regex("log_[0-9]{6}_[0-9]{6}_pid" + std::to_string(::getpid()) + "\\.log")))
            << logFile;
        // The scrambled file starts with a marker and not with text, so it has to be decrypted
        // into a second file before its records can be compared.
        EXPECT_EQ("LOGZ", Utils::ReadWholeFile(logFile).substr(0, 4));
        const fs::path plain = m_scratch.Path() / "plain.log";
        // The result is an error text, so an empty string means success.
        ASSERT_EQ("", OxLogV2::DecryptLogFile(logFile, plain));
        const std::string text = Utils::ReadWholeFile(plain);
        EXPECT_EQ(0u, text.find("\xEF\xBB\xBFtime|thread|path|tag|data\r\n")) << text.substr(0, 200);
        // The positions prove the order of the records. A missing text gives npos, the largest
        // value, so the chain of comparisons also catches a missing "going to copy" or "are
        // copied" line: the step after it would need something larger than npos.
        const std::size_t switched = text.find("Log directins switch");
        const std::size_t going = text.find("--- going to copy ");
        const std::size_t early = text.find("| [_R.LogSetupEarly] | [Error] |logged before the set-up");
        const std::size_t copied = text.find(" records are copied from default log config ---");
        const std::size_t done = text.find("Direction setup for config.ini is completed");
        ASSERT_NE(std::string::npos, switched) << text;
        ASSERT_NE(std::string::npos, early) << text;
        ASSERT_NE(std::string::npos, done) << text;
        EXPECT_LT(switched, going);
        EXPECT_LT(going, early);
        EXPECT_LT(early, copied);
        EXPECT_LT(copied, done);
        // The file has five columns, time|thread|path|tag|data. Further lines of a record start
        // with four bars, which keeps them in the data column.
        EXPECT_TRUE(HasText(text, "|MaxLogsFiles = 2\n||||MaxLogsSizeMb = 750\n||||MinDiskSpaceToLogMb = 0")) << text;
        EXPECT_TRUE(HasText(text, "GetLogPathFromConfig: " + logs.string() + "\n||||res.m_logFileName: " +
                                      logFile.string()))
            << text;
        // The diagnostic appears when the temporary file or the memory store cannot be found; here
        // both were there to be taken over.
        EXPECT_FALSE(HasText(text, "DefaultConfigMove diagnostic")) << text;

        // Only our names are cleaned: the oldest log goes, the file just opened and notes.log stay.
        EXPECT_TRUE(HasText(text, "CleanLogFiles 1 file(s) was(were) deleted.")) << text;
        // Three old logs against MaxLogsFiles=2 means one deletion. The log just opened does not
        // count towards the limit, or a second old one would have gone.
        EXPECT_FALSE(fs::exists(logs / oldLogs[0]));
        EXPECT_TRUE(fs::exists(logs / oldLogs[1]));
        EXPECT_TRUE(fs::exists(logs / oldLogs[2]));
        EXPECT_TRUE(fs::exists(logs / "notes.log"));
        EXPECT_TRUE(fs::exists(logFile));
        EXPECT_TRUE(HasText(text, "CleanLogFiles by JSON cfg 2 file(s) was(were) deleted.")) << text;
        // Three dumps against max_cnt 1 make two deletions, one of them in the subfolder: the
        // limit covers the folder and its subfolder together, not each by itself.
        EXPECT_FALSE(fs::exists(Data() / "dumps" / "old.dmp"));
        EXPECT_FALSE(fs::exists(Data() / "dumps" / "1.0.0.7" / "older.dmp"));
        EXPECT_TRUE(fs::exists(Data() / "dumps" / "new.dmp"));

        // The default directions and their file are gone.
        EXPECT_FALSE(fs::exists(tmpFile));
        const std::wstring dirs = OxLogV2::Instance().DirectionsInfo();
        EXPECT_EQ(std::wstring::npos, dirs.find(L"tmp-file")) << dirs;
        EXPECT_EQ(std::wstring::npos, dirs.find(L"mem-store")) << dirs;

        // The console: quick lines, UTF-8.
        EXPECT_TRUE(std::regex_search(console, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{2}/[0-9]{2} "
                                                          "\\[R +\\] \\[Info +\\] Direction setup for config.ini is "
                                                          "completed\n")))
            << console;
        // The early record is replayed to the console as well as to the file.
        EXPECT_TRUE(HasText(console, "[_R.LogSetupEarly")) << console;

        // UDP: enabled, fed with quick lines.
        const boost::shared_ptr<FakeLogUdpOutput> udp = g_lastFakeUdp.lock();
        // The weak pointer can be locked only while the log still holds the output. From here on
        // this local pointer is a second owner, which the last check of the test relies on.
        ASSERT_TRUE(udp);
        EXPECT_EQ(1, g_fakeUdpMade);
        EXPECT_EQ("10.0.0.5:5555", udp->m_address);
        EXPECT_TRUE(udp->m_enabled);
        EXPECT_TRUE(HasLine(udp->m_texts, L"Direction setup for config.ini is completed"));
        ASSERT_TRUE(info.m_udpShutdown);

        // A second call changes nothing.
        const AppUtils::LogSetupInfo again = SetUpLog();
        // The repeated call returns an empty result, so a caller must keep the first one; the only
        // trace is a message in the existing log.
        EXPECT_TRUE(again.m_logFileName.empty());
        EXPECT_FALSE(again.m_udpShutdown);
        EXPECT_TRUE(HasLine(udp->m_texts, L"SetupLogFromConfig() multi-call"));
        EXPECT_EQ(1, g_fakeUdpMade);

        // The last copy of the holder takes "udp" out; the others stay. The output itself is
        // released by the log.
        AppUtils::LogSetupInfo copy = info;
        // Clearing one of two copies must not end UDP logging, because the copy still shares the
        // holder.
        info = AppUtils::LogSetupInfo();
        EXPECT_NE(std::wstring::npos, OxLogV2::Instance().DirectionsInfo().find(L"id 'udp'"));
        copy = AppUtils::LogSetupInfo();
        const std::wstring after = OxLogV2::Instance().DirectionsInfo();
        EXPECT_EQ(std::wstring::npos, after.find(L"id 'udp'")) << after;
        EXPECT_NE(std::wstring::npos, after.find(L"id 'file'")) << after;
        EXPECT_NE(std::wstring::npos, after.find(L"id 'cout'")) << after;
        // True only if this test's pointer is the sole owner left, which means the log has let go
        // of the output.
        EXPECT_TRUE(udp.unique());
    }

    // Debug mode: a plain UTF-8 CSV file under the same name, UDP switched off by ";off", no
    // cleanup, and "LogFileOpen" only warns.
    TEST_F(LogSetupProcess, DebugModePlainFileUdpOff)
    {
        Start("LogToUdp=10.0.0.5:5555;off\nLogFileOpen=true\nMaxLogsFiles=1\n", true);
        // Logged before the set-up, while the default directions are still in place.
        LogEarly();
        const fs::path logs = Data() / "Logs";
        fs::create_directories(logs);
        TestSupport::WriteFile(logs / "log_200101_000000_pid1.log", "old");

        const AppUtils::LogSetupInfo info = SetUpLog();

        const fs::path logFile = Utils::PathFromWstring(info.m_logFileName);
        EXPECT_EQ(logs, logFile.parent_path());
        EXPECT_TRUE(std::regex_match(logFile.filename().string(),
                                     std::regex("log_[0-9]{6}_[0-9]{6}_pid" + std::to_string(::getpid()) + "\\.log")))
            << logFile;
        // Readable without decrypting. The log still has the file open, so the records must
        // already have been written out for this read to see them.
        const std::string text = Utils::ReadWholeFile(logFile);
        // The header ends in a bare "\n" here, while the scrambled file of the test above uses
        // "\r\n".
        EXPECT_EQ(0u, text.find("\xEF\xBB\xBFtime|thread|path|tag|data\n")) << text.substr(0, 200);
        EXPECT_TRUE(HasText(text, "| [_R.LogSetupEarly] | [Error] |logged before the set-up\n")) << text;
        EXPECT_TRUE(HasText(text, "| [R] | [Warning] |LogFileOpen: ")) << text;
        EXPECT_FALSE(HasText(text, "CleanLogFiles")) << text;
        EXPECT_TRUE(fs::exists(logs / "log_200101_000000_pid1.log"));

        const boost::shared_ptr<FakeLogUdpOutput> udp = g_lastFakeUdp.lock();
        // Switched off does not mean left out: the output is still made with its address and
        // listed, but it is disabled.
        ASSERT_TRUE(udp);
        EXPECT_EQ("10.0.0.5:5555", udp->m_address);
        EXPECT_FALSE(udp->m_enabled);
        const std::wstring dirs = OxLogV2::Instance().DirectionsInfo();
        EXPECT_NE(std::wstring::npos, dirs.find(L"10.0.0.5:5555 disabled ok")) << dirs;
        // LogToCout is not in this configuration, so no console direction is made.
        EXPECT_EQ(std::wstring::npos, dirs.find(L"id 'cout'")) << dirs;
    }

    // Not enough free space for a relative log path: no file, no message of its own. A "LogToUdp"
    // that is no address gives an error line and no UDP, whatever factory is installed.
    TEST_F(LogSetupProcess, LowDiskSpaceAndBadUdpAddress)
    {
        // The limit is the largest signed 32-bit number; as megabytes that is about two pebibytes,
        // more than the free space of an ordinary disk, so the test does not depend on the
        // machine.
        Start("LogToCout=true\nMinDiskSpaceToLogMb=2147483647\nLogToUdp=10.0.0.5\n", false);
        AppUtils::LogSetupInfo info;
        const std::string console = SetUpLogOnConsole(info);
        EXPECT_TRUE(info.m_logFileName.empty());
        EXPECT_FALSE(info.m_udpShutdown);
        // The address is checked before the factory is asked, so the fake was not made at all.
        EXPECT_EQ(0, g_fakeUdpMade);
        // Even the folder is not created when the space test fails.
        EXPECT_FALSE(fs::exists(Data() / "Logs"));
        // Both values are empty. On the console the further lines of a record follow without the
        // four bars used in the file.
        EXPECT_TRUE(HasText(console, "] GetLogPathFromConfig: \nres.m_logFileName: \n")) << console;
        EXPECT_TRUE(HasText(console, "[Error   ] Can't start logging to UDP '10.0.0.5'; LogToUdp must be "
                                     "host:port[;off]: no ':' between host and port\n"))
            << console;
        const std::wstring dirs = OxLogV2::Instance().DirectionsInfo();
        EXPECT_EQ(std::wstring::npos, dirs.find(L"id 'file'")) << dirs;
        EXPECT_EQ(std::wstring::npos, dirs.find(L"id 'udp'")) << dirs;
    }

    // An absolute log path gets no free-space test; a file that cannot be made is reported in the
    // debug log and left out. A program without a UDP output says so and goes on.
    TEST_F(LogSetupProcess, FileFailureAndNoUdpFactory)
    {
        // A regular file stands where a folder is needed, so creating Logs below it fails whatever
        // rights the test runs with.
        TestSupport::WriteFile(m_scratch.Path() / "afile", "a regular file");
        const fs::path impossible = m_scratch.Path() / "afile" / "Logs";
        Start("LogToCout=true\nMinDiskSpaceToLogMb=2147483647\nLogToUdp=10.0.0.5:5555\nLogToFile=" +
                  impossible.string() + "\n",
              false);
        // The path comes back unchanged despite the huge space limit, which would have emptied a
        // relative one.
        EXPECT_EQ(impossible, AppUtils::GetLogPathFromConfig(AppUtils::AppConfigInstance(),
                                                             TamselAppSetup::AppSetupInstance().Paths()));
        // Must come before the set-up, which asks for the UDP output. The address itself is valid
        // here, so the missing factory is the only reason left for the message.
        OxLogV2::SetLogUdpOutputFactory(nullptr);
        const fs::path tmpFile = DefaultTmpFile();
        AppUtils::LogSetupInfo info;
        const std::string console = SetUpLogOnConsole(info);
        EXPECT_TRUE(info.m_logFileName.empty());
        EXPECT_FALSE(info.m_udpShutdown);
        // The debug log is the log node "UtilsDebugLog": the line was written while the change was
        // made and arrives with the replayed records.
        EXPECT_TRUE(HasText(console, "[_R.UtilsDebugLog") && HasText(console, "Can't start logging to file; "))
            << console;
        EXPECT_TRUE(HasText(console, "Can't start logging to UDP '10.0.0.5:5555'; this program has no UDP log output\n"))
            << console;
        // The chosen folder is still reported although opening the file failed; only the empty
        // file name shows the failure.
        EXPECT_TRUE(HasText(console, "GetLogPathFromConfig: " + impossible.string() + "\nres.m_logFileName: \n"))
            << console;
        // Cleaning belongs to a log file that was opened, so none is reported here.
        EXPECT_FALSE(HasText(console, "CleanLogFiles")) << console;
        // The temporary file goes even though no new log file took its place.
        EXPECT_FALSE(fs::exists(tmpFile));
    }

    // Start is not called: logging to a plain file needs only a folder, neither config.ini nor the
    // application set-up. For the same reason Data() may not be used in this test.
    TEST_F(LogSetupProcess, PlainFileOnly)
    {
        LogEarly();
        const fs::path tmpFile = DefaultTmpFile();
        const fs::path folder = m_scratch.Path() / "plainlogs";
        // The folder does not exist yet, so the call has to create it as well as the file.
        AppUtils::SetupLogToFile(folder);
        const std::vector<std::string> files = LogFilesIn(folder);
        // Guards the use of files[0] below.
        ASSERT_EQ(1u, files.size());
        const std::string text = Utils::ReadWholeFile(folder / files[0]);
        EXPECT_EQ(0u, text.find("\xEF\xBB\xBFtime|thread|path|tag|data\n")) << text.substr(0, 200);
        EXPECT_TRUE(HasText(text, "| [_R.LogSetupEarly] | [Error] |logged before the set-up\n")) << text;
        EXPECT_FALSE(fs::exists(tmpFile));
        const std::wstring dirs = OxLogV2::Instance().DirectionsInfo();
        EXPECT_EQ(std::wstring::npos, dirs.find(L"mem-store")) << dirs;

        // Nothing left to take over a second time: the diagnostics say so.
        const fs::path other = m_scratch.Path() / "other";
        AppUtils::SetupLogToFile(other);
        // Unlike SetupLogFromConfig, a second call is not refused: it opens another file, though
        // there are no early records left to copy into it.
        ASSERT_EQ(1u, LogFilesIn(other).size());
        const std::string second = Utils::ReadWholeFile(other / LogFilesIn(other)[0]);
        EXPECT_TRUE(HasText(second, "|DefaultConfigMove diagnostic:\n||||Unable to find temp file\n||||"
                                    "Unable to find memory record store\n"))
            << second;
        EXPECT_FALSE(HasText(second, "logged before the set-up")) << second;
        EXPECT_TRUE(fs::exists(folder / files[0])) << "a real log file is not the temporary one";
    }

    // Levels: the configured text, else one of the two built-in defaults.
    TEST(LogSetupLevels, ConfiguredOrBuiltInDefault)
    {
        TestSupport::ScratchDir dir("loglevels");
        // Writes a fresh config.ini, loads it and returns the first captured text that announces
        // new levels. The capture must start before SetLogLevels, or the announcement is missed.
        // An empty result means that none was made, and it then fails the searches for an expected
        // node.
        const auto levelsSet = [&dir](const std::string& config, bool shortDefault) {
            TestSupport::WriteFile(dir.Path() / "config.ini", config);
            AppUtils::CfgExtensions registry;
            const AppUtils::AppConfig cfg(AppUtils::AppConfigParams((dir.Path() / "config.ini").wstring(), "", true),
                                          registry);
            const auto capture = OxLogV2Test::CaptureAll();
            AppUtils::SetLogLevels(cfg, shortDefault);
            for (const std::wstring& text : capture->m_texts)
            {
                if (text.find(L"New log levels set:") != std::wstring::npos)
                {
                    return text;
                }
            }
            return std::wstring();
        };

        // A value of blanks alone counts as not configured, so the built-in list chosen by the
        // flag applies. R.OxWebSock appears only in the list for true and R.App.UI.Qml only in the
        // one for false, which tells them apart.
        const std::wstring shortSet = levelsSet("LogNodes=  \n", true);
        EXPECT_NE(std::wstring::npos, shortSet.find(L"R.OxWebSock = ")) << shortSet;
        EXPECT_EQ(std::wstring::npos, shortSet.find(L"R.App.UI.Qml = ")) << shortSet;

        const std::wstring longSet = levelsSet("", false);
        EXPECT_NE(std::wstring::npos, longSet.find(L"R.App.UI.Qml = ")) << longSet;
        EXPECT_EQ(std::wstring::npos, longSet.find(L"R.OxWebSock = ")) << longSet;

        // A configured text replaces the built-in list and is not merged with it, whatever the
        // flag says.
        const std::wstring configured = levelsSet("LogNodes= R.Mine = 3 \n", true);
        EXPECT_NE(std::wstring::npos, configured.find(L"R.Mine = ")) << configured;
        EXPECT_EQ(std::wstring::npos, configured.find(L"R.App = ")) << configured;
    }

    TEST(LogSetupUdpAddress, HostColonPort)
    {
        // Each pair is an address and the expected complaint, empty for a good one. The split is
        // at the last colon: "::1:5000" is host "::1" with port 5000, while a split at the first
        // would leave no host. The row of nines does not fit in 64 bits, yet must be reported as
        // out of range and not wrap round to some valid port. Signs, blanks and hexadecimal are
        // refused, although common number parsers take some of them.
        const std::pair<const char*, const char*> cases[] = {
            {"10.0.0.5:5555", ""},
            {"::1:5000", ""},
            {"logs.example:1", ""},
            {"h:65535", ""},
            {"10.0.0.5", "no ':' between host and port"},
            {"", "no ':' between host and port"},
            {":5555", "no host before ':'"},
            {"10.0.0.5:", "no port after ':'"},
            {"h:0", "the port is not in 1..65535"},
            {"h:65536", "the port is not in 1..65535"},
            {"h:99999999999999999999999", "the port is not in 1..65535"},
            {"h:+80", "the port is not a decimal number"},
            {"h: 80", "the port is not a decimal number"},
            {"h:80 ", "the port is not a decimal number"},
            {"h:0x50", "the port is not a decimal number"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.second, OxLogV2::CheckLogUdpAddress(c.first)) << c.first;
        }
        // Setting a factory returns the one before it. The last check therefore does two jobs: it
        // puts the saved factory back and proves that null was installed while the output was
        // requested.
        const OxLogV2::LogUdpOutputFactory saved = OxLogV2::SetLogUdpOutputFactory(nullptr);
        EXPECT_FALSE(OxLogV2::CreateLogUdpOutput("10.0.0.5:5555"));
        EXPECT_EQ(nullptr, OxLogV2::SetLogUdpOutputFactory(saved));
    }

    TEST(LogSetupFileExt, MaskFindsTheExtensionAnywhere)
    {
        // The dot before the extension is escaped and the pattern has no end anchor. So
        // "x.log.old" is found by indexIn, "xlog" fails for want of a dot, and "x.lo" for want of
        // the last letter.
        const QRegExp rx = AppUtils::MakeRegexpForFileExt("log");
        EXPECT_EQ(".*\\.log", rx.pattern().toStdString());
        EXPECT_EQ(Qt::CaseInsensitive, rx.caseSensitivity());
        for (const char* name : {"x.log", "x.LOG", "x.log.old"})
        {
            EXPECT_NE(-1, rx.indexIn(name)) << name;
        }
        for (const char* name : {"xlog", "x.lo"})
        {
            EXPECT_EQ(-1, rx.indexIn(name)) << name;
        }
    }

    TEST(LogSetupConsole, Utf8LinesOnTheNarrowStream)
    {
        // Declared before the output, so the output is destroyed first and the real buffer of
        // std::cout comes back after it.
        CoutCapture capture;
        OxLogV2::LogCoutOutput output;
        output.Write(L"first \u0441\u0442\u0440\u043E\u043A\u0430");
        output.Write(L"");
        // Each Cyrillic letter becomes two bytes, such as U+0441 to D1 81. Write adds one line end
        // per call, so the empty text accounts for the second "\n".
        EXPECT_EQ("first \xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\n\n", capture.Text());
        EXPECT_EQ(L"", output.Info());
    }

    TEST(LogSetupProfile, ToString)
    {
        TamselAppSetup::AppLogProfile profile;
        profile.maxLogsFiles = 20;
        profile.maxLogsSizeMb = 750;
        // The disk-space field was not set, so its default of 0 is printed. There is no line end
        // after the last value.
        EXPECT_EQ(L"MaxLogsFiles = 20\nMaxLogsSizeMb = 750\nMinDiskSpaceToLogMb = 0", profile.ToString());
    }
}  // namespace
