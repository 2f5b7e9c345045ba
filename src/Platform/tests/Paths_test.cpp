/*
 * Tests the path functions, the date change by script, RunProgram and the byte-order helpers. The
 * Paths fixture gives each of its tests a scratch folder and an EnvGuard, through which they set
 * HOME, TMPDIR and XDG_DATA_HOME; the old values return when the fixture is destroyed. For the
 * date change, a small shell script in the scratch folder records the arguments it got.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>

#include <QDateTime>
#include <QFile>
#include <QString>

#include "Platform/PlatformUtils.h"
#include "Platform/PosixImpl/PlatformPosixShared.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // Sets environment variables for one test and puts the old values back afterwards.
    class EnvGuard
    {
    public:
        // An empty optional marks a variable that did not exist, which must be unset again and not
        // left behind as an empty one.
        ~EnvGuard()
        {
            for (const auto& entry : m_saved)
            {
                if (entry.second)
                    ::setenv(entry.first.c_str(), entry.second->c_str(), 1);
                else
                    ::unsetenv(entry.first.c_str());
            }
        }

        // A null value unsets the variable. Only the first call for a name saves the old value, so
        // three changes of HOME in one test still end with the original.
        void Set(const std::string& name, const char* value)
        {
            if (m_saved.count(name) == 0)
            {
                const char* old = std::getenv(name.c_str());
                // Copied, since the text getenv points to may change with the next setenv.
                m_saved[name] = old != nullptr ? boost::optional<std::string>(old) : boost::none;
            }
            if (value != nullptr)
                ::setenv(name.c_str(), value, 1);
            else
                ::unsetenv(name.c_str());
        }

    private:
        std::map<std::string, boost::optional<std::string>> m_saved;
    };

    class Paths : public ::testing::Test
    {
    protected:
        QString Folder() const { return QFile::decodeName(m_dir.string().c_str()); }

        EnvGuard m_env;
        // A space in the folder name: the script path must reach the program as one argument.
        TestSupport::ScratchDir m_scratch{"paths test"};
        // Initialised from m_scratch, so it must stay declared after it.
        const fs::path m_dir = m_scratch.Path();
    };

    TEST_F(Paths, UserDirectoryPrefersHomeEvenWhenEmpty)
    {
        m_env.Set("HOME", "/home/someone else");
        EXPECT_EQ(fs::path("/home/someone else"), Platform::GetUserDirectory());

        // Set but empty counts as set: the result is an empty path, not the folder from the user
        // database.
        m_env.Set("HOME", "");
        EXPECT_EQ(fs::path(), Platform::GetUserDirectory());

        m_env.Set("HOME", nullptr);
        // With HOME unset the user database decides; a missing entry or folder gives an empty
        // path.
        const passwd* entry = ::getpwuid(::getuid());
        const fs::path expected = entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
        EXPECT_EQ(expected, Platform::GetUserDirectory());
    }

    TEST_F(Paths, StandardFoldersFollowQtLocations)
    {
        m_env.Set("TMPDIR", m_dir.string().c_str());
        EXPECT_EQ(m_dir, Platform::GetTempDirectory());

        const fs::path data = m_dir / "data";
        m_env.Set("XDG_DATA_HOME", data.string().c_str());
        EXPECT_EQ(data, Platform::GetRootAppDataDirectory());
    }

    TEST_F(Paths, ExecutablePathHooks)
    {
        EXPECT_EQ(L"/opt/caf\u00E9/bin/mediahost", Platform::PatchExecutivePath("/opt/caf\xC3\xA9/bin/mediahost"));
        EXPECT_EQ(L"", Platform::OwnExeName(L"/usr/bin/mediahost"));
        EXPECT_EQ('/', Platform::PathSeparator());
    }

    TEST_F(Paths, ChangeDateWithoutScriptThrows)
    {
        const QDateTime dt(QDate(2024, 3, 7), QTime(9, 5));
        try
        {
            Platform::detail::ChangeSystemDateTimeIn(Folder(), dt);
            FAIL() << "no exception";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(L"File not exists " + (Folder() + "/ChangeDate.sh").toStdWString(), e.Message());
        }
    }

    TEST_F(Paths, ChangeDateRunsScriptWithDateArgument)
    {
        const fs::path script = m_dir / "ChangeDate.sh";
        // The script writes its argument count and first argument to a file next to itself. The
        // stream is a temporary, so the script is complete and closed before it is run.
        std::ofstream(script.string()) << "#!/bin/sh\n"
                                          "printf '%s|%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args.txt\"\n";
        fs::permissions(script, fs::owner_all);

        Platform::detail::ChangeSystemDateTimeIn(Folder(), QDateTime(QDate(2024, 3, 7), QTime(21, 5)));

        std::ifstream in((m_dir / "args.txt").string());
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        // 7 March 2024, 21:05 becomes month 03, day 07, time 2105 and year 2024, joined into one
        // argument.
        EXPECT_EQ("1|030721052024", line);
    }

    TEST(PathsDeathTest, ChangeDateOfNullDateTimeIsAHardAssertion)
    {
        // The statement runs in a child process, which must die of SIGTERM with this text on its
        // error output; the parentheses are escaped for the regular expression.
        EXPECT_EXIT(Platform::detail::ChangeSystemDateTimeIn("/tmp", QDateTime()),
                    ::testing::KilledBySignal(SIGTERM), "!dt.isNull\\(\\)");
    }

    TEST(RunProgram, PassesArgumentsUnchangedAndReportsExitStatus)
    {
        using Platform::Posix::RunProgram;
        EXPECT_EQ(3, RunProgram({"sh", "-c", "exit 3"}));
        // The second "sh" becomes $0, so the text under test is $1. Had a shell read it on the
        // way, its substitutions would have been carried out.
        EXPECT_EQ(0, RunProgram({"sh", "-c", "test \"$1\" = 'a b; $(false) `x`' && test $# -eq 1", "sh",
                                 "a b; $(false) `x`"}));
        // -1 covers a program that can't be found, an empty list and a child ended by a signal.
        EXPECT_EQ(-1, RunProgram({"no-such-program-for-this-test"}));
        EXPECT_EQ(-1, RunProgram({}));
        EXPECT_EQ(-1, RunProgram({"sh", "-c", "kill -TERM $$"}));
    }

    TEST(ByteOrder, ReversesBytes)
    {
        EXPECT_EQ(0x44332211u, Platform::RevertBytesInDword(0x11223344u));
        EXPECT_EQ(0x000000FFu, Platform::RevertBytesInDword(0xFF000000u));
        EXPECT_EQ(0xB2A1u, Platform::RevertBytesInWord(0xA1B2u));
        EXPECT_EQ(0x00FFu, Platform::RevertBytesInWord(0xFF00u));
    }
}  // namespace
