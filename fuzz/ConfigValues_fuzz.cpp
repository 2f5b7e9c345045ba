// The structured values of config.ini that are read beyond the INI syntax: the "CleanFilesJson"
// cleanup order and the "LogToUdp" address. Byte 0 picks the reader (even: cleanup order, odd: UDP
// address); the rest is the value as UTF-8.
//
// Oracles besides the sanitizers: no exception leaves either reader; an accepted cleanup order names
// a folder inside the data folder, and its text form and validity check work; an accepted address
// is a non-empty host, a colon and a decimal port from 1 to 65535, checked here independently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "AppUtils/FilesCleaner.h"
#include "FuzzSupport.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogUdpOutput.h"
#include "Utils/StringUtils.h"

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
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    // The readers log each refusal; kept, the records would fill the memory of a long run.
    OxLogV2::DeleteDefaultTmpFile();
    OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
    DataFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t reader = input.TakeByte();
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    if ((reader & 1) == 0)
    {
        CheckCleanupOrder(text);
    }
    else
    {
        CheckUdpAddress(text);
    }
    return 0;
}
