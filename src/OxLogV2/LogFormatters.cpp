/*
 * Turns log records into text lines, or stores them. The CSV formatter appends its columns
 * straight into a buffer the caller can reuse, and folds line breaks in the message so that
 * continuation lines stay in the last column. The quick formatter builds a shorter padded line
 * without the thread. The collector keeps a copy of each record it is given and yields empty text.
 */
#include "OxLogV2/LogFormatters.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/PlatformThread.h"
#include "Utils/PtimeFormatter.h"
#include "Utils/StringUtils.h"

namespace OxLogV2
{
    namespace
    {
        class FormatHelper
        {
        protected:
            // "hh:mm:ss.mmm MM/dd"
            static void AppendTime(const boost::posix_time::ptime& time, std::wstring& out)
            {
                // Special values such as not_a_date_time have no calendar fields to read. The
                // placeholder has the same 18 characters as a real time, so the column keeps its
                // width.
                if (time.is_special())
                {
                    out += L"00:00:00.000 00/00";
                    return;
                }
                const boost::posix_time::time_duration tod = time.time_of_day();
                const boost::gregorian::date date = time.date();
                // Fractional seconds are counted in ticks of the library's resolution. Multiplying
                // before dividing keeps the integer arithmetic from losing the milliseconds, and
                // the rest is cut off: at a million ticks per second, 123987 ticks give 123.
                const long ms = static_cast<long>(tod.fractional_seconds() * 1000 /
                                                  boost::posix_time::time_duration::ticks_per_second());
                const std::size_t start = out.size();
                // 18 is the exact length of "hh:mm:ss.mmm MM/dd", and the code below writes
                // through a raw pointer without a bounds check, so a change of layout must change
                // this number too. The pointer is taken after the resize because that may move the
                // buffer.
                out.resize(start + 18);
                wchar_t* p = &out[start];
                p = PutDigits(p, tod.hours(), 2);
                *p++ = L':';
                p = PutDigits(p, tod.minutes(), 2);
                *p++ = L':';
                p = PutDigits(p, tod.seconds(), 2);
                *p++ = L'.';
                p = PutDigits(p, ms, 3);
                *p++ = L' ';
                p = PutDigits(p, static_cast<int>(date.month()), 2);
                *p++ = L'/';
                PutDigits(p, static_cast<int>(date.day()), 2);
            }

            // Non-negative values below 10^width, zero-padded.
            static wchar_t* PutDigits(wchar_t* p, long value, int width)
            {
                // Fills from the last digit back, which produces the leading zeros: 7 with width 3
                // writes '7', '0', '0' from the right, giving "007". The returned pointer is just
                // past the field, where the next separator goes.
                for (int i = width - 1; i >= 0; --i)
                {
                    p[i] = static_cast<wchar_t>(L'0' + value % 10);
                    value /= 10;
                }
                return p + width;
            }

