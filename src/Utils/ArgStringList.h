#pragma once

// The arguments handed to a named entry: narrow texts in the system locale's encoding, exactly as
// the operating system delivered them, in command-line order. A plain value (a double-ended queue
// of strings); copies are independent. No locking.

#include <deque>
#include <string>
#include <vector>

#include "Utils/ByteArray.h"

namespace Utils
{
    class ArgStringList : public std::deque<std::string>
    {
    public:
        ArgStringList() = default;
        // Every argument, the program path included, except those the special-argument filter
        // drops (on macOS only). A count of zero or less gives an empty list.
        ArgStringList(int argc, const char* const* argv);
        // The reverse of Serialize. No bytes give an empty list without parsing; valid JSON that is
        // not an object, or has no "arg0", gives an empty list; reading stops at the first missing
        // position and other members are ignored. Text that is not JSON throws
        // Utils::JsonNode::Error ("JSON format is incorrect: ...").
        explicit ArgStringList(const ByteArray& bytes);

        // True for arguments the desktop or Qt add on their own: texts beginning, in any letter
        // case, with "-psn_" or "-qmljsdebugger".
        static bool FilterSpecialArg(const std::string& arg);

        // The arguments as wide texts, in order.
        std::vector<std::wstring> ToLocale() const;

        // The text form for carrying the list as bytes: UTF-8 JSON text of one object with one
        // member per argument, "arg0", "arg1", ... in position order, each value the argument
        // converted from the locale encoding; written indented, one member per line. Only text
        // the locale can represent comes back unchanged.
        ByteArray Serialize() const;
    };
}  // namespace Utils
