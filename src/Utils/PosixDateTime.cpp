/*
 * Converts boost ptime values to text and to QDateTime, parses HTTP dates and reports the local
 * UTC offset. Formatting and parsing go through string streams whose locale carries a date_time
 * facet holding the pattern, so each call builds its own stream and shares no state with others.
 * Special values are turned away before their fields are read, because they have no calendar date.
 * GetUtcOffsetString is GetUtcOffset sent through such a stream.
 */
#include "Utils/PosixDateTime.h"

#include <ctime>
#include <iostream>
#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <fmt/format.h>

#include "Utils/StringUtils.h"

namespace Utils
{
    template <>
    std::locale GetLocale<char>()
    {
        // Fetched at each call, so a locale imbued into std::cout later applies from the next call
        // on.
        return std::cout.getloc();
    }

    template <>
    std::locale GetLocale<wchar_t>()
    {
        return std::wcout.getloc();
    }

    // The character type of String selects both the facet and the stream whose locale is the base.
    template <class String>
    String PosixDtFormat(const String& pattern, const boost::posix_time::ptime& time)
    {
        using Char = typename String::value_type;
        using Facet = boost::date_time::time_facet<boost::posix_time::ptime, Char>;

        if (time.is_special())
        {
            return String();
        }
        // The locale owns the facet.
        const std::locale locale(GetLocale<Char>(), new Facet(pattern.c_str()));
        std::basic_ostringstream<Char> out;
        out.imbue(locale);
        out << time;
        return out.str();
    }

    // The template body is visible only in this source file, so a further string type needs its
    // own instantiation here to link.
    template std::string PosixDtFormat<std::string>(const std::string&, const boost::posix_time::ptime&);
    template std::wstring PosixDtFormat<std::wstring>(const std::wstring&, const boost::posix_time::ptime&);

    namespace PosixDateTime
    {
        QDateTime ToQt(const boost::posix_time::ptime& time)
        {
            if (time.is_special())
            {
                return QDateTime();
            }
            const boost::gregorian::date date = time.date();
            const boost::posix_time::time_duration tod = time.time_of_day();
            // Scales ticks to milliseconds by integer division, multiplying first to keep the
            // digits: with microsecond ticks, 123987 * 1000 / 1000000 gives 123, cut and not
            // rounded.
            const int ms = static_cast<int>(tod.fractional_seconds() * 1000 / tod.ticks_per_second());
            return QDateTime(QDate(date.year(), date.month(), date.day()),
                             QTime(static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                                   static_cast<int>(tod.seconds()), ms),
                             Qt::LocalTime);
        }

        boost::posix_time::ptime FromHttpDate(const std::wstring& text)
        {
            using namespace boost::local_time;
            const boost::posix_time::ptime invalid(boost::date_time::not_a_date_time);
            try
            {
                const std::string narrow = UnicodeToLocaleString(text);
                std::istringstream in(narrow);
                // The classic locale keeps the month and day names English whatever locale the
                // program runs in; the stream's locale owns the facet.
                in.imbue(std::locale(std::locale::classic(),
                                     new local_time_input_facet("%a, %d %b %Y %H:%M:%S GMT")));
                local_date_time value(boost::date_time::not_a_date_time);
                in >> value;
                if (in.fail() || value.is_special())
                {
                    return invalid;
                }

                // The reader accepts text cut short ("Sun, 06 Nov" gives the year 1400), ignores
                // what follows and carries fields over (hour 25 becomes the next day); only text
                // that the value writes back to exactly, the day name aside, is such a date.
                const boost::posix_time::ptime utc = value.utc_time();
                const boost::gregorian::date date = utc.date();
                const boost::posix_time::time_duration tod = utc.time_of_day();
                const std::string written =
                    fmt::format(", {:02} {} {:04} {:02}:{:02}:{:02} GMT", date.day().as_number(),
                                date.month().as_short_string(), static_cast<int>(date.year()), tod.hours(),
                                tod.minutes(), tod.seconds());
                // Comparison starts at index 3, after the day name: for "Sun, 06 Nov 1994 08:49:37
                // GMT" both sides are ", 06 Nov 1994 08:49:37 GMT". Hour 25 on that day would be
                // written back as ", 07 Nov 1994 01:..." and so be refused. The size test comes
                // first because compare throws when its start lies past the end.
                if (narrow.size() < 3 || narrow.compare(3, std::string::npos, written) != 0)
                {
                    return invalid;
                }
                return utc;
            }
            catch (const std::exception&)
            {
                // Field values out of range (day 32, month 13) are reported by throwing.
                return invalid;
            }
        }

        boost::posix_time::time_duration GetUtcOffset()
        {
            // Local and UTC fields from one instant, so a second boundary cannot fall between them.
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            // tm_gmtoff is in seconds and includes daylight saving time when in force at that
            // instant.
            return boost::posix_time::seconds(local.tm_gmtoff);
        }

        std::string GetUtcOffsetString()
        {
            auto* facet = new boost::posix_time::time_facet();
            // "%+" writes the sign for positive durations too: 19800 seconds become "+05:30".
            facet->time_duration_format("%+%H:%M");
            std::ostringstream out;
            out.imbue(std::locale(out.getloc(), facet));
            out << GetUtcOffset();
            return out.str();
        }
    }  // namespace PosixDateTime
}  // namespace Utils
