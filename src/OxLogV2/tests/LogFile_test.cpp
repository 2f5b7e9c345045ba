/*
 * Drives the log file outputs against real files in a scratch folder and checks names,
 * permissions, contents, the sweep of start-up logs and the switch-off after a failed write.
 * Generated names carry the second and the process id, so tests that need a name collision retry
 * until two outputs fall into one second. Tests that kill the process or limit its file size do so
 * in a death-test child, because neither can be undone in the test process. The CSV test goes
 * through the process-wide log root and clears its directions again at the end.
 */
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogFileTestSupport.h"

#include <boost/filesystem/operations.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "TestSupport/DeathTestDir.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "Utils/TextFileWriter.h"

namespace fs = boost::filesystem;

namespace
{
    using LogFileTestSupport::c_bom;

    std::string Pid()
    {
        return std::to_string(::getpid());
    }

    std::string NameOf(const OxLogV2::FileOutputRes& res)
    {
        return fs::path(res.m_fileName).filename().string();
    }

    // "log_yyMMdd_hhmmss_pid<pid>" of a generated name, without counter and extension.
    std::string BaseOf(const std::string& name)
    {
        // "log_251215_101010_pid7(1).log" and "log_251215_101010_pid7.log" both give
        // "log_251215_101010_pid7", so equal results mean the same second and the same process.
        return name.substr(0, name.find_first_of("(."));
    }

    class LogFileTest : public LogFileTestSupport::DropDefaultTmpFile
    {
    protected:
        // googletest builds a new fixture for each test, so no test finds the files of another one
        // here.
        TestSupport::ScratchDir m_dir{"logfile-test"};
        const fs::path& Dir() const { return m_dir.Path(); }
        std::wstring DirW() const { return Dir().wstring(); }
    };

