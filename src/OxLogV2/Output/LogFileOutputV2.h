#pragma once

// Outputs that write log text into a file on disk: the common base (file name and folder, the
// switch-off on failure) and the plain UTF-8 output.
//
// File names: a path with an extension names the file itself, with "_pid<pid>" appended
// (/tmp/x/app.txt -> /tmp/x/app.txt_pid4711); any other path is a folder in which a new name
// log_yyMMdd_hhmmss_pid<pid>[(<n>)].log is generated. A relative folder lies under the
// executable's folder. Files are created owner-only (0600), never through a symbolic link. A
// wide path names its file in UTF-8, whatever locale the environment names.
//
// Outputs are called by the log root with the log mutex held, so Write never runs twice at once
// on one output. A file output never reports a write failure: it switches itself off for good.

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <QString>

#include "OxLogV2/LogDirections.h"

namespace OxLogV2
{
    // The result of the file-output factories.
    struct FileOutputRes
    {
        boost::shared_ptr<IOutputDevice> m_device;
        std::wstring m_fileName;
    };

    class LogFileOutputBase : public IOutputDevice
    {
    public:
        // Chooses the file name (does not open the file). When no usable name can be made,
        // writing is off from the start.
        explicit LogFileOutputBase(const std::wstring& path);
        // The same with generated names that start with generatedPrefix instead of "log_"; with
        // holdLock the open file carries a shared lock (flock) for as long as it is open.
        LogFileOutputBase(const std::wstring& path, const QString& generatedPrefix, bool holdLock);
        ~LogFileOutputBase() override;
        LogFileOutputBase(const LogFileOutputBase&) = delete;
        LogFileOutputBase& operator=(const LogFileOutputBase&) = delete;

        boost::filesystem::path FileName() const;

        // IOutputDevice
        // Hands the text to WriteImpl while writing is on; a failure switches writing off for good.
        void Write(const std::wstring& text) override;
        // The file name.
        std::wstring Info() const override;

        // The full name (folder created), or an empty text when the folder cannot be made. An empty
        // name generates a new log_... name that no entry of the folder has yet.
        QString MakeFileName(const std::wstring& folder, const QString& name) const;
        // Less than 1 MiB available where the log lies; false when the space cannot be read.
        bool LowDiskSpace() const;

        bool WritingOn() const { return m_writing; }

    protected:
        // Writes one text; true on success.
        virtual bool WriteImpl(const std::wstring& text) = 0;

        // Opens the chosen file for writing, owner-only and without following a link; a generated
        // name taken in the meantime is replaced by the next free one. False when nothing could be
        // opened; created tells whether the file is new. The file is closed with the output.
        bool OpenFile(bool& created);
        // All bytes to the open file, at once; false on any error.
        bool WriteBytes(const char* data, std::size_t size);

    private:
        void StopLogging();

        QString m_fileName;
        bool m_writing = true;
        bool m_pidSwitch = true;
        bool m_generatedName = false;
        QString m_generatedPrefix = QStringLiteral("log_");
        bool m_holdLock = false;
        std::wstring m_folder;
        int m_fd = -1;
    };

    // A plain output: every text as UTF-8 followed by a line feed, handed to the file at once (no
    // buffering across records); a new file starts with the UTF-8 byte-order mark. Throws
    // Utils::TextFileWriter::Error "Can't open file <name>" when the file cannot be opened (also
    // when no name could be made).
    FileOutputRes CreateLogFileOutput(const std::wstring& path);

    // A process's start-up log, written until its log set-up replaces it: a plain output to a new
    // file startlog_yyMMdd_hhmmss_pid<pid>[(<n>)].log in folder, which holds a shared lock on
    // the file while it is open. However the process ends, its lock goes with it. Throws as
    // CreateLogFileOutput.
    FileOutputRes CreateStartLogFileOutput(const std::wstring& folder);

    // Deletes the start-up logs in folder that a process left behind when it was killed: files of
    // exactly that name form, regular, this user's to open, locked by nobody, and either unchanged
    // for at least minAgeSeconds or named after a process number that no process here has. A live
    // process's file is never deleted: it holds its lock from the moment it is made, and the age or
    // its number covers that moment. Links, folders and other names are left alone. Returns the
    // number deleted; a folder that cannot be read gives 0. Any thread.
    int RemoveOrphanedStartLogFiles(const std::wstring& folder, int minAgeSeconds = 60);
    // The same for a folder given as the system's bytes. Made of system calls alone: safe while the
    // process ends, after the C++ run-time has destroyed its static objects.
    int RemoveOrphanedStartLogFiles(const std::string& folder, int minAgeSeconds = 60);

    // The process number in a start-up log's name (see CreateStartLogFileOutput); none for any
    // other name.
    std::optional<pid_t> StartLogOwner(const char* name);

    namespace detail
    {
        // Appends the UTF-8 form of the text; code points that UTF-8 cannot carry (surrogates,
        // values above U+10FFFF) become U+FFFD, as with Qt's codec.
        void AppendUtf8(const std::wstring& text, std::string& out);
        // Writes all bytes, resuming after signals and partial writes; false on any error.
        bool WriteAll(int fd, const char* data, std::size_t size);
    }  // namespace detail
}  // namespace OxLogV2
