/*
 * Turns text into a bool by exact comparison with one word table, and builds the readable list
 * from the same table, so a word added there reaches both.
 */
#include "Utils/BoolFromStr.h"

#include <cstring>

namespace Utils
{
    namespace
    {
        struct BoolWord
        {
            const char* text;
            bool value;
        };

        // Order within each value shows in BoolWordsText; lookups do not depend on it, as no word
        // appears twice.
        const BoolWord c_boolWords[] = {
            {"0", false}, {"F", false}, {"FALSE", false}, {"f", false}, {"false", false}, {"False", false},
            {"1", true},  {"T", true},  {"TRUE", true},   {"t", true},  {"true", true},   {"True", true},
        };

        template <class TStr>
        bool EqualsWord(const TStr& text, const char* word)
        {
            const std::size_t len = std::strlen(word);
            // Equal lengths keep text[i] in range below and stop prefixes from matching: "T"
            // against "TRUE" is 1 against 4.
            if (text.size() != len)
            {
                return false;
            }
            for (std::size_t i = 0; i < len; ++i)
            {
                // The words are plain ASCII, so the cast lets one narrow table serve wide strings
                // too.
                if (text[i] != static_cast<typename TStr::value_type>(word[i]))
                {
                    return false;
                }
            }
            return true;
        }
    }  // namespace

    namespace details
    {
        template <class TStr>
        boost::optional<bool> BoolFromStrImpl(const TStr& text)
        {
            for (const BoolWord& word : c_boolWords)
            {
                if (EqualsWord(text, word.text))
                {
                    return word.value;
                }
            }
            return boost::none;
        }

        // The template body is visible only here, so other sources can link only to these two
        // instantiations.
        template boost::optional<bool> BoolFromStrImpl<std::string>(const std::string&);
        template boost::optional<bool> BoolFromStrImpl<std::wstring>(const std::wstring&);
    }  // namespace details

    boost::optional<bool> BoolFromStr(const std::string& text)
    {
        return details::BoolFromStrImpl(text);
    }

    boost::optional<bool> BoolFromStr(const std::wstring& text)
    {
        return details::BoolFromStrImpl(text);
    }

    std::string BoolWordsText()
    {
        std::string words[2];
        for (const BoolWord& word : c_boolWords)
        {
            // True words take slot 0 and so come first in the result, although the table starts
            // with false ones.
            std::string& list = words[word.value ? 0 : 1];
            list += (list.empty() ? "" : ", ") + std::string(word.text);
        }
        return words[0] + " or " + words[1];
    }
}  // namespace Utils
