#include "OxLogV2/LogFormatters.h"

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
                if (time.is_special())
                {
                    out += L"00:00:00.000 00/00";
                    return;
                }
                const boost::posix_time::time_duration tod = time.time_of_day();
                const boost::gregorian::date date = time.date();
                const long ms = static_cast<long>(tod.fractional_seconds() * 1000 /
                                                  boost::posix_time::time_duration::ticks_per_second());
                fmt::format_to(std::back_inserter(out), L"{:02}:{:02}:{:02}.{:03} {:02}/{:02}", tod.hours(),
                               tod.minutes(), tod.seconds(), ms, static_cast<int>(date.month()),
                               static_cast<int>(date.day()));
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
                out.reserve(record.m_message.size() + record.m_path.size() + 64);
                AppendTime(record.m_time, out);
                out += m_separator;
                std::string thread = Platform::Thread::ThreadIdToStr(record.m_threadId);
                if (!record.m_threadName.empty())
                {
                    thread = record.m_threadName + " [" + thread + "]";
                }
                out += StringToWString(thread);
                out += m_separator;
                out += L" [";
                out += StringToWString(record.m_path);
                out += L"] ";
                out += m_separator;
                out += L" [";
                out += StringToWString(record.m_tag);
                out += L"] ";
                out += m_separator;
                AppendMessage(record.m_message, out);
                return out;
            }

            std::wstring Header() const override
            {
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
                if (!m_foldLines)
                {
                    out += message;
                    return;
                }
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

        class QuickFormatter : public IFormatter
        {
        public:
            QuickFormatter() : m_timeFormatter(true, 3) {}

            std::wstring Format(const LogRecord& record) const override
            {
                std::wstring out = m_timeFormatter.FormatTime(record.m_time);
                out += L" [";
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

    std::wstring FormatterCollector::Format(const LogRecord& record) const
    {
        m_records.push_back(new LogRecord(record));
        return std::wstring();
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
