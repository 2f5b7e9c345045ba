/*
 * Checks the Utils date and time types in both directions, values written through patterns and
 * text read back, and then their arithmetic and their split from Qt's date-time. Expected results
 * come from literal tables or, for long stretches of days and milliseconds, from Qt itself.
 * Reading has three outcomes that the tests keep apart: a value, a null value when the text does
 * not match, and an exception when the numbers match but name no real date or time. Misuse of a
 * null object is a fourth case, which ends the process and therefore needs death tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "Utils/QtDateTime.h"
#include "Utils/UtilsDateTime.h"

namespace
{
    using Utils::Date;
    using Utils::DateTime;
    using Utils::Time;

    // The null check has to come first, because ToString on a null Time is a hard assertion that
    // would end the whole test run instead of failing one comparison.
    std::string DtFields(const Time& t)
    {
        return t.IsNull() ? "null" : t.ToString("HH:mm:ss.zzz");
    }

    // Same guard as for Time. Fixed-width fields make the result unambiguous, so year 5 would show
    // as "0005".
    std::string DtFields(const Date& d)
    {
        return d.IsNull() ? "null" : d.ToString("yyyy-MM-dd");
    }

    TEST(DateTimeWriting, TableOfPatterns)
    {
        // Hour 13 tells the 12-hour form from the 24-hour form, and the single-digit minute,
        // second and millisecond show whether a field is padded.
        const Time t1305(13, 5, 7, 9);
        // "hh" and "h" follow the 24-hour clock until an AM/PM marker appears in the pattern; then
        // 13 becomes 1, while 12 stays 12 and 0 stays 0, so half past midnight is "0:30 AM" and
        // not "12:30 AM". An empty pair of quotes writes nothing, an unclosed quote runs to the
        // end, and a single "A" or "a" is plain text, as are the date letters.
        const struct
        {
            Time time;
            const char* pattern;
            const char* text;
        } times[] = {
            {t1305, "hh:mm:ss.zzz", "13:05:07.009"},
            {t1305, "h:m ap", "1:5 pm"},
            {Time(0, 30, 0, 0), "h:mm AP", "0:30 AM"},
            {Time(12, 0, 0, 0), "hh AP", "12 PM"},
            {t1305, "HH:mm 'at' ss", "13:05 at 07"},
            {t1305, "H h 'ap'", "13 1 ap"},  // a quoted marker still switches to 12-hour form
            {t1305, "z ''A a dMy", "9 A a dMy"},
            {Time(23, 59, 59, 999), "hh:mm:ss.zzz AP", "11:59:59.999 PM"},
            {t1305, "'open", "open"},
            {t1305, "", ""},
        };
        for (const auto& c : times)
        {
            EXPECT_EQ(c.text, c.time.ToString(c.pattern)) << c.pattern;
        }

        const Date march7(2024, 3, 7);
        // Letters that belong to times pass through a date pattern unchanged, as "hms" does.
        // "'d'd''M" shows the quoting: the quoted d stays a letter, the bare d gives 7, the empty
        // quotes give nothing and M gives 3, hence "d73". Year 5 is padded to the width of its
        // run.
        const struct
        {
            Date date;
            const char* pattern;
            const char* text;
        } dates[] = {
            {march7, "dd.MM.yyyy", "07.03.2024"},
            {march7, "d MMM yy", "7 Mar 24"},
            {march7, "MMMM", "March"},
            {Date(5, 12, 31), "yy/yyyy hms", "05/0005 hms"},
            {march7, "'d'd''M", "d73"},
            {march7, "", ""},
        };
        for (const auto& c : dates)
        {
            EXPECT_EQ(c.text, c.date.ToString(c.pattern)) << c.pattern;
        }

        // The date and the time have a pattern each, and the two results are joined by one space.
        EXPECT_EQ("7.3.2024 13:05", DateTime(march7, t1305).ToString("d.M.yyyy", "H:mm"));
    }

    // A run of one field letter is taken as a whole, so an unsupported length throws rather than
    // being split into shorter fields. The message is the run itself, except that "HHH" is
    // reported in lower case.
    TEST(DateTimeWriting, BadRunsThrowWithTheRun)
    {
        const Date date(2024, 3, 7);
        const Time time(13, 5, 7, 9);
        const struct
        {
            const char* pattern;
            const wchar_t* message;
        } dateCases[] = {{"ddd", L"ddd"}, {"MMMMM", L"MMMMM"}, {"y", L"y"}, {"yyy", L"yyy"}},
          timeCases[] = {{"zz", L"zz"}, {"hhh", L"hhh"}, {"HHH", L"hhh"}, {"mmm", L"mmm"}, {"sss", L"sss"}};
        for (const auto& c : dateCases)
        {
            try
            {
                date.ToString(c.pattern);
                // Reached only if ToString returned normally, so a pattern that is wrongly
                // accepted fails here instead of passing unnoticed.
                ADD_FAILURE() << c.pattern;
            }
            catch (const Date::InvalidDateFormat& e)
            {
                EXPECT_EQ(c.message, e.Message());
            }
        }
        for (const auto& c : timeCases)
        {
            try
            {
                time.ToString(c.pattern);
                ADD_FAILURE() << c.pattern;
            }
            catch (const Time::InvalidTimeFormat& e)
            {
                EXPECT_EQ(c.message, e.Message());
            }
        }
        // Reading refuses bad runs too, and is stricter than writing for months: "MMM" writes a
        // name such as "Mar" but cannot be used to read one.
        EXPECT_THROW(Date::FromString("1", "ddd"), Date::InvalidDateFormat);
        EXPECT_THROW(Date::FromString("1", "MMM"), Date::InvalidDateFormat);
        EXPECT_THROW(Time::FromString("1", "zzzz"), Time::InvalidTimeFormat);
    }

    // A mismatch between text and pattern gives null, not an exception. Widths count: "h" refuses
    // the leading zero of "05:30", and "hhmm" cannot divide "1230" without a separator.
    TEST(DateTimeReading, TimeTable)
    {
        // Quoted text is skipped by length and not compared, so 'y' accepts "x" and 'xx' accepts
        // "at". Milliseconds are a whole number rather than a fraction: ".5" is 5 ms. With a
        // marker, "1:30 PM" gives 13:30, "12:30 PM" stays 12:30 and "12:30 am" is null, since
        // midnight is written with hour 0. A two-letter marker that is neither, like "xx", leaves
        // the hour as it is. An empty pattern asks for no field and gives midnight whatever the
        // text.
        const struct
        {
            const char* text;
            const char* pattern;
            const char* result;  // "null" or HH:mm:ss.zzz
        } cases[] = {
            {"12:30", "hh:mm", "12:30:00.000"},
            {"1230", "hhmm", "null"},
            {"12:30 am", "hh:mm ap", "null"},
            {"1:30 PM", "h:mm AP", "13:30:00.000"},
            {"05:30", "h:mm", "null"},
            {"12:30", "", "00:00:00.000"},
            {"", "hh:mm", "null"},
            {"1:02:03.5", "h:mm:ss.z", "01:02:03.005"},
            {"1:02:03.045", "h:mm:ss.zzz", "01:02:03.045"},
            {"x1 at 7", "'y'h 'xx' m", "01:07:00.000"},
            {"11:00 pm", "HH:mm ap", "11:00:00.000"},  // 24-hour form ignores the marker
            {"11:00 p", "hh:mm ap", "null"},           // text ends within the marker
            {"11:00", "hh:mm ap", "null"},
            {"11", "hh:mm", "null"},
            {"7:00 xx", "h:mm ap", "07:00:00.000"},
            {"12:30 PM", "hh:mm AP", "12:30:00.000"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.result, DtFields(Time::FromString(c.text, c.pattern))) << c.text << " / " << c.pattern;
        }
        // Two digits fit "hh", so the text matches the pattern; it is the hour 25 that is out of
        // range, and this throws where a mismatch would give null.
        EXPECT_THROW(Time::FromString("25:00", "hh:mm"), Time::BadTime);
        try
        {
            Time::FromString("10:99", "hh:mm");
            ADD_FAILURE();
        }
        catch (const Time::BadTime& e)
        {
            EXPECT_EQ(L"BadTime", e.Message());
        }

        // This overload returns whether a value was read and overwrites its output either way.
        // After the failed read the earlier 09:15 must be gone, so a caller cannot count on
        // keeping a default in the output.
        Time out(1, 2, 3, 4);
        EXPECT_TRUE(Time::FromString("9:15", "h:mm", out));
        EXPECT_EQ("09:15:00.000", DtFields(out));
        EXPECT_FALSE(Time::FromString("x", "h", out));
        EXPECT_TRUE(out.IsNull());
    }

    // Two-digit years turn at 50: 00 to 49 fall in 2000 to 2049, and 50 to 99 in 1950 to 1999.
    // Fields missing from the pattern default to 1 January 1900, so "on 5/6" under "'on' d/M"
    // becomes 1900-06-05. As with times, an unpadded field refuses a leading zero.
    TEST(DateTimeReading, DateTable)
    {
        const struct
        {
            const char* text;
            const char* pattern;
            const char* result;  // "null" or yyyy-MM-dd
        } cases[] = {
            {"29.02.2024", "dd.MM.yyyy", "2024-02-29"},
            {"07.03.49", "dd.MM.yy", "2049-03-07"},
            {"07.03.50", "dd.MM.yy", "1950-03-07"},
            {"07.03.00", "dd.MM.yy", "2000-03-07"},
            {"07.03.99", "dd.MM.yy", "1999-03-07"},
            {"07.03.2024", "dd.MM.yy", "null"},  // four digits under "yy"
            {"", "dd.MM.yyyy", "null"},
            {"12:30", "", "1900-01-01"},
            {"7.3.2024", "d.M.yyyy", "2024-03-07"},
            {"07.3.2024", "d.M.yyyy", "null"},
            {"01.01.1899", "dd.MM.yyyy", "null"},  // before 1900: refused, not asserted
            {"01.01.0", "dd.MM.yyyy", "null"},
            {"01.01.99999", "dd.MM.yyyy", "null"},
            {"01.01.", "dd.MM.yyyy", "null"},
            {"on 5/6", "'on' d/M", "1900-06-05"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(c.result, DtFields(Date::FromString(c.text, c.pattern))) << c.text << " / " << c.pattern;
        }
        // Numbers that fit but name no date, a month outside 1 to 12 included.
        for (const char* text : {"29.02.2023", "30.02.2024", "31.04.2024", "01.13.2024", "01.00.2024", "00.01.2024",
                                 "99.99.9999"})
        {
            // Day and month are judged differently from the year: an impossible day or month
            // throws, while a year before 1900 gives null, as "01.01.1899" does in the table
            // above.
            EXPECT_THROW(Date::FromString(text, "dd.MM.yyyy"), Date::BadDate) << text;
        }

        Date out;
        EXPECT_TRUE(Date::FromString("1.2.2003", "d.M.yyyy", out));
        EXPECT_EQ("2003-02-01", DtFields(out));
        // Empty text counts as a mismatch, so the result is false with no exception.
        EXPECT_FALSE(Date::FromString("", "d", out));
    }

    // The samples sit on the edges where a round trip could slip: midnight, both sides of noon, a
    // leap day, and the first year that can be read. "yy" cannot be used here, because 1900 would
    // be written as "00" and come back as 2000.
    TEST(DateTimeReading, WrittenTextReadsBack)
    {
        const Time times[] = {Time(0, 0, 0, 0), Time(11, 59, 59, 999), Time(12, 0, 0, 1), Time(23, 1, 2, 3)};
        for (const Time& t : times)
        {
            // The unpadded pattern works because both directions agree: 1 ms is written as ".1"
            // and read back as 1 ms, not 100.
            for (const char* pattern : {"HH:mm:ss.zzz", "hh:mm:ss.zzz AP", "h:m:s.z ap"})
            {
                EXPECT_EQ(0, t.Compare(Time::FromString(t.ToString(pattern), pattern))) << pattern << " " << DtFields(t);
            }
        }
        const Date dates[] = {Date(1900, 1, 1), Date(2000, 2, 29), Date(2049, 12, 31), Date(9999, 7, 4)};
        for (const Date& d : dates)
        {
            EXPECT_EQ(0, d.Compare(Date::FromString(d.ToString("dd.MM.yyyy"), "dd.MM.yyyy")));
            EXPECT_EQ(0, d.Compare(Date::FromString(d.ToString("d/M/yyyy"), "d/M/yyyy")));
        }
    }

    // Text from anywhere never meets a hard assertion: every prefix of a few texts, each with every
    // position damaged by a few bytes, under several patterns, gives a value, a null value or one of
    // the two documented exceptions.
    TEST(DateTimeReading, MalformedTextNeverAsserts)
    {
        const std::string texts[] = {"12:30:45.678 pm", "29.02.2024", "07.03.49 AM", "99:99:99.999 xx"};
        const char* const timePatterns[] = {"hh:mm:ss.zzz ap", "h:m:s.z AP", "HH:mm", "'x'hhmm"};
        const char* const datePatterns[] = {"dd.MM.yyyy", "d.M.yy", "yyyyMMdd", "'y'dd"};
        // The zero byte lies inside a std::string without ending it, and '\xFF' is negative where
        // char is signed, which matters to code that classifies characters. The others are digits,
        // a space, letters that start a marker, and the quote.
        const char damage[] = {'0', '9', '\0', '\xFF', ' ', 'p', 'a', '\''};
        for (const std::string& sample : texts)
        {
            for (std::size_t len = 0; len <= sample.size(); ++len)
            {
                // The position runs one past the last character. At that value nothing is damaged,
                // so the plain prefix is tested as well, and the empty prefix still gets one pass.
                for (std::size_t at = 0; at < len + 1; ++at)
                {
                    for (const char d : damage)
                    {
                        std::string text = sample.substr(0, len);
                        if (at < len)
                        {
                            text[at] = d;
                        }
                        for (const char* pattern : timePatterns)
                        {
                            try
                            {
                                const Time t = Time::FromString(text, pattern);
                                // Only BadTime is caught, so another exception, such as a
                                // complaint about the pattern, would escape and fail the test.
                                EXPECT_TRUE(t.IsNull() || t.IsValid());
                            }
                            catch (const Time::BadTime&)
                            {
                            }
                        }
                        for (const char* pattern : datePatterns)
                        {
                            try
                            {
                                const Date date = Date::FromString(text, pattern);
                                // The lower limit on the year belongs to reading; the Date
                                // constructor itself accepts earlier years, as Date(5, 12, 31)
                                // shows.
                                EXPECT_TRUE(date.IsNull() || (date.IsValid() && date.Year() >= 1900));
                            }
                            catch (const Date::BadDate&)
                            {
                            }
                        }
                    }
                }
            }
        }
    }

    TEST(DateTimeArithmetic, TicksDaysAndComparison)
    {
        Time t(23, 30, 0, 0);
        // The time wraps in place and the return value is the number of midnights passed: 23:30
        // plus 3600000 ms is 00:30 with 1 day carried.
        EXPECT_EQ(1u, t.AddTicksToTime(3600000));
        EXPECT_EQ("00:30:00.000", DtFields(t));
        // The largest step: 2^32 - 1 ms on top of the last millisecond of a day.
        Time late(23, 59, 59, 999);
        // The sum is 4381367294 ms, more than 32 bits can hold, so it must be formed in a wider
        // type. Fifty whole days take 4320000000 of it and leave 61367294 ms, which is
        // 17:02:47.294.
        EXPECT_EQ(50u, late.AddTicksToTime(0xFFFFFFFFu));
        EXPECT_EQ(86399999 + 4294967295LL - 50LL * 86400000, late.ToInteger());

        DateTime newYear(Date(2023, 12, 31), Time(23, 59, 59, 500));
        // The day carried out of the time must reach the date: 500 + 600 ms passes midnight by 100
        // ms and moves the month and year as well.
        newYear.AddTicksToDateTime(600);
        EXPECT_EQ("2024-01-01 00:00:00.100", newYear.ToString("yyyy-MM-dd", "HH:mm:ss.zzz"));

        // Century years are leap years only when divisible by 400, so 2100 goes straight to 1
        // March while 2000 has a 29 February.
        Date d2100(2100, 2, 28);
        d2100.NextDay();
        EXPECT_EQ("2100-03-01", DtFields(d2100));
        Date d2000(2000, 2, 28);
        d2000.NextDay();
        EXPECT_EQ("2000-02-29", DtFields(d2000));

        // Null sorts before every value, midnight included, and two nulls are equal. This gives
        // nulls a fixed place when values are ordered.
        EXPECT_EQ(-1, Time().Compare(Time(0, 0, 0, 0)));
        EXPECT_EQ(1, Time(0, 0, 0, 0).Compare(Time()));
        EXPECT_EQ(0, Time().Compare(Time()));
        EXPECT_EQ(-1, Time(1, 0, 0, 0).Compare(Time(1, 0, 0, 1)));
        EXPECT_EQ(-1, Date().Compare(Date(1900, 1, 1)));
        EXPECT_EQ(1, Date(2024, 1, 1).Compare(Date(2023, 12, 31)));
        // Years above 32767 pack beyond 32 bits and still order.
        EXPECT_EQ(1, Date(65535, 1, 1).Compare(Date(32768, 12, 31)));
        // The packed form is year * 65536 + month * 256 + day. With the year in the highest place,
        // comparing the integers compares the dates.
        EXPECT_EQ(65535LL * 65536 + 1 * 256 + 1, Date(65535, 1, 1).ToInteger());

        // The date decides first and the time only breaks a tie, so the later day wins despite its
        // earlier hour. On equal dates a null time still sorts before midnight.
        EXPECT_EQ(1, DateTime(Date(2024, 1, 2), Time(0, 0, 0, 0)).Compare(DateTime(Date(2024, 1, 1), Time(23, 0, 0, 0))));
        EXPECT_EQ(-1, DateTime(Date(2024, 1, 1), Time()).Compare(DateTime(Date(2024, 1, 1), Time(0, 0, 0, 0))));

        EXPECT_EQ(86400, Time::SecondsInDay());
        // 3600 + 120 + 3 seconds; the 4 ms are dropped.
        EXPECT_EQ(3723, Time(1, 2, 3, 4).AsSeconds());
        // Constructors throw on values out of range, unlike calls on a null object, which assert.
        EXPECT_THROW(Time(24, 0, 0, 0), Time::BadTime);
        EXPECT_THROW(Time(0, 0, 0, 1000), Time::BadTime);
        EXPECT_THROW(Date(2024, 0, 1), Date::BadDate);
        EXPECT_THROW(Date(2024, 13, 1), Date::BadDate);
        EXPECT_EQ(29, Utils::CMonthInfoTable.DaysInMonth(2, 2000));
        EXPECT_EQ(28, Utils::CMonthInfoTable.DaysInMonth(2, 1900));
    }

    // Qt's calendar is the oracle for the day arithmetic across month, year and century ends.
    TEST(DateTimeArithmetic, AgreesWithQtAcrossMonthYearAndCenturyEnds)
    {
        const QDate starts[] = {QDate(2024, 1, 31), QDate(2023, 2, 28), QDate(2024, 2, 28), QDate(1999, 12, 31),
                                QDate(1900, 2, 28), QDate(2000, 2, 28), QDate(2100, 2, 27), QDate(2399, 12, 30),
                                QDate(1, 1, 1),     QDate(2024, 4, 30), QDate(1969, 12, 31), QDate(9999, 11, 30)};
        // Besides small steps there are whole calendar cycles: 1461 days are four years with one
        // leap day, 36524 a century whose last year is not a leap year, and 146097 the full
        // 400-year cycle.
        const unsigned steps[] = {0, 1, 2, 29, 59, 365, 366, 1461, 36524, 146097};
        for (const QDate& start : starts)
        {
            const Date base(static_cast<Platform::word>(start.year()), static_cast<Platform::byte>(start.month()),
                            static_cast<Platform::byte>(start.day()));
            for (const unsigned step : steps)
            {
                const QDate expected = start.addDays(step);
                // AddDaysToDate changes its object, so each step starts from a fresh copy of the
                // base.
                Date d = base;
                d.AddDaysToDate(step);
                EXPECT_EQ(expected.toString("yyyy-MM-dd").toStdString(), DtFields(d))
                    << start.toString("yyyy-MM-dd").toStdString() << " + " << step;
                // Only the difference of two day counts is compared, so the test does not depend
                // on which day AsDays counts from.
                EXPECT_EQ(start.daysTo(expected), d.AsDays() - base.AsDays());
            }
        }

        // Milliseconds across the ends of days, months, years and centuries, in UTC (no zone shifts).
        const QDateTime moments[] = {QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
                                     QDateTime(QDate(2099, 12, 31), QTime(12, 0), Qt::UTC),
                                     QDateTime(QDate(2024, 2, 28), QTime(0, 0), Qt::UTC),
                                     QDateTime(QDate(1999, 1, 31), QTime(6, 30, 15, 250), Qt::UTC)};
        // The values surround one day (86399999 and 86400000 ms), then pass the signed 32-bit
        // limit with 30 days, and end at the unsigned 32-bit maximum, about 49.7 days.
        const unsigned ticks[] = {0, 1, 999, 86399999, 86400000, 2592000000u, 4294967295u};
        for (const QDateTime& moment : moments)
        {
            for (const unsigned tick : ticks)
            {
                const QDateTime expected = moment.addMSecs(tick);
                const Utils::QtDateTime split(moment);
                DateTime dt(split.GetDate(), split.GetTime());
                dt.AddTicksToDateTime(tick);
                // Qt's answer goes through the same split as the starting moment, so both sides
                // are compared as Utils values, to the millisecond.
                const Utils::QtDateTime want(expected);
                EXPECT_EQ(0, dt.Compare(DateTime(want.GetDate(), want.GetTime())))
                    << moment.toString(Qt::ISODateWithMs).toStdString() << " + " << tick << " gives "
                    << dt.ToString("yyyy-MM-dd", "HH:mm:ss.zzz");
            }
        }
    }

    TEST(QtDateTimeSplit, ResolvesOnceAndMarksUnrepresentableFieldsNull)
    {
        Utils::QtDateTime dt(QDateTime(QDate(2024, 3, 7), QTime(13, 5, 7, 9)));
        EXPECT_FALSE(dt.IsNull());
        EXPECT_EQ("2024-03-07", DtFields(dt.GetDate()));
        EXPECT_EQ("13:05:07.009", DtFields(dt.GetTime()));

        // The object has already been read, so this also shows that assigning a new QDateTime
        // discards the fields resolved from the old one.
        dt = QDateTime(QDate(1999, 1, 2), QTime(3, 4));
        EXPECT_EQ("1999-01-02", DtFields(dt.GetDate()));

        // A year before 1 or after 65535 has no Date; an invalid QDateTime splits into nulls.
        const Utils::QtDateTime early(QDateTime(QDate(-5, 1, 1), QTime(1, 0), Qt::UTC));
        // The two halves become null independently: a year that does not fit loses the date but
        // keeps the time.
        EXPECT_TRUE(early.GetDate().IsNull());
        EXPECT_EQ("01:00:00.000", DtFields(early.GetTime()));
        // Braces are needed here; with parentheses the line would declare a function.
        const Utils::QtDateTime invalid{QDateTime()};
        EXPECT_TRUE(invalid.GetDate().IsNull());
        EXPECT_TRUE(invalid.GetTime().IsNull());

        EXPECT_TRUE(Utils::QtDateTime().IsNull());
    }

    // 32 lines of the current local date and time, "d.M.yyyy H:mm:ss.zzz" (about 6.4 s of pauses).
    TEST(QtDateTimeSplit, VisualCheckPrintsThirtyTwoStamps)
    {
        // The check prints to standard output, so the text has to be captured before the call and
        // fetched after it.
        testing::internal::CaptureStdout();
        Utils::DtCaptureVisualCheck();
        std::istringstream out(testing::internal::GetCapturedStdout());
        // Day, month and hour are written without padding and so may have one or two digits; the
        // other fields have a fixed width.
        const std::regex stamp(R"(\d{1,2}\.\d{1,2}\.\d{4} \d{1,2}:\d\d:\d\d\.\d\d\d)");
        int lines = 0;
        // Blank lines are counted too and fail the match, so stray output shows up in both checks.
        for (std::string line; std::getline(out, line); ++lines)
        {
            EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        }
        EXPECT_EQ(32, lines);
    }

    // A failed hard assertion prints its expression and ends the process with SIGTERM. Each
    // statement therefore runs in a child process, and the last argument is a regular expression
    // searched for in its error output, which is why the parentheses are escaped.
    TEST(DateTimeDeathTest, MisuseIsAHardAssertion)
    {
        EXPECT_EXIT(Time().ToString("hh"), testing::KilledBySignal(SIGTERM), "!m_isNull");
        EXPECT_EXIT(Date().NextDay(), testing::KilledBySignal(SIGTERM), "!m_isNull");
        EXPECT_EXIT(Time().AddTicksToTime(1), testing::KilledBySignal(SIGTERM), "!m_isNull");
        // A DateTime with only one half set counts as null, so ticks cannot be added even though
        // the date is present.
        EXPECT_EXIT(DateTime(Date(2024, 1, 1), Time()).AddTicksToDateTime(1), testing::KilledBySignal(SIGTERM),
                    "!IsNull\\(\\)");
        // The month table asserts on month 13, whereas the Date constructor throws for it. Callers
        // of the table have to check the month first.
        EXPECT_EXIT(Utils::CMonthInfoTable.DaysInMonth(13, 2024), testing::KilledBySignal(SIGTERM),
                    "ValidMonthNo\\(monthNo\\)");
        EXPECT_EXIT(Utils::QtDateTime().ResolveIsNeeded(), testing::KilledBySignal(SIGTERM), "!IsNull\\(\\)");
    }
}  // namespace
