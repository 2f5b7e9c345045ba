/*
 * Checks archive extraction to disk: which files appear, under which names, and what remains after
 * a failure. The fixture builds archives from entry lists in a scratch folder and extracts them
 * into a sibling destination, and the tests then compare the whole file tree, so stray files show
 * up as well as missing ones. Archives that the normal writer would not produce are made by
 * patching bytes of a valid one. The cases cover name decoding, overwriting, filtering, names that
 * lead outside the destination, damaged data and the limit on total extracted bytes.
 */
#include "Utils/Unzip.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ScratchDir.h"
#include "Utils/ZipArchive.h"
#include "ZipTestFiles.h"

namespace UnzipTest
{
    using namespace ZipTestFiles;
    using Utils::Unzip;
    using Tree = std::set<std::string>;

    class UnzipTest : public testing::Test
    {
    protected:
        UnzipTest() { DebugLogCapture::Inst(); }

        fs::path Make(const Entries& entries, const std::string& archiveName = "a.zip")
        {
            // The archive goes beside the source and destination folders, not into them, so it
            // does not appear in a listing of the destination.
            MakeArchive(m_dir.Path() / archiveName, m_src, entries);
            return m_dir.Path() / archiveName;
        }

        // An archive of one entry whose stored name is `name` exactly (bytes ZipMake would not
        // write: hostile names, names in a code page), written under a placeholder and patched.
        fs::path MakeRaw(const Bytes& name, const Bytes& content, const std::string& archiveName = "raw.zip")
        {
            // The placeholder has the same length as the real name, because a ZIP stores name
            // lengths and offsets that a longer or shorter name would make wrong. Its letters are
            // ASCII, so widening them one by one is enough.
            const Bytes placeholder(name.size(), 'Q');
            const fs::path archive = Make({{std::wstring(placeholder.begin(), placeholder.end()), content}}, archiveName);
            WriteFile(archive, ReplaceName(ReadFile(archive), placeholder, name));
            return archive;
        }

        // The total limit is not passed here, so tests that use this helper run with the default
        // one.
        void Extract(const fs::path& archive, bool overwrite = false, Utils::IUnzipFileFilter* filter = nullptr,
                     const char* codec = "IBM 866")
        {
            Unzip::DoUnzip(Q(archive), Q(m_dest), overwrite, QString::fromLatin1(codec), filter);
        }

        void ExtractLimited(const fs::path& archive, std::uint64_t maxTotalBytes)
        {
            Unzip::DoUnzip(Q(archive), Q(m_dest), false, QStringLiteral("IBM 866"), nullptr, maxTotalBytes);
        }

        // This member must stay first: the two paths below are initialised from it in declaration
        // order.
        TestSupport::ScratchDir m_dir{"unzip"};
        const fs::path m_src = m_dir.Path() / "src";
        const fs::path m_dest = m_dir.Path() / "dest";
    };

    TEST_F(UnzipTest, ExtractsFoldersAndFilesBelowTheDestination)
    {
        // A trailing slash marks a folder entry. Folders without an entry of their own, such as
        // a/b, must be created for their files. Two dots are refused only as a whole path
        // component, so "..hidden" and "x..y" are ordinary names, and the "." component
        // disappears.
        const fs::path archive = Make({{L"empty/", ""},
                                       {L"a/b/c.txt", "deep"},
                                       {L"top.txt", "top"},
                                       {L"a/d.txt", ""},
                                       {L"..hidden", "dots"},
                                       {L"x..y/./z", "z"}});
        Extract(archive);  // the destination has no trailing separator and does not exist yet
        EXPECT_EQ(ListTree(m_dest), (Tree{"empty", "a", "a/b", "a/b/c.txt", "top.txt", "a/d.txt", "..hidden", "x..y",
                                          "x..y/z"}));
        EXPECT_EQ(ReadFile(m_dest / "a/b/c.txt"), "deep");
        EXPECT_EQ(ReadFile(m_dest / "..hidden"), "dots");
        EXPECT_EQ(fs::file_size(m_dest / "a/d.txt"), 0u);
    }

