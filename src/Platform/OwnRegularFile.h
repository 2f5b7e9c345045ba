#pragma once

// Opening a file of our own for writing in a folder where another user or program may have put an
// entry under the name first (a shared temporary folder, a report folder): a symbolic link, a hard
// link to someone's file, a FIFO or a device must never receive our text or be emptied.
//
//     Platform::OwnFile file = Platform::OpenOwnRegularFile(path.c_str(), Platform::OwnFileOpen::New);
//     if (!file)
//         return errno == EEXIST ? NameTaken() : Failed(errno);
//     Write(file.Release());   // the descriptor checked is the descriptor written: no second open
//
// Every check is made on the open descriptor, never on the name again. Standard library and POSIX
// only: the loader shim builds it in as well. Thread-safety: pure functions; an OwnFile is owned by
// one thread at a time.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Platform
{
    // What becomes of an entry that already has the name.
    enum class OwnFileOpen
    {
        // Nothing: the name is claimed only when no entry has it (a dangling link included).
        New,
        // Taken when it is ours (see OpenOwnRegularFile) and emptied.
        Truncate,
        // Taken when it is ours; every write goes to its end.
        Append,
    };

    // An owned descriptor, closed with the object (or given away by Release).
    class OwnFile
    {
    public:
        OwnFile() = default;
        OwnFile(int fd, bool created, bool heldNothing) : m_fd(fd), m_created(created), m_heldNothing(heldNothing) {}
        ~OwnFile() { Close(); }
        OwnFile(OwnFile&& other) noexcept
            : m_fd(std::exchange(other.m_fd, -1)), m_created(other.m_created), m_heldNothing(other.m_heldNothing)
        {
        }
        OwnFile& operator=(OwnFile&& other) noexcept
        {
            if (this != &other)
            {
                Close();
                m_fd = std::exchange(other.m_fd, -1);
                m_created = other.m_created;
                m_heldNothing = other.m_heldNothing;
            }
            return *this;
        }
        OwnFile(const OwnFile&) = delete;
        OwnFile& operator=(const OwnFile&) = delete;

        explicit operator bool() const { return m_fd >= 0; }
        int Fd() const { return m_fd; }
        // True when this open made the file (it held nothing before).
        bool Created() const { return m_created; }
        // True when the file held nothing before this open: made by it, or found empty.
        bool HeldNothing() const { return m_heldNothing; }

        // The descriptor, now the caller's to close; the object is left empty.
        int Release() { return std::exchange(m_fd, -1); }

        // Keeps errno as it was: a caller reports the failure that came before.
        void Close()
        {
            if (m_fd < 0)
                return;
            const int saved = errno;
            ::close(m_fd);
            m_fd = -1;
            errno = saved;
        }

    private:
        int m_fd = -1;
        bool m_created = false;
        bool m_heldNothing = false;
    };

    // Opens path for writing. A new file is made with mode 0600. An entry that exists is taken
    // (Truncate, Append) only when it is a regular file of the effective user with a single link;
    // its mode becomes 0600, and only then Truncate empties it. The last path element is never
    // followed as a symbolic link; the descriptor is close-on-exec and never becomes a controlling
    // terminal; the open does not wait for a FIFO's reader, later writes block as usual.
    // An empty OwnFile with errno set when refused: EEXIST (New: the name is taken), ELOOP (a
    // symbolic link), EINVAL (not a regular file), EPERM (another owner, or more than one link), or
    // what the system reported.
    inline OwnFile OpenOwnRegularFile(const char* path, OwnFileOpen how)
    {
        const int flags =
            O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (how == OwnFileOpen::Append ? O_APPEND : 0);
        bool created = true;
        int fd = -1;
        do
            fd = ::open(path, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST && how != OwnFileOpen::New)
        {
            created = false;
            do
                fd = ::open(path, flags);
            while (fd < 0 && errno == EINTR);
        }
        if (fd < 0)
            return OwnFile();
        struct stat info{};
        const bool statted = ::fstat(fd, &info) == 0;
        OwnFile file(fd, created, created || (statted && info.st_size == 0));

        int error = 0;
        if (!statted)
            error = errno;
        else if (!S_ISREG(info.st_mode))
            error = EINVAL;
        else if (info.st_uid != ::geteuid() || info.st_nlink != 1)
            error = EPERM;
        else if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            error = errno;
        else if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
            error = errno;
        else if (how == OwnFileOpen::Truncate && !created && ::ftruncate(fd, 0) != 0)
            error = errno;
        if (error != 0)
        {
            file.Close();
            errno = error;
            return OwnFile();
        }
        return file;
    }
}  // namespace Platform
