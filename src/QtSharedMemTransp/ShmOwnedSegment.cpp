#include "QtSharedMemTransp/ShmOwnedSegment.h"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>

#include "Utils/StringUtils.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // QSharedMemoryPrivate::makePlatformSafeKey of Qt 5 (System V).
        std::string KeyFileOf(const QString& key, const char* prefix)
        {
            QString name = QString::fromLatin1(prefix);
            for (const QChar c : key)
            {
                if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
                {
                    name += c;
                }
            }
            name += QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
            return QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name).toStdString();
        }

        // "<what><more>: <the text of errno>"; errno is read first.
        std::wstring ErrnoText(const char* what, const char* more = "")
        {
            const int error = errno;
            return Utils::Utf8ToWstring(std::string(what) + more + ": " +
                                        std::error_code(error, std::generic_category()).message());
        }

        // The System V key of a key file, which is made when it is not there yet (made tells);
        // -1, with the reason in error, when neither works.
        key_t KeyOf(const std::string& path, const char* what, bool& made, std::wstring& error)
        {
            const int fd = ::open(path.c_str(), O_EXCL | O_CREAT | O_RDWR | O_CLOEXEC, 0640);
            if (fd == -1 && errno != EEXIST)
            {
                error = ErrnoText(what, " key file");
                return -1;
            }
            if (fd != -1)
            {
                ::close(fd);
                made = true;
            }
            const key_t key = ::ftok(path.c_str(), 'Q');
            if (key == -1)
            {
                error = ErrnoText(what, " key");
            }
            return key;
        }

        // A new inode under the key file's name, so a new key: a temporary file of the folder,
        // renamed over it (the name never goes missing meanwhile). -1 with the reason in error
        // when that fails.
        key_t RenewKeyFile(const std::string& path, std::wstring& error)
        {
            std::string temporary = path + ".XXXXXX";
            const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
            if (fd == -1)
            {
                error = ErrnoText("the new key file");
                return -1;
            }
            const bool renamed = ::fchmod(fd, 0640) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
            const int renameError = errno;
            ::close(fd);
            if (!renamed)
            {
                ::unlink(temporary.c_str());
                errno = renameError;
                error = ErrnoText("the new key file");
                return -1;
            }
            const key_t key = ::ftok(path.c_str(), 'Q');
            if (key == -1)
            {
                error = ErrnoText("the key");
            }
            return key;
        }

        // ftok keeps 16 bits of an inode: a handful of new key files is enough to leave a
        // stranger's key, and more would only hide a folder that keeps giving the same inode.
        constexpr int c_keyRenewals = 8;

        union SemArg
        {
            int val;
            semid_ds* buf;
            unsigned short* array;
        };
    }  // namespace

    KeyFiles KeyFilesOf(const std::wstring& key)
    {
        KeyFiles files;
        if (!key.empty())
        {
            const QString qkey = QString::fromStdWString(key);
            files.segment = KeyFileOf(qkey, "qipc_sharedmemory_");
            files.semaphore = KeyFileOf(qkey, "qipc_systemsem_");
        }
        return files;
    }

    std::unique_ptr<OwnedSegment> OwnedSegment::Create(const std::wstring& key, std::size_t size, std::wstring& error)
    {
        std::unique_ptr<OwnedSegment> segment(new OwnedSegment);
        OwnedSegment& s = *segment;
        s.m_files = KeyFilesOf(key);
        if (key.empty())
        {
            error = L"the name is empty";
            return nullptr;
        }
        // From here on a failure leaves the object to undo what it made.
        const key_t semaphoreKey = KeyOf(s.m_files.semaphore, "the lock's", s.m_madeSemaphoreFile, error);
        if (semaphoreKey == -1)
        {
            return nullptr;
        }
        // One the peer made is used as it is (the peer then removes it).
        const int made = ::semget(semaphoreKey, 1, 0600 | IPC_CREAT | IPC_EXCL);
        int lockId = made;
        if (made != -1)
        {
            s.m_semaphoreId = made;
            SemArg value;
            value.val = 1;
            if (::semctl(made, 0, SETVAL, value) == -1)
            {
                error = ErrnoText("the lock's value");
                return nullptr;
            }
        }
        else if (errno != EEXIST || (lockId = ::semget(semaphoreKey, 1, 0600 | IPC_CREAT)) == -1)
        {
            error = ErrnoText("the lock");
            return nullptr;
        }
        // The segment is made and mapped under the lock, as a peer's QSharedMemory attaches and
        // detaches under it: a peer that finds the segment before this side has mapped it and
        // detaches again would remove it, as the last one to leave. A lock held elsewhere for long
        // (another program's semaphore under a colliding key) is a failure, not a wait for good.
        const timespec lockWait{2, 0};
        sembuf take{0, -1, SEM_UNDO};
        int taken = -1;
        while ((taken = ::semtimedop(lockId, &take, 1, &lockWait)) == -1 && errno == EINTR)
        {
        }
        if (taken == -1)
        {
            error = ErrnoText("the lock's acquisition");
            return nullptr;
        }
        struct Release
        {
            int id;
            ~Release()
            {
                sembuf give{0, 1, SEM_UNDO};
                ::semop(id, &give, 1);
            }
        } const release{lockId};

        key_t segmentKey = KeyOf(s.m_files.segment, "the", s.m_madeSegmentFile, error);
        if (segmentKey == -1)
        {
            return nullptr;
        }
        s.m_segmentId = ::shmget(segmentKey, size, 0600 | IPC_CREAT | IPC_EXCL);
        // A key file made here names nobody else's segment: a segment under its key is a
        // stranger's whose key file's inode agrees with ours in the bits ftok keeps. (A key file
        // that was there names another owner of the name, which is refused.)
        for (int renewals = 0; s.m_segmentId == -1 && errno == EEXIST && s.m_madeSegmentFile && renewals < c_keyRenewals;
             ++renewals)
        {
            if ((segmentKey = RenewKeyFile(s.m_files.segment, error)) == -1)
            {
                return nullptr;
            }
            s.m_segmentId = ::shmget(segmentKey, size, 0600 | IPC_CREAT | IPC_EXCL);
        }
        if (s.m_segmentId == -1)
        {
            error = ErrnoText("the segment");
            return nullptr;
        }
        void* const data = ::shmat(s.m_segmentId, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1))
        {
            error = ErrnoText("the segment's mapping");
            return nullptr;
        }
        s.m_data = static_cast<std::uint8_t*>(data);
        s.m_size = size;
        return segment;
    }

    OwnedSegment::~OwnedSegment()
    {
        ReleaseName();
        if (m_data != nullptr)
        {
            ::shmdt(m_data);
        }
        if (m_semaphoreId != -1)
        {
            ::semctl(m_semaphoreId, 0, IPC_RMID);
        }
        if (m_madeSemaphoreFile)
        {
            ::unlink(m_files.semaphore.c_str());
        }
    }

    void OwnedSegment::ReleaseName()
    {
        // The key file goes with a segment made under it (as a QSharedMemory's does), and else only
        // when it was made here.
        if (m_segmentId != -1 || m_madeSegmentFile)
        {
            ::unlink(m_files.segment.c_str());
        }
        if (m_segmentId != -1)
        {
            ::shmctl(m_segmentId, IPC_RMID, nullptr);
        }
        m_segmentId = -1;
        m_madeSegmentFile = false;
    }
}  // namespace QtSharedMemTransp
