/*
 * The first group of tests checks how UpdateEnvByLaunchPath adds the parent directories of files
 * to a path list variable, working on QProcessEnvironment values handed in and returned. The
 * second group checks how GetEnv and GetEnvDump read the process's own environment, either from a
 * block swapped in for the test or through setenv. That second group changes process-wide state,
 * so it must not run beside other threads that use the environment.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "Utils/Environment.h"
#include "Utils/StringUtils.h"
#include "TestSupport/ScratchDir.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace
{
    namespace fs = boost::filesystem;

    // OTHER is a bystander that shows whether an update disturbs unrelated variables.
    QProcessEnvironment EnvWith(const QString& value)
    {
        QProcessEnvironment env;
        env.insert("OTHER", "x");
        env.insert("LD_LIBRARY_PATH", value);
        return env;
    }

    TEST(UpdateEnvByLaunchPathTest, AppendsMissingParentDirectoriesInSortedOrder)
    {
        // The files do not exist, so their parents are taken as written.
        struct Case
        {
            QString value;
            std::vector<fs::path> files;
            QString expected;
        };
        // In the first case the parents are /c, /c and /b: /b is already listed and /c is added
        // once, giving "/a:/b:/c". In the second, the empty item at the end of "/a:" stays last,
        // so /c and /z go in before it.
        const Case cases[] = {
            {"/a:/b", {"/c/f1", "/c/f2", "/b/f3"}, "/a:/b:/c"},
            {"/a:", {"/z/f", "/c/f"}, "/a:/c:/z:"},
            {"/a", {"/z/f", "/c/f", "/m/f"}, "/a:/c:/m:/z"},
            {"/a::/b", {"/b/f"}, "/a::/b"},
            // Only the exact spelling counts as already named.
            {"/a/", {"/a/f"}, "/a/:/a"},
            {"/a", {}, "/a"},
            // No parent directory: an empty item would name the child's current directory.
            {"/a", {"no-such-file-in-cwd"}, "/a"},
            {"/a:", {"no-such-file-in-cwd", "/c/f"}, "/a:/c:"},
        };
        for (const Case& c : cases)
        {
            const QProcessEnvironment result =
                Utils::UpdateEnvByLaunchPath("LD_LIBRARY_PATH", c.files, EnvWith(c.value));
            EXPECT_EQ(c.expected, result.value("LD_LIBRARY_PATH")) << c.value.toStdString();
            EXPECT_EQ("x", result.value("OTHER"));
        }
    }

    TEST(UpdateEnvByLaunchPathTest, UnsetOrEmptyVariableIsLeftAlone)
    {
        QProcessEnvironment unset;
        unset.insert("OTHER", "x");
        // Comparing whole environments also proves that an unset variable stays absent instead of
        // being created with /c.
        EXPECT_EQ(unset, Utils::UpdateEnvByLaunchPath("LD_LIBRARY_PATH", {"/c/f"}, unset));
        const QProcessEnvironment empty = EnvWith("");
        EXPECT_EQ(empty, Utils::UpdateEnvByLaunchPath("LD_LIBRARY_PATH", {"/c/f"}, empty));
    }

    TEST(UpdateEnvByLaunchPathTest, NameThatCannotNameAVariableIsLeftAlone)
    {
        QProcessEnvironment env = EnvWith("/a");
        // These two odd entries give a lookup by such a name something to find, so the call can't
        // pass merely because the variable is unset.
        env.insert("", "/e");
        env.insert("LD_LIBRARY_PATH=X", "/x");
        for (const char* name : {"", "LD_LIBRARY_PATH=X", "="})
            EXPECT_EQ(env, Utils::UpdateEnvByLaunchPath(name, {"/c/f"}, env)) << name;
    }

    TEST(UpdateEnvByLaunchPathTest, ExistingFilesAreMadeCanonical)
    {
        const TestSupport::ScratchDir scratch("env");
        const fs::path& dir = scratch.Path();
        fs::create_directories(dir / "real");
        fs::ofstream(dir / "real" / "engine") << "x";
        fs::create_directory_symlink(dir / "real", dir / "link");
        const TestSupport::CurrentDirScope cwd(dir);

        // One file is absolute and the other relative, which is why the current directory is set
        // first. Following link leads to real, so both parents resolve to the same directory and
        // it is added once.
        const QProcessEnvironment result = Utils::UpdateEnvByLaunchPath(
            "LD_LIBRARY_PATH", {dir / "link" / "engine", "link/../real/engine"}, EnvWith("/a"));
        EXPECT_EQ(QString::fromStdString("/a:" + (dir / "real").string()),
                  result.value("LD_LIBRARY_PATH"));
    }

    // Replaces the process environment block for the life of the object.
    class FakeEnvironBlock
    {
    public:
        explicit FakeEnvironBlock(std::vector<std::string> entries) : m_entries(std::move(entries))
        {
            // The block points into the strings owned by m_entries, so that vector must not change
            // after this loop. The null pointer added afterwards marks the end for readers of
            // environ.
            for (auto& entry : m_entries)
                m_block.push_back(&entry[0]);
            m_block.push_back(nullptr);
            m_saved = environ;
            environ = m_block.data();
        }
        // Puts back the block found at construction, so nested objects must end in reverse order.
        ~FakeEnvironBlock() { environ = m_saved; }

    private:
        std::vector<std::string> m_entries;
        std::vector<char*> m_block;
        char** m_saved;
    };

    TEST(GetEnvTest, ReadsTheEnvironmentBlock)
    {
        FakeEnvironBlock block({"B=2", "NOEQUALS", "A=x=y", "EMPTY=", "B=3"});
        // A name ends at the first equals sign, so A keeps "x=y". The entry without one is left
        // out, and the later B wins.
        const Utils::EnvMap expected{{L"A", L"x=y"}, {L"B", L"3"}, {L"EMPTY", L""}};
        EXPECT_EQ(expected, Utils::GetEnv());
        EXPECT_EQ(L"A=x=y\nB=3\nEMPTY=\n", Utils::GetEnvDump(false));
        // The raw dump keeps block order, the duplicate B and the entry without an equals sign,
        // while the other dump above is sorted and matches the map.
        EXPECT_EQ(L"B=2\nNOEQUALS\nA=x=y\nEMPTY=\nB=3\n", Utils::GetEnvDump(true));

        // "A=x" is no variable's name, though the block holds "A=x=y".
        for (const char* name : {"A=x", "", "="})
            EXPECT_EQ(Utils::EnvVariable(Utils::LocaleStringToUnicode(name), L""), Utils::GetEnv(name))
                << name;
        EXPECT_EQ(Utils::EnvVariable(L"A", L"x=y"), Utils::GetEnv("A"));
    }

    TEST(GetEnvTest, OneVariable)
    {
        ::setenv("OX_ENV_TEST", "some value", 1);
        ::unsetenv("OX_ENV_TEST_UNSET");
        EXPECT_EQ(Utils::EnvVariable(L"OX_ENV_TEST", L"some value"), Utils::GetEnv("OX_ENV_TEST"));
        EXPECT_EQ(Utils::EnvVariable(L"OX_ENV_TEST", L"some value"),
                  Utils::GetEnv(std::wstring(L"OX_ENV_TEST")));
        // An unset variable gives its name with an empty value, so the result does not tell unset
        // from empty.
        EXPECT_EQ(Utils::EnvVariable(L"OX_ENV_TEST_UNSET", L""), Utils::GetEnv("OX_ENV_TEST_UNSET"));
        ::unsetenv("OX_ENV_TEST");
    }
}  // namespace
