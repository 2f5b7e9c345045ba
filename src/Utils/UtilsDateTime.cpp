/*
 * Implements a time of day, a calendar date, their pair and a QDateTime split on demand, with
 * arithmetic, comparison and conversion to and from text. ToString and FromString walk a pattern
 * from left to right: quoted parts and other characters stand for literal text, and a run of one
 * field letter goes to that field's helper. A run of unsupported length throws, while unreadable
 * text gives a default value. Time and Date each keep a null flag and a cached integer for
 * comparing, which must not outlive a change of the fields. Month lengths come from one table.
 */
#include "Utils/UtilsDateTime.h"

#include <cstdio>
#include <iostream>

#include "Platform/PlatformClock.h"
#include "Utils/IntToString.h"
#include "Utils/QtDateTime.h"

namespace Utils
{
    // A row holds the days in a common year, the days in a leap year and the two English names.
    // Rows are found by month number less one, so their order is fixed; only February has two
    // different lengths.
    const MonthInfoTable CMonthInfoTable = {{
        {31, 31, "Jan", "January"},
        {28, 29, "Feb", "February"},
        {31, 31, "Mar", "March"},
        {30, 30, "Apr", "April"},
        {31, 31, "May", "May"},
        {30, 30, "Jun", "June"},
        {31, 31, "Jul", "July"},
        {31, 31, "Aug", "August"},
        {30, 30, "Sep", "September"},
        {31, 31, "Oct", "October"},
        {30, 30, "Nov", "November"},
        {31, 31, "Dec", "December"},
    }};

    namespace
    {
        // "AP" and "ap" are the markers in a pattern; the four texts below are what stands in
        // their place in a written time, the marker's case choosing the text's case. All are two
        // characters long, which the code that steps over them relies on.
        const char* const CAmPmHi = "AP";
        const char* const CAmPmLow = "ap";
        const char* const CAmHi = "AM";
        const char* const CPmHi = "PM";
        const char* const CAmLow = "am";
        const char* const CPmLow = "pm";

        // The cast comes first, so the product 24 * 60 * 60 * 1000 = 86400000 and the arithmetic
        // that uses it are 64-bit.
        const std::int64_t CMsInDay = static_cast<std::int64_t>(CHoursInDay) * CMinutesInHour * CSecInMinute * CMsInSec;

        // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not, being divisible by 100
        // but not by 400.
        bool IsLeapYear(int year)
        {
            return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        }

        // The length of the run of pattern[pos].
        std::size_t DtRunLength(const std::string& pattern, std::size_t pos)
        {
            std::size_t end = pos;
            while (end < pattern.size() && pattern[end] == pattern[pos])
            {
                ++end;
            }
            return end - pos;
        }

        std::wstring DtRunText(char letter, std::size_t run)
        {
            // Going through unsigned char keeps a character above 127 from being sign-extended
            // into a different wide character.
            return std::wstring(run, static_cast<wchar_t>(static_cast<unsigned char>(letter)));
        }

        // The message is the offending run itself, such as "ddd", so the caller sees which part of
        // the pattern was refused.
        template <class TException>
        [[noreturn]] void ThrowFormat(char letter, std::size_t run, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<TException>(location, DtRunText(letter, run), boost::any());
        }

        // A quoted part starting at pattern[pos] == '\''. Returns the literal and moves `pos` past
        // the closing quote (an unclosed quote takes the rest of the pattern).
        std::string DtQuoted(const std::string& pattern, std::size_t& pos)
        {
            // There is no escape for a quote: two quotes in a row yield an empty literal, not a
            // quote character.
            const std::size_t close = pattern.find('\'', pos + 1);
            if (close == std::string::npos)
            {
                std::string res = pattern.substr(pos + 1);
                pos = pattern.size();
                return res;
            }
            std::string res = pattern.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            return res;
        }

        bool DtMarkerAt(const std::string& s, std::size_t pos, const char* marker)
        {
            // compare clips at the end of s, so a lone last character simply differs. A pos past
            // the end would throw; the callers' loop conditions rule it out.
            return s.compare(pos, 2, marker) == 0;
        }

        // Time writing, one routine per field.

