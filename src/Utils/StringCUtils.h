#pragma once

#include <cstddef>

namespace Utils
{
    // Copies at most buffSize - 1 characters of `src` into `buff` and always terminates it. True
    // when the whole of `src` fitted with room to spare; false when the buffer was filled, which
    // includes a source of exactly buffSize - 1 characters. buffSize 0 is a hard assertion.
    bool CopyStringToBuffer(char* buff, const char* src, std::size_t buffSize);
    bool CopyStringToBuffer(wchar_t* buff, const wchar_t* src, std::size_t buffSize);
}  // namespace Utils