    // The counter shows only if both outputs are created within one second, hence up to three
    // tries. The first name then has no counter and the second has "(1)".
    TEST_F(LogFileTest, GeneratedNamesCarryThePidAndACounterOnCollision)
    {
        const std::regex pattern("log_[0-9]{6}_[0-9]{6}_pid" + Pid() + "(\\([0-9]+\\))?\\.log");
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const OxLogV2::FileOutputRes first = OxLogV2::CreateLogFileOutput(DirW());
            const OxLogV2::FileOutputRes second = OxLogV2::CreateLogFileOutput(DirW());
            ASSERT_TRUE(std::regex_match(NameOf(first), pattern)) << NameOf(first);
            ASSERT_TRUE(std::regex_match(NameOf(second), pattern)) << NameOf(second);
            EXPECT_EQ(Dir(), fs::path(first.m_fileName).parent_path());
            if (BaseOf(NameOf(first)) == BaseOf(NameOf(second)))
            {
                EXPECT_EQ(BaseOf(NameOf(first)) + ".log", NameOf(first));
                EXPECT_EQ(BaseOf(NameOf(first)) + "(1).log", NameOf(second));
                return;
            }
            // Without emptying the folder a leftover could take the next plain name: if the second
            // output fell into second 02 and the next try starts in 02 as well, its first file
            // would get "(1)".
            fs::remove_all(Dir());
            fs::create_directories(Dir());
        }
        FAIL() << "never two outputs within one second";
    }

    // Start-up logs: a killed process's file goes at the next sweep, and so does an old unlocked
    // one; a live one's, a young one of a process number in use, a link and other names stay.
    TEST_F(LogFileTest, OnlyStartUpLogsOfProcessesThatAreGoneAreSwept)
    {
        // No counter is allowed for here: the folder is fresh, so the first start-up log gets the
        // plain name.
        const std::regex pattern("startlog_[0-9]{6}_[0-9]{6}_pid" + Pid() + "\\.log");
        OxLogV2::FileOutputRes live = OxLogV2::CreateStartLogFileOutput(DirW());
        ASSERT_TRUE(std::regex_match(NameOf(live), pattern)) << NameOf(live);

        // A process killed while its start-up log was open.
        const TestSupport::DeathTestDir killedDir("startlog-killed");
        EXPECT_EXIT(
            {
                OxLogV2::CreateStartLogFileOutput(killedDir.Path().wstring()).m_device->Write(L"before the kill");
                std::raise(SIGKILL);
            },
            testing::KilledBySignal(SIGKILL), "^$");
        // The parent doesn't know the name the child generated, so it takes the folder's single
        // entry. The assertion also keeps the next lines from dereferencing an end iterator.
        ASSERT_EQ(1, std::distance(fs::directory_iterator(killedDir.Path()), fs::directory_iterator()));
        const fs::path killed = Dir() / fs::directory_iterator(killedDir.Path())->path().filename();
        // A rename keeps the modification time, so the file arrives in the swept folder still
        // young and has to go on account of its process number alone.
        fs::rename(fs::directory_iterator(killedDir.Path())->path(), killed);

        // The stream is a temporary and closes at the end of its statement, so the file is
        // complete and held by nobody before its time is set back.
        const auto plant = [&](const std::string& name) {
            std::ofstream((Dir() / name).string()) << "x";
            return Dir() / name;
        };
        // Process 1 exists on a running system, so its number counts as in use. Of these two
        // files, only the age set below lets the first one go and keeps the second.
        const fs::path orphan = plant("startlog_251215_101010_pid1(2).log");
        const fs::path young = plant("startlog_251215_101011_pid1.log");
        // These are set back in time as well, so that only their names can save them: a wrong
        // prefix, no date and process id, and something behind the extension.
        const std::vector<fs::path> others = {plant("log_251215_101010_pid1.log"), plant("startlog_x.log"),
                                              plant("startlog_251215_101010_pid1.log.old")};
        fs::create_directory(Dir() / "startlog_251215_101012_pid1.log");
        fs::create_symlink(orphan, Dir() / "startlog_251215_101013_pid1.log");

        const std::time_t old = std::time(nullptr) - 120;
        // The killed one's stays young: no process has its number any more.
        for (const fs::path& path : {fs::path(live.m_fileName), orphan})
        {
            // The live file gets the same age as the orphan. Both process numbers are in use, so
            // what keeps the live one is its open device.
            fs::last_write_time(path, old);
        }
        for (const fs::path& path : others)
        {
            fs::last_write_time(path, old);
        }

        // The two are the killed process's file and the old orphan.
        EXPECT_EQ(2, OxLogV2::RemoveOrphanedStartLogFiles(DirW()));
        EXPECT_FALSE(fs::exists(killed));
        EXPECT_FALSE(fs::exists(orphan));
        EXPECT_TRUE(fs::exists(live.m_fileName));
        EXPECT_TRUE(fs::exists(young));
        for (const fs::path& path : others)
        {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
        EXPECT_TRUE(fs::is_directory(Dir() / "startlog_251215_101012_pid1.log"));
        // The link's target has just been swept, so the link dangles. exists() would follow it and
        // report false; is_symlink() looks at the link itself.
        EXPECT_TRUE(fs::is_symlink(Dir() / "startlog_251215_101013_pid1.log"));

        // Its owner gone, the live file is an orphan too.
        const fs::path ended = live.m_fileName;
        // Releasing the device is the only change since the last sweep; the file was already set
        // back by two minutes, so the next sweep takes it.
        live.m_device.reset();
        EXPECT_EQ(1, OxLogV2::RemoveOrphanedStartLogFiles(DirW()));
        EXPECT_FALSE(fs::exists(ended));
        EXPECT_TRUE(fs::exists(young));
    }

    // Only the exact form of a start-up log's name names its owner.
    TEST(StartLogName, OnlyTheExactFormNamesAnOwner)
    {
        struct Case
        {
            const char* name;
            std::optional<pid_t> owner;
        };
        // The limit is on the digits, not on the value: 1234567890 would fit a 32-bit pid_t, but
        // ten digits are refused, while nine digits fit whatever they are.
        const Case cases[] = {
            {"startlog_251215_101010_pid1234.log", 1234},
            {"startlog_251215_101010_pid1(2).log", 1},
            {"startlog_251215_101010_pid123456789.log", 123456789},
            {"startlog_251215_101010_pid1234567890.log", std::nullopt},  // ten digits
            {"startlog_251215_101010_pid.log", std::nullopt},
            {"startlog_25121_101010_pid1.log", std::nullopt},
            {"startlog_2512150_101010_pid1.log", std::nullopt},
            {"startlog_251215_101010_pid1().log", std::nullopt},
            {"startlog_251215_101010_pid1(2.log", std::nullopt},
            {"startlog_251215_101010_pid1(2)(3).log", std::nullopt},
            {"startlog_251215_101010_pid1.log.old", std::nullopt},
            {"startlog_251215_101010_pid1.lo", std::nullopt},
            {"startlog_251215_101010_pidx.log", std::nullopt},
            {"log_251215_101010_pid1.log", std::nullopt},
            {"Startlog_251215_101010_pid1.log", std::nullopt},
            {"startlog_x.log", std::nullopt},
            {"", std::nullopt},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.owner, OxLogV2::StartLogOwner(c.name)) << c.name;
        }
    }

    TEST_F(LogFileTest, NewFilesAreOwnerOnlyAndNeverOpenedThroughALink)
    {
        // Nothing in this test creates the target itself. If it exists after a call, that call has
        // followed a link and created the file behind it.
        const fs::path target = Dir() / "target";
        // The names carry the second: when the two files fall into different seconds, another
        // try, in a folder of its own, so that no earlier try's file takes the first name.
        bool sameSecond = false;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const fs::path folder = Dir() / ("try" + std::to_string(attempt));
            fs::create_directories(folder);
            const OxLogV2::FileOutputRes first = OxLogV2::CreateLogFileOutput(folder.wstring());
            struct stat st;
            ASSERT_EQ(0, ::stat(fs::path(first.m_fileName).c_str(), &st));
            // The mask drops the file type bits. A file created with 0666 under a umask of 022
            // would show 0644 here and fail.
            EXPECT_EQ(0600u, st.st_mode & 0777u);

            // A planted dangling link under the next name to be generated is passed over.
            const std::string base = BaseOf(NameOf(first));
            fs::create_symlink(target, folder / (base + "(1).log"));
            const OxLogV2::FileOutputRes second = OxLogV2::CreateLogFileOutput(folder.wstring());
            // Holds in every try, also when the second output fell into another second and didn't
            // meet the link.
            EXPECT_FALSE(fs::exists(target));
            if (BaseOf(NameOf(second)) == base)
            {
                // The plain name belongs to the first output and "(1)" to the link, so the next
                // free counter is 2.
                EXPECT_EQ(base + "(2).log", NameOf(second));
                sameSecond = true;
                break;
            }
        }
        EXPECT_TRUE(sameSecond) << "never two outputs within one second";

        // A given name that is a link is refused, not followed.
        fs::create_symlink(target, Dir() / ("app.txt_pid" + Pid()));
        // The process id is appended to a given name too, so the link has to carry it to be met.
        // Unlike a generated name, a given one has no counter to move on to, and the call throws.
        EXPECT_THROW(OxLogV2::CreateLogFileOutput((Dir() / "app.txt").wstring()), Utils::TextFileWriter::Error);
        EXPECT_FALSE(fs::exists(target));
    }

    TEST_F(LogFileTest, PathWithExtensionNamesTheFileItself)
    {
        const fs::path expected = Dir() / "x" / ("app.txt_pid" + Pid());
        fs::create_directories(expected.parent_path());
        // 11 is the length of "old content". It is longer than the "line\n" written later, so a
        // file that was overwritten but not truncated would show a remainder.
        Utils::FileSave(expected, "old content", 11, true);

        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput((Dir() / "x" / "app.txt").wstring());
        EXPECT_EQ(expected.wstring(), res.m_fileName);
        EXPECT_EQ(expected.wstring(), res.m_device->Info());
        res.m_device->Write(L"line");
        // An existing file is truncated; only a new file starts with the byte-order mark.
        EXPECT_EQ("line\n", Utils::ReadWholeFile(expected));
    }

    TEST_F(LogFileTest, PlainFileIsUtf8WithOneLineFeedPerText)
    {
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(DirW());
        res.m_device->Write(L"first");
        res.m_device->Write(L"");
        res.m_device->Write(L"Привет €\nsecond line");
        // The empty text gives an empty line, and the line feed inside the third text is kept as
        // it is. The file is read with the output still open, so each Write must have reached it
        // by then.
        EXPECT_EQ(c_bom + "first\n\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC\nsecond line\n",
                  Utils::ReadWholeFile(fs::path(res.m_fileName)));
    }

    // The file's encoder appends exactly what the system's UTF-8 conversion gives (invalid code
    // points as U+FFFD), behind what the buffer holds already.
    TEST(LogFileEncoding, AppendUtf8MatchesTheTextConversion)
    {
        // The last text sits on both sides of each change in UTF-8 length: 0x7F and 0x80 (one and
        // two bytes), 0x7FF and 0x800 (two and three), 0xFFFF and 0x10000 (three and four). The
        // two before it hold surrogates and values past the last code point 0x10FFFF.
        std::vector<std::wstring> texts = {
            L"", L"plain", L"Привет €", std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"x",
            std::wstring{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), L'b'},
            std::wstring{static_cast<wchar_t>(0x10FFFF), static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)},
            std::wstring{static_cast<wchar_t>(0x7F), static_cast<wchar_t>(0x80), static_cast<wchar_t>(0x7FF),
                         static_cast<wchar_t>(0x800), static_cast<wchar_t>(0xFFFF), static_cast<wchar_t>(0x10000)},
        };
        // A fixed seed: a failing text comes up again in every run.
        std::uint32_t state = 88172645u;
        for (int round = 0; round < 2000; ++round)
        {
            std::wstring text;
            // The length, 0 to 8, is taken once at the start, since the loop body changes the
            // state.
            for (std::uint32_t i = 0, n = state % 9; i < n; ++i)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const std::uint32_t pick = state % 4;
                // A quarter each goes to ASCII and to values around 0xD800, where the surrogates
                // begin. The rest range up to 0x11000F, just beyond the last valid code point.
                text.push_back(static_cast<wchar_t>(pick == 0 ? state % 0x80 : pick == 1 ? 0xD7F0 + state % 0x30 : state % 0x110010));
            }
            // Needed for rounds of length 0: the loop above then leaves the state as it was, and
            // without this step all later texts would be empty too.
            state = state * 1664525u + 1013904223u;
            texts.push_back(text);
        }
        for (const std::wstring& text : texts)
        {
            std::string out = "prefix ";
            OxLogV2::detail::AppendUtf8(text, out);
            ASSERT_EQ("prefix " + Utils::WstringToUtf8(text), out) << ::testing::PrintToString(text);
        }
    }

    TEST_F(LogFileTest, CsvDirectionWritesTheHeaderThenOneLinePerRecord)
    {
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(DirW());
        OxLogV2::Instance().ChangeDirections([&res](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("csv-test", OxLogV2::CreateCsvFormatter(), res.m_device);
        });
        {
            OxLogV2::Log node(OxLogV2::RootNode(), "FileTest");
            // The full mask for this node, so that no configured level can drop the two records.
            node.SetLevel(0xFFFFFFFF, true);
            node.Add(OxLogV2::g_info, "value {}", 42);
            node.Add(OxLogV2::g_warning, L"two\r\nlines");
        }
        // The log root outlives this test; without this its direction would go on sending the
        // records of later tests to this file.
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });

        const std::string text = Utils::ReadWholeFile(fs::path(res.m_fileName));
        ASSERT_EQ(0u, text.find(c_bom + "time|thread|path|tag|data\n")) << text;
        const std::string time = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [0-9]{2}/[0-9]{2}";
        const std::regex info(time + "\\|[^|\n]*\\| \\[R\\.FileTest\\] \\| \\[Info\\] \\|value 42\n");
        // "\r\n" counts as one line break and is followed by four bars, which put "lines" under
        // the fifth column, the data.
        const std::regex warning(time + "\\|[^|\n]*\\| \\[R\\.FileTest\\] \\| \\[Warning\\] \\|two\n\\|\\|\\|\\|lines\n");
        EXPECT_TRUE(std::regex_search(text, info)) << text;
        EXPECT_TRUE(std::regex_search(text, warning)) << text;
    }

    TEST_F(LogFileTest, RelativeFolderLiesUnderTheExecutablesFolder)
    {
        // Static, so that the pointers in argv stay valid after the test as well.
        static std::string arg0 = fs::canonical("/proc/self/exe").string();
        static char* argv[] = {&arg0[0], nullptr};
        Utils::ExeName::Init(1, argv, "{", "}");
        const fs::path exeDir = fs::path(Utils::ExeName::Instance().m_exeName).parent_path();
        // The scratch folder's own name is reused below the executable's folder, to keep clear of
        // what lies there already.
        const std::string relative = Dir().filename().string() + "/Logs";
        const fs::path expectedDir = exeDir / relative;

        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(fs::path(relative).wstring());
        EXPECT_EQ(expectedDir, fs::path(res.m_fileName).parent_path());
        EXPECT_TRUE(fs::is_regular_file(fs::path(res.m_fileName)));
        // This folder is outside the fixture's scratch path and has to be removed by hand. The
        // checks above are EXPECTs, so a failed one still gets here.
        fs::remove_all(exeDir / Dir().filename());
    }

    TEST_F(LogFileTest, NoFolderPartMeansNoFile)
    {
        // A bare file name would resolve against the current folder. With that set to the scratch
        // folder, a file created by mistake would be found by the emptiness check at the end.
        TestSupport::CurrentDirScope cwd(Dir());
        try
        {
            OxLogV2::CreateLogFileOutput(L"app.log");
            FAIL();
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            EXPECT_EQ(L"Can't open file ", e.Message());
        }
        EXPECT_TRUE(fs::is_empty(Dir()));
    }

    // An output whose writes fail on demand, to see the base switch itself off.
    class FailingOutput : public OxLogV2::LogFileOutputBase
    {
    public:
        using LogFileOutputBase::LogFileOutputBase;
        bool m_fail = false;
        // Counts only the writes that the base passes on; one that it drops doesn't show here.
        int m_calls = 0;

    private:
        bool WriteImpl(const std::wstring&) override
        {
            ++m_calls;
            return !m_fail;
        }
    };

    // "a" succeeds and "b" fails, which makes two calls. "c" no longer gets to WriteImpl although
    // it would succeed again, and the failure isn't reported as low disk space.
    TEST_F(LogFileTest, FirstFailedWriteSwitchesTheOutputOffForGood)
    {
        FailingOutput output(DirW());
        EXPECT_TRUE(output.WritingOn());
        output.Write(L"a");
        output.m_fail = true;
        output.Write(L"b");
        EXPECT_FALSE(output.WritingOn());
        output.m_fail = false;
        output.Write(L"c");
        EXPECT_EQ(2, output.m_calls);
        EXPECT_FALSE(output.LowDiskSpace());
    }

    // In a child: the file-size limit makes writes past 4 KiB fail like a full disk.
    void WriteBeyondTheFileSizeLimit(const std::wstring& folder)
    {
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(folder);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return an error, which
        // the output can react to.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = 4096;
        limit.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::wstring text(1000, L'x');
        // Each text takes 1001 bytes with its line feed. Behind the 3 bytes of the byte-order mark
        // four of them end at 4007, so the fifth crosses 4096 and further ones find the file full.
        for (int i = 0; i < 10; ++i)
        {
            res.m_device->Write(text);
        }
        // WritingOn() belongs to the base class, not to the device interface. A device of another
        // type gives null and counts as a failure.
        const auto* output = dynamic_cast<const OxLogV2::LogFileOutputBase*>(res.m_device.get());
        const bool off = output != nullptr && !output->WritingOn();
        // The child's own scratch folder: its destructor never runs here.
        boost::system::error_code ec;
        fs::remove_all(fs::path(folder), ec);
        // The exit code is the only result the parent sees: 0 if the output has switched itself
        // off.
        std::exit(off ? 0 : 1);
    }

    TEST_F(LogFileTest, FullDiskStopsTheRealOutput)
    {
        EXPECT_EXIT(WriteBeyondTheFileSizeLimit(DirW()), testing::ExitedWithCode(0), "");
    }
}  // namespace