        std::string HourToString(int hour, std::size_t run, bool twelveHour, char letter)
        {
            RUV_ASSERT((hour >= 0) && (hour < CHoursInDay));
            if (run != 1 && run != 2)
            {
                ThrowFormat<Time::InvalidTimeFormat>('h', run, RUV_LOCATION);
            }
            // Only "h" in a pattern with a marker is shortened: 13 to 23 become 1 to 11, 12 stays
            // 12 and midnight is written as 0. Time::FromString turns these back into the same
            // hours when the marker follows the hour.
            const int shown = (letter == 'h' && twelveHour && hour > 12) ? hour - 12 : hour;
            return IntToString(shown, static_cast<int>(run));
        }

        std::string MinuteToString(int minute, std::size_t run)
        {
            RUV_ASSERT((minute >= 0) && (minute < CMinutesInHour));
            if (run != 1 && run != 2)
            {
                ThrowFormat<Time::InvalidTimeFormat>('m', run, RUV_LOCATION);
            }
            return IntToString(minute, static_cast<int>(run));
        }

        std::string SecToString(int sec, std::size_t run)
        {
            RUV_ASSERT((sec >= 0) && (sec < CSecInMinute));
            if (run != 1 && run != 2)
            {
                ThrowFormat<Time::InvalidTimeFormat>('s', run, RUV_LOCATION);
            }
            return IntToString(sec, static_cast<int>(run));
        }

        std::string MSecToString(int msec, std::size_t run)
        {
            RUV_ASSERT((msec >= 0) && (msec < CMsInSec));
            // Writing takes one letter or three, while reading also takes two.
            if (run != 1 && run != 3)
            {
                ThrowFormat<Time::InvalidTimeFormat>('z', run, RUV_LOCATION);
            }
            return IntToString(msec, static_cast<int>(run));
        }

        std::string APToString(int hour, bool upper)
        {
            // Noon, hour 12, is already PM; midnight, hour 0, is AM.
            if (hour < 12)
            {
                return upper ? CAmHi : CAmLow;
            }
            return upper ? CPmHi : CPmLow;
        }

        // Date writing.

        std::string DayToString(int day, std::size_t run)
        {
            RUV_ASSERT((day > 0) && (day <= CMaxDayInMonth));
            if (run != 1 && run != 2)
            {
                ThrowFormat<Date::InvalidDateFormat>('d', run, RUV_LOCATION);
            }
            return IntToString(day, static_cast<int>(run));
        }

        std::string MonthToString(int month, std::size_t run)
        {
            RUV_ASSERT((month > 0) && (month <= CMonthInYear));
            // The run selects the form: one or two letters give the number, three the short name
            // and four the full one, so month 3 is "Mar" under "MMM" and "March" under "MMMM".
            switch (run)
            {
            case 1:
            case 2:
                return IntToString(month, static_cast<int>(run));
            case 3:
                return CMonthInfoTable.Month(month).m_shortName;
            case 4:
                return CMonthInfoTable.Month(month).m_fullName;
            default:
                ThrowFormat<Date::InvalidDateFormat>('M', run, RUV_LOCATION);
            }
        }

        std::string YearToString(int year, std::size_t run)
        {
            switch (run)
            {
            case 2:
                // Drops the century, so 1924 and 2024 are written alike.
                return IntToString(year % 100, 2);
            case 4:
                return IntToString(year, 4);
            default:
                ThrowFormat<Date::InvalidDateFormat>('y', run, RUV_LOCATION);
            }
        }

        // Reads the digits at text[pos] (all of them). False when there is none, when there are more
        // than `maxDigits`, or when a number of several digits starts with "0" under a shorter run.
        bool ExtractNumber(const std::string& text, std::size_t pos, std::size_t run, std::size_t maxDigits,
                           int& value, std::size_t& count)
        {
            // Goes on to the first non-digit and does not stop after `run` digits. "1530" under
            // "HHmm" is therefore one number of four digits and is refused, so neighbouring number
            // fields need something between them.
            std::size_t end = pos;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            {
                ++end;
            }
            const std::size_t digits = end - pos;
            // Also catches a pos past the end of the text: the loop is skipped, digits is 0, and
            // text[pos] below is not reached.
            if (digits == 0 || digits > maxDigits)
            {
                return false;
            }
            // "05" is refused under "h" and accepted under "hh". A single "0" passes under "h",
            // since run and digits are both 1.
            if (text[pos] == '0' && run < digits)
            {
                return false;
            }
            count = digits;
            return StringToInt(text.substr(pos, digits), value);
        }

