#pragma once

#include <map>
#include <string>

namespace Utils
{
    // Keys to values, ordered by key; keys are unique and case-sensitive.
    using OptionsMap = std::map<std::string, std::string>;

    // Reads "key = value; key2 = value2" into a map. Items are separated by ';' (which therefore
    // cannot occur in keys or values); blanks around items, keys and values are dropped, as are
    // empty items; the first '=' of an item separates key and value, either of which may be empty.
    // Throws RUV::Exception for an item without '=' or a repeated key; nothing is returned then.
    // Defined for OptionsMap.
    template <class TCont = OptionsMap>
    TCont ParseOptionsMapCont(const std::string& text);
}  // namespace Utils
