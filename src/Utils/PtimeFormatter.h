#pragma once

// Time stamps as "2025-03-07 14:05:09.123 03/07/2025" (date-and-time form) or
// "14:05:09.123 03/07" (time-only form), fraction cut to the given number of digits.
//
// No lock of its own: users serialise access.

#include <locale>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Utils
{
    class PtimeFormatter
    {
    public:
        PtimeFormatter(bool timeOnly, int fracDigits);

        std::wstring FormatTime(const boost::posix_time::ptime& time) const;
        // The fractional seconds alone, all six digits of the microsecond resolution.
        std::wstring GetFracSec(const boost::posix_time::ptime& time) const;

    private:
        int m_fracDigits;
        std::locale m_mainLocale;
        std::locale m_dateLocale;
        std::locale m_fracLocale;
    };
}  // namespace Utils
