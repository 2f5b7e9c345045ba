/*
 * Builds the process-wide set-up of an application and answers questions about its settings.
 * AppSetupInstanceSet drives it: it makes the configuration, then an AppSetup whose constructor
 * reads that configuration to fill the resources router, finds the brand file through the router
 * and takes the path names from the brand or, in a VDI mode, from the parameters. The getters read
 * the configuration, and several fall back on the brand when an option's text is empty. In a mode
 * with brand data the factory has to be set before all this. The functions in detail get what they
 * need as arguments and work without a set-up.
 */
#include "TamselAppSetup/AppSetup.h"

#include <iostream>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/ResourcesRouter.h"
#include "OxLogV2/Log.h"
#include "Platform/OsVersion.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DebugLogFile.h"
#include "Utils/FileSystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/StringUtilsTempl.h"

namespace TamselAppSetup
{
    using AppUtils::TamselAppMode;

    namespace
    {
        // Assigned once by AppSetupInstanceSet and not deleted here, so the references handed out
        // stay valid until the process ends. It is a plain pointer without a lock, hence the rule
        // that the set-up is made before other threads run.
        AppSetup* g_pAppSetup = nullptr;
        // Null until SetBrandFactory is called. Only LoadBrand needs it, so a VDI mode can start
        // without a factory.
        BrandFactoryFn g_brandFactory = nullptr;

        // Handed to AppUtils as the source of the data path. It looks the set-up up at each call,
        // so a call before g_pAppSetup is assigned ends in the assertion of AppSetupInstance.
        boost::filesystem::path SetupDataPath()
        {
            return AppSetupInstance().Paths().DataPath();
        }

        // The name of the enum value becomes a folder name on disk, so renaming a value of
        // BridgeType or VdiMode moves the data of installed applications.
        std::wstring WideName(const OxMeta::SmartEnum& value)
        {
            return Utils::LocaleStringToUnicode(value.ToString());
        }

        // A configuration that cannot be made ends the start-up; the reason is shown where the user
        // and the support look first, before the exception goes on.
        void ReportConfigFailure(const std::wstring& reason)
        {
            std::cerr << Utils::UnicodeToLocaleString(reason) << std::endl;
            AppUtils::AppLoadingLog().Add(OxLogV2::g_error, reason.c_str());
        }

        // Joins the configuration name to the program folder and makes the process-wide
        // configuration from that file. Both handlers rethrow with a bare throw, which keeps the
        // type of the exception for the caller.
        void MakeConfig(const AppSetupParams& params)
        {
            // decodeName reads the bytes as a file name, so a folder with non-ASCII letters keeps
            // its name on the way to QString.
            const QString exeDir = QFile::decodeName(params.m_exeDir.string().c_str());
            const std::wstring configPath =
                QDir(exeDir).filePath(QString::fromStdWString(params.m_configName)).toStdWString();
            // The last argument is true for Softphone alone, where the file has to exist; the
            // other modes also start without one.
            const AppUtils::AppConfigParams cfgParams(configPath, params.m_exeDir.string(),
                                                      params.m_appMode == TamselAppMode::Softphone);
            try
            {
                AppUtils::AppConfigInstanceSet(cfgParams);
            }
            catch (const RUV::BaseException& e)
            {
                // This handler stands first so that a RUV exception is reported through its own
                // wide Message(); what() of other exceptions is narrow text and has to be
                // converted.
                ReportConfigFailure(e.Message());
                throw;
            }
            catch (const std::exception& e)
            {
                ReportConfigFailure(Utils::LocaleStringToUnicode(e.what()));
                throw;
            }
        }

        // Throws for a text that is not a boolean. Callers test for the empty text first, because
        // empty means "not set" and selects the brand's value.
        bool ParseBool(const std::string& text)
        {
            return LexicalCast<bool, std::string>(text);
        }
    }  // namespace

    AppSetupParams::AppSetupParams(const std::wstring& configName, const std::wstring& companyName,
                                   const std::wstring& appName, TamselAppMode appMode, VdiMode vdiMode,
                                   const boost::filesystem::path& exeDir)
        : m_configName(configName),
          m_companyName(companyName),
          m_appName(appName),
          m_exeDir(exeDir),
          m_appMode(appMode),
          m_vdiMode(vdiMode)
    {
        // Checked before the full state, so that a wrong mode is reported as "IsVdi()" and not
        // with the long message of AssertInvalidState. m_bridgeType and m_appDataName stay empty
        // in this form.
        RUV_ASSERT(IsVdi());
        AssertInvalidState();
    }

    bool AppSetupParams::IsVdi() const
    {
        return AppUtils::IsVdiAppMode(m_appMode);
    }

