// The unscrambler of scrambled log files ("LOGZ"): the input is the file.
//
// Oracles besides the sanitizers: the result is the one the file's size, magic and format word call
// for, and on success the plain copy is the byte-order mark followed by the body combined with the
// keystream (computed here from the format's description, independently of the unscrambler).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "FuzzSupport.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"

namespace fs = boost::filesystem;

namespace
{
    // Under $TMPDIR (scripts/fuzz.sh points it into its working folder); removed at a normal exit.
    fs::path g_dir;

    void RemoveDir()
    {
        boost::system::error_code ignored;
        fs::remove_all(g_dir, ignored);
    }

    void Save(const fs::path& path, const std::uint8_t* data, std::size_t size)
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        {
            OxFuzz::Fail("cannot write " + path.string());
        }
    }

    std::string Load(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string Expected(const std::uint8_t* data, std::size_t size)
    {
        static const std::uint8_t c_header[8] = {'L', 'O', 'G', 'Z', 0x20, 0x10, 0xAB, 0x01};
        if (size <= 7)
        {
            return "Bad size";
        }
        if (std::memcmp(data, c_header, 4) != 0)
        {
            return "Bad header";
        }
        if (std::memcmp(data + 4, c_header + 4, 4) != 0)
        {
            return "Bad version";
        }
        return std::string();
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    g_dir = fs::temp_directory_path() / fs::unique_path("logz-fuzz-%%%%-%%%%-%%%%");
    fs::create_directories(g_dir);
    std::atexit(&RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path in = g_dir / "in.log";
    const fs::path out = g_dir / "in_dc.log";
    Save(in, data, size);
    const std::string result = OxLogV2::DecryptLogFile(in, out);
    const std::string expected = Expected(data, size);
    if (result != expected)
    {
        OxFuzz::Fail("unscrambler said \"" + result + "\" where \"" + expected + "\" was due");
    }
    if (!result.empty())
    {
        return 0;
    }
    std::string plain = "\xEF\xBB\xBF";
    std::mt19937 keystream(OxLogV2::LogScrambleSeed());
    for (std::size_t i = 8; i < size; ++i)
    {
        plain.push_back(static_cast<char>(data[i] ^ static_cast<std::uint8_t>(keystream() >> 24)));
    }
    if (Load(out) != plain)
    {
        OxFuzz::Fail("the plain copy is not the unscrambled body");
    }
    return 0;
}
