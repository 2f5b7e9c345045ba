// The media host's configuration section: members, keys, defaults, text forms, loading errors and
// the presence-sensitive getters. Most cases load the section through a configuration and a
// registry of their own; the cases on the process's section expect a fresh process (as CTest runs
// them).

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/CfgExtensions.h"
#include "OxNet/ListenAddr.h"
#include "PelionVdi/Common/CfgParams.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

// A named namespace: the test files of the program compile together in batches.
namespace CfgParamsTests
{
    namespace fs = boost::filesystem;
    using PelionVdi::Common::CfgParams;
    using PelionVdi::Common::CfgSection;

    // The application configuration's own options come first; the section's items follow them.
    constexpr std::size_t c_appOptions = 245;

    // A section loaded from a config.ini of the test's (none when the text is absent), with a
    // configuration and a registry of its own.
    struct LoadedSection
    {
        explicit LoadedSection(const fs::path& dir)
            : config(AppUtils::AppConfigParams(L"", dir.string(), false), registry)
        {
        }

        AppUtils::CfgExtensions registry;
        CfgSection section{registry};
        AppUtils::AppConfig config;
    };

    class CfgParamsTest : public testing::Test
    {
    protected:
        std::unique_ptr<LoadedSection> Load(const boost::optional<std::string>& configText = boost::none)
        {
            if (configText)
            {
                TestSupport::WriteFile(m_dir.Path() / "config.ini", *configText);
            }
            return std::make_unique<LoadedSection>(m_dir.Path());
        }

        // The message of the error the loading fails with.
        std::string LoadFails(const std::string& configText)
        {
            try
            {
                Load(configText);
            }
            catch (const BadLexicalCast& e)
            {
                return Utils::WstringToUtf8(e.Message());
            }
            ADD_FAILURE() << "loaded: " << configText;
            return std::string();
        }

        std::string ConfigPath() const { return (m_dir.Path() / "config.ini").string(); }

        TestSupport::ScratchDir m_dir{"cfgparams"};
    };

    // The section's keys in declaration order, their defaults and a value of each that config.ini
    // may give, in the text form of the configuration's dump.
    struct KeyCase
    {
        const char* key;
        const char* defaultText;
        const char* configValue;  // as written in config.ini
        const char* loadedText;
    };

    const std::string c_jsArgs =
        "{} --start-hidden --enable-media-stream "
        "--autoplay-policy=no-user-gesture-required --no-sandbox --log-dir={} --ws-port={} --ws-reconn-interval-ms={}";

    const KeyCase c_keys[] = {
        // "//" starts a comment in config.ini: a scheme is written between quotes.
        {"PelVdiWebSocketListenPort", "\"10120\"", "\"wss://127.0.0.1:9001\"", "\"wss://127.0.0.1:9001\""},
        {"PelVmwareEntry", "\"\"", "entry", "\"entry\""},
        {"PelVdiFastExit", "0", "true", "1"},
        {"PelVdiTransportType", "SharedMemory", "Tcp", "Tcp"},
        {"PelServiceStackTrace", "1", "F", "0"},
        {"PelVdiJsMediaLogFolder", "\"../JsLog\"", "/var/log/js", "\"/var/log/js\""},
        {"PelVdiJsExe", "\"../../JsLauncher/launcher\"", "engine/run", "\"engine/run\""},
        {"PelVdiElectronExe", "\"/compat/linux/usr/bin/electron\"", "/usr/bin/electron", "\"/usr/bin/electron\""},
        {"PelVdiJsApp", "\"../../JsLauncher/resources/app\"", "app", "\"app\""},
        {"PelVdiJsArgs", "\"{} --start-hidden --enable-media-stream "
                         "--autoplay-policy=no-user-gesture-required --no-sandbox --log-dir={} --ws-port={} "
                         "--ws-reconn-interval-ms={}\"",
         "{} --log={} --port={} --ms={}", "\"{} --log={} --port={} --ms={}\""},
        {"PelVdiJsIgnoreErrors", "0", "1", "1"},
        {"PelVdiJsReconnIntervalMs", "5000", "250", "250"},
        {"PelVdiVChZipSizeThreshold", "1024", "0", "0"},
        {"PelVdiTxDataFilter", "\"\"", "^ping.*$", "\"^ping.*$\""},
        {"PelVdiWsTxDelayMs", "0", "15", "15"},
        {"PelVdiWsRxDelayMs", "0", "-3", "-3"},
        {"PelWsTcpEchoDelayMs", "0", "100", "100"},
        {"PelWsTcpEchoPort", "0", "7007", "7007"},
        {"PelVdiSrvTcpListenPort", "0", "7008", "7008"},
        {"PelVdiCliTcpServer", "\"\"", "127.0.0.1:7009", "\"127.0.0.1:7009\""},
        {"RunWsPing", "0", "True", "1"},
        {"PelVdiDiscDelayMs", "1200", "30", "30"},
        {"WebRtcLog", "\"\"", "webrtc.log", "\"webrtc.log\""},
        {"WebRtcHook", "1", "FALSE", "0"},
        {"PelWebRtcMode", "0", "t", "1"},
    };

