#pragma once

#include <string>

#include <boost/optional.hpp>

namespace Utils
{
    namespace details
    {
        // The word table behind both forms of BoolFromStr; defined for std::string and
        // std::wstring only.
        template <class TStr>
        boost::optional<bool> BoolFromStrImpl(const TStr& text);
    }  // namespace details

    // The boolean words of the whole system: "0", "F", "FALSE", "f", "false", "False" and
    // "1", "T", "TRUE", "t", "true", "True", matched whole, exactly and without trimming.
    // Any other text (empty, blanks around a word, "tRUE", "yes") gives no value.
    // Every text-to-bool lexical cast, and so every boolean configuration option, goes through here.
    boost::optional<bool> BoolFromStr(const std::string& text);
    boost::optional<bool> BoolFromStr(const std::wstring& text);
    // The words for a person: "1, T, TRUE, t, true, True or 0, F, FALSE, f, false, False".
    std::string BoolWordsText();
}  // namespace Utils
