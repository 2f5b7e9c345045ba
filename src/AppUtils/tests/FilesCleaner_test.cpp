/*
 * Checks which files AppUtils::CleanFiles deletes and which orders
 * AppUtils::CleanFilesDataFromJson accepts. A cleaning test writes files with chosen ages into a
 * scratch folder, runs an order and compares the returned number, the files left on disk and the
 * captured log records. The newest files are the ones kept, and a limit of 0 means no limit. The
 * JSON tests add a data folder and a neighbour outside it, then feed parsed orders to the cleaner.
 */
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppUtils/FilesCleaner.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace
{
    namespace fs = boost::filesystem;

    // Holds the scratch folder and the log capture. gtest builds a new fixture object for every
    // test, so neither files nor records carry over from one to the next.
    class FilesCleanerTest : public testing::Test
    {
    protected:
        FilesCleanerTest() : m_scratch("cleaner"), m_capture(OxLogV2Test::CaptureAll()) {}

        const fs::path& Dir() const { return m_scratch.Path(); }

        // A file of size bytes whose last write lies ageSeconds in the past.
        static fs::path MakeAgedFile(const fs::path& path, std::size_t size, int ageSeconds)
        {
            TestSupport::WriteFile(path, std::string(size, 'x'));
            // The time is set after the write, because writing the content sets it to now.
            fs::last_write_time(path, std::time(nullptr) - ageSeconds);
            return path;
        }

        // Builds an order on the scratch folder. An empty mask takes in every file and an empty
        // skip pattern spares none; both patterns ignore case.
        AppUtils::CleanFilesData Order(std::int32_t count, std::uint32_t sizeMb, const QString& mask = QString(),
                                       const QString& skip = QString()) const
        {
            AppUtils::CleanFilesData data;
            data.DirPath = Dir();
            data.RemainFilesCnt = count;
            data.MaxFilesSizeMb = sizeMb;
            data.RxFileMask = QRegExp(mask, Qt::CaseInsensitive);
            data.RxFileSkip = QRegExp(skip, Qt::CaseInsensitive);
            return data;
        }

        int Records(const std::wstring& prefix) const
        {
            int count = 0;
            for (const std::wstring& text : m_capture->m_texts)
            {
                count += text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            }
            return count;
        }

        bool Logged(const std::wstring& part) const { return OxLogV2Test::Contains(m_capture->m_texts, part); }

        TestSupport::ScratchDir m_scratch;
        boost::shared_ptr<OxLogV2Test::TextCollector> m_capture;
    };

    TEST_F(FilesCleanerTest, KeepsTheNewestByCount)
    {
        // a1.log is the newest, a25.log the oldest.
        for (int i = 1; i <= 25; ++i)
        {
            // The ages run from 10 to 250 seconds in steps of 10, so the order by time does not
            // hang on how fast the loop runs or on a coarse file clock.
            MakeAgedFile(Dir() / ("a" + std::to_string(i) + ".log"), 10, i * 10);
        }
        EXPECT_EQ(5, AppUtils::CleanFiles(Order(20, 0)));
        for (int i = 1; i <= 25; ++i)
        {
            const fs::path file = Dir() / ("a" + std::to_string(i) + ".log");
            EXPECT_EQ(i <= 20, fs::exists(file)) << file;
            if (i > 20)
            {
                EXPECT_TRUE(Logged(L"User|R|Removing by cnt: " + Utils::PathToWstring(file)));
            }
        }
        EXPECT_EQ(5, Records(L"User|R|Removing by cnt: "));
        EXPECT_EQ(L"User|R|CleanFiles", m_capture->m_texts.at(0));
        // The second record lists the order as understood: a size of 0 is shown as "no limit" and
        // empty patterns stay blank.
        EXPECT_EQ(L"User|R|DirPath: " + Utils::PathToWstring(Dir()) +
                      L"\nRemainFilesCnt: 20\nMaxFilesSizeMb: no limit\nRxFileMask: \nRxFileSkip: ",
                  m_capture->m_texts.at(1));
    }

    TEST_F(FilesCleanerTest, SizeBudgetKeepsWhatFitsAndDeletesEveryOlderFile)
    {
        for (int i = 1; i <= 5; ++i)
        {
            MakeAgedFile(Dir() / ("s" + std::to_string(i) + ".log"), 409600, i * 10);
        }
        // Two files take 2 * 409600 = 819200 bytes, within 1 MB or 1048576; the third would bring
        // the sum to 1228800. So s3 is the first to go, and s4 and s5 follow it.
        EXPECT_EQ(3, AppUtils::CleanFiles(Order(0, 1)));
        EXPECT_TRUE(fs::exists(Dir() / "s1.log"));
        EXPECT_TRUE(fs::exists(Dir() / "s2.log"));
        for (int i = 3; i <= 5; ++i)
        {
            EXPECT_FALSE(fs::exists(Dir() / ("s" + std::to_string(i) + ".log")));
        }
        EXPECT_EQ(3, Records(L"User|R|Removing by size: "));

        // Without any limit nothing goes.
        EXPECT_EQ(0, AppUtils::CleanFiles(Order(0, 0)));
        EXPECT_TRUE(fs::exists(Dir() / "s2.log"));
    }

    TEST_F(FilesCleanerTest, SizeBudgetUsedUpExactlyStillDeletesOlderFiles)
    {
        // e1 and e2 take exactly 1 MB: kept. Every older file is beyond the budget.
        MakeAgedFile(Dir() / "e1.log", 524288, 10);
        // 2 * 524288 = 1048576 bytes, so e2 lands exactly on the limit and an equal sum has to
        // pass.
        MakeAgedFile(Dir() / "e2.log", 524288, 20);
        // One byte is enough to go over. e3 and e4 would both stay if a budget with nothing left
        // were mistaken for the 0 that means no limit.
        MakeAgedFile(Dir() / "e3.log", 1, 30);
        MakeAgedFile(Dir() / "e4.log", 1, 40);
        EXPECT_EQ(2, AppUtils::CleanFiles(Order(0, 1)));
        EXPECT_TRUE(fs::exists(Dir() / "e1.log"));
        EXPECT_TRUE(fs::exists(Dir() / "e2.log"));
        EXPECT_FALSE(fs::exists(Dir() / "e3.log"));
        EXPECT_FALSE(fs::exists(Dir() / "e4.log"));
    }

    TEST_F(FilesCleanerTest, FilesDeletedByCountDoNotUseTheSizeBudget)
    {
        // Kept by count: f1, f2 (819200 bytes, within 1 MB); f3 and f4 go by count, not by size.
        for (int i = 1; i <= 4; ++i)
        {
            MakeAgedFile(Dir() / ("f" + std::to_string(i) + ".log"), 409600, i * 10);
        }
        // Both limits would rule out f3, as three files come to 1228800 bytes. The record prefixes
        // show that the count decides first and that a file it removes is not reported again by
        // size.
        EXPECT_EQ(2, AppUtils::CleanFiles(Order(2, 1)));
        EXPECT_EQ(2, Records(L"User|R|Removing by cnt: "));
        EXPECT_EQ(0, Records(L"User|R|Removing by size: "));
    }

    TEST_F(FilesCleanerTest, SkipPatternProtectsTheCurrentFile)
    {
        const QString current = QStringLiteral("log_261212_214200_pid4711(2).log");
        MakeAgedFile(Dir() / current.toStdString(), 10, 500);  // the oldest
        MakeAgedFile(Dir() / "log_261212_214300_pid4712.log", 10, 20);
        MakeAgedFile(Dir() / "log_261212_214400_pid4713.log", 10, 10);
        // The name holds parentheses, which a regular expression would read as a group, so it is
        // escaped to match literally. The skipped file does not use up the one place the count
        // allows: pid4713 is kept beside it and only pid4712 goes.
        EXPECT_EQ(1, AppUtils::CleanFiles(Order(1, 0, QString(), QRegExp::escape(current))));
        EXPECT_TRUE(fs::exists(Dir() / current.toStdString()));
        EXPECT_TRUE(fs::exists(Dir() / "log_261212_214400_pid4713.log"));
        EXPECT_FALSE(fs::exists(Dir() / "log_261212_214300_pid4712.log"));
        EXPECT_TRUE(Logged(L"User|R|Skip file: " + Utils::PathToWstring(Dir() / current.toStdWString())));
    }

    TEST_F(FilesCleanerTest, LogMaskTouchesOnlyTheLogOutputsOwnFiles)
    {
        const std::vector<std::string> own = {
            "log_261212_214400_pid4713.log",      // the newest: kept
            "LOG_261212_214300_PID4712.LOG",
            "log_261212_214200_pid4711(3).log",
            "log_261212_214200_pid4711_dc.log",
            "log_261212_214100_pid4710(12)_dc.log",
        };
        int age = 10;
        for (const std::string& name : own)
        {
            // age grows before each use, so these files are 20 to 60 seconds old and the first
            // name is the newest.
            MakeAgedFile(Dir() / name, 10, age += 10);
        }
        const std::vector<std::string> lookAlikes = {
            "x.log", "x.LOG", "log_1.log", "log_261212_214200_pid4711.log.old", "old_log_261212_214200_pid1.log",
            "log_261212_214200_pid.log", "log_2612_214200_pid1.log", "notes.txt", "log_261212_214200_pid1(x).log",
        };
        for (const std::string& name : lookAlikes)
        {
            // The look-alikes go on from 70 to 150 seconds. As only one file is kept and they are
            // older than the log files, a name that the mask let through by mistake would be
            // deleted.
            MakeAgedFile(Dir() / name, 10, age += 10);
        }
        // A link with a log's name (and its target elsewhere), and a folder with a log's name holding a
        // log: neither is a candidate, the folder is not entered.
        TestSupport::ScratchDir elsewhere("cleaner-target");
        const fs::path target = MakeAgedFile(elsewhere.Path() / "victim.txt", 10, 1000);
        // The target is 1000 seconds old and the nested log 2000, so they would be beyond the
        // count if links were followed or the folder entered.
        fs::create_symlink(target, Dir() / "log_261212_200000_pid1.log");
        fs::create_directory(Dir() / "log_261212_200000_pid2.log");
        const fs::path nested = MakeAgedFile(Dir() / "log_261212_200000_pid2.log" / "log_261212_200000_pid3.log", 10, 2000);

        // Of the five own files the newest stays and four go. The mask is passed as pattern text
        // and Order makes it case-insensitive again, so the upper-case name counts too.
        EXPECT_EQ(4, AppUtils::CleanFiles(Order(1, 0, AppUtils::MakeLogFileMask().pattern())));
        EXPECT_TRUE(fs::exists(Dir() / own[0]));
        for (std::size_t i = 1; i < own.size(); ++i)
        {
            EXPECT_FALSE(fs::exists(Dir() / own[i])) << own[i];
        }
        for (const std::string& name : lookAlikes)
        {
            EXPECT_TRUE(fs::exists(Dir() / name)) << name;
        }
        EXPECT_TRUE(fs::is_symlink(Dir() / "log_261212_200000_pid1.log"));
        EXPECT_TRUE(fs::exists(target));
        EXPECT_TRUE(fs::exists(nested));
    }

    // Tries both masks on the same names. With "app.txt" given, the mask also finds that name
    // followed by _pid and digits, and app_dc.log. The dot is taken literally, so appAtxt_pid1 is
    // refused, and so is the bare app.txt.
    TEST(FilesCleanerMask, NamesOfTheLogOutputs)
    {
        const struct
        {
            const char* name;
            bool plain;       // found by MakeLogFileMask()
            bool configured;  // found by MakeLogFileMask("app.txt")
        } cases[] = {
            {"log_261212_214200_pid4711.log", true, true},
            {"Log_261212_214200_PID4711.Log", true, true},
            {"log_261212_214200_pid4711(2).log", true, true},
            {"log_261212_214200_pid4711_dc.log", true, true},
            {"log_261212_214200_pid4711(2)_dc.log", true, true},
            {"app.txt_pid4711", false, true},
            {"APP.TXT_PID4711", false, true},
            {"app_dc.log", false, true},
            {"app.txt", false, false},
            {"app.txt_pid", false, false},
            {"xapp.txt_pid1", false, false},
            {"appAtxt_pid1", false, false},
            {"x.log", false, false},
            {"log_261212_214200_pid4711.log.old", false, false},
            {"log_261212_214200_pid4711.log_dc.log", false, false},
            {"a/log_261212_214200_pid4711.log", false, false},
        };
        const QRegExp plain = AppUtils::MakeLogFileMask();
        const QRegExp configured = AppUtils::MakeLogFileMask(QStringLiteral("app.txt"));
        EXPECT_TRUE(plain.isValid());
        EXPECT_TRUE(configured.isValid());
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // indexIn looks for a match at any position and gives -1 for none. The masks must
            // therefore be anchored at both ends, or the names with ".old" behind or "a/" in front
            // would be found.
            EXPECT_EQ(c.plain, QRegExp(plain).indexIn(QString::fromUtf8(c.name)) >= 0);
            EXPECT_EQ(c.configured, QRegExp(configured).indexIn(QString::fromUtf8(c.name)) >= 0);
        }
    }

    TEST_F(FilesCleanerTest, CrashReportsOneSubFolderLevelDown)
    {
        fs::create_directories(Dir() / "1.0.0.7" / "deeper");
        MakeAgedFile(Dir() / "top.crash", 10, 10);
        MakeAgedFile(Dir() / "1.0.0.7" / "a.crash", 10, 20);
        MakeAgedFile(Dir() / "1.0.0.7" / "b.crash", 10, 30);
        const fs::path deeper = MakeAgedFile(Dir() / "1.0.0.7" / "deeper" / "c.crash", 10, 40);

        // By default only the folder's own files count.
        EXPECT_EQ(0, AppUtils::CleanFiles(Order(1, 0, QStringLiteral("\\.crash$"))));

        AppUtils::CleanFilesData order = Order(1, 0, QStringLiteral("\\.crash$"));
        // Now three files are candidates: top.crash is 10 seconds old and stays, a.crash and
        // b.crash are 20 and 30 and go. c.crash is older still, but two levels down it is out of
        // reach.
        order.IncludeSubFolders = true;
        EXPECT_EQ(2, AppUtils::CleanFiles(order));
        EXPECT_TRUE(fs::exists(Dir() / "top.crash"));
        EXPECT_FALSE(fs::exists(Dir() / "1.0.0.7" / "a.crash"));
        EXPECT_FALSE(fs::exists(Dir() / "1.0.0.7" / "b.crash"));
        EXPECT_TRUE(fs::exists(deeper));
        EXPECT_TRUE(fs::is_directory(Dir() / "1.0.0.7"));
    }

    // A refused order returns -1, which tells it apart from 0, an order that ran and found nothing
    // to delete. With a count of 1, b.log would be lost if an order ran on this folder after all.
    TEST_F(FilesCleanerTest, RefusedOrdersDeleteNothing)
    {
        MakeAgedFile(Dir() / "a.log", 10, 10);
        MakeAgedFile(Dir() / "b.log", 10, 20);

        EXPECT_EQ(-1, AppUtils::CleanFiles(Order(1, 0, QStringLiteral("("))));
        EXPECT_TRUE(Logged(L"Warning|R|CleanFiles: Invalid data"));
        // A broken skip pattern is refused like a broken mask. If it were ignored, files meant to
        // be spared would be deleted.
        EXPECT_EQ(-1, AppUtils::CleanFiles(Order(1, 0, QString(), QStringLiteral("[a"))));

        AppUtils::CleanFilesData missing = Order(1, 0);
        missing.DirPath = Dir() / "missing";
        EXPECT_EQ(-1, AppUtils::CleanFiles(missing));
        EXPECT_TRUE(Logged(L"Warning|R|CleanFiles: path doesn't exist or it isn't directory: " +
                           Utils::PathToWstring(Dir() / "missing")));
        // This path exists, but it is a file and not a folder.
        missing.DirPath = Dir() / "a.log";
        EXPECT_EQ(-1, AppUtils::CleanFiles(missing));
        missing.DirPath.clear();
        EXPECT_EQ(-1, AppUtils::CleanFiles(missing));

        EXPECT_TRUE(fs::exists(Dir() / "a.log"));
        EXPECT_TRUE(fs::exists(Dir() / "b.log"));
    }

    // Lays out data and outside side by side in the scratch folder, with data as the root that
    // orders must stay under. The base class is constructed first, so the scratch folder is there
    // when this constructor adds to it.
    class FilesCleanerJsonTest : public FilesCleanerTest
    {
    protected:
        FilesCleanerJsonTest()
        {
            fs::create_directories(Data() / "dumps");
            fs::create_directories(Outside());
        }

        fs::path Data() const { return Dir() / "data"; }
        fs::path Outside() const { return Dir() / "outside"; }

        boost::optional<AppUtils::CleanFilesData> Parse(const std::wstring& text) const
        {
            return AppUtils::CleanFilesDataFromJson(text, Data());
        }

        // Puts the path between quotes without JSON escaping, so it must hold no quote or
        // backslash.
        static std::wstring Quoted(const fs::path& path)
        {
            return L"\"" + Utils::PathToWstring(path) + L"\"";
        }
    };

    TEST_F(FilesCleanerJsonTest, OrderInsideTheDataFolder)
    {
        // The pattern is escaped for C++ and for JSON: four backslashes in the source are two in
        // the JSON text and one in the pattern. 4294967295 is the largest unsigned 32-bit value
        // and must come through whole.
        const auto order = Parse(L"{\"path\": " + Quoted(Data() / "dumps") +
                                 L", \"max_cnt\": 5, \"max_size_mb\": 4294967295, \"regexp_mask\": \"\\\\.DMP$\", "
                                 L"\"regexp_skip\": \"keep\"}");
        ASSERT_TRUE(order);
        EXPECT_EQ(Data() / "dumps", order->DirPath);
        EXPECT_EQ(5, order->RemainFilesCnt);
        EXPECT_EQ(4294967295u, order->MaxFilesSizeMb);
        EXPECT_EQ(QStringLiteral("\\.DMP$"), order->RxFileMask.pattern());
        EXPECT_EQ(Qt::CaseInsensitive, order->RxFileMask.caseSensitivity());
        EXPECT_EQ(QStringLiteral("keep"), order->RxFileSkip.pattern());
        // Orders from JSON reach into subfolders, unlike the default that Order leaves in place.
        EXPECT_TRUE(order->IncludeSubFolders);

        // Only "path" is needed; a relative one lies under the data folder.
        const auto minimal = Parse(L"{\"path\": \"dumps\"}");
        ASSERT_TRUE(minimal);
        EXPECT_EQ(Data() / "dumps", minimal->DirPath);
        EXPECT_EQ(0, minimal->RemainFilesCnt);
        EXPECT_EQ(0u, minimal->MaxFilesSizeMb);
        EXPECT_TRUE(minimal->RxFileMask.isEmpty());
        // The highest count a signed 32-bit field can hold; one more is refused in RefusedOrders.
        EXPECT_EQ(2147483647, Parse(L"{\"path\": \"dumps\", \"max_cnt\": 2147483647}")->RemainFilesCnt);

        MakeAgedFile(Data() / "dumps" / "a.dmp", 10, 10);
        MakeAgedFile(Data() / "dumps" / "b.dmp", 10, 20);
        MakeAgedFile(Data() / "dumps" / "keep_c.dmp", 10, 30);
        // keep_c.dmp is spared although it is the oldest; of the other two a.dmp is kept and b.dmp
        // goes. As ^keep_ matches, the pattern is tried on the file name and not on the whole
        // path.
        EXPECT_EQ(1, AppUtils::CleanFiles(*Parse(L"{\"path\": \"dumps\", \"max_cnt\": 1, \"regexp_mask\": \"\\\\.dmp$\", "
                                                 L"\"regexp_skip\": \"^keep_\"}")));
        EXPECT_TRUE(fs::exists(Data() / "dumps" / "keep_c.dmp"));
        EXPECT_FALSE(fs::exists(Data() / "dumps" / "b.dmp"));
    }

    // Crash reports lie in a folder per build under the report folder: an order from the
    // configuration on that folder keeps the newest reports of all builds together.
    TEST_F(FilesCleanerJsonTest, OrderOnTheReportFolderReachesTheReportsOfEveryBuild)
    {
        const fs::path reports = Data() / "CrashReports";
        fs::create_directories(reports / "1.0.0.7" / "deeper");
        fs::create_directories(reports / "1.0.0.8");
        MakeAgedFile(reports / "1.0.0.7" / "crash-200101-000000.crash", 10, 40);
        MakeAgedFile(reports / "1.0.0.7" / "crash-200102-000000.crash", 10, 30);
        MakeAgedFile(reports / "1.0.0.7" / "deeper" / "crash-200103-000000.crash", 10, 25);
        MakeAgedFile(reports / "1.0.0.8" / "crash-200104-000000.crash", 10, 20);
        MakeAgedFile(reports / "1.0.0.8" / "crash-200105-000000.crash", 10, 10);

        const auto order = Parse(L"{\"path\": \"CrashReports\", \"max_cnt\": 2, \"regexp_mask\": \"\\\\.crash$\"}");
        ASSERT_TRUE(order);
        // The four candidates are 10, 20, 30 and 40 seconds old, and the two oldest go, both from
        // build 1.0.0.7. Counting two per build would delete nothing. The report in "deeper" is 25
        // seconds old: if it counted, it would be third in line and the result would be 3.
        EXPECT_EQ(2, AppUtils::CleanFiles(*order));
        EXPECT_FALSE(fs::exists(reports / "1.0.0.7" / "crash-200101-000000.crash"));
        EXPECT_FALSE(fs::exists(reports / "1.0.0.7" / "crash-200102-000000.crash"));
        EXPECT_TRUE(fs::exists(reports / "1.0.0.8" / "crash-200104-000000.crash"));
        EXPECT_TRUE(fs::exists(reports / "1.0.0.8" / "crash-200105-000000.crash"));
        // One level down only, and the build folders stay.
        EXPECT_TRUE(fs::exists(reports / "1.0.0.7" / "deeper" / "crash-200103-000000.crash"));
        EXPECT_TRUE(fs::is_directory(reports / "1.0.0.7"));
    }

    // "data2" begins with the same letters as the data folder, so a plain prefix comparison would
    // let it in. "missing/.M/../../../outside" goes down two levels and up three, which ends
    // beside data although "missing" does not exist. The numbers 2147483648 and 4294967296 are one
    // above what the count and size fields can hold.
    TEST_F(FilesCleanerJsonTest, RefusedOrders)
    {
        // The link lies inside data but leads out of it, so the path text alone would not give a
        // reason to refuse it.
        fs::create_symlink(Outside(), Data() / "link");
        const struct
        {
            const char* name;
            std::wstring text;
            std::wstring record;  // empty: no record at all
        } cases[] = {
            {"empty text", L"", L""},
            {"not JSON", L"path: x", L""},
            {"no path", L"{}", L"Warning|R|There is no path in JSON: {}"},
            {"scalar", L"5", L"Warning|R|There is no path in JSON: 5"},
            {"array", L"[\"x\"]", L"Warning|R|There is no path in JSON: [\"x\"]"},
            {"absolute outside", L"{\"path\": " + Quoted(Outside()) + L"}", L"lies outside the data folder"},
            {"root", L"{\"path\": \"/\"}", L"lies outside the data folder"},
            {"dot-dot", L"{\"path\": \"dumps/../../outside\"}", L"lies outside the data folder"},
            {"dot-dot after a missing short dot name", L"{\"path\": \"missing/.M/../../../outside\"}",
             L"lies outside the data folder"},
            {"link out", L"{\"path\": \"link\"}", L"lies outside the data folder"},
            {"prefix look-alike", L"{\"path\": " + Quoted(Dir() / "data2") + L"}", L"lies outside the data folder"},
            {"path number", L"{\"path\": 5}", L"\"path\" is not a string"},
            {"count text", L"{\"path\": \"dumps\", \"max_cnt\": \"5\"}", L"\"max_cnt\" is not an unsigned integer"},
            {"count negative", L"{\"path\": \"dumps\", \"max_cnt\": -1}", L"\"max_cnt\" is not an unsigned integer"},
            {"count real", L"{\"path\": \"dumps\", \"max_cnt\": 2.5}", L"\"max_cnt\" is not an unsigned integer"},
            {"count big", L"{\"path\": \"dumps\", \"max_cnt\": 2147483648}", L"\"max_cnt\" is not an unsigned integer"},
            {"count huge", L"{\"path\": \"dumps\", \"max_cnt\": 18446744073709551615}",
             L"\"max_cnt\" is not an unsigned integer"},
            {"size big", L"{\"path\": \"dumps\", \"max_size_mb\": 4294967296}",
             L"\"max_size_mb\" is not an unsigned integer"},
            {"size bool", L"{\"path\": \"dumps\", \"max_size_mb\": true}", L"\"max_size_mb\" is not an unsigned integer"},
            {"mask object", L"{\"path\": \"dumps\", \"regexp_mask\": {}}", L"\"regexp_mask\" is not a string"},
            {"skip array", L"{\"path\": \"dumps\", \"regexp_skip\": []}", L"\"regexp_skip\" is not a string"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Cleared for each row, so that exactly one record, or none, can be demanded.
            m_capture->m_texts.clear();
            EXPECT_FALSE(Parse(c.text));
            if (c.record.empty())
            {
                EXPECT_TRUE(m_capture->m_texts.empty());
            }
            else
            {
                ASSERT_EQ(1u, m_capture->m_texts.size());
                EXPECT_NE(std::wstring::npos, m_capture->m_texts[0].find(c.record)) << m_capture->m_texts[0];
                EXPECT_EQ(0u, m_capture->m_texts[0].find(L"Warning|R|"));
            }
        }
    }

    // Parsing leaves a broken pattern and an empty path to CleanFiles, so an order does come back
    // here. An empty path is not taken to mean the data folder itself.
    TEST_F(FilesCleanerJsonTest, InvalidPatternOrEmptyPathIsRefusedByTheCleaner)
    {
        MakeAgedFile(Data() / "dumps" / "a.dmp", 10, 10);
        MakeAgedFile(Data() / "dumps" / "b.dmp", 10, 20);
        for (const std::wstring& text : {std::wstring(L"{\"path\": \"dumps\", \"max_cnt\": 1, \"regexp_mask\": \"(\"}"),
                                         std::wstring(L"{\"path\": \"\", \"max_cnt\": 1}")})
        {
            SCOPED_TRACE(Utils::UnicodeToLocaleString(text));
            m_capture->m_texts.clear();
            const auto order = Parse(text);
            ASSERT_TRUE(order);
            EXPECT_EQ(-1, AppUtils::CleanFiles(*order));
            EXPECT_TRUE(Logged(L"Warning|R|CleanFiles: Invalid data"));
        }
        // With a count of 1 the older b.dmp would be the one to go if either order ran.
        EXPECT_TRUE(fs::exists(Data() / "dumps" / "b.dmp"));
    }
}  // namespace
