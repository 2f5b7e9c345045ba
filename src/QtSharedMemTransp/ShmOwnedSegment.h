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
//     segment->ReleaseName();                  // nobody attaches any more; the system removes the
//                                              // segment once the last process has detached
//     segment.reset();                         // detached; the lock semaphore and its key file go
//
// What a QSharedMemory of the same name does (Qt 5, System V): key files in the temporary folder,
// "qipc_sharedmemory_<name>" for the segment and "qipc_systemsem_<name>" for the semaphore (<name>:
// the ASCII letters of the key, then the hex SHA-1 of its UTF-8 bytes), each made with O_EXCL and
// mode 0640 and keyed with ftok(file, 'Q'); the semaphore (one, value 1) and the segment made
// exclusively with mode 0600. Whoever makes a key file or a semaphore removes it when done: here
// the owner, whatever way it ends; the peer, which only opens them, removes nothing.
//
// Thread-safety: none; one owner, any thread.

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

    class OwnedSegment
    {
    public:
        // The semaphore and a segment of size bytes, attached. Null, with the reason in error, when
        // they cannot be made (an empty key, a segment of that name exists, no temporary folder to
        // write into, ...); whatever was made is removed again then.
        static std::unique_ptr<OwnedSegment> Create(const std::wstring& key, std::size_t size, std::wstring& error);

        // ReleaseName, then detaches and removes the semaphore and the key files it made.
        ~OwnedSegment();
        OwnedSegment(const OwnedSegment&) = delete;
        OwnedSegment& operator=(const OwnedSegment&) = delete;

        std::uint8_t* Data() const { return m_data; }
        std::size_t Size() const { return m_size; }

        // Marks the segment for removal and removes its key file: nobody can attach by the name any
        // more, and the system removes the segment once the last process has detached, a peer that
        // hangs attached and is killed later included. Idempotent.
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
}  // namespace QtSharedMemTransp
