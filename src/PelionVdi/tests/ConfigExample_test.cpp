// The example config.ini that `cmake --install` puts beside the plug-in and mediahost as
// config.ini.example (and as config.ini where there is none yet): installed (its component alone)
// into a folder of the test's, it loads with the configuration's own reader, changes nothing until
// an administrator edits it, and every key it names, set or shown in a comment, is one the plug-in
// or the media host reads.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/CfgExtensions.h"
#include "OxWebSock/PeerProcess.h"
#include "PelionVdi/Common/CfgParams.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"

// A named namespace: the test files of the program compile together in batches.
namespace ConfigExampleTests
{
    namespace fs = boost::filesystem;

    // The configuration of a folder's config.ini (defaults without one), with a registry of its own
    // that holds the media host's section.
    struct FolderConfig
    {
        explicit FolderConfig(const fs::path& dir) : config(AppUtils::AppConfigParams(L"", dir.string(), false), registry)
        {
        }

        AppUtils::CfgExtensions registry;
        PelionVdi::Common::CfgSection section{registry};
        AppUtils::AppConfig config;
    };

    // The keys of "Key = value" lines, set or commented out ("// Key = value").
    std::vector<std::string> NamedKeys(const std::string& text)
    {
        static const std::regex line(R"(^[ \t]*(?://[ \t]*)?([A-Za-z][A-Za-z0-9]*)[ \t]*=)");
        std::vector<std::string> keys;
        std::istringstream lines(text);
        std::string current;
        while (std::getline(lines, current))
        {
            std::smatch match;
            if (std::regex_search(current, match, line))
            {
                keys.push_back(match[1]);
            }
        }
        return keys;
    }

    class ConfigExampleTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            TestSupport::ChildProcess install(
                {OX_CMAKE_COMMAND, "--install", OX_BUILD_DIR, "--component", "Config", "--prefix", m_dir.Path().string()},
                true);
            ASSERT_TRUE(install.Started());
            std::string output;
            while (const auto line = install.ReadLine(60000))
            {
                output += *line + "\n";
            }
            const auto status = install.WaitExit(60000);
            ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
            m_text = ReadFile(m_dir.Path() / "config.ini.example");
            ASSERT_FALSE(m_text.empty()) << output;
            // A folder without config.ini gets the example as its config.ini: the folder's
            // configuration below is the example's.
            ASSERT_EQ(m_text, ReadFile(m_dir.Path() / "config.ini")) << output;
        }

        static std::string ReadFile(const fs::path& path)
        {
            std::ifstream file(path.string(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }

        TestSupport::ScratchDir m_dir{"configexample"};
        std::string m_text;
    };

    TEST_F(ConfigExampleTest, LoadsAndChangesNoDefault)
    {
        const FolderConfig example(m_dir.Path());
        TestSupport::ScratchDir empty("configexample-none");
        const FolderConfig defaults(empty.Path());
        const std::vector<AppUtils::AppConfigItem>& items = example.config.Items();
        ASSERT_EQ(defaults.config.Items().size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
        {
            EXPECT_EQ(defaults.config.Items()[i].getter(), items[i].getter()) << items[i].fileName;
        }
        const auto peerCheck = example.config.GetRawValue(OxWebSock::c_peerCheckKey);
        ASSERT_TRUE(peerCheck);
        EXPECT_TRUE(OxWebSock::details::PeerCheckOn(*peerCheck));
    }

    TEST_F(ConfigExampleTest, NamesOnlyKnownKeysAndEveryKeyAnAdministratorSets)
    {
        const FolderConfig example(m_dir.Path());
        std::set<std::string> known = {OxWebSock::c_peerCheckKey};
        for (const AppUtils::AppConfigItem& item : example.config.Items())
        {
            known.insert(item.fileName);
        }
        const std::vector<std::string> named = NamedKeys(m_text);
        for (const std::string& key : named)
        {
            EXPECT_EQ(1u, known.count(key)) << "unknown key " << key;
        }

        // The local link, the engine, the engine's WebSocket, logging, crash reports.
        const char* const c_adminKeys[] = {"PelVdiTransportType", "PelVdiJsExe",        "PelVdiJsArgs",
                                           "PelVdiJsMediaLogFolder", "PelVdiWebSocketListenPort", "OxWebSockPeerCheck",
                                           "LogToFile",           "LogNodes",           "MaxLogsFiles",
                                           "VdiCrashHookEnabled"};
        const std::set<std::string> namedSet(named.begin(), named.end());
        for (const char* key : c_adminKeys)
        {
            EXPECT_EQ(1u, namedSet.count(key)) << "the example does not name " << key;
        }
    }
}  // namespace ConfigExampleTests
