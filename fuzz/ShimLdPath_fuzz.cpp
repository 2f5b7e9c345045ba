// The loader shim's extension of LD_LIBRARY_PATH, whose current value comes from the client's
// environment. Byte 0 (modulo 4) is the number of paths appended; the rest is split at newlines into
// the current value and then the paths (missing ones are empty).
//
// Oracles besides the sanitizers: an empty list of paths is refused with a runtime error and nothing
// else; otherwise no exception, the result begins with the current value, holds exactly as many
// empty elements as the current value (the shim never adds one: it would search the current
// folder), and holds each path that is neither empty nor holds a colon as one element of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "VdiCommon/ProxyLib/envutils.h"

namespace
{
    std::vector<std::string> ShimLdPathElements(const std::string& value)
    {
        std::vector<std::string> elements;
        if (value.empty())
            return elements;
        std::string::size_type start = 0;
        for (;;)
        {
            const auto end = value.find(':', start);
            elements.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                return elements;
            start = end + 1;
        }
    }

    long ShimLdPathEmpties(const std::string& value)
    {
        const auto elements = ShimLdPathElements(value);
        return std::count(elements.begin(), elements.end(), std::string());
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::size_t count = input.TakeByte() % 4;
    const std::string rest(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;)
    {
        const auto end = rest.find('\n', start);
        pieces.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    pieces.resize(std::max<std::size_t>(pieces.size(), count + 1));
    const std::string current = pieces[0];
    const std::vector<std::string> paths(pieces.begin() + 1, pieces.begin() + 1 + static_cast<std::ptrdiff_t>(count));

    std::string result;
    try
    {
        result = Utils::AppendPathsSeparatedByColons({}, current, paths);
    }
    catch (const std::runtime_error&)
    {
        if (!paths.empty())
            OxFuzz::Fail("a non-empty list was refused");
        return 0;
    }
    if (paths.empty())
        OxFuzz::Fail("an empty list was taken");
    if (result.compare(0, current.size(), current) != 0)
        OxFuzz::Fail("the current value was changed");
    if (ShimLdPathEmpties(result) != ShimLdPathEmpties(current))
        OxFuzz::Fail("the number of empty elements changed");
    const auto elements = ShimLdPathElements(result);
    for (const std::string& path : paths)
    {
        if (path.empty() || path.find(':') != std::string::npos)
            continue;
        if (std::find(elements.begin(), elements.end(), path) == elements.end())
            OxFuzz::Fail("a path is missing: " + path);
    }
    return 0;
}
