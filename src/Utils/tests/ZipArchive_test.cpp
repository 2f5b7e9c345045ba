/*
 * Checks reading a zip archive through a cursor: Next and First move it, and the current entry is
 * read in chunks until Read returns true. Tests build an archive with Make in a scratch directory;
 * those that need damaged input read its bytes back, patch them and write the result with Store.
 * Broken archives, entries and checksums must surface as exceptions, either on opening, on moving
 * the cursor or on reading. Wrong calls by the user of the class must instead end the process,
 * which the last test observes in child processes.
 */
#include "Utils/ZipArchive.h"

#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/ScratchDir.h"
#include "ZipTestFiles.h"

namespace ZipArchiveTest
{
    using namespace ZipTestFiles;
    using Utils::ZipArchive;

    class ZipArchiveTest : public testing::Test
    {
    protected:
        ZipArchiveTest() { DebugLogCapture::Inst(); }

        // Without archiveName the archive is a.zip, so two archives needed at the same time in one
        // test must get different names. The source files go into src beside it.
        fs::path Make(const Entries& entries, const std::string& archiveName = "a.zip")
        {
            MakeArchive(m_dir.Path() / archiveName, m_dir.Path() / "src", entries);
            return m_dir.Path() / archiveName;
        }

        fs::path Store(const Bytes& bytes, const std::string& name = "patched.zip")
        {
            WriteFile(m_dir.Path() / name, bytes);
            return m_dir.Path() / name;
        }

        // All of the current entry, read in chunks of `chunk` bytes.
        static Bytes ReadAll(Utils::ZipItemBase& item, std::int32_t chunk = 4)
        {
            Bytes all;
            std::vector<std::uint8_t> buff;
            // Read returns true only on the call that finds the end, and that call delivers no
            // data. Ten bytes in chunks of 4 therefore need at least three reads returning false,
            // then one returning true with an empty buffer.
            while (!item.Read(buff, chunk))
            {
                all.append(buff.begin(), buff.end());
            }
            EXPECT_TRUE(buff.empty());
            return all;
        }

        TestSupport::ScratchDir m_dir{"ziparchive"};
    };

    // The archive with its entry count claimed as `count` in a zip64 end record (the classic one
    // then defers to it).
    Bytes ClaimZip64Entries(const Bytes& zip, std::uint64_t count)
    {
        // The directory's size and position are taken from the classic end record, so the new
        // record describes the same directory and only the count is false.
        const std::size_t eocd = EndRecord(zip);
        const std::uint32_t cdSize = Get32(zip, eocd + 12);
        const std::uint32_t cdOffset = Get32(zip, eocd + 16);
        // The 44 counts what follows the signature and the size field itself: 2 + 2 + 4 + 4 + 8 +
        // 8 + 8 + 8.
        const Bytes record = Le(0x06064b50, 4) + Le(44, 8) /* size of the rest */ + Le(45, 2) + Le(45, 2) +
                             Le(0, 4) /* this disk */ + Le(0, 4) /* disk of the directory */ +
                             Le(count, 8) /* entries on this disk */ + Le(count, 8) /* entries */ +
                             Le(cdSize, 8) + Le(cdOffset, 8);
        // The zip64 record is inserted where the classic one began, so eocd is its offset in the
        // new file.
        const Bytes locator = Le(0x07064b50, 4) + Le(0, 4) + Le(eocd, 8) /* where the record starts */ + Le(1, 4);
        Bytes end = zip.substr(eocd);
        // 0xFFFF in both 16-bit counts, at 8 and 10, sends the reader to the zip64 record for the
        // real number.
        Put(end, 8, 0xFFFF, 2);
        Put(end, 10, 0xFFFF, 2);
        // The order is fixed by the format: a reader looks for the locator directly in front of
        // the classic end record. Everything before eocd keeps its place, so the stored offsets
        // remain valid.
        return zip.substr(0, eocd) + record + locator + end;
    }

    // Works on its own copy and suits an archive with a single entry: offset 14 belongs to the
    // header at the very start, and the first central signature found is taken as that entry's.
    Bytes FlipCrc(Bytes zip)
    {
        // The local header's CRC at 14 and the central directory's at 16 agree, so only the data
        // disagrees with them.
        zip[14] = static_cast<char>(zip[14] ^ 1);
        const std::size_t central = zip.find("PK\x01\x02");
        zip[central + 16] = static_cast<char>(zip[central + 16] ^ 1);
        return zip;
    }

