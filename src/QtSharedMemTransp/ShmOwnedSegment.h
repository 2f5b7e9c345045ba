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
// What a process that ends without its release leaves (killed, or _exit) is reclaimed by a later
// Create of any process of ours: the key files this side makes say who made them ("pid <pid> start
// <start time>", the start time in clock ticks as /proc/<pid>/stat gives it), so that a file whose
// maker is gone is told from one of a live session, or of a session whose Create is under way.
//
// Thread-safety: none; one owner, any thread (AttachedSegment too). ReclaimStaleKeyFiles: any
// thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

    // What one ReclaimStaleKeyFiles did.
    struct Reclaimed
    {
        int judged = 0;   // entries of the key files' name form looked at
        int files = 0;    // key files removed
        int objects = 0;  // System V semaphores and segments removed
    };

    // Removes from folder (the system's bytes) the key files of the plug-in's naming that a process
    // left when it ended without its release, with the System V object keyed by each. Of those names
    // only a regular file of the effective user is taken (a link is never followed), and only when:
    // - its maker is gone: the identity written in it names no process, or one started at another
    //   time; a file without one (Qt's, made at a detach) is judged by its object alone, and when it
    //   has none it must also be unchanged for a minute (a key file is made a moment before its
    //   object);
    // - its object, if any, is ours alone: owner and creator the effective user, mode 0600; a
    //   semaphore last operated by a process that is gone; a segment with nobody attached, whose
    //   creator and last user are gone. Anything else (a stranger's object under a colliding key, a
    //   live peer still attached) leaves the file and its object as they are.
    // At most 256 entries of the name form are judged per call; an entry that fails a step is
    // skipped. Logs nothing. A folder that cannot be read gives zero counts.
    Reclaimed ReclaimStaleKeyFiles(const std::string& folder);

    class OwnedSegment
    {
    public:
        // The semaphore and a segment of size bytes, attached; first, ReclaimStaleKeyFiles in the
        // temporary folder. Null, with the reason in error, when they cannot be made (an empty key,
        // a segment of that name exists, no temporary folder to write into, ...); whatever was made
        // is removed again then.
        static std::unique_ptr<OwnedSegment> Create(const std::wstring& key, std::size_t size, std::wstring& error);

        // ReleaseName, then detaches.
        ~OwnedSegment();
        OwnedSegment(const OwnedSegment&) = delete;
        OwnedSegment& operator=(const OwnedSegment&) = delete;

        std::uint8_t* Data() const { return m_data; }
        std::size_t Size() const { return m_size; }

        // Marks the segment for removal and removes its key file, the semaphore made here and the
        // semaphore's key file made here: nobody can attach by the name any more, and the system
        // removes the segment once the last process has detached, a peer that hangs attached and is
        // killed later included. Data() stays valid until destruction. Idempotent.
        void ReleaseName();

    private:
        OwnedSegment() = default;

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