    TEST_F(CfgParamsTest, KeysAndDefaultsInDeclarationOrder)
    {
        const auto loaded = Load();
        const std::vector<AppUtils::AppConfigItem>& items = loaded->config.Items();
        ASSERT_EQ(c_appOptions + std::size(c_keys), items.size());
        ASSERT_EQ(std::size(c_keys), static_cast<std::size_t>(CfgParams::c_membersCount));
        for (std::size_t i = 0; i < std::size(c_keys); ++i)
        {
            const AppUtils::AppConfigItem& item = items[c_appOptions + i];
            EXPECT_EQ(c_keys[i].key, item.fileName) << i;
            EXPECT_EQ(c_keys[i].defaultText, item.getter()) << item.fileName;
            // The key follows the member name; member 16 keeps its capital after "m_".
            EXPECT_EQ(item.name.substr(3), item.fileName.substr(1)) << item.name;
        }
        EXPECT_EQ("m_PelVdiWsRxDelayMs", items[c_appOptions + 15].name);
        EXPECT_EQ(148u, c_jsArgs.size());
        EXPECT_EQ(c_jsArgs, CfgParams::c_defaultJsArgs);
    }

    TEST_F(CfgParamsTest, WithoutConfigIniTheSectionHoldsTheDefaultsAndNoKeyIsPresent)
    {
        const auto loaded = Load();
        const CfgParams& cfg = loaded->section.Get();
        EXPECT_EQ(&cfg, loaded->section.operator->());
        EXPECT_EQ(PelionVdi::Common::SharedMemory, cfg.m_pelVdiTransportType);
        EXPECT_EQ(1024, cfg.m_pelVdiVChZipSizeThreshold);
        EXPECT_EQ(1200, cfg.m_pelVdiDiscDelayMs);
        EXPECT_EQ(5000, cfg.m_pelVdiJsReconnIntervalMs);
        EXPECT_EQ("10120", cfg.m_pelVdiWebSocketListenPort);
        EXPECT_TRUE(cfg.m_webRtcHook);
        EXPECT_TRUE(cfg.m_pelServiceStackTrace);

        // A default-made value equals the loaded defaults, member by member.
        const CfgParams defaults;
        int compared = 0;
        CfgParams::ForEachMember([&](const char* name, auto member, const char*) {
            EXPECT_TRUE(defaults.*member == cfg.*member) << name;
            ++compared;
        });
        EXPECT_EQ(CfgParams::c_membersCount, compared);

        int asked = 0;
        CfgParams::ForEachMember([&](const char* name, auto member, const char*) {
            using T = std::remove_reference_t<decltype(cfg.*member)>;
            if constexpr (std::is_same<T, const std::string>::value || std::is_same<T, const int>::value)
            {
                EXPECT_FALSE(loaded->section.Get(member)) << name;
                ++asked;
            }
        });
        EXPECT_EQ(18, asked);  // 10 strings, 8 ints
    }

    TEST_F(CfgParamsTest, ConfigIniSetsEveryKey)
    {
        std::string text;
        for (const KeyCase& c : c_keys)
        {
            text += std::string(c.key) + " = " + c.configValue + "\n";
        }
        const auto loaded = Load(text);
        const std::vector<AppUtils::AppConfigItem>& items = loaded->config.Items();
        for (std::size_t i = 0; i < std::size(c_keys); ++i)
        {
            EXPECT_EQ(c_keys[i].loadedText, items[c_appOptions + i].getter()) << c_keys[i].key;
        }

        const CfgParams& cfg = loaded->section.Get();
        EXPECT_EQ(PelionVdi::Common::Tcp, cfg.m_pelVdiTransportType);
        EXPECT_EQ(1, static_cast<int>(cfg.m_pelVdiTransportType));
        EXPECT_EQ(-3, cfg.m_PelVdiWsRxDelayMs);
        EXPECT_FALSE(cfg.m_webRtcHook);
        EXPECT_TRUE(cfg.m_pelVdiFastExit);
        EXPECT_EQ("127.0.0.1:7009", cfg.m_pelVdiCliTcpServer);
        // The loaded value is a value: a copy keeps it.
        const CfgParams copy = cfg;
        EXPECT_EQ(30, copy.m_pelVdiDiscDelayMs);
        EXPECT_EQ("^ping.*$", copy.m_pelVdiTxDataFilter);
    }

