#pragma once

// Values of the virtual channel that the plug-in and its tests share.

#include <cstddef>

namespace VMware
{
    namespace Shared
    {
        namespace Constants
        {
            // The channel's name: registration, open and log texts. At most 7 characters, so that it
            // fits the client's 8-byte name field with its terminating zero.
            constexpr char c_virtualChannelName[] = "OxPnVCh";
            // Largest message (reassembled total) and largest single write, in bytes.
            constexpr std::size_t c_defaultBufferLength = 1600;
            // Most writes pending in the client at once.
            constexpr std::size_t c_llLimitSimultaneousSendItems = 1000;
            // Pending-write count above which a warning is logged, once per process.
            constexpr std::size_t c_llThresholdSimultaneousSendItems = 32;

            static_assert(sizeof(c_virtualChannelName) - 1 == 7, "the channel name has 7 characters");
        }  // namespace Constants
    }  // namespace Shared
}  // namespace VMware
