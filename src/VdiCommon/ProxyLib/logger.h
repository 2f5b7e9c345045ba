#pragma once

// The loader shim's log file and its time stamps.
//
// The file lies in a folder that others may write to (the temporary folder), inside the
// virtualisation client's process, so it is opened only as a regular file of ours: a symbolic link,
// a file of another user, a file with other names (hard links), a pipe or a device in its place is
// refused, and the shim works on without its log. The file is created with mode 0600 (an existing one
// of ours is set to 0600 and emptied) and its descriptor is closed on exec, so no child of the client
// inherits it.

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace Utils
{
    inline namespace ShimV1
    {
        class DateTimeHelper
        {
        public:
            // The local time now: "hh:mm:ss.mmm yy/MM/dd". Any thread.
            static std::string GetLocalTime();
            // The same text for a broken-down local time and its milliseconds (0 to 999).
            static std::string Format(const std::tm& local, int milliseconds);
        };

        // One log file, one line per Add, each line flushed at once. A logger whose file could not be
        // opened stays usable: its writes fail, and only the first failure is reported (to the system
        // log). Add may be called from several threads; the C stream keeps each line whole.
        class Logger
        {
        public:
            // Opens (creates or empties) the file and reports the outcome to the system log.
            explicit Logger(const std::string& path);
            ~Logger();
            Logger(const Logger&) = delete;
            Logger& operator=(const Logger&) = delete;

            // Writes "<GetLocalTime()> <message>" and a newline.
            void Add(const std::string& message);
            // True when no file is open.
            bool IsEmpty() const { return m_file == nullptr; }
            void Close();

        private:
            bool Write(const std::string& message);
            static std::FILE* OpenOwnRegularFile(const std::string& path);

            const std::string m_path;
            std::FILE* m_file = nullptr;
            std::atomic<bool> m_writeFailureReported{false};
        };
    }  // namespace ShimV1
}  // namespace Utils
