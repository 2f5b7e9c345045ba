/*
 * Builds log records on the thread that logs, and widens narrow text. The constructor goes through
 * Fill, so a new record and a reused one are set in the same way. Appending text tries a
 * byte-by-byte path first and falls back to the locale codec.
 */
#include "OxLogV2/LogRecord.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "OxLogV2/Log.h"
#include "Platform/PlatformThread.h"
#include "Utils/ThreadNames.h"

namespace OxLogV2
{
    void AppendStringAsWString(const std::string& text, std::wstring& out)
    {
        AppendStringAsWString(text.data(), text.size(), out);
    }

    void AppendStringAsWString(const char* text, std::size_t size, std::wstring& out)
    {
        const std::size_t start = out.size();
        out.resize(start + size);
        wchar_t* dest = &out[0] + start;
        for (std::size_t i = 0; i < size; ++i)
        {
            // Plain char may be signed; without the cast, bytes from 0x80 up could compare as
            // negative and pass for ASCII.
            if (static_cast<unsigned char>(text[i]) >= 0x80)
            {
                // Drops the characters widened so far and converts the whole text, since a
                // multi-byte character may not be decoded in pieces. What out held before start
                // stays.
                out.resize(start);
                out += StringToWString(std::string(text, size));
                return;
            }
            *dest++ = static_cast<wchar_t>(text[i]);
        }
    }

    LogRecord::LogRecord(ILogRoot& root, short level, const std::string& tag, bool noTrim, const std::string& path,
                         const std::wstring& message)
    {
        Fill(root, level, tag.c_str(), noTrim, path, message);
    }

    void LogRecord::Fill(ILogRoot& root, short level, const char* tag, bool noTrim, const std::string& path,
                         const std::wstring& message)
    {
        m_level = level;
        m_tag = tag;
        m_path = path;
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
        Utils::ThreadNames::Instance().ThreadName(m_threadId, m_threadName);
    }
}  // namespace OxLogV2
