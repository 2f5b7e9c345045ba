#include "Utils/DebugLogFile.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include <QMutex>
#include <QMutexLocker>

#include "Platform/PlatformUtils.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"
#include "Utils/PtimeFormatter.h"
#include "Utils/TextFileWriter.h"

namespace Utils
{
    namespace
    {
        struct OpenDebugLog
        {
            std::unique_ptr<TextFileWriter> writer;
            PtimeFormatter formatter{false, 3};
        };

        QMutex g_mutex;
        DebugLogFile::TLogFn* g_pLogFn = nullptr;
        bool g_openTried = false;
        OpenDebugLog* g_pFile = nullptr;
        // Set while this thread holds g_mutex in Write.
        thread_local bool g_inWrite = false;

        class InWriteMark
        {
        public:
            InWriteMark() { g_inWrite = true; }
            ~InWriteMark() { g_inWrite = false; }
            InWriteMark(const InWriteMark&) = delete;
            InWriteMark& operator=(const InWriteMark&) = delete;
        };

        // Opens path for appending in a directory that other users may write to. A planted
        // symbolic link, a FIFO or device, a file of another user or a hard link to some other
        // file of ours is refused (-1). O_NONBLOCK keeps a planted FIFO from blocking the open.
        int OpenPrivateAppend(const std::string& path, bool& created)
        {
            const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
                created = fd >= 0;
                if (fd < 0 && errno == EEXIST)
                    fd = ::open(path.c_str(), flags);
                if (fd < 0 && errno == ENOENT)
                    continue;  // removed between the two opens
                if (fd < 0)
                    return -1;

                struct stat info;
                const bool ours = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                                  info.st_uid == ::geteuid() && info.st_nlink == 1;
                const int fdFlags = ::fcntl(fd, F_GETFL);
                if (!ours || fdFlags < 0 || ::fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0)
                {
                    ::close(fd);
                    return -1;
                }
                return fd;
            }
            return -1;
        }

        void Open()
        {
            RUV_ASSERT(g_pFile == 0);
            namespace fs = boost::filesystem;
            // Without a temporary folder the name would be relative, and the log would land in
            // whatever the current folder happens to be; it is then written nowhere.
            const fs::path tempDir = Platform::GetTempDirectory();
            if (tempDir.empty() || !tempDir.is_absolute())
                return;
            const fs::path exe(ExeName::Instance().m_exeName);
            const std::string fileName = "debug_log_" + exe.stem().string() + ".txt";
            const fs::path path = tempDir / fileName;

            bool created = false;
            const int fd = OpenPrivateAppend(path.string(), created);
            if (fd < 0)
                return;
            std::unique_ptr<OpenDebugLog> file(new OpenDebugLog);
            // The writer owns the descriptor from here on, also when it throws.
            file->writer.reset(new TextFileWriter(fd, created, QString::fromStdString(path.string()),
                                                  true, false, "UTF-8"));
            g_pFile = file.release();
        }
    }  // namespace

    void DebugLogFile::Write(const std::wstring& text, bool withTime)
    {
        // A Write from inside a Write on the same thread (a redirect that writes back, or a fatal
        // stop raised under the lock whose exit handlers write here) would wait forever on the
        // non-recursive mutex; its line is dropped instead.
        if (g_inWrite)
            return;
        QMutexLocker lock(&g_mutex);
        InWriteMark mark;
        if (g_pLogFn)
        {
            (*g_pLogFn)(text);
            return;
        }
        if (!g_openTried)
        {
            // The file is named after the executable. Without its record (static initialisation,
            // a host that never ran our start-up) the line goes nowhere, and the open waits for a
            // line written once the record exists.
            if (!ExeName::Recorded())
                return;
            try
            {
                Open();
            }
            catch (...)
            {
            }
            g_openTried = true;
        }
        if (!g_pFile)
            return;

        std::wstring line;
        if (withTime)
        {
            line = g_pFile->formatter.FormatTime(boost::posix_time::microsec_clock::local_time());
            line += L": ";
        }
        line += text;
        g_pFile->writer->Write(QString::fromStdWString(line), true);
    }

    void DebugLogFile::Write(const std::string& text, bool withTime)
    {
        std::wstring wide;
        wide.reserve(text.size());
        for (const char c : text)
            wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
        Write(wide, withTime);
    }

    void DebugLogFile::SetRedirect(const TLogFn& fn)
    {
        RUV_ASSERT(fn);
        QMutexLocker lock(&g_mutex);
        if (g_pLogFn)
            *g_pLogFn = fn;
        else
            g_pLogFn = new TLogFn(fn);
    }

    namespace detail
    {
        void ResetDebugLogFile()
        {
            QMutexLocker lock(&g_mutex);
            delete std::exchange(g_pLogFn, nullptr);
            delete std::exchange(g_pFile, nullptr);
            g_openTried = false;
        }
    }  // namespace detail
}  // namespace Utils

