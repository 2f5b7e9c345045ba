/*
 * Exercises the loading of config.ini into typed options, from the option list to the error texts.
 * The fixture writes raw bytes into a scratch folder, builds a configuration from them and then
 * reads it back in three ways: typed values, raw text by key, and the text dump. The option list
 * is checked twice, against a handwritten catalogue string and against a table expanded from the
 * shared .inc file. Later tests add extension sections through a registry, which has to hold its
 * sections before the configuration is built and takes one raw-value reader only. The last test
 * checks that misuse of the registry or the configuration ends the process.
 */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/CfgExtensions.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/IniFile.h"
#include "Utils/IStoragable.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace
{
    using AppUtils::AppConfig;
    using AppUtils::AppConfigParams;

    // The keys and types of config.ini as users write them, in catalogue order.
    const char* const c_catalogue =
        "ResourcesPaths s, AllowMultipleInstances b, WatchdogPingIntervalMs i, WatchdogShowGraph b, "
        "EnablePerformance b, ProgressiveLogout b, FullCrashDump b, GlobalHotKeysDefaults b, "
        "DisableOsxMapiWorkaround b, AutorunScript w, UseDnsPing b, SetOsEnvVarsJson w, "
        "RtcpAndJBLoggingEnabled b, QtRenderMode s, QmlFile w, UiDpiScale d, QmlHttpServerPort i, "
        "ListViewDebugMode b, HideSavePassword b, QmlDebugCallList b, WinMinWidth i, WinMinHeight i, "
        "WinForceWidth i, WinForceHeight i, WinForceNames s, RetinaOverride s, EnableWizard b, "
        "DataRecordDebug b, AsyncDeleteRec s, AppTopMostAtStart b, MultipleRecipients b, EnableAnimation b, "
        "MenuPopupDisabled b, WizardSetupDisabled b, DisableScrollbars b, ShowFwdNumbersUI b, LogNodes s, "
        "LogToCout b, LogToUdp s, LogToFile w, LogFileOpen b, LogUnitTests b, MaxLogsFiles i, "
        "MaxLogsSizeMb i, MinDiskSpaceToLogMb i, LogOxDataRecTrimm s, LogPlaRespTrimm s, LogOxLogTrimm s, "
        "PlatformUser s, PlatformPassword s, PlatformGeneralSocketsCount i, PlatformReservedSocketsCount i, "
        "PlatformBackgroundSocketsCount i, PlatformSslCertValidationMode s, StartInOffline b, "
        "DisablePlatform b, NetworkIssueProfile s, PlatformErrorCode i, WatchdogUiMs i, WatchdogAppMs i, "
        "DisableProtoDlg b, DisableLoginToast b, ScanEnabled b, ShowToastsMs i, LogHardware b, "
        "DisableAntiThrottling b, CtaUpdatePeriodSec i, DebugBanner w, DontCheckProtocolsOnStart b, "
        "DontCheckPrinterOnStart b, CidPoolPeriodSec i, MoveHeapBeyond2GB b, GrabVitualMemAtStart u, "
        "PrivateLog b, NomadicRetrySec i, NomadicDisableTimeoutSec i, NomadicPollingSec i, "
        "GroupPagerMessages b, GroupSmsMessages b, DistinctConversations b, OxRequestId s, "
        "HideOutboundFaxes b, QuickDial m, VoipHttpServerPort i, PublishOXClientInfo b, CodecList s, "
        "AudioProxyDriver b, SndAmpMic i, SndAmpSpk i, AudioBoost i, MaxSimultaneousCalls u, "
        "EnableOutOfMemoryHandler b, PjsipHeapName s, MicIssueMode s, SipProxyPassword s, AllowNonOxCalls b, "
        "UserAgent s, SsoUserAgent w, PjsipAccParams m, OpusParams m, PjsipTxDropRatePerc i, "
        "PjsipRxDropRatePerc i, PreferredSampleRate u, AecAudioDelayMaxMs i, AgcMinLevelPerc i, "
        "AecSaveToWave b, NoiseCancellation b, AecType s, AudioStreamFlowLoggingPeriodMs i, "
        "SipRegAttemptPerProxy i, SipRegAttemptRspTimeoutMs i, DoNotListenForIncomingConnections b, "
        "InstanceIdOverride s, UseInheritedInstanceId b, PretendAsIphone b, DefaultSipFlags i, "
        "CallWithoutDL b, SipTransportMode s, ProfileDbShared b, CrashOnSqliteErrors s, DbAlwaysEncrypted b, "
        "ContactsLoadingStrategy s, ContactsLoadingPortion i, ExtensionsLoadingPortion i, "
        "ContactsPollingInterval i, ExtensionsPollingInterval i, ExtsCountLimitForPush i, "
        "ExtensionsPollingIntervalShort i, GoogleContactsPollingInterval i, "
        "GoogleDirectoryContactsPollingInterval i, GoogleContactsDecreasedInterval i, "
        "ContactsLoadingAttempts i, ErlLoadingPortion i, RecentCallsListLimit i, "
        "EnableContactImageDownloading b, ContactImageLoadingInterval i, "
        "ContactImageLoadingBetweenInterval i, PatchQImagePolicy s, AccountDirectNumbersLoadingPortion i, "
        "CallBlockingPollingInterval i, BlackListPollingInterval i, ForwardingNumbersPollingInterval i, "
        "AnalyticsWinnerPercent d, TestAnalyticsPrefix s, AnalyticsEventsFile w, MAUStartTimeout i, "
        "MAUSecondsPerDay i, PauseAttachmentsDownloadOnStartup b, MapiProfile w, UpdateInterval i, "
        "UpdateTestUID w, UpdateInstallationParams w, PhotoXSz i, PhotoYSz i, EnableHeadsetsSupport b, "
        "HeadsetsDebugMode b, JabraUseHeadset b, JabraBridgeMode s, JabraBridgePort i, "
        "JabraLogDeviceEvents b, JabraLogBatteryStatus b, PlantronicsUseHeadset b, PlantronicsBridgeMode s, "
        "PlantronicsBridgePort i, PlantronicsHttpTimeoutMs i, PlantronicsDebugMode b, "
        "PlantronicsLogDeviceEvent b, PlantronicsLogCallEvent b, PlantronicsLogDeviceAttach b, "
        "PlantronicsLogCallRequests b, MapiBridgeMode s, MapiBridgeClientListenPort i, "
        "MapiBridgeServerSource s, MapiBridge32Mode s, MapiBridge32ClientListenPort i, "
        "MapiBridge32ServerSource s, MapiBridgeCrashAfterMs i, CrashSubjectPrefix w, "
        "DisableCrashReporterUnderDebugger b, PlatformServer s, LoginCountry s, "
        "PermissionsEnabledFromVersion s, SyncLanguages s, UrlUpdateServer s, DataCollectionPath s, "
        "DataCollectionEnabled s, PermissionsMockPath s, PermissionsEnabled b, ShowEmergencyAlertIfNeed b, "
        "SsoDisplayType s, KerberosHideMainMs i, KerberosVisibleMainMs i, KerberosHideBrowserMs i, "
        "GoogleAuthDisplayType s, ForgotPasswordDisplayType s, BusyStateDurationSec i, IncomingCallInWin s, "
        "BlfViewGrants b, RingOnMonitoredCallOptionSync b, TrFileName s, "
        "CyclicCrashPreotectionIntervalSec i, CrashOnStartup b, UseCountryAndAreaCodes b, "
        "StaticGoogleRefreshToken s, CalendarParams m, ScaleMode i, ScaleRoundingPolicy s, "
        "ShowInstallDialog b, SuppressInstallation b, BannerPollingSec i, BannerServiceForceDisable b, "
        "DcPlatformIntervalMin i, DcTooLongQueueNum i, DcRetryIntervalsJson s, MmsBubbleWidth u, "
        "MmsBubbleHeight u, MmsBubbleMinWidth u, MmsRetinaScaleRatio d, MmsMinImageRatio d, "
        "MmsUseSystemIcons b, SupressOsSpecificNotifications b, NotificationsCountToOptimize i, "
        "ThreadStackCaptureMode s, CommandServerPort us, HeadlessMode b, PubNubEndpointUrl s, "
        "GeneratePubNubUuid b, UsePubNubHttps b, PubNubIntervalSec u, UseNewPubNub b, "
        "PubNubMultipleShortcut s, PubNubDelayIntervalSec u, UserInfoPollingInterval u, BcaAssistEnabled b, "
        "BcaNoneHostQztJoin b, TelcoPushEnabled b, TelcoRecPushEnabled b, AcrDisableByPushes b, "
        "SimulateDuplicateCertNumber i, SpellCheckFeature b, DisableFastVMwareDetection b, "
        "EnableRDPinVMware b, VdiCrashHookEnabled b, DoCrashJSON w, NotificationBasedCallLog b, "
        ;

    // Declared without a body on purpose of the check: an option whose type has no specialization
    // below breaks the build instead of getting a wrong code. The codes are the ones written after
    // each key in c_catalogue, so a new option type needs a specialization here and its code
    // there.
    template <class T>
    const char* TypeCode();
    template <> const char* TypeCode<bool>() { return "b"; }
    template <> const char* TypeCode<int>() { return "i"; }
    template <> const char* TypeCode<unsigned int>() { return "u"; }
    template <> const char* TypeCode<unsigned short>() { return "us"; }
    template <> const char* TypeCode<double>() { return "d"; }
    template <> const char* TypeCode<std::string>() { return "s"; }
    template <> const char* TypeCode<std::wstring>() { return "w"; }
    template <> const char* TypeCode<Utils::OptionsMap>() { return "m"; }

    // Each member as declared: its name and type (a table, not a statement per option, which would
    // make one function of hundreds of checks to compile).
    struct DeclaredOption
    {
        // The member's own token turned into text, such as "m_logToCout", to be compared with the
        // name that the configuration item reports at run time.
        const char* member;
        // A pointer to the function rather than its result, so that the table consists of
        // constants; the call happens when the catalogue list is built.
        const char* (*typeCode)();
    };
// Only the type and the member are used; the default value and the description are dropped. The
// macro has to be undefined after the include because the same .inc is expanded again below with
// another meaning.
#define APPUTILS_CFG_OPTION(T, member, defaultValue, description) {#member, &TypeCode<T>},
    const DeclaredOption c_declared[] = {
#include "AppUtils/AppConfigCatalogue.inc"
    };
#undef APPUTILS_CFG_OPTION
// Second expansion, checked at compile time: the type that the .inc states must be the type of the
// real AppConfig member. Without it the table above would only repeat the .inc and prove nothing
// about the class. The assertion text is the member name, so a mismatch points at the option.
#define APPUTILS_CFG_OPTION(T, member, defaultValue, description) \
    static_assert(std::is_same<decltype(AppConfig::member), AppConfig::Option<T>>::value, #member);
#include "AppUtils/AppConfigCatalogue.inc"
#undef APPUTILS_CFG_OPTION

    // "Key t" per option, from the members' declared types; the items must be the members in order.
    std::vector<std::string> DeclaredCatalogue(const AppConfig& cfg)
    {
        std::vector<std::string> list;
        // The shorter length bounds the loop, so a missing or extra item can't make it read past
        // the end of either list. The difference in length is then reported after the loop.
        const std::size_t count = std::min(cfg.Items().size(), std::size(c_declared));
        for (std::size_t i = 0; i < count; ++i)
        {
            // EXPECT and not ASSERT, since the ASSERT macros return without a value and can't be
            // used in a function that returns a list.
            EXPECT_EQ(c_declared[i].member, cfg.Items()[i].name);
            list.push_back(cfg.Items()[i].fileName + " " + c_declared[i].typeCode());
        }
        // Holds only for a configuration without extension sections, because their items are
        // appended after the catalogue options and would make the two sizes differ.
        EXPECT_EQ(std::size(c_declared), cfg.Items().size());
        return list;
    }

    // Builds configurations from a config.ini in a scratch folder, each with its own registry.
    class AppConfigTest : public testing::Test
    {
    protected:
        // Replaces the whole file on each call. Binary mode keeps "\r\n" and single Windows-1251
        // bytes as the test wrote them. The stream is a temporary, so it is flushed and closed at
        // the end of the statement, before a following Make() reads the file.
        void WriteConfig(const std::string& bytes)
        {
            std::ofstream((m_dir.Path() / "config.ini").string(), std::ios::binary) << bytes;
        }

        // Each call gets a fresh registry, because a registry accepts one reader and a second
        // configuration on the same one would hit the assertion checked in the death test. The
        // configuration gets the registry by reference, so the fixture keeps it; tests hold the
        // result in a local, which goes away before the fixture's members do.
        std::unique_ptr<AppConfig> Make()
        {
            m_registries.push_back(std::make_unique<AppUtils::CfgExtensions>());
            return std::make_unique<AppConfig>(AppConfigParams(L"", m_dir.Path().string(), false),
                                               *m_registries.back());
        }

        // The message of the exception TException that the construction fails with.
        template <class TException>
        std::string MakeFails()
        {
            // TException needs a Message() that gives wide text. Being caught by reference, types
            // derived from it match too; an exception of an unrelated type passes through and
            // fails the test by itself.
            try
            {
                Make();
            }
            catch (const TException& e)
            {
                return Utils::WstringToUtf8(e.Message());
            }
            // Reached only if the construction succeeded. The failure is recorded here, and the
            // empty text returned makes the caller's comparison fail as well.
            ADD_FAILURE() << "no exception";
            return std::string();
        }

        std::string ConfigPath() const { return (m_dir.Path() / "config.ini").string(); }

        TestSupport::ScratchDir m_dir{"appconfig"};
        // Held through pointers so that a registry keeps its address when the vector grows;
        // configurations built earlier still refer to it.
        std::vector<std::unique_ptr<AppUtils::CfgExtensions>> m_registries;
    };

    // The handwritten string is the reference for keys as users type them, so renaming an option,
    // changing its type or moving it fails here even when the class and the .inc agree with each
    // other. Adding an option means extending the string and the counts of 245 in this file.
    TEST_F(AppConfigTest, CatalogueHas245OptionsWithKeysAndTypesInOrder)
    {
        const auto cfg = Make();
        ASSERT_EQ(245u, cfg->Items().size());

        std::vector<std::string> expected;
        std::istringstream in(c_catalogue);
        for (std::string entry; std::getline(in, entry, ',');)
        {
            // Splitting at commas leaves a blank before each entry but the first. The string also
            // ends in ", ", so the last piece is a single blank, which trims to nothing and is
            // skipped below.
            entry = Utils::TrimBlanks(entry);
            if (!entry.empty())
            {
                expected.push_back(entry);
            }
        }
        EXPECT_EQ(expected, DeclaredCatalogue(*cfg));
    }

    // Checks the naming rule in both directions: m_logToCout must give the key LogToCout, and
    // lowering the first letter of the key and putting "m_" in front must give the member again.
    TEST_F(AppConfigTest, KeysFollowTheMemberNames)
    {
        // Members that already have a capital after "m_", such as m_MAUStartTimeout. Lowering the
        // first letter of the key would not lead back to them, so the reverse step leaves their
        // key as it is.
        const std::set<std::string> keepCapital = {
            "m_RtcpAndJBLoggingEnabled",   "m_MAUStartTimeout",          "m_MAUSecondsPerDay",
            "m_PlantronicsHttpTimeoutMs",  "m_PlantronicsDebugMode",     "m_PlantronicsLogDeviceEvent",
            "m_PlantronicsLogCallEvent",   "m_PlantronicsLogDeviceAttach", "m_PlantronicsLogCallRequests"};
        const auto cfg = Make();
        std::set<std::string> upperKeys;
        std::size_t capitals = 0;
        for (const AppUtils::AppConfigItem& item : cfg->Items())
        {
            EXPECT_EQ(AppUtils::MakeFieldFileName(item.name), item.fileName);
            std::string lowerFirst = item.fileName;
            if (keepCapital.count(item.name) == 0)
            {
                // The inner cast matters because std::tolower has undefined behaviour for a
                // negative char other than EOF.
                lowerFirst[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerFirst[0])));
            }
            else
            {
                ++capitals;
            }
            EXPECT_EQ("m_" + lowerFirst, item.name);
            // Stricter than the lookup, which is case-sensitive: two keys that differ only in case
            // would load separately, yet they are refused here because insert() reports the second
            // one as already present.
            EXPECT_TRUE(upperKeys.insert(Utils::StringUpCase(item.fileName)).second) << item.fileName;
        }
        // Catches a name left in keepCapital after its option was renamed or removed: the loop
        // would then count fewer members than the set holds.
        EXPECT_EQ(keepCapital.size(), capitals);
    }

    // No config.ini is written, so a missing file must not be an error here and each option keeps
    // its declared default.
    TEST_F(AppConfigTest, NoFileLeavesTheDefaults)
    {
        const auto cfg = Make();
        EXPECT_EQ(":/brand;:/;../Resources/", cfg->m_resourcesPaths.Value());
        EXPECT_FALSE(cfg->m_fullCrashDump.Value());
        EXPECT_EQ("", cfg->m_logNodes.Value());
        EXPECT_FALSE(cfg->m_logToCout.Value());
        EXPECT_EQ("", cfg->m_logToUdp.Value());
        EXPECT_EQ(L"Logs", cfg->m_logToFile.Value());
        EXPECT_FALSE(cfg->m_logFileOpen.Value());
        EXPECT_EQ(0, cfg->m_maxLogsFiles.Value());
        EXPECT_EQ(0, cfg->m_maxLogsSizeMb.Value());
        EXPECT_EQ(0, cfg->m_minDiskSpaceToLogMb.Value());
        EXPECT_EQ("PerThreadControl", cfg->m_threadStackCaptureMode.Value());
        EXPECT_TRUE(cfg->m_vdiCrashHookEnabled.Value());
        EXPECT_EQ(L"", cfg->m_doCrashJSON.Value());
        EXPECT_EQ("8800/200", cfg->m_logOxLogTrimm.Value());
        EXPECT_EQ("Default", cfg->m_platformSslCertValidationMode.Value());
        EXPECT_TRUE(cfg->m_quickDial.Value().empty());
        EXPECT_TRUE(cfg->m_dbAlwaysEncrypted.Value());
        EXPECT_EQ(1.0, cfg->m_uiDpiScale.Value());
        EXPECT_EQ(2.0, cfg->m_mmsRetinaScaleRatio.Value());
        EXPECT_EQ(L"qml_v2/MainWindow.qml", cfg->m_qmlFile.Value());
        EXPECT_EQ(L"[{\"name\":\"QT_DEVICE_PIXEL_RATIO\",\"value\":\"\"}]", cfg->m_setOsEnvVarsJson.Value());
        EXPECT_EQ(0, cfg->m_commandServerPort.Value());

        EXPECT_FALSE(cfg->GetRawValue("PluginDelayMs"));
        // LogToFile has the default "Logs", but a raw value is only what the file contains, so the
        // result is empty.
        EXPECT_FALSE(cfg->GetRawValue("LogToFile"));
        EXPECT_FALSE(cfg->GetRawValue("CleanFilesJson"));
        // Must come after the three lookups, since it lists the keys asked for through
        // GetRawValue. Keys that were not found are listed too, sorted and not in the order of the
        // calls, and the typed reads above leave no trace in it.
        EXPECT_EQ("CleanFilesJson;LogToFile;PluginDelayMs", cfg->RawValuesAccessList());
    }

    // Covers the syntax in one file: comments of both kinds, quotes, blanks around "=" or none,
    // and "\r\n" line ends. In "QuickDial = 1 = 100; 2=200" the first "=" ends the key and the
    // rest is split into the pairs 1 to 100 and 2 to 200.
    TEST_F(AppConfigTest, FileSetsOptionsByExactKey)
    {
        WriteConfig("// media host\r\n"
                    "LogToCout = true\r\n"
                    "LogNodes = \"R = 3; R.App = 4\"\r\n"
                    "MaxLogsFiles=-5\r\n"
                    "CommandServerPort = 8080\r\n"
                    "UiDpiScale = 1.25\r\n"
                    "QuickDial = 1 = 100; 2=200\r\n"
                    "logtofile = elsewhere\r\n"
                    "PluginDelayMs = 250 /* raw */\r\n"
                    "VdiCrashHookEnabled = 0\r\n");
        const auto cfg = Make();
        EXPECT_TRUE(cfg->m_logToCout.Value());
        // The quotes are removed, and the ";" and "=" inside them stay part of the text.
        EXPECT_EQ("R = 3; R.App = 4", cfg->m_logNodes.Value());
        EXPECT_EQ(-5, cfg->m_maxLogsFiles.Value());
        EXPECT_EQ(8080, cfg->m_commandServerPort.Value());
        EXPECT_EQ(1.25, cfg->m_uiDpiScale.Value());
        // The extra parentheses keep the commas of the braced list from being taken as separate
        // macro arguments.
        EXPECT_EQ((Utils::OptionsMap{{"1", "100"}, {"2", "200"}}), cfg->m_quickDial.Value());
        EXPECT_FALSE(cfg->m_vdiCrashHookEnabled.Value());
        EXPECT_EQ(L"Logs", cfg->m_logToFile.Value()) << "keys are case-sensitive";

        // A key that matches no option is not an error. Its text stays available as a raw value
        // under the exact spelling used in the file.
        EXPECT_EQ(std::string("elsewhere"), cfg->GetRawValue("logtofile"));
        // The comment after the value and the blank before it are gone, so raw text is already
        // cleaned of file syntax.
        EXPECT_EQ(std::string("250"), cfg->GetRawValue("PluginDelayMs"));
        // Raw means unconverted: the option holds a boolean, while the lookup still returns the
        // word from the file.
        EXPECT_EQ(std::string("true"), cfg->GetRawValue("LogToCout"));
        EXPECT_FALSE(cfg->GetRawValue("MbcRemoteServer"));
        EXPECT_FALSE(cfg->GetRawValue("pluginDelayMs"));
    }

    // Each byte above 0x7F in the file becomes one wide character: 0xCB gives U+041B, 0xEE gives
    // U+043E. The dump has to turn them back into the same bytes, or a file made from it would no
    // longer load to the same path.
    TEST_F(AppConfigTest, WideOptionFromWindows1251)
    {
        // "/data/Логи" in Windows-1251.
        WriteConfig("LogToFile = /data/\xCB\xEE\xE3\xE8\n");
        const auto cfg = Make();
        EXPECT_EQ(L"/data/\u041B\u043E\u0433\u0438", cfg->m_logToFile.Value());
        EXPECT_NE(std::string::npos, cfg->ToString().find("\nLogToFile = \"/data/\xCB\xEE\xE3\xE8\"    //"));
    }

    // Puts the old line back into the new dump and expects the first dump again, which shows that
    // setting one option changes its own line and no other.
    TEST_F(AppConfigTest, OnlyLogToFileChangesTheDump)
    {
        // Taken while the folder has no config.ini, so it shows the defaults; the order of this
        // line and WriteConfig matters.
        const std::string before = Make()->ToString();
        WriteConfig("LogToFile = /var/log/mh\n");
        const std::string after = Make()->ToString();
        EXPECT_NE(before, after);
        const std::string line = "LogToFile = \"/var/log/mh\"    //log to file, path to log output\n";
        EXPECT_NE(std::string::npos, after.find(line)) << after;
        const std::string oldLine = "LogToFile = \"Logs\"    //log to file, path to log output\n";
        std::string restored = after;
        restored.replace(restored.find(line), line.size(), oldLine);
        EXPECT_EQ(before, restored);
    }

    // An option can be left out of the dump, name and value alike. The list below mixes three
    // secret values with the six option names that must not appear.
    TEST_F(AppConfigTest, DumpListsVisibleItemsInOrderAndHidesSecrets)
    {
        WriteConfig("PlatformPassword = pa55word\n"
                    "SipProxyPassword = s1p-secret\n"
                    "StaticGoogleRefreshToken = 1//refresh-token\n"
                    "PlatformUser = alice\n");
        const auto cfg = Make();
        const std::string dump = cfg->ToString();
        for (const char* secret : {"pa55word", "s1p-secret", "refresh-token", "PlatformPassword", "SipProxyPassword",
                                   "StaticGoogleRefreshToken", "PrivateLog", "DbAlwaysEncrypted",
                                   "PubNubDelayIntervalSec"})
        {
            EXPECT_EQ(std::string::npos, dump.find(secret)) << secret;
        }
        // Leaving an option out of the dump doesn't affect loading: the value from the file is
        // still there for the program.
        EXPECT_EQ("pa55word", cfg->m_platformPassword.Value());

        std::istringstream in(dump);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        // One line per visible item: 245 options less the 6 hidden ones gives 239. ASSERT stops
        // the test here, because the checks by index below need the lines to exist.
        ASSERT_EQ(245u - 6u, lines.size());
        EXPECT_EQ("ResourcesPaths = \":/brand;:/;../Resources/\"    "
                  "//Paths list to resources locations(could be both qrc and filesystem)",
                  lines.front());
        // An option without a description ends right after its value, with no trailing blanks or
        // comment sign. Booleans are written as 0 or 1, whatever word the file used.
        EXPECT_EQ("AllowMultipleInstances = 0", lines[1]);
        EXPECT_EQ("NotificationBasedCallLog = 0", lines.back());
        // The leading line break ties the match to the start of a line, so a longer key ending in
        // the same text can't satisfy it; the trailing one shows that nothing follows the value.
        EXPECT_NE(dump.find("\nPlatformUser = \"alice\"\n"), std::string::npos);
        EXPECT_NE(dump.find("\nLogToCout = 0    //log to screen, true/false\n"), std::string::npos);
        EXPECT_NE(dump.find("\nUiDpiScale = 1\n"), std::string::npos);
        EXPECT_NE(dump.find("\nQuickDial = \"\"    //shortcuts for quick dial, format: shortcut = number [;]\n"),
                  std::string::npos);
        EXPECT_NE(dump.find("\nCommandServerPort = 0    //Port for Commands Server, 0 - will not launch server\n"),
                  std::string::npos);
    }

    // Compares dump with dump and not with the input, since the dump rewrites values in its own
    // form, for instance with quotes and descriptions. Reading it back also requires that those
    // descriptions are skipped as comments. Hidden options would fall back to their defaults in
    // this round trip, so the file sets none of them.
    TEST_F(AppConfigTest, DumpReadsBackToTheSameValues)
    {
        WriteConfig("LogNodes = a b\nQuickDial = x=1;y=2\nLogToFile = \xCB\xEE\nUiDpiScale = 0.1\nMaxLogsFiles = -3\n");
        const std::string dump = Make()->ToString();
        WriteConfig(dump);
        EXPECT_EQ(dump, Make()->ToString());
    }

    TEST_F(AppConfigTest, ValueThatDoesNotConvertNamesFileKeyAndLine)
    {
        struct Case
        {
            const char* file;
            const char* key;
            // Counted from 0, with blank and comment lines included: in the first case LogFileOpen
            // stands on the fourth line and is reported at 3.
            int line;
            const char* castText;  // up to the reason
        };
        // The kind of value each type takes, in words, where the cast itself names raw C++ types.
        const Case cases[] = {
            {"LogToCout = 1\nLogToCout2 = 1\n// c\nLogFileOpen = yes\n", "LogFileOpen", 3,
             "Can't cast 'text' -> 'a boolean: 1, T, TRUE, t, true, True or 0, F, FALSE, f, false, False', value "
             "'yes'"},
            {"WinMinWidth = wide\n", "WinMinWidth", 0,
             "Can't cast 'text' -> 'a whole number from -2147483648 to 2147483647', value 'wide'"},
            {"\n\nCommandServerPort = 70000\n", "CommandServerPort", 2,
             "Can't cast 'text' -> 'a whole number from 0 to 65535', value '70000'"},
            {"UiDpiScale = big\n", "UiDpiScale", 0, "Can't cast 'text' -> 'a number', value 'big'"},
            {"PreferredSampleRate = -\n", "PreferredSampleRate", 0,
             "Can't cast 'text' -> 'a whole number from 0 to 4294967295', value '-'"},
        };
        for (const Case& c : cases)
        {
            WriteConfig(c.file);
            // Each case replaces the file of the one before and needs the construction to fail.
            // For CommandServerPort the text 70000 lies above 65535 and must be refused; a silent
            // wrap to 16 bits would give 4464.
            const std::string message = MakeFails<BadLexicalCast>();
            const std::string context =
                "Config file '" + ConfigPath() + "', key '" + c.key + "' at " + std::to_string(c.line) + ": ";
            // The whole message is compared, so the order is fixed: file, key, line, expected kind
            // of value with the offending text, then the general reason.
            EXPECT_EQ(context + c.castText + ": bad lexical cast: source type value could not be interpreted as target",
                      message);
        }

        // A map option fails in its own parser and not in a cast, so the reason has another form,
        // but the same file, key and line are put in front of it.
        WriteConfig("\nOpusParams = bitrate\n");
        EXPECT_EQ("Config file '" + ConfigPath() + "', key 'OpusParams' at 1: Can't find '=' in bitrate",
                  MakeFails<RUV::Exception>());
    }

    TEST_F(AppConfigTest, SyntaxErrorNamesFileAndLine)
    {
        struct Case
        {
            const char* file;
            // The text expected after the file path, with lines again counted from 0 and the
            // offending line quoted after "data:".
            const char* reason;
        };
        // For an ordinary key the quoted line is shown in full. Where the text before "=" contains
        // the key of a secret option, everything after "=" up to the end of the line becomes
        // "[hidden]", which is why the closing bracket of the last case disappears as well.
        const Case cases[] = {
            {"LogToCout = 1\n[Main]\n", "Sections not allowed at 1; data: [Main]"},
            // An override appended to a file that sets the key: both lines named, the first too.
            {"LogToCout = 1\nX = 2\nLogToCout = 0\n", "Duplicate item LogToCout at 2 (first at 0); data: LogToCout = 0"},
            {"PlatformPassword = a\nPlatformPassword = b\n",
             "Duplicate item PlatformPassword at 1 (first at 0); data: PlatformPassword = [hidden]"},
            {"A = 1 */\n", "Can't close global comment at 0; data: A = 1 */"},
            // A secret on a line that does not parse stays out of the error text.
            {"LogToCout = 1\nPlatformPassword = ab*/cd\n", "Can't close global comment at 1; data: PlatformPassword = [hidden]"},
            {"SipProxyPassword= x*/\n", "Can't close global comment at 0; data: SipProxyPassword = [hidden]"},
            // ... also when the key is not the first thing before the "=".
            {"/* note */ PlatformPassword = ab*/cd\n",
             "Can't close global comment at 0; data: /* note */ PlatformPassword = [hidden]"},
            {"LogToCout = 1\n/*\n*/ SipProxyPassword = x */\n",
             "Can't close global comment at 2; data: */ SipProxyPassword = [hidden]"},
            {"[PlatformPassword = pa55word]\n", "Sections not allowed at 0; data: [PlatformPassword = [hidden]"},
        };
        for (const Case& c : cases)
        {
            WriteConfig(c.file);
            // Comparing the complete text, and not searching for a part of it, is what proves that
            // no piece of a secret follows the masked value.
            EXPECT_EQ("Config file '" + ConfigPath() + "': " + c.reason, MakeFails<Utils::IniFileParseError>());
        }
    }

    // A folder in the place of the file must be an error of its own and not be treated like a
    // missing file, which would quietly give the defaults.
    TEST_F(AppConfigTest, ConfigPathThatIsAFolderFails)
    {
        boost::filesystem::create_directory(m_dir.Path() / "config.ini");
        EXPECT_EQ(ConfigPath() + " - isn`t a file", MakeFails<Utils::IStoragable::IoError>());
    }

    TEST_F(AppConfigTest, AbsoluteConfigNameIsUsedAsItIs)
    {
        const boost::filesystem::path other = m_dir.Path() / "other.ini";
        std::ofstream(other.string()) << "MaxLogsSizeMb = 12\n";
        AppUtils::CfgExtensions registry;
        // The folder argument doesn't exist, so the load can only succeed if the absolute name is
        // used without it. The file is present, which satisfies the last argument, true, under
        // which a missing file ends the process.
        const AppConfig cfg(AppConfigParams(other.wstring(), "/nonexistent", true), registry);
        EXPECT_EQ(12, cfg.m_maxLogsSizeMb.Value());

        AppUtils::CfgExtensions registry2;
        // With false as the last argument a missing file is accepted and the default 0 remains. A
        // second registry is needed because the first is already bound to the configuration above.
        const AppConfig missing(AppConfigParams((m_dir.Path() / "absent.ini").wstring(), "", false), registry2);
        EXPECT_EQ(0, missing.m_maxLogsSizeMb.Value());
    }

    // An extension section as other modules write one.
    struct TestSection
    {
        int m_listenPort = 0;
        std::string m_webSocketListenAddress;
        bool m_ignoreEngineErrors = false;

        // Names each member in the order its item will take. The key in the file is derived from
        // the name as for the built-in options, so "m_listenPort" is read from ListenPort. The
        // description is optional and shows up in the dump only when given.
        void DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& b)
        {
            b.Add(m_listenPort, "m_listenPort", "port to listen on");
            b.Add(m_webSocketListenAddress, "m_webSocketListenAddress");
            b.Add(m_ignoreEngineErrors, "m_ignoreEngineErrors");
        }
    };

    struct OtherSection
    {
        Utils::OptionsMap m_engineEnv;

        void DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& b) { b.Add(m_engineEnv, "m_engineEnv"); }
    };

    // The sections have to be registered before the configuration is built, since that is when
    // their items are collected and filled from the file. They keep the order of registration:
    // three items of the first section at 245 to 247, then the one of the second at 248.
    TEST_F(AppConfigTest, ExtensionItemsFollowTheOptionsAndLoadLikeThem)
    {
        WriteConfig("ListenPort = 9000\nEngineEnv = A=1\nLogToCout = 1\n");
        AppUtils::CfgExtensions registry;
        AppUtils::CfgExtSect<TestSection> first(registry);
        AppUtils::CfgExtSect<OtherSection> second(registry);
        const AppConfig cfg(AppConfigParams(L"", m_dir.Path().string(), false), registry);

        ASSERT_EQ(245u + 4u, cfg.Items().size());
        EXPECT_EQ("ListenPort", cfg.Items()[245].fileName);
        EXPECT_EQ("WebSocketListenAddress", cfg.Items()[246].fileName);
        EXPECT_EQ("IgnoreEngineErrors", cfg.Items()[247].fileName);
        EXPECT_EQ("EngineEnv", cfg.Items()[248].fileName);

        EXPECT_EQ(9000, first.Get().m_listenPort);
        EXPECT_EQ((Utils::OptionsMap{{"A", "1"}}), second.Get().m_engineEnv);
        // A section is asked by member name, the registry by the key in the file; both lead to the
        // same raw text.
        EXPECT_EQ(std::string("9000"), first.RawValue("m_listenPort"));
        // The member holds its default, but the file has no such key, so there is no raw value.
        EXPECT_FALSE(first.RawValue("m_webSocketListenAddress"));
        EXPECT_EQ(std::string("9000"), registry.GetRawValue("ListenPort"));

        const std::string dump = cfg.ToString();
        // Matches across the end of the built-in options, so the extension items must follow
        // directly after the last of them. The map given as A=1 is written as "A = 1; ".
        EXPECT_NE(std::string::npos,
                  dump.find("\nNotificationBasedCallLog = 0\nListenPort = 9000    //port to listen on\n"
                            "WebSocketListenAddress = \"\"\nIgnoreEngineErrors = 0\nEngineEnv = \"A = 1; \"\n"))
            << dump;
    }

    // Values of extension items are converted during construction, so a bad one stops the
    // program's configuration from being built and does not wait for the section's first use.
    TEST_F(AppConfigTest, ExtensionValueThatDoesNotConvertFailsTheConstruction)
    {
        WriteConfig("ListenPort = high\n");
        AppUtils::CfgExtensions registry;
        AppUtils::CfgExtSect<TestSection> section(registry);
        EXPECT_THROW(AppConfig(AppConfigParams(L"", m_dir.Path().string(), false), registry), BadLexicalCast);
    }

    // The bad WinMinWidth makes the constructor throw after the registry has been given its
    // reader, and the lookups that follow run when no configuration object exists any more.
    TEST_F(AppConfigTest, FailedConstructionLeavesAWorkingRawReader)
    {
        WriteConfig("MbcRemoteServer = 127.0.0.1:7000\nWinMinWidth = wide\n");
        AppUtils::CfgExtensions registry;
        EXPECT_THROW(AppConfig(AppConfigParams(L"", m_dir.Path().string(), false), registry), BadLexicalCast);
        // The registry is process-wide in production and stays bound to the reader of the failed
        // configuration; the reader must not point into the destroyed object.
        EXPECT_EQ(std::string("127.0.0.1:7000"), registry.GetRawValue("MbcRemoteServer"));
        EXPECT_FALSE(registry.GetRawValue("MbcAdapterLoss"));
    }

    void RefuseText(const std::string&)
    {
        RUV_THROW(Utils::IniFileItem::ConvertException, L"refused");
    }

    // A section whose one item refuses every text with an error type of its own.
    AppUtils::CfgExtensions::SectInfo StrictSection()
    {
        AppUtils::CfgExtensions::SectInfo info;
        info.items.push_back(AppUtils::MakeConfigItem(std::make_shared<int>(0), "m_strict", ""));
        // Replaces the setter that MakeConfigItem made for the int, so the text never reaches a
        // number conversion and the error type is the one thrown by RefuseText.
        info.items.back().setter = &RefuseText;
        return info;
    }

    // The configuration must let the exception through with its full type. Rethrown as a copy of a
    // base class it would lose that type, and the handler for ConvertException would no longer
    // match.
    TEST_F(AppConfigTest, SetterErrorOfADerivedTypeKeepsItsType)
    {
        WriteConfig("Strict = x\n");
        AppUtils::CfgExtensions registry;
        registry.Register(&StrictSection);
        EXPECT_THROW(AppConfig(AppConfigParams(L"", m_dir.Path().string(), false), registry),
                     Utils::IniFileItem::ConvertException);
    }

    TEST(CfgExtensions, CollectsOnceInRegistrationOrder)
    {
        AppUtils::CfgExtensions registry;
        EXPECT_TRUE(registry.Get().empty());

        // A new registry, since the first Get() fixes the list of a registry, as the late section
        // below shows.
        AppUtils::CfgExtensions registry2;
        AppUtils::CfgExtSect<OtherSection> a(registry2);
        AppUtils::CfgExtSect<TestSection> b(registry2);
        const std::vector<AppUtils::AppConfigItem> items = registry2.Get();
        ASSERT_EQ(4u, items.size());
        EXPECT_EQ("m_engineEnv", items[0].name);
        EXPECT_EQ("m_listenPort", items[1].name);

        AppUtils::CfgExtSect<TestSection> late(registry2);
        const std::vector<AppUtils::AppConfigItem> again = registry2.Get();
        // Still four and not seven: the three items of the section registered after the first
        // Get() are not picked up.
        ASSERT_EQ(4u, again.size());
        // The list is a copy, yet its setter writes into the record that section b reads, so the
        // copies share their target with the section.
        again[1].setter("17");
        EXPECT_EQ(17, b.Get().m_listenPort);
    }

    TEST(CfgExtensions, RawValueGoesToTheBoundReader)
    {
        AppUtils::CfgExtensions registry;
        // The return type is spelled out because the two return statements have different types,
        // text and boost::none, from which a lambda can't deduce one.
        registry.Init([](const std::string& key) -> boost::optional<std::string> {
            if (key == "WsPingJson")
            {
                return std::string("{}");
            }
            return boost::none;
        });
        EXPECT_EQ(std::string("{}"), registry.GetRawValue("WsPingJson"));
        // The registry hands the key to the reader unchanged, so the exact comparison in the
        // lambda decides about upper and lower case.
        EXPECT_FALSE(registry.GetRawValue("wspingjson"));
    }

    // GoogleTest runs suites whose names end in DeathTest before the others. Each block runs in a
    // child process, which must end by SIGTERM and print text matching the pattern; the parent's
    // state stays untouched. A comma inside a block has to stand within parentheses, or the macro
    // takes it as the next argument.
    TEST(AppConfigDeathTest, MisuseIsAHardAssertion)
    {
        const TestSupport::ScratchDir dir("appconfig");
        const AppConfigParams params(L"", dir.Path().string(), false);

        // Without a registry argument both configurations use the same shared one, so the second
        // tries to bind a reader where one is already set.
        EXPECT_EXIT(
            {
                const AppConfig first(params);
                const AppConfig second(params);
            },
            testing::KilledBySignal(SIGTERM), "fn && !m_rawValueFn");
        // The other half of the same condition: an empty function is refused even on a registry
        // that has no reader yet.
        EXPECT_EXIT(
            {
                AppUtils::CfgExtensions registry;
                registry.Init(AppUtils::CfgExtensions::GetRawValueFn());
            },
            testing::KilledBySignal(SIGTERM), "fn && !m_rawValueFn");
        EXPECT_EXIT(AppUtils::CfgExtensions().Register(AppUtils::CfgExtensions::ExtFn()),
                    testing::KilledBySignal(SIGTERM), "fn");
        EXPECT_EXIT(AppUtils::CfgExtensions().GetRawValue("Key"), testing::KilledBySignal(SIGTERM), "m_rawValueFn");
        // No configuration was built and no items were collected, so the section has no record to
        // return.
        EXPECT_EXIT(
            {
                AppUtils::CfgExtensions registry;
                AppUtils::CfgExtSect<TestSection> section(registry);
                section.Get();
            },
            testing::KilledBySignal(SIGTERM), "m_record");
        // An extension member may not take the name of a built-in option, because both would claim
        // the key LogToCout. The parentheses in the pattern are escaped since it is a regular
        // expression.
        EXPECT_EXIT(
            {
                struct Clash
                {
                    int m_logToCout = 0;
                    void DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& b) { b.Add(m_logToCout, "m_logToCout"); }
                };
                AppUtils::CfgExtensions registry;
                AppUtils::CfgExtSect<Clash> section(registry);
                const AppConfig cfg(params, registry);
            },
            testing::KilledBySignal(SIGTERM), "AllNamesAreUnique\\(m_options\\)");
        // The same situation as the absent file accepted earlier, but with true as the last
        // argument: a file the caller insists on must exist, and the message gives its path and
        // the system's reason.
        EXPECT_EXIT(
            {
                AppUtils::CfgExtensions registry;
                const AppConfig cfg(AppConfigParams((dir.Path() / "custom.ini").wstring(), "", true), registry);
            },
            testing::KilledBySignal(SIGTERM), "Failed to load custom config: .*custom.ini \\(No such file or directory\\)");
    }
}  // namespace