    // The fields are public and can change after construction, so this can be called again at any
    // time. For example, a VDI mode with m_bridgeType set to Mapi32 fails all three alternatives:
    // the first two need another mode and the third needs no bridge type.
    void AppSetupParams::AssertInvalidState() const
    {
        RUV_ASSERT_MSG((m_appMode == TamselAppMode::Softphone && !m_bridgeType && !m_vdiMode) ||
                           (m_appMode == TamselAppMode::Bridge && m_bridgeType && !m_vdiMode) ||
                           (IsVdi() && m_vdiMode && !m_bridgeType),
                       "( m_appMode == TamselAppMode::Softphone && !m_bridgeType && !m_vdiMode ) || "
                       "( m_appMode == TamselAppMode::Bridge && m_bridgeType && !m_vdiMode ) || "
                       "( IsVdi() && m_vdiMode && !m_bridgeType )");
    }

    // Only the mode is checked here; that m_bridgeType holds a value in mode Bridge is part of the
    // state AssertInvalidState demands.
    BridgeType AppSetupParams::GetBridgeType() const
    {
        RUV_ASSERT(m_appMode == TamselAppMode::Bridge);
        return *m_bridgeType;
    }

    VdiMode AppSetupParams::GetVdiMode() const
    {
        RUV_ASSERT(IsVdi());
        return *m_vdiMode;
    }

    // Replaces an earlier factory. A brand that is already loaded is not touched, so the call
    // matters only before AppSetupInstanceSet.
    void SetBrandFactory(BrandFactoryFn fn)
    {
        g_brandFactory = fn;
    }

    // None has no folder of its own; SubFolder handles it before it calls this.
    std::wstring BridgePaths::GetBridgeRelativePathByType(BridgeType t)
    {
        RUV_ASSERT(t != BridgeType::None);
        return WideName(t);
    }

    std::wstring VdiPaths::GetVdiRelativePathByType(VdiMode t)
    {
        RUV_ASSERT(t != VdiMode::NonActive);
        return WideName(t);
    }

    // The order is fixed: the router needs the configuration, the brand file is searched through
    // the router, and the paths of modes Softphone and Bridge take their names from the brand.
    AppSetup::AppSetup(const AppSetupParams& params) : m_params(params)
    {
        LoadResourceRouter();
        if (BrandConfigAvailable())
        {
            LoadBrand();
        }
        LoadPaths();
    }

    AppSetup::~AppSetup() = default;

    // Splits the option at ";", trims each part and keeps the order of the parts in the list of
    // roots. Empty parts are dropped by the split.
    void AppSetup::LoadResourceRouter()
    {
        std::vector<std::string> parts;
        Utils::Split(parts, AppUtils::AppConfigInstance().m_resourcesPaths.Value(), std::string(";"), false);
        std::vector<Utils::Path> roots;
        for (const std::string& part : parts)
        {
            const QString text = QString::fromLocal8Bit(Utils::TrimBlanks(part).c_str());
            // Qt resource paths such as ":/brand" count as absolute and stay as they are, while
            // "../Resources/" becomes "<exeDir>/../Resources/", with the ".." left in the text.
            if (QFileInfo(text).isRelative())
            {
                roots.emplace_back(QDir(QFile::decodeName(m_params.m_exeDir.string().c_str())).filePath(text));
            }
            else
            {
                roots.emplace_back(text);
            }
        }
        AppUtils::ResourcesRouter::Initialize(roots);
    }

    // A missing brand file or factory is a hard assertion, whereas an exception of the factory
    // passes through the constructor to the caller.
    void AppSetup::LoadBrand()
    {
        const Utils::Path path(
            AppUtils::ResourcesRouter::Instance().GetPath("brand.ini", AppUtils::ResourcesRouter::Any));
        RUV_ASSERT_MSG(!path.Text().isEmpty() && QFileInfo::exists(path.Text()),
                       "path.Exists() && \"Brand config file does not exist\"");
        RUV_ASSERT(g_brandFactory);
        m_brandConfig = g_brandFactory(path.Text().toStdWString());
    }

    // Collects the names for AppPaths. A VDI mode has no brand and uses the parameters; the other
    // modes take both names from the brand and ignore m_companyName and m_appName.
    void AppSetup::LoadPaths()
    {
        const bool vdi = m_params.IsVdi();
        const std::wstring companyName = vdi ? m_params.m_companyName : BrandConfig().Subst(L"<CompanyName>");
        const std::wstring appName = vdi ? m_params.m_appName : BrandConfig().CommonAppDataPath();
        // Only the data folder can get a different name this way; appName itself is passed on
        // unchanged.
        const std::wstring appDataName = m_params.m_appDataName.empty() ? appName : m_params.m_appDataName;
        // Dell ThinOS runs the Linux build in its compatibility layer and counts as Linux here.
        const bool winOrLinux = Platform::OsVersion::IsOSWin() || Platform::OsVersion::IsOSLinux() ||
                                Platform::OsVersion::IsOSDellThin();
        const std::wstring subFolder = detail::SubFolder(m_params, winOrLinux);

        m_appPaths = std::make_unique<AppUtils::AppPaths>(companyName, appName, appDataName, m_params.m_appMode,
                                                          subFolder);
        Utils::DebugLogFile::Write(m_appPaths->ToString(), false);
    }

