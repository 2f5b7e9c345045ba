/*
 * Checks how AppBuildInfo turns a build record into version numbers, an environment text, a build
 * link and a one-line description. Tests that look at the generated record construct it without
 * arguments and compare its accessors with each other or with a pattern, while the rest pass in a
 * record from MakeInfo and compare with literal texts. Parsing of a version is tried directly on
 * AppVersion and then through AppBuildInfo, where a failure ends the process instead of reaching
 * the caller. The tests share no state, so they can run in any order.
 */
#include <csignal>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "BuildInfo.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    // Fills a record in which just the version, revision, job and build number vary. Both fixed
    // names begin with "record-", which lets FullBuildInfoLine detect a name that leaks into the
    // translated text by one search.
    std::shared_ptr<const BuildInfo> MakeInfo(const std::string& userVersion, std::uint64_t revision,
                                              const std::string& ciJob, std::uint64_t ciBuildNumber)
    {
        auto info = std::make_shared<BuildInfo>();
        info->m_appName = "record-app";
        info->m_brand = "record-brand";
        info->m_userVersion = userVersion;
        info->m_revision = revision;
        info->m_ciJob = ciJob;
        info->m_ciBuildNumber = ciBuildNumber;
        info->m_buildHost = "h";
        info->m_gitBranch = "main";
        info->m_gitHash = "0123456789abcdef0123456789abcdef01234567";
        return info;
    }

    TEST(BuildInfo, GeneratedRecordFormsAValidVersion)
    {
        const AppUtils::AppBuildInfo info;
        const AppUtils::AppVersion version = info.Version();
        EXPECT_EQ(info.DevVersion(), info.UserVersion() + "." + info.AppRevision());
        EXPECT_EQ(std::to_string(version.m_revision), info.AppRevision());
        EXPECT_TRUE(std::regex_match(info.Info().m_gitHash, std::regex("[0-9a-f]{40}"))) << info.Info().m_gitHash;
        EXPECT_TRUE(info.Info().m_spare.empty());
        // Outside CI and outside a git checkout the generator still fills every name.
        EXPECT_FALSE(info.Info().m_ciJob.empty());
        EXPECT_FALSE(info.Info().m_buildHost.empty());
        EXPECT_FALSE(info.Info().m_gitBranch.empty());
        // The two sides agree only because the job name was found non-empty above: a CI record
        // without a job has an empty link, as DevBuildAndCiBuild shows.
        EXPECT_EQ(info.IsCiBuild(), !info.JenkinsUrl().empty());
    }

    TEST(BuildInfo, DevelopmentVersionAndItsNumbers)
    {
        const AppUtils::AppBuildInfo info(MakeInfo("1.2.3", 45, "j", 0));
        EXPECT_EQ("1.2.3.45", info.DevVersion());
        EXPECT_EQ("45", info.AppRevision());
        EXPECT_EQ("1.2.3", info.UserVersion());
        const AppUtils::AppVersion v = info.Version();
        EXPECT_EQ(1u, v.m_major);
        EXPECT_EQ(2u, v.m_minor);
        EXPECT_EQ(3u, v.m_patch);
        EXPECT_EQ(45u, v.m_revision);
    }

    TEST(BuildInfo, DevBuildAndCiBuild)
    {
        const AppUtils::AppBuildInfo dev(MakeInfo("1.2.3", 4, "j", 0));
        EXPECT_FALSE(dev.IsCiBuild());
        EXPECT_EQ("Dev:j@h", dev.BuildEnv());
        EXPECT_EQ("", dev.JenkinsUrl());

        const AppUtils::AppBuildInfo ci(MakeInfo("1.2.3", 4, "j", 7));
        EXPECT_TRUE(ci.IsCiBuild());
        EXPECT_EQ("CI:j.7@h", ci.BuildEnv());
        const std::string url = ci.JenkinsUrl();
        EXPECT_EQ(0u, url.find("http://")) << url;
        // The host is left open and the path is fixed: "/job/j/7/" has 9 characters, compared with
        // the last 9 of the link. The size test comes first because size() - 9 would wrap around
        // on a shorter text.
        EXPECT_TRUE(url.size() > 9 && url.compare(url.size() - 9, 9, "/job/j/7/") == 0) << url;

        const AppUtils::AppBuildInfo ciWithoutJob(MakeInfo("1.2.3", 4, "", 7));
        EXPECT_EQ("", ciWithoutJob.JenkinsUrl());
    }

    TEST(BuildInfo, TimestampHasTheCompilerDateForm)
    {
        const AppUtils::AppBuildInfo info;
        // The day is two characters wide, padded with a space below 10, so "Jan  5 2024 09:03:07"
        // matches with two spaces after the month.
        EXPECT_TRUE(std::regex_match(info.Timestamp(),
                                     std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
            << info.Timestamp();
    }

    TEST(BuildInfo, FullBuildInfoLine)
    {
        const AppUtils::AppBuildInfo info(MakeInfo("1.2.3", 45, "j", 7));
        EXPECT_EQ("record-app (Brand: record-brand) ver. 1.2.3.45 (build " + info.Timestamp() +
                      " CI:j.7@h; git main 0123456789abcdef0123456789abcdef01234567)",
                  info.GetFullBuildInfo(false));

        // Without a translator the placeholders stand for themselves, never the record's names.
        const std::string translated = info.GetFullBuildInfo(true);
        EXPECT_EQ(0u, translated.find("<ProgramName> (Brand: <BrandName>) ver. 1.2.3.45")) << translated;
        EXPECT_EQ(std::string::npos, translated.find("record-"));
    }

    TEST(BuildInfo, VersionTextsThatAreRejected)
    {
        struct Case
        {
            const char* text;
            bool sizeError;  // else a number conversion error
        };
        const Case cases[] = {
            {"1.2.3", true}, {"1.2.3.4.5", true}, {"", true}, {"1.2..4", false}, {"1.2.x.4", false},
        };
        for (const Case& c : cases)
        {
            // A version needs four parts. "1.2.3" has three and fails on the count, while "1.2..4"
            // has four and fails later, when the empty third part is converted to a number.
            SCOPED_TRACE(c.text);
            if (c.sizeError)
            {
                try
                {
                    AppUtils::AppVersion v(c.text);
                    ADD_FAILURE() << "accepted";
                }
                catch (const RUV::Exception& e)
                {
                    EXPECT_EQ(L"Bad parsed size!", e.Message());
                }
            }
            else
            {
                EXPECT_THROW(AppUtils::AppVersion v(c.text), BadLexicalCast);
            }
        }
    }

    TEST(BuildInfoDeathTest, RecordWithABadVersionStopsTheProcess)
    {
        // The revision is joined on before parsing, so "1.2" with revision 3 becomes "1.2.3", one
        // part short. The constructor runs in a child process, since it does not return.
        EXPECT_EXIT(AppUtils::AppBuildInfo info(MakeInfo("1.2", 3, "j", 0)), testing::KilledBySignal(SIGTERM),
                    "Can't parse app version '1.2.3'; Bad parsed size!");
    }
}  // namespace
