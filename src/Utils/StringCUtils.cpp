#include "Utils/StringCUtils.h"

#include <algorithm>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace
    {
        // strncpy of buffSize - 1 characters, then the terminator when the buffer was filled.
        template <class TChar>
        bool CopyToBuffer(TChar* buff, const TChar* src, std::size_t buffSize)
        {
            const std::size_t room = buffSize - 1;
            std::size_t i = 0;
            for (; i < room && src[i] != 0; ++i)
            {
                buff[i] = src[i];
            }
            std::fill(buff + i, buff + room, TChar(0));
            if (i < room)
            {
                return true;
            }
            buff[room] = 0;
            return false;
        }
    }  // namespace

    bool CopyStringToBuffer(char* buff, const char* src, std::size_t buffSize)
    {
        RUV_ASSERT(buffSize >= 1);
        return CopyToBuffer(buff, src, buffSize);
    }

    bool CopyStringToBuffer(wchar_t* buff, const wchar_t* src, std::size_t buffSize)
    {
        RUV_ASSERT(buffSize >= 1);
        return CopyToBuffer(buff, src, buffSize);
    }
}  // namespace Utils
