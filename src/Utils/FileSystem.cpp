/*
 * Wraps Boost.Filesystem, Qt and zlib for the program's file work: creating, removing, copying,
 * measuring, reading, saving and gzip-compressing. Many calls report failure by a false or empty
 * result, some with a reason in an optional error text, but a few let exceptions out, among them
 * folder listings, FileLocalTime and CompressedFile. Paths cross between wide text and boost paths
 * as UTF-8 through PathFromWstring and PathToWstring. Emptying and removing a folder are mutually
 * recursive: ClearFolder calls RemoveFolder for each subfolder, and that calls ClearFolder again
 * before deleting the emptied folder.
 */
#include "Utils/FileSystem.h"

#include <fstream>
#include <functional>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <fmt/xchar.h>

#include <QFile>
#include <QUrl>

#include <zlib.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace Utils
{
    namespace
    {
        // Callers may pass null when they don't want the reason. An empty text is written too, so
        // functions that end with SetError(error, collected) clear the caller's string on success,
        // while RemoveFile and RenameFolder leave it untouched then.
        void SetError(std::wstring* error, const std::wstring& text)
        {
            if (error != nullptr)
            {
                *error = text;
            }
        }

        std::wstring Reason(const boost::system::error_code& ec)
        {
            return LocaleStringToUnicode(ec.message());
        }

        std::wstring CodeText(const boost::system::error_code& ec)
        {
            return L"code: " + std::to_wstring(ec.value()) + L": " + Reason(ec);
        }

        // Calls onEntry for every entry of the folder's listing, collecting failure texts; a
        // listing that cannot be opened gives "code: <code>: <reason>" and visits nothing.
        // Advancing the listing throws filesystem_error.
        std::wstring ForEachEntry(const fs::path& path, const std::function<void(const fs::path&, std::wstring&)>& onEntry)
        {
            std::wstring collected;
            boost::system::error_code ec;
            fs::directory_iterator it(path, ec);
            if (ec)
            {
                return CodeText(ec);
            }
            for (; it != fs::directory_iterator(); ++it)
            {
                onEntry(it->path(), collected);
            }
            return collected;
        }

        // The type of a folder entry without following a link: a link is an entry to remove,
        // never a folder to walk.
        bool IsRealDirectory(const fs::path& path)
        {
            // If the entry's type can't be read, the answer is false and the entry is treated as
            // something other than a folder.
            boost::system::error_code ec;
            return fs::symlink_status(path, ec).type() == fs::directory_file;
        }

    }  // namespace

    fs::path PathFromWstring(const std::wstring& text)
    {
        return fs::path(WstringToUtf8(text));
    }

    std::wstring PathToWstring(const fs::path& path)
    {
        return Utf8ToWstring(path.string());
    }

    // Follows links, so a link whose target is gone counts as not existing. A status that can't be
    // read, for instance for lack of permission, also gives false.
    bool PathExists(const fs::path& path)
    {
        boost::system::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        return !ec && fs::exists(st);
    }

    bool CreatePath(const fs::path& path)
    {
        if (path.empty())
        {
            return false;
        }
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        // The return value of create_directories is false when the folder was already there, so
        // success is judged by the error code alone.
        return !ec;
    }

    bool CheckAndCreatePath(const fs::path& path)
    {
        if (path.empty())
        {
            return false;
        }
        return PathExists(path) || CreatePath(path);
    }

    // Stops at the first path that fails; folders made before it stay. An empty list gives true.
    bool CheckAndCreatePaths(const std::vector<fs::path>& paths)
    {
        for (const fs::path& path : paths)
        {
            if (!CheckAndCreatePath(path))
            {
                return false;
            }
        }
        return true;
    }

    bool RemoveFile(const fs::path& filePath, std::wstring* error)
    {
        RUV_ASSERT(!filePath.empty());
        boost::system::error_code ec;
        fs::remove(filePath, ec);  // removes a link itself; a missing entry is no error
        if (ec)
        {
            SetError(error, L"Can't delete file: " + PathToWstring(filePath) + L" // " + Reason(ec));
            return false;
        }
        return true;
    }

    // Empties the folder but keeps the folder itself. A failed entry does not stop the walk: the
    // remaining entries are still tried and the reasons are joined with "; ", so an empty
    // collected text means complete success.
    bool ClearFolder(const fs::path& path, std::wstring* error)
    {
        RUV_ASSERT(!path.empty());
        if (!PathExists(path))
        {
            SetError(error, L"path " + PathToWstring(path) + L" doesn't exist");
            return false;
        }
        boost::system::error_code ec;
        RUV_ASSERT(boost::filesystem::is_directory(path, ec));

        const std::wstring collected = ForEachEntry(path, [](const fs::path& entry, std::wstring& texts) {
            if (IsRealDirectory(entry))
            {
                std::wstring sub;
                // No renaming for subfolders: the probe for use, if wanted, was made on the top
                // folder. The result is ignored because sub carries the reason.
                RemoveFolder(entry, false, &sub);
                if (!sub.empty())
                {
                    texts += sub + L"; ";
                }
            }
            // Runs for subfolders as well. One that RemoveFolder has deleted is a missing entry
            // here, which RemoveFile accepts; one that is still there with contents adds a second
            // reason to the text.
            std::wstring fileError;
            if (!RemoveFile(entry, &fileError))
            {
                texts += fileError + L"; ";
            }
        });
        SetError(error, collected);
        return collected.empty();
    }

    // Removes the folder with everything in it. The steps sit in a lambda so that each early
    // return only has to fill text, and the error is handed to the caller in a single place.
    bool RemoveFolder(const fs::path& path, bool renameFirst, std::wstring* error)
    {
        std::wstring text;
        const bool result = [&]() {
            if (!PathExists(path))
            {
                text = fmt::format(L"path {} doesn't exist", PathToWstring(path));
                return false;
            }
            boost::system::error_code ec;
            if (!fs::is_directory(path, ec))
            {
                text = fmt::format(L"path {} is not directory", PathToWstring(path));
                return false;
            }
            fs::path work = path;
            // The rename is a probe made before anything is deleted: if it fails, the folder is
            // reported as in use and its contents are still whole. If a later step fails, what
            // remains lies under the temporary name.
            if (renameFirst)
            {
                fs::path tmp;
                // The suffix goes before the extension: "data.v1" becomes "data_tmp.v1", while
                // "data" becomes "data_tmp". A name such as ".cache" has no stem apart from its
                // extension and becomes ".cache_tmp". The new name stays in the same parent
                // folder, so the rename needn't move data.
                if (!path.extension().empty() && !path.stem().empty())
                {
                    tmp = path.parent_path() / (path.stem().string() + "_tmp" + path.extension().string());
                }
                else
                {
                    tmp = fs::path(path.string() + "_tmp");
                }
                fs::rename(path, tmp, ec);
                if (ec)
                {
                    text = fmt::format(L"path {} is in use", PathToWstring(path));
                    return false;
                }
                work = tmp;
            }
            if (!ClearFolder(work, &text))
            {
                return false;
            }
            const bool removed = fs::remove(work, ec);
            if (removed && !ec)
            {
                return true;
            }
            text = fmt::format(L"code: {}: {}", ec.value(), Reason(ec));
            return false;
        }();
        SetError(error, text);
        return result;
    }

    // Removes only direct entries for which checkFn returns true; subfolders are neither entered
    // nor offered to it. Links are offered, and removing one leaves its target alone. Failures are
    // collected as in ClearFolder.
    bool ClearFilesInFolder(const fs::path& path, const boost::function<bool(const fs::path&)>& checkFn,
                            std::wstring* error)
    {
        RUV_ASSERT(!path.empty());
        RUV_ASSERT(checkFn);
        if (!PathExists(path))
        {
            SetError(error, L"path " + PathToWstring(path) + L" doesn't exist");
            return false;
        }
        boost::system::error_code ec;
        RUV_ASSERT(boost::filesystem::is_directory( path, ec ));

        const std::wstring collected = ForEachEntry(path, [&checkFn](const fs::path& entry, std::wstring& texts) {
            if (IsRealDirectory(entry) || !checkFn(entry))
            {
                return;
            }
            std::wstring fileError;
            if (!RemoveFile(entry, &fileError))
            {
                texts += fileError + L"; ";
            }
        });
        SetError(error, collected);
        return collected.empty();
    }

    bool RenameFolder(const fs::path& from, const fs::path& to, std::wstring* error)
    {
        boost::system::error_code ec;
        // A rename moves the entry without copying, so it fails when the two paths lie on
        // different file systems.
        fs::rename(from, to, ec);
        if (ec)
        {
            SetError(error, CodeText(ec));
            return false;
        }
        return true;
    }

    // Links are followed, so a link to a regular file qualifies. An empty path gives false without
    // writing an error text.
    bool IsRegularFile(const fs::path& path, std::wstring* error)
    {
        if (path.empty())
        {
            return false;
        }
        if (!PathExists(path))
        {
            SetError(error, PathToWstring(path) + L" does not exist.");
            return false;
        }
        boost::system::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (ec)
        {
            // The entry went away or became unreadable between the two reads: not a file we can use.
            SetError(error, PathToWstring(path) + L" does not exist.");
            return false;
        }
        if (fs::is_regular_file(st))
        {
            return true;
        }
        SetError(error, PathToWstring(path) + L" is not a regular file.");
        return false;
    }

    bool CopyFile(const fs::path& fileFrom, const fs::path& fileTo, bool overwrite, std::wstring* error)
    {
        RUV_ASSERT(!fileFrom.empty());
        if (!IsRegularFile(fileFrom, error))
        {
            return false;
        }
        RUV_ASSERT(!fileTo.empty());
        try
        {
            // The throwing overload is used because its message names the operation and the paths.
            // With overwrite off, an existing target is one of the failures that arrive in the
            // catch block.
            fs::copy_file(fileFrom, fileTo,
                          overwrite ? fs::copy_option::overwrite_if_exists : fs::copy_option::fail_if_exists);
        }
        catch (const std::exception& e)
        {
            SetError(error, LocaleStringToUnicode(e.what()));
            return false;
        }
        return true;
    }

    // Only the last part of the source name is kept: "/a/b.txt" with the folder "/d" gives
    // "/d/b.txt". Nothing is read from or written to disk, and an empty path signals failure.
    fs::path MakeDestinationName(const fs::path& fileFrom, const fs::path& dirTo, std::wstring* error)
    {
        RUV_ASSERT(!dirTo.empty());
        RUV_ASSERT(!fileFrom.empty());
        const fs::path name = fileFrom.filename();
        if (name.empty())
        {
            SetError(error, PathToWstring(fileFrom) + L" incorrect file name from boost.");
            return fs::path();
        }
        return dirTo / name;
    }

    bool CopyFileToDirectory(const fs::path& fileFrom, const fs::path& dirTo, bool overwrite, std::wstring* error)
    {
        RUV_ASSERT(!dirTo.empty());
        RUV_ASSERT(!fileFrom.empty());
        const fs::path dest = MakeDestinationName(fileFrom, dirTo, error);
        if (dest.empty())
        {
            return false;
        }
        return CopyFile(fileFrom, dest, overwrite, error);
    }

    // Copies a file or a whole tree to a place that must not exist yet. The same rule applies at
    // each level of the recursion, so nothing is merged or overwritten. It stops at the first
    // failure and leaves what was copied so far. Links are followed, so the copy holds their
    // targets' contents.
    bool CopyRecursive(const fs::path& from, const fs::path& to)
    {
        boost::system::error_code ec;
        if (fs::exists(fs::status(to, ec)) && !ec)
        {
            return false;
        }
        if (fs::is_directory(from, ec))
        {
            if (!fs::create_directories(to, ec) || ec)
            {
                return false;
            }
            // Unlike the calls around it, this listing has no error code: a folder that can't be
            // read leaves as filesystem_error and not as false.
            for (fs::directory_iterator it(from); it != fs::directory_iterator(); ++it)
            {
                if (!CopyRecursive(it->path(), to / it->path().filename()))
                {
                    return false;
                }
            }
            return true;
        }
        if (fs::is_regular_file(from, ec))
        {
            fs::copy_file(from, to, fs::copy_option::fail_if_exists, ec);
            return !ec;
        }
        // Neither folder nor regular file, such as a socket, a device or a link without a target.
        // Inside a tree, one such entry ends the whole copy.
        return false;
    }

    boost::optional<std::uint64_t> GetDiskFreeSpaceBytes(const fs::path& path)
    {
        boost::system::error_code ec;
        const fs::space_info info = fs::space(path, ec);
        if (ec)
        {
            return boost::none;
        }
        // The available figure leaves out space reserved for privileged processes, so it can be
        // smaller than the free space.
        return static_cast<std::uint64_t>(info.available);
    }

    bool IsLowDiskSpace(const fs::path& path, std::uint64_t limitKb)
    {
        const boost::optional<std::uint64_t> bytes = GetDiskFreeSpaceBytes(path);
        // Space that can't be determined counts as not low. The comparison is strict: with a limit
        // of 1 KB, 1023 bytes are low and 1024 are not.
        return bytes && *bytes < limitKb * 1024;
    }

    // The file's UTC time is shifted by the C library's local time rules. A missing or unreadable
    // file leaves as filesystem_error.
    boost::posix_time::ptime FileLocalTime(const fs::path& path)
    {
        const std::time_t t = fs::last_write_time(path);
        return boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(
            boost::posix_time::from_time_t(t));
    }

    bool FileSave(const fs::path& path, const void* data, std::size_t size, bool overwrite)
    {
        if (!overwrite && PathExists(path))
        {
            return false;
        }
        // A bare name such as "a.txt" has no parent and is refused, even though it could be opened
        // in the current directory. Missing parent folders are created.
        const fs::path parent = path.parent_path();
        if (parent.empty())
        {
            return false;
        }
        boost::system::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
        {
            return false;
        }
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        if (!out)
        {
            return false;
        }
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    }

    // An empty result can mean an empty file or one that could not be opened; callers that must
    // tell them apart have to check beforehand.
    std::string ReadWholeFile(const fs::path& path)
    {
        QFile file(QString::fromStdWString(PathToWstring(path)));
        if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        {
            return std::string();
        }
        return file.readAll().toStdString();
    }

    // An existing path leads to ExeName::Instance, so the record must have been made by then; for
    // a missing path it isn't needed.
    std::string LockedFileInfo(const fs::path& path)
    {
        if (!PathExists(path))
        {
            return "Specified filename " + path.string() + " does not exist.";
        }
        const fs::path tool = fs::path(ExeName::Instance().m_exeName).parent_path() / "handle.exe";
        // The tool is a Windows program: even a file of that name is never run here.
        return "Could not find " + tool.string() + " file.";
    }

    // Climbs from path through its parents until one equals base: for base "/a/b", the path
    // "/a/b/c" matches on the second try, and "/a/b" itself on the first. "/a/bc" does not match,
    // since whole path elements are compared. The disk is not consulted, so links and ".." are not
    // resolved.
    bool IsSubpath(const fs::path& base, const fs::path& path)
    {
        for (fs::path candidate = path;; candidate = candidate.parent_path())
        {
            if (candidate.compare(base) == 0)
            {
                return true;
            }
            if (!candidate.has_parent_path())
            {
                return false;
            }
        }
    }

    // One path whose size can't be had, such as a missing file, voids the whole sum, so a partial
    // total is never returned. An empty list gives 0, and a path listed twice counts twice.
    boost::optional<std::uint64_t> GetFilesSize(const std::vector<fs::path>& paths)
    {
        std::uint64_t total = 0;
        for (const fs::path& path : paths)
        {
            boost::system::error_code ec;
            const std::uintmax_t size = fs::file_size(path, ec);
            if (ec)
            {
                return boost::none;
            }
            total += size;
        }
        return total;
    }

    Path::Path(const fs::path& path) : m_path(QString::fromStdWString(PathToWstring(path)))
    {
        Init();
    }

    Path::Path(const QString& path) : m_path(path)
    {
        Init();
    }

    void Path::Init()
    {
        if (m_path.startsWith(QLatin1String("qrc:///"), Qt::CaseSensitive))
        {
            m_path.replace(QLatin1String("qrc:///"), QLatin1String(":/"), Qt::CaseSensitive);
        }
        if (m_path.startsWith(QLatin1String("file://"), Qt::CaseSensitive))
        {
            m_path = QUrl(m_path, QUrl::TolerantMode).toLocalFile();
        }
    }

    bool Path::IsResource() const
    {
        return m_path.startsWith(QLatin1String(":/"), Qt::CaseSensitive);
    }

    fs::path Path::GetPath() const
    {
        return PathFromWstring(m_path.toStdWString());
    }

    CompressedFile::CompressedFile(const std::wstring& source, const std::wstring& destination)
        : m_source(source), m_destination(destination)
    {
    }

    // Streams the source through zlib into a gzip file, block by block, so memory use does not
    // grow with the file. The source is opened first: if that fails, an existing destination has
    // not yet been truncated. Failures are thrown as RUV::Exception.
    void CompressedFile::MakeDest(bool flag)
    {
        m_flag = flag;
        std::ifstream in(PathFromWstring(m_source).string(), std::ios::binary);
        if (!in)
        {
            RUV_THROW(RUV::Exception, L"Can't open file " + m_source);
        }
        std::ofstream out(PathFromWstring(m_destination).string(), std::ios::binary | std::ios::trunc);
        if (!out)
        {
            RUV_THROW(RUV::Exception, L"Can't open file " + m_destination);
        }

        // The zeroed fields make zlib use its own default memory functions.
        z_stream zs{};
        // Window bits 15 + 16: a gzip header (no name, no comment, time 0) and trailer.
        if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        {
            RUV_THROW(RUV::Exception, L"Can't compress file " + m_source);
        }
        // Declared only after deflateInit2 has succeeded, so deflateEnd frees zlib's state exactly
        // once, on the normal way out and on the throws below.
        struct DeflateEnd
        {
            z_stream& zs;
            ~DeflateEnd() { deflateEnd(&zs); }
        } end{zs};

        char inBuf[4096];
        char outBuf[4096];
        int flush = Z_NO_FLUSH;
        // A 5000-byte file takes two rounds: 4096 bytes without flushing, then 904 with Z_FINISH.
        // A file of exactly 4096 bytes also takes two, because the end shows only on the next
        // read, which brings 0 bytes and just finishes the stream. An empty source still yields a
        // valid gzip file.
        while (flush != Z_FINISH)
        {
            in.read(inBuf, sizeof(inBuf));
            // A short last read sets the fail and end flags as well, so only bad() marks a real
            // read error.
            if (in.bad())
            {
                RUV_THROW(RUV::Exception, L"Can't read file " + m_source);
            }
            flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = reinterpret_cast<Bytef*>(inBuf);
            zs.avail_in = static_cast<uInt>(in.gcount());
            // A full output buffer may mean that more is waiting, so deflate is called again until
            // it leaves room. Only then is the input used up and inBuf free for the next read. If
            // nothing was waiting after all, zlib reports Z_BUF_ERROR, which is harmless; that is
            // why only Z_STREAM_ERROR is tested.
            do
            {
                zs.next_out = reinterpret_cast<Bytef*>(outBuf);
                zs.avail_out = sizeof(outBuf);
                if (deflate(&zs, flush) == Z_STREAM_ERROR)
                {
                    RUV_THROW(RUV::Exception, L"Can't compress file " + m_source);
                }
                out.write(outBuf, static_cast<std::streamsize>(sizeof(outBuf) - zs.avail_out));
            } while (zs.avail_out == 0);
        }
        // Closing pushes out the buffered bytes, so the check has to follow it. A failed write
        // earlier in the loop leaves the stream in its failed state, so this one check covers
        // those too.
        out.close();
        if (!out)
        {
            RUV_THROW(RUV::Exception, L"Can't write file " + m_destination);
        }
    }
}  // namespace Utils
