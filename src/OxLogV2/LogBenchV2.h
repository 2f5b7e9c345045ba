#pragma once

// The log benchmark entries "OxLogBenchV2" (six fixed runs) and "OxLogBenchLoopV2" (one run of a
// given count, endless without one), and the null formatter and null output they use. A run
// replaces the process's log directions with its own "bench-dir" direction and leaves it in place.

#include <cstdint>
#include <string>

#include "OxLogV2/LogDirections.h"

namespace OxLogV2
{
    // Formats every record to an empty text.
    class NullFormatter : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& record) const override;
        std::wstring Header() const override;
        std::wstring Footer() const override;
    };

    // Drops every text.
    class DevNull : public IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override;
    };

    struct LogBenchProfile
    {
        enum LoadMode : std::uint32_t
        {
            CharFormat = 0,  // Add(g_info, "loop {} value", i)
            CharStr = 1,     // Add(g_info, "loop {} value")
            WCharStr = 2,    // Add(g_info, L"loop {} value")
        };

        std::uint32_t m_nonActive;  // the node lets only level 1 through
        std::uint32_t m_nullDevice;  // else a log file in the temporary folder
        std::uint32_t m_nullFormatter;  // else the CSV formatter
        std::uint32_t m_loadMode;
        std::uint64_t m_count;

        // "<active|non-active> for load <mode>; dev <file|null>; fmt <csv|null>"; a load mode
        // without a name throws RUV::NoReturnException "No return!".
        std::string ToString() const;
    };

    // One run on a new generated node "Bench" under the root node; prints its result line on
    // standard output and returns it. Any thread that may log.
    std::string RunLogBench(const LogBenchProfile& profile);
}  // namespace OxLogV2
