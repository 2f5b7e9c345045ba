/*
 * Checks the exact text that the CSV and quick formatters make of one fixed log record, and that
 * the collecting formatter stores records instead of formatting them. The tests change single
 * fields of the fixture's record and format it again, so each expected line differs from the base
 * line only by those fields.
 */
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/PlatformThread.h"

using namespace OxLogV2;

class LogFormatters : public testing::Test
{
protected:
    LogFormatters() : m_record(Instance(), 7, "Info", true, "R.App", L"ok")
    {
        // 42999 microseconds must come out as ".042": the milliseconds are cut off, not rounded to
        // 043.
        m_record.m_time = boost::posix_time::ptime(boost::gregorian::date(2025, 12, 31),
                                                   boost::posix_time::time_duration(9, 5, 3) +
                                                       boost::posix_time::microseconds(42999));
        m_record.m_threadId = reinterpret_cast<void*>(1234);
        m_record.m_threadName = "Main";
    }

    // Rebuilt for each test, so a test may change it freely.
    LogRecord m_record;
    const boost::shared_ptr<IFormatter> m_csv = CreateCsvFormatter();
    const boost::shared_ptr<IFormatter> m_quick = CreateQuickFormatter();
};

TEST_F(LogFormatters, CsvLine)
{
    EXPECT_EQ(L"09:05:03.042 12/31|Main [1234]| [R.App] | [Info] |ok", m_csv->Format(m_record));
    // With no thread name the number stands alone, without brackets: "1234" instead of "Main
    // [1234]".
    m_record.m_threadName.clear();
    m_record.m_time = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 5),
                                               boost::posix_time::time_duration(23, 59, 59) +
                                                   boost::posix_time::microseconds(7000));
    EXPECT_EQ(L"23:59:59.007 01/05|1234| [R.App] | [Info] |ok", m_csv->Format(m_record));
}

// A run of "\r" and "\n" in any mix becomes one line feed and four bars, also at the start or end
// of the message. "a\nb\rc" has two separate runs and so gets two folds.
TEST_F(LogFormatters, CsvFoldsLineBreaks)
{
    struct Case
    {
        const wchar_t* message;
        const wchar_t* data;
    };
    const Case cases[] = {
        {L"a\r\nb", L"a\n||||b"},
        {L"a\n\nb", L"a\n||||b"},
        {L"a\n", L"a\n||||"},
        {L"\r\ra", L"\n||||a"},
        {L"a\nb\rc", L"a\n||||b\n||||c"},
        {L"", L""},
    };
    for (const Case& c : cases)
    {
        m_record.m_message = c.message;
        const std::wstring line = m_csv->Format(m_record);
        const std::wstring prefix = L"09:05:03.042 12/31|Main [1234]| [R.App] | [Info] |";
        // Ends the test on a wrong prefix, as the substr below would then cut at the wrong place.
        ASSERT_EQ(0u, line.find(prefix));
        EXPECT_EQ(c.data, line.substr(prefix.size()));
    }
}

TEST_F(LogFormatters, CsvHeaderAndFooter)
{
    EXPECT_EQ(L"time|thread|path|tag|data", m_csv->Header());
    EXPECT_EQ(L"", m_csv->Footer());
    EXPECT_EQ(L"", m_csv->Info());
}

// Short fields are filled with blanks, long ones are never cut: "Info" grows to eight characters,
// "LogTraceOnce" keeps its twelve. Line breaks in the message stay as they are, unlike in the CSV
// form.
TEST_F(LogFormatters, QuickLine)
{
    m_record.m_message = L"a\nb";
    EXPECT_EQ(L"09:05:03.042 12/31 [R.App             ] [Info    ] a\nb", m_quick->Format(m_record));
    m_record.m_path = "R.ABCDEFGHIJKLMNOPQ";  // 20 characters: no blanks added
    m_record.m_tag = "LogTraceOnce";
    EXPECT_EQ(L"09:05:03.042 12/31 [R.ABCDEFGHIJKLMNOPQ] [LogTraceOnce] a\nb", m_quick->Format(m_record));
    EXPECT_EQ(L"", m_quick->Header());
    EXPECT_EQ(L"", m_quick->Footer());
}

TEST_F(LogFormatters, CollectorKeepsCopies)
{
    FormatterCollector collector;
    EXPECT_EQ(L"stored 0 record(s)", collector.Info());
    for (int i = 0; i < 3; ++i)
    {
        // The same record is overwritten in each round. Had the collector kept a reference, the
        // first entry would read "2" at the end instead of "0".
        m_record.m_message = std::to_wstring(i);
        EXPECT_EQ(L"", collector.Format(m_record));
    }
    EXPECT_EQ(L"stored 3 record(s)", collector.Info());
    EXPECT_EQ(L"0", collector.m_records[0].m_message);
    EXPECT_EQ(L"2", collector.m_records[2].m_message);
    EXPECT_EQ("R.App", collector.m_records[2].m_path);
    EXPECT_EQ(L"", collector.Header());
}
