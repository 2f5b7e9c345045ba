#pragma once

// minizip's file functions over a Qt device, for the zip reader (a QFile) and writer (a QSaveFile):
// Qt opens files without handing them to child processes and encodes file names itself, and the
// writer's QSaveFile replaces the archive only once it is complete.
//
// The owner opens the device before handing the functions to minizip and closes it afterwards:
// minizip's open only hands the device over (any name it passes is ignored) and its close does
// nothing. Internal to the zip reader and writer; one device per minizip handle, one thread.

#include <ioapi.h>

class QIODevice;

namespace Utils
{
    namespace detail
    {
        class ZipIoDevice
        {
        public:
            explicit ZipIoDevice(QIODevice& device);
            ZipIoDevice(const ZipIoDevice&) = delete;
            ZipIoDevice& operator=(const ZipIoDevice&) = delete;

            // For unzOpen2_64 and zipOpen2_64; valid while this object lives.
            zlib_filefunc64_def* Functions() { return &m_functions; }

            // A read, write or seek of the device failed.
            bool Failed() const { return m_failed; }

        private:
            static voidpf Open(voidpf opaque, const void* filename, int mode);
            static uLong Read(voidpf opaque, voidpf stream, void* buf, uLong size);
            static uLong Write(voidpf opaque, voidpf stream, const void* buf, uLong size);
            static ZPOS64_T Tell(voidpf opaque, voidpf stream);
            static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
            static int Close(voidpf opaque, voidpf stream);
            static int TestError(voidpf opaque, voidpf stream);

            QIODevice& m_device;
            zlib_filefunc64_def m_functions;
            bool m_failed = false;
        };
    }  // namespace detail
}  // namespace Utils
