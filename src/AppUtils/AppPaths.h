#pragma once

// Where an application of the family keeps its data and its crash reports, by application mode.
// Made once by the application set-up on the start-up thread; afterwards only read, from any
// thread. Every answer is worked out from the members on each call.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace AppUtils
{
    enum class TamselAppMode : int
    {
        Softphone = 0,
        Bridge = 1,
        VdiModule = 2,
        VdiModulePelion = 3,
    };

    // "Softphone", "Bridge", "VdiModule", "VdiModulePelion"; another value gives its number.
    std::wstring TamselAppModeName(TamselAppMode mode);
    // Modes 2 and 3.
    bool IsVdiAppMode(TamselAppMode mode);

    namespace Constants
    {
        extern const wchar_t* const c_bridge;        // "Bridge"
        extern const wchar_t* const c_vdi;           // "OxSpVdiModule"
        extern const wchar_t* const c_vdiPelion;     // "OxAppVdiModule"
        extern const wchar_t* const c_crashReports;  // "CrashReports"
    }  // namespace Constants

    // What the paths take from the running system; tests put in their own.
    struct AppPathsSystem
    {
        // Platform::OsVersionInfo kind; Dell ThinOS has fixed data folders of its own.
        int m_osKind = 0;
        // The system's writable generic data folder (Platform::GetRootAppDataDirectory).
        boost::filesystem::path m_genericRoot;
        // The folder that stands for "/" under the fixed folders of a system; empty for the real
        // root.
        boost::filesystem::path m_fsRoot;

        static AppPathsSystem Current();
    };

    // Dell ThinOS: "/compat/linux/var/log/diravaraze/" for VdiModulePelion and
    // "/compat/linux/var/log/velmoraphone/" for the other modes; nothing on other systems.
    boost::optional<boost::filesystem::path> GetOSSpecificRootAppDataDirectory(TamselAppMode mode);
    boost::optional<boost::filesystem::path> GetOSSpecificRootAppDataDirectory(TamselAppMode mode,
                                                                               const AppPathsSystem& system);

    class AppPaths
    {
    public:
        // Works out the base data folder and creates the folders of the mode. Throws
        // std::runtime_error "Unable to obtain user's path" without a root folder; in the modes
        // Softphone and Bridge also when a folder cannot be made (in the VDI modes such a failure
        // is ignored after three attempts). An application-data name beginning with ":" names an
        // explicit data folder (the rest of the text).
        AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                 TamselAppMode mode, const std::wstring& subFolder);
        AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                 TamselAppMode mode, const std::wstring& subFolder, const AppPathsSystem& system);

        // Keeps blanks, ASCII digits and ASCII letters only.
        static std::wstring PrepareFileName(const std::wstring& name);

        boost::filesystem::path RootAppDataDirectory() const;
        bool CanWorkWithoutWritingToDisk() const;

        // The folders of the running mode; std::runtime_error "Incorrect running mode." for a
        // mode outside the four.
        boost::filesystem::path DataPath() const;
        boost::filesystem::path ReportPath() const;

        boost::filesystem::path BridgeAppDataPath() const;
        boost::filesystem::path VdiAppDataPath() const;
        boost::filesystem::path VdiPelionAppDataPath() const;
        boost::filesystem::path MainAppReportPath() const;
        boost::filesystem::path BridgeAppReportPath() const;
        boost::filesystem::path VdiAppReportPath() const;
        boost::filesystem::path VdiPelionAppReportPath() const;

        TamselAppMode Mode() const { return m_mode; }
        const std::wstring& CompanyName() const { return m_companyName; }
        const std::wstring& AppName() const { return m_appName; }
        const std::wstring& AppDataName() const { return m_appDataName; }

        // "mode: ...\ncompanyName: ...\nappName: ...\nappDataName: ...\ndataPath: ...\nreportPath: ...\n"
        std::wstring ToString() const;

    private:
        boost::filesystem::path ModePath(const wchar_t* modeFolder) const;

        boost::filesystem::path m_path;
        TamselAppMode m_mode;
        std::wstring m_companyName;
        std::wstring m_appName;
        std::wstring m_appDataName;
        std::wstring m_subFolder;
        AppPathsSystem m_system;
    };
}  // namespace AppUtils