    TEST_F(UnzipTest, NamesAreDecodedWithTheCodecUnlessFlaggedAsUtf8)
    {
        // "файл.txt" in code page 866, stored without the flag; a flagged UTF-8 name beside it.
        fs::path archive = MakeRaw("\xE4\xA0\xA9\xAB.txt", "cp866");
        Extract(archive);
        // Code page 866 has no "ü", so this name can come out right only if the entry's UTF-8 flag
        // wins over the codec.
        Extract(Make({{L"папка/ещё ü.txt", "utf8"}}));
        EXPECT_EQ(ReadFile(m_dest / "файл.txt"), "cp866");
        EXPECT_EQ(ReadFile(m_dest / "папка/ещё ü.txt"), "utf8");
    }

    TEST_F(UnzipTest, ExistingFilesStopTheExtractionUnlessOverwriteIsAsked)
    {
        // The old content shows which file survives: a refusal must leave it as it was, and only
        // the overwriting call may replace it.
        WriteFile(m_dest / "f.txt", "old");
        const fs::path archive = Make({{L"f.txt", "new"}});
        EXPECT_THROW(Extract(archive, false), Unzip::FileExists);
        EXPECT_EQ(ReadFile(m_dest / "f.txt"), "old");
        Extract(archive, true);
        EXPECT_EQ(ReadFile(m_dest / "f.txt"), "new");
        EXPECT_EQ(ListTree(m_dest), Tree{"f.txt"});
    }

    TEST_F(UnzipTest, AnEmptyDestinationIsTheWorkingFolder)
    {
        const fs::path archive = Make({{L"sub/f.txt", "here"}});
        // The folder must exist before it can become the working folder.
        fs::create_directories(m_dir.Path() / "cwd");
        TestSupport::CurrentDirScope cwd(m_dir.Path() / "cwd");
        Unzip::DoUnzip(Q(archive), QString(), false, QStringLiteral("IBM 866"), nullptr);
        EXPECT_EQ(ReadFile(m_dir.Path() / "cwd/sub/f.txt"), "here");
    }

    TEST_F(UnzipTest, AnUnknownCodecIsRefusedBeforeTheArchiveIsOpened)
    {
        // Both the codec and the archive are bad here, so the type of the exception tells which is
        // checked first. The next call names a known codec with the same missing archive and gets
        // the open error. Neither call may create the destination.
        EXPECT_THROW(Unzip::DoUnzip(Q(m_dir.Path() / "missing.zip"), Q(m_dest), false, QStringLiteral("no such codec"),
                                    nullptr),
                     Unzip::BadCodecName);
        EXPECT_THROW(Extract(m_dir.Path() / "missing.zip"), Utils::ZipArchive::ZipExceptionFileOpen);
        EXPECT_FALSE(fs::exists(m_dest));
    }

    // Reads the first bytes of every entry it sees and keeps those named *.keep.
    class PeekingFilter : public Utils::IUnzipFileFilter
    {
    public:
        bool ExtractItem(Utils::ZipItemBase& item, QString decodedName) override
        {
            // Reading here uses up part of the entry. The test below checks that the extracted
            // file still has its first two bytes.
            std::vector<std::uint8_t> head;
            item.Read(head, 2);
            m_seen.push_back(decodedName.toStdString());
            return decodedName.endsWith(QStringLiteral(".keep"));
        }

        std::vector<std::string> m_seen;
    };

    TEST_F(UnzipTest, TheFilterChoosesEntriesAndMayReadThem)
    {
        // The entry is far larger than the two bytes the filter reads, so a file that lost its
        // start or was cut short would differ.
        const Bytes big(200000, 'b');
        PeekingFilter filter;
        Extract(Make({{L"a.keep", big}, {L"b.drop", "drop"}, {L"ü.keep", "small"}}), false, &filter);
        // The filter is asked about every entry in archive order, including the one it turns down,
        // and gets the decoded name.
        EXPECT_EQ(filter.m_seen, (std::vector<std::string>{"a.keep", "b.drop", "ü.keep"}));
        EXPECT_EQ(ListTree(m_dest), (Tree{"a.keep", "ü.keep"}));
        EXPECT_EQ(ReadFile(m_dest / "a.keep"), big);
        EXPECT_EQ(ReadFile(m_dest / "ü.keep"), "small");
    }

