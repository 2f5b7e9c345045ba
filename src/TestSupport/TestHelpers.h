#pragma once

// Small helpers that several test files share.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Utils/ArgStringList.h"

namespace TestSupport
{
    // The wait time that means "no limit" to the waits of the thread utilities.
    constexpr std::uint32_t c_noTimeLimit = 0xFFFFFFFFu;

    // Writes the bytes as the whole file.
    inline void WriteFile(const boost::filesystem::path& path, const std::string& content)
    {
        std::ofstream(path.string(), std::ios::binary) << content;
    }

    inline Utils::ArgStringList Args(std::initializer_list<const char*> items)
    {
        Utils::ArgStringList list;
        for (const char* item : items)
        {
            list.push_back(item);
        }
        return list;
    }

    // A pattern for the standard-error text of a hard assertion with the message, up to the thread.
    inline std::string AssertionText(const std::string& message)
    {
        return "Aborted!.*\n>>>\n" + message + "\n<<<\nRUV::Assertion in thread ";
    }

    // A regular expression that matches the text literally, for AssertionText of a condition such
    // as "p.Size() == n".
    inline std::string RegexLiteral(const std::string& text)
    {
        std::string out;
        for (char c : text)
        {
            if (std::string("()[]{}.*+?|^$\\").find(c) != std::string::npos)
            {
                out += '\\';
            }
            out += c;
        }
        return out;
    }

    // The ways to cut a stream of `size` bytes that a decoder test feeds it in, each as the offsets
    // where a new piece starts: whole (no cut), in two at every point, and one byte per piece.
    inline std::vector<std::vector<std::size_t>> EverySplit(std::size_t size)
    {
        std::vector<std::vector<std::size_t>> splits = {{}};
        std::vector<std::size_t> each;
        for (std::size_t i = 1; i < size; ++i)
        {
            each.push_back(i);
            splits.push_back({i});
        }
        splits.push_back(each);
        return splits;
    }

    // How a test names one split of EverySplit in its failure messages.
    inline std::string SplitName(const std::vector<std::size_t>& cuts)
    {
        return cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : std::to_string(cuts.size() + 1) + " pieces";
    }
}  // namespace TestSupport
