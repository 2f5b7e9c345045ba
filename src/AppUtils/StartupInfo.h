#pragma once

// One record that identifies the running process, for the start of a log.

namespace AppUtils
{
    // Writes to the log root, tag Important: OS, build, executable and arguments, user and
    // computer, UTC offset, PID, the CI link (when there is one), debug mode (when on) and the
    // Qt version. Needs the executable's name recorded (Utils::ExeName). Any thread.
    void LogImportantInfo();
}  // namespace AppUtils
