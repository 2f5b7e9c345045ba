/*
 * Builds the folder tree of an application below a root data folder and answers where data and
 * crash reports go in each mode. The constructor picks the root, appends the filtered company,
 * application and data names, and creates each level as it goes. The path getters then only
 * combine the stored base folder, mode and subfolder, without touching the disk. A fixed root
 * takes precedence over the generic one on the one system that has it.
 */
#include "AppUtils/AppPaths.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <QFile>
#include <QString>

#include "Platform/OsVersion.h"
#include "Platform/PlatformUtils.h"

namespace AppUtils
{
    namespace Constants
    {
        // These become folder names on disk, so changing one leaves existing data behind under the
        // old name. They differ from the mode names that TamselAppModeName gives.
        const wchar_t* const c_bridge = L"Bridge";
        const wchar_t* const c_vdi = L"OxSpVdiModule";
        const wchar_t* const c_vdiPelion = L"OxAppVdiModule";
        const wchar_t* const c_crashReports = L"CrashReports";
    }  // namespace Constants

    namespace
    {
        namespace fs = boost::filesystem;

        const int c_createAttempts = 3;
        const std::chrono::milliseconds c_createPause(50);

        fs::path ToFsPath(const std::wstring& text)
        {
            // Both conversions go through Qt's file name encoding, so a boost path holds the same
            // bytes that Qt would use for that name.
            return fs::path(QFile::encodeName(QString::fromStdWString(text)).toStdString());
        }

        std::wstring FromFsPath(const fs::path& path)
        {
            return QFile::decodeName(path.string().c_str()).toStdWString();
        }

        // Creates path with its missing parents, three attempts 50 ms apart. With mustSucceed the
        // last failure throws std::runtime_error; without, the caller goes on and later writers
        // meet the problem themselves.
        void CheckAndCreatePath(const fs::path& path, bool mustSucceed)
        {
            // This throws whatever mustSucceed says, so an empty path ends the construction in the
            // VDI modes too.
            if (path.empty())
            {
                throw std::runtime_error("Path is empty.");
            }
            std::string failure;
            for (int attempt = 1; attempt <= c_createAttempts; ++attempt)
            {
                boost::system::error_code error;
                if (fs::exists(path, error))
                {
                    return;
                }
                // The existence check may have left an error behind for a missing path; the test
                // below must see the outcome of the creation alone.
                error.clear();
                fs::create_directories(path, error);
                if (!error)
                {
                    return;
                }
                failure = fmt::format("Unable to create path \"{}\" with error {} \"{}\"", path.string(), error.value(),
                                      error.message());
                if (attempt == c_createAttempts && mustSucceed)
                {
                    throw std::runtime_error(failure);
                }
                std::this_thread::sleep_for(c_createPause);
            }
        }

        fs::path Join(const fs::path& base, const std::wstring& element)
        {
            // An empty element adds no level, so an empty company name or subfolder simply drops
            // out of the path.
            return element.empty() ? base : base / ToFsPath(element);
        }
    }  // namespace

    std::wstring TamselAppModeName(TamselAppMode mode)
    {
        switch (mode)
        {
        case TamselAppMode::Softphone: return L"Softphone";
        case TamselAppMode::Bridge: return L"Bridge";
        case TamselAppMode::VdiModule: return L"VdiModule";
        case TamselAppMode::VdiModulePelion: return L"VdiModulePelion";
        }
        // Reached only by a value outside the enumeration, such as 7, which gives "7".
        return std::to_wstring(static_cast<int>(mode));
    }

    bool IsVdiAppMode(TamselAppMode mode)
    {
        return mode == TamselAppMode::VdiModule || mode == TamselAppMode::VdiModulePelion;
    }

    AppPathsSystem AppPathsSystem::Current()
    {
        AppPathsSystem system;
        system.m_osKind = Platform::OsVersion().Kind();
        system.m_genericRoot = Platform::GetRootAppDataDirectory();
        return system;
    }

    boost::optional<fs::path> GetOSSpecificRootAppDataDirectory(TamselAppMode mode)
    {
        AppPathsSystem system;
        // The generic root stays unset because the overload called here reads only the kind and
        // m_fsRoot; an empty m_fsRoot means the real root.
        system.m_osKind = Platform::OsVersion().Kind();
        return GetOSSpecificRootAppDataDirectory(mode, system);
    }

    boost::optional<fs::path> GetOSSpecificRootAppDataDirectory(TamselAppMode mode, const AppPathsSystem& system)
    {
        if (system.m_osKind != Platform::OsVersionInfo::c_kindDellThin)
        {
            return boost::none;
        }
        const fs::path fixed(mode == TamselAppMode::VdiModulePelion ? "/compat/linux/var/log/diravaraze/"
                                                                    : "/compat/linux/var/log/velmoraphone/");
        // The fixed path is absolute, so its leading slash is removed before joining: with
        // m_fsRoot "/tmp/t" the result starts with "/tmp/t/compat/linux/var/log/".
        return system.m_fsRoot.empty() ? fixed : system.m_fsRoot / fixed.relative_path();
    }

