#pragma once

// Byte-exact whole-file reads and writes, and gzip members in memory. Narrow strings are bytes
// here. No state; any thread.

#include <string>

namespace Utils
{
    // The whole content; empty when the file cannot be opened.
    std::string StringWithContentsOfFile(const std::string& fileName);
    // Creates or truncates the file and writes the bytes; false when it cannot be opened or the
    // stream is in error after the write and the close.
    bool StringToFile(const std::string& fileName, const std::string& text);

    // One gzip member of data (window 32 KiB, memory level 9, default strategy). Throws
    // std::runtime_error "deflateInit2 failed while compressing." (a level outside -1 to 9) or
    // "Exception during zlib compression: (<code>) <zlib message>".
    std::string compress_gzip(const std::string& data, int level);
    // The content of the first gzip member (zlib or raw streams are refused); bytes after it are
    // ignored. Throws std::runtime_error "inflateInit2 failed while decompressing." or
    // "Exception during zlib decompression: (<code>) <zlib message>" (-5 for a cut input, -3 for a
    // corrupt one); the partial output is dropped.
    std::string decompress_gzip(const std::string& data);
}  // namespace Utils
