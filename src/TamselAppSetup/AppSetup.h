#pragma once

// The one-time, process-wide set-up of an application of the family for its mode: the
// configuration, the resources router, the brand data (modes Softphone and Bridge) and the
// application paths, plus a few settings the configuration can override and the brand otherwise
// supplies, and the log limits of the platform.
//
//     TamselAppSetup::AppSetupParams params(L"config.ini", L"", L"", AppUtils::TamselAppMode::VdiModulePelion,
//                                           TamselAppSetup::VdiMode::VMware, exeDir);
//     TamselAppSetup::AppSetupInstanceSet(params);
//     TamselAppSetup::AppSetupInstance().Paths().DataPath();
//
// Made on the start-up thread before other threads run; afterwards read from any thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppPaths.h"
#include "OxMeta/OxMetaEnum.h"
#include "Utils/IBasicInterface.h"

namespace TamselAppSetup
{
    OX_SMART_ENUM(BridgeType, None, SpRestarter, Mapi32, Mapi64, PlantronicsHeadset, JabraHeadset);
    OX_SMART_ENUM(VdiMode, NonActive, Citrix, VMware);
    OX_SMART_ENUM(SslValidationMode, Disabled, Forced, Default);

    struct AppSetupParams
    {
        // The VDI form: no application-data name, no bridge type. A mode that is not a VDI mode is
        // the hard assertion "IsVdi()".
        AppSetupParams(const std::wstring& configName, const std::wstring& companyName, const std::wstring& appName,
                       AppUtils::TamselAppMode appMode, VdiMode vdiMode, const boost::filesystem::path& exeDir);

        bool IsVdi() const;
        // Softphone with no bridge type and no VDI mode; Bridge with a bridge type only; a VDI mode
        // with a VDI mode only. Anything else is a hard assertion.
        void AssertInvalidState() const;
        // Hard assertion "m_appMode == TamselAppMode::Bridge" outside mode Bridge.
        BridgeType GetBridgeType() const;
        // Hard assertion "IsVdi()" outside the VDI modes.
        VdiMode GetVdiMode() const;

        std::wstring m_configName;   // relative to m_exeDir
        std::wstring m_appDataName;  // overrides the application name for the data folder
        std::wstring m_companyName;
        std::wstring m_appName;
        boost::filesystem::path m_exeDir;
        AppUtils::TamselAppMode m_appMode;
        boost::optional<BridgeType> m_bridgeType;
        boost::optional<VdiMode> m_vdiMode;
    };

    // What the set-up reads of the brand data of modes Softphone and Bridge. The brand module
    // provides it through SetBrandFactory.
    class IAppBrand : public Utils::IBasicInterface
    {
    public:
        struct Brand
        {
            std::string platformServer;
            bool syncLanguages = false;
            std::string urlUpdateServer;
            std::string dataCollectionPath;  // UTF-8
            bool dataCollectionEnabled = false;
        };

        // The brand's placeholders ("<CompanyName>") replaced in text.
        virtual std::wstring Subst(const std::wstring& text) const = 0;
        // The common record's "AppDataPath" value.
        virtual std::wstring CommonAppDataPath() const = 0;
        // The selected brand.
        virtual Brand CurrentBrand() const = 0;
    };

    // Reads the brand data file named by a wide path; throws what the reader throws.
    using BrandFactoryFn = std::unique_ptr<IAppBrand> (*)(const std::wstring& path);
    // Set by the brand module before the set-up of a mode with brand data.
    void SetBrandFactory(BrandFactoryFn fn);

    struct AppLogProfile
    {
        int maxLogsFiles = 0;
        int maxLogsSizeMb = 0;
        int minDiskSpaceToLogMb = 0;

