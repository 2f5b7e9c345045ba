#include "Utils/ZipArchive.h"

#include <limits>

#include <QFile>
#include <QString>

#include <unzip.h>

#include "Utils/StringUtils.h"
#include "Utils/ZipIoDevice.h"

namespace Utils
{
    namespace
    {
        template <class T>
        [[noreturn]] void ThrowZipRead(const RUV::CppLocation& location)
        {
            // The message is the class's name, as for every error of the reader.
            const wchar_t* name = std::is_same<T, ZipArchive::ZipExceptionFileOpen>::value ? L"ZipExceptionFileOpen"
                                  : std::is_same<T, ZipArchive::ZipExceptionBadCRC>::value ? L"ZipExceptionBadCRC"
                                                                                            : L"ZipExceptionGeneral";
            RUV::DoException<T>(name, location);
        }

        // The language-encoding flag of an entry: its name and comment are UTF-8.
        const uLong c_utf8NameFlag = 1u << 11;
    }  // namespace

    // ---- ZipItemBase ----

    ZipItemBase::ZipItemBase(std::string name, std::uint64_t unpackedSize, std::uint64_t packedSize, bool nameIsUtf8)
        : m_name(std::move(name)), m_unpackedSize(unpackedSize), m_packedSize(packedSize), m_nameIsUtf8(nameIsUtf8)
    {
    }

    ZipItemBase::~ZipItemBase() = default;

    bool ZipItemBase::Read(std::vector<std::uint8_t>& buff, std::int32_t maxBytes)
    {
        RUV_ASSERT(maxBytes > 0);
        buff.resize(static_cast<std::size_t>(maxBytes));
        std::int32_t got = 0;
        const bool end = FileRead(buff.data(), maxBytes, got);
        buff.resize(static_cast<std::size_t>(got));
        return end;
    }

    // ---- ZipHandle ----

    // Owns the file and minizip's handle on it; the file is opened through Qt (close-on-exec, Qt's
    // file-name encoding) and handed to minizip through its file functions.
    class ZipArchive::ZipHandle
    {
    public:
        explicit ZipHandle(const std::wstring& path) : m_file(QString::fromStdWString(path)), m_io(m_file)
        {
            if (!m_file.open(QIODevice::ReadOnly))
            {
                ThrowZipRead<ZipExceptionFileOpen>(RUV_LOCATION);
            }
            m_h = unzOpen2_64("", m_io.Functions());
            if (m_h == nullptr)
            {
                ThrowZipRead<ZipExceptionFileOpen>(RUV_LOCATION);
            }
        }

        ~ZipHandle()
        {
            if (m_h != nullptr)
            {
                unzClose(m_h);
            }
        }

        ZipHandle(const ZipHandle&) = delete;
        ZipHandle& operator=(const ZipHandle&) = delete;

        void Close()
        {
            unzFile h = m_h;
            m_h = nullptr;
            const int err = unzClose(h);
            m_file.close();
            if (err != UNZ_OK)
            {
                ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
            }
        }

        unzFile Get() const { return m_h; }

    private:
        QFile m_file;
        detail::ZipIoDevice m_io;
        unzFile m_h = nullptr;
    };

    // ---- ZipItem ----

    ZipArchive::ZipItem::ZipItem(std::string name, std::uint64_t unpackedSize, std::uint64_t packedSize,
                                 bool nameIsUtf8, ZipArchive& archive)
        : ZipItemBase(std::move(name), unpackedSize, packedSize, nameIsUtf8), m_archive(archive)
    {
    }

    void ZipArchive::ZipItem::FileBeginRead()
    {
        RUV_ASSERT(m_state != stUnfocused);
        if (m_state == stFileRead)
        {
            CloseFile();
        }
        m_state = stFocused;
    }

    bool ZipArchive::ZipItem::FileRead(void* buffer, std::int32_t size, std::int32_t& got)
    {
        RUV_ASSERT(m_state != stUnfocused);
        RUV_ASSERT(m_state != stFileReadDone);
        RUV_ASSERT(size > 0);
        got = 0;
        if (m_state == stFocused)
        {
            if (unzOpenCurrentFile(m_archive.Handle()) != UNZ_OK)
            {
                ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
            }
            m_state = stFileRead;
            m_readBytes = 0;
        }
        const int n = unzReadCurrentFile(m_archive.Handle(), buffer, static_cast<unsigned>(size));
        if (n > 0)
        {
            got = n;
            m_readBytes += static_cast<std::uint64_t>(n);
            return false;
        }
        CloseFile();
        // minizip compares the CRC only once the declared size has been read: data that ends early
        // (a deflate stream that finishes, stored bytes that run out) would otherwise pass as a
        // shorter entry.
        if (n < 0 || m_readBytes != UnpackedSize())
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        return true;
    }

    void ZipArchive::ZipItem::FocusEnter()
    {
        RUV_ASSERT(m_state == stUnfocused);
        m_state = stFocused;
    }