        // Reads one numeric field under a run of `letter`: a run outside [minRun, maxRun] is a bad
        // pattern (thrown as TExc); text that does not fit gives false. At most `maxDigits` digits.
        template <class TExc>
        bool FieldFromString(const std::string& text, std::size_t& tpos, std::size_t run, char letter,
                             std::size_t minRun, std::size_t maxRun, std::size_t maxDigits, int& value)
        {
            // Tested before the text, so a bad pattern throws even when the text at this place is
            // unusable too.
            if (run < minRun || run > maxRun)
            {
                ThrowFormat<TExc>(letter, run, RUV_LOCATION);
            }
            std::size_t count = 0;
            if (!ExtractNumber(text, tpos, run, maxDigits, value, count))
            {
                return false;
            }
            // Moves by the digits read, not by the run: "15" under "h" advances two characters. On
            // failure tpos stays where it was.
            tpos += count;
            return true;
        }

        // Time fields: "h"/"hh", "H"/"HH", "m"/"mm", "s"/"ss" and "z" to "zzz".
        bool TimeFieldFromString(const std::string& text, std::size_t& tpos, std::size_t run, char letter, int& value)
        {
            const bool msec = letter == 'z';
            // Milliseconds may have three letters and digits, the other fields two. The digits are
            // a plain number and not a fraction: "5" under "z" is 5 milliseconds.
            return FieldFromString<Time::InvalidTimeFormat>(text, tpos, run, letter, 1, msec ? 3 : 2, msec ? 3 : 2, value);
        }

        // Date fields "d"/"dd" and "M"/"MM" (month names are written, never read).
        bool DateFieldFromString(const std::string& text, std::size_t& tpos, std::size_t run, char letter, int& value)
        {
            return FieldFromString<Date::InvalidDateFormat>(text, tpos, run, letter, 1, 2, 2, value);
        }

        // "yy" reads at most two digits: a four-digit year under it would otherwise become a
        // year two thousand years out ("2024" as 1900 + 2024).
        bool YearFromString(const std::string& text, std::size_t& tpos, std::size_t run, int& year)
        {
            // Tested apart, because 3 lies inside the range 2 to 4 passed below; a run of 1 or of
            // more than 4 is refused there.
            if (run == 3)
            {
                ThrowFormat<Date::InvalidDateFormat>('y', run, RUV_LOCATION);
            }
            int value = 0;
            if (!FieldFromString<Date::InvalidDateFormat>(text, tpos, run, 'y', 2, 4, run, value))
            {
                return false;
            }
            // Two-digit years turn at 50: "49" becomes 2049 and "50" becomes 1950. Under "yyyy"
            // the number is taken as it is, so "24" means the year 24, which Date::FromString then
            // refuses.
            year = run == 2 ? (value < 50 ? 2000 + value : 1900 + value) : value;
            return true;
        }

        bool IsTimeLetter(char c)
        {
            return c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 'z';
        }
    }  // namespace

    // MonthInfoTable

    int MonthInfoTable::DaysInMonth(int monthNo, int year) const
    {
        // Month numbers start at 1 and the array at 0. The assertion guards the index, so callers
        // with unchecked input must ask ValidMonthNo first.
        RUV_ASSERT(ValidMonthNo(monthNo));
        const MonthInfo& info = m_months[monthNo - 1];
        return IsLeapYear(year) ? info.m_daysLeap : info.m_daysCommon;
    }

    const MonthInfo& MonthInfoTable::Month(int monthNo) const
    {
        RUV_ASSERT(ValidMonthNo(monthNo));
        return m_months[monthNo - 1];
    }

    // Time

    Time::Time(Platform::byte hours, Platform::byte minutes, Platform::byte seconds, Platform::word msec)
        : m_isNull(false), m_msec(msec), m_seconds(seconds), m_minutes(minutes), m_hours(hours)
    {
        // The null flag is already false here, so IsValid judges the ranges alone: hour 24 or
        // second 60 throws.
        if (!IsValid())
        {
            m_isNull = true;
            RUV::DoException<BadTime>(L"BadTime", RUV_LOCATION);
        }
    }

