#pragma once

// Files and archive bytes for the zip tests: writing and reading whole files, listing a folder, and
// patching archives written by ZipMake into the hostile shapes a reader must survive.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/crc.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <QString>

#include "TestSupport/DebugLogCapture.h"
#include "Utils/ZipMake.h"

namespace ZipTestFiles
{
    namespace fs = boost::filesystem;
    using Bytes = std::string;
    // (entry name, content); a name ending in "/" makes a folder entry.
    using Entries = std::vector<std::pair<std::wstring, Bytes>>;

    inline void WriteFile(const fs::path& path, const Bytes& bytes)
    {
        fs::create_directories(path.parent_path());
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    inline Bytes ReadFile(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every path below `dir` (folders, files and links), relative to it.
    inline std::set<std::string> ListTree(const fs::path& dir)
    {
        std::set<std::string> found;
        if (!fs::exists(dir))
        {
            return found;
        }
        for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        {
            found.insert(it->path().lexically_relative(dir).generic_string());
        }
        return found;
    }

    // An archive of the entries, in order, written by ZipMake from files numbered 0, 1, ... in
    // `srcDir`.
    inline void MakeArchive(const fs::path& archive, const fs::path& srcDir, const Entries& entries)
    {
        std::vector<fs::path> files;
        Utils::ZipNameMap names;
        for (const auto& entry : entries)
        {
            const fs::path file = srcDir / std::to_string(files.size());
            WriteFile(file, entry.second);
            files.push_back(file);
            names[file] = entry.first;
        }
        Utils::ZipMake(archive, files, fs::path(), names);
    }

    inline QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

    inline std::uint32_t Get32(const Bytes& b, std::size_t at)
    {
        return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
               static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
    }

    inline void Put(Bytes& b, std::size_t at, std::uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
        {
            b[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        }
    }

    inline Bytes Le(std::uint64_t value, int bytes)
    {
        Bytes b(static_cast<std::size_t>(bytes), '\0');
        Put(b, 0, value, bytes);
        return b;
    }

    // Replaces every occurrence of `from` (an entry name as ZipMake wrote it, in the local header
    // and the central directory) by `to` of the same length.
    inline Bytes ReplaceName(Bytes archive, const Bytes& from, const Bytes& to)
    {
        for (std::size_t at = archive.find(from); at != Bytes::npos; at = archive.find(from, at + to.size()))
        {
            archive.replace(at, from.size(), to);
        }
        return archive;
    }

    // The writer logs to the debug log; its tests check the lines.
    using TestSupport::DebugLogCapture;

    // Offset of the classic end-of-central-directory record (the archive has no comment).
    inline std::size_t EndRecord(const Bytes& archive) { return archive.size() - 22; }

    inline std::uint32_t Crc32(const Bytes& bytes)
    {
        boost::crc_32_type crc;
        crc.process_bytes(bytes.data(), bytes.size());
        return crc.checksum();
    }

    // The first entry's CRC-32 and sizes, set alike in its local header and its central directory
    // record (readers compare the two).
    inline Bytes SetFirstEntryFields(Bytes zip, std::uint32_t crc, std::uint32_t packedSize, std::uint32_t unpackedSize)
    {
        const std::size_t central = zip.find("PK\x01\x02");
        for (const std::size_t crcAt : {std::size_t(14), central + 16})
        {
            Put(zip, crcAt, crc, 4);
            Put(zip, crcAt + 4, packedSize, 4);
            Put(zip, crcAt + 8, unpackedSize, 4);
        }
        return zip;
    }

    // An archive of one entry "f" whose data is `stored` as is (no compression), with `crc` and
    // `unpackedSize` declared.
    inline Bytes StoredArchive(const Bytes& stored, std::uint32_t crc, std::uint32_t unpackedSize)
    {
        const Bytes sizes = Le(crc, 4) + Le(stored.size(), 4) + Le(unpackedSize, 4);
        const Bytes local = Le(0x04034b50, 4) + Le(10, 2) /* version needed */ + Le(0, 2) /* flags */ +
                            Le(0, 2) /* stored */ + Le(0, 4) /* time, date */ + sizes + Le(1, 2) /* name length */ +
                            Le(0, 2) /* extra length */ + "f";
        const Bytes central = Le(0x02014b50, 4) + Le(0x031E, 2) /* made by */ + Le(10, 2) + Le(0, 2) + Le(0, 2) +
                              Le(0, 4) + sizes + Le(1, 2) + Le(0, 2) + Le(0, 2) /* comment length */ +
                              Le(0, 2) /* disk */ + Le(0, 2) + Le(0, 4) /* attributes */ +
                              Le(0, 4) /* local header offset */ + "f";
        const std::size_t centralAt = local.size() + stored.size();
        const Bytes end = Le(0x06054b50, 4) + Le(0, 2) + Le(0, 2) + Le(1, 2) + Le(1, 2) + Le(central.size(), 4) +
                          Le(centralAt, 4) + Le(0, 2);
        return local + stored + central + end;
    }

    // Archives of one entry "f" that declares all of `content` (its size and CRC-32) while its data
    // yields only the first half, by each way data can end early, named by that way. `scratch` is a
    // folder for the writer's files.
    inline std::vector<std::pair<std::string, Bytes>> ShortEntryArchives(const fs::path& scratch, const Bytes& content)
    {
        const Bytes half = content.substr(0, content.size() / 2);
        const std::uint32_t size = static_cast<std::uint32_t>(content.size());
        MakeArchive(scratch / "half.zip", scratch / "half", {{L"f", half}});
        const Bytes halfZip = ReadFile(scratch / "half.zip");
        MakeArchive(scratch / "whole.zip", scratch / "whole", {{L"f", content}});
        const Bytes wholeZip = ReadFile(scratch / "whole.zip");
        const std::uint32_t wholePacked = Get32(wholeZip, 18);
        return {
            {"a deflate stream that finishes early", SetFirstEntryFields(halfZip, Crc32(content), Get32(halfZip, 18), size)},
            {"a deflate stream cut in the middle", SetFirstEntryFields(wholeZip, Crc32(content), wholePacked / 2, size)},
            {"stored bytes that run out", StoredArchive(half, Crc32(content), size)},
        };
    }
}  // namespace ZipTestFiles
