// The structured values of config.ini that are read beyond the INI syntax: the "CleanFilesJson"
// cleanup order, the "LogToUdp" address, and the channel adapter's "MbcAdapterLoss" option text and
// "MbcAdapterMaxPacketSize". Byte 0 modulo 4 picks the reader (0: cleanup order, 1: UDP address,
// 2: loss option text, 3: packet size); the rest is the value.
//
// Oracles besides the sanitizers: no exception leaves any reader; an accepted cleanup order names
// a folder inside the data folder, and its text form and validity check work; an accepted address
// is a non-empty host, a colon and a decimal port from 1 to 65535, checked here independently; a
// loss text is accepted exactly when it reads as an option map holding both keys, and gives or
// refuses a value with an empty or a non-empty reason; a packet size is accepted exactly when it is
// decimal digits between blanks, from 1 to the largest size, checked here independently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "AppUtils/FilesCleaner.h"
#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxLogV2/Output/LogUdpOutput.h"
#include "Utils/OptionsMap.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/MbcAdapterSettings.h"

namespace
{
    namespace fs = boost::filesystem;

    // A data folder with a sub-folder, so that orders can name existing folders inside it; removed
    // when the process ends normally.
    class ScratchDataFolder
    {
    public:
        ScratchDataFolder()
        {
            const char* tmp = std::getenv("TMPDIR");
            const fs::path root =
                fs::canonical((tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::temp_directory_path());
            m_path = root / fs::unique_path("ox-config-values-%%%%-%%%%");
            fs::create_directories(m_path / "Logs");
        }
        ~ScratchDataFolder()
        {
            boost::system::error_code ignored;
            fs::remove_all(m_path, ignored);
        }

        fs::path m_path;
    };

    const fs::path& DataFolder()
    {
        static const ScratchDataFolder s_folder;
        return s_folder.m_path;
    }

    // An accepted order holds its folder resolved (links and ".." taken out), so a lexical check
    // suffices; resolving it again could fail on names the file system refuses.
    bool IsInside(const fs::path& path, const fs::path& folder)
    {
        const fs::path normal = path.lexically_normal();
        auto p = normal.begin();
        for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        {
            if (p == normal.end() || *p != *f)
            {
                return false;
            }
        }
        for (; p != normal.end(); ++p)
        {
            if (*p == "..")
            {
                return false;
            }
        }
        return true;
    }

    void CheckCleanupOrder(const std::string& text)
    {
        boost::optional<AppUtils::CleanFilesData> order;
        try
        {
            order = AppUtils::CleanFilesDataFromJson(Utils::Utf8ToWstring(text), DataFolder());
        }
        catch (const std::exception& e)
        {
            OxFuzz::Fail(std::string("the cleanup order reader raised: ") + e.what());
        }
        if (!order)
        {
            return;
        }
        if (!order->DirPath.empty() && !IsInside(order->DirPath, DataFolder()))
        {
            OxFuzz::Fail("an accepted cleanup order names a folder outside the data folder: " + order->DirPath.string());
        }
        order->IsValid();
        order->ToString();
    }

    // Digits only (leading zeros allowed), with a value from 1 to 65535.
    bool IsPort(const std::string& text)
    {
        const std::size_t firstNonZero = text.find_first_not_of('0');
        const std::string significant = firstNonZero == std::string::npos ? std::string() : text.substr(firstNonZero);
        if (text.empty() || significant.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos)
        {
            return false;
        }
        const long port = significant.empty() ? 0 : std::strtol(significant.c_str(), nullptr, 10);
        return port >= 1 && port <= 65535;
    }

    void CheckUdpAddress(const std::string& text)
    {
        const std::string why = OxLogV2::CheckLogUdpAddress(text);
        const std::size_t colon = text.rfind(':');
        const bool expected = colon != std::string::npos && colon > 0 && IsPort(text.substr(colon + 1));
        if (why.empty() != expected)
        {
            OxFuzz::Fail(expected ? "a valid address refused: " + why : "an invalid address accepted: " + text);
        }
    }
    void CheckLossText(const std::string& text)
    {
        VdiCommon::ParsedSetting<VdiCommon::PacketLossSettings> result;
        try
        {
            result = VdiCommon::ParseLossSettings(text);
        }
        catch (const std::exception& e)
        {
            OxFuzz::Fail(std::string("the loss text reader raised: ") + e.what());
        }
        if (result.m_value.has_value() == !result.m_error.empty())
        {
            OxFuzz::Fail("a loss text gave a value and a reason, or neither: " + text);
        }
        if (!result.m_value)
        {
            return;
        }
        Utils::OptionsMap opts;
        try
        {
            opts = Utils::ParseOptionsMapCont<Utils::OptionsMap>(text);
        }
        catch (const std::exception&)
        {
            OxFuzz::Fail("a loss text that is no option map was accepted: " + text);
        }
        if (opts.count("dropAfterSec") == 0 || opts.count("dropWholePack") == 0)
        {
            OxFuzz::Fail("a loss text without both keys was accepted: " + text);
        }
    }

    bool IsBlank(char c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    void CheckPacketSize(const std::string& text)
    {
        VdiCommon::ParsedSetting<std::size_t> result;
        try
        {
            result = VdiCommon::ParseMaxPacketSize(text);
        }
        catch (const std::exception& e)
        {
            OxFuzz::Fail(std::string("the packet size reader raised: ") + e.what());
        }
        std::size_t begin = 0;
        std::size_t end = text.size();
        while (begin < end && IsBlank(text[begin]))
        {
            ++begin;
        }
        while (end > begin && IsBlank(text[end - 1]))
        {
            --end;
        }
        // Digits only; the value grows in unsigned __int128, which no count of digits that fits in
        // memory can overflow before it passes the largest size.
        bool digits = end > begin;
        unsigned __int128 value = 0;
        bool over = false;
        for (std::size_t i = begin; i < end && digits; ++i)
        {
            const char c = text[i];
            digits = c >= '0' && c <= '9';
            if (digits && !over)
            {
                value = value * 10 + static_cast<unsigned>(c - '0');
                over = value > std::numeric_limits<std::size_t>::max();
            }
        }
        const bool expected = digits && !over && value > 0;
        if (result.m_value.has_value() != expected)
        {
            OxFuzz::Fail(expected ? "a valid packet size refused: " + result.m_error
                                  : "an invalid packet size accepted: " + text);
        }
        if (expected && *result.m_value != static_cast<std::size_t>(value))
        {
            OxFuzz::Fail("a packet size read as another value: " + text);
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    OxFuzz::DropLogRecords();
    DataFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t reader = input.TakeByte();
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    switch (reader % 4)
    {
    case 0:
        CheckCleanupOrder(text);
        break;
    case 1:
        CheckUdpAddress(text);
        break;
    case 2:
        CheckLossText(text);
        break;
    default:
        CheckPacketSize(text);
        break;
    }
    return 0;
}
