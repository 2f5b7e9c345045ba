#pragma once

// Small calendar values: a time of day (Time), a Gregorian date (Date) and both together
// (DateTime). They write themselves with pattern letters of their own and read themselves back
// with the same letters, compare, and advance by milliseconds or days.
//
// Patterns: letters act in runs (a letter repeated); text between single quotes is literal, "''"
// writes nothing.
//   h  hours, 1 to 12 when the pattern holds "AP" or "ap" (0 and 12 stay), else 0 to 23; run 1 or 2
//   H  hours 0 to 23; run 1 or 2
//   m, s  minutes, seconds; run 1 or 2
//   z  milliseconds; run 1 or 3 when writing, 1 to 3 when reading
//   AP, ap  "AM"/"PM", "am"/"pm"
//   d  day, run 1 or 2;  M  month, run 1 or 2 (number); when writing also 3 ("Mar") and 4 ("March")
//   yy  last two digits of the year (read: below 50 means 20xx, else 19xx);  yyyy  the year
// A run of an unsupported length throws InvalidTimeFormat / InvalidDateFormat with the run as the
// message. Reading: text that does not fit the numbers of the pattern gives a null value (a number
// under a one-letter run must not start with "0" unless it is one digit; a number has at most the
// digits its field allows, "yy" two); numbers that fit but name no real time or date throw
// BadTime / BadDate. Characters of the text under literal pattern characters are skipped, not
// compared; text after the pattern is ignored.
//
// Values are not shared: one thread at a time.

#include <cstdint>
#include <string>

#include "Platform/PlatformTypes.h"
#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    const int CHoursInDay = 24;
    const int CMinutesInHour = 60;
    const int CSecInMinute = 60;
    const int CMsInSec = 1000;
    const int CMaxDayInMonth = 31;
    const int CMonthInYear = 12;
    const int CDefaultYear = 1900;

    struct MonthInfo
    {
        int m_daysCommon;
        int m_daysLeap;
        const char* m_shortName;  // "Jan"
        const char* m_fullName;   // "January"
    };

    class MonthInfoTable
    {
    public:
        static bool ValidMonthNo(int monthNo) { return monthNo >= 1 && monthNo <= CMonthInYear; }

        // Gregorian leap years. A month outside 1 to 12 is a hard assertion.
        int DaysInMonth(int monthNo, int year) const;
        const MonthInfo& Month(int monthNo) const;

        MonthInfo m_months[CMonthInYear];
    };

    // Constant-initialised: usable from any static initialiser.
    extern const MonthInfoTable CMonthInfoTable;

    class QtDateTime;

    class Time
    {
    public:
        class InvalidTimeFormat : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        class BadTime : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // Null.
        Time() = default;
        // Throws BadTime when a field is out of range.
        Time(Platform::byte hours, Platform::byte minutes, Platform::byte seconds, Platform::word msec);

        bool IsNull() const { return m_isNull; }
        bool IsValid() const;
        void AssertNotNull() const;

        int Hours() const { return m_hours; }
        int Minutes() const { return m_minutes; }
        int Seconds() const { return m_seconds; }
        int MSeconds() const { return m_msec; }

        // Adds with carries, wrapping past midnight; returns the whole days carried.
        Platform::dword AddTicksToTime(Platform::dword msec);

        // Milliseconds since midnight.
        std::int32_t ToInteger() const;
        // -1, 0 or 1; a null value is below every other, two null values are equal.
        int Compare(const Time& other) const;
        int AsSeconds() const;
        static int SecondsInDay() { return CHoursInDay * CMinutesInHour * CSecInMinute; }

        // Null values are a hard assertion.
        std::string ToString(const std::string& pattern) const;
        // An empty text gives a null Time; an empty pattern gives midnight.
        static Time FromString(const std::string& text, const std::string& pattern);
        // `out` takes the result; true when it is valid. Throws as the other form does.
        static bool FromString(const std::string& text, const std::string& pattern, Time& out);

    private:
        friend class QtDateTime;

        // Without exceptions: a null value when a field is out of range.
        bool Assign(int hours, int minutes, int seconds, int msec);
        void Reset() { m_cache = -1; }

        bool m_isNull = true;
        Platform::word m_msec = 0;
        Platform::byte m_seconds = 0;
        Platform::byte m_minutes = 0;
        Platform::byte m_hours = 0;
        mutable std::int32_t m_cache = -1;
    };

    class Date
    {
    public:
        class InvalidDateFormat : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        class BadDate : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // Null.
        Date() = default;
        // Throws BadDate unless 1 <= month <= 12 and 1 <= day <= the month's length.
        Date(Platform::word year, Platform::byte month, Platform::byte day);

        bool IsNull() const { return m_isNull; }
        bool IsValid() const;
        void AssertNotNull() const;

        int Year() const { return m_year; }
        int Month() const { return m_month; }
        int Day() const { return m_day; }

        // The following day; the year 65535 has no successor (hard assertion).
        void NextDay();
        void AddDaysToDate(Platform::dword count);

        // year * 65536 + month * 256 + day (needs more than 32 bits).
        std::int64_t ToInteger() const;
        int Compare(const Date& other) const;
        // A day number: the difference of two is the number of days between the dates.
        std::int32_t AsDays() const;

        std::string ToString(const std::string& pattern) const;
        // An empty text gives a null Date, an empty pattern 1 January 1900; a year below 1900 gives
        // a null Date.
        static Date FromString(const std::string& text, const std::string& pattern);
        static bool FromString(const std::string& text, const std::string& pattern, Date& out);

    private:
        friend class QtDateTime;

        bool Assign(int year, int month, int day);

        bool m_isNull = true;
        Platform::byte m_day = 0;
        Platform::byte m_month = 0;
        Platform::word m_year = 0;
        mutable std::int64_t m_cache = -1;
    };

    class DateTime
    {
    public:
        DateTime() = default;
        DateTime(const Date& date, const Time& time) : m_date(date), m_time(time) {}

        // Null when either part is.
        bool IsNull() const { return m_date.IsNull() || m_time.IsNull(); }
        const Date& GetDate() const { return m_date; }
        const Time& GetTime() const { return m_time; }

        // A hard assertion on a null value.
        void AddTicksToDateTime(Platform::dword msec);
        // Dates first, then times.
        int Compare(const DateTime& other) const;
        // The date's text, one blank, the time's text. A hard assertion on a null value.
        std::string ToString(const std::string& datePattern, const std::string& timePattern) const;

    private:
        Date m_date;
        Time m_time;
    };
}  // namespace Utils
