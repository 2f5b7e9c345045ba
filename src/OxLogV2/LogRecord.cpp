#include "OxLogV2/LogRecord.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "OxLogV2/Log.h"
#include "Platform/PlatformThread.h"
#include "Utils/ThreadNames.h"

namespace OxLogV2
{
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
