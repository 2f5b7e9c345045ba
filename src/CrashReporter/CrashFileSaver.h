#pragma once

// Writes a crash report: UTF-8 text (with a byte-order mark) made of sections, each a header line
// "[cr-section-<name>]", the value (one or more lines) and an empty line.
//
// Runs on the thread that ends the process; not for concurrent use on one file.

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <QString>

#include "CrashReporter/CrHook.h"
#include "Platform/PlatformExit.h"

namespace Utils
{
    class TextFileWriter;
}

namespace CrashReporter
{
    namespace CrashFileSaver
    {
        class Writer
        {
        public:
            // Opens the file (made with mode 0600 when missing; never through a symbolic link, and
            // only a regular file), truncated unless append is set. A file that holds nothing yet
            // starts with the byte-order mark. Throws Utils::TextFileWriter::Error.
            Writer(const QString& path, bool append);
            ~Writer();
            Writer(const Writer&) = delete;
            Writer& operator=(const Writer&) = delete;

            void Add(const std::string& section, const std::wstring& value);
            // Narrow values are in the system locale's encoding.
            void Add(const std::string& section, const std::string& value);

        private:
            std::unique_ptr<Utils::TextFileWriter> m_writer;
        };

        // One section "attach-<name>" per file, in order, the value the file's path.
        void AddAttaches(Writer& writer, const std::vector<AttachedFile>& attaches);

        // The whole report, in this order: date-time, build-info, version, jenkins (when the build
        // has a CI link), os-version, thread (the calling thread), text-brief and text (unless
        // noExitTexts), extra-info (when not empty), user, then the attached files. What the writer
        // throws passes to the caller.
        void Save(const boost::filesystem::path& path, const std::vector<AttachedFile>& attaches,
                  const std::wstring& extraInfo, const Platform::ExitInformation& info, bool noExitTexts);
    }  // namespace CrashFileSaver
}  // namespace CrashReporter