    TEST_F(CfgParamsTest, TransportTypeByItsExactName)
    {
        EXPECT_EQ(PelionVdi::Common::SharedMemory,
                  Load(std::string("PelVdiTransportType=SharedMemory\n"))->section->m_pelVdiTransportType);
        EXPECT_EQ(PelionVdi::Common::Tcp,
                  Load(std::string("PelVdiTransportType=Tcp\n"))->section->m_pelVdiTransportType);
    }

    TEST_F(CfgParamsTest, ValueThatDoesNotConvertFailsTheLoadNamingFileKeyAndLine)
    {
        struct Case
        {
            const char* config;
            const char* key;
            int line;  // zero-based, as the configuration's errors count lines
            std::string message;  // after the file, the key and the line
        };
        // The kinds of value in words, with every allowed name of the transport type: no C++ type
        // name reaches the administrator.
        const std::string transport = "Can't cast 'text' -> 'one of SharedMemory, Tcp (case-sensitive)', value '";
        const std::string flag =
            "Can't cast 'text' -> 'a boolean: 1, T, TRUE, t, true, True or 0, F, FALSE, f, false, False', value '";
        const std::string number = "Can't cast 'text' -> 'a whole number from -2147483648 to 2147483647', value '";
        const std::string bad = "': bad lexical cast: source type value could not be interpreted as target";
        const Case cases[] = {
            {"PelVdiTransportType=tcp\n", "PelVdiTransportType", 0, transport + "tcp': bad string for enum"},
            {"LogToCout=1\nPelVdiTransportType=SHAREDMEMORY\n", "PelVdiTransportType", 1,
             transport + "SHAREDMEMORY': bad string for enum"},
            {"PelVdiTransportType=1\n", "PelVdiTransportType", 0, transport + "1': bad string for enum"},
            {"PelVdiFastExit=yes\n", "PelVdiFastExit", 0, flag + "yes" + bad},
            {"PelWebRtcMode=2\n", "PelWebRtcMode", 0, flag + "2" + bad},
            {"PelVdiJsReconnIntervalMs=5s\n", "PelVdiJsReconnIntervalMs", 0, number + "5s" + bad},
            {"PelVdiDiscDelayMs=\n", "PelVdiDiscDelayMs", 0, number + bad},
            {"PelWsTcpEchoPort=99999999999\n", "PelWsTcpEchoPort", 0, number + "99999999999" + bad},
            {"PelVdiVChZipSizeThreshold=0x400\n", "PelVdiVChZipSizeThreshold", 0, number + "0x400" + bad},
        };
        for (const Case& c : cases)
        {
            const std::string context =
                "Config file '" + ConfigPath() + "', key '" + c.key + "' at " + std::to_string(c.line) + ": ";
            EXPECT_EQ(context + c.message, LoadFails(c.config)) << c.config;
        }
    }

    TEST_F(CfgParamsTest, NeverReadKeysAreAccepted)
    {
        const auto loaded = Load(std::string("PelVdiFastExit=1\nPelVmwareEntry=x\nPelVdiSrvTcpListenPort=1\n"));
        EXPECT_TRUE(loaded->section->m_pelVdiFastExit);
        EXPECT_EQ(1024, loaded->section->m_pelVdiVChZipSizeThreshold);
    }

    // Presence: a key that config.ini sets yields the loaded value, even the default or an empty
    // text; an absent key yields nothing although the member holds its default.
    TEST_F(CfgParamsTest, PresenceSensitiveGetters)
    {
        {
            const auto loaded = Load(std::string("PelVdiCliTcpServer=\nPelWsTcpEchoDelayMs=0\n"));
            EXPECT_EQ(std::string(), loaded->section.Get(&CfgParams::m_pelVdiCliTcpServer));
            EXPECT_EQ(0, loaded->section.Get(&CfgParams::m_pelWsTcpEchoDelayMs));
            EXPECT_FALSE(loaded->section.Get(&CfgParams::m_pelWsTcpEchoPort));
            EXPECT_FALSE(loaded->section.Get(&CfgParams::m_pelVdiWebSocketListenPort));
            // Both keys are asked by name of the configuration's file, not of its options.
            const std::string asked = loaded->config.RawValuesAccessList();
            EXPECT_NE(std::string::npos, asked.find("PelVdiCliTcpServer")) << asked;
            EXPECT_NE(std::string::npos, asked.find("PelWsTcpEchoDelayMs")) << asked;
        }
        {
            // The loaded value, not the raw text.
            const auto loaded = Load(std::string("PelVdiWsRxDelayMs = 25\n"));
            EXPECT_EQ(25, loaded->section.Get(&CfgParams::m_PelVdiWsRxDelayMs));
            EXPECT_FALSE(loaded->section.Get(&CfgParams::m_pelVdiWsTxDelayMs));
        }
    }