            // The thread id in decimal, as Platform::Thread::ThreadIdToStr writes it.
            static void AppendThreadId(void* id, std::wstring& out)
            {
                // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and
                // its error code needs no check. It writes no terminator; res.ptr marks the end.
                char digits[24];
                const std::to_chars_result res = std::to_chars(
                    digits, digits + sizeof(digits), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)));
                out.append(digits, res.ptr);
            }
        };

        class CsvFormatter : public IFormatter, private FormatHelper
        {
        public:
            CsvFormatter(bool foldLines, const std::wstring& separator)
                : m_foldLines(foldLines), m_separator(separator)
            {
            }

            std::wstring Format(const LogRecord& record) const override
            {
                std::wstring out;
                FormatTo(record, out);
                return out;
            }

            // A record from thread "worker" with id 42, path "a/b" and tag "t" becomes
            // "12:05:09.007 03/14|worker [42]| [a/b] | [t] |text" when the separator is "|". The
            // order of the columns must match the names in Header.
            void FormatTo(const LogRecord& record, std::wstring& out) const override
            {
                out.clear();
                // The 64 covers the fixed parts: with a one-character separator the time,
                // separators, brackets and a 20-digit id need at most 53. Folded line breaks may
                // need more, in which case the string simply grows.
                out.reserve(record.m_message.size() + record.m_path.size() + record.m_tag.size() +
                            record.m_threadName.size() + 64);
                AppendTime(record.m_time, out);
                out += m_separator;
                // An unnamed thread shows its bare id; a named one shows the name with the id in
                // brackets, so threads sharing a name can be told apart.
                if (record.m_threadName.empty())
                {
                    AppendThreadId(record.m_threadId, out);
                }
                else
                {
                    AppendStringAsWString(record.m_threadName, out);
                    out += L" [";
                    AppendThreadId(record.m_threadId, out);
                    out += L']';
                }
                out += m_separator;
                out += L" [";
                AppendStringAsWString(record.m_path, out);
                out += L"] ";
                out += m_separator;
                out += L" [";
                AppendStringAsWString(record.m_tag, out);
                out += L"] ";
                out += m_separator;
                AppendMessage(record.m_message, out);
            }

            std::wstring Header() const override
            {
                // With "|" as separator this gives "time|thread|path|tag|data".
                const wchar_t* const names[] = {L"time", L"thread", L"path", L"tag", L"data"};
                std::wstring header;
                for (const wchar_t* name : names)
                {
                    if (!header.empty())
                    {
                        header += m_separator;
                    }
                    header += name;
                }
                return header;
            }

            std::wstring Footer() const override { return std::wstring(); }

        private:
            // Every run of CR/LF characters becomes one line feed and four separators.
            void AppendMessage(const std::wstring& message, std::wstring& out) const
            {
                // A plain scan: find_first_of searches its set once per character.
                if (!m_foldLines ||
                    std::none_of(message.begin(), message.end(), [](wchar_t ch) { return ch == L'\r' || ch == L'\n'; }))
                {
                    out += message;
                    return;
                }
                // Remembers that the current run of breaks has already been written, so "\r\n" or
                // several blank lines count once: "a\r\n\r\nb" becomes "a\n||||b" with "|". Four
                // separators skip the first four columns and put the continuation under "data". A
                // break at the very end still leaves an empty continuation line.
                bool inBreak = false;
                for (const wchar_t ch : message)
                {
                    if (ch == L'\r' || ch == L'\n')
                    {
                        if (!inBreak)
                        {
                            out += L'\n';
                            for (int i = 0; i < 4; ++i)
                            {
                                out += m_separator;
                            }
                            inBreak = true;
                        }
                        continue;
                    }
                    inBreak = false;
                    out += ch;
                }
            }

            const bool m_foldLines;
            const std::wstring m_separator;
        };

        // Does not override FormatTo, so the base version calls Format and assigns the result. The
        // message is passed on unchanged, line breaks included.
        class QuickFormatter : public IFormatter
        {
        public:
            QuickFormatter() : m_timeFormatter(true, 3) {}

            std::wstring Format(const LogRecord& record) const override
            {
                std::wstring out = m_timeFormatter.FormatTime(record.m_time);
                out += L" [";
                // Padding the path to 18 and the tag to 8 characters lines the messages up as long
                // as both fit.
                out += StringToWString(Utils::PadRight(record.m_path, 18, ' '));
                out += L"] [";
                out += StringToWString(Utils::PadRight(record.m_tag, 8, ' '));
                out += L"] ";
                out += record.m_message;
                return out;
            }

            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }

        private:
            Utils::PtimeFormatter m_timeFormatter;
        };
    }  // namespace

    boost::shared_ptr<IFormatter> CreateCsvFormatter()
    {
        return boost::make_shared<CsvFormatter>(true, L"|");
    }

    boost::shared_ptr<IFormatter> CreateQuickFormatter()
    {
        return boost::make_shared<QuickFormatter>();
    }

    // Goes through FormatTo, so this call stores the record as well; formatting the same record
    // twice stores it twice.
    std::wstring FormatterCollector::Format(const LogRecord& record) const
    {
        std::wstring out;
        FormatTo(record, out);
        return out;
    }

    void FormatterCollector::FormatTo(const LogRecord& record, std::wstring& out) const
    {
        // Stores a copy, so the collected record does not depend on the caller's object living on.
        m_records.push_back(new LogRecord(record));
        // The log root reuses the buffer from record to record; without this the text left in it
        // would be taken for this record's.
        out.clear();
    }

    std::wstring FormatterCollector::Header() const
    {
        return std::wstring();
    }

    std::wstring FormatterCollector::Footer() const
    {
        return std::wstring();
    }

    std::wstring FormatterCollector::Info() const
    {
        return fmt::format(L"stored {} record(s)", m_records.size());
    }
}  // namespace OxLogV2
