/*
 * Tests a store of named text fields that is kept in a file, one record to a line, with the values
 * scrambled. The usual path is SetField, Save, and then a second object opened on the same path,
 * so that what is read back has really gone through the file. The constructor's flag decides about
 * a file that fails to load: true deletes it, false leaves it and keeps the records before the bad
 * line. Names and values that the format cannot carry have to be refused by SetField, before they
 * reach the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/filesystem/operations.hpp>

#include <QTextCodec>

#include "Utils/AppEntry.h"
#include "Utils/FileSystem.h"
#include "Utils/IStoragable.h"
#include "Utils/MapCryptoStorage.h"
#include "TestSupport/DebugLogCapture.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    namespace fs = boost::filesystem;
    using Utils::MapCryptoStorage;

    // GoogleTest builds a new fixture for each test, so every test starts with its own scratch
    // folder and no storage file.
    class MapCryptoStorageTest : public testing::Test
    {
    protected:
        fs::path File() const { return m_dir.Path() / "storage.txt"; }

        // Sets one field in a fresh storage, saves and reads it back through another object.
        // False when SetField refuses it.
        bool RoundTrip(const std::string& name, const std::string& value, std::string& readBack)
        {
            // Removing a file that does not exist is no error, so the first call needs no special
            // case. Without the removal, fields of an earlier call would be loaded and the IsEmpty
            // check below would fail.
            fs::remove(File());
            MapCryptoStorage storage(File(), true);
            try
            {
                storage.SetField(name, value);
            }
            catch (const MapCryptoStorage::Error&)
            {
                // A refusal must leave nothing behind, not even a field with an empty value.
                EXPECT_TRUE(storage.IsEmpty());
                return false;
            }
            storage.Save();
            MapCryptoStorage again(File(), false);
            EXPECT_TRUE(again.FieldExist(name));
            readBack = again.GetField(name);
            return true;
        }

        TestSupport::ScratchDir m_dir{"cryptostore-test"};
    };

    TEST_F(MapCryptoStorageTest, FieldsSurviveSaveAndLoad)
    {
        {
            MapCryptoStorage storage(File(), true);
            EXPECT_TRUE(storage.IsEmpty());
            storage.SetField("https://host/b", "123456");
            storage.SetField("https://host/a", "4711");
            storage.SetField("empty", "");
            storage.SetField("https://host/a", "0815");  // replaces
            storage.Save();
        }
        MapCryptoStorage storage(File(), false);
        EXPECT_EQ("0815", storage.GetField("https://host/a"));
        EXPECT_EQ("123456", storage.GetField("https://host/b"));
        // GetField returns an empty string both for a field with an empty value and for a missing
        // one. Only FieldExist tells the two apart.
        EXPECT_TRUE(storage.FieldExist("empty"));
        EXPECT_EQ("", storage.GetField("empty"));
        EXPECT_FALSE(storage.FieldExist("missing"));
        EXPECT_EQ("", storage.GetField("missing"));

        // Records in byte order of the names, each ended by a line feed; values not in plain text.
        const std::string content = Utils::ReadWholeFile(File());
        // Fields were set with b before a but come out sorted. "empty" leads because 'e' is less
        // than 'h', and its empty value stays empty when scrambled.
        EXPECT_EQ(0u, content.find("Name=empty###Val=\nName=https://host/a###Val=")) << content;
        EXPECT_EQ(std::string::npos, content.find("0815"));
        EXPECT_EQ(std::string::npos, content.find("123456"));
        EXPECT_EQ('\n', content.back());
        // Three records from four SetField calls, since the second value for the same name
        // replaced the first.
        EXPECT_EQ(3, std::count(content.begin(), content.end(), '\n'));
    }

    TEST_F(MapCryptoStorageTest, KeyRepeatsEveryElevenBytes)
    {
        // 28 characters, so that the eleven-byte key is used more than twice.
        const std::string value = "0123456789012345678901234567";
        {
            MapCryptoStorage storage(File(), true);
            storage.SetField("n", value);
            storage.Save();
        }
        const std::string content = Utils::ReadWholeFile(File());
        const std::string head = "Name=n###Val=";
        // Scrambling keeps the length: 13 bytes of head, 28 of value and one line feed make 42.
        ASSERT_EQ(head.size() + value.size() + 1, content.size()) << content;
        const std::string scrambled = content.substr(head.size(), value.size());
        for (std::size_t i = 0; i + 11 < value.size(); ++i)
        {
            // Combining a scrambled byte with its plain byte by XOR leaves the key's share at that
            // position, which must be the same eleven positions later. The index runs from 0 to
            // 16, the last one whose partner, 27, is still inside the value.
            EXPECT_EQ(scrambled[i] ^ value[i], scrambled[i + 11] ^ value[i + 11]) << i;
        }
        EXPECT_EQ(value, MapCryptoStorage(File(), false).GetField("n"));
    }

    // Whatever the key turns a value into, the storage either carries it unchanged or refuses it.
    TEST_F(MapCryptoStorageTest, EveryValueReadsBackOrIsRefused)
    {
        std::vector<std::string> values;
        // Covers each single byte, the zero byte included.
        for (int b = 0; b < 256; ++b)
        {
            values.push_back(std::string(1, static_cast<char>(b)));
        }
        // The fixed seed gives the same values on each run, so a failure can be repeated.
        std::mt19937 random(7);
        for (int i = 0; i < 200; ++i)
        {
            // The length is 0 to 23, so empty values occur as well as ones longer than the key.
            std::string value(random() % 24, '\0');
            for (char& c : value)
            {
                // Half of the draws stay within ASCII. With bytes from the full range alone, few
                // of the longer values would be accepted and little would be read back.
                c = static_cast<char>(random() % 2 == 0 ? random() % 128 : random() % 256);
            }
            values.push_back(value);
        }
        MapCryptoStorage storage(File(), true);
        std::vector<std::size_t> accepted;
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            // The names are plain and distinct, so a refusal can only come from the value.
            const std::string name = "field" + std::to_string(i);
            try
            {
                storage.SetField(name, values[i]);
                accepted.push_back(i);
            }
            catch (const MapCryptoStorage::Error&)
            {
                EXPECT_FALSE(storage.FieldExist(name));
            }
        }
        storage.Save();
        const MapCryptoStorage again(File(), false);
        for (std::size_t i : accepted)
        {
            EXPECT_EQ(values[i], again.GetField("field" + std::to_string(i))) << i;
        }
        // Most ASCII values are carried, and some values are not.
        EXPECT_GT(accepted.size(), 100u);
        // There are 256 + 200 = 456 values. If all of them were accepted, the refusing branch
        // above would not have been tested.
        EXPECT_LT(accepted.size(), values.size());
    }

    TEST_F(MapCryptoStorageTest, NamesTheFormatCannotCarryAreRefused)
    {
        std::string readBack;
        // '=' and '###' separate the parts of a record, and a '#' at the end of a name would run
        // into the separator after it. The umlaut has no code in Windows-1251, and the last name
        // is not valid UTF-8.
        for (const char* name : {"", "a###b", "a=b", "a#", "line\nbreak", "\xC3\xBC" /* u-umlaut */,
                                 "\xFF\xFE"})
        {
            EXPECT_FALSE(RoundTrip(name, "1", readBack)) << name;
        }
        // A single '#' at the start or inside a name cannot be mistaken for the separator, so it
        // is allowed.
        for (const char* name : {"#a", "a#b", "https://host/p?q#f", "\xD0\x96" /* Cyrillic Zhe */, "a b"})
        {
            // A fatal check, because after a refusal readBack would still hold the text of the
            // previous pass.
            ASSERT_TRUE(RoundTrip(name, "12", readBack)) << name;
            EXPECT_EQ("12", readBack);
        }
    }

    TEST_F(MapCryptoStorageTest, OrdinaryStatesAreNoAssertions)
    {
        MapCryptoStorage storage(File(), true);
        EXPECT_FALSE(storage.FieldExist("x"));
        EXPECT_EQ("", storage.GetField("x"));
        // An empty storage is not written: Save throws and no file appears.
        EXPECT_THROW(storage.Save(), MapCryptoStorage::Error);
        EXPECT_FALSE(fs::exists(File()));
        EXPECT_FALSE(storage.Erase());

        storage.SetField("x", "1");
        storage.Save();
        // Erase clears the fields in memory as well as the file. It returned false above, when
        // there was no file to delete.
        EXPECT_TRUE(storage.Erase());
        EXPECT_TRUE(storage.IsEmpty());
        EXPECT_FALSE(fs::exists(File()));

        // A folder is no storage file: it is neither loaded nor erased.
        fs::create_directory(File());
        // The flag is true here, which would delete a damaged file, but a folder at that path is
        // left alone.
        MapCryptoStorage onFolder(File(), true);
        EXPECT_TRUE(onFolder.IsEmpty());
        EXPECT_TRUE(fs::is_directory(File()));
    }

    TEST_F(MapCryptoStorageTest, DamagedFiles)
    {
        struct Case
        {
            const char* name;
            std::string content;
            bool loads;
            std::vector<std::string> kept;  // names read before the bad line
        };
        const std::string rec = "Name=a###Val=1";
        // Both line endings are accepted and the last line may lack its own. An empty line is not
        // skipped but counts as a bad record, and a repeated name is an error rather than a
        // replacement. Loading stops at the first bad line, so `kept` lists only what came before
        // it.
        const Case cases[] = {
            {"good", rec + "\nName=b###Val=2\n", true, {"a", "b"}},
            {"crlf", rec + "\r\nName=b###Val=2\r\n", true, {"a", "b"}},
            {"no final line end", rec + "\nName=b###Val=2", true, {"a", "b"}},
            {"empty", "", false, {}},
            {"empty line", "\n", false, {}},
            {"second line without separator", rec + "\nName=b Val=2\n", false, {"a"}},
            {"blank line between", rec + "\n\nName=b###Val=2\n", false, {"a"}},
            {"same name twice", rec + "\nName=a###Val=2\n", false, {"a"}},
            {"wrong tag", "Nom=a###Val=1\n", false, {}},
            {"three parts", "Name=a###Val=1###x\n", false, {}},
            {"empty name", "Name=###Val=1\n", false, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Written anew for each case, since the previous one may have ended with the file
            // deleted.
            TestSupport::WriteFile(File(), c.content);
            {
                // The object that keeps the file has to come first; after the deleting one there
                // would be nothing left to load.
                MapCryptoStorage kept(File(), false);
                EXPECT_TRUE(fs::exists(File()));
                for (const std::string& name : c.kept)
                {
                    EXPECT_TRUE(kept.FieldExist(name)) << name;
                }
                EXPECT_EQ(c.kept.empty(), kept.IsEmpty());
            }
            MapCryptoStorage erased(File(), true);
            // A good file survives even with the deleting flag, and its records are then
            // available. A bad one is gone and the storage starts empty.
            EXPECT_EQ(c.loads, fs::exists(File()));
            EXPECT_EQ(!c.loads, erased.IsEmpty());
        }
    }

    // Records the constructor could not load are named in the debug log and by the object, whether
    // it keeps what came before them or deletes the file.
    TEST_F(MapCryptoStorageTest, AFailedLoadIsLoggedWithItsFileAndLine)
    {
        TestSupport::DebugLogCapture& log = TestSupport::DebugLogCapture::Inst();
        const std::wstring file = File().wstring();
        std::string good;
        {
            MapCryptoStorage storage(File(), true);
            EXPECT_TRUE(storage.LoadedWhole());  // no file
            storage.SetField("first", "1");
            storage.SetField("second", "2");
            storage.Save();
            good = Utils::ReadWholeFile(File());
            const MapCryptoStorage again(File(), false);
            EXPECT_TRUE(again.LoadedWhole());
            EXPECT_EQ(L"", again.LoadProblem());
        }
        const std::size_t newline = good.find('\n');
        const std::string damaged = good.substr(0, newline + 1) + "garbage\n" + good.substr(newline + 1);
        const struct
        {
            bool erase;
            std::wstring logged;
        } cases[] = {
            {false, L"Scrambled store " + file + L": 1 record(s) kept from the failed load; a save writes only those"},
            {true, L"Scrambled store " + file + L": deleted after the failed load; it starts empty"},
        };
        for (const auto& c : cases)
        {
            TestSupport::WriteFile(File(), damaged);
            // The log is shared and keeps growing, so only the text after this position belongs to
            // the current case.
            const std::size_t before = log.Text().size();
            const MapCryptoStorage storage(File(), c.erase);
            EXPECT_FALSE(storage.LoadedWhole()) << c.erase;
            EXPECT_EQ(file + L", line 2 of 3: no record", storage.LoadProblem()) << c.erase;
            // A failed load produces two messages, first the place and reason, then what became of
            // the file. The captured text holds them directly one after the other.
            EXPECT_EQ(L"Scrambled store " + file + L", line 2 of 3: no record" + c.logged, log.Text().substr(before))
                << c.erase;
            EXPECT_EQ(c.erase, !fs::exists(File()));
            EXPECT_EQ(c.erase ? "" : "1", storage.GetField("first"));
            // The record after the bad line is well formed but is not read in either mode.
            EXPECT_FALSE(storage.FieldExist("second"));
        }

        MapCryptoStorage storage(File(), true);
        // Bytes passed in directly have no file, so the problem text starts with the line number
        // instead of a path.
        EXPECT_FALSE(storage.LoadBytes("Name=a###Val=1\nName=a###Val=2\n"));
        EXPECT_EQ(L"line 2 of 2: a second record of a name already read", storage.LoadProblem());
        EXPECT_FALSE(storage.LoadBytes(""));
        EXPECT_EQ(L"no line", storage.LoadProblem());
    }

    // The value is stored scrambled: ordinary text can scramble to a separator, and the refusal
    // says which byte of the plain value does.
    TEST_F(MapCryptoStorageTest, RefusalsSayWhatIsRefused)
    {
        // Bytes are counted from 1. In "hello world" the 'o' at byte 5 is fine and the one at byte
        // 8 is refused, because the result depends on the position within the key as well as on
        // the letter. For '###' the first of the three bytes is reported. The rows about names use
        // a harmless value, so only the name can be the cause.
        const struct
        {
            std::string name;
            std::string value;
            std::wstring reason;
        } cases[] = {
            {"n", "Alice", L"byte 1 of the value ('A') scrambles to a line feed, which ends a record"},
            {"n", "hello world", L"byte 8 of the value ('o') scrambles to '=', which separates a record's parts"},
            {"n", "hrd", L"byte 1 of the value ('h') scrambles to '###', which separates a record's parts"},
            {"n", "\xC3\xBC", L"the value, scrambled, is no text in Windows-1251"},
            {"", "1", L"the name is empty"},
            {"line\nbreak", "1", L"the name holds a line break"},
            {"a=b", "1", L"the name holds '='"},
            {"a###b", "1", L"the name holds '###'"},
            {"a#", "1", L"the name ends with '#'"},
            {"\xFF\xFE", "1", L"the name is no text in Windows-1251"},
        };
        MapCryptoStorage storage(File(), true);
        for (const auto& c : cases)
        {
            try
            {
                storage.SetField(c.name, c.value);
                ADD_FAILURE() << "accepted " << c.value;
            }
            catch (const MapCryptoStorage::Error& e)
            {
                // The expected name goes through the same kind of UTF-8 decoding, so the row with
                // invalid bytes is compared by its replacement characters.
                EXPECT_EQ(L"The storage cannot carry the field '" + QString::fromStdString(c.name).toStdWString() +
                              L"': " + c.reason,
                          e.Message());
            }
        }
        EXPECT_TRUE(storage.IsEmpty());
    }

    TEST_F(MapCryptoStorageTest, OversizedFileIsNotLoaded)
    {
        std::string content;
        // Stops with the first record that takes the content over 1 MiB. The current size serves
        // as the number in the name and grows with every pass, so no name repeats and the size is
        // the only ground for not loading.
        while (content.size() <= 1024 * 1024)
        {
            content += "Name=n" + std::to_string(content.size()) + "###Val=1\n";
        }
        TestSupport::WriteFile(File(), content);
        EXPECT_TRUE(MapCryptoStorage(File(), false).IsEmpty());
        EXPECT_TRUE(fs::exists(File()));
    }

    TEST_F(MapCryptoStorageTest, FileIsWindows1251Text)
    {
        const std::string zhe = "\xD0\x96";  // U+0416 in UTF-8, 0xC6 in Windows-1251
        {
            MapCryptoStorage storage(File(), true);
            storage.SetField(zhe, "1");
            storage.Save();
        }
        const std::string content = Utils::ReadWholeFile(File());
        // The two UTF-8 bytes of the name have become a single byte in the file; the check after
        // it shows that loading turns it back.
        EXPECT_EQ(0u, content.find("Name=\xC6###Val=")) << content;
        EXPECT_TRUE(MapCryptoStorage(File(), false).FieldExist(zhe));
    }

    // The old file stays whole when the new one cannot be written: here the file-size limit stops
    // the write half way.
    TEST_F(MapCryptoStorageTest, FailedSaveKeepsTheOldFile)
    {
        {
            MapCryptoStorage storage(File(), true);
            storage.SetField("a", "1");
            storage.Save();
        }
        const std::string old = Utils::ReadWholeFile(File());
        // Loads the old record and adds 200 more in memory, which makes the new content far longer
        // than the limit set below.
        MapCryptoStorage storage(File(), true);
        for (int i = 0; i < 200; ++i)
        {
            storage.SetField("field" + std::to_string(i), "123456");
        }

        rlimit saved{};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
        rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again afterwards without special rights.
        small.rlim_cur = 64;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that Save can report, so it has to be set before the limit.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        EXPECT_THROW(storage.Save(), Utils::IStoragable::IoError);
        // Restored before any further check, because the limit holds for the whole process and
        // would also hit a test log that is written to a file.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(old, Utils::ReadWholeFile(File()));
        int files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir.Path()))
        {
            ++files;
            EXPECT_EQ(File(), entry.path());
        }
        // Just the storage file is left: a failed save must not leave a partly written file beside
        // it.
        EXPECT_EQ(1, files);
    }

    TEST_F(MapCryptoStorageTest, LoadBytesReadsWhatSaveWrites)
    {
        MapCryptoStorage storage(File(), true);
        EXPECT_TRUE(storage.LoadBytes("Name=a###Val=x\n"));
        // Accepts a record with an empty value, and such a field may be filled by a later record
        // of the same name, as the last Record2Map call shows.
        EXPECT_TRUE(storage.Record2Map("Name=b###Val="));
        EXPECT_FALSE(storage.Record2Map("Name=a###Val=y"));  // a already holds a value
        EXPECT_TRUE(storage.Record2Map("Name=b###Val=z"));   // b held the empty value
        // The value goes into the record as given, and no line feed is added.
        EXPECT_EQ("Name=k###Val=v", MapCryptoStorage::RecordFromMap({"k", "v"}));
    }

    TEST_F(MapCryptoStorageTest, SelfTestEntryRunsTwiceAndWritesOnlyUnderItsOwnFolder)
    {
        TestSupport::ScratchDir work("cryptostore-cwd");
        // Makes the scratch folder the current one, so a file written to a relative path would
        // show up in the emptiness check below. Being declared after `work`, the scope ends while
        // the folder still exists.
        TestSupport::CurrentDirScope cwd(work.Path());
        // The second run shows that nothing left by the first one gets in its way.
        for (int run = 0; run < 2; ++run)
        {
            testing::internal::CaptureStdout();
            EXPECT_EQ(0, Utils::detail::AppEntryDispatch(TestSupport::Args({}), "MapCryptoStorage", false));
            // Ends the capture and drops the text. GoogleTest allows only one capture of stdout at
            // a time, so the next pass could not start its own otherwise.
            testing::internal::GetCapturedStdout();
        }
        EXPECT_TRUE(fs::is_empty(work.Path()));
        EXPECT_EQ(0, Utils::StorageTest(Utils::ArgStringList()));
    }
}  // namespace