    // LoadPaths chooses by IsVdi() instead, so a new mode that is not a VDI mode has to be added
    // here too, or BrandConfig() asserts there.
    bool AppSetup::BrandConfigAvailable() const
    {
        return m_params.m_appMode == TamselAppMode::Softphone || m_params.m_appMode == TamselAppMode::Bridge;
    }

    IAppBrand& AppSetup::BrandConfig()
    {
        RUV_ASSERT(m_brandConfig);
        return *m_brandConfig;
    }

    const IAppBrand& AppSetup::BrandConfig() const
    {
        RUV_ASSERT(m_brandConfig);
        return *m_brandConfig;
    }

    AppLogProfile AppSetup::GetLogProfile() const
    {
        // The static makes the lambda run once, with concurrent first callers waiting for it. The
        // values are frozen at that moment, so a later change of the options has no effect.
        static const AppLogProfile s_profile = [] {
            const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
            return detail::MakeLogProfile(Platform::OsVersion::IsOSDellThin(), cfg.m_maxLogsFiles.Value(),
                                          cfg.m_maxLogsSizeMb.Value(), cfg.m_minDiskSpaceToLogMb.Value());
        }();
        return s_profile;
    }

    // An unknown shortcut and one stored with an empty number give the same result.
    std::string AppSetup::QuickDial(const std::string& shortcut) const
    {
        const Utils::OptionsMap& map = AppUtils::AppConfigInstance().m_quickDial.Value();
        const auto it = map.find(shortcut);
        return it != map.end() ? it->second : std::string();
    }

    // A non-empty option replaces the brand's list as a whole; the two are not merged. In a VDI
    // mode the option has to be set, since BrandConfig() asserts there. The text is parsed anew at
    // each call.
    AppSetup::PlatformServers AppSetup::GetPlatformServersList() const
    {
        const std::string& option = AppUtils::AppConfigInstance().m_platformServer.Value();
        return detail::ParsePlatformServers(option.empty() ? BrandConfig().CurrentBrand().platformServer : option);
    }

    std::string AppSetup::GetDefaultPlatformServer() const
    {
        const PlatformServers vecUrls = GetPlatformServersList();
        if (vecUrls.empty())
        {
            RUV_THROW(RUV::Exception, L"No platform server configured");
        }
        // The second member is the address and the first the name: "Main = srv-a;srv-b" gives
        // "srv-a".
        return vecUrls.front().second;
    }

    // The option is kept as text so that "not set" differs from "false": an empty text takes the
    // brand's value, and "false" overrides a brand that says true.
    bool AppSetup::SyncLanguages() const
    {
        const std::string& option = AppUtils::AppConfigInstance().m_syncLanguages.Value();
        return option.empty() ? BrandConfig().CurrentBrand().syncLanguages : ParseBool(option);
    }

    std::string AppSetup::UrlUpdateServer() const
    {
        const std::string& option = AppUtils::AppConfigInstance().m_urlUpdateServer.Value();
        return option.empty() ? BrandConfig().CurrentBrand().urlUpdateServer : option;
    }

    // The flag tells the caller whether the path was set by the configuration (true) or came from
    // the brand (false). Both sources are UTF-8.
    std::pair<std::wstring, bool> AppSetup::DataCollectionPath() const
    {
        const std::string& option = AppUtils::AppConfigInstance().m_dataCollectionPath.Value();
        if (!option.empty())
        {
            return {Utils::Utf8ToWstring(option), true};
        }
        return {Utils::Utf8ToWstring(BrandConfig().CurrentBrand().dataCollectionPath), false};
    }

    bool AppSetup::DataCollectionEnabled() const
    {
        const std::string& option = AppUtils::AppConfigInstance().m_dataCollectionEnabled.Value();
        return option.empty() ? BrandConfig().CurrentBrand().dataCollectionEnabled : ParseBool(option);
    }

    SslValidationMode AppSetup::GetSslValidationMode() const
    {
        SslValidationMode mode(SslValidationMode::Default);
        // An unknown text makes FromString return false instead of ending the call. Default is
        // then assigned again, so the result does not depend on what the failed parse left in
        // mode.
        if (!mode.FromString(AppUtils::AppConfigInstance().m_platformSslCertValidationMode.Value(), false))
        {
            mode = SslValidationMode::Default;
        }
        return mode;
    }

