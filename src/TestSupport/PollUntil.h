#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport
{
    // Asks cond every 10 ms until it holds or the guard has run out; then cond's last answer. The
    // guard only keeps a broken test from hanging: make it generous.
    inline bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds guard)
    {
        const auto end = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < end)
        {
            if (cond())
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
}  // namespace TestSupport
