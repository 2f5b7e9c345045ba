#pragma once

// Files and archive bytes for the zip tests: writing and reading whole files, listing a folder, and
// patching archives written by ZipMake into the hostile shapes a reader must survive.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <QString>

#include "Utils/DebugLogFile.h"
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

    // What the process wrote to the start-up debug log since the first call. The writer logs there;
    // a test program has no executable record for the log file's name, so every test that writes
    // an archive takes the log over first.
    class DebugLogCapture
    {
    public:
        static DebugLogCapture& Inst()
        {
            static DebugLogCapture s_capture;
            return s_capture;
        }

        std::wstring Text()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_text;
        }

    private:
        DebugLogCapture()
        {
            Utils::DebugLogFile::SetRedirect([this](const std::wstring& text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text += text;
            });
        }

        std::mutex m_mutex;
        std::wstring m_text;
    };

    // Offset of the classic end-of-central-directory record (the archive has no comment).
    inline std::size_t EndRecord(const Bytes& archive) { return archive.size() - 22; }
}  // namespace ZipTestFiles
