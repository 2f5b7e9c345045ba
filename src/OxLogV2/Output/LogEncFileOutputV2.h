#pragma once

// The scrambled log file output and its unscrambler.
//
// A scrambled file: "LOGZ", the format word 0x2010AB01 (big-endian), then the body. The body's
// plain form is every text the output received as UTF-8 followed by "\r\n"; each body byte is
// that byte XOR the next byte of one keystream that runs from the first body byte to the end of
// the file: the top 8 bits of successive outputs of MT19937 seeded with the scramble seed.
// Scrambling keeps logs from casual reading; it is not encryption.
//
// The entries "LogDecr" (one file) and "LogDecrPath" (every "*.log" file of a folder) write the
// unscrambled copy <stem>_dc.log beside each input. Their argument is the name's bytes as given,
// not decoded through the locale.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "OxLogV2/Output/LogFileOutputV2.h"

namespace OxLogV2
{
    // The keystream seed of new outputs and unscramblers, process-wide. The writer and the
    // unscrambler of a file must use the same value. Set it before outputs are created (start-up);
    // any thread.
    constexpr std::uint32_t c_defaultLogScrambleSeed = 0x6C0F5EEDu;
    void SetLogScrambleSeed(std::uint32_t seed);
    std::uint32_t LogScrambleSeed();

    // A scrambled output; the path chooses the file as for CreateLogFileOutput. Throws
    // RUV::Exception "Can't open file <name>" or "Bad header size".
    FileOutputRes CreateLogEncFileOutput(const std::wstring& path);

    // Unscrambles `in` into `out` (UTF-8 with a byte-order mark). Empty on success, otherwise
    // "Can't open input file", "Bad size", "Bad header", "Bad version", "Can't open output file",
    // "Can't write BOM to output file" or "Error write block" (out may then hold part of the text).
    // Both must be regular files ("Can't open ..." for a FIFO, a device or a folder); out is never
    // opened through a link and a new out is owner-only (0600), like the log itself. Reads in
    // fixed blocks: memory does not grow with the file. A cut body gives the text up to the cut.
    std::string DecryptLogFile(const boost::filesystem::path& in, const boost::filesystem::path& out);
}  // namespace OxLogV2
