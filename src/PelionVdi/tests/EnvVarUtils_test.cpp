// The environment of the child processes: the process's own, with LD_LIBRARY_PATH extended by the
// directory of the executable to be started. The cases change the process environment and put it
// back.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "PelionVdi/Common/EnvVarUtils.h"
#include "TestSupport/EnvVarScope.h"

// A named namespace: the test files of the program compile together in batches.
namespace EnvVarUtilsTests
{
    const char* const c_libPathVar = "LD_LIBRARY_PATH";

    using TestSupport::EnvVarScope;

    std::wstring Wide(const std::string& text)
    {
        return std::wstring(text.begin(), text.end());
    }

    TEST(EnvVarUtils, LibraryPathGainsTheLaunchDirectoryOnce)
    {
        struct Case
        {
            boost::optional<std::string> before;  // none: unset
            const char* launchPath;
            boost::optional<std::string> after;
        };
        const Case cases[] = {
            // Unset or empty: the child's search path is not made up from nothing.
            {boost::none, "/opt/x/bin/prog", boost::none},
            {std::string(), "/opt/x/bin/prog", std::string()},
            {std::string("/a:/b"), "/opt/x/bin/prog", std::string("/a:/b:/opt/x/bin")},
            {std::string("/a"), "/opt/x/bin/prog", std::string("/a:/opt/x/bin")},
            // Listed already, wherever it stands.
            {std::string("/opt/x/bin"), "/opt/x/bin/prog", std::string("/opt/x/bin")},
            {std::string("/a:/opt/x/bin:/b"), "/opt/x/bin/prog", std::string("/a:/opt/x/bin:/b")},
            // A trailing separator (an empty element the user wrote) stays; no new empty element.
            {std::string("/a:"), "/opt/x/bin/prog", std::string("/a:/opt/x/bin:")},
            // A launch path without a directory adds nothing rather than an empty element.
            {std::string("/a"), "no-such-program-here", std::string("/a")},
        };
        OxLogV2::Log log(OxLogV2::RootNode(), "EnvTest");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.before.value_or("<unset>"));
            const EnvVarScope libPath(c_libPathVar, c.before);
            const auto capture = OxLogV2Test::CaptureAll(false);

            const QProcessEnvironment env = PelionVdi::Common::EnvVarUtils::GetPreparedEnv(log, c.launchPath);

            EXPECT_EQ(static_cast<bool>(c.after), env.contains(c_libPathVar));
            EXPECT_EQ(c.after.value_or(""), env.value(c_libPathVar).toStdString());
            const std::vector<std::wstring> expected = {
                L"Info|R.EnvTest|'LD_LIBRARY_PATH' was '" + Wide(c.before.value_or("")) + L"'",
                L"Info|R.EnvTest|'LD_LIBRARY_PATH' is " + Wide(c.after.value_or("")),
            };
            EXPECT_EQ(expected, capture->m_texts);
        }
    }

    TEST(EnvVarUtils, EveryOtherVariableReachesTheChildUnchanged)
    {
        const EnvVarScope libPath(c_libPathVar, std::string("/a:/b"));
        const EnvVarScope other("OX_ENV_TEST_OTHER", std::string("value with = and : and spaces"));
        const EnvVarScope empty("OX_ENV_TEST_EMPTY", std::string());
        OxLogV2::Log log(OxLogV2::RootNode(), "EnvTest");

        const QProcessEnvironment env = PelionVdi::Common::EnvVarUtils::GetPreparedEnv(log, "/opt/x/bin/prog");
        QProcessEnvironment expected = QProcessEnvironment::systemEnvironment();
        expected.insert(c_libPathVar, "/a:/b:/opt/x/bin");
        EXPECT_EQ(expected.toStringList(), env.toStringList());
        EXPECT_TRUE(env.contains("OX_ENV_TEST_EMPTY"));
        EXPECT_EQ("value with = and : and spaces", env.value("OX_ENV_TEST_OTHER").toStdString());
    }
}  // namespace EnvVarUtilsTests
