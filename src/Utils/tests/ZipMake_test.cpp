/*
 * Checks the archives that ZipMake writes, using ZipArchive to list entries, Unzip to extract them
 * and a python3 process as an independent reader. Tests create source files under root in a
 * scratch directory with Add, pack them into out.zip and compare names, sizes and the UTF-8 flag
 * in archive order. Further tests cover where an entry name comes from, what is logged, and that a
 * failed run leaves the earlier archive untouched with no stray file beside it.
 */
#include "Utils/ZipMake.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/Unzip.h"
#include "Utils/ZipArchive.h"
#include "ZipTestFiles.h"

namespace ZipMakeTest
{
    using namespace ZipTestFiles;
    using Utils::ZipArchive;
    using Tree = std::set<std::string>;

    // (name, size, name flagged as UTF-8) of every entry, in archive order.
    struct EntryInfo
    {
        std::string name;
        std::uint64_t size;
        bool utf8;

        // Needed to compare whole vectors of entries with EXPECT_EQ.
        bool operator==(const EntryInfo& o) const { return name == o.name && size == o.size && utf8 == o.utf8; }
    };

    // Found by the test framework because it sits in the namespace of EntryInfo. A mismatch then
    // prints as, for example, f (3) or ü.txt (1, utf8).
    std::ostream& operator<<(std::ostream& out, const EntryInfo& e)
    {
        return out << e.name << " (" << e.size << (e.utf8 ? ", utf8)" : ")");
    }

    std::vector<EntryInfo> ListEntries(const fs::path& archive)
    {
        std::vector<EntryInfo> entries;
        // Needs at least one entry, since opening an archive without entries throws.
        ZipArchive zip(archive.wstring());
        for (; !zip.Eof(); zip.Next())
        {
            entries.push_back({zip.Current().Name(), zip.Current().UnpackedSize(), zip.Current().NameIsUtf8()});
        }
        zip.Close();
        return entries;
    }

    class ZipMakeTest : public testing::Test
    {
    protected:
        ZipMakeTest() { DebugLogCapture::Inst(); }

        // Returns the full path, ready for the file list of ZipMake, whose entry names are then
        // derived relative to m_root.
        fs::path Add(const std::string& relative, const Bytes& content)
        {
            WriteFile(m_root / relative, content);
            return m_root / relative;
        }

        TestSupport::ScratchDir m_dir{"zipmake"};
        // This and the next member are computed from m_dir, so they must stay declared after it.
        const fs::path m_root = m_dir.Path() / "root";
        const fs::path m_archive = m_dir.Path() / "out.zip";
    };

    TEST_F(ZipMakeTest, FilesRoundTripThroughTheWriterAndTheReader)
    {
        std::mt19937 random(7);
        Bytes big;
        big.reserve(3u << 20);
        // Each pass appends a whole line and 40 bytes, so the result ends somewhat above 3 MiB;
        // later checks use big.size() rather than the constant.
        while (big.size() < (3u << 20))
        {
            // Half text, half noise: several deflate blocks of both kinds.
            big += "a line of text that compresses well " + std::to_string(big.size()) + "\n";
            for (int i = 0; i < 40; ++i)
            {
                big += static_cast<char>(random());
            }
        }
        const std::vector<fs::path> files = {
            Add("a/b/c/deep.txt", "deep"),     Add("empty.bin", ""),
            Add("папка/файл ü.txt", "юникод"), Add("big.bin", big),
            Add("exact.bin", Bytes(16384, 'e')),
        };
        Utils::ZipMake(m_archive, files, m_root, {});

        // Entries keep the order of the file list. The flag is set just for the name with
        // non-ASCII letters, whatever the content is: юникод is six letters of two bytes each,
        // hence 12.
        EXPECT_EQ(ListEntries(m_archive), (std::vector<EntryInfo>{{"a/b/c/deep.txt", 4, false},
                                                                 {"empty.bin", 0, false},
                                                                 {"папка/файл ü.txt", 12, true},
                                                                 {"big.bin", big.size(), false},
                                                                 {"exact.bin", 16384, false}}));
        const fs::path dest = m_dir.Path() / "dest";
        Utils::Unzip::DoUnzip(Q(m_archive), Q(dest), false, QStringLiteral("IBM 866"), nullptr);
        // ListTree reports folders too, so this also shows that extraction created the parent
        // folders of the files.
        EXPECT_EQ(ListTree(dest), (Tree{"a", "a/b", "a/b/c", "a/b/c/deep.txt", "empty.bin", "папка",
                                        "папка/файл ü.txt", "big.bin", "exact.bin"}));
        for (const fs::path& file : files)
        {
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
            // content.
            EXPECT_TRUE(ReadFile(dest / file.lexically_relative(m_root)) == ReadFile(file)) << file;
        }
    }

