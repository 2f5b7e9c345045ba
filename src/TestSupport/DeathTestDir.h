#pragma once

// A scratch folder that a death-test child shares with its parent, for checking what the child left
// on disk after it died.
//
// The thread-safe death-test style starts the test program again and runs the test body up to the
// death-test statement, so a plain ScratchDir would give the child a folder of its own. Here the
// parent makes the folder and names it in an environment variable, which the child inherits and
// takes over; only the parent removes it. One at a time per process.
//     TestSupport::DeathTestDir dir("crhook");
//     EXPECT_EXIT(WriteAndDie(dir.Path()), testing::KilledBySignal(SIGTERM), "");
//     EXPECT_TRUE(fs::exists(dir.Path() / "left-behind"));

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "TestSupport/ScratchDir.h"

namespace TestSupport
{
    class DeathTestDir
    {
    public:
        explicit DeathTestDir(const std::string& prefix)
        {
            if (const char* inherited = std::getenv(c_variable))
            {
                m_path = inherited;
                return;
            }
            m_own = std::make_unique<ScratchDir>(prefix);
            m_path = m_own->Path();
            ::setenv(c_variable, m_path.c_str(), 1);
        }
        ~DeathTestDir()
        {
            if (m_own)
                ::unsetenv(c_variable);
        }
        DeathTestDir(const DeathTestDir&) = delete;
        DeathTestDir& operator=(const DeathTestDir&) = delete;

        const boost::filesystem::path& Path() const { return m_path; }

    private:
        static constexpr const char* c_variable = "OX_TEST_DEATH_TEST_DIR";

        std::unique_ptr<ScratchDir> m_own;
        boost::filesystem::path m_path;
    };

    // For a death-test child whose exit code the parent checks: a failed check is written to
    // standard error and ends the child with exit code 1.
    inline void ChildCheck(bool ok, const char* what)
    {
        if (!ok)
        {
            std::cerr << "check failed: " << what << std::endl;
            std::_Exit(1);
        }
    }
}  // namespace TestSupport
