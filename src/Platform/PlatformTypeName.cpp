/*
 * Converts between type-information names, in which each part of a qualified name follows its
 * decimal length, and readable names joined with "::". FormatTypeidName tries the few known names
 * first, then strips the pointer and nesting marks and reads the parts in turn. MakeEnumTypeid
 * writes the same nested form for an enumeration.
 */
#include "Platform/PlatformTypeName.h"

#include <cctype>
#include <string>
#include <typeinfo>

#include "Utils/ManagedList.h"
#include "Utils/StringParser.h"

namespace Platform
{
    namespace
    {
        // The names that read better spelled out, or "" when s is none of them.
        std::string KnownName(const std::string& s)
        {
            // Compared with the compiler's own typeid names, so no encoded spelling is fixed here.
            if (s == typeid(int).name())
            {
                return "int";
            }
            if (s == typeid(bool).name())
            {
                return "bool";
            }
            if (s == typeid(std::string).name())
            {
                return "std::string";
            }
            return std::string();
        }
    }  // namespace

    std::string FormatTypeidName(const char* typeidName)
    {
        std::string s = typeidName != nullptr ? typeidName : "";
        // Looked up before anything is stripped, because the known names are compared as a whole.
        const std::string known = KnownName(s);
        if (!known.empty())
        {
            return known;
        }

        bool pointer = false;
        // Only one pointer level is taken off: "Pi" becomes "int*", while "PPi" leaves "Pi", which
        // is not known, and gives "Pi*".
        if (!s.empty() && s[0] == 'P')
        {
            s.erase(0, 1);
            pointer = true;
        }
        if (s.size() >= 2 && s.front() == 'N' && s.back() == 'E')
        {
            s = s.substr(1, s.size() - 2);
        }

        std::string answer;
        std::string result;
        std::size_t pos = 0;
        for (;;)
        {
            std::size_t digitsEnd = pos;
            std::size_t n = 0;
            while (digitsEnd < s.size() && std::isdigit(static_cast<unsigned char>(s[digitsEnd])))
            {
                // Saturate: a length beyond the rest of the name just takes the rest.
                if (n <= s.size())
                {
                    n = n * 10 + static_cast<std::size_t>(s[digitsEnd] - '0');
                }
                ++digitsEnd;
            }
            std::string component;
            if (digitsEnd != pos)
            {
                // substr cuts an overlong length to what is left, so pos never passes the end. In
                // "5Utils9ByteArray" the first round takes "Utils" and moves pos to 6, the second
                // takes "ByteArray" and moves it to 16.
                component = s.substr(digitsEnd, n);
                pos = digitsEnd + component.size();
            }
            // Reached at the end of the text, at a part without a length, or at length 0.
            // "5Utils4ListIiE" stops at the "I" and gives "Utils::List".
            if (component.empty())
            {
                if (result.empty())
                {
                    // No part was read, so this is a plain name such as the "i" left from "Pi"; an
                    // empty or null input ends here as an empty answer.
                    const std::string rest = s.substr(pos);
                    const std::string knownRest = KnownName(rest);
                    answer = knownRest.empty() ? rest : knownRest;
                }
                else
                {
                    answer = result;
                }
                break;
            }
            if (!result.empty())
            {
                result += "::";
            }
            result += component;
        }

        if (pointer)
        {
            answer += "*";
        }
        return answer;
    }

    std::string MakeEnumTypeid(const std::string& scope, const std::string& name)
    {
        Utils::ManagedList<std::string> parts;
        Utils::StringParser(scope, "::", parts, true);
        std::string result = "N";
        for (std::size_t i = 0; i < parts.Size(); ++i)
        {
            // The length goes directly before its part, as FormatTypeidName expects: "Utils"
            // becomes "5Utils".
            result += std::to_string(parts[i]->size());
            result += *parts[i];
        }
        result += std::to_string(name.size());
        result += name;
        result += "E";
        return result;
    }
}  // namespace Platform
