/*
 * Checks the file helpers of Utils against real files and folders, using boost::filesystem to
 * confirm what a call left on disk. The fixture tests work inside a scratch folder, while the
 * path-only and death tests do without one. Helpers that take an error pointer are compared with
 * the exact wide text they write, and one error string often serves several calls in a row, so the
 * order of calls inside a test matters. Failures the helpers report by a return value sit in the
 * fixture tests, and broken preconditions, which end the process with SIGTERM, sit in the death
 * tests.
 */
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/StringFileUtils.h"
#include "Utils/StringUtils.h"
#include "TestSupport/TestHelpers.h"

namespace fs = boost::filesystem;

namespace
{
    using TestSupport::WriteFile;

    // Expected messages are wide strings, so a path has to become wide text before it can be
    // joined to them. The test with names that are not UTF-8 uses Utils::PathToWstring instead.
    std::wstring W(const fs::path& path)
    {
        return path.wstring();
    }

    // GoogleTest builds a new fixture object for each test, so m_dir is constructed before a test
    // body starts and destroyed after it ends.
    class FileSystemTest : public testing::Test
    {
    protected:
        TestSupport::ScratchDir m_dir{"fs-test"};
        const fs::path& Dir() const { return m_dir.Path(); }
    };

    TEST_F(FileSystemTest, ExistenceAndCreation)
    {
        const fs::path file = Dir() / "f.txt";
        WriteFile(file, "x");
        EXPECT_TRUE(Utils::PathExists(file));
        EXPECT_FALSE(Utils::PathExists(Dir() / "none"));

        // An empty path is an ordinary failure for these two, unlike RemoveFile, where it ends the
        // process.
        EXPECT_FALSE(Utils::CreatePath(fs::path()));
        EXPECT_FALSE(Utils::CheckAndCreatePath(fs::path()));
        EXPECT_TRUE(Utils::CreatePath(Dir() / "a" / "b" / "c"));
        EXPECT_TRUE(fs::is_directory(Dir() / "a" / "b" / "c"));
        EXPECT_TRUE(Utils::CreatePath(Dir() / "a"));  // existing folder counts as success
        EXPECT_TRUE(Utils::CheckAndCreatePath(file));  // an existing regular file too
        // A regular file cannot be the parent of a folder, so this fails even though everything up
        // to the last component exists.
        EXPECT_FALSE(Utils::CreatePath(file / "under-a-file"));

        // An empty list holds nothing that can fail, so it counts as success.
        EXPECT_TRUE(Utils::CheckAndCreatePaths({}));
        // The list is worked through in order: p1 is created, the second entry fails because its
        // parent is a regular file, and p2 is not reached. What was created before the failure
        // stays.
        EXPECT_FALSE(Utils::CheckAndCreatePaths({Dir() / "p1", file / "bad", Dir() / "p2"}));
        EXPECT_TRUE(fs::is_directory(Dir() / "p1"));
        EXPECT_FALSE(fs::exists(Dir() / "p2"));  // stops at the first failure
    }

    TEST_F(FileSystemTest, RemoveFile)
    {
        // The preset text tells "not written" from "cleared": a missing file counts as already
        // removed, and the error string is left as it was.
        std::wstring error = L"untouched";
        EXPECT_TRUE(Utils::RemoveFile(Dir() / "missing", &error));
        EXPECT_EQ(L"untouched", error);

        // The subfolder makes the delete fail, since the system refuses to remove a directory that
        // is not empty.
        const fs::path folder = Dir() / "full";
        fs::create_directories(folder / "sub");
        EXPECT_FALSE(Utils::RemoveFile(folder, &error));
        // The system supplies the wording for ENOTEMPTY and it can depend on the locale, so the
        // expected reason is built from the same error code rather than written out here.
        const std::wstring reason = Utils::LocaleStringToUnicode(
            boost::system::error_code(ENOTEMPTY, boost::system::system_category()).message());
        EXPECT_EQ(L"Can't delete file: " + W(folder) + L" // " + reason, error);

    }

