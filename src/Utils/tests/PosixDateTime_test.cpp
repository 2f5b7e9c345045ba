/*
 * Checks the conversions between boost's ptime and text, QDateTime and HTTP dates, and the text of
 * the local offset from UTC. Special values and unreadable input must come back as an empty or
 * invalid result, not as an exception. The offset tests change the TZ variable of the whole
 * process, so they run in a fixture that saves it first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>

#include "Utils/PosixDateTime.h"

namespace
{
    namespace pt = boost::posix_time;
    namespace gr = boost::gregorian;

    // The month, day, hour, minute and second have one digit each, so missing zero padding would
    // show.
    const pt::ptime c_sample(gr::date(2024, 3, 7), pt::hours(9) + pt::minutes(5) + pt::seconds(3) +
                                                      pt::microseconds(123456));

    TEST(PosixDtFormat, WritesThePatternInBothCharacterTypes)
    {
        EXPECT_EQ("2024-03-07 09:05:03.123456", Utils::PosixDtFormat<std::string>("%Y-%m-%d %H:%M:%S.%f", c_sample));
        EXPECT_EQ(L"240307_090503", Utils::PosixDtFormat<std::wstring>(L"%y%m%d_%H%M%S", c_sample));
        EXPECT_EQ("literal", Utils::PosixDtFormat<std::string>("literal", c_sample));
    }

    // The whole result is empty, literal characters included: "x %H" does not leave "x ".
    TEST(PosixDtFormat, SpecialValuesGiveEmptyText)
    {
        const pt::ptime specials[] = {pt::ptime(pt::not_a_date_time), pt::ptime(pt::pos_infin),
                                      pt::ptime(pt::neg_infin)};
        for (const pt::ptime& t : specials)
        {
            EXPECT_EQ("", Utils::PosixDtFormat<std::string>("%Y-%m-%d", t));
            EXPECT_EQ(L"", Utils::PosixDtFormat<std::wstring>(L"x %H", t));
        }
    }

    TEST(PosixDateTimeToQt, TakesFieldsOverAsLocalTime)
    {
        const QDateTime qt = Utils::PosixDateTime::ToQt(c_sample);
        EXPECT_EQ(QDate(2024, 3, 7), qt.date());
        // QTime counts milliseconds, so 123456 microseconds arrive as 123. The other fields are
        // taken as they are, with no shift between zones.
        EXPECT_EQ(QTime(9, 5, 3, 123), qt.time());
        EXPECT_EQ(Qt::LocalTime, qt.timeSpec());

        EXPECT_TRUE(Utils::PosixDateTime::ToQt(pt::ptime(pt::not_a_date_time)).isNull());
        EXPECT_FALSE(Utils::PosixDateTime::ToQt(pt::ptime(pt::pos_infin)).isValid());
        EXPECT_FALSE(Utils::PosixDateTime::ToQt(pt::ptime(pt::neg_infin)).isValid());
    }

    TEST(PosixDateTimeFromHttpDate, ReadsOnlyThePreferredForm)
    {
        EXPECT_EQ(pt::ptime(gr::date(1994, 11, 6), pt::time_duration(8, 49, 37)),
                  Utils::PosixDateTime::FromHttpDate(L"Sun, 06 Nov 1994 08:49:37 GMT"));

        // Next to other date layouts, the list has fields out of range (day 32, hour 25, minute
        // 60), cut and overlong text, a one-digit day, characters outside ASCII, and the year 1,
        // which lies below the 1400 where boost's calendar starts.
        const wchar_t* const unreadable[] = {
            L"",
            L"1994-11-06T08:49:37Z",
            L"Sunday, 06-Nov-94 08:49:37 GMT",
            L"Sun Nov  6 08:49:37 1994",
            L"Sun, 32 Nov 1994 08:49:37 GMT",
            L"Sun, 06 Foo 1994 08:49:37 GMT",
            L"Sun, 06 Nov 1994 25:49:37 GMT",
            L"Sun, 06 Nov",
            L"Sun, 06 Nov 1994",
            L"Sun, 06 Nov 1994 08:60:37 GMT",
            L"Sun, 06 Nov 1994 08:49:37 GMT trailing",
            L"Sun, 6 Nov 1994 08:49:37 GMT",
            L"Sun, 06 Nov 1994 08:49:37 GMT\x2603",
            L"\x2603\x2603\x2603, 06 Nov 1994 08:49:37 GMT",
            L"\xD800",
            L"\x110000",
            L"Sun, 06 Nov 0001 08:49:37 GMT",
        };
        for (const wchar_t* text : unreadable)
        {
            EXPECT_TRUE(Utils::PosixDateTime::FromHttpDate(text).is_not_a_date_time()) << text;
        }
    }

    // Runs the test in the given zone and restores the process's zone afterwards.
    class UtcOffset : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The text is copied, since a later setenv may invalidate the pointer from getenv.
            if (const char* tz = std::getenv("TZ"))
                m_saved = std::string(tz);
        }
        void TearDown() override
        {
            // A variable that was absent must be removed again: an empty TZ is not the same as
            // none, as it selects UTC.
            if (m_saved)
                ::setenv("TZ", m_saved->c_str(), 1);
            else
                ::unsetenv("TZ");
            ::tzset();
        }
        // tzset makes the C library read the changed variable; without it the former zone could
        // stay in use.
        static void SetZone(const char* tz)
        {
            ::setenv("TZ", tz, 1);
            ::tzset();
        }

        boost::optional<std::string> m_saved;
    };

    TEST_F(UtcOffset, TextShowsSignHoursAndMinutes)
    {
        // POSIX zone strings count west of Greenwich as positive, so "IST-5:30" is +05:30 and
        // "EST5" is -05:00. Seconds are cut and not rounded: 1:59:59 gives +01:59.
        const std::pair<const char*, const char*> cases[] = {
            {"UTC0", "+00:00"},     {"IST-5:30", "+05:30"}, {"EST5", "-05:00"},
            {"NST3:30", "-03:30"},  {"NPT-5:45", "+05:45"}, {"LINT-14", "+14:00"},
            {"XXX-1:59:59", "+01:59"},
        };
        for (const auto& c : cases)
        {
            SetZone(c.first);
            EXPECT_EQ(c.second, Utils::PosixDateTime::GetUtcOffsetString()) << c.first;
        }
    }

    TEST_F(UtcOffset, WholeZoneOffsetHasNoStraySeconds)
    {
        // Reading the local and the UTC clock at different instants could lose a second.
        SetZone("CET-2");
        // Repeated because such an error would show only when a second ends between two readings.
        for (int i = 0; i < 1000; ++i)
        {
            ASSERT_EQ(pt::hours(2), Utils::PosixDateTime::GetUtcOffset());
        }
    }
}  // namespace
