#pragma once

// The steady clock in milliseconds: the "monotonic milliseconds" that time stamps of tallies and
// back-offs take from their caller (DropTally, OxNet::AcceptBackoff). Any thread.

#include <chrono>
#include <cstdint>

namespace Utils
{
    inline std::int64_t SteadyNowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
}  // namespace Utils
