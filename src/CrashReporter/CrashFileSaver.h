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
#include "CrashReporter/CrUtils.h"
#include "Platform/OwnRegularFile.h"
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
            // Opens the file as Platform::OpenOwnRegularFile does (made with mode 0600 when missing;
            // an existing one only when it is a regular file of ours with a single link, never
            // through a symbolic link), emptied unless append is set. A file that holds nothing yet
            // starts with the byte-order mark. Throws Utils::TextFileWriter::Error.
            Writer(const QString& path, bool append);
            // Writes through a file the caller opened (path names it in errors); an empty one
            // throws as above.
            Writer(Platform::OwnFile file, const QString& path);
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
        void WriteReport(Writer& writer, const std::vector<AttachedFile>& attaches, const std::wstring& extraInfo,
                         const Platform::ExitInformation& info, bool noExitTexts);
        // The report into the file at path, opened as Writer(path, false) does.
        void Save(const boost::filesystem::path& path, const std::vector<AttachedFile>& attaches,
                  const std::wstring& extraInfo, const Platform::ExitInformation& info, bool noExitTexts);
        // The report into the file claimed for it, through the descriptor it was claimed with.
        void Save(CrUtils::ClaimedReport report, const std::vector<AttachedFile>& attaches,
                  const std::wstring& extraInfo, const Platform::ExitInformation& info, bool noExitTexts);
    }  // namespace CrashFileSaver
}  // namespace CrashReporter
