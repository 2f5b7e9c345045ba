#pragma once

// One log record, built on the emitting thread and handed by const reference to the log root,
// which passes it to every direction's formatter. Copied where it must outlive the call (pending
// records of the root, the in-memory store).

#include <cstddef>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "OxLogV2/LogTag.h"

namespace OxLogV2
{
    class ILogRoot;

    // Narrow text in the locale encoding to wide text (never fails). Defined beside the scrambled
    // file output.
    std::wstring StringToWString(const std::string& text);

    // Appends what StringToWString(text) returns. Plain ASCII (every locale encoding of the system
    // keeps it unchanged) is widened byte by byte, sparing the codec and a temporary string.
    void AppendStringAsWString(const std::string& text, std::wstring& out);
    void AppendStringAsWString(const char* text, std::size_t size, std::wstring& out);

    struct LogRecord
    {
        // Takes the local time, the calling thread's id and registered name now. The message is
        // copied unchanged when noTrim is set, else through root.TrimmAndCopy.
        LogRecord(ILogRoot& root, short level, const std::string& tag, bool noTrim, const std::string& path,
                  const std::wstring& message);
        // An empty record, to be filled by Fill.
        LogRecord() = default;
        LogRecord(const LogRecord&) = default;
        LogRecord& operator=(const LogRecord&) = default;

        // Every field as the constructor sets it, reusing the storage the texts already have.
        void Fill(ILogRoot& root, short level, const char* tag, bool noTrim, const std::string& path,
                  const std::wstring& message);

        LogLevel m_level = 0;
        std::string m_tag;
        std::string m_path;
        std::wstring m_message;
        boost::posix_time::ptime m_time;  // local time, microseconds
        void* m_threadId = nullptr;       // the Qt thread id of the emitting thread
        std::string m_threadName;         // empty when the thread has no registered name
    };
}  // namespace OxLogV2
