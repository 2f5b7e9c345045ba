#pragma once

// File and folder helpers over boost.filesystem with the program's result conventions: failures
// come back as false, an empty optional, an empty path or an empty string, and, where the last
// argument is a non-null `std::wstring*`, as an explanation text. ClearFolder, RemoveFolder and
// ClearFilesInFolder always assign that text (empty on success); the other functions write it only
// when they fail. Empty paths where a function asserts them, a missing filter and a non-folder given
// to ClearFolder / ClearFilesInFolder are hard assertions (callers' errors).
//
// Existence and type tests follow symbolic links, except inside the folders that ClearFolder,
// RemoveFolder and ClearFilesInFolder walk: there a link is an entry of its own that is removed
// (never descended into), so a link never leads the removal out of the folder.
//
// No state; any thread. Two threads working on the same files are the callers' concern.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <QString>

namespace Utils
{
    // Wide text and paths meet as UTF-8, the file-name encoding of this platform, whatever locale
    // the environment names. boost.filesystem's own conversion (a path made from wide text, and
    // path::wstring()) goes through the locale that LANG names: it throws when that locale is not
    // installed, and on any non-ASCII name under LANG=C. Every conversion between the two goes
    // through these. They never throw: what UTF-8 cannot carry (lone surrogates, values above
    // U+10FFFF, and on the way back bytes that are not UTF-8) becomes U+FFFD.
    boost::filesystem::path PathFromWstring(const std::wstring& text);
    std::wstring PathToWstring(const boost::filesystem::path& path);

    bool PathExists(const boost::filesystem::path& path);
    // Creates the folder with its missing parents; an existing folder counts as success.
    bool CreatePath(const boost::filesystem::path& path);
    // True at once for a path that exists, whatever its type.
    bool CheckAndCreatePath(const boost::filesystem::path& path);
    // CheckAndCreatePath on each in order up to the first failure; an empty list gives true.
    bool CheckAndCreatePaths(const std::vector<boost::filesystem::path>& paths);

    // Removes a file, a link or an empty folder; a path that does not exist counts as removed.
    // "Can't delete file: <path> // <reason>".
    bool RemoveFile(const boost::filesystem::path& filePath, std::wstring* error = nullptr);
    // Removes everything inside the folder and keeps it; the texts of all failures are collected,
    // each followed by "; ". A failure while advancing the listing throws filesystem_error.
    bool ClearFolder(const boost::filesystem::path& path, std::wstring* error = nullptr);
    // Clears and removes the folder; with renameFirst it is first moved beside itself to
    // <stem>_tmp<extension> (or <path>_tmp) so that a folder in use fails before anything is lost.
    bool RemoveFolder(const boost::filesystem::path& path, bool renameFirst, std::wstring* error = nullptr);
    // Removes the files (not folders, nothing below) of the folder that checkFn accepts.
    bool ClearFilesInFolder(const boost::filesystem::path& path,
                            const boost::function<bool(const boost::filesystem::path&)>& checkFn,
                            std::wstring* error = nullptr);
    // "code: <code>: <reason>".
    bool RenameFolder(const boost::filesystem::path& from, const boost::filesystem::path& to,
                      std::wstring* error = nullptr);

    // "<path> does not exist." / "<path> is not a regular file."; an empty path gives false and no
    // text.
    bool IsRegularFile(const boost::filesystem::path& path, std::wstring* error = nullptr);
    // The source must be a regular file; without overwrite an existing destination fails. The
    // text of a failed copy is the library's message.
    bool CopyFile(const boost::filesystem::path& fileFrom, const boost::filesystem::path& fileTo, bool overwrite,
                  std::wstring* error = nullptr);
    // dirTo / the file-name part of fileFrom; empty (with "<fileFrom> incorrect file name from
    // boost.") when fileFrom has no file-name part.
    boost::filesystem::path MakeDestinationName(const boost::filesystem::path& fileFrom,
                                                const boost::filesystem::path& dirTo, std::wstring* error = nullptr);
    bool CopyFileToDirectory(const boost::filesystem::path& fileFrom, const boost::filesystem::path& dirTo,
                             bool overwrite, std::wstring* error = nullptr);
    // Copies a file or a folder tree to a destination that must not exist yet. Listing errors
    // throw filesystem_error.
    bool CopyRecursive(const boost::filesystem::path& from, const boost::filesystem::path& to);

    // Bytes available to unprivileged processes on the volume of the path.
    boost::optional<std::uint64_t> GetDiskFreeSpaceBytes(const boost::filesystem::path& path);
    // True when the query succeeds and less than limitKb KiB are available.
    bool IsLowDiskSpace(const boost::filesystem::path& path, std::uint64_t limitKb);

    // Last-write time in local time, whole seconds. Throws filesystem_error when unreadable.
    boost::posix_time::ptime FileLocalTime(const boost::filesystem::path& path);

    // Writes size bytes into the file, creating its folder. False for a bare file name without a
    // folder part, and, without overwrite, for an existing file (left untouched).
    bool FileSave(const boost::filesystem::path& path, const void* data, std::size_t size, bool overwrite);
    // The whole content; empty when the file cannot be opened or is empty.
    std::string ReadWholeFile(const boost::filesystem::path& path);

    // Who holds the file open. The tool that could tell ("handle.exe" beside the executable) does
    // not exist on this platform and nothing outside the program is ever started: the result is
    // "Specified filename <path> does not exist." or "Could not find <tool path> file.". Needs the
    // executable-name record (Utils::ExeName).
    std::string LockedFileInfo(const boost::filesystem::path& path);

    // True when base equals path or one of its ancestors, element by element, without touching
    // the disk: /a/b/c is under /a/b, not under /a/bc.
    bool IsSubpath(const boost::filesystem::path& base, const boost::filesystem::path& path);

    // Sum of the file sizes; empty as soon as one cannot be read.
    boost::optional<std::uint64_t> GetFilesSize(const std::vector<boost::filesystem::path>& paths);

    // A path that also understands Qt resource paths: "qrc:///x" is kept as ":/x" and
    // "file:///x" as the local path "/x". A value type.
    class Path
    {
    public:
        explicit Path(const boost::filesystem::path& path);
        explicit Path(const QString& path);

        bool IsResource() const;
        boost::filesystem::path GetPath() const;
        const QString& Text() const { return m_path; }

    private:
        void Init();

        QString m_path;
    };

    // Writes a gzip-compressed copy (one RFC 1952 member: default level, no name, no comment,
    // modification time 0) of a file.
    class CompressedFile
    {
    public:
        CompressedFile(const std::wstring& source, const std::wstring& destination);

        // Records the flag (kept for the caller; nothing here reads it) and writes the copy,
        // truncating the destination. Throws RUV::Exception "Can't open file <name>" when the
        // source or destination cannot be opened, and when reading, compressing or writing fails.
        void MakeDest(bool flag);

        bool Flag() const { return m_flag; }

    private:
        std::wstring m_source;
        std::wstring m_destination;
        bool m_flag = false;
    };
}  // namespace Utils