    TEST_F(ZipArchiveTest, CursorWalksTheEntriesAndASecondPassReusesTheItems)
    {
        ZipArchive zip(Make({{L"a.txt", "abcdefghij"}, {L"empty", ""}, {L"c", "c"}}).wstring());
        EXPECT_EQ(zip.Count(), 3);
        ASSERT_FALSE(zip.Eof());
        Utils::ZipItemBase& first = zip.Current();
        EXPECT_EQ(first.Name(), "a.txt");
        EXPECT_EQ(first.UnpackedSize(), 10u);
        EXPECT_EQ(ReadAll(first), "abcdefghij");

        ASSERT_TRUE(zip.Next());
        // Moving the cursor also changes the state of the item left behind, even though the caller
        // may still hold a reference to it.
        EXPECT_EQ(zip.Item(0).GetState(), ZipArchive::ZipItem::stUnfocused);
        // Starts at -1 so that the 0 below proves FileRead wrote the count.
        std::int32_t got = -1;
        char byte = 0;
        EXPECT_TRUE(zip.Current().FileRead(&byte, 1, got));  // an empty entry ends at once
        EXPECT_EQ(got, 0);
        ASSERT_TRUE(zip.Next());
        EXPECT_EQ(zip.Current().Name(), "c");
        EXPECT_FALSE(zip.Next());
        EXPECT_TRUE(zip.Eof());
        EXPECT_THROW(zip.Current(), ZipArchive::ZipExceptionGeneral);
        // Calling Next again at the end is allowed and changes nothing, whereas Current throws
        // there.
        EXPECT_FALSE(zip.Next());
        EXPECT_TRUE(zip.Eof());

        zip.First();
        // The same address shows that a second pass reuses the item objects, so a reference taken
        // in the first pass still works.
        EXPECT_EQ(&zip.Current(), &first);
        EXPECT_EQ(zip.Item(0).GetState(), ZipArchive::ZipItem::stFocused);
        EXPECT_EQ(ReadAll(first, 3), "abcdefghij");
        zip.Close();
    }

    TEST_F(ZipArchiveTest, RewindStartsTheEntryAgain)
    {
        // With "end" appended the entry has 100003 bytes, more than a single read of 65536 can
        // deliver.
        const Bytes content(100000, 'x');
        ZipArchive zip(Make({{L"x", content + "end"}}).wstring());
        Utils::ZipItemBase& item = zip.Current();
        std::vector<std::uint8_t> buff;
        EXPECT_FALSE(item.Read(buff, 10));
        EXPECT_EQ(buff.size(), 10u);
        // Rewinds from the middle of the entry; the next call does so from its end, where another
        // Read without a rewind would be an assertion failure.
        item.FileBeginRead();
        EXPECT_EQ(ReadAll(item, 65536), content + "end");
        item.FileBeginRead();
        EXPECT_EQ(ReadAll(item, 65536), content + "end");
    }

    TEST_F(ZipArchiveTest, SetCurrentFindsANameIgnoringCase)
    {
        ZipArchive zip(Make({{L"one", "1"}, {L"Dir/File.TXT", "2"}, {L"dir/file.txt", "3"}}).wstring());
        EXPECT_TRUE(zip.SetCurrent("DIR/file.txt"));
        // Of two names differing only in case the first in the archive wins, and Name gives the
        // stored spelling, not the one searched for.
        EXPECT_EQ(zip.Current().Name(), "Dir/File.TXT");
        EXPECT_EQ(ReadAll(zip.Current()), "2");
        // A failed search does not restore the previous position: the cursor ends up at Eof.
        EXPECT_FALSE(zip.SetCurrent("missing"));
        EXPECT_TRUE(zip.Eof());
        // The search covers the archive from its start, so it succeeds from Eof and finds an entry
        // lying before the earlier match.
        EXPECT_TRUE(zip.SetCurrent("ONE"));
        EXPECT_EQ(ReadAll(zip.Current()), "1");
    }

    TEST_F(ZipArchiveTest, NamesAreTheStoredBytesWithTheEncodingFlag)
    {
        const fs::path archive = Make({{L"plain", "1"}, {L"файл", "2"}, {L"nulXname", "3"}});
        // The replacement has the same eight bytes of length as nulXname, so the offsets and name
        // lengths in the archive stay correct. The explicit 8 keeps the part behind the NUL.
        const Bytes patched = ReplaceName(ReadFile(archive), "nulXname", Bytes("nul\0name", 8));
        ZipArchive zip(Store(patched).wstring());
        EXPECT_EQ(zip.Current().Name(), "plain");
        EXPECT_FALSE(zip.Current().NameIsUtf8());
        zip.Next();
        // Four Cyrillic letters come back as their eight UTF-8 bytes, unconverted; NameIsUtf8
        // tells the caller how to decode them.
        EXPECT_EQ(zip.Current().Name(), "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB");
        EXPECT_TRUE(zip.Current().NameIsUtf8());
        zip.Next();
        // The stored name is longer, but Name ends at its first NUL.
        EXPECT_EQ(zip.Current().Name(), "nul");
    }

