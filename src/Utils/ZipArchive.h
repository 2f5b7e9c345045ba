#pragma once

// Reading a zip archive entry by entry (minizip's unzip interface over a QFile).
//
//     Utils::ZipArchive zip(L"/path/pictures.zip");      // cursor on entry 0
//     for (; !zip.Eof(); zip.Next())
//     {
//         Utils::ZipItemBase& item = zip.Current();
//         std::vector<std::uint8_t> buff;
//         while (!item.Read(buff, 65536)) { /* use buff */ }
//     }
//     zip.Close();                                       // reports a failure to close
//
// The cursor only steps forward from entry 0 (First, Next); minizip's own current entry moves with
// it. The item of an entry is made when the cursor first reaches it and lives until the archive is
// closed or destroyed; a second pass reuses it. Only the item under the cursor can be read, and
// reading it from its start again takes FileBeginRead.
//
// Bytes of the archive are outside input: every fault in them is a ZipException (a CRC mismatch
// of an entry read to its end is ZipExceptionBadCRC, data that ends before the entry's declared
// size is ZipExceptionGeneral on the read that finds the end), never a hard assertion. The entry count the
// archive claims allocates nothing; it only bounds the cursor. Names are limited to 1023 bytes: a
// longer one is ZipExceptionGeneral when the cursor reaches its entry.
//
// An archive and its items belong to one thread. Not copyable.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ManagedList.h"

namespace Utils
{
    // One entry of an archive as its readers see it.
    class ZipItemBase
    {
    public:
        ZipItemBase(std::string name, std::uint64_t unpackedSize, std::uint64_t packedSize, bool nameIsUtf8);
        ZipItemBase(const ZipItemBase&) = delete;
        ZipItemBase& operator=(const ZipItemBase&) = delete;

        // Rewinds: the next FileRead starts at the entry's first byte. An open read is closed first
        // (which checks the CRC when the read had reached the end).
        virtual void FileBeginRead() = 0;
        // Reads up to `size` (> 0) bytes into `buffer`, opening the entry first when needed. Returns
        // true, with got 0, once the end of the entry is reached; the read is then closed and a
        // rewind is needed before the next one.
        virtual bool FileRead(void* buffer, std::int32_t size, std::int32_t& got) = 0;
        virtual ~ZipItemBase();

        // FileRead into `buff`, sized to what came. maxBytes < 1 is a hard assertion.
        bool Read(std::vector<std::uint8_t>& buff, std::int32_t maxBytes);

        // The name exactly as stored (up to an embedded NUL), not decoded.
        const std::string& Name() const { return m_name; }
        std::uint64_t UnpackedSize() const { return m_unpackedSize; }
        std::uint64_t PackedSize() const { return m_packedSize; }
        // The entry sets the language-encoding flag: its name is UTF-8.
        bool NameIsUtf8() const { return m_nameIsUtf8; }

    private:
        const std::string m_name;
        const std::uint64_t m_unpackedSize;
        const std::uint64_t m_packedSize;
        const bool m_nameIsUtf8;
    };

    class ZipArchive
    {
    public:
        class ZipException : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };
        // The file is missing, unreadable or no zip archive.
        class ZipExceptionFileOpen : public ZipException
        {
        public:
            using ZipException::ZipException;
        };
        // Any other fault of the archive or misuse of the cursor.
        class ZipExceptionGeneral : public ZipException
        {
        public:
            using ZipException::ZipException;
        };
        // An entry read to its end does not match its CRC-32.
        class ZipExceptionBadCRC : public ZipException
        {
        public:
            using ZipException::ZipException;
        };

        class ZipItem : public ZipItemBase
        {
        public:
            enum State
            {
                stFocused = 0,       // the cursor is on the item, no read is open
                stFileRead = 1,      // the entry is open for reading
                stFileReadDone = 2,  // the read has been closed; FileBeginRead before reading again
                stUnfocused = 3,     // the cursor is elsewhere
            };

            ZipItem(std::string name, std::uint64_t unpackedSize, std::uint64_t packedSize, bool nameIsUtf8,
                    ZipArchive& archive);

            void FileBeginRead() override;
            bool FileRead(void* buffer, std::int32_t size, std::int32_t& got) override;

            // Driven by the archive as the cursor comes back to the item and moves on.
            void FocusEnter();
            void FocusLeave();
            void CloseFile();

            State GetState() const { return m_state; }

        private:
            ZipArchive& m_archive;
            State m_state = stFocused;
            std::uint64_t m_readBytes = 0;  // since the entry was opened for this read
        };

        // Opens the archive and puts the cursor on entry 0. ZipExceptionFileOpen when the file
        // cannot be opened as a zip archive; ZipExceptionGeneral when it holds no entry or claims
        // more than 2^31 - 1.
        explicit ZipArchive(const std::wstring& path);
        // Closes quietly; Close reports what goes wrong.
        ~ZipArchive();
        ZipArchive(const ZipArchive&) = delete;
        ZipArchive& operator=(const ZipArchive&) = delete;

        // Deletes the items and closes the archive; ZipExceptionGeneral when minizip reports a
        // failure. Nothing may be used after it.
        void Close();

        // Back to entry 0 (the item under the cursor loses focus first).
        void First();
        // One entry on; false once the cursor has passed the last entry (and on every later call).
        // After a failure of First or Next the cursor is nowhere (Eof) and only First goes on: Next
        // is then ZipExceptionGeneral.
        bool Next();
        bool Eof() const { return !PosIsOK(m_currentIndex); }
        bool PosIsOK(std::int32_t index) const { return index >= 0 && index < m_count; }
        // The item under the cursor; ZipExceptionGeneral when the cursor is outside the entries.
        ZipItemBase& Current();
        // The item of an entry the cursor has reached; any other index is a hard assertion.
        ZipItem& Item(std::int32_t index);
        // From entry 0, the first entry whose name equals `name` ignoring the case of ASCII
        // letters; false, with the cursor past the end, when there is none.
        bool SetCurrent(const std::string& name);

        void FocusEnter(std::int32_t index);
        void FocusLeave(std::int32_t index);

        // The entry count the archive claims.
        std::int32_t Count() const { return m_count; }

        static const std::size_t c_maxNameBytes = 1023;

    private:
        class ZipHandle;
        friend class ZipItem;

        void* Handle() const;

        std::unique_ptr<ZipHandle> m_handle;
        std::int32_t m_currentIndex = -1;
        std::int32_t m_count = 0;
        ManagedList<ZipItem> m_items;
    };
}  // namespace Utils
