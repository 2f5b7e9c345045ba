// The JSON reader as the media host runs it: with the UTF-16 escape repair installed by the
// start-up's deferred initialisers. The input is UTF-8 text, as peers send it.
//
// Oracles besides the sanitizers: the writer's output of what was read must read (it is JSON by
// contract) and, for a value without lone surrogates and non-finite reals, read back into the same
// value; a tree of an object or array must build from the same text; IsValidJson must agree with
// the reader. The UTF-8 reader reads the input's bytes as they are: where they are the UTF-8 form
// of the wide text (well-formed input), it must read the same, error for error and value for value
// (strings as their UTF-8 form), and the UTF-8 writer must write the UTF-8 form of the wide
// writer's text of it. Lone surrogates are left out of the comparison because the writer escapes one like
// any other character and the repair then decodes it, together with escaped neighbours, as part of
// a UTF-16 run (U+FFFD); a non-finite real is written as null.

#include <cmath>
#include <cstddef>
#include <cstring>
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

    // The UTF-8 reading against the wide one of the same text (JsonReadUtf8's contract).
    bool SameReading(const Utils::JsonValue& wide, const Utils::JsonValue& utf8)
    {
        if (wide.Type() != utf8.Type())
        {
            return false;
        }
        switch (wide.Type())
        {
        case Utils::JsonValueType::String:
        {
            if (!utf8.IsUtf8())
            {
                return false;
            }
            const Utils::ByteArray& bytes = utf8.GetUtf8();
            const std::string expected = Utils::WstringToUtf8(wide.GetStr());
            return bytes.Size() == expected.size() &&
                   (expected.empty() || std::memcmp(bytes.GetConstData(), expected.data(), expected.size()) == 0);
        }
        case Utils::JsonValueType::Array:
            if (wide.GetArray().size() != utf8.GetArray().size())
            {
                return false;
            }
            for (std::size_t i = 0; i < wide.GetArray().size(); ++i)
            {
                if (!SameReading(wide.GetArray()[i], utf8.GetArray()[i]))
                {
                    return false;
                }
            }
            return true;
        case Utils::JsonValueType::Object:
            if (wide.GetObject().size() != utf8.GetObject().size())
            {
                return false;
            }
            for (std::size_t i = 0; i < wide.GetObject().size(); ++i)
            {
                if (Utils::Utf8ToWstring(Utils::WstringToUtf8(wide.GetObject()[i].name)) != utf8.GetObject()[i].name ||
                    !SameReading(wide.GetObject()[i].value, utf8.GetObject()[i].value))
                {
                    return false;
                }
            }
            return true;
        default:
            return wide == utf8;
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

    const char* const bytes = reinterpret_cast<const char*>(data);
    Utils::JsonValue utf8Value;
    Utils::JsonReadError utf8Error;
    const bool utf8Read = Utils::JsonReadUtf8(bytes, bytes + size, utf8Value, &utf8Error);
    if (Utils::WstringToUtf8(text) == std::string(bytes, size))
    {
        if (utf8Read != read)
        {
            OxFuzz::Fail("the UTF-8 reader and the wide reader disagree on reading");
        }
        if (!read && (utf8Error.reason != error.reason || utf8Error.line != error.line ||
                      utf8Error.column != error.column))
        {
            OxFuzz::Fail("the UTF-8 reader's error differs from the wide reader's");
        }
        if (read && !SameReading(value, utf8Value))
        {
            OxFuzz::Fail("the UTF-8 reader read another value than the wide reader");
        }
        // A lone surrogate is written as its own escape from wide text, as U+FFFD from UTF-8.
        if (read && value.Type() == Utils::JsonValueType::Object && !RoundTripLossy(value))
        {
            const Utils::ByteArray written =
                Utils::JsonWriteUtf8(utf8Value.GetObject(), Utils::c_jsonSingleLineArrays);
            const std::string wide = Utils::WstringToUtf8(Utils::JsonWrite(value, Utils::c_jsonSingleLineArrays));
            if (wide != std::string(reinterpret_cast<const char*>(written.GetConstData()), written.Size()))
            {
                OxFuzz::Fail("the UTF-8 writer wrote another text than the wide writer");
            }
        }
    }
    else if (!utf8Read && (utf8Error.reason.empty() || utf8Error.line < 1 || utf8Error.column < 1))
    {
        OxFuzz::Fail("a failed UTF-8 read without a reason and position");
    }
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