    TEST_F(ZipArchiveTest, FilesThatAreNoArchiveFailToOpen)
    {
        const fs::path good = Make({{L"a", "some bytes of the entry"}});
        const Bytes bytes = ReadFile(good);
        fs::create_directories(m_dir.Path() / "folder.zip");
        struct Case
        {
            const char* what;
            fs::path path;
        };
        // An end record without a comment takes 22 bytes, so cutting 30 removes it together with
        // the last 8 bytes of the directory.
        const Case cases[] = {
            {"missing", m_dir.Path() / "missing.zip"},
            {"folder", m_dir.Path() / "folder.zip"},
            {"text", Store("not an archive", "text.zip")},
            {"empty file", Store("", "empty.zip")},
            {"cut before its end record", Store(bytes.substr(0, bytes.size() - 30), "cut.zip")},
        };
        for (const Case& c : cases)
        {
            EXPECT_THROW(ZipArchive zip(c.path.wstring()), ZipArchive::ZipExceptionFileOpen) << c.what;
        }
        // minizip itself refuses an archive without entries.
        const fs::path none = m_dir.Path() / "none.zip";
        // Writing an archive without entries succeeds; only opening it fails.
        Utils::ZipMake(none, {}, fs::path(), {});
        EXPECT_THROW(ZipArchive zip(none.wstring()), ZipArchive::ZipExceptionFileOpen);
    }

    TEST_F(ZipArchiveTest, CrcMismatchThrowsOnTheReadThatReachesTheEnd)
    {
        const Bytes content(5000, 'q');
        ZipArchive zip(Store(FlipCrc(ReadFile(Make({{L"f", content}})))).wstring());
        Utils::ZipItemBase& item = zip.Current();
        std::vector<std::uint8_t> buff;
        // A read that stops before the end checks nothing.
        EXPECT_FALSE(item.Read(buff, 100));
        item.FileBeginRead();
        // This read delivers all 5000 bytes and still returns false. The checksum is compared by
        // the next read, the one that finds the end, so a caller has received the whole content
        // before learning that it is bad.
        EXPECT_FALSE(item.Read(buff, 5000));
        EXPECT_THROW(item.Read(buff, 5000), ZipArchive::ZipExceptionBadCRC);
        // The entry counts as finished despite the exception, so FileBeginRead must come before
        // any further Read.
        EXPECT_EQ(zip.Item(0).GetState(), ZipArchive::ZipItem::stFileReadDone);
        item.FileBeginRead();
        EXPECT_FALSE(item.Read(buff, 10));
    }

    TEST_F(ZipArchiveTest, DataEndingBeforeTheDeclaredSizeFailsTheReadThatFindsTheEnd)
    {
        // A fixed seed gives the same content on each run.
        std::mt19937 random(34);
        Bytes content;
        while (content.size() < 100000)
        {
            // Sixteen possible values leave four random bits per byte, so the content compresses
            // to roughly half and not to almost nothing.
            content += static_cast<char>(random() % 16);
        }
        for (const auto& shape : ShortEntryArchives(m_dir.Path(), content))
        {
            ZipArchive zip(Store(shape.second).wstring());
            Utils::ZipItemBase& item = zip.Current();
            // The entry still declares its full size, so UnpackedSize alone does not show that
            // data is lacking.
            EXPECT_EQ(item.UnpackedSize(), 100000u) << shape.first;
            std::vector<std::uint8_t> buff;
            std::size_t total = 0;
            EXPECT_THROW(
                {
                    while (!item.Read(buff, 65536))
                    {
                        total += buff.size();
                    }
                },
                ZipArchive::ZipExceptionGeneral)
                << shape.first;
            // total grows only after a read that returned normally; the one that throws adds
            // nothing.
            EXPECT_LE(total, 50000u) << shape.first;
            EXPECT_EQ(zip.Item(0).GetState(), ZipArchive::ZipItem::stFileReadDone) << shape.first;
        }
    }

