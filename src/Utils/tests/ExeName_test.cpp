#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "TestSupport/ExeNameScope.h"
#include "Utils/ExeName.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    std::vector<std::string> ToVector(const Utils::ExeName::CmdLine& line)
    {
        EXPECT_EQ(nullptr, line.argv[line.argc]);
        return std::vector<std::string>(line.argv, line.argv + line.argc);
    }

    // Builds a mutable argv over texts that outlive it.
    class Args
    {
    public:
        explicit Args(std::vector<std::string> texts) : m_texts(std::move(texts))
        {
            for (auto& text : m_texts)
                m_argv.push_back(&text[0]);
            m_argv.push_back(nullptr);
        }
        int argc() const { return static_cast<int>(m_texts.size()); }
        char** argv() { return m_argv.data(); }

    private:
        std::vector<std::string> m_texts;
        std::vector<char*> m_argv;
    };

    // A folder with an executable "real_prog", a symbolic link "prog" to it and a file named "}",
    // made the current directory for the test.
    class ExeNameTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            Touch(m_dir / "real_prog");
            Touch(m_dir / "}");
            fs::create_symlink(m_dir / "real_prog", m_dir / "prog");
        }

        static void Touch(const fs::path& path) { fs::ofstream(path) << "x"; }

        std::string Prog() const { return (m_dir / "prog").string(); }

        TestSupport::ScratchDir m_scratch{"exename"};
        const fs::path m_dir = m_scratch.Path();
        TestSupport::CurrentDirScope m_cwd{m_dir};
    };

    TEST_F(ExeNameTest, SplitsTheCommandLineAtTheMarkers)
    {
        using Texts = std::vector<std::string>;
        struct Case
        {
            Texts args;  // after the program path
            Texts main;
            Texts splitted;
        };
        const Case cases[] = {
            {{}, {}, {}},
            {{"a", "b", "{", "c", "d"}, {"a", "b"}, {"c", "d"}},
            {{"c", "d", "}", "a", "b"}, {"a", "b"}, {"c", "d"}},
            // With a close marker present, "{" is an ordinary argument.
            {{"x", "{", "y", "}", "z"}, {"z"}, {"x", "{", "y"}},
            {{"a", "{"}, {"a"}, {}},
            {{"{", "{x", "{ "}, {}, {"{x", "{ "}},
            // Only the first marker splits: a repeated one, from whoever started the process,
            // is an ordinary argument.
            {{"a", "}", "b", "}", "c"}, {"b", "}", "c"}, {"a"}},
            {{"}", "}"}, {"}"}, {}},
            {{"a", "{", "b", "{", "c"}, {"a"}, {"b", "{", "c"}},
            // No argument text is lost from the raw set (it once split at a text thought unique).
            {{"NeverFindThisString...", "{", "x"}, {"NeverFindThisString..."}, {"x"}},
        };
        for (const Case& c : cases)
        {
            Texts all{Prog()};
            all.insert(all.end(), c.args.begin(), c.args.end());
            Args args(all);
            Utils::ExeName name(args.argc(), args.argv(), "{", "}");

            Texts main{Prog()}, splitted{Prog()};
            main.insert(main.end(), c.main.begin(), c.main.end());
            splitted.insert(splitted.end(), c.splitted.begin(), c.splitted.end());
            EXPECT_EQ(main, ToVector(name.main));
            EXPECT_EQ(splitted, ToVector(name.splitted));
            EXPECT_EQ(all, ToVector(name.raw));
        }
    }

    // The program path "}" neither splits nor counts as a close marker: the arguments stay main.
    TEST_F(ExeNameTest, ProgramPathEqualToAMarkerIsNeverOne)
    {
        Args args({"}", "a", "b"});
        Utils::ExeName name(args.argc(), args.argv(), "{", "}");
        EXPECT_EQ((std::vector<std::string>{"}", "a", "b"}), ToVector(name.main));
        EXPECT_EQ(std::vector<std::string>{"}"}, ToVector(name.splitted));
        EXPECT_EQ((m_dir / "}").string(), name.m_exeName);

        Args open({"}", "a", "{", "b"});
        Utils::ExeName openName(open.argc(), open.argv(), "{", "}");
        EXPECT_EQ((std::vector<std::string>{"}", "a"}), ToVector(openName.main));
        EXPECT_EQ((std::vector<std::string>{"}", "b"}), ToVector(openName.splitted));
    }

    TEST_F(ExeNameTest, ExecutablePath)
    {
        struct Case
        {
            std::string arg0;
            std::string expected;
        };
        const Case cases[] = {
            // An absolute path that exists is kept as written, links and all.
            {Prog(), Prog()},
            // A relative one is made canonical: links resolved.
            {"./prog", (m_dir / "real_prog").string()},
            {"  prog\t", (m_dir / "real_prog").string()},
            {"sub/../prog", (m_dir / "real_prog").string()},
        };
        fs::create_directory(m_dir / "sub");
        for (const Case& c : cases)
        {
            Args args({c.arg0});
            Utils::ExeName name(args.argc(), args.argv(), "{", "}");
            EXPECT_EQ(c.expected, name.m_exeName) << c.arg0;
            EXPECT_EQ(c.expected, name.m_exeNameRaw) << c.arg0;
        }
    }

    TEST_F(ExeNameTest, NameThatLeadsNowhereGivesTheRunningProgram)
    {
        fs::create_directory(m_dir / "sub");
        // A bare name found through PATH, a path gone since the start, or a folder (the starting
        // process chose argv[0]): the running file counts.
        const std::string running = fs::read_symlink("/proc/self/exe").string();
        const std::string folder = m_dir.string();
        for (const char* arg0 : {"missing", "/no/such/dir/prog", "", ".", "sub", folder.c_str()})
        {
            Args args({arg0});
            Utils::ExeName name(args.argc(), args.argv(), "{", "}");
            EXPECT_EQ(running, name.m_exeName) << arg0;
        }
    }

    TEST_F(ExeNameTest, InfoListsMainSplittedAndBinary)
    {
        Args args({Prog(), "-x"});
        Utils::ExeName name(args.argc(), args.argv(), "{", "}");
        const std::wstring prog = fs::path(Prog()).wstring();
        EXPECT_EQ(L"    main[2]: " + prog + L" -x \n" + L"splitted[1]: " + prog + L" \n" +
                      L"Binary: " + prog + L"\n",
                  name.Info());
    }

    TEST_F(ExeNameTest, InitMakesTheProcessWideRecord)
    {
        const TestSupport::ExeNameScope noRecord;
        Args args({Prog(), "a", "{", "b"});
        Utils::ExeName::Init(args.argc(), args.argv(), "{", "}");
        const Utils::ExeName& name = Utils::ExeName::Instance();
        EXPECT_EQ(Prog(), name.m_exeName);
        EXPECT_EQ((std::vector<std::string>{Prog(), "a"}), ToVector(name.main));
        EXPECT_EQ(&name, &Utils::ExeName::Instance());
    }

    // Death tests re-run the program, so they use its own path instead of a folder of their own.
    TEST(ExeNameDeathTest, MisuseIsAHardAssertion)
    {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        Args none({self});
        EXPECT_EXIT(Utils::ExeName(0, none.argv(), "{", "}"), testing::KilledBySignal(SIGTERM),
                    "argc >= 1");
        EXPECT_EXIT(Utils::ExeName::Instance(), testing::KilledBySignal(SIGTERM), "g_pExeName != 0");
        EXPECT_EXIT(
            {
                Utils::ExeName::Init(none.argc(), none.argv(), "{", "}");
                Utils::ExeName::Init(none.argc(), none.argv(), "{", "}");
            },
            testing::KilledBySignal(SIGTERM), "g_pExeName == 0");
    }
}  // namespace