    bool Time::Assign(int hours, int minutes, int seconds, int msec)
    {
        Reset();
        // The ranges are tested while the values are still int; narrowed to a byte first, 256
        // hours would become 0 and pass.
        const bool ok = hours >= 0 && hours < CHoursInDay && minutes >= 0 && minutes < CMinutesInHour &&
                        seconds >= 0 && seconds < CSecInMinute && msec >= 0 && msec < CMsInSec;
        // Refused values leave a null time with zeroed fields, not the previous time.
        m_isNull = !ok;
        m_hours = static_cast<Platform::byte>(ok ? hours : 0);
        m_minutes = static_cast<Platform::byte>(ok ? minutes : 0);
        m_seconds = static_cast<Platform::byte>(ok ? seconds : 0);
        m_msec = static_cast<Platform::word>(ok ? msec : 0);
        return ok;
    }

    bool Time::IsValid() const
    {
        return !m_isNull && m_hours < CHoursInDay && m_minutes < CMinutesInHour && m_seconds < CSecInMinute &&
               m_msec < CMsInSec;
    }

    void Time::AssertNotNull() const
    {
        RUV_ASSERT(!m_isNull);
    }

    Platform::dword Time::AddTicksToTime(Platform::dword msec)
    {
        AssertNotNull();
        // Up to 2^32 - 1 ms on top of a day's worth: 64 bits.
        const std::int64_t total = static_cast<std::int64_t>(ToInteger()) + msec;
        // Whole days go back to the caller and the rest becomes the new time: 23:59:59.500 plus
        // 1000 ms is 86400500 ms, so 1 day is returned and the time is 00:00:00.500. The largest
        // argument gives at most 50 days.
        const std::int64_t days = total / CMsInDay;
        std::int64_t rest = total % CMsInDay;
        // The smallest unit is peeled off first, and each division leaves the count of the next
        // larger one. The hours need no remainder, since rest started below one day.
        m_msec = static_cast<Platform::word>(rest % CMsInSec);
        rest /= CMsInSec;
        m_seconds = static_cast<Platform::byte>(rest % CSecInMinute);
        rest /= CSecInMinute;
        m_minutes = static_cast<Platform::byte>(rest % CMinutesInHour);
        m_hours = static_cast<Platform::byte>(rest / CMinutesInHour);
        Reset();
        return static_cast<Platform::dword>(days);
    }

    std::int32_t Time::ToInteger() const
    {
        // A value below 1 means not computed yet. Midnight is 0 and is simply computed again on
        // each call. 01:02:03.004 gives 3723 * 1000 + 4 = 3723004, and the last millisecond of the
        // day, 86399999, still fits 32 bits.
        if (m_cache < 1)
        {
            m_cache = (m_hours * 3600 + m_minutes * 60 + m_seconds) * CMsInSec + m_msec;
        }
        return m_cache;
    }

    int Time::Compare(const Time& other) const
    {
        // Nulls are settled before the integers are used: two nulls are equal, and a null sorts
        // before any real time.
        if (m_isNull || other.m_isNull)
        {
            return m_isNull == other.m_isNull ? 0 : (m_isNull ? -1 : 1);
        }
        const std::int32_t a = ToInteger();
        const std::int32_t b = other.ToInteger();
        return a < b ? -1 : (a > b ? 1 : 0);
    }

    int Time::AsSeconds() const
    {
        AssertNotNull();
        // Milliseconds are dropped, not rounded: 00:00:01.999 gives 1.
        return m_hours * 3600 + m_minutes * 60 + m_seconds;
    }

    std::string Time::ToString(const std::string& pattern) const
    {
        AssertNotNull();
        std::string res;
        if (pattern.empty())
        {
            return res;
        }
        // Found out before the walk, because the marker may follow the hour it affects, as in
        // "h:mm ap".
        const bool twelveHour =
            pattern.find(CAmPmHi) != std::string::npos || pattern.find(CAmPmLow) != std::string::npos;
        std::size_t pos = 0;
        while (pos < pattern.size())
        {
            const char c = pattern[pos];
            if (c == '\'')
            {
                res += DtQuoted(pattern, pos);
                continue;
            }
            // A lone "a" or "A" is no marker; it fails this test and is copied as text below.
            if (DtMarkerAt(pattern, pos, CAmPmHi) || DtMarkerAt(pattern, pos, CAmPmLow))
            {
                res += APToString(m_hours, c == 'A');
                pos += 2;
                continue;
            }
            if (!IsTimeLetter(c))
            {
                res += c;
                ++pos;
                continue;
            }
            const std::size_t run = DtRunLength(pattern, pos);
            switch (c)
            {
            case 'h':
            case 'H':
                res += HourToString(m_hours, run, twelveHour, c);
                break;
            case 'm':
                res += MinuteToString(m_minutes, run);
                break;
            case 's':
                res += SecToString(m_seconds, run);
                break;
            default:
                // Only "z" can arrive here, since IsTimeLetter has let through no other letter
                // than those above.
                res += MSecToString(m_msec, run);
                break;
            }
            pos += run;
        }
        return res;
    }

