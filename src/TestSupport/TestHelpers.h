#pragma once

// Small helpers that several test files share.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>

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
}  // namespace TestSupport
