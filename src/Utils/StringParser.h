#pragma once

#include <string>

#include "Utils/ManagedList.h"

namespace Utils
{
    // Empties `out` (deleting its items), then appends the parts of `str` between occurrences of
    // `delim`, each a new string that `out` owns. An empty `delim` makes the whole `str` the one
    // part. Parts that are empty are dropped when `skipEmpty` is true: the opposite sense of the
    // flag of Utils::Split. Defined for std::string and std::wstring.
    template <class T>
    void StringParserGeneric(const T& str, const T& delim, ManagedList<T>& out, bool skipEmpty);

    void StringParser(const std::string& str, const std::string& delim, ManagedList<std::string>& out,
                      bool skipEmpty);
    void StringParser(const std::wstring& str, const std::wstring& delim, ManagedList<std::wstring>& out,
                      bool skipEmpty);
}  // namespace Utils
