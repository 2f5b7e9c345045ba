#pragma once

// The start-up object of an entry of the media host: while it lives, the process has its
// application set-up and configuration (config.ini beside the executable, the media host's section
// included), the crash hook (installed before the logging, so that its reports name the log file),
// its logging, the abnormal-exit record, the error handling and the Qt core application.
//
//     int AppEntry(const Utils::ArgStringList& args)
//     {
//         PelionVdi::Common::ServerEntryObj entry(L"config.ini");
//         ...   // every thread that uses the relay or WebSockets ends before entry does
//     }
//
// At most one is built per process (a second is a hard assertion), on the main thread, after the
// process start-up (Utils::ExeName recorded). It is destroyed on the same thread.

#include <memory>
#include <string>

#include "AppUtils/AppPaths.h"
#include "AppUtils/SetupLogFromConfig.h"
#include "Utils/IBasicInterface.h"

namespace AppUtils
{
    class LogAbnormalExit;
}

namespace PelionVdi
{
    namespace Common
    {
        class ServerEntryObj : public Utils::IVirtualDestroy
        {
        public:
            // Sets the process up with the configuration file of that name in the executable's
            // directory (a missing file leaves every default), in the media host's mode unless a
            // diagnostic entry asks for another. A configuration error (a file that does not
            // parse, a value that does not convert) passes to the caller; the process cannot build
            // another start-up object after it.
            explicit ServerEntryObj(const std::wstring& configName,
                                    AppUtils::TamselAppMode mode = AppUtils::TamselAppMode::VdiModulePelion);
            // Writes "~EntryOb()" on the root log node, finalises the WebSocket thread (nothing to
            // do when the entry did it already), releases the logging set-up's result (its UDP
            // direction goes), then destroys the Qt core application. The other log directions
            // stay until the very end.
            ~ServerEntryObj() override;
            ServerEntryObj(const ServerEntryObj&) = delete;
            ServerEntryObj& operator=(const ServerEntryObj&) = delete;

            // The logging set-up, kept for the object's life (it holds the UDP log direction).
            const AppUtils::LogSetupInfo& LogSetup() const { return m_logSetup; }

        private:
            static bool g_entryInitDone;
            // Made once by the first object and kept to the end of the process. A pointer the
            // program can still see: a leak checker must not report the record.
            static AppUtils::LogAbnormalExit* g_abnormalExit;

            AppUtils::LogSetupInfo m_logSetup;
            std::unique_ptr<Utils::IVirtualDestroy> m_qtApp;
        };

        // A QCoreApplication on the process's arguments (Utils::ExeName), owned by the returned
        // holder, which keeps the argument count and vector it needs for its life. Main thread.
        std::unique_ptr<Utils::IVirtualDestroy> CreateQtCoreApp();
    }  // namespace Common
}  // namespace PelionVdi
