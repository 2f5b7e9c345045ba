#pragma once

// The plug-in's launcher of the media host: starts the executable that lies beside the plug-in
// (the folder of Utils::ExeName's path) with one argument, the address of the local link, and the
// prepared child environment (EnvVarUtils::GetPreparedEnv). The returned object holds the started
// process; destroying it releases the process without ending, signalling or waiting for it (the
// media host ends by itself when its link drops; a released child is reaped in the background).
// With onEnded given, the launcher watches the started child while the object lives and reports
// its end once, on the launching thread, within about EndPollMs.
//
//     ClientParams params(log);
//     params.port = 40123;                                   // "127.0.0.1:40123"
//     std::unique_ptr<IClientProc> host = CreateClient(params);
//     if (!host->Started()) { ... }
//
// Runs on a message thread (the bridge's).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/optional.hpp>

#include <QProcessEnvironment>

#include "Platform/PlatformProcExec.h"
#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    class Log;
}

namespace PelionVdi
{
    namespace Client
    {
        struct ClientParams
        {
            // The process starter; Platform::ExecuteProcess with standard input on /dev/null unless a
            // test gives another.
            using StartFn = std::function<Platform::ProcExecResult(const std::wstring& path,
                                                                   const std::list<std::wstring>& args,
                                                                   const QProcessEnvironment& env)>;
            // The child's end: its exit code, none when the system took its status. Called on the
            // launching message thread from the launcher's own timer, at most once and never after
            // the launched object was destroyed; it must not destroy that object itself (post that).
            using EndedFn = std::function<void(std::optional<int> exitCode)>;
            static constexpr int EndPollMs = 100;

            explicit ClientParams(OxLogV2::Log& parentLog) : log(parentLog) {}

            // Parent of the launcher's node "Exec".
            OxLogV2::Log& log;
            // TCP port of the link, 0 for a shared-memory link.
            int port = 0;
            // Name of the shared-memory segment, empty for a TCP link.
            std::string shMemName;
            std::wstring exeName = L"mediahost";
            // When given, "mode<text>" goes before the address.
            boost::optional<std::string> mode;
            // A failed start (executable missing or not started) breaks the calling message thread.
            bool breakThreadOnFailure = false;
            StartFn startProcess;
            // Empty: the end is not watched.
            EndedFn onEnded;
        };

        // The launched media host.
        class IClientProc : public Utils::IVirtualDestroy
        {
        public:
            virtual bool Started() const = 0;
            // The child's process id; 0 when not started.
            virtual std::int64_t Pid() const = 0;
        };

        // Port above 0 or a segment name is required (hard assertion "port > 0 || !shMemName.empty()").
        // Never throws for a failed start: the result then says Started() == false, after an Error
        // record ("Launch '<exe>': cannot find exe file by path '<path>'", or "Launch '<path>'
        // failed: <reason>").
        std::unique_ptr<IClientProc> CreateClient(const ClientParams& params);
    }  // namespace Client
}  // namespace PelionVdi
