#include "OxLogV2/Output/LogFileOutputV2.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <fmt/xchar.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "Platform/PlatformDesktop.h"
#include "Utils/ExeName.h"
#include "Utils/FileSystem.h"
#include "Utils/TextFileWriter.h"

namespace fs = boost::filesystem;

namespace OxLogV2
{
    namespace
    {
        // A generated name can only be taken by someone else between the test and the open (a
        // planted entry in a shared folder); give up after this many fresh names.
        constexpr int c_maxNameAttempts = 100;

        // A function, not a static: the log root, and with it a start-up log, may be made while
        // statics are still being initialised.
        QString StartLogPrefix()
        {
            return QStringLiteral("startlog_");
        }

        // Any entry, a dangling link included, makes a name taken.
        bool EntryExists(const QString& fileName)
        {
            boost::system::error_code ec;
            return fs::exists(fs::symlink_status(fs::path(QFile::encodeName(fileName).toStdString()), ec));
        }

        int OpenNew(const QByteArray& name)
        {
            return ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }

        // An existing regular file, truncated; never a link, a FIFO or a device.
        int OpenExisting(const QByteArray& name)
        {
            const int fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                return -1;
            }
            struct stat st;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0)
            {
                ::close(fd);
                return -1;
            }
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }

        // Encodes and writes each text itself: one write per record straight to the file, the
        // bytes a UTF-8 text stream with auto-flush would produce, without the stream's per-record
        // conversions and buffer.
        class LogFileOutput : public LogFileOutputBase
        {
        public:
            using LogFileOutputBase::LogFileOutputBase;

            void Open()
            {
                bool created = false;
                if (!OpenFile(created) || (created && !WriteBytes("\xEF\xBB\xBF", 3)))
                {
                    RUV_THROW(Utils::TextFileWriter::Error, L"Can't open file " + Info());
                }
            }

        private:
            bool WriteImpl(const std::wstring& text) override
            {
                m_buffer.clear();
                detail::AppendUtf8(text, m_buffer);
                m_buffer.push_back('\n');
                return WriteBytes(m_buffer.data(), m_buffer.size());
            }

            std::string m_buffer;  // kept between records to spare an allocation per record
        };
    }  // namespace

    LogFileOutputBase::LogFileOutputBase(const std::wstring& path) : LogFileOutputBase(path, QStringLiteral("log_"), false)
    {
    }

    LogFileOutputBase::LogFileOutputBase(const std::wstring& path, const QString& generatedPrefix, bool holdLock)
        : m_generatedPrefix(generatedPrefix), m_holdLock(holdLock)
    {
        const fs::path p = Utils::PathFromWstring(path);
        QString name;
        if (p.has_extension())
        {
            m_folder = Utils::PathToWstring(p.parent_path());
            name = QFile::decodeName(p.filename().string().c_str()) +
                   QString::fromStdWString(fmt::format(L"_pid{}", QCoreApplication::applicationPid()));
        }
        else
        {
            m_folder = path;
            m_generatedName = true;
        }
        m_fileName = MakeFileName(m_folder, name);
        if (m_fileName.isEmpty())
        {
            StopLogging();
        }
    }

    LogFileOutputBase::~LogFileOutputBase()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }

    fs::path LogFileOutputBase::FileName() const
    {
        return fs::path(QFile::encodeName(m_fileName).toStdString());
    }

    void LogFileOutputBase::Write(const std::wstring& text)
    {
        if (!m_writing)
        {
            return;
        }
        if (!WriteImpl(text))
        {
            StopLogging();
        }
    }

    std::wstring LogFileOutputBase::Info() const
    {
        return m_fileName.toStdWString();
    }

    QString LogFileOutputBase::MakeFileName(const std::wstring& folder, const QString& name) const
    {
        const QString folderText = QString::fromStdWString(folder);
        if (folderText.isEmpty())
        {
            return QString();  // QDir::mkpath refuses an empty name
        }
        QDir dir(folderText);
        if (dir.isRelative())
        {
            dir = QDir(QString::fromStdString(fs::path(Utils::ExeName::Instance().m_exeName).parent_path().string()));
            if (!dir.mkpath(folderText) || !dir.cd(folderText))
            {
                return QString();
            }
        }
        const QString absolute = dir.absolutePath();
        if (!Utils::CheckAndCreatePath(fs::path(QFile::encodeName(absolute).toStdString())))
        {
            return QString();
        }
        if (!name.isEmpty())
        {
            return dir.absoluteFilePath(name);
        }

        QString base = m_generatedPrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_hhmmss"));
        if (m_pidSwitch)
        {
            base += QStringLiteral("_pid%1").arg(QCoreApplication::applicationPid());
        }
        for (unsigned long long i = 0;; ++i)
        {
            const QString candidate =
                dir.absoluteFilePath(i > 0 ? QStringLiteral("%1(%2).log").arg(base).arg(i) : base + QStringLiteral(".log"));
            if (!EntryExists(candidate))
            {
                return candidate;
            }
        }
    }

    bool LogFileOutputBase::LowDiskSpace() const
    {
        fs::path folder = FileName().parent_path();
        if (folder.empty())
        {
            const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
            folder = fs::path(QFile::encodeName(dataFolder).toStdString());
        }
        return Utils::IsLowDiskSpace(folder, 1024);
    }

    bool LogFileOutputBase::OpenFile(bool& created)
    {
        RUV_ASSERT(m_fd < 0);
        created = false;
        for (int attempt = 0; attempt < c_maxNameAttempts && !m_fileName.isEmpty(); ++attempt)
        {
            const QByteArray name = QFile::encodeName(m_fileName);
            m_fd = OpenNew(name);
            if (m_fd >= 0)
            {
                created = true;
                if (m_holdLock)
                {
                    // Not waited for: only a remover holds the lock, and only on files older than
                    // this one can be. Without it the file merely looks orphaned once it is old.
                    ::flock(m_fd, LOCK_SH | LOCK_NB);
                }
                return true;
            }
            if (errno != EEXIST)
            {
                return false;
            }
            if (!m_generatedName)
            {
                m_fd = OpenExisting(name);
                return m_fd >= 0;
            }
            m_fileName = MakeFileName(m_folder, QString());
        }
        return false;
    }

    bool LogFileOutputBase::WriteBytes(const char* data, std::size_t size)
    {
        return m_fd >= 0 && detail::WriteAll(m_fd, data, size);
    }

    void LogFileOutputBase::StopLogging()
    {
        m_writing = false;
        Platform::ShowMessageBox(std::wstring(L"Logging will be stopped."),
                                 std::wstring(LowDiskSpace() ? L"There is not enough disk space." : L"Cannot write to log."));
    }

    namespace detail
    {
        void AppendUtf8(const std::wstring& text, std::string& out)
        {
            // Records are mostly ASCII: copied byte by byte until the first other character; the
            // rest is measured first and then written in place, one size change for all of it.
            const std::size_t start = out.size();
            out.resize(start + text.size());
            char* ascii = &out[start];
            std::size_t i = 0;
            for (; i < text.size(); ++i)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(text[i]);
                if (cp >= 0x80)
                {
                    break;
                }
                ascii[i] = static_cast<char>(cp);
            }
            if (i == text.size())
            {
                return;
            }
            const auto codePoint = [](wchar_t ch) {
                const std::uint32_t cp = static_cast<std::uint32_t>(ch);
                return ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ? std::uint32_t{0xFFFD} : cp;
            };
            std::size_t size = 0;
            for (std::size_t j = i; j < text.size(); ++j)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(text[j]);
                size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp < 0x10000 || cp > 0x10FFFF) ? 3 : 4;
            }
            out.resize(start + i + size);
            char* p = &out[start + i];
            for (; i < text.size(); ++i)
            {
                const std::uint32_t cp = codePoint(text[i]);
                if (cp < 0x80)
                {
                    *p++ = static_cast<char>(cp);
                }
                else if (cp < 0x800)
                {
                    *p++ = static_cast<char>(0xC0 | (cp >> 6));
                    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                }
                else if (cp < 0x10000)
                {
                    *p++ = static_cast<char>(0xE0 | (cp >> 12));
                    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                }
                else
                {
                    *p++ = static_cast<char>(0xF0 | (cp >> 18));
                    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                }
            }
        }

        bool WriteAll(int fd, const char* data, std::size_t size)
        {
            while (size > 0)
            {
                const ssize_t written = ::write(fd, data, size);
                if (written < 0)
                {
                    if (errno == EINTR)
                    {
                        continue;
                    }
                    return false;
                }
                data += written;
                size -= static_cast<std::size_t>(written);
            }
            return true;
        }
    }  // namespace detail

    FileOutputRes CreateLogFileOutput(const std::wstring& path)
    {
        const boost::shared_ptr<LogFileOutput> output(new LogFileOutput(path));
        output->Open();
        FileOutputRes res;
        res.m_device = output;
        res.m_fileName = output->Info();
        return res;
    }

    FileOutputRes CreateStartLogFileOutput(const std::wstring& folder)
    {
        // A folder path: without an extension the name is generated.
        const boost::shared_ptr<LogFileOutput> output(new LogFileOutput(folder, StartLogPrefix(), true));
        output->Open();
        FileOutputRes res;
        res.m_device = output;
        res.m_fileName = output->Info();
        return res;
    }

    std::optional<pid_t> StartLogOwner(const char* name)
    {
        // startlog_<6 digits>_<6 digits>_pid<1 to 9 digits>[(<digits>)].log, nothing more.
        const auto digits = [&name](std::size_t least, std::size_t most) {
            std::size_t n = 0;
            while (n < most && name[n] >= '0' && name[n] <= '9')
            {
                ++n;
            }
            const bool fits = n >= least && (name[n] < '0' || name[n] > '9');
            name += n;
            return fits;
        };
        const auto literal = [&name](const char* text) {
            const std::size_t n = std::strlen(text);
            const bool fits = std::strncmp(name, text, n) == 0;
            name += fits ? n : 0;
            return fits;
        };
        if (!literal("startlog_") || !digits(6, 6) || !literal("_") || !digits(6, 6) || !literal("_pid"))
        {
            return std::nullopt;
        }
        const char* const number = name;
        if (!digits(1, 9))
        {
            return std::nullopt;
        }
        const pid_t owner = static_cast<pid_t>(std::strtol(number, nullptr, 10));
        if (literal("(") && (!digits(1, 18) || !literal(")")))
        {
            return std::nullopt;
        }
        if (!literal(".log") || *name != '\0')
        {
            return std::nullopt;
        }
        return owner;
    }

    // System calls only (no Qt, no regular expression, nothing kept per thread): the plug-in also
    // sweeps while its host process ends.
    int RemoveOrphanedStartLogFiles(const std::string& folder, int minAgeSeconds)
    {
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
        {
            return 0;
        }
        DIR* const dir = ::fdopendir(dirFd);
        if (dir == nullptr)
        {
            ::close(dirFd);
            return 0;
        }
        const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
        int removed = 0;
        while (const dirent* entry = ::readdir(dir))
        {
            const std::optional<pid_t> owner = StartLogOwner(entry->d_name);
            if (!owner)
            {
                continue;
            }
            // No process of that number here: its owner is gone, however young the file. (A process
            // that has the number now, or one of another PID namespace, keeps the file to its age.)
            const bool ownerGone = *owner > 0 && ::kill(*owner, 0) != 0 && errno == ESRCH;
            const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                continue;  // a link, or another user's
            }
            struct stat opened;
            struct stat named;
            // The age (or the owner's absence) first: a young file may belong to a process between
            // its open and its lock.
            if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
                (ownerGone || now - static_cast<std::int64_t>(opened.st_mtime) >= minAgeSeconds) &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
                named.st_ino == opened.st_ino && ::unlinkat(dirFd, entry->d_name, 0) == 0)
            {
                ++removed;
            }
            ::close(fd);
        }
        ::closedir(dir);
        return removed;
    }

    int RemoveOrphanedStartLogFiles(const std::wstring& folder, int minAgeSeconds)
    {
        std::string bytes;
        detail::AppendUtf8(folder, bytes);
        return RemoveOrphanedStartLogFiles(bytes, minAgeSeconds);
    }
}  // namespace OxLogV2
