#pragma once

// The configuration section of the media host and of the plug-in: 25 settings that join the
// application configuration and are read from the same config.ini, each under the key made from its
// member name by the configuration's key rule ("m_pelVdiJsArgs" is "PelVdiJsArgs").
//
// CfgParams is a plain copyable value whose default construction gives the defaults; the code
// that uses a setting takes a CfgParams (or the part it needs) as a parameter that defaults to the
// loaded section, so tests vary settings freely:
//
//     explicit Relay(const CfgParams& cfg = CfgParams::Instance());
//
//     const int threshold = PelionVdi::Common::g_cfg->m_pelVdiVChZipSizeThreshold;
//     // Presence matters for a few keys: an empty optional when config.ini lacks the key.
//     boost::optional<int> echoDelay = PelionVdi::Common::g_cfg.Get(&CfgParams::m_pelWsTcpEchoDelayMs);
//
// Text forms in config.ini: strings as they stand; bools by the boolean words of the lexical casts
// ("1", "true", "0", "False", ...); ints in decimal; the transport type by its exact name
// ("SharedMemory", "Tcp"). A value that does not convert fails the loading of the configuration with
// an error that names the file, the key and the line. "//" starts a comment in config.ini, so a
// listen address with a scheme is written between double quotes: "wss://127.0.0.1:9000".
//
// The process's section is filled once, on the start-up thread, when the application configuration
// is made; afterwards any thread reads it without locks.

#include <string>
#include <type_traits>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "AppUtils/CfgExtensions.h"
#include "PelionVdi/Common/ClientTransportType.h"

namespace AppUtils
{
    namespace AppCfgConv
    {
        // The transport type's text form: its exact name; another text (other letter case included)
        // is BadLexicalCast "bad string for enum", naming the allowed names (LexicalCastInWords).
        template <>
        std::string ToString<PelionVdi::Common::ClientTransportType>(
            const PelionVdi::Common::ClientTransportType& value);
        template <>
        PelionVdi::Common::ClientTransportType FromString<PelionVdi::Common::ClientTransportType>(
            const std::string& text);
    }  // namespace AppCfgConv
}  // namespace AppUtils

// The section's table: type, member, default, meaning. It drives the members, their order and the
// reflection list. The member's name gives its key; m_PelVdiWsRxDelayMs keeps its odd capital (its
// key is PelVdiWsRxDelayMs all the same).
#define PELIONVDI_CFG_PARAMS(X)                                                                                      \
    X(std::string, m_pelVdiWebSocketListenPort, "10120",                                                             \
      "engine WebSocket server: port, host:port or scheme://host:port; only presence counts")                        \
    X(std::string, m_pelVmwareEntry, "", "")                                                                         \
    X(bool, m_pelVdiFastExit, false, "")                                                                             \
    X(ClientTransportType, m_pelVdiTransportType, SharedMemory, "local link the plug-in makes: SharedMemory or Tcp") \
    X(bool, m_pelServiceStackTrace, true, "")                                                                        \
    X(std::string, m_pelVdiJsMediaLogFolder, "../JsLog", "engine log folder, relative to the data folder")           \
    X(std::string, m_pelVdiJsExe, "../../JsLauncher/launcher", "engine executable, relative to the program")         \
    X(std::string, m_pelVdiElectronExe, "/compat/linux/usr/bin/electron", "engine executable on Dell ThinOS")        \
    X(std::string, m_pelVdiJsApp, "../../JsLauncher/resources/app", "engine application folder on Dell ThinOS")      \
    X(std::string, m_pelVdiJsArgs, c_defaultJsArgs, "engine arguments: app folder, log folder, port, reconnect ms")  \
    X(bool, m_pelVdiJsIgnoreErrors, false, "an engine failure is only logged")                                       \
    X(int, m_pelVdiJsReconnIntervalMs, 5000, "reconnect grace of the engine WebSocket, ms")                          \
    X(int, m_pelVdiVChZipSizeThreshold, 1024, "payload size from which tunnel data is deflated")                     \
    X(std::string, m_pelVdiTxDataFilter, "", "regular expression of engine data to drop; empty: none")               \
    X(int, m_pelVdiWsTxDelayMs, 0, "delay before a text goes to the engine, ms")                                     \
    X(int, m_PelVdiWsRxDelayMs, 0, "delay of texts from the engine, ms")                                             \
    X(int, m_pelWsTcpEchoDelayMs, 0, "present: TCP-echo test transport, started after this delay, ms")               \
    X(int, m_pelWsTcpEchoPort, 0, "port of the TCP-echo test transport")                                             \
    X(int, m_pelVdiSrvTcpListenPort, 0, "")                                                                          \
    X(std::string, m_pelVdiCliTcpServer, "", "host:port of the plug-in's TCP link when started without one")         \
    X(bool, m_runWsPing, false, "also run the WebSocket ping diagnostic")                                            \
    X(int, m_pelVdiDiscDelayMs, 1200, "delay before a local-link loss is reported to the engine, ms")                \
    X(std::string, m_webRtcLog, "", "")                                                                              \
    X(bool, m_webRtcHook, true, "")                                                                                  \
    X(bool, m_pelWebRtcMode, false, "ask for the WebRTC endpoint as the engine's transport")

