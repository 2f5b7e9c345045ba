#include "AppUtils/ConfigKeys.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/CfgExtensions.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/IniFile.h"

namespace
{
    using AppUtils::UnknownConfigKey;

    // "key@line" or "key@line->nearest" per unknown key of the file, against the catalogue's items
    // and one item of an extension section.
    std::vector<std::string> Unknown(const std::string& bytes)
    {
        TestSupport::ScratchDir dir("config-keys");
        const std::string path = (dir.Path() / "config.ini").string();
        std::ofstream(path, std::ios::binary) << bytes;
        AppUtils::CfgExtensions registry;
        const AppUtils::AppConfig config(AppUtils::AppConfigParams(L"", dir.Path().string(), false), registry);
        std::vector<AppUtils::AppConfigItem> items = config.Items();
        items.push_back(AppUtils::MakeConfigItem(std::make_shared<int>(0), "m_pelVdiTransportType", ""));
        Utils::QtIniFile file;
        file.LoadFile(QString::fromStdString(path), "Windows-1251", Utils::IniFileConfig());
        std::vector<std::string> found;
        for (const UnknownConfigKey& unknown : AppUtils::FindUnknownConfigKeys(*file.Section(0), items))
        {
            found.push_back(unknown.key + "@" + std::to_string(unknown.line) +
                            (unknown.nearest.empty() ? "" : "->" + unknown.nearest));
        }
        return found;
    }

    TEST(ConfigKeys, MisspelledKeysAreNamedWithTheNearestKnownKey)
    {
        struct Case
        {
            std::string file;
            std::vector<std::string> unknown;
        };
        const Case cases[] = {
            // Known: options, extension items, raw keys, secrets.
            {"MaxLogsFiles = 5\nPelVdiTransportType = Tcp\nOxWebSockPeerCheck = 0\nPluginDelayMs = 1\n"
             "PlatformPassword = x\n",
             {}},
            // A letter left out, added, replaced, two swapped; lines counted from 0, comments too.
            {"// c\nMaxLogsFile = 5\n\nPelVdiTransprtType = Tcp\nLogToCoutt = 1\nWinMinWidht = 3\n"
             "OxWebSockPeerCheek = 0\n",
             {"MaxLogsFile@1->MaxLogsFiles", "PelVdiTransprtType@3->PelVdiTransportType",
              "LogToCoutt@4->LogToCout", "WinMinWidht@5->WinMinWidth", "OxWebSockPeerCheek@6->OxWebSockPeerCheck"}},
            // Letter case counts in a key: the same letters are the nearest of all.
            {"logtofile = x\nMAXLOGSFILES = 1\n", {"logtofile@0->LogToFile", "MAXLOGSFILES@1->MaxLogsFiles"}},
            // A misspelled secret is named by its key alone, as any other.
            {"PlatformPasword = x\n", {"PlatformPasword@0->PlatformPassword"}},
            // Nothing close: the key alone. A short key is close only to the same letters.
            {"Foo = 1\nLgo = 1\nSomethingElseEntirely = 2\n",
             {"Foo@0", "Lgo@1", "SomethingElseEntirely@2"}},
            // A line without "=" is a key of its own, close to the key it begins with.
            {"PelVdiTransportType Tcp\n", {"PelVdiTransportType Tcp@0->PelVdiTransportType"}},
            // A key far longer than any known one is compared with none of them.
            {std::string(100000, 'x') + " = 1\n", {std::string(100000, 'x') + "@0"}},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.unknown, Unknown(c.file)) << c.file.substr(0, 200);
        }
    }
}  // namespace
