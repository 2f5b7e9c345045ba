/*
 * Answers questions about the running build from one shared constant record: version texts, CI
 * origin and a one-line summary. The getters format its fields afresh at each call and store no
 * results. Construction joins the user version and the revision and parses the outcome once as a
 * trial, so a malformed version shows up there and not at a later Version call. The timestamp and
 * the translated names come from outside the record.
 */
#include "AppUtils/AppBuildInfo.h"

#include <vector>

#include <fmt/format.h>

#include "BuildInfo.h"
#include "Platform/PlatformTranslation.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/StringUtilsTempl.h"

namespace AppUtils
{
    namespace
    {
        const char* const c_ciUrlTemplate = "http://ci.velmora.lan/job/{}/{}/";
    }  // namespace

    AppVersion::AppVersion(const std::string& text)
    {
        std::vector<std::string> parts;
        Utils::Split(parts, text, std::string("."), true);
        if (parts.size() != 4)
        {
            RUV_THROW(RUV::Exception, L"Bad parsed size!");
        }
        m_major = LexicalCast<std::uint64_t>(parts[0]);
        m_minor = LexicalCast<std::uint64_t>(parts[1]);
        m_patch = LexicalCast<std::uint64_t>(parts[2]);
        m_revision = LexicalCast<std::uint64_t>(parts[3]);
    }

    AppBuildInfo::AppBuildInfo() : AppBuildInfo(std::make_shared<const BuildInfo>()) {}

    AppBuildInfo::AppBuildInfo(std::shared_ptr<const BuildInfo> info) : m_info(std::move(info))
    {
        RUV_ASSERT(m_info);
        bool failed = false;
        std::wstring failure;
        try
        {
            // DevVersion appends the revision, so the user version must itself have three parts:
            // "1.2" with revision 45 becomes "1.2.45" and is rejected. The parsed object is
            // dropped, as only whether it throws matters.
            AppVersion check(DevVersion());
            (void)check;
        }
        catch (const RUV::BaseException& e)
        {
            failed = true;
            failure = e.Message();
        }
        catch (const std::exception& e)
        {
            failed = true;
            failure = Utils::LocaleStringToUnicode(e.what());
        }
        // Raised after the handlers have ended, so both kinds of exception share one report and
        // nothing thrown from here can land in the catch blocks above.
        if (failed)
        {
            RUV::DoAssert(Utils::LocaleStringToUnicode("Can't parse app version '" + DevVersion() + "'; ") + failure,
                          RUV_LOCATION, true);
        }
    }

    std::string AppBuildInfo::UserVersion() const
    {
        return m_info->m_userVersion;
    }

    std::string AppBuildInfo::AppRevision() const
    {
        return std::to_string(m_info->m_revision);
    }

    std::string AppBuildInfo::DevVersion() const
    {
        return m_info->m_userVersion + "." + AppRevision();
    }

    AppVersion AppBuildInfo::Version() const
    {
        return AppVersion(DevVersion());
    }

    bool AppBuildInfo::IsCiBuild() const
    {
        return m_info->m_ciBuildNumber != 0;
    }

    std::string AppBuildInfo::Timestamp() const
    {
        // Both macros are fixed when this source file is compiled, so a rebuild that leaves it
        // untouched keeps the earlier time.
        return std::string(__DATE__) + " " + __TIME__;
    }

    std::string AppBuildInfo::BuildEnv() const
    {
        if (IsCiBuild())
        {
            return fmt::format("CI:{}.{}@{}", m_info->m_ciJob, m_info->m_ciBuildNumber, m_info->m_buildHost);
        }
        return fmt::format("Dev:{}@{}", m_info->m_ciJob, m_info->m_buildHost);
    }

    std::string AppBuildInfo::JenkinsUrl() const
    {
        if (m_info->m_ciBuildNumber == 0 || m_info->m_ciJob.empty())
        {
            return std::string();
        }
        // The template is an ordinary pointer and not a compile-time constant, hence fmt::runtime;
        // its placeholders are matched only when this runs, first the job, then the number.
        return fmt::format(fmt::runtime(c_ciUrlTemplate), m_info->m_ciJob, m_info->m_ciBuildNumber);
    }

    std::wstring AppBuildInfo::AppName() const
    {
        return Platform::tr("<ProgramName>");
    }

    std::wstring AppBuildInfo::FullAppName() const
    {
        return Platform::tr("<ProgramName>");
    }

    std::wstring AppBuildInfo::AppAlias() const
    {
        return Platform::tr("<ProgramAlias>");
    }

    std::wstring AppBuildInfo::AppBrand() const
    {
        return Platform::tr("<BrandName>");
    }

    std::string AppBuildInfo::GetFullBuildInfo(bool translated) const
    {
        // Only the chosen branch is evaluated, so with false no translation is requested.
        const std::string name = translated ? Utils::UnicodeToLocaleString(AppName()) : m_info->m_appName;
        const std::string brand = translated ? Utils::UnicodeToLocaleString(AppBrand()) : m_info->m_brand;
        return fmt::format("{} (Brand: {}) ver. {} (build {} {}; git {} {})", name, brand, DevVersion(), Timestamp(),
                           BuildEnv(), m_info->m_gitBranch, m_info->m_gitHash);
    }
}  // namespace AppUtils
