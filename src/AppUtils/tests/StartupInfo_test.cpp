#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/StartupInfo.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/ExeName.h"

namespace
{
    namespace fs = boost::filesystem;

    class StartupInfoTest : public testing::Test
    {
    protected:
        // The lines of the one Important record written by LogImportantInfo.
        std::vector<std::wstring> RecordLines(bool debugMode) const
        {
            const fs::path marker = m_dir.Path() / "debug.mode";
            if (debugMode)
            {
                // Opening the stream is enough to create the file; the temporary closes it at the
                // end of the statement.
                std::ofstream(marker.string()) << "";
            }
            else
            {
                fs::remove(marker);
            }
            // Must come after the marker changes and before logging, or an answer kept from an
            // earlier call could hide the change.
            AppUtils::detail::ResetDebugModeCache();

            const auto capture = OxLogV2Test::CaptureAll();
            AppUtils::LogImportantInfo();
            std::vector<std::wstring> records;
            for (const std::wstring& text : capture->m_texts)
            {
                // The prefix is 12 characters long, the number used both to compare it and to cut
                // it off.
                if (text.compare(0, 12, L"Important|R|") == 0)
                {
                    records.push_back(text.substr(12));
                }
            }
            EXPECT_EQ(1u, records.size());
            std::vector<std::wstring> lines;
            std::wstring line;
            // The count check above does not stop the function, so with no record an empty string
            // is walked instead of reading records[0].
            for (const wchar_t c : records.empty() ? std::wstring() : records[0])
            {
                if (c == L'\n')
                {
                    lines.push_back(line);
                    line.clear();
                }
                else
                {
                    line.push_back(c);
                }
            }
            EXPECT_TRUE(line.empty()) << "the record ends with a line break";
            return lines;
        }

        TestSupport::ScratchDir m_dir{"startupinfo"};
        // The initializer uses m_dir, so this member must stay declared after it.
        TestSupport::ExeNameScope m_exe{{TestSupport::StandInExe(m_dir.Path() / "host")[0], "--flag"}};
        TestSupport::DebugModeScope m_debugMode;
    };

    TEST_F(StartupInfoTest, RecordWithoutDebugMode)
    {
        const std::vector<std::wstring> lines = RecordLines(false);
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(0u, lines[0].find(L"OS: "));
        EXPECT_NE(std::wstring::npos, lines[0].find(L" (ver 0.0)"));
        EXPECT_EQ(0u, lines[1].find(L"Build Original: "));
        EXPECT_NE(std::wstring::npos, lines[1].find(L" (Brand: "));
        EXPECT_EQ(0u, lines[2].find(L"    main[2]: "));
        EXPECT_NE(std::wstring::npos, lines[2].find(L"--flag"));
        // The executable's description ends with its own line break, so an empty line follows it.
        EXPECT_EQ(0u, lines[4].find(L"Binary: "));
        EXPECT_EQ(L"", lines[5]);
        const std::string ciLink = AppUtils::AppBuildInfo().JenkinsUrl();
        // Indexes 0 to 8 plus the Qt version make 10 lines; a CI link at index 9 makes 11.
        // Stopping here on a mismatch also guards the reads of lines[7] and lines[8] below.
        ASSERT_EQ(ciLink.empty() ? 10u : 11u, lines.size()) << "no line for an empty CI link, none for debug mode";
        EXPECT_EQ(L"OXUser@UNIX", lines[6]);
        EXPECT_EQ(0u, lines[7].find(L"UTC offset "));
        EXPECT_EQ(L"PID: " + std::to_wstring(QCoreApplication::applicationPid()), lines[8]);
        if (!ciLink.empty())
        {
            EXPECT_EQ(std::wstring(ciLink.begin(), ciLink.end()), lines[9]);
        }
        EXPECT_EQ(L"Qt version: " + QString(qVersion()).toStdWString(), lines.back());
    }

    TEST_F(StartupInfoTest, DebugModeLineComesRightBeforeTheQtVersion)
    {
        const std::vector<std::wstring> lines = RecordLines(true);
        ASSERT_GE(lines.size(), 2u);
        // The size check above keeps size() - 2 from wrapping around.
        EXPECT_EQ(L"debug mode is enabled!", lines[lines.size() - 2]);
        EXPECT_EQ(0u, lines.back().find(L"Qt version: "));
    }
}  // namespace
