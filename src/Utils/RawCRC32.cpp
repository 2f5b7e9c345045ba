#include "Utils/RawCRC32.h"

#include <zlib.h>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    std::uint32_t UpdateCRC32(const void* pData, int length, std::uint32_t crc, bool final)
    {
        if (length > 0)
        {
            // zlib's crc32 would read a null buffer as a request for its initial value and return 0.
            RUV_ASSERT(pData != nullptr);
            // zlib's routine is the same CRC, faster than a byte-wise table; it takes and returns
            // the finalised form of the register.
            crc = ~static_cast<std::uint32_t>(
                crc32_z(~crc, static_cast<const Bytef*>(pData), static_cast<z_size_t>(length)));
        }
        return final ? ~crc : crc;
    }

    void TestRawCrc32()
    {
        unsigned char data[32];
        for (unsigned i = 0; i < sizeof(data); ++i)
        {
            data[i] = static_cast<unsigned char>(i);
        }
        const std::uint32_t rawCrc = UpdateCRC32(data, sizeof(data), 0xFFFFFFFF, true);
        if (rawCrc != 0x91267e8a)
        {
            RUV::DoException<RUV::TutException>(L"rawCrc == 0x91267e8a", RUV_LOCATION);
        }
    }
}  // namespace Utils