    const AppSetup& AppSetupInstanceSet(const AppSetupParams& params)
    {
        // Both assertions come before any work, so a second set-up stops before it touches the
        // configuration of the first.
        RUV_ASSERT(!g_pAppSetup);
        RUV_ASSERT(!AppUtils::AppConfigInstanceInitialized());
        MakeConfig(params);
        // The pointer is assigned only after the constructor has finished, so an exception leaves
        // it null. The configuration made just before stays, however, so the set-up cannot be
        // tried again in the same process.
        g_pAppSetup = new AppSetup(params);
        // Comes last because SetupDataPath needs g_pAppSetup.
        AppUtils::SetDataPathSource(&SetupDataPath);
        return *g_pAppSetup;
    }

    const AppSetup& AppSetupInstance()
    {
        RUV_ASSERT(g_pAppSetup);
        return *g_pAppSetup;
    }

    bool AppSetupInstanceInitialized()
    {
        return g_pAppSetup != nullptr;
    }

    namespace detail
    {
        // An option of 0 or below counts as not set. For example, (false, -1, 100, 1) gives 20
        // files, 100 MB and 1 MB. On Dell ThinOS the limit of 512 can thus be lowered to 1 but not
        // to 0.
        AppLogProfile MakeLogProfile(bool dellThin, int maxLogsFiles, int maxLogsSizeMb, int minDiskSpaceToLogMb)
        {
            AppLogProfile profile;
            profile.maxLogsFiles = 20;
            profile.maxLogsSizeMb = dellThin ? 60 : 750;
            profile.minDiskSpaceToLogMb = dellThin ? 512 : 0;
            if (maxLogsFiles > 0)
            {
                profile.maxLogsFiles = maxLogsFiles;
            }
            if (maxLogsSizeMb > 0)
            {
                profile.maxLogsSizeMb = maxLogsSizeMb;
            }
            if (minDiskSpaceToLogMb > 0)
            {
                profile.minDiskSpaceToLogMb = minDiskSpaceToLogMb;
            }
            return profile;
        }

        // Splits into records at ";" and each record at "=". " Main = srv-a;;srv-b ;" gives
        // ("Main", "srv-a") and ("srv-b", "srv-b"): empty records are dropped and blanks trimmed.
        // Because "=" always separates, an address cannot contain one.
        AppSetup::PlatformServers ParsePlatformServers(const std::string& text)
        {
            AppSetup::PlatformServers servers;
            std::vector<std::string> records;
            Utils::Split(records, text, std::string(";"), false);
            for (const std::string& record : records)
            {
                std::vector<std::string> parts;
                Utils::Split(parts, record, std::string("="), false);
                if (parts.size() == 1)
                {
                    // A lone address also serves as its own name.
                    const std::string value = Utils::TrimBlanks(parts[0]);
                    servers.emplace_back(value, value);
                }
                else if (parts.size() == 2)
                {
                    servers.emplace_back(Utils::TrimBlanks(parts[0]), Utils::TrimBlanks(parts[1]));
                }
                else
                {
                    // The text comes from config.ini or the brand file: an error to report, not
                    // a broken invariant.
                    RUV_THROW(RUV::Exception, L"Incorrect platform server record '" + Utils::Utf8ToWstring(record) +
                                                  L"': expected 'name = address' or 'address'");
                }
            }
            return servers;
        }

        // Empty means that the mode has no sub-folder. None and NonActive are turned into empty
        // here, because the path functions assert on them.
        std::wstring SubFolder(const AppSetupParams& params, bool winOrLinux)
        {
            switch (params.m_appMode)
            {
            case TamselAppMode::Bridge:
            {
                const BridgeType type = params.GetBridgeType();
                return type == BridgeType::None ? std::wstring() : BridgePaths::GetBridgeRelativePathByType(type);
            }
            case TamselAppMode::VdiModule:
            case TamselAppMode::VdiModulePelion:
            {
                const VdiMode mode = params.GetVdiMode();
                // All three conditions are needed: VdiModule with VMware, or VdiModulePelion with
                // VMware on another platform, falls through to "VMware".
                if (params.m_appMode == TamselAppMode::VdiModulePelion && mode == VdiMode::VMware && winOrLinux)
                {
                    return L"Universal";
                }
                return mode == VdiMode::NonActive ? std::wstring() : VdiPaths::GetVdiRelativePathByType(mode);
            }
            // Softphone ends here and has no sub-folder.
            default: return std::wstring();
            }
        }
    }  // namespace detail
}  // namespace TamselAppSetup