    TEST_F(FileSystemTest, ClearFolderKeepsTheFolderAndReportsMissingPaths)
    {
        // Starts non-empty so that the comparison below proves that success clears the string,
        // which RemoveFile does not do.
        std::wstring error = L"x";
        fs::create_directories(Dir() / "empty");
        EXPECT_TRUE(Utils::ClearFolder(Dir() / "empty", &error));
        EXPECT_EQ(L"", error);

        const fs::path folder = Dir() / "tree";
        fs::create_directories(folder / "a" / "b");
        WriteFile(folder / "a" / "b" / "f", "1");
        WriteFile(folder / "g", "2");
        EXPECT_TRUE(Utils::ClearFolder(folder, &error));
        EXPECT_EQ(L"", error);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::is_empty(folder));

        // A missing folder is reported by the return value and the text. A path that exists but is
        // not a folder ends the process instead, as the death tests show.
        EXPECT_FALSE(Utils::ClearFolder(Dir() / "nope", &error));
        EXPECT_EQ(L"path " + W(Dir() / "nope") + L" doesn't exist", error);

    }

    TEST_F(FileSystemTest, ClearingNeverFollowsALinkOutOfTheFolder)
    {
        // The link targets lie beside the folder to be removed, with files at two depths, so a
        // delete that went through a link would show up as a lost file.
        const fs::path outside = Dir() / "outside";
        fs::create_directories(outside / "deep");
        WriteFile(outside / "keep.txt", "k");
        WriteFile(outside / "deep" / "keep2.txt", "k");

        const fs::path folder = Dir() / "logs";
        fs::create_directories(folder / "sub");
        // Directory links at the top and one level down check that the recursion treats links
        // alike at both depths.
        fs::create_directory_symlink(outside, folder / "dirlink");
        fs::create_directory_symlink(outside, folder / "sub" / "dirlink2");
        fs::create_symlink(outside / "keep.txt", folder / "filelink");

        std::wstring error;
        EXPECT_TRUE(Utils::RemoveFolder(folder, false, &error)) << error;
        // symlink_status looks at the entry itself. A plain exists follows links and would report
        // a link with a missing target as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_TRUE(fs::exists(outside / "keep.txt"));
        EXPECT_TRUE(fs::exists(outside / "deep" / "keep2.txt"));

        // ClearFilesInFolder removes the link to a file, never the file behind it.
        fs::create_directories(folder);
        fs::create_symlink(outside / "keep.txt", folder / "filelink");
        EXPECT_TRUE(Utils::ClearFilesInFolder(folder, [](const fs::path&) { return true; }, &error));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "filelink")));
        EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    }

    TEST_F(FileSystemTest, RemoveFolder)
    {
        std::wstring error;
        struct Case
        {
            const char* name;
            const char* tmpName;
        };
        // The temporary name puts "_tmp" after the stem and keeps the extension: "logs" becomes
        // "logs_tmp", and "logs.old" becomes "logs_tmp.old".
        const Case cases[] = {{"logs", "logs_tmp"}, {"logs.old", "logs_tmp.old"}};
        for (const Case& c : cases)
        {
            const fs::path folder = Dir() / c.name;
            fs::create_directories(folder / "x");
            WriteFile(folder / "x" / "f", "1");
            // A taken, non-empty temporary name makes the move fail before anything is lost.
            fs::create_directories(Dir() / c.tmpName / "busy");
            // With true the folder is first moved to the temporary name. A directory cannot be
            // renamed over a non-empty one, and the helper reports that failure as "in use".
            EXPECT_FALSE(Utils::RemoveFolder(folder, true, &error));
            EXPECT_EQ(L"path " + W(folder) + L" is in use", error);
            EXPECT_TRUE(fs::exists(folder / "x" / "f"));

            // Once the temporary name is free the same call succeeds, clears the error left by the
            // first attempt and leaves neither name behind.
            fs::remove_all(Dir() / c.tmpName);
            EXPECT_TRUE(Utils::RemoveFolder(folder, true, &error)) << c.name;
            EXPECT_EQ(L"", error);
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_FALSE(fs::exists(Dir() / c.tmpName));
        }

        EXPECT_FALSE(Utils::RemoveFolder(Dir() / "gone", false, &error));
        EXPECT_EQ(L"path " + W(Dir() / "gone") + L" doesn't exist", error);
        // An existing regular file is refused with a text of its own, so callers can tell it from
        // a missing path.
        WriteFile(Dir() / "plain", "");
        EXPECT_FALSE(Utils::RemoveFolder(Dir() / "plain", false, &error));
        EXPECT_EQ(L"path " + W(Dir() / "plain") + L" is not directory", error);
    }

    TEST_F(FileSystemTest, ClearFilesInFolderTouchesOnlyAcceptedFiles)
    {
        const fs::path folder = Dir() / "c";
        // This folder's name passes the filter below, yet it must survive with its content: the
        // helper removes files directly in the folder and does not descend.
        fs::create_directories(folder / "sub.log");
        WriteFile(folder / "sub.log" / "inner.log", "");
        WriteFile(folder / "a.log", "");
        WriteFile(folder / "b.txt", "");
        std::wstring error = L"x";
        EXPECT_TRUE(Utils::ClearFilesInFolder(
            folder, [](const fs::path& p) { return p.extension() == ".log"; }, &error));
        EXPECT_EQ(L"", error);
        EXPECT_FALSE(fs::exists(folder / "a.log"));
        EXPECT_TRUE(fs::exists(folder / "b.txt"));
        EXPECT_TRUE(fs::exists(folder / "sub.log" / "inner.log"));

        EXPECT_FALSE(Utils::ClearFilesInFolder(Dir() / "none", [](const fs::path&) { return true; }, &error));
        EXPECT_EQ(L"path " + W(Dir() / "none") + L" doesn't exist", error);
    }

    TEST_F(FileSystemTest, RegularFilesAndCopies)
    {
        // An empty path gives false without touching the string, while a missing path and a folder
        // each write their own text.
        std::wstring error = L"untouched";
        EXPECT_FALSE(Utils::IsRegularFile(fs::path(), &error));
        EXPECT_EQ(L"untouched", error);
        EXPECT_FALSE(Utils::IsRegularFile(Dir() / "none", &error));
        EXPECT_EQ(W(Dir() / "none") + L" does not exist.", error);
        EXPECT_FALSE(Utils::IsRegularFile(Dir(), &error));
        EXPECT_EQ(W(Dir()) + L" is not a regular file.", error);

        const fs::path src = Dir() / "src.bin";
        WriteFile(src, "abc");
        EXPECT_TRUE(Utils::IsRegularFile(src));
        EXPECT_TRUE(Utils::CopyFile(src, Dir() / "dst.bin", false, &error));
        EXPECT_EQ("abc", Utils::ReadWholeFile(Dir() / "dst.bin"));
        // Changing the source makes a later copy visible: "abc" in the destination means it was
        // left alone, "new" means it was replaced.
        WriteFile(src, "new");
        EXPECT_FALSE(Utils::CopyFile(src, Dir() / "dst.bin", false, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(Utils::CopyFile(src, Dir() / "dst.bin", true, &error));
        EXPECT_EQ("new", Utils::ReadWholeFile(Dir() / "dst.bin"));

        fs::create_directories(Dir() / "to");
        // The destination is the folder plus the source's file name, and CopyFileToDirectory below
        // writes to that same path.
        EXPECT_EQ(Dir() / "to" / "src.bin", Utils::MakeDestinationName(src, Dir() / "to"));
        EXPECT_TRUE(Utils::CopyFileToDirectory(src, Dir() / "to", false));
        EXPECT_EQ("new", Utils::ReadWholeFile(Dir() / "to" / "src.bin"));
    }

    // Paths and wide text meet as UTF-8 whatever the locale, and never throw: a name that is not
    // UTF-8 (bytes from a directory listing or a command line) still gets its error text.
    TEST_F(FileSystemTest, PathsAndWideTextMeetAsUtf8)
    {
        // The two literals spell the same name. For example, the bytes D0 B6 carry the bits 0x10
        // and 0x36, and 0x10 * 64 + 0x36 is 0x436, the first letter of the wide form.
        const std::string utf8 = "/x/\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.log";
        const std::wstring wide = L"/x/\u0436\u0443\u0440\u043D\u0430\u043B.log";
        EXPECT_EQ(utf8, Utils::PathFromWstring(wide).string());
        EXPECT_EQ(wide, Utils::PathToWstring(fs::path(utf8)));
        // U+1F600 lies above U+FFFF and takes four bytes in UTF-8, so the round trip covers more
        // than the two-byte letters above.
        EXPECT_EQ(L"a\U0001F600", Utils::PathToWstring(Utils::PathFromWstring(L"a\U0001F600")));

        // The byte FF cannot occur in UTF-8, so it turns into one U+FFFD and its neighbours are
        // kept. The literal is split because "b" is a hex digit and would otherwise become part of
        // the escape.
        EXPECT_EQ(L"a\uFFFDb", Utils::PathToWstring(fs::path("a\xFF" "b")));
        // D800 alone is half of a surrogate pair and not a character, so it is written as EF BF
        // BD, the UTF-8 form of U+FFFD.
        EXPECT_EQ("a\xEF\xBF\xBD", Utils::PathFromWstring(std::wstring{L'a', static_cast<wchar_t>(0xD800)}).string());
        EXPECT_EQ(L"", Utils::PathToWstring(fs::path()));

        // Linux file names are plain bytes, so this one can exist on disk. Only the error text
        // gets the replacement character; the file operations below must still use the original
        // bytes to find the file.
        const fs::path notUtf8 = Dir() / "bad\xFF" "name";
        std::wstring error;
        EXPECT_FALSE(Utils::IsRegularFile(notUtf8, &error));
        EXPECT_EQ(Utils::PathToWstring(Dir()) + L"/bad\uFFFDname does not exist.", error);
        WriteFile(notUtf8, "x");
        EXPECT_TRUE(Utils::RemoveFile(notUtf8, &error));
        EXPECT_FALSE(fs::exists(notUtf8));
    }

    TEST_F(FileSystemTest, CopyRecursive)
    {
        const fs::path from = Dir() / "from";
        // The empty folder proves that directories are copied for their own sake and not merely as
        // parents of files.
        fs::create_directories(from / "a" / "empty");
        WriteFile(from / "a" / "f", "1");
        WriteFile(from / "g", "2");
        EXPECT_TRUE(Utils::CopyRecursive(from, Dir() / "to"));
        EXPECT_EQ("1", Utils::ReadWholeFile(Dir() / "to" / "a" / "f"));
        EXPECT_EQ("2", Utils::ReadWholeFile(Dir() / "to" / "g"));
        EXPECT_TRUE(fs::is_directory(Dir() / "to" / "a" / "empty"));
        EXPECT_FALSE(Utils::CopyRecursive(from, Dir() / "to"));  // destination exists
        EXPECT_FALSE(Utils::CopyRecursive(Dir() / "none", Dir() / "to2"));
    }

    TEST_F(FileSystemTest, DiskSpaceAndSizes)
    {
        const boost::optional<std::uint64_t> free = Utils::GetDiskFreeSpaceBytes(Dir());
        // The value is dereferenced below, so the test has to stop here if the query failed.
        ASSERT_TRUE(free);
        EXPECT_FALSE(Utils::GetDiskFreeSpaceBytes(Dir() / "none" / "deeper"));
        EXPECT_FALSE(Utils::IsLowDiskSpace(Dir() / "none" / "deeper", 1024));  // failed query
        // Far above what is free: other processes write and delete files meanwhile.
        EXPECT_TRUE(Utils::IsLowDiskSpace(Dir(), *free / 1024 + (std::uint64_t(1) << 30)));
        // The threshold counts units of 1024 bytes, which is why the call above divides the byte
        // count and why its extra 1 << 30 units amount to 1 TiB. No amount of free space lies
        // below 0.
        EXPECT_FALSE(Utils::IsLowDiskSpace(Dir(), 0));

        WriteFile(Dir() / "a", "12345");
        WriteFile(Dir() / "b", "123");
        // 5 + 3 bytes give 8. A missing file in the list yields no value at all rather than the
        // partial sum of 5.
        EXPECT_EQ(8u, *Utils::GetFilesSize({Dir() / "a", Dir() / "b"}));
        EXPECT_FALSE(Utils::GetFilesSize({Dir() / "a", Dir() / "c"}));
    }

    TEST_F(FileSystemTest, FileSaveAndRead)
    {
        // The explicit length keeps the null byte and the "b" after it; without it the string
        // would end at "a".
        const std::string data("a\0b", 3);
        // Neither "new" nor "deep" exists yet, so the save has to create the parent folders.
        const fs::path file = Dir() / "new" / "deep" / "f.bin";
        EXPECT_TRUE(Utils::FileSave(file, data.data(), data.size(), false));
        EXPECT_EQ(data, Utils::ReadWholeFile(file));
        EXPECT_FALSE(Utils::FileSave(file, "zz", 2, false));
        EXPECT_EQ(data, Utils::ReadWholeFile(file));
        // "zz" is shorter than the old three bytes, so equality also shows that no old tail
        // remains.
        EXPECT_TRUE(Utils::FileSave(file, "zz", 2, true));
        EXPECT_EQ("zz", Utils::ReadWholeFile(file));

        TestSupport::CurrentDirScope cwd(Dir());
        // A name without a parent folder is refused even with replacement allowed. The next check
        // looks in Dir(), where a relative name would resolve.
        EXPECT_FALSE(Utils::FileSave("bare.bin", "x", 1, true));
        EXPECT_FALSE(fs::exists(Dir() / "bare.bin"));
        // A missing file reads as empty text, so the result alone cannot tell it from an empty
        // file.
        EXPECT_EQ("", Utils::ReadWholeFile(Dir() / "missing"));
    }

    TEST_F(FileSystemTest, FileLocalTimeIsTheLastWriteTime)
    {
        WriteFile(Dir() / "t", "");
        fs::last_write_time(Dir() / "t", 1000000000);
        std::time_t t = 1000000000;
        std::tm local{};
        // The expected value is built in the machine's own time zone, so the test holds whatever
        // that zone is.
        localtime_r(&t, &local);
        EXPECT_EQ(boost::posix_time::ptime_from_tm(local), Utils::FileLocalTime(Dir() / "t"));
        EXPECT_THROW(Utils::FileLocalTime(Dir() / "none"), fs::filesystem_error);
    }

    // Death tests re-run the test in a child that never returns, so they use no scratch folder.
    TEST(FileSystemAssertions, CallersErrorsEndTheProcess)
    {
        // This path exists and is not empty, so it passes the emptiness checks, but it is not a
        // directory.
        const fs::path notAFolder("/dev/null");
        // The patterns match the text of the asserted expression, spacing included, so rewording
        // an assertion in a helper means changing its pattern here.
        EXPECT_EXIT(Utils::RemoveFile(fs::path()), testing::KilledBySignal(SIGTERM), "!filePath.empty\\(\\)");
        EXPECT_EXIT(Utils::ClearFolder(notAFolder), testing::KilledBySignal(SIGTERM),
                    "boost::filesystem::is_directory\\(path, ec\\)");
        EXPECT_EXIT(Utils::ClearFilesInFolder(notAFolder, [](const fs::path&) { return true; }),
                    testing::KilledBySignal(SIGTERM), "boost::filesystem::is_directory\\( path, ec \\)");
        // The folder is a real one, so that the empty filter function is the check that fails.
        EXPECT_EXIT(Utils::ClearFilesInFolder("/tmp", boost::function<bool(const fs::path&)>()),
                    testing::KilledBySignal(SIGTERM), "checkFn");
        EXPECT_EXIT(Utils::CopyFileToDirectory(notAFolder, fs::path(), false), testing::KilledBySignal(SIGTERM),
                    "!dirTo.empty\\(\\)");
        EXPECT_EXIT(Utils::CopyFile(fs::path(), notAFolder, false), testing::KilledBySignal(SIGTERM),
                    "!fileFrom.empty\\(\\)");
    }

    TEST(FileSystemPaths, IsSubpath)
    {
        struct Case
        {
            const char* base;
            const char* path;
            bool expected;
        };
        // Equal paths count as a subpath, a base deeper than the path does not, a relative base
        // does not match an absolute path, and the root contains the absolute path given.
        const Case cases[] = {
            {"/a/b", "/a/b/c", true}, {"/a/b/c", "/a/b/c", true}, {"/a/bc", "/a/b/c", false},
            {"a/b", "/a/b/c", false}, {"/a/b", "/a", false},       {"/", "/x/y", true},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.expected, Utils::IsSubpath(c.base, c.path)) << c.base << " " << c.path;
        }
    }

    TEST(FileSystemPaths, PathNormalisesResourcesAndFileUrls)
    {
        struct Case
        {
            const char* in;
            const char* text;
            bool resource;
        };
        const Case cases[] = {
            {"qrc:///img/a.png", ":/img/a.png", true},
            {"file:///tmp/a.txt", "/tmp/a.txt", false},
            {"QRC:///x", "QRC:///x", false},
            {"/plain/path", "/plain/path", false},
        };
        for (const Case& c : cases)
        {
            const Utils::Path path{QString::fromUtf8(c.in)};
            EXPECT_EQ(QString::fromUtf8(c.text), path.Text()) << c.in;
            EXPECT_EQ(c.resource, path.IsResource()) << c.in;
        }
        EXPECT_EQ(fs::path("/tmp/a.txt"), Utils::Path(fs::path("file:///tmp/a.txt")).GetPath());
    }

    TEST_F(FileSystemTest, LockedFileInfoNeverRunsTheTool)
    {
        // Must be in place before the expected tool path is read from ExeName on the next line.
        const TestSupport::ExeNameScope exe({fs::canonical("/proc/self/exe").string()});
        const fs::path tool = fs::path(Utils::ExeName::Instance().m_exeName).parent_path() / "handle.exe";

        // The file is checked before the tool, so a missing file is what gets reported although
        // the tool is absent too.
        EXPECT_EQ("Specified filename " + (Dir() / "none").string() + " does not exist.",
                  Utils::LockedFileInfo(Dir() / "none"));
        WriteFile(Dir() / "held", "");
        EXPECT_EQ("Could not find " + tool.string() + " file.", Utils::LockedFileInfo(Dir() / "held"));
    }

    TEST_F(FileSystemTest, CompressedFileIsOneGzipMember)
    {
        std::string content;
        for (int i = 0; i < 5000; ++i)
        {
            content += "line " + std::to_string(i) + "\n";
        }
        WriteFile(Dir() / "in.txt", content);
        Utils::CompressedFile file((Dir() / "in.txt").wstring(), (Dir() / "out.gz").wstring());
        file.MakeDest(true);
        EXPECT_TRUE(file.Flag());
        const std::string gz = Utils::ReadWholeFile(Dir() / "out.gz");
        // The fixed part of a gzip header takes 10 bytes; stopping here keeps the reads below
        // inside the string.
        ASSERT_GE(gz.size(), 10u);
        EXPECT_EQ('\x1f', gz[0]);
        EXPECT_EQ('\x8b', gz[1]);
        // With a zero time in bytes 4 to 7, the header does not depend on when the file was
        // compressed.
        EXPECT_EQ(std::string(4, '\0'), gz.substr(4, 4));  // modification time 0
        EXPECT_EQ(content, Utils::decompress_gzip(gz));

        // Constructing with a missing source is accepted; the exception comes from MakeDest.
        Utils::CompressedFile missing((Dir() / "none").wstring(), (Dir() / "o.gz").wstring());
        EXPECT_THROW(missing.MakeDest(false), RUV::Exception);
    }
}  // namespace
