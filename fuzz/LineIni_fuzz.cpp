// The three line readers of the utility library on the same bytes: the line-based INI parser
// (lines decoded as UTF-8), meta-config (lines decoded as Windows-1251, loaded into one field of
// each type) and the scrambled key-value store's file reader. The first byte picks the switches:
// bit 0 unquoting of the INI parser, bit 1 the meta-config loader ignoring the case of names, bit 2
// the configuration ignoring it.
//
// Oracles besides the sanitizers: the INI parser throws nothing, returns lines in increasing input
// order with at least one token each; meta-config throws only its four errors, and a load that
// fails leaves every variable unchanged; the store's reader throws nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "FuzzSupport.h"
#include "Utils/IniFileParser.h"
#include "Utils/MapCryptoStorage.h"
#include "Utils/MetaConfig.h"
#include "Utils/StringList.h"

namespace
{
    void FuzzIniParser(const std::string& text, bool unquote)
    {
        const Utils::StringList lines(text.data(), static_cast<int>(text.size()), "UTF-8");
        std::vector<std::wstring> input;
        for (const QString& line : lines)
        {
            input.push_back(line.toStdWString());
        }
        const Utils::IniFileParser::Config config{L"//", L"/*", L"*/", L'"', unquote};
        const Utils::IniFileParser::Res res = Utils::IniFileParser::Parse(config, input);
        if (!res)
        {
            if (res.Err().empty())
            {
                OxFuzz::Fail("an INI parse error without text");
            }
            return;
        }
        std::uint64_t next = 0;
        for (const Utils::IniFileParser::Line& line : *res)
        {
            if (line.m_index < next || line.m_index >= input.size() || line.m_items.empty())
            {
                OxFuzz::Fail("INI lines out of order, out of range or without tokens");
            }
            next = line.m_index + 1;
        }
    }

    void FuzzMetaConfig(const std::string& text, bool loaderIgnoresCase, bool configIgnoresCase)
    {
        const Utils::StringList lines(text.data(), static_cast<int>(text.size()), "Windows-1251");
        QString name = "unset";
        int count = -5;
        bool flag = true;
        Utils::MetaConfig config(configIgnoresCase);
        config.Add(name, "Name", "text");
        config.Add(count, "Count", "");
        config.Add(flag, "Flag", "");
        config.Complete();
        try
        {
            config.LoadFrom(Utils::MetaConfigLoader(lines, loaderIgnoresCase));
        }
        catch (const Utils::MetaConfigLoader::SyntaxError&)
        {
        }
        catch (const Utils::MetaConfigLoader::DuplicateName&)
        {
        }
        catch (const Utils::MetaConfig::BadConversion&)
        {
            if (name != "unset" || count != -5 || !flag)
            {
                OxFuzz::Fail("a failed conversion changed a variable");
            }
        }
        catch (const Utils::MetaConfig::UnknownFieldName&)
        {
            if (name != "unset" || count != -5 || !flag)
            {
                OxFuzz::Fail("an unknown name changed a variable");
            }
        }
        Utils::StringList saved;
        config.SaveTo(saved);
        config.ListAllFields();
    }

    void FuzzStorage(const std::string& bytes)
    {
        Utils::MapCryptoStorage storage("/nonexistent/storage.txt", false);
        storage.LoadBytes(bytes);
        storage.GetField("Name");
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
    const std::string text(reinterpret_cast<const char*>(input.Rest()), input.RestSize());
    FuzzIniParser(text, (switches & 1) != 0);
    FuzzMetaConfig(text, (switches & 2) != 0, (switches & 4) != 0);
    FuzzStorage(text);
    return 0;
}
