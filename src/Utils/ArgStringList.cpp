/*
 * Builds the argument list from a C argument vector or from JSON bytes, and turns it back into
 * wide texts or JSON. Reading and writing both get their member names from NodeName, so a position
 * always maps to the same name. The list itself holds locale-encoded text, which passes through
 * wide text on its way to and from UTF-8.
 */
#include "Utils/ArgStringList.h"

#include "Platform/OsVersion.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        std::wstring NodeName(std::size_t position)
        {
            return L"arg" + std::to_wstring(position);
        }
    }  // namespace

    ArgStringList::ArgStringList(int argc, const char* const* argv)
    {
        const bool filter = Platform::OsVersion::IsOSX();
        for (int i = 0; i < argc; ++i)
        {
            // A null entry becomes an empty argument and keeps its place, because a std::string
            // must not be built from a null pointer.
            const std::string arg = argv[i] != nullptr ? argv[i] : "";
            if (!filter || !FilterSpecialArg(arg))
            {
                push_back(arg);
            }
        }
    }

    ArgStringList::ArgStringList(const ByteArray& bytes)
    {
        if (bytes.IsEmpty())
        {
            return;
        }
        const std::string text(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
        const JsonNode root(Utf8ToWstring(text));
        if (!root.IsObject())
        {
            return;
        }
        // The loop needs no count: with two arguments stored, the lookup of "arg2" finds nothing
        // and ends it.
        for (std::size_t i = 0;; ++i)
        {
            const JsonNode::Ptr node = root.FindNode(NodeName(i));
            if (!node)
            {
                break;
            }
            push_back(UnicodeToLocaleString(node->AsString()));
        }
    }

    bool ArgStringList::FilterSpecialArg(const std::string& arg)
    {
        return StartedWithNoCase(arg, "-psn_") || StartedWithNoCase(arg, "-qmljsdebugger");
    }

    std::vector<std::wstring> ArgStringList::ToLocale() const
    {
        std::vector<std::wstring> result;
        result.reserve(size());
        for (const std::string& arg : *this)
        {
            result.push_back(LocaleStringToUnicode(arg));
        }
        return result;
    }

    ByteArray ArgStringList::Serialize() const
    {
        JsonObject object;
        for (std::size_t i = 0; i < size(); ++i)
        {
            object.Add(NodeName(i), JsonValue(LocaleStringToUnicode((*this)[i])));
        }
        return ByteArray(WstringToUtf8(object.ToString(c_jsonSingleLineArrays)));
    }
}  // namespace Utils
