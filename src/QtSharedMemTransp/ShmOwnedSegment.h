#pragma once

// The server's segment of the shared-memory link: a System V segment made under the key file that a
// QSharedMemory of the link's name looks for, with the lock semaphore that a QSharedMemory takes
// around its attach and detach, so that the peer's QSharedMemory attaches to it as to one of its
// own. Unlike a QSharedMemory it is released by system calls alone: its owner may let it go at any
// time, also while the process ends and the C++ run-time has destroyed Qt's static objects.
//
//     std::wstring error;
//     std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(L"RuDodUvAvo123", 33000, error);
//     std::uint8_t* bytes = segment->Data();   // Size() bytes, zero-filled
//     segment->ReleaseName();                  // nobody attaches any more: the segment is marked for
//                                              // removal, the lock and both key files are gone
//     segment.reset();                         // detached; the system removes the segment once the
//                                              // last process has detached
//
// What a QSharedMemory of the same name does (Qt 5, System V): key files in the temporary folder,
// "qipc_sharedmemory_<name>" for the segment and "qipc_systemsem_<name>" for the semaphore (<name>:
// the ASCII letters of the key, then the hex SHA-1 of its UTF-8 bytes), each made with O_EXCL and
// mode 0640 and keyed with ftok(file, 'Q'); the semaphore (one, value 1) and the segment made
// exclusively with mode 0600. Whoever makes a key file or a semaphore removes it when done: here the
// owner, at ReleaseName. A QSharedMemory peer only opens them; one that attaches or detaches after
// the release finds its lock gone and makes one of its own, key file included (QSystemSemaphore does
// so when the semaphore is missing or removed), which it removes when its QSharedMemory is destroyed.
// The link's own client (AttachedSegment) takes no lock and makes nothing.
//
// The owner makes both key files itself, each new (a name whose key file is there already is
// another's: a program's, or another user's in a shared temporary folder, who cannot be kept from
// making the files of names to come), and each object under its own file's key. The lock is a set
// of two semaphores: the first is the lock a QSharedMemory takes, the second its maker's mark (see
// c_lockMarkAt), which nobody else operates on. ftok keeps 16 bits of a file's inode, so another
// program's object of the same kind may have the key of a new key file already: the file then gets
// another inode, one that no attempt had before (each file whose key was taken is kept until a free
// key is found), up to every key there is, within a time bound.
//
// What a process that ends without its release leaves (killed, or _exit) is reclaimed by a later
// Create of any process of ours: the key files this side makes say who made them ("pid <pid> start
// <start time>", the start time in clock ticks as /proc/<pid>/stat gives it), so that a file whose
// maker is gone is told from one of a live session, or of a session whose Create is under way, and
// the object under its key from another program's: a segment by its creator, a lock by its mark.
//
// Thread-safety: none; one owner, any thread (AttachedSegment too). ReclaimStaleKeyFiles: any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace QtSharedMemTransp
{
    // The key files of a QSharedMemory named key and of its lock semaphore, in the temporary folder
    // as QDir::tempPath names it now, as the system's bytes. Empty names for an empty key.
    struct KeyFiles
    {
        std::string segment;
        std::string semaphore;
    };
    KeyFiles KeyFilesOf(const std::wstring& key);

    // The letters that begin every name the plug-in gives its links ("RuDodUvAvo<tick count>"); its
    // key files are named "qipc_systemsem_" or "qipc_sharedmemory_", these letters and the 40
    // lowercase hex digits of the name's SHA-1.
    constexpr char c_linkNameLetters[] = "RuDodUvAvo";

    // The second semaphore of the owner's lock is its maker's mark: its maker gives it the value
    // LockMark(its own start time, in clock ticks) once, when it makes the set, and nobody operates
    // on it after (a QSharedMemory takes the first one only), so that the set's last operator on it
    // and its value name the process that made it, with that process's start time.
    constexpr int c_lockSemaphores = 2;
    constexpr int c_lockMarkAt = 1;
    constexpr int LockMark(unsigned long long start) { return static_cast<int>(start % 32768); }

    // What one ReclaimStaleKeyFiles did.
    struct Reclaimed
    {
        int judged = 0;   // entries of the key files' name form looked at
        int files = 0;    // key files removed
        int objects = 0;  // System V semaphores and segments removed
        // Key files left because the object under their key is not proven the one their maker
        // made (another program's under a colliding key, Qt's lock under its own key file), and
        // the first of them (its path).
        int left = 0;
        std::string firstLeft;
    };

    // Removes from folder (the system's bytes) the key files of the plug-in's naming that a process
    // left when it ended without its release, with the System V object keyed by each. Of those names
    // only a regular file of the effective user is taken (a link is never followed), and only when:
    // - its maker is gone: the identity written in it names no process, or one started at another
    //   time; a file without one (Qt's, made at a detach) goes only when it has no object and has
    //   been unchanged for a minute (a key file is made a moment before its object);
    // - its object, if any, is proven the one its maker made, and is ours alone and unused: a
    //   segment whose creator is the maker, a lock that bears the maker's mark (c_lockMarkAt);
    //   owner and creator the effective user, mode 0600; a lock last operated by a process that is
    //   gone; a segment with nobody attached, whose last user is gone. An object that is not proven
    //   the maker's (a stranger's under a colliding key, anything under a file without a maker) is
    //   never removed, and its file stays with it: Reclaimed::left counts them. A live peer still
    //   attached leaves the file and its object as they are too.
    // At most 256 entries of the name form are judged per call; an entry that fails a step is
    // skipped. Logs nothing. A folder that cannot be read gives zero counts.
    Reclaimed ReclaimStaleKeyFiles(const std::string& folder);

    class OwnedSegment
    {
    public:
        // What Create does beyond the name it is given.
        struct Settings
        {
            // When a key file of the name is there already (made by another process, of this user
            // or another): false, the Create fails; true, it takes another name of the same form
            // (the name less its last digits, and a random 32-bit number in decimal: for the
            // plug-in's "RuDodUvAvo" and a tick count, "RuDodUvAvo" and a number), whose key files
            // it makes itself, up to 16 names within the time bound. Name() tells the one taken.
            bool otherNameWhenTaken = false;
            // Told, on the calling thread, what the owner's log should say although the Create
            // succeeds: a name passed over for another, and (once per process) key files of the
            // plug-in's naming that the reclaim left because it could not prove their objects
            // ours. May be empty.
            std::function<void(const std::wstring&)> notice;
        };

        // The semaphore and a segment of size bytes, attached; first, ReclaimStaleKeyFiles in the
        // temporary folder. Null, with the reason in error, when they cannot be made (an empty key,
        // a name whose key files are another's, no temporary folder to write into, every key taken
        // within the bound, ...); whatever was made is removed again then. The reasons that concern
        // a file name its path; what was tried is said.
        static std::unique_ptr<OwnedSegment> Create(const std::wstring& key, std::size_t size, std::wstring& error);
        static std::unique_ptr<OwnedSegment> Create(const std::wstring& key, std::size_t size, std::wstring& error,
                                                    const Settings& settings);

        // ReleaseName, then detaches.
        ~OwnedSegment();
        OwnedSegment(const OwnedSegment&) = delete;
        OwnedSegment& operator=(const OwnedSegment&) = delete;

        std::uint8_t* Data() const { return m_data; }
        std::size_t Size() const { return m_size; }
        // The name the segment was made under: the one given, or the one taken in its place.
        const std::wstring& Name() const { return m_name; }

        // Marks the segment for removal and removes its key file, the semaphore made here and the
        // semaphore's key file made here: nobody can attach by the name any more, and the system
        // removes the segment once the last process has detached, a peer that hangs attached and is
        // killed later included. Data() stays valid until destruction. Idempotent.
        void ReleaseName();

    private:
        // What one name's attempt came to: made, the name is another's (error says whose), or
        // another failure (error).
        enum class Outcome
        {
            Made,
            NameTaken,
            Failed,
        };

        explicit OwnedSegment(std::wstring name) : m_name(std::move(name)) {}
        Outcome Make(std::size_t size, const std::string& identity, unsigned long long start,
                     std::chrono::steady_clock::time_point deadline, std::wstring& error);

        const std::wstring m_name;
        KeyFiles m_files;
        bool m_madeSemaphoreFile = false;
        int m_semaphoreId = -1;  // -1 unless this object made the semaphore
        bool m_madeSegmentFile = false;
        int m_segmentId = -1;  // -1 once marked for removal
        std::uint8_t* m_data = nullptr;
        std::size_t m_size = 0;
    };

    // The client's view of a segment made under the name: attached by the segment's key file, as a
    // QSharedMemory of the name finds it (so to the same segment, an OwnedSegment or a
    // QSharedMemory's), and detached with shmdt alone. Unlike a QSharedMemory it takes no lock at
    // either end, so that neither can wait on another program: a lock made anew once the owner has
    // released the name gets a new key file, whose key may be a stranger's semaphore's (ftok keeps 16
    // bits of the inode), and one found under the owner's key may be a stranger's too. The lock
    // guards nothing here: it keeps a peer that leaves last from removing a segment its owner has
    // not mapped yet, and this side never removes a segment; its owner marks it for removal
    // (OwnedSegment::ReleaseName). (A QSharedMemory's segment, which its maker leaves to the last
    // one to detach, stays when this side is the last.) Makes no file and no object, removes none.
    class AttachedSegment
    {
    public:
        // Attached read-write; null, with the reason in error, when there is no segment of the name
        // (an empty key, no key file, no segment under its key) or it cannot be mapped.
        static std::unique_ptr<AttachedSegment> Attach(const std::wstring& key, std::wstring& error);

        // Detaches.
        ~AttachedSegment();
        AttachedSegment(const AttachedSegment&) = delete;
        AttachedSegment& operator=(const AttachedSegment&) = delete;

        std::uint8_t* Data() const { return m_data; }
        std::size_t Size() const { return m_size; }

    private:
        AttachedSegment(std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

        std::uint8_t* const m_data;
        const std::size_t m_size;
    };
}  // namespace QtSharedMemTransp
