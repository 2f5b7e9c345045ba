// The JSON reader as the media host runs it: with the UTF-16 escape repair installed by the
// start-up's deferred initialisers. The input is UTF-8 text, as peers send it.
//
// Oracles besides the sanitizers: the writer's output of what was read must read (it is JSON by
// contract) and, for a value without lone surrogates and non-finite reals, read back into the same
// value; a tree of an object or array must build from the same text; IsValidJson must agree with
// the reader. Lone surrogates are left out of the comparison because the writer escapes one like
// any other character and the repair then decodes it, together with escaped neighbours, as part of
// a UTF-16 run (U+FFFD); a non-finite real is written as null.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Utils/DelayInit.h"
#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace
{
    bool HasLoneSurrogate(const std::wstring& text)
    {
        for (const wchar_t c : text)
        {
            if (c >= 0xD800 && c <= 0xDFFF)
            {
                return true;
            }
        }
        return false;
    }

    // Whether writing and reading back may change the value (see the opening comment).
    bool RoundTripLossy(const Utils::JsonValue& value)
    {
        switch (value.Type())
        {
        case Utils::JsonValueType::Real:
            return !std::isfinite(value.GetReal());
        case Utils::JsonValueType::String:
            return HasLoneSurrogate(value.GetStr());
        case Utils::JsonValueType::Array:
            for (const Utils::JsonValue& element : value.GetArray())
            {
                if (RoundTripLossy(element))
                {
                    return true;
                }
            }
            return false;
        case Utils::JsonValueType::Object:
            for (const Utils::JsonMember& member : value.GetObject())
            {
                if (HasLoneSurrogate(member.name) || RoundTripLossy(member.value))
                {
                    return true;
                }
            }
            return false;
        default:
            return false;
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    // The repair installs itself from a deferred initialiser, as in the media host; the library is
    // linked whole so that its registration is kept.
    Utils::DelayInitHost::Inst().DoInit();
    if (Utils::g_jsonFixUtf16Hook != &Utils::JsonFixUtf16)
    {
        OxFuzz::Fail("the JSON escape repair is not installed as the reader's hook");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::wstring text = Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data), size));

    Utils::JsonValue value;
    Utils::JsonReadError error;
    const bool read = Utils::JsonRead(text, value, &error);
    if (Utils::JsonNode::IsValidJson(text) != read)
    {
        OxFuzz::Fail("IsValidJson disagrees with JsonRead");
    }
    if (!read)
    {
        if (error.reason.empty() || error.line < 1 || error.column < 1)
        {
            OxFuzz::Fail("a failed read without a reason and position");
        }
        return 0;
    }

    // Every outgoing message is written with single-line arrays.
    const std::wstring written = Utils::JsonWrite(value, Utils::c_jsonSingleLineArrays);
    Utils::JsonValue again;
    if (!Utils::JsonRead(written, again, nullptr))
    {
        OxFuzz::Fail("the writer's output does not read: " + Utils::WstringToUtf8(written));
    }
    if (!RoundTripLossy(value) && (again != value || Utils::JsonWrite(again, Utils::c_jsonSingleLineArrays) != written))
    {
        OxFuzz::Fail("the writer's output reads back into another value: " + Utils::WstringToUtf8(written));
    }
    // The other layout options must write any value too.
    Utils::JsonWrite(value, Utils::c_jsonRawUtf8 | Utils::c_jsonRemoveTrailingZeros);

    if (value.Type() == Utils::JsonValueType::Object || value.Type() == Utils::JsonValueType::Array)
    {
        const Utils::JsonNode tree(text);
        tree.NodeToString();
        if (tree.IsArray() && tree.SubNodesCount() > 0)
        {
            tree.FindNode(tree[0].Name());
        }
        else if (tree.IsObject() && !value.GetObject().empty())
        {
            tree.FindNode(value.GetObject().front().name);
        }
    }
    return 0;
}