    // The program's full path found on PATH; empty when there is none.
    std::string FindOnPath(const std::string& program)
    {
        const char* path = std::getenv("PATH");
        // PATH may be unset, and building a string from a null pointer is undefined; an empty list
        // simply finds nothing.
        std::istringstream dirs(path != nullptr ? path : "");
        for (std::string dir; std::getline(dirs, dir, ':');)
        {
            // An empty PATH element stands for the current directory.
            const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0)
            {
                return fs::absolute(candidate).string();
            }
        }
        return std::string();
    }

    // Every line another reader prints, up to its end.
    std::vector<std::string> RunReader(const std::vector<std::string>& args)
    {
        TestSupport::ChildProcess reader(args);
        EXPECT_TRUE(reader.Started()) << args[0];
        std::vector<std::string> lines;
        // Output is drained before waiting for the exit: a child blocked on a full pipe would
        // never finish.
        while (std::optional<std::string> line = reader.ReadLine(60000))
        {
            lines.push_back(*line);
        }
        const std::optional<int> status = reader.WaitExit(60000);
        // The optional is tested first, so a reader without an exit status fails the check instead
        // of being dereferenced. A script that raises an exception exits with a non-zero code and
        // fails here as well.
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << args[0];
        return lines;
    }

    TEST_F(ZipMakeTest, AnotherReaderFindsUnixEntriesWithTheirNamesAndContent)
    {
        const std::string python = FindOnPath("python3");
        // A missing python3 fails the test rather than skipping it.
        ASSERT_FALSE(python.empty()) << "python3 is needed as an independent zip reader";
        std::mt19937 random(2);
        Bytes noise(70000, '\0');
        for (char& c : noise)
        {
            c = static_cast<char>(random());
        }
        Utils::ZipMake(m_archive, {Add("plain.txt", "plain"), Add("папка/ещё ü.txt", "юникод"), Add("noise.bin", noise)},
                       m_root, {});
        // Per entry: the host it was made on, its mode, its UTF-8 flag, its name, its size and
        // the CRC-32 of what the reader extracted; then the reader's own CRC check.
        const char* script =
            "import sys, zipfile, zlib\n"
            "sys.stdout.reconfigure(encoding='utf-8')\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "for i in z.infolist():\n"
            "    data = z.read(i)\n"
            "    print(i.create_system, oct(i.external_attr >> 16), i.flag_bits & 0x800, i.filename, len(data),\n"
            "          zlib.crc32(data))\n"
            "print('bad entry:', z.testzip())\n";
        // Decimal text, as the script prints the checksum.
        const auto crc = [](const Bytes& b) { return std::to_string(Crc32(b)); };
        // The leading 3 means Unix as the host system, and 0o100644 a regular file with mode
        // rw-r--r--. The 2048 is 0x800, the bit marking a UTF-8 name, and None from testzip means
        // that no entry failed its CRC check.
        EXPECT_EQ(RunReader({python, "-c", script, m_archive.string()}),
                  (std::vector<std::string>{
                      "3 0o100644 0 plain.txt 5 " + crc("plain"),
                      "3 0o100644 2048 папка/ещё ü.txt 12 " + crc("юникод"),
                      "3 0o100644 0 noise.bin 70000 " + crc(noise),
                      "bad entry: None",
                  }));
    }

    TEST_F(ZipMakeTest, EntryNamesComeFromTheMapTheRootOrTheFileName)
    {
        const fs::path mapped = Add("x/mapped.txt", "1");
        const fs::path emptyMapped = Add("x/y/fallback.txt", "2");
        const fs::path plain = Add("z/plain.txt", "3");
        // A path mapped to an empty name is treated as if it were not in the map.
        const Utils::ZipNameMap names = {{mapped, L"renamed/ü.txt"}, {emptyMapped, L""}};
        // One file per rule: the first takes its mapped name, and the other two are named by their
        // path relative to the root.
        Utils::ZipMake(m_archive, {mapped, emptyMapped, plain}, m_root, names);
        EXPECT_EQ(ListEntries(m_archive), (std::vector<EntryInfo>{{"renamed/ü.txt", 1, true},
                                                                 {"x/y/fallback.txt", 1, false},
                                                                 {"z/plain.txt", 1, false}}));

        // Without a root: the file names, equal ones included.
        const fs::path twin = Add("other/plain.txt", "4");
        // The map is passed again, yet the empty mapping now falls back to the bare file name,
        // because there is no root. Both files called plain.txt are stored under the same name;
        // duplicates are neither merged nor refused.
        Utils::ZipMake(m_archive, {plain, twin, emptyMapped}, fs::path(), names);
        EXPECT_EQ(ListEntries(m_archive), (std::vector<EntryInfo>{{"plain.txt", 1, false},
                                                                 {"plain.txt", 1, false},
                                                                 {"fallback.txt", 1, false}}));

        // The text read here covers both calls above: the root line stems from the first, the
        // lines about twin from the second.
        const std::wstring log = DebugLogCapture::Inst().Text();
        EXPECT_THAT(log, testing::HasSubstr(L"ZipMake to " + m_archive.wstring() + L"\n"));
        EXPECT_THAT(log, testing::HasSubstr(L"rootPath: " + m_root.wstring() + L"\n"));
        EXPECT_THAT(log, testing::HasSubstr(L"File to add: " + twin.wstring() + L"\n"));
        EXPECT_THAT(log, testing::HasSubstr(L"namesMap:\nPath " + mapped.wstring() + L" mapped to renamed/ü.txt\n"));
        EXPECT_THAT(log, testing::HasSubstr(L"Adding to zip " + twin.wstring() + L" as plain.txt\n"));
    }

    TEST_F(ZipMakeTest, AnEmptyListGivesAnArchiveWithoutEntries)
    {
        Utils::ZipMake(m_archive, {}, m_root, {});
        // The end record alone: no entries, the central directory empty at offset 0.
        EXPECT_EQ(ReadFile(m_archive), Bytes("PK\x05\x06", 4) + Bytes(18, '\0'));
        // With no files to add, the namesMap heading follows the root line directly, and it is
        // written even for an empty map.
        EXPECT_THAT(DebugLogCapture::Inst().Text(),
                    testing::HasSubstr(L"ZipMake to " + m_archive.wstring() + L"\nrootPath: " + m_root.wstring() +
                                       L"\nnamesMap:\n"));
    }

    TEST_F(ZipMakeTest, AnExistingArchiveIsReplacedWhole)
    {
        // The old file is no archive and far larger than the new one: the target is not required
        // to be valid, and nothing of it may remain.
        WriteFile(m_archive, Bytes(100000, 'g'));
        Utils::ZipMake(m_archive, {Add("f", "new")}, m_root, {});
        EXPECT_EQ(ListEntries(m_archive), (std::vector<EntryInfo>{{"f", 3, false}}));
        // The full listing would also reveal a temporary file left behind after success.
        EXPECT_EQ(ListTree(m_dir.Path()), (Tree{"out.zip", "root", "root/f"}));
    }

    TEST_F(ZipMakeTest, AFailureLeavesTheOldArchiveAndNoTemporaryFile)
    {
        const fs::path good = Add("good.txt", "good");
        Utils::ZipMake(m_archive, {good}, m_root, {});
        const Bytes before = ReadFile(m_archive);
        fs::create_directories(m_root / "folder");
        const fs::path outsideRoot = m_dir.Path() / "outside.txt";
        WriteFile(outsideRoot, "outside");
        const struct
        {
            std::vector<fs::path> files;
            Utils::ZipNameMap names;
            std::string message;
        } cases[] = {
            {{good, m_root / "missing.txt"}, {}, "Can't read file " + (m_root / "missing.txt").string()},
            {{good, m_root / "folder"}, {}, "Can't read file " + (m_root / "folder").string()},
            {{good, outsideRoot}, {}, "Unsafe entry name '../outside.txt' for " + outsideRoot.string()},
            {{good}, {{good, L"../up.txt"}}, "Unsafe entry name '../up.txt' for " + good.string()},
            {{good}, {{good, L"a\\..\\..\\up.txt"}}, "Unsafe entry name 'a\\..\\..\\up.txt' for " + good.string()},
            {{good}, {{good, L"/abs.txt"}}, "Unsafe entry name '/abs.txt' for " + good.string()},
        };
        for (const auto& c : cases)
        {
            try
            {
                Utils::ZipMake(m_archive, c.files, m_root, c.names);
                // Without this line a run that wrongly succeeded would skip the handler and its
                // message check.
                ADD_FAILURE() << "no exception for " << c.message;
            }
            catch (const Utils::ZipMakeException& e)
            {
                // Widening byte by byte is correct for ASCII alone, so these messages, including
                // the scratch path, must not contain other characters.
                EXPECT_EQ(e.Message(), std::wstring(c.message.begin(), c.message.end()));
            }
            // The old archive has to stay identical byte for byte, not merely readable.
            EXPECT_TRUE(ReadFile(m_archive) == before) << c.message;
            EXPECT_EQ(ListTree(m_dir.Path()), (Tree{"out.zip", "outside.txt", "root", "root/good.txt", "root/folder"}))
                << c.message;
        }
        // The parent folder does not exist, and ZipMake reports that instead of creating it.
        const fs::path noFolder = m_dir.Path() / "no/such/folder.zip";
        try
        {
            Utils::ZipMake(noFolder, {good}, m_root, {});
            ADD_FAILURE() << "no exception";
        }
        catch (const Utils::ZipMakeException& e)
        {
            EXPECT_EQ(e.Message(), L"Can't open zip " + noFolder.wstring());
        }
    }

    TEST_F(ZipMakeTest, AnEmptyArchivePathIsAHardAssertion)
    {
        // The empty path alone triggers the assertion, as an empty file list with a proper path is
        // accepted above. The parentheses are escaped because the expected text is a regular
        // expression.
        EXPECT_EXIT(Utils::ZipMake(fs::path(), {}, fs::path(), {}), testing::KilledBySignal(SIGTERM),
                    ">>>\n!archiveName.empty\\(\\)\n<<<");
    }
}  // namespace ZipMakeTest
