#pragma once

// The console output: every text as one UTF-8 line on standard output.
//
// It writes to the narrow stream (std::cout) only. A process whose standard output has once been
// used wide drops later narrow output, and the rest of the system (entry help, the unscrambler)
// writes narrow; so must the log. Called by the log root under the log mutex, like every output.

#include <string>

#include "OxLogV2/LogDirections.h"

namespace OxLogV2
{
    class LogCoutOutput : public IOutputDevice
    {
    public:
        // IOutputDevice
        // The text as UTF-8, a line feed, then a flush, so that a line is complete on the console
        // even when the process ends right after it.
        void Write(const std::wstring& text) override;
    };
}  // namespace OxLogV2