    void ZipArchive::ZipItem::FocusLeave()
    {
        RUV_ASSERT(m_state != stUnfocused);
        if (m_state == stFileRead)
        {
            CloseFile();
        }
        m_state = stUnfocused;
    }

    void ZipArchive::ZipItem::CloseFile()
    {
        m_state = stFileReadDone;
        const int res = unzCloseCurrentFile(m_archive.Handle());
        if (res == UNZ_CRCERROR)
        {
            ThrowZipRead<ZipExceptionBadCRC>(RUV_LOCATION);
        }
        if (res != UNZ_OK)
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
    }

    // ---- ZipArchive ----

    ZipArchive::ZipArchive(const std::wstring& path)
        : m_handle(std::make_unique<ZipHandle>(path)), m_items(true, false)
    {
        unz_global_info64 info;
        if (unzGetGlobalInfo64(m_handle->Get(), &info) != UNZ_OK)
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        // The count is the archive's claim: it bounds the cursor and allocates nothing, since
        // items are made as the cursor reaches their entries.
        if (info.number_entry < 1 ||
            info.number_entry > static_cast<ZPOS64_T>(std::numeric_limits<std::int32_t>::max()))
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        m_count = static_cast<std::int32_t>(info.number_entry);
        First();
    }

    ZipArchive::~ZipArchive()
    {
        // Items first: they refer to the archive. Closing the handle also ends an open read.
        m_items.Resize(0);
        m_handle.reset();
    }

    void ZipArchive::Close()
    {
        RUV_ASSERT(m_handle);
        m_items.Resize(0);
        m_currentIndex = -1;
        const std::unique_ptr<ZipHandle> handle = std::move(m_handle);
        handle->Close();
    }

    void* ZipArchive::Handle() const
    {
        RUV_ASSERT(m_handle);
        return m_handle->Get();
    }

    void ZipArchive::First()
    {
        FocusLeave(m_currentIndex);
        // Until an entry is focused the cursor is nowhere, so that a failure leaves Eof true.
        m_currentIndex = -1;
        if (unzGoToFirstFile(Handle()) != UNZ_OK)
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        FocusEnter(0);
    }

    bool ZipArchive::Next()
    {
        if (m_currentIndex < 0)
        {
            // After a failure minizip's current entry is unknown: only First starts again.
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        FocusLeave(m_currentIndex);
        // Past the end the cursor stays where it is.
        const std::int32_t next = m_currentIndex < m_count ? m_currentIndex + 1 : m_currentIndex;
        m_currentIndex = -1;
        const int res = unzGoToNextFile(Handle());
        if (PosIsOK(next))
        {
            if (res != UNZ_OK)
            {
                ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
            }
            FocusEnter(next);
            return true;
        }
        m_currentIndex = next;
        if (res == UNZ_OK)
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        return false;
    }

    ZipItemBase& ZipArchive::Current()
    {
        if (!PosIsOK(m_currentIndex))
        {
            ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
        }
        return Item(m_currentIndex);
    }

    ZipArchive::ZipItem& ZipArchive::Item(std::int32_t index)
    {
        RUV_ASSERT(index >= 0);
        return *m_items[static_cast<std::size_t>(index)];
    }

    bool ZipArchive::SetCurrent(const std::string& name)
    {
        First();
        const std::string wanted = StringUpCase(name);
        while (PosIsOK(m_currentIndex))
        {
            if (StringUpCase(Current().Name()) == wanted)
            {
                return true;
            }
            Next();
        }
        return false;
    }

    void ZipArchive::FocusEnter(std::int32_t index)
    {
        if (PosIsOK(index))
        {
            const std::size_t slot = static_cast<std::size_t>(index);
            if (slot < m_items.Size())
            {
                m_items[slot]->FocusEnter();
            }
            else
            {
                // The cursor never jumps, so the entry is the one after the last item made.
                RUV_ASSERT(slot == m_items.Size());
                unz_file_info64 info;
                char name[c_maxNameBytes + 1];
                if (unzGetCurrentFileInfo64(Handle(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
                    info.size_filename > c_maxNameBytes)
                {
                    ThrowZipRead<ZipExceptionGeneral>(RUV_LOCATION);
                }
                // The stored length, cut at an embedded NUL.
                std::string stored(name, info.size_filename);
                stored.resize(stored.find('\0') == std::string::npos ? stored.size() : stored.find('\0'));
                m_items.Add(new ZipItem(std::move(stored), info.uncompressed_size, info.compressed_size,
                                        (info.flag & c_utf8NameFlag) != 0, *this));
            }
        }
        m_currentIndex = index;
    }

    void ZipArchive::FocusLeave(std::int32_t index)
    {
        if (PosIsOK(index) && static_cast<std::size_t>(index) < m_items.Size())
        {
            m_items[static_cast<std::size_t>(index)]->FocusLeave();
        }
    }
}  // namespace Utils