namespace PelionVdi
{
    namespace Common
    {
        struct CfgParams
        {
            // 148 characters; its four "{}" take the application folder (Dell ThinOS only, else
            // nothing), the log folder, the WebSocket port and the reconnect interval. It opens no
            // debugging port: through one any local process of any user could drive the engine.
            static constexpr const char* c_defaultJsArgs =
                "{} --start-hidden --enable-media-stream "
                "--autoplay-policy=no-user-gesture-required --no-sandbox --log-dir={} --ws-port={} "
                "--ws-reconn-interval-ms={}";
#define PELIONVDI_CFG_COUNT(T, name, defaultValue, description) +1
            static constexpr int c_membersCount = 0 PELIONVDI_CFG_PARAMS(PELIONVDI_CFG_COUNT);
#undef PELIONVDI_CFG_COUNT

#define PELIONVDI_CFG_MEMBER(T, name, defaultValue, description) T name = defaultValue;
            PELIONVDI_CFG_PARAMS(PELIONVDI_CFG_MEMBER)
#undef PELIONVDI_CFG_MEMBER

            // The reflection list: visit(name, memberPointer, description) once per member, in
            // declaration order.
            template <class TVisitor>
            static void ForEachMember(TVisitor&& visit)
            {
#define PELIONVDI_CFG_VISIT(T, name, defaultValue, description) visit(#name, &CfgParams::name, description);
                PELIONVDI_CFG_PARAMS(PELIONVDI_CFG_VISIT)
#undef PELIONVDI_CFG_VISIT
            }

            // The reflected name of a member ("m_pelVdiCliTcpServer").
            template <class T>
            static std::string MemberName(T CfgParams::*member)
            {
                std::string found;
                ForEachMember([&](const char* name, auto pointer, const char*) {
                    if constexpr (std::is_same<decltype(pointer), T CfgParams::*>::value)
                    {
                        if (pointer == member)
                        {
                            found = name;
                        }
                    }
                });
                return found;
            }

            // The configuration items of this object's members, for the application configuration.
            void DescribeCfgMembers(AppUtils::CfgSectItemsBuilder& builder);

            // The section the process's configuration loaded (g_cfg.Get()); the hard assertion
            // "m_record" before the configuration was made.
            static const CfgParams& Instance();
        };

        // Holder of a loaded section: registers the section with a registry of extension sections
        // at construction, and is filled when a configuration is made with that registry.
        class CfgSection : private boost::noncopyable
        {
        public:
            explicit CfgSection(AppUtils::CfgExtensions& registry = AppUtils::GetGlobalCfgExt()) : m_sect(registry) {}

            // The loaded values (defaults where config.ini lacks the key or is missing); the hard
            // assertion "m_record" before the configuration collected the section.
            const CfgParams& Get() const { return m_sect.Get(); }
            const CfgParams* operator->() const { return &m_sect.Get(); }

            // The member's loaded value when config.ini sets its key (even to the default value,
            // even to an empty text); an empty optional when the key is absent. For the string and
            // int members. Needs the configuration made (hard assertions otherwise).
            template <class T>
            boost::optional<T> Get(T CfgParams::*member) const
            {
                static_assert(std::is_same<T, std::string>::value || std::is_same<T, int>::value,
                              "presence is asked for string and int members only");
                const CfgParams& values = Get();
                if (!m_sect.RawValue(CfgParams::MemberName(member)))
                {
                    return boost::none;
                }
                return values.*member;
            }

        private:
            AppUtils::CfgExtSect<CfgParams> m_sect;
        };

        // The process's section, registered with the process-wide registry during static
        // initialisation. Its registration lives in CfgParams.cpp: a static link must keep that
        // object (link the library whole, or reference CfgParams::Instance).
        extern CfgSection g_cfg;
    }  // namespace Common
}  // namespace PelionVdi

#undef PELIONVDI_CFG_PARAMS
