/*
 * Turns minizip's file callbacks into calls on a QIODevice. The constructor fills the function
 * table and stores the object's own address as opaque; minizip passes that pointer back as the
 * first argument, and the static functions cast it to reach the device. Read and Write set
 * m_failed on a failed read or a short write and nothing clears it, so an early failure still
 * shows once the archive is finished.
 */
#include "Utils/ZipIoDevice.h"

#include <QIODevice>

namespace Utils
{
    namespace detail
    {
        ZipIoDevice::ZipIoDevice(QIODevice& device) : m_device(device), m_functions()
        {
            m_functions.zopen64_file = &ZipIoDevice::Open;
            m_functions.zread_file = &ZipIoDevice::Read;
            m_functions.zwrite_file = &ZipIoDevice::Write;
            m_functions.ztell64_file = &ZipIoDevice::Tell;
            m_functions.zseek64_file = &ZipIoDevice::Seek;
            m_functions.zclose_file = &ZipIoDevice::Close;
            m_functions.zerror_file = &ZipIoDevice::TestError;
            // The table now holds this object's address, so the object must stay in place for as
            // long as minizip uses the table; a copy would carry a table that points at the
            // original.
            m_functions.opaque = this;
        }

        voidpf ZipIoDevice::Open(voidpf opaque, const void*, int)
        {
            ZipIoDevice* self = static_cast<ZipIoDevice*>(opaque);
            // minizip takes null as a failed open and keeps any other value as its stream.
            return self->m_device.isOpen() ? self : nullptr;
        }

        uLong ZipIoDevice::Read(voidpf opaque, voidpf, void* buf, uLong size)
        {
            ZipIoDevice* self = static_cast<ZipIoDevice*>(opaque);
            const qint64 got = self->m_device.read(static_cast<char*>(buf), static_cast<qint64>(size));
            if (got < 0)
            {
                // Zero is also what the end of the data gives; the flag lets TestError tell the
                // two apart.
                self->m_failed = true;
                return 0;
            }
            return static_cast<uLong>(got);
        }

        uLong ZipIoDevice::Write(voidpf opaque, voidpf, const void* buf, uLong size)
        {
            ZipIoDevice* self = static_cast<ZipIoDevice*>(opaque);
            const qint64 put = self->m_device.write(static_cast<const char*>(buf), static_cast<qint64>(size));
            // A short write counts as a failure too: with size 100 and 60 bytes taken, the flag is
            // set and 60 is returned.
            if (put != static_cast<qint64>(size))
            {
                self->m_failed = true;
            }
            return put < 0 ? 0 : static_cast<uLong>(put);
        }

        ZPOS64_T ZipIoDevice::Tell(voidpf opaque, voidpf)
        {
            return static_cast<ZPOS64_T>(static_cast<ZipIoDevice*>(opaque)->m_device.pos());
        }

        long ZipIoDevice::Seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
        {
            ZipIoDevice* self = static_cast<ZipIoDevice*>(opaque);
            // minizip hands relative offsets over as unsigned values; they are two's complement.
            // Offsets come from the archive's bytes: a sum that overflows is a failed seek.
            const qint64 delta = static_cast<qint64>(offset);
            qint64 base = 0;
            switch (origin)
            {
                case ZLIB_FILEFUNC_SEEK_SET:
                    break;
                case ZLIB_FILEFUNC_SEEK_CUR:
                    base = self->m_device.pos();
                    break;
                case ZLIB_FILEFUNC_SEEK_END:
                    base = self->m_device.size();
                    break;
                default:
                    return -1;
            }
            // From position 100, an offset of 2^64 - 30 becomes delta -30 and target 70; a delta
            // of -130 would give -30, which is refused before the device is asked.
            qint64 target = 0;
            if (__builtin_add_overflow(base, delta, &target) || target < 0 || !self->m_device.seek(target))
            {
                return -1;
            }
            return 0;
        }

        int ZipIoDevice::Close(voidpf, voidpf) { return 0; }

        int ZipIoDevice::TestError(voidpf opaque, voidpf) { return static_cast<ZipIoDevice*>(opaque)->m_failed ? 1 : 0; }
    }  // namespace detail
}  // namespace Utils
