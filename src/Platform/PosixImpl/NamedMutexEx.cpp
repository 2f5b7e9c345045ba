#include "Platform/NamedMutexEx.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/PlatformClock.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DebugLogFile.h"

namespace Platform
{
    namespace
    {
        // Attempts at the create-or-open race: the name may vanish between a failed exclusive
        // create and the open that follows, when its creator is being destroyed meanwhile.
        constexpr int c_namedMutexCreateAttempts = 8;
        // Steps of 10 ms in which an object waits for a shared lock on the users' file.
        constexpr int c_usersLockWaits = 200;

        std::string SystemErrorText(int error)
        {
            char buffer[256];
            // The GNU form: returns a pointer to the text, which need not be the buffer.
            return ::strerror_r(error, buffer, sizeof buffer);
        }

        std::string NamedMutexErrorText(const std::string& name, const char* step, int error)
        {
            return "Error in NamedMutexEx '" + name + "' " + step + ": " + SystemErrorText(error);
        }

        [[noreturn]] void ThrowNamedMutexError(const std::string& name, const char* step, int error)
        {
            RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, RUV::ToWide(NamedMutexErrorText(name, step, error)),
                                                    boost::any());
        }

        void DebugLogNamedMutexError(const std::string& name, const char* step, int error)
        {
            Utils::DebugLogFile::Write(NamedMutexErrorText(name, step, error), true);
        }

        std::string PrepareNamedMutexName(const std::string& name)
        {
            RUV_ASSERT(!name.empty());
            const std::string prepared = name[0] == '/' ? name : "/" + name;
            if (prepared.find('/', 1) != std::string::npos)
            {
                ThrowNamedMutexError(prepared, "Name mustn't contain '/' character after leading one", EINVAL);
            }
            return prepared;
        }

        // Every object of a name holds a shared lock on this file for its life, so that the last one
        // to go can tell that it is the last (an exclusive lock is then free) and remove the name.
        // glibc keeps the semaphore itself in /dev/shm as "sem.<name>".
        std::string UsersFilePath(const std::string& name) { return "/dev/shm/ox-named-mutex-users." + name.substr(1); }

        class PosixNamedMutex : public NamedMutexEx::IMtxLock
        {
        public:
            PosixNamedMutex(const std::string& name, NamedMutexMode mode)
                : m_name(PrepareNamedMutexName(name)), m_mode(mode)
            {
                JoinUsers();
                // glibc opens the semaphore's file without close-on-exec, maps it and closes the
                // descriptor before sem_open returns. A child that another thread forks and
                // execs within that moment inherits that descriptor (the file, not the lock);
                // the mapping goes to forked children and is dropped by exec. Our own descriptor
                // of the users' file is close-on-exec.
                if (m_mode == NamedMutexMode::Create)
                {
                    CreateOrOpen();
                }
                else
                {
                    m_sem = ::sem_open(m_name.c_str(), 0);
                    if (m_sem == SEM_FAILED)
                    {
                        const int error = errno;
                        LeaveUsers();
                        ThrowNamedMutexError(m_name, "can't open", error);
                    }
                }
                RUV_ASSERT(m_sem != SEM_FAILED);
            }

            ~PosixNamedMutex() override { Close(); }

            // IMtxLock
            bool Lock() override
            {
                RUV_ASSERT(!m_held.load());
                RUV_ASSERT(m_sem != SEM_FAILED);
                int result;
                do
                {
                    result = ::sem_wait(m_sem);
                } while (result != 0 && errno == EINTR);
                if (result != 0)
                {
                    DebugLogNamedMutexError(m_name, "can't lock", errno);
                    return false;
                }
                m_held = true;
                return true;
            }

            bool Unlock() override
            {
                RUV_ASSERT(m_held.load());
                RUV_ASSERT(m_sem != SEM_FAILED);
                m_held = false;
                if (::sem_post(m_sem) != 0)
                {
                    DebugLogNamedMutexError(m_name, "can't unlock", errno);
                    return false;
                }
                return true;
            }

            TimedResult LockFor(dword milliseconds) override
            {
                RUV_ASSERT(!m_held.load());
                RUV_ASSERT(m_sem != SEM_FAILED);
                int result;
                if (milliseconds == 0)
                {
                    do
                    {
                        result = ::sem_trywait(m_sem);
                    } while (result != 0 && errno == EINTR);
                }
                else
                {
                    // On the monotonic clock, so that a change of the wall clock cannot stretch
                    // the wait.
                    const timespec deadline = MonotonicAfterMs(milliseconds);
                    do
                    {
                        result = ::sem_clockwait(m_sem, CLOCK_MONOTONIC, &deadline);
                    } while (result != 0 && errno == EINTR);
                }
                if (result == 0)
                {
                    m_held = true;
                    return TimedResult::Locked;
                }
                if (errno == EAGAIN || errno == ETIMEDOUT)
                {
                    return TimedResult::TimedOut;
                }
                DebugLogNamedMutexError(m_name, "can't lock", errno);
                return TimedResult::Failed;
            }

