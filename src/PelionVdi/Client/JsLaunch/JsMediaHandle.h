#pragma once

// The media host's handle on the JS media engine: prepares the engine's log folder, fills the
// engine's argument template with the WebSocket port and the folders, starts the engine through a
// JsLauncher and turns the engine's end into one error report.
//
//     m_jsMedia = PelionVdi::Client::CreateJsMediaHandle(
//         PelionVdi::Client::JsMediaParams(m_log, port, [this](const std::wstring& text) { OnJsError(text); }));
//
// Every end of a started engine, a normal exit included, is reported as "JsLauncher process has been
// unexpectedly terminated", in a message of its own on the handle's thread. A missing executable,
// an unusable argument template or a failed start is only logged: nothing is reported and the
// media host goes on without an engine. Destroying the handle leaves a running engine running.
//
// Thread: a message object of the creating message thread; the error function runs there and must
// not destroy the handle from inside (post that instead).

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "PelionVdi/Client/JsLaunch/JsLauncher.h"
#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    class Log;
}

namespace PelionVdi
{
    namespace Client
    {
        struct JsMediaParams
        {
            using ErrorFn = boost::function<void(const std::wstring&)>;

            JsMediaParams(const OxLogV2::Log& parentLog, int wsPort, const ErrorFn& errorFn,
                          const boost::optional<JsLaunchEnv>& env = boost::none,
                          const JsLauncherParams::StartedFn& startedFn = JsLauncherParams::StartedFn())
                : m_parentLog(parentLog), m_wsPort(wsPort), m_errorFn(errorFn), m_env(env), m_startedFn(startedFn)
            {
            }

            // The handle's log node "JsMedia" is made under it; it must outlive the handle.
            const OxLogV2::Log& m_parentLog;
            // The port the media host's WebSocket server listens on, handed to the engine.
            int m_wsPort;
            // May be empty.
            ErrorFn m_errorFn;
            // None: JsLaunchEnv::Current().
            boost::optional<JsLaunchEnv> m_env;
            // The engine's process id once started (JsLauncherParams::m_startedFn).
            JsLauncherParams::StartedFn m_startedFn;
        };

        // The engine's log folder: empty when the media host writes no log file or
        // PelVdiJsMediaLogFolder is empty; otherwise the data folder joined with
        // PelVdiJsMediaLogFolder, in canonical form when it exists.
        boost::filesystem::path GetJsLogDir(const JsLaunchEnv& env);

        // The four substitution values of the argument template, in order: the application folder
        // (Dell ThinOS only, else empty), the log folder, the port and the reconnect interval.
        std::vector<std::wstring> JsSubstitutionValues(const JsLaunchEnv& env, int wsPort);

        // On a message thread: cleans the engine's log folder (the 10 newest ".log" files kept
        // within 20 MB), then starts the engine. Destroyed on the same thread.
        std::unique_ptr<Utils::IVirtualDestroy> CreateJsMediaHandle(const JsMediaParams& params);
    }  // namespace Client
}  // namespace PelionVdi