        // "MaxLogsFiles = <n>\nMaxLogsSizeMb = <n>\nMinDiskSpaceToLogMb = <n>" (no final line break).
        std::wstring ToString() const
        {
            return L"MaxLogsFiles = " + std::to_wstring(maxLogsFiles) + L"\nMaxLogsSizeMb = " +
                   std::to_wstring(maxLogsSizeMb) + L"\nMinDiskSpaceToLogMb = " + std::to_wstring(minDiskSpaceToLogMb);
        }
    };

    struct BridgePaths
    {
        // The type's name ("Mapi64"); hard assertion "t != BridgeType::None".
        static std::wstring GetBridgeRelativePathByType(BridgeType t);
    };

    struct VdiPaths
    {
        // "Citrix" or "VMware"; hard assertion "t != VdiMode::NonActive".
        static std::wstring GetVdiRelativePathByType(VdiMode t);
    };

    class AppSetup : private boost::noncopyable
    {
    public:
        using PlatformServers = std::vector<std::pair<std::string, std::string>>;

        // Needs the process-wide configuration. Makes the router, the brand (modes Softphone and
        // Bridge) and the paths; throws what AppUtils::AppPaths throws.
        explicit AppSetup(const AppSetupParams& params);
        ~AppSetup();

        const AppSetupParams& Params() const { return m_params; }
        const AppUtils::AppPaths& Paths() const { return *m_appPaths; }

        bool BrandConfigAvailable() const;
        // Hard assertion "m_brandConfig" without brand data.
        IAppBrand& BrandConfig();
        const IAppBrand& BrandConfig() const;

        // Computed on the first call, then kept for the process.
        AppLogProfile GetLogProfile() const;

        // The number stored under the shortcut in the option QuickDial, or empty.
        std::string QuickDial(const std::string& shortcut) const;
        // "name = address" or "address" items separated by ";"; from the option PlatformServer, else
        // the brand. A record of more than two parts throws RUV::Exception naming it.
        PlatformServers GetPlatformServersList() const;
        // The first address; an empty list throws RUV::Exception "No platform server configured".
        std::string GetDefaultPlatformServer() const;
        // BadLexicalCast for an option text that is not a boolean.
        bool SyncLanguages() const;
        std::string UrlUpdateServer() const;
        // The path and whether the configuration set it.
        std::pair<std::wstring, bool> DataCollectionPath() const;
        bool DataCollectionEnabled() const;
        // The mode named exactly by the option; any other text gives Default.
        SslValidationMode GetSslValidationMode() const;

    private:
        void LoadResourceRouter();
        void LoadBrand();
        void LoadPaths();

        AppSetupParams m_params;
        std::unique_ptr<IAppBrand> m_brandConfig;
        std::unique_ptr<AppUtils::AppPaths> m_appPaths;
    };

    // Hard assertions "!g_pAppSetup" and "!AppUtils::AppConfigInstanceInitialized()"; then makes
    // the configuration (m_configName in m_exeDir; must exist only in mode Softphone) and the
    // set-up. An exception of either step passes to the caller and no set-up is kept; one from the
    // configuration is first written to standard error and to the loading log.
    const AppSetup& AppSetupInstanceSet(const AppSetupParams& params);
    // Hard assertion "g_pAppSetup" before AppSetupInstanceSet.
    const AppSetup& AppSetupInstance();
    bool AppSetupInstanceInitialized();

    namespace detail
    {
        // The log limits: 20 files; 60 MB and 512 MB free on Dell ThinOS, 750 MB and 0 elsewhere;
        // each replaced by its option when that is above 0.
        AppLogProfile MakeLogProfile(bool dellThin, int maxLogsFiles, int maxLogsSizeMb, int minDiskSpaceToLogMb);
        // The parse of a platform-server list text; throws as GetPlatformServersList.
        AppSetup::PlatformServers ParsePlatformServers(const std::string& text);
        // The sub-folder of the paths for a mode (VdiModulePelion with VMware gets "Universal" on
        // Windows and Linux, Dell ThinOS included).
        std::wstring SubFolder(const AppSetupParams& params, bool winOrLinux);
    }  // namespace detail
}  // namespace TamselAppSetup