    AppPaths::AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                       TamselAppMode mode, const std::wstring& subFolder)
        : AppPaths(companyName, appName, appDataName, mode, subFolder, AppPathsSystem::Current())
    {
    }

    // The mode, subfolder and system must be set before the body runs, because
    // RootAppDataDirectory and ModePath read them.
    AppPaths::AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                       TamselAppMode mode, const std::wstring& subFolder, const AppPathsSystem& system)
        : m_mode(mode), m_subFolder(subFolder), m_system(system)
    {
        // In the VDI modes a folder that cannot be made costs three pauses of 50 ms and is then
        // passed over. With four levels to create, that can delay start-up by about 600 ms.
        const bool mustCreate = !IsVdiAppMode(mode);

        fs::path working = RootAppDataDirectory();
        // An empty root would make everything below relative to the current directory.
        if (working.empty())
        {
            throw std::runtime_error("Unable to obtain user's path");
        }

        m_companyName = PrepareFileName(companyName);
        working = Join(working, m_companyName);
        CheckAndCreatePath(working, mustCreate);

        m_appName = PrepareFileName(appName);
        m_appDataName = PrepareFileName(appDataName);

        // The filtered names are compared, so "My-App" and "MyApp" count as equal. Names "Phone"
        // and "Work" give root/company/Phone/Work, while "Phone" twice gives root/company/Phone
        // with no doubled level.
        if (m_appName != m_appDataName)
        {
            working = Join(working, m_appName);
            CheckAndCreatePath(working, mustCreate);
        }

        // The raw name is tested because PrepareFileName has already dropped the colon from
        // m_appDataName. For ":/data/x" the base folder is "/data/x", unfiltered so that its
        // slashes survive, and the data name becomes "x".
        if (!appDataName.empty() && appDataName[0] == L':')
        {
            m_path = ToFsPath(appDataName.substr(1));
            m_appDataName = FromFsPath(m_path.filename());
        }
        else
        {
            m_path = Join(working, m_appDataName);
        }
        CheckAndCreatePath(m_path, mustCreate);

        // Must follow the assignment of m_path, which ModePath builds on. Softphone works directly
        // in the base folder and needs no further one. The crash report folders are not created
        // here.
        switch (mode)
        {
        case TamselAppMode::Bridge: CheckAndCreatePath(ModePath(Constants::c_bridge), mustCreate); break;
        case TamselAppMode::VdiModule: CheckAndCreatePath(ModePath(Constants::c_vdi), mustCreate); break;
        case TamselAppMode::VdiModulePelion: CheckAndCreatePath(ModePath(Constants::c_vdiPelion), mustCreate); break;
        default: break;
        }
    }

    std::wstring AppPaths::PrepareFileName(const std::wstring& name)
    {
        std::wstring result;
        for (const wchar_t c : name)
        {
            // Dropping slashes and dots keeps a name to a single folder level: "a/b.c" becomes
            // "abc". A name without any kept character becomes empty and adds no level.
            const bool keep = c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') ||
                              (c >= L'A' && c <= L'Z');
            if (keep)
            {
                result.push_back(c);
            }
        }
        return result;
    }

    fs::path AppPaths::RootAppDataDirectory() const
    {
        const boost::optional<fs::path> specific = GetOSSpecificRootAppDataDirectory(m_mode, m_system);
        // The fixed root wins even when a generic root is set.
        return specific ? *specific : m_system.m_genericRoot;
    }

    bool AppPaths::CanWorkWithoutWritingToDisk() const
    {
        return IsVdiAppMode(m_mode);
    }

    fs::path AppPaths::DataPath() const
    {
        switch (m_mode)
        {
        case TamselAppMode::Softphone: return m_path;
        case TamselAppMode::Bridge: return BridgeAppDataPath();
        case TamselAppMode::VdiModule: return VdiAppDataPath();
        case TamselAppMode::VdiModulePelion: return VdiPelionAppDataPath();
        }
        // The constructor accepts a mode outside the four, so such a value is first reported here
        // or in ReportPath.
        throw std::runtime_error("Incorrect running mode.");
    }

    fs::path AppPaths::ReportPath() const
    {
        switch (m_mode)
        {
        case TamselAppMode::Softphone: return MainAppReportPath();
        case TamselAppMode::Bridge: return BridgeAppReportPath();
        case TamselAppMode::VdiModule: return VdiAppReportPath();
        case TamselAppMode::VdiModulePelion: return VdiPelionAppReportPath();
        }
        throw std::runtime_error("Incorrect running mode.");
    }

    fs::path AppPaths::ModePath(const wchar_t* modeFolder) const
    {
        // Gives base/modeFolder/subfolder, or base/modeFolder when the subfolder is empty. The
        // constructor creates exactly this path for the running mode, so both must keep using this
        // method.
        return Join(Join(m_path, modeFolder), m_subFolder);
    }

    fs::path AppPaths::BridgeAppDataPath() const
    {
        return ModePath(Constants::c_bridge);
    }

    fs::path AppPaths::VdiAppDataPath() const
    {
        return ModePath(Constants::c_vdi);
    }

    fs::path AppPaths::VdiPelionAppDataPath() const
    {
        return ModePath(Constants::c_vdiPelion);
    }

    fs::path AppPaths::MainAppReportPath() const
    {
        // Softphone reports sit directly under the base folder and ignore m_subFolder; in the
        // other modes they sit below the mode folder and its subfolder.
        return Join(m_path, Constants::c_crashReports);
    }

    fs::path AppPaths::BridgeAppReportPath() const
    {
        return Join(BridgeAppDataPath(), Constants::c_crashReports);
    }

    fs::path AppPaths::VdiAppReportPath() const
    {
        return Join(VdiAppDataPath(), Constants::c_crashReports);
    }

    fs::path AppPaths::VdiPelionAppReportPath() const
    {
        return Join(VdiPelionAppDataPath(), Constants::c_crashReports);
    }

    std::wstring AppPaths::ToString() const
    {
        // Calls DataPath and ReportPath, so it throws for a mode outside the four even though
        // TamselAppModeName can print one.
        return fmt::format(L"mode: {}\ncompanyName: {}\nappName: {}\nappDataName: {}\ndataPath: {}\nreportPath: {}\n",
                           TamselAppModeName(m_mode), m_companyName, m_appName, m_appDataName, FromFsPath(DataPath()),
                           FromFsPath(ReportPath()));
    }
}  // namespace AppUtils
