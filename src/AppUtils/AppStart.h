#pragma once

// The common start-up of every process of the system, and the media host's whole start.
//
//     int main(int argc, char** argv) { return AppUtils::AppStart(argc, argv); }
//
// The plug-in runs only the common part and keeps the returned holder among its owned objects.
// Both run on the thread that starts the process (or initialises the plug-in), once per process.

#include <memory>

#include "Utils/IBasicInterface.h"
#include "Utils/QtMsgHandler.h"

namespace AppUtils
{
    // Records the executable's name and command line ("{" / "}" group markers), writes "main()" to
    // the loading log, sets QT_BEARER_POLL_TIMEOUT to "-1", runs the deferred initialisers (unless
    // the host ran them already), installs the exception hook (every thrown RUV exception to the
    // log node "RUV") and the Qt message hook (Qt messages to "QtMsg"), and writes the start-up
    // banner to the debug log. The hooks stay installed while the returned holder lives. A second
    // call is the hard assertion of Utils::ExeName::Init.
    std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char** argv);

    // The media host: the common start-up, then the named entry "app" (in debug mode "/entry
    // <name>" selects another), then "main() completed" in the debug log; an entry that returns
    // without having set logging up leaves no early log file in the temporary folder. Returns the
    // entry's result, -1 for an unknown entry.
    int AppStart(int argc, char** argv);

    // Writes one Qt message to the log node "QtMsg" with the tag of its type; always passes the
    // message on. Hard assertion "g_qtTags" before the deferred initialisers ran.
    Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg);

    // Emits a few Qt messages through the hook and around it; a manual check, nothing calls it.
    void TestQtLogHook();
}  // namespace AppUtils
