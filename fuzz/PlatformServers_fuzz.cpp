// The platform-server list of config.ini's "PlatformServer" (or of the brand file):
// "name = address" or "address" records separated by ";".
//
// Input: the list text.
//
// Oracles besides the sanitizers: only the RUV exception family leaves the reader, and exactly for
// a list with a record of more than two parts between its "=", or of nothing but "="; otherwise
// there is one server per record, in order; names and addresses are trimmed and hold neither ";"
// nor "="; a record without "=" gives its trimmed text as both; servers with a name and an address
// written back as "name = address; ..." read the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/StringUtils.h"

namespace
{
    using Servers = TamselAppSetup::AppSetup::PlatformServers;

    // The non-empty pieces of text between separators.
    std::vector<std::string> Pieces(const std::string& text, char separator)
    {
        std::vector<std::string> pieces;
        std::string piece;
        for (std::size_t i = 0; i <= text.size(); ++i)
        {
            if (i == text.size() || text[i] == separator)
            {
                if (!piece.empty())
                {
                    pieces.push_back(piece);
                }
                piece.clear();
            }
            else
            {
                piece += text[i];
            }
        }
        return pieces;
    }

    bool Parse(const std::string& text, Servers& servers)
    {
        try
        {
            servers = TamselAppSetup::detail::ParsePlatformServers(text);
            return true;
        }
        catch (const RUV::BaseException&)
        {
            return false;
        }
    }

    void Check(const std::string& text)
    {
        const std::vector<std::string> records = Pieces(text, ';');
        bool bad = false;
        for (const std::string& record : records)
        {
            const std::size_t parts = Pieces(record, '=').size();
            bad = bad || parts == 0 || parts > 2;
        }
        Servers servers;
        if (!Parse(text, servers))
        {
            if (!bad)
            {
                OxFuzz::Fail("a list of good records was refused");
            }
            return;
        }
        if (bad)
        {
            OxFuzz::Fail("a record of three parts, or of nothing but \"=\", was accepted");
        }
        if (servers.size() != records.size())
        {
            OxFuzz::Fail("not one server per record");
        }
        std::string written;
        std::size_t named = 0;
        std::size_t at = 0;
        for (const std::string& record : records)
        {
            const auto& server = servers[at++];
            for (const std::string* s : {&server.first, &server.second})
            {
                if (s->find_first_of(";=") != std::string::npos || *s != Utils::TrimBlanks(*s))
                {
                    OxFuzz::Fail("a name or address holds a separator or blanks at an end");
                }
            }
            if (record.find('=') == std::string::npos &&
                (server.first != Utils::TrimBlanks(record) || server.second != server.first))
            {
                OxFuzz::Fail("a record without a name is not its own name and address");
            }
            if (!server.first.empty() && !server.second.empty())
            {
                written += (written.empty() ? "" : "; ") + server.first + " = " + server.second;
                ++named;
            }
        }
        Servers again;
        if (!Parse(written, again) || again.size() != named)
        {
            OxFuzz::Fail("the servers written back did not read again");
        }
        std::size_t j = 0;
        for (const auto& server : servers)
        {
            if (!server.first.empty() && !server.second.empty() && server != again[j++])
            {
                OxFuzz::Fail("the servers written back read differently");
            }
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Check(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
