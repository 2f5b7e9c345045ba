/*
 * Prints a time stamp in pieces, each through a wide stream imbued with one of three locales built
 * in the constructor, and joins them in FormatTime. The base locale is that of std::wcout at
 * construction, so a later change to it does not reach an existing formatter.
 */
#include "Utils/PtimeFormatter.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace Utils
{
    namespace
    {
        std::locale WithTimeFacet(const wchar_t* pattern)
        {
            // The locale takes ownership of the facet.
            return std::locale(std::wcout.getloc(), new boost::posix_time::wtime_facet(pattern));
        }

        std::wstring Print(const std::locale& locale, const boost::posix_time::ptime& time)
        {
            std::wostringstream out;
            out.imbue(locale);
            out << time;
            return out.str();
        }
    }  // namespace

    PtimeFormatter::PtimeFormatter(bool timeOnly, int fracDigits)
        : m_fracDigits(fracDigits),
          m_mainLocale(WithTimeFacet(timeOnly ? L"%H:%M:%S" : L"%Y-%m-%d %H:%M:%S")),
          m_dateLocale(WithTimeFacet(timeOnly ? L"%m/%d" : L"%m/%d/%Y")),
          m_fracLocale(WithTimeFacet(L"%f"))
    {
    }

    std::wstring PtimeFormatter::FormatTime(const boost::posix_time::ptime& time) const
    {
        std::wstring result = Print(m_mainLocale, time);
        const std::wstring fraction = GetFracSec(time);
        if (!fraction.empty())
        {
            result += L'.';
            // Digits are cut, not rounded: "123987" with 3 digits gives "123", and a count above
            // the length keeps them all. The clamp matters because a negative count would become a
            // huge unsigned length and keep every digit.
            result += fraction.substr(0, static_cast<std::wstring::size_type>(std::max(m_fracDigits, 0)));
        }
        result += L' ';
        result += Print(m_dateLocale, time);
        return result;
    }

    std::wstring PtimeFormatter::GetFracSec(const boost::posix_time::ptime& time) const
    {
        return Print(m_fracLocale, time);
    }
}  // namespace Utils