    // The listen address of the engine's WebSocket server: the key's text as config.ini gives it,
    // in each of its forms; without the key the server listens on 127.0.0.1 at a port the system
    // chooses, and a bare port listens on 127.0.0.1 too.
    TEST_F(CfgParamsTest, ListenAddressKeyInEachForm)
    {
        struct Case
        {
            boost::optional<std::string> text;
            std::string host;
            int port;
            std::string scheme;
        };
        const Case cases[] = {
            {boost::none, "127.0.0.1", 0, ""},
            {std::string("9000"), "127.0.0.1", 9000, ""},
            {std::string("0.0.0.0:9001"), "0.0.0.0", 9001, ""},
            {std::string("wss://127.0.0.1:9002"), "127.0.0.1", 9002, "wss"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text.value_or("<absent>"));
            const auto loaded = Load(c.text ? "PelVdiWebSocketListenPort=\"" + *c.text + "\"\n" : std::string());
            const boost::optional<std::string> value = loaded->section.Get(&CfgParams::m_pelVdiWebSocketListenPort);
            EXPECT_EQ(c.text, value);
            const OxNet::HostAddrOrError addr = OxNet::ParseListenAddr(value.value_or("0"));
            ASSERT_TRUE(addr.m_addr) << addr.m_error;
            EXPECT_EQ(c.host, addr.m_addr->Host());
            EXPECT_EQ(c.port, addr.m_addr->Port());
            EXPECT_EQ(c.scheme, addr.m_addr->Service());
        }

        // Unquoted, the scheme's "//" starts a comment: what is left is refused with a reason when
        // the listener parses it, never taken for another address.
        const auto loaded = Load(std::string("PelVdiWebSocketListenPort=wss://127.0.0.1:9002\n"));
        const boost::optional<std::string> value = loaded->section.Get(&CfgParams::m_pelVdiWebSocketListenPort);
        EXPECT_EQ(std::string("wss:"), value);
        EXPECT_FALSE(OxNet::ParseListenAddr(value.value_or("")).m_addr);
    }

    // The process's section: registered at static initialisation, filled by the process's
    // configuration.
    class CfgParamsProcess : public testing::Test
    {
    protected:
        TestSupport::ScratchDir m_dir{"cfgparams"};
        TestSupport::ExeNameScope m_exe{TestSupport::StandInExe(m_dir.Path() / "mediahost")};
    };

    TEST_F(CfgParamsProcess, TheProcessConfigurationLoadsTheSection)
    {
        TestSupport::WriteFile(m_dir.Path() / "config.ini", "PelVdiDiscDelayMs=300\nPelWsTcpEchoDelayMs=0\n");
        const TestSupport::AppConfigScope config(AppUtils::AppConfigParams(L"config.ini", "", false));

        EXPECT_EQ(300, PelionVdi::Common::g_cfg->m_pelVdiDiscDelayMs);
        EXPECT_EQ(&PelionVdi::Common::g_cfg.Get(), &CfgParams::Instance());
        EXPECT_EQ(0, PelionVdi::Common::g_cfg.Get(&CfgParams::m_pelWsTcpEchoDelayMs));
        EXPECT_FALSE(PelionVdi::Common::g_cfg.Get(&CfgParams::m_pelVdiCliTcpServer));
        EXPECT_EQ(std::string("300"), AppUtils::AppConfigInstance().GetRawValue("PelVdiDiscDelayMs"));
    }

    TEST(CfgParamsDeathTest, ReadingTheSectionBeforeTheConfigurationIsAHardAssertion)
    {
        EXPECT_EXIT(CfgParams::Instance(), testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("m_record"));
        EXPECT_EXIT(PelionVdi::Common::g_cfg.Get(&CfgParams::m_pelWsTcpEchoPort), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("m_record"));
    }
}  // namespace CfgParamsTests
