#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>

#include "Utils/DelayInit.h"

namespace
{
    const char* const c_scratchVar = "OX_TEST_SCRATCH_TMPDIR";

    // Every test program writes temporary files (the log root's early CSV file among them). They go
    // to a temporary folder of this run, which the program that made it removes at the end; death
    // test children and child processes inherit it and leave the removal to that program.
    class TempFolderScope
    {
    public:
        TempFolderScope()
        {
            if (std::getenv(c_scratchVar) != nullptr)
                return;
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/oxtest-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr)
                return;
            m_path = pattern;
            ::setenv("TMPDIR", m_path.c_str(), 1);
            ::setenv(c_scratchVar, m_path.c_str(), 1);
        }

        ~TempFolderScope()
        {
            if (m_path.empty())
                return;
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_path, ec);
        }

    private:
        std::string m_path;
    };

    // Made before every other static object of the program: some of them (the log root, made by a
    // module's static log node) already write their temporary file while they are constructed.
    TempFolderScope g_tempFolder __attribute__((init_priority(101)));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; the thread-safe style re-executes the test program so that
    // Qt's and our process-wide state start fresh in the child.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // As in a real process: the deferred initialisers run once on the main thread before any work,
    // so registries such as the thread names see "main" on the main thread.
    Utils::DelayInitHost::Inst().DoInit();
    return RUN_ALL_TESTS();
}
