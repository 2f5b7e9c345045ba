#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    // Appends the parts of `str` separated by `delim` to `cont` (which is not cleared) and returns
    // cont.size() afterwards. Empty parts are appended only with `keepEmpty`; so with it an empty
    // `str` gives one empty part and a trailing `delim` an empty last part. Matches never overlap.
    // `delim` must not be empty (hard assertion).
    template <class TCont, class TStr>
    std::size_t Split(TCont& cont, const TStr& str, const TStr& delim, bool keepEmpty)
    {
        RUV_ASSERT(!delim.empty());
        typename TStr::size_type pos = 0;
        for (;;)
        {
            const typename TStr::size_type match = str.find(delim, pos);
            const typename TStr::size_type end = (match == TStr::npos) ? str.size() : match;
            if (keepEmpty || end != pos)
            {
                cont.push_back(str.substr(pos, end - pos));
            }
            if (match == TStr::npos)
            {
                return cont.size();
            }
            pos = match + delim.size();
        }
    }

    std::vector<std::wstring> SplitToVec(const std::wstring& str, const std::wstring& delim, bool keepEmpty);

    // Whether some element of `cont` equals `value` (whole, case-sensitive).
    template <class TCont, class TValue>
    bool ExistsInContValue(const TCont& cont, const TValue& value)
    {
        return std::find(cont.begin(), cont.end(), value) != cont.end();
    }
}  // namespace Utils
