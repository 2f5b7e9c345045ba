#pragma once

// Conversions around boost::posix_time::ptime, the program's time-stamp type: formatting with a
// pattern, conversion to QDateTime, HTTP dates and the local zone's offset from UTC.
// All functions may be called from any thread.

#include <locale>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDateTime>

namespace Utils
{
    // The locale of the standard output stream of that character type (std::cout, std::wcout).
    template <class Char>
    std::locale GetLocale();
    template <>
    std::locale GetLocale<char>();
    template <>
    std::locale GetLocale<wchar_t>();

    // The time stamp written with a boost.date_time time-facet pattern ("%Y-%m-%d %H:%M:%S.%f"):
    // the C library's conversions plus the facet's own (%f fractional seconds). Special values
    // (not-a-date-time, the infinities) give an empty text. Instantiated for std::string and
    // std::wstring.
    template <class String>
    String PosixDtFormat(const String& pattern, const boost::posix_time::ptime& time);

    namespace PosixDateTime
    {
        // The date and time fields taken over unchanged (below a millisecond dropped) as local
        // time; no zone conversion. Not-a-date-time and the infinities give an invalid QDateTime.
        QDateTime ToQt(const boost::posix_time::ptime& time);

        // Reads the preferred HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT", as UTC. Any other
        // text gives not-a-date-time; nothing is thrown.
        boost::posix_time::ptime FromHttpDate(const std::wstring& text);

        // The local zone's current offset from UTC (positive east of Greenwich).
        boost::posix_time::time_duration GetUtcOffset();
        // GetUtcOffset as "+05:30", "-05:00", "+00:00".
        std::string GetUtcOffsetString();
    }  // namespace PosixDateTime
}  // namespace Utils
