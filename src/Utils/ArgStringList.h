#pragma once

// The arguments handed to a named entry: narrow texts in the system locale's encoding, exactly as
// the operating system delivered them, in command-line order. A plain value (a double-ended queue
// of strings); copies are independent. No locking.

#include <deque>
#include <string>
#include <vector>

namespace Utils
{
    class ArgStringList : public std::deque<std::string>
    {
    public:
        ArgStringList() = default;
        // Every argument, the program path included, except those the special-argument filter
        // drops (on macOS only). A count of zero or less gives an empty list.
        ArgStringList(int argc, const char* const* argv);

        // True for arguments the desktop or Qt add on their own: texts beginning, in any letter
        // case, with "-psn_" or "-qmljsdebugger".
        static bool FilterSpecialArg(const std::string& arg);

        // The arguments as wide texts, in order.
        std::vector<std::wstring> ToLocale() const;
    };
}  // namespace Utils
