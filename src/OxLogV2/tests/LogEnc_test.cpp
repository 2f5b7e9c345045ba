/*
 * Checks scrambled log files from both sides: what the output device writes, and what
 * DecryptLogFile and the entries LogDecr and LogDecrPath make of such files. A file is an 8-byte
 * header followed by UTF-8 lines ending in "\r\n", with every byte XORed with the top byte of the
 * next mt19937 output. The expected bytes come from std::mt19937, so writer and reader are each
 * compared with an outside reference and not just with each other. The generator's seed is a
 * setting shared by the whole process, so a file must be read under the seed it was written with,
 * and the fixture restores the default after each test. Files are made in a scratch folder owned
 * by the fixture.
 */
#include <algorithm>
#include <ostream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OxLogV2/tests/LogFileTestSupport.h"
#include "OxLogV2/tests/LogTestCapture.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/AppEntry.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace
{
    using LogFileTestSupport::c_bom;
    // The byte at index 7 is the version: changing it alone gives "Bad version", while a change in
    // the first four letters gives "Bad header".
    const std::string c_header("LOGZ\x20\x10\xAB\x01", 8);

    // Logs a record of its own while it is written into another record's text.
    struct LogsWhileFormatted
    {
        const OxLogV2::Log* node;
    };
    std::ostream& operator<<(std::ostream& os, const LogsWhileFormatted& value)
    {
        // The inner record is complete before "nested" reaches the outer text, so "inner 1" comes
        // out ahead of "outer nested end". The logging code must therefore not share one
        // half-filled buffer between the two.
        value.node->Add(OxLogV2::g_info, "inner {}", 1);
        return os << "nested";
    }

    class LogEncTest : public LogFileTestSupport::DropDefaultTmpFile
    {
    protected:
        // Done in the destructor so that the seed is restored even when a test stops early at a
        // failed ASSERT.
        ~LogEncTest() override { OxLogV2::SetLogScrambleSeed(OxLogV2::c_defaultLogScrambleSeed); }

        // A scrambled file holding the texts; returns its path.
        fs::path WriteScrambled(const std::vector<std::wstring>& texts, const char* name = "s.log")
        {
            fs::path file;
            {
                // res lives in an inner block so that the device is let go before the file is
                // renamed and read.
                const OxLogV2::FileOutputRes res = OxLogV2::CreateLogEncFileOutput((Dir() / name).wstring());
                // The creator may pick a name other than the one asked for, so the real name is
                // taken from the result and the file is then renamed to the one the test wants.
                file = fs::path(res.m_fileName);
                for (const std::wstring& text : texts)
                {
                    res.m_device->Write(text);
                }
            }
            const fs::path plainName = Dir() / name;
            // On POSIX a rename replaces an existing target, so a test can write the same name
            // again, as the loop over two seeds does.
            fs::rename(file, plainName);
            return plainName;
        }

        static std::string Plain(const std::vector<std::wstring>& texts)
        {
            std::string plain;
            for (const std::wstring& text : texts)
            {
                // An empty text still adds the two line-end bytes, so each record moves the
                // keystream on by its UTF-8 length plus 2.
                plain += Utils::WstringToUtf8(text) + "\r\n";
            }
            return plain;
        }

        // plain XOR the keystream as the standard library's generator makes it.
        static std::string ReferenceScrambled(const std::string& plain)
        {
            // Takes the seed in force at the time of the call, so it must run before the seed is
            // changed again.
            std::mt19937 keystream(OxLogV2::LogScrambleSeed());
            std::string body = plain;
            for (char& ch : body)
            {
                // One 32-bit output is used up per byte, and its top 8 bits are the key. With seed
                // 5489 the first output is 0xD091BB5C, so 'w' (0x77) becomes 0x77 ^ 0xD0 = 0xA7.
                // Applying the same XOR again gives the text back.
                ch = static_cast<char>(ch ^ static_cast<char>(keystream() >> 24));
            }
            return body;
        }

        // The offset of the first byte that differs, or npos.
        static std::size_t FirstDifference(const std::string& a, const std::string& b)
        {
            // Both ends are passed, so a shorter string is not read past its end. If one string is
            // the start of the other, the result is the shorter length: "ab" against "abc" gives
            // 2. Failures print this offset instead of two very long texts.
            const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
            return diff.first == a.end() && diff.second == b.end() ? std::string::npos
                                                                   : static_cast<std::size_t>(diff.first - a.begin());
        }

        int RunEntry(const char* entry, std::initializer_list<std::string> args)
        {
            Utils::ArgStringList list;
            list.insert(list.end(), args.begin(), args.end());
            testing::internal::CaptureStdout();
            const int result = Utils::detail::AppEntryDispatch(list, entry, false);
            // Each run replaces m_out, so the output must be checked before the next call.
            m_out = testing::internal::GetCapturedStdout();
            return result;
        }

        const fs::path& Dir() const { return m_dir.Path(); }

        TestSupport::ScratchDir m_dir{"logenc-test"};
        std::string m_out;
    };

    TEST_F(LogEncTest, EmptyFileIsTheHeaderOnly)
    {
        // The header is written even when no record follows. An empty file is therefore valid
        // input, and its plain copy holds just the byte order mark.
        const fs::path file = WriteScrambled({});
        EXPECT_EQ(c_header, Utils::ReadWholeFile(file));
        // An empty return text means success; otherwise the text is the error.
        EXPECT_EQ("", OxLogV2::DecryptLogFile(file, Dir() / "out.txt"));
        EXPECT_EQ(c_bom, Utils::ReadWholeFile(Dir() / "out.txt"));
    }

    TEST_F(LogEncTest, BodyIsUtf8LinesXorOneKeystream)
    {
        // The last text mixes characters of 2, 3 and 4 UTF-8 bytes: 12 + 1 + 3 + 1 + 4 = 21 bytes.
        // With the line ends the records take 27, 2 and 23 bytes, a body of 52.
        const std::vector<std::wstring> texts = {L"time|thread|path|tag|data", L"", L"Привет € 𝄞"};
        const std::string body = Utils::ReadWholeFile(WriteScrambled(texts)).substr(8);
        const std::string plain = Plain(texts);
        // Equal sizes are required first, because the loop indexes both strings by the length of
        // plain.
        ASSERT_EQ(plain.size(), body.size());
        // One generator serves the whole body; a writer that started it again for each record
        // would fail from the second record on.
        std::mt19937 keystream(OxLogV2::c_defaultLogScrambleSeed);
        for (std::size_t i = 0; i < plain.size(); ++i)
        {
            ASSERT_EQ(static_cast<unsigned char>(plain[i] ^ static_cast<char>(keystream() >> 24)),
                      static_cast<unsigned char>(body[i]))
                << i;
        }
    }

    TEST_F(LogEncTest, KeystreamRunsOnAcrossRecordsOfAnySize)
    {
        // The generator makes 624 outputs at a time: records that end just before, on and after
        // those steps, empty ones, and ones longer than a step, under two seeds.
        for (const std::uint32_t seed : {OxLogV2::c_defaultLogScrambleSeed, 5489u})
        {
            SCOPED_TRACE(seed);
            // Set before writing, since both the new file and ReferenceScrambled take the current
            // seed.
            OxLogV2::SetLogScrambleSeed(seed);
            std::vector<std::wstring> texts;
            // The two line-end bytes count too: the records end at 622, 1245, 1869, 1871 and 1874.
            // The fifth starts at 1871, so the step at 3 * 624 = 1872 falls between its letter and
            // its "\r\n".
            for (const std::size_t size : {620, 621, 622, 0, 1, 1245, 1246, 1247, 3000, 7, 623, 624})
            {
                // The letter follows from the size, 620 giving 'w' and 621 'x', so neighbouring
                // records of different sizes differ in content too.
                texts.push_back(std::wstring(size, static_cast<wchar_t>(L'a' + size % 26)));
            }
            texts.push_back(L"Привет € 𝄞");
            const std::string body = Utils::ReadWholeFile(WriteScrambled(texts)).substr(8);
            const std::string plain = Plain(texts);
            ASSERT_EQ(plain.size(), body.size());
            EXPECT_EQ(std::string::npos, FirstDifference(ReferenceScrambled(plain), body));
        }
    }

    TEST_F(LogEncTest, UnscramblerFollowsTheReferenceKeystreamAcrossBlocks)
    {
        std::string plain;
        // The text passes 2 * 131072 bytes, so a reader taking that much at a time crosses two
        // borders and ends on a short block. 131072 is 210 steps of 624 and 32 more, so the
        // borders do not line up with the generator's steps. Changing line lengths keep the text
        // from repeating in a fixed rhythm.
        for (int i = 0; plain.size() < 2 * 131072 + 1000; ++i)
        {
            plain += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 700), 'z') + "\r\n";
        }
        // The file is put together here without the log writer, so a mistake shared by writer and
        // reader cannot hide.
        const std::string file = c_header + ReferenceScrambled(plain);
        Utils::FileSave(Dir() / "ref.log", file.data(), file.size(), true);
        EXPECT_EQ("", OxLogV2::DecryptLogFile(Dir() / "ref.log", Dir() / "ref.txt"));
        EXPECT_EQ(std::string::npos, FirstDifference(c_bom + plain, Utils::ReadWholeFile(Dir() / "ref.txt")));
    }

    // Every record through the log tree into a scrambled CSV file reads back as the formatter's
    // line of the record kept beside it: made in the per-thread buffers, formatted into the root's
    // reused line and written, each record gives the bytes a fresh text per record gave.
    TEST_F(LogEncTest, RecordsThroughTheTreeReadBackAsTheirCsvLines)
    {
        const auto collector = boost::make_shared<OxLogV2::FormatterCollector>();
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogEncFileOutput((Dir() / "tree.log").wstring());
        OxLogV2::Instance().ChangeDirections([&](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            // The line another direction formatted is still in the root's buffer when the CSV
            // formatter gets it.
            dirs.Add("console", OxLogV2::CreateQuickFormatter(), boost::make_shared<OxLogV2Test::TextCollector>());
            dirs.Add("scrambled", OxLogV2::CreateCsvFormatter(), res.m_device);
            // The collector stands in the formatter's place and so receives the same records as
            // the CSV direction; the text output beside it is not looked at.
            dirs.Add("kept", collector, boost::make_shared<OxLogV2Test::TextCollector>());
        });
        // The next record is short, so anything left over from this one in a reused buffer would
        // show up in its line.
        const std::string large(40000, 'L');  // beyond what the buffers keep between records
        {
            OxLogV2::Log node(OxLogV2::RootNode(), "EncTree");
            // All mask bits are set so that no record is held back by its level.
            node.SetLevel(0xFFFFFFFF, true);
            node.Add(OxLogV2::g_info, "WsData: {}, id {}; {}", "send", 7, "compression 1032 -> 900");
            node.Add(OxLogV2::g_warning, L"wide {} and {}", std::wstring(L"Привет € 𝄞"), "narrow");
            // The line break inside the message must survive unchanged: the record stays one
            // message although it takes two lines in the file.
            node.Add(OxLogV2::g_info, "two\r\nlines {}", 2);
            node.Add(OxLogV2::g_info, "large {}", large);
            node.Add(OxLogV2::g_info, "short after large");
            node.Add(OxLogV2::g_info, L"plain wide text");
            node.Add(OxLogV2::g_info, "outer {} end", LogsWhileFormatted{&node});
        }
        // The node is already gone, so whatever it logged while being destroyed went to the file
        // and the collector alike. res still holds the device, so the file is read back while it
        // is open and the records must have reached it by then.
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });

        std::vector<std::wstring> messages;
        // The CSV header is the first line of the file although no record carries it.
        std::string expected = Utils::WstringToUtf8(OxLogV2::CreateCsvFormatter()->Header()) + "\r\n";
        const boost::shared_ptr<OxLogV2::IFormatter> csv = OxLogV2::CreateCsvFormatter();
        for (const OxLogV2::LogRecord& record : collector->m_records)
        {
            // The node's own LogInfo records and those of other nodes are left out of messages,
            // but they still count in expected, since the file holds them too.
            if (record.m_path == "R.EncTree" && record.m_tag != "LogInfo")
            {
                messages.push_back(record.m_message);
            }
            expected += Utils::WstringToUtf8(csv->Format(record)) + "\r\n";
        }
        const std::vector<std::wstring> expectedMessages = {
            L"WsData: send, id 7; compression 1032 -> 900",
            L"wide Привет € 𝄞 and narrow",
            L"two\r\nlines 2",
            L"large " + std::wstring(large.begin(), large.end()),
            L"short after large",
            L"plain wide text",
            L"inner 1",
            L"outer nested end",
        };
        EXPECT_EQ(expectedMessages, messages);

        const fs::path file(res.m_fileName);
        EXPECT_EQ("", OxLogV2::DecryptLogFile(file, Dir() / "tree.txt"));
        // Compares the whole file, so a lost, doubled or reordered record shows up as well as a
        // wrong byte.
        EXPECT_EQ(std::string::npos, FirstDifference(c_bom + expected, Utils::ReadWholeFile(Dir() / "tree.txt")));
    }

    TEST_F(LogEncTest, UnscramblingGivesBackEveryTextAcrossBlockBoundaries)
    {
        std::vector<std::wstring> texts;
        for (int i = 0; i < 3000; ++i)
        {
            // Each record has a two-byte letter, so a block border may also cut through a
            // character. In all the records make 348390 bytes, more than the 262144 required
            // below.
            texts.push_back(L"record " + std::to_wstring(i) + L" ж " + std::wstring(static_cast<std::size_t>(i % 200), L'x'));
        }
        const fs::path file = WriteScrambled(texts);
        ASSERT_GT(fs::file_size(file), 2u * 131072u);
        EXPECT_EQ("", OxLogV2::DecryptLogFile(file, Dir() / "out.txt"));
        EXPECT_EQ(c_bom + Plain(texts), Utils::ReadWholeFile(Dir() / "out.txt"));
    }

    TEST_F(LogEncTest, SeedIsASetting)
    {
        const std::vector<std::wstring> texts = {L"secret line"};
        OxLogV2::SetLogScrambleSeed(12345);
        EXPECT_EQ(12345u, OxLogV2::LogScrambleSeed());
        const fs::path file = WriteScrambled(texts);
        EXPECT_EQ("", OxLogV2::DecryptLogFile(file, Dir() / "same.txt"));
        EXPECT_EQ(c_bom + Plain(texts), Utils::ReadWholeFile(Dir() / "same.txt"));

        OxLogV2::SetLogScrambleSeed(OxLogV2::c_defaultLogScrambleSeed);
        // The file does not record its seed, so a wrong one is not reported: the call still
        // returns the empty text, and just the output differs.
        EXPECT_EQ("", OxLogV2::DecryptLogFile(file, Dir() / "other.txt"));
        EXPECT_NE(c_bom + Plain(texts), Utils::ReadWholeFile(Dir() / "other.txt"));
    }

    TEST_F(LogEncTest, UnscramblerErrors)
    {
        const fs::path good = WriteScrambled({L"x"});
        std::string badVersion = Utils::ReadWholeFile(good);
        // Everything else stays valid, so the version byte alone decides the error.
        badVersion[7] = '\x02';
        const std::string plainLog = c_bom + "time|thread|path|tag|data\n";
        Utils::FileSave(Dir() / "plain.log", plainLog.data(), plainLog.size(), true);
        // The bytes present match a real header, so the length is what gets it refused; fewer than
        // 8 bytes is "Bad size".
        Utils::FileSave(Dir() / "five.log", "LOGZ\x20", 5, true);
        Utils::FileSave(Dir() / "seven.log", "LOGZ\x20\x10\xAB", 7, true);
        Utils::FileSave(Dir() / "version.log", badVersion.data(), badVersion.size(), true);
        // Cut and corrupt files, and names that are not regular files: each must end in its error
        // text, neither blocking on a FIFO nor reading a device without end.
        Utils::FileSave(Dir() / "zero.log", "", 0, true);
        Utils::FileSave(Dir() / "six.log", "LOGZ\x20\x10", 6, true);
        Utils::FileSave(Dir() / "magic.log", "LOGX\x20\x10\xAB\x01", 8, true);
        // Nobody has the other end open, so a plain blocking open of this FIFO for reading would
        // hang the test.
        ASSERT_EQ(0, ::mkfifo((Dir() / "fifo.log").c_str(), 0600));
        fs::create_directories(Dir() / "dir.log");
        fs::create_symlink("/dev/zero", Dir() / "zero-device.log");
        const std::string victim = "must stay";
        Utils::FileSave(Dir() / "victim.txt", victim.data(), victim.size(), true);
        // A link already standing at the output name must be refused, not followed. The file it
        // points to is read again at the end to show that its content was left alone.
        fs::create_symlink(Dir() / "victim.txt", Dir() / "planted_dc.log");

        struct Case
        {
            fs::path in;
            fs::path out;
            const char* error;
        };
        // Output names differ from row to row, so no row finds a file left by another.
        const Case cases[] = {
            {Dir() / "missing.log", Dir() / "o1", "Can't open input file"},
            {Dir() / "five.log", Dir() / "o2", "Bad size"},
            {Dir() / "seven.log", Dir() / "o3", "Bad size"},
            {Dir() / "plain.log", Dir() / "o4", "Bad header"},
            {Dir() / "version.log", Dir() / "o5", "Bad version"},
            {good, Dir() / "no-dir" / "o6", "Can't open output file"},
            {Dir() / "zero.log", Dir() / "o7", "Bad size"},
            {Dir() / "six.log", Dir() / "o8", "Bad size"},
            {Dir() / "magic.log", Dir() / "o9", "Bad header"},
            {Dir() / "fifo.log", Dir() / "o10", "Can't open input file"},
            {Dir() / "dir.log", Dir() / "o11", "Can't open input file"},
            {Dir() / "zero-device.log", Dir() / "o12", "Can't open input file"},
            {good, Dir() / "planted_dc.log", "Can't open output file"},
            {good, Dir() / "fifo.log", "Can't open output file"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.error, OxLogV2::DecryptLogFile(c.in, c.out)) << c.in;
        }
        EXPECT_EQ(victim, Utils::ReadWholeFile(Dir() / "victim.txt"));
    }

    TEST_F(LogEncTest, CutBodyGivesThePlainTextUpToTheCut)
    {
        const std::vector<std::wstring> texts = {L"first record", L"second record"};
        const std::string whole = Utils::ReadWholeFile(WriteScrambled(texts));
        const std::string plain = Plain(texts);
        // A cut at 9 leaves one body byte. A cut at 21 leaves 13: the 12 letters of "first record"
        // and the '\r', so it parts the line end. The last cut loses just the final '\n'.
        for (const std::size_t cut : {std::size_t(9), std::size_t(8 + 13), whole.size() - 1})
        {
            SCOPED_TRACE(cut);
            Utils::FileSave(Dir() / "cut.log", whole.data(), cut, true);
            // A body that stops in mid-line is no error, because the format has no length or end
            // mark to compare it with.
            EXPECT_EQ("", OxLogV2::DecryptLogFile(Dir() / "cut.log", Dir() / "cut.txt"));
            EXPECT_EQ(c_bom + plain.substr(0, cut - 8), Utils::ReadWholeFile(Dir() / "cut.txt"));
        }
        struct stat st;
        ASSERT_EQ(0, ::stat((Dir() / "cut.txt").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u);  // as private as the log it came from
    }

    TEST_F(LogEncTest, CreatorErrors)
    {
        Utils::FileSave(Dir() / "f.txt", "", 0, true);
        try
        {
            // A regular file stands where a folder is needed, so the open fails whatever rights
            // the user running the test has.
            OxLogV2::CreateLogEncFileOutput((Dir() / "f.txt" / "x.log").wstring());
            // Reached if no exception came, which would otherwise pass unnoticed.
            FAIL();
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(0u, e.Message().find(L"Can't open file ")) << e.Message();
        }
    }

    TEST_F(LogEncTest, LogDecrEntry)
    {
        const fs::path file = WriteScrambled({L"a", L"b"}, "log_261212_214200_pid4711.log");
        // The output goes beside the input, with "_dc" put in before the extension.
        const fs::path out = Dir() / "log_261212_214200_pid4711_dc.log";

        struct Case
        {
            std::initializer_list<std::string> args;
            int result;
            std::string output;
        };
        const std::string plainLog = c_bom + "plain\n";
        Utils::FileSave(Dir() / "plain.log", plainLog.data(), plainLog.size(), true);
        Utils::FileSave(Dir() / "cut.log", "LOGZ\x20", 5, true);
        // A wrong number of arguments gives -1 and the usage line, a file that can't be converted
        // gives 1 and the error text, and success gives 0 and the name of the new file.
        const Case cases[] = {
            {{}, -1, "Please, pass encrypted log name as first arg!\n"},
            {{file.string(), "extra"}, -1, "Please, pass encrypted log name as first arg!\n"},
            {{file.string()}, 0, "File saved as " + out.string() + "\n"},
            {{(Dir() / "plain.log").string()}, 1, "Error: Bad header\n"},
            {{(Dir() / "cut.log").string()}, 1, "Error: Bad size\n"},
            {{(Dir() / "missing.log").string()}, 1, "Error: Can't open input file\n"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.result, RunEntry("LogDecr", c.args));
            EXPECT_EQ(c.output, m_out);
        }
        // Two separate Write calls gave two lines, and the failing rows after the good one did not
        // touch its output.
        EXPECT_EQ(c_bom + "a\r\nb\r\n", Utils::ReadWholeFile(out));
    }

    TEST_F(LogEncTest, LogDecrPathEntrySkipsItsOwnOutputs)
    {
        WriteScrambled({L"one"}, "a.log");
        WriteScrambled({L"two"}, "b.log");
        const std::string old = "previous output";
        // This is plain text under an output name. Had the entry tried to convert it, the run
        // would have ended with an error instead of 0.
        Utils::FileSave(Dir() / "old_dc.log", old.data(), old.size(), true);
        // Neither a file with another extension nor a folder named like a log may be taken for
        // input.
        Utils::FileSave(Dir() / "notes.txt", "n", 1, true);
        fs::create_directories(Dir() / "sub.log");

        EXPECT_EQ(-1, RunEntry("LogDecrPath", {}));
        EXPECT_EQ("Please, pass path with encrypted logs as first arg!\n", m_out);

        EXPECT_EQ(0, RunEntry("LogDecrPath", {Dir().string()}));
        EXPECT_NE(std::string::npos, m_out.find("File a.log saved as " + (Dir() / "a_dc.log").string() + "\n")) << m_out;
        EXPECT_NE(std::string::npos, m_out.find("File b.log saved as " + (Dir() / "b_dc.log").string() + "\n")) << m_out;
        EXPECT_EQ(std::string::npos, m_out.find("Error")) << m_out;
        EXPECT_EQ(c_bom + "one\r\n", Utils::ReadWholeFile(Dir() / "a_dc.log"));
        EXPECT_EQ(c_bom + "two\r\n", Utils::ReadWholeFile(Dir() / "b_dc.log"));
        EXPECT_EQ(old, Utils::ReadWholeFile(Dir() / "old_dc.log"));

        // A second run over the same folder still succeeds: the copies are not offered again.
        EXPECT_EQ(0, RunEntry("LogDecrPath", {Dir().string()}));
        EXPECT_EQ(std::string::npos, m_out.find("Error")) << m_out;

        // At 15 bytes it is long enough to get past the size check, so the header is what fails.
        Utils::FileSave(Dir() / "c.log", "plain text here", 15, true);
        // One bad file is enough to make the result of the whole run 1.
        EXPECT_EQ(1, RunEntry("LogDecrPath", {Dir().string()}));
        EXPECT_NE(std::string::npos, m_out.find("Error: Bad header\n")) << m_out;

        // Removed so that the next failure can come from the FIFO alone.
        fs::remove(Dir() / "c.log");
        // Unlike the folder sub.log, a FIFO with a log name is tried and reported, and it must not
        // block the run.
        ASSERT_EQ(0, ::mkfifo((Dir() / "d.log").c_str(), 0600));
        EXPECT_EQ(1, RunEntry("LogDecrPath", {Dir().string()}));
        EXPECT_NE(std::string::npos, m_out.find("Error: Can't open input file\n")) << m_out;

        // A folder that does not exist ends in an error line and 1, not in an exception leaving
        // the entry.
        EXPECT_EQ(1, RunEntry("LogDecrPath", {(Dir() / "none").string()}));
        EXPECT_EQ(0u, m_out.find("Error: ")) << m_out;
    }
}  // namespace