    Time Time::FromString(const std::string& text, const std::string& pattern)
    {
        if (text.empty())
        {
            return Time();
        }
        // Fields the pattern does not name stay 0, so "15" under "h" gives 15:00:00.000.
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        int msec = 0;
        bool twentyFour = false;
        std::size_t ppos = 0;
        std::size_t tpos = 0;
        // The pattern drives the loop, so text left over at its end is not looked at.
        while (ppos < pattern.size())
        {
            const char c = pattern[ppos];
            if (c == '\'')
            {
                // Literals are skipped by length and not compared, here and for single characters
                // below: "3-15" under "h:mm" reads as 3:15. tpos may thus run past the text, and
                // the next field or marker then fails.
                tpos += DtQuoted(pattern, ppos).size();
                continue;
            }
            if (DtMarkerAt(pattern, ppos, CAmPmHi) || DtMarkerAt(pattern, ppos, CAmPmLow))
            {
                // Text that ends before the marker is a shortage like any other.
                if (tpos >= text.size() || text.size() - tpos < 2)
                {
                    return Time();
                }
                const std::string marker = text.substr(tpos, 2);
                // After "H" the hour is already complete and the marker is only stepped over.
                // Otherwise "3 pm" becomes 15 and "12 pm" stays 12, while "12 am" is refused,
                // midnight being "0 am" here. The marker acts on the hour read so far, so in the
                // pattern the hour must come before it.
                if (!twentyFour)
                {
                    if (hours >= 12 && (marker == CAmLow || marker == CAmHi))
                    {
                        return Time();
                    }
                    if (hours < 12 && (marker == CPmLow || marker == CPmHi))
                    {
                        hours += 12;
                    }
                }
                ppos += 2;
                tpos += 2;
                continue;
            }
            if (!IsTimeLetter(c))
            {
                ++ppos;
                ++tpos;
                continue;
            }
            const std::size_t run = DtRunLength(pattern, ppos);
            bool ok = false;
            switch (c)
            {
            case 'h':
            case 'H':
                ok = TimeFieldFromString(text, tpos, run, 'h', hours);
                twentyFour = twentyFour || c == 'H';
                break;
            case 'm':
                ok = TimeFieldFromString(text, tpos, run, 'm', minutes);
                break;
            case 's':
                ok = TimeFieldFromString(text, tpos, run, 's', seconds);
                break;
            default:
                ok = TimeFieldFromString(text, tpos, run, 'z', msec);
                break;
            }
            if (!ok)
            {
                return Time();
            }
            ppos += run;
        }
        // Every value has at most 3 digits (hours at most 99 + 12): the narrowing keeps it, and
        // the constructor refuses what is out of range.
        return Time(static_cast<Platform::byte>(hours), static_cast<Platform::byte>(minutes),
                    static_cast<Platform::byte>(seconds), static_cast<Platform::word>(msec));
    }

    bool Time::FromString(const std::string& text, const std::string& pattern, Time& out)
    {
        // A readable number out of range, such as "25" for the hour, throws BadTime from here and
        // does not give false; out then keeps its old value.
        out = FromString(text, pattern);
        return out.IsValid();
    }

    // Date

    Date::Date(Platform::word year, Platform::byte month, Platform::byte day)
        : m_isNull(false), m_day(day), m_month(month), m_year(year)
    {
        // The day is judged together with its month and year: 29.2.2023 throws, 29.2.2024 does
        // not.
        if (!IsValid())
        {
            m_isNull = true;
            RUV::DoException<BadDate>(L"BadDate", RUV_LOCATION);
        }
    }

