/*
 * Checks how Sim turns log files into records, grades and counts those records, and finds the log
 * file that belongs to a process id. The file-based tests share a fixture that writes small logs
 * into a scratch directory and reads them back through Sim, while the level and busiest-second
 * checks work on records held in memory. One test writes its log through the OxLogV2 encrypting
 * output instead of as plain text, so that reading has to go through a second file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "Sim/ChainLogs.h"
#include "TestSupport/ScratchDir.h"

namespace ChainLogsTest
{
    namespace fs = boost::filesystem;

    class ChainLogsFiles : public testing::Test
    {
    protected:
        // Runs before each test of this fixture; the plain TEST below does not go through it.
        void SetUp() override { OxLogV2::DeleteDefaultTmpFile(); }

        // Binary mode keeps "\r\n" and the byte order mark exactly as given. The temporary stream
        // closes at the end of its statement, so the file is complete before its path is returned.
        fs::path Write(const std::string& name, const std::string& text)
        {
            const fs::path path = m_dir.Path() / name;
            std::ofstream(path.string(), std::ios::binary) << text;
            return path;
        }

        // gtest builds a new fixture object for each test, so each has its own ScratchDir object.
        TestSupport::ScratchDir m_dir{"chainlogs"};
    };

    TEST_F(ChainLogsFiles, RecordsKeepTheirFurtherLinesAndCountWithoutRegardToCase)
    {
        const fs::path file =
            Write("log_261216_005626_pid4711.log",
                  "\xEF\xBB\xBFtime|thread|path|tag|data\r\n"
                  "00:56:26.045 12/16|main| [R] | [Error] |Channel data dropped: 12 messages\r\n"
                  "||||a further line that says nothing\r\n"
                  "00:56:26.046 12/16|main| [R] | [Warning] |Dropped 3 channel packet(s)\n"
                  "00:56:26.047 12/16|main| [R] | [Info] |a record\n"
                  "||||whose further line says DROPPED\n"
                  "00:56:26.048 12/16|main| [R] | [Info] |none\n");
        // Seven lines give four records: the column header is dropped, and the two lines starting
        // with "||||" join the record above them. The byte order mark and the carriage returns
        // must not show up in the result.
        const std::vector<std::string> records = Sim::LogRecords(file.string());
        ASSERT_EQ(4u, records.size());
        EXPECT_EQ("00:56:26.045 12/16|main| [R] | [Error] |Channel data dropped: 12 messages\n"
                  "||||a further line that says nothing",
                  records[0]);
        // Records 0, 1 and 2 match: "dropped", "Dropped", and "DROPPED", which stands only in a
        // further line. The longer phrase below fits record 0 alone.
        EXPECT_EQ(3u, Sim::CountRecords(records, "dropped"));
        EXPECT_EQ(1u, Sim::CountRecords(records, "Channel data dropped"));
        EXPECT_TRUE(Sim::LogRecords((m_dir.Path() / "absent.log").string()).empty());
    }

    TEST(ChainLogsRecords, LevelsAndTheBusiestSecondOfTrouble)
    {
        const std::vector<std::string> records = {
            "00:56:25.999 12/16|main| [R] | [Warning] |before the part looked at",
            "00:56:26.045 12/16|Bridge/HostBridge/main [1397]| [R.Bridge] | [Error] |Channel data dropped\n||||[Info]",
            "00:56:26.046 12/16|main| [R] | [Warning] |Unexpected packet",
            "00:56:26.047 12/16|main| [R] | [Info] |ReceiveData, size: 1024",
            "00:56:27.001 12/16|main| [R] | [Warning] |a",
            "00:56:27.002 12/16|main| [R] | [Warning] |b",
            "00:56:27.003 12/16|main| [R] | [Error] |c",
            "a line of no record",
        };
        // The further line of this record holds "[Info]", yet the level has to come from the
        // record's own first line.
        EXPECT_EQ("Error", Sim::RecordLevel(records[1]));
        EXPECT_EQ("Info", Sim::RecordLevel(records[3]));
        EXPECT_EQ("", Sim::RecordLevel(records[7]));
        EXPECT_EQ("", Sim::RecordLevel("00:56:26.047 12/16|main| [R] |no level"));
        EXPECT_FALSE(Sim::TellsOfTrouble(records[3]));
        EXPECT_TRUE(Sim::TellsOfTrouble(records[2]));

        // The second argument is the index to start from. From 1, second 00:56:26 has two troubled
        // records, as its Info record does not count, and 00:56:27 has three.
        const Sim::BusiestSecond busiest = Sim::TroubleRecordsBusiestSecond(records, 1);
        EXPECT_EQ(3u, busiest.records);
        EXPECT_EQ("00:56:27", busiest.second);
        // From 6 only the Error "c" is left; from 7 only the line that is no record, which gives
        // zero.
        EXPECT_EQ(1u, Sim::TroubleRecordsBusiestSecond(records, 6).records);
        EXPECT_EQ(0u, Sim::TroubleRecordsBusiestSecond(records, 7).records);
    }

    TEST_F(ChainLogsFiles, ScrambledLogReadsThroughItsCopyBesideIt)
    {
        const std::string name = "log_261216_005626_pid4712.log";
        fs::path written;
        {
            // This scope ends the life of res, and its hold on the device, before the file is
            // renamed and read. The name is taken from m_fileName, not assumed to be the one
            // passed in.
            const OxLogV2::FileOutputRes res = OxLogV2::CreateLogEncFileOutput((m_dir.Path() / "w.log").wstring());
            written = fs::path(res.m_fileName);
            // Each text is one line of the file.
            res.m_device->Write(L"00:56:26.045 12/16|main| [R] | [Info] |Relay ends (x): 1 \"send\"s");
            res.m_device->Write(L"||||more");
        }
        fs::rename(written, m_dir.Path() / name);
        const std::vector<std::string> records = Sim::LogRecords((m_dir.Path() / name).string());
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("00:56:26.045 12/16|main| [R] | [Info] |Relay ends (x): 1 \"send\"s\n||||more", records[0]);
        // Reading leaves a file with "_dc" before the extension next to the log.
        EXPECT_TRUE(fs::exists(m_dir.Path() / "log_261216_005626_pid4712_dc.log"));
    }

    TEST_F(ChainLogsFiles, LogFilesAreFoundByThePidInTheirNames)
    {
        for (const char* name : {"log_261216_005626_pid4711.log", "log_261216_005626_pid4711_dc.log",
                                 "log_261216_005627_pid812.log", "log_261216_005627_pidx.log", "log_pid.log",
                                 "startlog_261216_005626_pid99(1).log", "notes.txt"})
        {
            Write(name, "");
        }
        const std::map<pid_t, std::string> files = Sim::LogFiles(m_dir.Path().string());
        // Two of the seven names count. The "_dc" copy must not stand in for pid 4711, and names
        // without digits after "pid", or with another beginning, are passed over.
        ASSERT_EQ(2u, files.size());
        EXPECT_EQ((m_dir.Path() / "log_261216_005626_pid4711.log").string(), files.at(4711));
        EXPECT_EQ((m_dir.Path() / "log_261216_005627_pid812.log").string(), Sim::LogFileOf(m_dir.Path().string(), 812));
        // A pid without a matching file gives an empty string, and a missing directory gives an
        // empty map.
        EXPECT_EQ("", Sim::LogFileOf(m_dir.Path().string(), 99));
        EXPECT_TRUE(Sim::LogFiles((m_dir.Path() / "none").string()).empty());
    }
}  // namespace ChainLogsTest
