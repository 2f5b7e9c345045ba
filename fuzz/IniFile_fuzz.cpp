// The INI reader as the configuration reads config.ini: bytes decoded with Windows-1251 into lines,
// each line encoded back for the parser, with a secret key whose value must stay out of error texts.
// The first byte picks the dialect's switches (sections, duplicate sections, duplicate items); the
// rest is the file.
//
// Oracles besides the sanitizers: only IniFileParseError leaves Load; a parse error that shows a
// line of the secret key shows it hidden; a loaded document has a section, and every item is found
// by its name (the item itself when duplicates are refused).

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Utils/IniFile.h"
#include "Utils/StringList.h"
#include "Utils/StringUtils.h"

namespace
{
    const char* const c_codec = "Windows-1251";
    const std::wstring c_secretKey = L"Password";

    void CheckSecretHidden(const std::wstring& message)
    {
        const std::wstring c_data = L"; data: ";
        const std::size_t at = message.rfind(c_data);
        if (at == std::wstring::npos)
        {
            return;
        }
        const std::wstring shown = message.substr(at + c_data.size());
        const std::size_t eq = shown.find(L'=');
        if (eq != std::wstring::npos && Utils::TrimBlanks(shown.substr(0, eq)) == c_secretKey &&
            shown != c_secretKey + L" = [hidden]")
        {
            OxFuzz::Fail("a parse error shows the secret key's line: " + Utils::WstringToUtf8(message));
        }
    }

    void CheckDocument(const Utils::IniFile& ini, const Utils::IniFileConfig& config)
    {
        if (ini.SectionsCount() == 0)
        {
            OxFuzz::Fail("a loaded document without a section");
        }
        for (std::size_t s = 0; s < ini.SectionsCount(); ++s)
        {
            const Utils::IniFileSection& section = *ini.Section(s);
            if (ini.SectionByName(section.m_name) == nullptr)
            {
                OxFuzz::Fail("a section not found by its name");
            }
            for (std::size_t i = 0; i < section.ItemsCount(); ++i)
            {
                const Utils::IniFileItem* item = section.Item(i);
                const Utils::IniFileItem* found = section.FindItem(item->m_name);
                if (found == nullptr || (!config.m_duplicateItemsAllowed && found != item))
                {
                    OxFuzz::Fail("an item not found by its name");
                }
                if (section.GetItemValue(item->m_name, "") != found->m_value)
                {
                    OxFuzz::Fail("GetItemValue differs from FindItem");
                }
                bool error = false;
                item->AsBool(&error);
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
    OxFuzz::InputReader input(data, size);
    const std::uint8_t switches = input.TakeByte();
    Utils::IniFileConfig config;
    config.m_sectionsAllowed = (switches & 1) != 0;
    config.m_duplicateSectionsAllowed = (switches & 2) != 0;
    config.m_duplicateItemsAllowed = (switches & 4) != 0;
    config.m_secretKeys.insert(Utils::WstringToUtf8(c_secretKey));

    const Utils::StringList lines(input.Rest(), static_cast<int>(input.RestSize()), c_codec);
    const Utils::QtIniFile::ConvertFunctor convert(c_codec);
    Utils::QtIniFile::LinesSource source(lines, convert);
    Utils::QtIniFile ini;
    try
    {
        ini.Load(source, config);
    }
    catch (const Utils::IniFileParseError& e)
    {
        CheckSecretHidden(e.Message());
        return 0;
    }
    CheckDocument(ini, config);
    return 0;
}