    bool Date::Assign(int year, int month, int day)
    {
        m_cache = -1;
        // ValidMonthNo must come before DaysInMonth, which asserts on a bad month. The year is
        // limited to what a word holds, and testing it before the narrowing keeps 65536 from
        // turning into 0.
        const bool ok = year >= 0 && year <= 0xFFFF && MonthInfoTable::ValidMonthNo(month) && day >= 1 &&
                        day <= CMonthInfoTable.DaysInMonth(month, year);
        m_isNull = !ok;
        m_year = static_cast<Platform::word>(ok ? year : 0);
        m_month = static_cast<Platform::byte>(ok ? month : 0);
        m_day = static_cast<Platform::byte>(ok ? day : 0);
        return ok;
    }

    bool Date::IsValid() const
    {
        // The month is checked first: DaysInMonth asserts on it.
        return !m_isNull && MonthInfoTable::ValidMonthNo(m_month) && m_day >= 1 &&
               m_day <= CMonthInfoTable.DaysInMonth(m_month, m_year);
    }

    void Date::AssertNotNull() const
    {
        RUV_ASSERT(!m_isNull);
    }

    void Date::NextDay()
    {
        AssertNotNull();
        // The cached integer belongs to the old day; left in place, Compare would go on using it.
        m_cache = -1;
        // The table settles leap years: 28.2.2024 goes to 29.2., while 28.2.2023 falls through to
        // 1.3. and 31.12. falls through to the next year.
        if (m_day < CMonthInfoTable.DaysInMonth(m_month, m_year))
        {
            ++m_day;
            return;
        }
        m_day = 1;
        if (m_month < CMonthInYear)
        {
            ++m_month;
            return;
        }
        m_month = 1;
        // Without this the word would wrap from 65535 to 0 and the latest date would become the
        // earliest.
        RUV_ASSERT(m_year < 0xFFFF);
        ++m_year;
    }

    void Date::AddDaysToDate(Platform::dword count)
    {
        // One step per day, so the cost grows with count. A count of 0 changes nothing and does
        // not test for null. DateTime passes 50 at most.
        for (Platform::dword i = 0; i < count; ++i)
        {
            NextDay();
        }
    }

    std::int64_t Date::ToInteger() const
    {
        if (m_cache < 1)
        {
            // Packs the parts so that comparing the integers compares the dates: 15.3.2024 gives
            // 132644864 + 768 + 15 = 132645647. A difference of two such values is no number of
            // days; AsDays serves that. The year is widened first, as 65535 * 65536 does not fit
            // 32 bits.
            m_cache = static_cast<std::int64_t>(m_year) * 65536 + m_month * 256 + m_day;
        }
        return m_cache;
    }

    int Date::Compare(const Date& other) const
    {
        // The same order as for times: null equals null and comes before any real date.
        if (m_isNull || other.m_isNull)
        {
            return m_isNull == other.m_isNull ? 0 : (m_isNull ? -1 : 1);
        }
        const std::int64_t a = ToInteger();
        const std::int64_t b = other.ToInteger();
        return a < b ? -1 : (a > b ? 1 : 0);
    }

    std::int32_t Date::AsDays() const
    {
        AssertNotNull();
        const int year = m_year;
        // Counts the leap days of the years before this one; the month loop adds this year's own.
        // For 1.3.2024 it is 738760 + 505 - 20 + 5 = 739250, and 31 + 29 + 1 more give 739311, two
        // above 28.2.2024.
        std::int32_t days = 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400;
        for (int month = 1; month < m_month; ++month)
        {
            days += CMonthInfoTable.DaysInMonth(month, year);
        }
        return days + m_day;
    }

    std::string Date::ToString(const std::string& pattern) const
    {
        AssertNotNull();
        std::string res;
        std::size_t pos = 0;
        while (pos < pattern.size())
        {
            const char c = pattern[pos];
            if (c == '\'')
            {
                res += DtQuoted(pattern, pos);
                continue;
            }
            // Case matters: "M" is the month, while "m", the minute of time patterns, is plain
            // text here.
            if (c != 'd' && c != 'M' && c != 'y')
            {
                res += c;
                ++pos;
                continue;
            }
            // The whole run is taken at once, so "ddMMyyyy" writes three fields without separators
            // between them.
            const std::size_t run = DtRunLength(pattern, pos);
            if (c == 'd')
            {
                res += DayToString(m_day, run);
            }
            else if (c == 'M')
            {
                res += MonthToString(m_month, run);
            }
            else
            {
                res += YearToString(m_year, run);
            }
            pos += run;
        }
        return res;
    }

