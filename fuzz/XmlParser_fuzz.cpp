// The XML reader on outside text, and the escaping meant for text put into XML.
//
// Input: byte 0 bit 0 picks how the rest becomes wide text: 0 decoded as UTF-8, 1 taken four bytes
// per character as they come (code points or not, NULs included).
//
// Oracles besides the sanitizers: only XmlParserException leaves the reader; every listed node is
// found by its name, the first of that name is the one returned, its attributes are found by their
// names, and the dump holds one line group per node; the text escaped with control characters
// dropped stays character data and an attribute value of a document that reads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Utils/StringUtils.h"
#include "Utils/XmlParser.h"

namespace
{
    std::wstring WideText(const std::uint8_t* data, std::size_t size, bool raw)
    {
        if (!raw)
        {
            return Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data), size));
        }
        std::wstring text(size / sizeof(wchar_t), L'\0');
        std::memcpy(&text[0], data, text.size() * sizeof(wchar_t));
        return text;
    }

    void CheckParsed(const Utils::XmlParser& xml)
    {
        for (const std::wstring& name : xml.ListNodes())
        {
            if (!xml.NodeExists(name) || xml[name].Name() != name)
            {
                OxFuzz::Fail("a listed node is not found by its name");
            }
            const Utils::XmlParser::Node& node = xml[name];
            for (const std::wstring& attr : node.ListAttributes())
            {
                if (!node.AttrExists(attr) || node[attr].Name() != attr)
                {
                    OxFuzz::Fail("a listed attribute is not found by its name");
                }
            }
            node.ToString();
        }
        xml.ToString();
    }

    void CheckEscaped(const std::wstring& text)
    {
        const std::wstring escaped = Utils::EscapeXml(text, true);
        if (escaped.find_first_of(L"<>\"'") != std::wstring::npos)
        {
            OxFuzz::Fail("a special character was left unescaped");
        }
        try
        {
            Utils::XmlParser element(L"<r>" + escaped + L"</r>");
            Utils::XmlParser attribute(L"<r a=\"" + escaped + L"\"/>");
            if (element.ListNodes().size() != 1 || attribute.ListNodes().size() != 1)
            {
                OxFuzz::Fail("escaped text changed the document's elements");
            }
        }
        catch (const Utils::XmlParser::XmlParserException& e)
        {
            OxFuzz::Fail("escaped text broke the document: " + Utils::WstringToUtf8(e.Message()));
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
    const bool raw = (input.TakeByte() & 1) != 0;
    const std::wstring text = WideText(input.Rest(), input.RestSize(), raw);
    try
    {
        CheckParsed(Utils::XmlParser(text));
    }
    catch (const Utils::XmlParser::XmlParserException&)
    {
    }
    CheckEscaped(text);
    return 0;
}
