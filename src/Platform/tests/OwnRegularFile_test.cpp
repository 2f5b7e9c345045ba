/*
 * Exercises OpenOwnRegularFile in its three modes, first on names already taken by a file, link,
 * FIFO or folder, then on free names. The first test crosses modes and entries, gives each pair a
 * fresh folder with a victim file, and checks errno or the written result, then that the victim is
 * untouched. The second looks at the descriptor's flags and the file mode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Platform/OwnRegularFile.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/FileSystem.h"

namespace OwnRegularFileTests
{
    namespace fs = boost::filesystem;
    using Platform::OwnFileOpen;

    const char* ModeName(OwnFileOpen how)
    {
        return how == OwnFileOpen::New ? "New" : how == OwnFileOpen::Truncate ? "Truncate" : "Append";
    }

    // An entry put under the name before the open, by us or by someone else.
    struct Planted
    {
        const char* name;
        // Makes the entry at path; victim is a file of someone else's that holds "victim".
        std::function<void(const fs::path& path, const fs::path& victim)> make;
        // errno for Truncate and Append; 0: the entry is taken. New always gives EEXIST.
        int error;
        // What the file holds after "new" is written, for Truncate and Append.
        const char* truncated;
        // Rows with an error leave both texts out, so they are null; they are read only where the
        // open is expected to succeed.
        const char* appended;
    };

    TEST(OwnRegularFile, OnlyAFileOfOursIsTakenAndNothingElseIsTouched)
    {
        // The victim is made by the test itself, so its owner can't tell the hard link apart from
        // our own file; yet it must be refused with EPERM.
        const Planted cases[] = {
            {"our file", [](const fs::path& p, const fs::path&) { TestSupport::WriteFile(p, "old"); }, 0, "new",
             "oldnew"},
            {"our file readable by others",
             [](const fs::path& p, const fs::path&) {
                 TestSupport::WriteFile(p, "old");
                 ::chmod(p.c_str(), 0644);
             },
             0, "new", "oldnew"},
            {"symbolic link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }, ELOOP},
            {"dangling link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v.string() + ".x", p); },
             ELOOP},
            {"hard link", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }, EPERM},
            // Without a reader the open must not wait for one.
            {"FIFO", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }, ENXIO},
            {"folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, EISDIR},
        };
        for (const OwnFileOpen how : {OwnFileOpen::New, OwnFileOpen::Truncate, OwnFileOpen::Append})
        {
            for (const Planted& c : cases)
            {
                SCOPED_TRACE(std::string(ModeName(how)) + ", " + c.name);
                TestSupport::ScratchDir dir("ownfile");
                const fs::path path = dir.Path() / "file";
                const fs::path victim = dir.Path() / "victim";
                TestSupport::WriteFile(victim, "victim");
                c.make(path, victim);

                // Cleared so that a value left by the setup can't pass for the open's error.
                errno = 0;
                Platform::OwnFile file = Platform::OpenOwnRegularFile(path.c_str(), how);
                const int expected = how == OwnFileOpen::New ? EEXIST : c.error;
                if (expected != 0)
                {
                    EXPECT_FALSE(file);
                    EXPECT_EQ(expected, errno);
                }
                else
                {
                    ASSERT_TRUE(file);
                    EXPECT_FALSE(file.Created());
                    // Tells of the file before the open: it held "old", so the answer is false
                    // even after Truncate has emptied it.
                    EXPECT_FALSE(file.HeldNothing());
                    ASSERT_EQ(3, ::write(file.Fd(), "new", 3));
                    file.Close();
                    EXPECT_EQ(how == OwnFileOpen::Truncate ? c.truncated : c.appended, Utils::ReadWholeFile(path));
                    struct stat st{};
                    ASSERT_EQ(0, ::stat(path.c_str(), &st));
                    // The mask drops the file type bits. The file that had mode 0644 must come
                    // back with 0600, so the open also narrows the rights of an existing file.
                    EXPECT_EQ(0600u, st.st_mode & 07777u);
                }
                EXPECT_EQ("victim", Utils::ReadWholeFile(victim));
                // Opening through the dangling link with leave to create would have made this
                // file.
                EXPECT_FALSE(fs::exists(victim.string() + ".x"));
            }
        }
    }

    TEST(OwnRegularFile, NewFileIsPrivateCloseOnExecAndBlocking)
    {
        for (const OwnFileOpen how : {OwnFileOpen::New, OwnFileOpen::Truncate, OwnFileOpen::Append})
        {
            SCOPED_TRACE(ModeName(how));
            TestSupport::ScratchDir dir("ownfile");
            const fs::path path = dir.Path() / "file";
            // Nothing has the name yet, so Truncate and Append create the file just as New does.
            Platform::OwnFile file = Platform::OpenOwnRegularFile(path.c_str(), how);
            ASSERT_TRUE(file);
            EXPECT_TRUE(file.Created());
            EXPECT_TRUE(file.HeldNothing());
            // Close-on-exec is a descriptor flag, read with F_GETFD; the status flags below need
            // F_GETFL.
            EXPECT_NE(0, ::fcntl(file.Fd(), F_GETFD) & FD_CLOEXEC);
            const int flags = ::fcntl(file.Fd(), F_GETFL);
            // The FIFO row needs an open that does not wait, but the caller must get a descriptor
            // that blocks as usual.
            EXPECT_EQ(0, flags & O_NONBLOCK);
            EXPECT_EQ(how == OwnFileOpen::Append, (flags & O_APPEND) != 0);
            struct stat st{};
            ASSERT_EQ(0, ::fstat(file.Fd(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777u);

            // Given away, the descriptor outlives the object.
            const int fd = file.Release();
            EXPECT_FALSE(file);
            // A result of 0 shows that the descriptor was still open; after Release, closing it is
            // the caller's duty.
            EXPECT_EQ(0, ::close(fd));
        }
    }
}  // namespace OwnRegularFileTests
