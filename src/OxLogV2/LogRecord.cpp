#include "OxLogV2/LogRecord.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "OxLogV2/Log.h"
#include "Platform/PlatformThread.h"
#include "Utils/ThreadNames.h"

namespace OxLogV2
{
    void AppendStringAsWString(const std::string& text, std::wstring& out)
    {
        const std::size_t start = out.size();
        out.resize(start + text.size());
        wchar_t* dest = &out[0] + start;
        for (const char ch : text)
        {
            if (static_cast<unsigned char>(ch) >= 0x80)
            {
                out.resize(start);
                out += StringToWString(text);
                return;
            }
            *dest++ = static_cast<wchar_t>(ch);
        }
    }

    LogRecord::LogRecord(ILogRoot& root, short level, const std::string& tag, bool noTrim, const std::string& path,
                         const std::wstring& message)
        : m_level(level), m_tag(tag), m_path(path)
    {
        if (noTrim)
        {
            m_message = message;
        }
        else
        {
            root.TrimmAndCopy(message, m_message);
        }
        m_time = boost::posix_time::microsec_clock::local_time();
        m_threadId = Platform::Thread::GetCurrentThreadID();
        m_threadName = Utils::ThreadNames::Instance().ThreadName(m_threadId);
    }
}  // namespace OxLogV2