    TEST_F(ZipArchiveTest, ClaimedEntryCountsAllocateNothingAndFailCleanly)
    {
        const Bytes one = ReadFile(Make({{L"only", "data"}}));
        // 2^31 is one more than a signed 32-bit count can hold. The low 32 bits of 2^40 are all
        // zero, so plain truncation would turn that claim into 0 entries instead of an error.
        EXPECT_THROW(ZipArchive zip(Store(ClaimZip64Entries(one, 1ull << 31)).wstring()),
                     ZipArchive::ZipExceptionGeneral);
        EXPECT_THROW(ZipArchive zip(Store(ClaimZip64Entries(one, 1ull << 40)).wstring()),
                     ZipArchive::ZipExceptionGeneral);

        // Here the classic counts say 0xFFFF with no zip64 record present, so the number is taken
        // literally as 65535.
        Bytes classic = one;
        Put(classic, EndRecord(classic) + 8, 0xFFFF, 2);
        Put(classic, EndRecord(classic) + 10, 0xFFFF, 2);
        const struct
        {
            Bytes bytes;
            std::int32_t count;
        } claims[] = {{ClaimZip64Entries(one, (1ull << 31) - 1), 0x7FFFFFFF}, {classic, 0xFFFF}};
        for (const auto& claim : claims)
        {
            ZipArchive zip(Store(claim.bytes).wstring());
            // Count repeats the claim of the archive, not the number of entries that can be
            // reached.
            EXPECT_EQ(zip.Count(), claim.count);
            EXPECT_EQ(ReadAll(zip.Current()), "data");
            // The entry the directory does not hold.
            EXPECT_THROW(zip.Next(), ZipArchive::ZipExceptionGeneral);
            EXPECT_TRUE(zip.Eof());
            // Unlike Next after a regular end, which returns false, Next after this failure throws
            // again, although Eof is already true.
            EXPECT_THROW(zip.Next(), ZipArchive::ZipExceptionGeneral);
            zip.First();
            EXPECT_EQ(ReadAll(zip.Current()), "data");
        }
    }

    TEST_F(ZipArchiveTest, NamesOfMoreThan1023BytesAreRefusedWithoutReadingPastThem)
    {
        const std::wstring longest(1023, L'n');
        {
            ZipArchive zip(Make({{longest, "1"}}).wstring());
            EXPECT_EQ(zip.Current().Name().size(), 1023u);
        }
        // 1024 is the first length refused; 2000 lies well beyond it.
        for (const std::size_t length : {1024u, 2000u})
        {
            ZipArchive zip(Make({{L"first", "1"}, {std::wstring(length, L'n'), "2"}}).wstring());
            EXPECT_EQ(ReadAll(zip.Current()), "1");
            // The long name hurts only when the cursor reaches it: the entry before it was read
            // normally.
            EXPECT_THROW(zip.Next(), ZipArchive::ZipExceptionGeneral) << length;
            EXPECT_TRUE(zip.Eof());
        }
        // The constructor already moves to the first entry, so a long name there makes opening
        // fail.
        EXPECT_THROW(ZipArchive zip(Make({{std::wstring(2000, L'n'), "1"}}).wstring()),
                     ZipArchive::ZipExceptionGeneral);
    }

    TEST_F(ZipArchiveTest, CorruptDataIsAnErrorOfTheRead)
    {
        const Bytes content(20000, 'z');
        Bytes bytes = ReadFile(Make({{L"z", content}}));
        // The deflate stream starts behind the 30-byte local header and the name.
        for (std::size_t at = 31; at < 31 + 8; ++at)
        {
            // Offset 31 is 30 header bytes plus the one-byte name z. The low three bits of 0xFF
            // announce a final block of the reserved type 3, which a deflate decoder must reject.
            bytes[at] = static_cast<char>(0xFF);
        }
        ZipArchive zip(Store(bytes).wstring());
        std::vector<std::uint8_t> buff;
        EXPECT_THROW(
            {
                while (!zip.Current().Read(buff, 65536))
                {
                }
            },
            ZipArchive::ZipException);
    }

    TEST_F(ZipArchiveTest, MisuseIsAHardAssertion)
    {
        const fs::path archive = Make({{L"a", "abc"}});
        // EXPECT_EXIT runs the block in a child process, so the signal does not end the test run.
        // The pattern is matched against what the child writes to stderr.
        EXPECT_EXIT(
            {
                ZipArchive zip(archive.wstring());
                std::vector<std::uint8_t> buff;
                zip.Current().Read(buff, 0);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nmaxBytes > 0\n<<<");
        // The loop stops on the read that returned true; the extra Read without FileBeginRead is
        // the mistake under test.
        EXPECT_EXIT(
            {
                ZipArchive zip(archive.wstring());
                std::vector<std::uint8_t> buff;
                while (!zip.Current().Read(buff, 10))
                {
                }
                zip.Current().Read(buff, 10);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nm_state != stFileReadDone\n<<<");
        // The archive has one entry, so index 1 is the first one out of range.
        EXPECT_EXIT(
            {
                ZipArchive zip(archive.wstring());
                zip.Item(1);
            },
            testing::KilledBySignal(SIGTERM), ">>>\nindex < m_list.size\\(\\)\n<<<");
    }
}  // namespace ZipArchiveTest