    TEST_F(UnzipTest, HostileNamesWriteNothingOutsideTheDestination)
    {
        // The folder lies beside the destination, so "../outside" reaches it. The cases try parent
        // steps, backslashes, absolute paths and links already present in the destination.
        const fs::path outside = m_dir.Path() / "outside";
        enum Setup
        {
            None,
            DirLink,       // dest/link -> outside
            FileLink,      // dest/victim.txt -> outside/victim.txt
            DanglingLink,  // dest/dangling.txt -> outside/new.txt (missing)
        };
        const struct
        {
            Bytes name;
            Setup setup;
        } cases[] = {
            {"../outside/victim.txt", None},
            {"../outside/new.txt", None},
            {"a/../../outside/new.txt", None},
            {"./../outside/new.txt", None},
            {"..", None},
            {"../", None},
            {"..\\outside\\new.txt", None},
            {"a\\..\\..\\outside\\new.txt", None},
            {"\\outside\\new.txt", None},
            {(outside / "new.txt").string(), None},
            {(outside / "sub/").string(), None},
            {"link/new.txt", DirLink},
            {"link/sub/", DirLink},
            {"link/", DirLink},
            {"victim.txt", FileLink},
            {"dangling.txt", DanglingLink},
        };
        for (const auto& c : cases)
        {
            // Each case starts from a fresh destination and a single known outside file, so links
            // from the previous case cannot affect it.
            fs::remove_all(m_dest);
            fs::remove_all(outside);
            WriteFile(outside / "victim.txt", "original");
            fs::create_directories(m_dest);
            switch (c.setup)
            {
                case DirLink:
                    fs::create_directory_symlink(outside, m_dest / "link");
                    break;
                case FileLink:
                    fs::create_symlink(outside / "victim.txt", m_dest / "victim.txt");
                    break;
                case DanglingLink:
                    fs::create_symlink(outside / "new.txt", m_dest / "dangling.txt");
                    break;
                case None:
                    break;
            }
            // Taken after the setup, so that a link placed there counts as expected content.
            const Tree destBefore = ListTree(m_dest);
            const fs::path archive = MakeRaw(c.name, "evil");
            // Overwriting is allowed on purpose: a refusal then cannot come from the check for
            // existing files, only from the entry name.
            EXPECT_THROW(Extract(archive, true), Unzip::UnsafeEntryName) << c.name;
            EXPECT_EQ(ListTree(outside), Tree{"victim.txt"}) << c.name;
            EXPECT_EQ(ReadFile(outside / "victim.txt"), "original") << c.name;
            EXPECT_EQ(ListTree(m_dest), destBefore) << c.name;
            // The listing of the scratch folder itself catches files written beside the
            // destination but not in the outside folder.
            Tree top;
            for (fs::directory_iterator it(m_dir.Path()), end; it != end; ++it)
            {
                top.insert(it->path().filename().string());
            }
            EXPECT_EQ(top, (Tree{"dest", "outside", "raw.zip", "src"})) << c.name;
            // Clears the placeholder sources; MakeRaw fills the folder again for the next case.
            fs::remove_all(m_src);
        }
    }

    TEST_F(UnzipTest, AnEntryWithABadCrcLeavesNoFileAndTheOldOneUnchanged)
    {
        const Bytes content(300000, 'c');
        const fs::path archive = Make({{L"f.txt", content}});
        Bytes bytes = ReadFile(archive);
        // The CRC-32 is stored twice, at offset 14 of the local header and at offset 16 of the
        // directory record. The same bit is flipped in both, so the two copies still agree with
        // each other and the mismatch shows only against the data.
        bytes[14] = static_cast<char>(bytes[14] ^ 1);
        const std::size_t central = bytes.find("PK\x01\x02");
        bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 1);
        WriteFile(archive, bytes);