    Date Date::FromString(const std::string& text, const std::string& pattern)
    {
        if (text.empty())
        {
            return Date();
        }
        // Parts the pattern does not name keep these values: "03.2024" under "MM.yyyy" gives
        // 1.3.2024.
        int day = 1;
        int month = 1;
        int year = CDefaultYear;
        std::size_t ppos = 0;
        std::size_t tpos = 0;
        while (ppos < pattern.size())
        {
            const char c = pattern[ppos];
            if (c == '\'')
            {
                // Literals move through the text by length without being compared, as in
                // Time::FromString.
                tpos += DtQuoted(pattern, ppos).size();
                continue;
            }
            if (c != 'd' && c != 'M' && c != 'y')
            {
                ++ppos;
                ++tpos;
                continue;
            }
            const std::size_t run = DtRunLength(pattern, ppos);
            bool ok = false;
            if (c == 'd')
            {
                ok = DateFieldFromString(text, tpos, run, 'd', day);
            }
            else if (c == 'M')
            {
                ok = DateFieldFromString(text, tpos, run, 'M', month);
            }
            else
            {
                ok = YearFromString(text, tpos, run, year);
            }
            if (!ok)
            {
                return Date();
            }
            ppos += run;
        }
        // Text may name any year: one before 1900 is refused like other unusable text.
        if (year < CDefaultYear)
        {
            return Date();
        }
        // Day and month have at most two digits, the year at most four: the narrowing keeps them,
        // and the constructor refuses what names no date (a month outside 1 to 12 included).
        return Date(static_cast<Platform::word>(year), static_cast<Platform::byte>(month),
                    static_cast<Platform::byte>(day));
    }

    bool Date::FromString(const std::string& text, const std::string& pattern, Date& out)
    {
        // "31.02.2024" under "dd.MM.yyyy" throws BadDate and leaves out unchanged. False stands
        // for empty or unreadable text and for a year that is too early.
        out = FromString(text, pattern);
        return out.IsValid();
    }

    // DateTime

    void DateTime::AddTicksToDateTime(Platform::dword msec)
    {
        RUV_ASSERT(!IsNull());
        // The inner call changes the time first and returns the days it ran over, which then move
        // the date: 31.12.2024 23:59:59.500 plus 1000 ms gives 1.1.2025 00:00:00.500.
        m_date.AddDaysToDate(m_time.AddTicksToTime(msec));
    }

    int DateTime::Compare(const DateTime& other) const
    {
        // The times are compared only when the dates are equal.
        const int byDate = m_date.Compare(other.m_date);
        return byDate != 0 ? byDate : m_time.Compare(other.m_time);
    }

    std::string DateTime::ToString(const std::string& datePattern, const std::string& timePattern) const
    {
        RUV_ASSERT(!IsNull());
        // The space is written even when one of the patterns is empty.
        return m_date.ToString(datePattern) + " " + m_time.ToString(timePattern);
    }

    // QtDateTime

    void QtDateTime::ResolveIsNeeded() const
    {
        RUV_ASSERT(!IsNull());
        // Although const, the method fills m_date and m_time on the first call; later calls return
        // here, so m_dt is split once.
        if (m_state == StateResolved)
        {
            return;
        }
        m_state = StateResolved;
        const QDate date = m_dt.date();
        const QTime time = m_dt.time();
        // A date that Assign refuses, such as one with a negative year, leaves m_date null and
        // raises nothing here.
        m_date.Assign(date.year(), date.month(), date.day());
        m_time.Assign(time.hour(), time.minute(), time.second(), time.msec());
    }

    void DtCaptureVisualCheck()
    {
        // Prints 32 readings of the clock with a pause after each, for a person to judge; nothing
        // is checked by the code.
        for (int i = 0; i < 32; ++i)
        {
            const QtDateTime now(QDateTime::currentDateTime());
            now.ResolveIsNeeded();
            std::cout << now.GetDate().ToString("d.M.yyyy") << " " << now.GetTime().ToString("H:mm:ss.zzz")
                      << std::endl;
            Platform::ThreadSleep(200);
        }
    }
}  // namespace Utils
