/*
 * Turns an argument list into bytes and back. Both directions take member names from the same
 * helper, so the reader finds arguments by position and no count is stored.
 */
#include "AppUtils/ArgStringListText.h"

#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        std::wstring NodeName(std::size_t position)
        {
            return L"arg" + std::to_wstring(position);
        }
    }  // namespace

    Utils::ByteArray SerializeArgs(const Utils::ArgStringList& args)
    {
        Utils::JsonObject object;
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            object.Add(NodeName(i), Utils::JsonValue(Utils::LocaleStringToUnicode(args[i])));
        }
        return Utils::ByteArray(Utils::WstringToUtf8(object.ToString(Utils::c_jsonSingleLineArrays)));
    }

    Utils::ArgStringList ArgsFromBytes(const Utils::ByteArray& bytes)
    {
        Utils::ArgStringList args;
        if (bytes.IsEmpty())
        {
            return args;
        }
        // The size is passed explicitly, so the bytes need no terminating null.
        const std::string text(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
        const Utils::JsonNode root(Utils::Utf8ToWstring(text));
        if (!root.IsObject())
        {
            return args;
        }
        // The loop has no bound of its own: the first absent name ends it, so an object with only
        // "arg0" and "arg2" gives one argument.
        for (std::size_t i = 0;; ++i)
        {
            const Utils::JsonNode::Ptr node = root.FindNode(NodeName(i));
            if (!node)
            {
                break;
            }
            args.push_back(Utils::UnicodeToLocaleString(node->AsString()));
        }
        return args;
    }
}  // namespace AppUtils