        private:
            // Takes a shared lock on the users' file, made when missing. A last user removing the
            // name meanwhile leaves us a lock on a removed file: then again, on the new one.
            void JoinUsers()
            {
                const std::string path = UsersFilePath(m_name);
                for (int attempt = 0; attempt < c_namedMutexCreateAttempts; ++attempt)
                {
                    m_users = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
                    if (m_users < 0)
                    {
                        ThrowNamedMutexError(m_name, "can't open its users' file", errno);
                    }
                    // A last user holds the file exclusively only while it removes the name: wait
                    // a little, never for good (the file lies in a folder every user may write).
                    int lockError = EWOULDBLOCK;
                    for (int wait = 0; wait < c_usersLockWaits && lockError != 0; ++wait)
                    {
                        lockError = ::flock(m_users, LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
                        if (lockError == 0 || (lockError != EWOULDBLOCK && lockError != EINTR))
                        {
                            break;
                        }
                        const timespec step = {0, 10 * 1000 * 1000};
                        ::nanosleep(&step, nullptr);
                    }
                    struct stat locked = {};
                    struct stat named = {};
                    if (lockError == 0 && ::fstat(m_users, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
                        locked.st_ino == named.st_ino && locked.st_dev == named.st_dev)
                    {
                        return;
                    }
                    ::close(m_users);
                    m_users = -1;
                    if (lockError != 0)
                    {
                        ThrowNamedMutexError(m_name, "can't lock its users' file", lockError);
                    }
                }
                ThrowNamedMutexError(m_name, "can't join its users", EAGAIN);
            }

            // The last user (nobody else holds the shared lock) removes the users' file and, when
            // it was made to create, the semaphore's name, under the exclusive lock, so that no
            // newcomer opens the old ones.
            // A holder killed while holding leaves the count at 0 for the others still open, who
            // wait to their limits; once they have all gone, the name starts afresh.
            void LeaveUsers()
            {
                if (m_users < 0)
                {
                    return;
                }
                if (::flock(m_users, LOCK_EX | LOCK_NB) == 0)
                {
                    // An object that only opens never removes the semaphore: it may belong to a
                    // program that keeps no users' file.
                    if (m_mode == NamedMutexMode::Create && ::sem_unlink(m_name.c_str()) != 0 && errno != ENOENT)
                    {
                        DebugLogNamedMutexError(m_name, "Cannot unlink", errno);
                    }
                    ::unlink(UsersFilePath(m_name).c_str());
                }
                ::close(m_users);
                m_users = -1;
            }

            void CreateOrOpen()
            {
                int error = 0;
                for (int attempt = 0; attempt < c_namedMutexCreateAttempts; ++attempt)
                {
                    m_sem = ::sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0644, 1u);
                    if (m_sem != SEM_FAILED)
                    {
                        return;
                    }
                    error = errno;
                    if (error != EEXIST)
                    {
                        break;
                    }
                    // Someone else's: open it as it is, its count untouched.
                    m_sem = ::sem_open(m_name.c_str(), 0);
                    if (m_sem != SEM_FAILED)
                    {
                        return;
                    }
                    error = errno;
                    if (error != ENOENT)
                    {
                        break;
                    }
                }
                LeaveUsers();
                ThrowNamedMutexError(m_name, "can't create", error);
            }

            void Close()
            {
                RUV_ASSERT(m_sem != SEM_FAILED);
                // A lock left behind would block every other user of the name for good.
                if (m_held.load())
                {
                    Unlock();
                }
                if (::sem_close(m_sem) != 0)
                {
                    DebugLogNamedMutexError(m_name, "Cannot close", errno);
                }
                m_sem = SEM_FAILED;
                LeaveUsers();
            }

            const std::string m_name;  // begins with "/"
            const NamedMutexMode m_mode;
            sem_t* m_sem = SEM_FAILED;
            int m_users = -1;  // the users' file, share-locked
            // Written by whichever thread locks or unlocks; read by the checks of the next call.
            std::atomic<bool> m_held{false};
        };
    }  // namespace

    NamedMutexEx::NamedMutexEx(const std::string& name, NamedMutexMode mode)
        : m_impl(CreateNamedMutex(name, mode)), m_name(name)
    {
        RUV_ASSERT(m_impl);
        RUV_ASSERT(!m_name.empty());
    }

    NamedMutexEx::~NamedMutexEx()
    {
        RUV_ASSERT(!m_isLockedByMe);
        m_owner.Assert();
    }

    bool NamedMutexEx::lock()
    {
        m_owner.Assert();
        RUV_ASSERT(!m_isLockedByMe);
        m_isLockedByMe = m_impl->Lock();
        return m_isLockedByMe;
    }

    bool NamedMutexEx::unlock()
    {
        m_owner.Assert();
        RUV_ASSERT(m_isLockedByMe);
        m_isLockedByMe = false;
        return m_impl->Unlock();
    }

    std::unique_ptr<NamedMutexEx::IMtxLock> NamedMutexEx::CreateNamedMutex(const std::string& name,
                                                                         NamedMutexMode mode)
    {
        return std::make_unique<PosixNamedMutex>(name, mode);
    }
}  // namespace Platform
