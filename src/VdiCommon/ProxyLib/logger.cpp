/*
 * Writes time-stamped lines to one log file and tells the system log how opening went and when
 * writing fails. The constructor opens the stream, Add stamps and flushes through Write, and Close
 * or the destructor ends it. A null m_file marks a log that is closed or was never opened. No lock
 * guards that pointer, so Close must not overlap an Add.
 */
#include "logger.h"

#include <syslog.h>

#include "Platform/OwnRegularFile.h"

namespace Utils
{
    inline namespace ShimV1
    {
        std::string DateTimeHelper::GetLocalTime()
        {
            // One reading of the clock for both the seconds and the milliseconds, so that a line
            // written at a turn of the second never shows the earlier second with the later fraction.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const std::time_t seconds = now.tv_sec;
            std::tm local{};
            // A failed conversion leaves a zeroed time, which Format prints as "00:00:00.mmm
            // 1900/01/00".
            if (::localtime_r(&seconds, &local) == nullptr)
                local = std::tm{};
            return Format(local, static_cast<int>(now.tv_nsec / 1000000.0));
        }

        std::string DateTimeHelper::Format(const std::tm& local, int milliseconds)
        {
            char buffer[64];
            // tm_year counts from 1900, so 124 gives 2024 % 2000 = 24; tm_mon counts from 0.
            std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%03d %02d/%02d/%02d", local.tm_hour, local.tm_min,
                          local.tm_sec, milliseconds, (local.tm_year + 1900) % 2000, local.tm_mon + 1, local.tm_mday);
            return buffer;
        }

        Logger::Logger(const std::string& path) : m_path(path), m_file(OpenOwnRegularFile(path))
        {
            if (m_file != nullptr)
                ::syslog(LOG_INFO, "Logger opened file: '%s'", m_path.c_str());
            else
                ::syslog(LOG_WARNING, "Logger cannot open file: '%s'", m_path.c_str());
        }

        Logger::~Logger()
        {
            Close();
        }

        void Logger::Add(const std::string& message)
        {
            if (Write(message))
                return;
            // exchange returns the old value, so among threads failing together just one sees
            // false and reports.
            if (!m_writeFailureReported.exchange(true))
                ::syslog(LOG_WARNING, "Logger cannot write to file %s", m_path.c_str());
        }

        void Logger::Close()
        {
            if (m_file == nullptr)
                return;
            std::fclose(m_file);
            m_file = nullptr;
        }

        bool Logger::Write(const std::string& message)
        {
            if (m_file == nullptr)
                return false;
            const int written = std::fprintf(m_file, "%s %s\n", DateTimeHelper::GetLocalTime().c_str(), message.c_str());
            // fprintf may only fill the buffer, so an error such as a full disk can first show
            // here.
            const bool flushed = std::fflush(m_file) == 0;
            return written > 0 && flushed;
        }

        std::FILE* Logger::OpenOwnRegularFile(const std::string& path)
        {
            Platform::OwnFile file = Platform::OpenOwnRegularFile(path.c_str(), Platform::OwnFileOpen::Truncate);
            if (!file)
                return nullptr;
            // The stream owns the descriptor only once fdopen succeeds; giving it up earlier would
            // leak it on failure.
            std::FILE* stream = ::fdopen(file.Fd(), "w");
            if (stream != nullptr)
                (void)file.Release();
            return stream;
        }
    }  // namespace ShimV1
}  // namespace Utils