        EXPECT_THROW(Extract(archive), Utils::ZipArchive::ZipExceptionBadCRC);
        // The error comes once the data has been read, so nothing of the entry may be left behind
        // under its name.
        EXPECT_EQ(ListTree(m_dest), Tree{});
        WriteFile(m_dest / "f.txt", "old");
        // Even with overwriting allowed, the old file must last until the new data has passed its
        // check.
        EXPECT_THROW(Extract(archive, true), Utils::ZipArchive::ZipExceptionBadCRC);
        EXPECT_EQ(ListTree(m_dest), Tree{"f.txt"});
        EXPECT_EQ(ReadFile(m_dest / "f.txt"), "old");
    }

    TEST_F(UnzipTest, AnEntryWhoseDataEndsEarlyLeavesNoFileAndTheOldOneUnchanged)
    {
        const Bytes content(100000, 's');
        // Each item pairs a label for the failure message with the bytes of an archive that is cut
        // short in its own way.
        for (const auto& shape : ShortEntryArchives(m_src, content))
        {
            // The destination still holds the old file "f" from the previous shape, which would
            // make the non-overwriting call below fail for another reason.
            fs::remove_all(m_dest);
            const fs::path archive = m_dir.Path() / "short.zip";
            WriteFile(archive, shape.second);
            EXPECT_THROW(Extract(archive), Utils::ZipArchive::ZipExceptionGeneral) << shape.first;
            EXPECT_EQ(ListTree(m_dest), Tree{}) << shape.first;
            WriteFile(m_dest / "f", "old");
            EXPECT_THROW(Extract(archive, true), Utils::ZipArchive::ZipExceptionGeneral) << shape.first;
            EXPECT_EQ(ListTree(m_dest), Tree{"f"}) << shape.first;
            EXPECT_EQ(ReadFile(m_dest / "f"), "old") << shape.first;
        }
    }

    // An archive of `copies` (up to 26) entries "a", "b", ... whose directory records all point at
    // the data of one entry holding `content`: a small archive that extracts to much more.
    Bytes OverlappingArchive(const fs::path& scratch, const Bytes& content, int copies)
    {
        MakeArchive(scratch / "one.zip", scratch / "one", {{L"a", content}});
        const Bytes one = ReadFile(scratch / "one.zip");
        // The directory starts at the first central record signature and runs up to the end
        // record, so with one entry this range is exactly one record.
        const std::size_t central = one.find("PK\x01\x02");
        const std::size_t end = EndRecord(one);
        Bytes directory;
        for (int i = 0; i < copies; ++i)
        {
            // The copy keeps the offset of the local header, which is why all the records lead to
            // the same data.
            Bytes record = one.substr(central, end - central);
            record[46] = static_cast<char>('a' + i);  // the name
            directory += record;
        }
        Bytes endRecord = one.substr(end);
        Put(endRecord, 8, static_cast<std::uint64_t>(copies), 2);   // entries on this disk
        Put(endRecord, 10, static_cast<std::uint64_t>(copies), 2);  // entries
        // The directory's size has to grow with the records. Its start offset needs no change,
        // because the data before it keeps its length.
        Put(endRecord, 12, directory.size(), 4);
        return one.substr(0, central) + directory + endRecord;
    }

    // The archive with the size of its second entry claimed as `size` in its directory record.
    Bytes ClaimSecondEntrySize(const Bytes& zip, std::uint32_t size)
    {
        Bytes claimed = zip;
        // The search resumes four bytes after the first signature, so that it finds the next
        // record and not the same one.
        const std::size_t second = zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 4);
        // Offset 24 of a directory record holds the uncompressed size. The local header and the
        // data stay as they were, so the claim is false.
        Put(claimed, second + 24, size, 4);
        return claimed;
    }

    TEST_F(UnzipTest, TheBytesExtractedInAllAreLimited)
    {
        // Ten entries of 100000 bytes make 1000000 in all, and reaching the limit exactly is
        // allowed. With 999999 the tenth entry is refused and nine remain; with 350000 the fourth
        // would make 400000, so three remain; with 99999 not even the first fits.
        const fs::path archive = m_dir.Path() / "overlap.zip";
        WriteFile(archive, OverlappingArchive(m_src, Bytes(100000, 'o'), 10));
        const Tree all = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
        const struct
        {
            std::uint64_t limit;
            Tree extracted;
        } cases[] = {
            {1000000, all},
            {999999, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
            {350000, {"a", "b", "c"}},
            {99999, {}},
        };
        for (const auto& c : cases)
        {
            fs::remove_all(m_dest);
            if (c.extracted == all)
            {
                ExtractLimited(archive, c.limit);
            }
            else
            {
                EXPECT_THROW(ExtractLimited(archive, c.limit), Unzip::TooLarge) << c.limit;
            }
            EXPECT_EQ(ListTree(m_dest), c.extracted) << c.limit;
            for (const std::string& file : c.extracted)
            {
                // Entries before the refused one are complete: the limit is applied to whole
                // entries and does not cut a file short.
                EXPECT_EQ(fs::file_size(m_dest / file), 100000u) << file;
            }
        }
        try
        {
            // The message names the entry that was refused, its own size and the limit, not the
            // total reached so far.
            ExtractLimited(archive, 350000);
            ADD_FAILURE() << "no refusal";
        }
        catch (const Unzip::TooLarge& e)
        {
            EXPECT_EQ(e.Message(), L"Entry 'd' of 100000 bytes would take the extraction past its limit of 350000 bytes");
        }
    }

    // The sizes of a plain directory record reach 4 GiB - 1: after one byte, an entry of that size
    // ends exactly at the default limit, and after two it passes it. Within the limit extraction
    // goes on to read the entry, whose data does not hold what it claims.
    TEST_F(UnzipTest, ByDefaultTheLimitIs4GiBAndTheEntryPastItGetsNoByte)
    {
        // The second entry claims 4294967295 bytes. After one byte the total is 4294967296,
        // exactly 4 GiB, and passes; after two it is one more and is refused. The last case raises
        // the limit by one, so the same archive passes.
        const struct
        {
            std::size_t before;
            std::uint64_t limit;
            bool refused;
        } cases[] = {
            {2, Unzip::c_defaultMaxTotalBytes, true},
            {1, Unzip::c_defaultMaxTotalBytes, false},
            {2, (4ull << 30) + 1, false},
        };
        ASSERT_EQ(Unzip::c_defaultMaxTotalBytes, 4ull << 30);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.before << " byte(s) before, limit " << c.limit);
            fs::remove_all(m_dest);
            const fs::path archive = m_dir.Path() / "claim.zip";
            WriteFile(archive, ClaimSecondEntrySize(ReadFile(Make({{L"first", Bytes(c.before, 'f')}, {L"big", "data"}})),
                                                    0xFFFFFFFF));
            // The default cases go through Extract, which passes no limit, so the default argument
            // itself is tested.
            const auto run = [&] {
                c.limit == Unzip::c_defaultMaxTotalBytes ? Extract(archive) : ExtractLimited(archive, c.limit);
            };
            if (c.refused)
            {
                EXPECT_THROW(run(), Unzip::TooLarge);
            }
            else
            {
                EXPECT_THROW(run(), Utils::ZipArchive::ZipExceptionGeneral);
            }
            // In all cases the first entry stays and the second leaves no file, whether it was
            // refused or failed while being read.
            EXPECT_EQ(ListTree(m_dest), Tree{"first"});
        }
    }

    TEST_F(UnzipTest, ExtractionStopsAtTheFirstFailureKeepingWhatCameBefore)
    {
        // The entry with the 2000-character name fails, so the third one must not be reached.
        const fs::path archive = Make({{L"first.txt", "1"}, {std::wstring(2000, L'n'), "2"}, {L"third.txt", "3"}});
        EXPECT_THROW(Extract(archive), Utils::ZipArchive::ZipExceptionGeneral);
        EXPECT_EQ(ListTree(m_dest), Tree{"first.txt"});
        // A file where a folder must go.
        fs::remove_all(m_dest);
        WriteFile(m_dest / "a", "file");
        // A folder entry and a file entry below the same blocked name fail with different
        // exceptions. The plain file that stands in the way must survive both.
        EXPECT_THROW(Extract(Make({{L"a/", ""}}, "folder.zip")), Unzip::CantCreatePath);
        EXPECT_THROW(Extract(Make({{L"a/b.txt", "b"}}, "file.zip")), Unzip::CantSaveFile);
        EXPECT_EQ(ListTree(m_dest), Tree{"a"});
    }

    TEST_F(UnzipTest, SelfTestExtractsPicturesIntoAFolderOfItsOwn)
    {
        // The length is given because the text contains zero bytes; without it the string would
        // end after the first four. The entry has no extension, so only its content marks it as a
        // picture.
        const Bytes jfif = Bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12) + Bytes(100, 'j');
        const fs::path archive = Make({{L"dir/", ""},
                                       {L"dir/pic.JPG", "jpg"},
                                       {L"b.jpeg", "jpeg"},
                                       {L"noext", jfif},
                                       {L"tiny", "JFIF"},
                                       {L"doc.txt", "text"}});
        fs::create_directories(m_dir.Path() / "cwd");
        TestSupport::CurrentDirScope cwd(m_dir.Path() / "cwd");
        // Taken after the archive and the working folder exist, so an equal listing afterwards
        // means that the self-test removed all it created.
        const Tree before = ListTree(m_dir.Path());
        Utils::RunUnzipTest(Q(archive));
        EXPECT_EQ(ListTree(m_dir.Path()), before);
        EXPECT_THROW(Utils::RunUnzipTest(Q(m_dir.Path() / "missing.zip")), Utils::ZipArchive::ZipExceptionFileOpen);
    }
}  // namespace UnzipTest
