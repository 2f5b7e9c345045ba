#pragma once

// The identity of the running build: version, version-control state and CI job, from the record
// the build system generates (BuildInfo.h in the build tree).
//
//     AppUtils::AppBuildInfo info;
//     info.DevVersion();          // "1.2.3.45"
//     info.GetFullBuildInfo(false);
//
// A plain value: any thread, copies share one constant record.

#include <cstdint>
#include <memory>
#include <string>

struct BuildInfo;

namespace AppUtils
{
    // A four-part version "major.minor.patch.revision".
    struct AppVersion
    {
        // Throws RUV::Exception "Bad parsed size!" unless the text has exactly four dot-separated
        // parts, and BadLexicalCast for a part that is not an unsigned number (an empty one too).
        explicit AppVersion(const std::string& text);

        std::uint64_t m_major = 0;
        std::uint64_t m_minor = 0;
        std::uint64_t m_patch = 0;
        std::uint64_t m_revision = 0;
    };

    class AppBuildInfo
    {
    public:
        // The record of this build. A development version that does not parse is a hard assertion
        // "Can't parse app version '<version>'; <reason>".
        AppBuildInfo();
        // The same over a given record (tests, tools describing another build).
        explicit AppBuildInfo(std::shared_ptr<const BuildInfo> info);

        std::string UserVersion() const;
        // The revision in decimal.
        std::string AppRevision() const;
        // UserVersion "." AppRevision.
        std::string DevVersion() const;
        AppVersion Version() const;
        bool IsCiBuild() const;
        // Compile date and time of this module, "Mmm dd yyyy hh:mm:ss" (day padded with a blank).
        std::string Timestamp() const;
        // "CI:<job>.<number>@<host>" or "Dev:<job>@<host>".
        std::string BuildEnv() const;
        // The CI build page, or empty outside CI or without a job name.
        std::string JenkinsUrl() const;

        // The translations of the placeholders "<ProgramName>", "<ProgramAlias>", "<BrandName>".
        std::wstring AppName() const;
        std::wstring FullAppName() const;
        std::wstring AppAlias() const;
        std::wstring AppBrand() const;

        // "<name> (Brand: <brand>) ver. <dev version> (build <timestamp> <env>; git <branch> <hash>)";
        // translated names with `translated`, the record's own otherwise.
        std::string GetFullBuildInfo(bool translated) const;

        const BuildInfo& Info() const { return *m_info; }

    private:
        std::shared_ptr<const BuildInfo> m_info;
    };
}  // namespace AppUtils
