/*
 * Reads a JSON document and presents it as a tree of nodes that can be searched by dotted path,
 * indexed, converted and rendered. Construction from text parses it into one shared value, checks
 * that the root is an object or array and then builds every descendant, each pointing into that
 * value. Afterwards the tree is only read: FindChild serves the path lookups, and recursion over
 * the children produces the listings and the rendering. Failures to read, find or convert end in
 * JsonNode::Error, whereas the static validity and pretty-print helpers swallow them.
 */
#include "Utils/JsonNode.h"

#include <exception>
#include <typeinfo>

#include "Utils/JsonReader.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    // One array position, linked towards the outermost array. In {"a": [[5, 6]]} the 6 holds 1,
    // and its outer link holds 0. Siblings share the outer part, so an element adds one link
    // however deep it lies.
    struct JsonNode::IndexLink
    {
        std::size_t index;
        std::shared_ptr<const IndexLink> outer;
    };

    namespace
    {
        const std::shared_ptr<const std::wstring>& RootName()
        {
            // The heap copy is never destroyed, so a node with static lifetime can still use the
            // name while the program shuts down.
            static const auto* const c_rootName = new std::shared_ptr<const std::wstring>(
                std::make_shared<const std::wstring>(L"_ROOT_"));
            return *c_rootName;
        }

        std::wstring Widen(const std::string& ascii)
        {
            return std::wstring(ascii.begin(), ascii.end());
        }

        [[noreturn]] void ThrowNodeError(const std::wstring& message)
        {
            RUV::DoExceptionPayload<JsonNode::Error>(RUV_LOCATION, message, boost::any());
        }

        // The short escape of a character EscapeSpecialSymbols handles, else null.
        const wchar_t* SpecialEscape(wchar_t c)
        {
            switch (c)
            {
            case L'\\':
                return L"\\\\";
            case L'\r':
                return L"\\r";
            case L'\n':
                return L"\\n";
            case L'\t':
                return L"\\t";
            case L'"':
                return L"\\\"";
            case L'\b':
                return L"\\b";
            case L'\f':
                return L"\\f";
            default:
                return nullptr;
            }
        }
    }  // namespace

    // FindChild compares only the first character while the listings append the whole string, so
    // this must stay exactly one character long.
    const std::wstring JsonNode::c_nodeSeparator = L".";

    // readFn fills the value and returns true, or returns false with the error's reason, line and
    // column set. A std::exception from it is turned into the same Error, so callers handle one
    // type for both kinds of failure.
    template <class Read>
    void JsonNode::ReadDocument(const Read& readFn)
    {
        auto document = std::make_shared<JsonValue>();
        JsonReadError error;
        bool read = false;
        try
        {
            read = readFn(*document, error);
        }
        catch (const std::exception& e)
        {
            ThrowNodeError(L"JSON format is incorrect: " + Utf8ToWstring(e.what()));
        }
        if (!read)
        {
            ThrowNodeError(L"JSON format is incorrect: " + Widen(error.reason) + L"; Line = " +
                           std::to_wstring(error.line) + L"; Column = " + std::to_wstring(error.column));
        }
        // Set before the checks, which look at this node's own value. From here on the document
        // must not change: the children will hold pointers into it.
        m_value = std::move(document);
        if (!IsObject() && !IsArray())
        {
            ThrowNodeError(L"JSON data is incorrect: root element is not an object and is not an array.");
        }
        FillChildren();
    }

    JsonNode::JsonNode(const std::wstring& text) : m_name(RootName())
    {
        ReadDocument([&text](JsonValue& value, JsonReadError& error) { return JsonRead(text, value, &error); });
    }

    JsonNode::JsonNode(const ByteArray& utf8) : m_name(RootName())
    {
        const char* const begin = utf8.IsEmpty() ? nullptr : reinterpret_cast<const char*>(utf8.GetConstData());
        ReadDocument([&](JsonValue& value, JsonReadError& error) {
            return JsonReadUtf8(begin, begin + utf8.Size(), value, &error);
        });
    }

    // Copies both arguments, so the node does not depend on the caller's objects. It builds no
    // children, even when the value is an object or array.
    JsonNode::JsonNode(const std::wstring& name, const JsonValue& value)
        : m_name(std::make_shared<const std::wstring>(name)), m_value(std::make_shared<const JsonValue>(value))
    {
    }

    // Leaves m_subNodes empty; FillObject and FillArray call FillChildren right after.
    // std::make_shared has to reach this constructor, so it cannot be private, and the tag sets it
    // apart from the others.
    JsonNode::JsonNode(ChildTag, std::shared_ptr<const std::wstring> name, std::shared_ptr<const IndexLink> index,
                       std::shared_ptr<const JsonValue> value)
        : m_name(std::move(name)), m_index(std::move(index)), m_value(std::move(value))
    {
    }

    void JsonNode::FillChildren()
    {
        if (IsObject())
        {
            FillObject();
        }
        else if (IsArray())
        {
            FillArray();
        }
    }

    // Children alias the document the node points into: no value or member name is copied. The
    // reader bounds the nesting, so the recursion is bounded too.
    void JsonNode::FillObject()
    {
        const JsonMembers& members = m_value->GetObject();
        m_subNodes.reserve(members.size());
        for (const JsonMember& member : members)
        {
            // The aliasing form of shared_ptr points at the member but shares ownership of the
            // whole document, so a child kept by a caller keeps the document alive after the root
            // is gone. The null index restarts the numbering: member b of a[0] is called "b", not
            // "b[0]".
            auto child = std::make_shared<JsonNode>(ChildTag(), std::shared_ptr<const std::wstring>(m_value, &member.name),
                                                    nullptr, std::shared_ptr<const JsonValue>(m_value, &member.value));
            child->FillChildren();
            m_subNodes.push_back(std::move(child));
        }
    }

    void JsonNode::FillArray()
    {
        const JsonArray& elements = m_value->GetArray();
        m_subNodes.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i)
        {
            // An element carries its array's name and puts its own position in front of the
            // array's chain. Elements of a root array are thus named "_ROOT_[0]", "_ROOT_[1]" and
            // so on.
            auto index = std::make_shared<const IndexLink>(IndexLink{i, m_index});
            auto child = std::make_shared<JsonNode>(ChildTag(), m_name, std::move(index),
                                                    std::shared_ptr<const JsonValue>(m_value, &elements[i]));
            child->FillChildren();
            m_subNodes.push_back(std::move(child));
        }
    }

    std::vector<std::size_t> JsonNode::ElementIndices() const
    {
        std::vector<std::size_t> indices;
        for (const IndexLink* link = m_index.get(); link != nullptr; link = link->outer.get())
        {
            // The chain runs from the innermost index outwards; inserting in front turns 1, 0 into
            // {0, 1}, the order in which Name writes them.
            indices.insert(indices.begin(), link->index);
        }
        return indices;
    }

    std::wstring JsonNode::Name() const
    {
        if (!m_index)
        {
            return *m_name;
        }
        const std::vector<std::size_t> indices = ElementIndices();
        std::wstring name = *m_name;
        for (const std::size_t index : indices)
        {
            name += L'[';
            name += std::to_wstring(index);
            name += L']';
        }
        return name;
    }

    // Gives the same answer as comparing with Name(). The text is a slice of a path, not
    // zero-terminated at length, so every read has to stay below length.
    bool JsonNode::NameIs(const wchar_t* text, std::size_t length) const
    {
        const std::wstring& base = *m_name;
        if (!m_index)
        {
            return base.size() == length && base.compare(0, length, text, length) == 0;
        }
        if (length <= base.size() || base.compare(0, base.size(), text, base.size()) != 0)
        {
            return false;
        }
        // The rest must be "[i]" per index, outermost first; compared piecewise so that a lookup
        // among many elements of a long-named array does not build every name.
        const std::vector<std::size_t> indices = ElementIndices();
        std::size_t pos = base.size();
        for (const std::size_t index : indices)
        {
            const std::wstring digits = std::to_wstring(index);
            // The length test comes first and keeps the other reads within the slice; pos never
            // exceeds length, so the subtraction cannot wrap. For "a[0][1]", pos goes 1, 4, 7.
            // "a[00]" fails for index 0, because a '0' stands where the ']' is due.
            if (length - pos < digits.size() + 2 || text[pos] != L'[' ||
                digits.compare(0, digits.size(), text + pos + 1, digits.size()) != 0 ||
                text[pos + 1 + digits.size()] != L']')
            {
                return false;
            }
            pos += digits.size() + 2;
        }
        // Rejects leftovers: "a[0][1]" is no match for node a[0], where pos stops at 4 of 7.
        return pos == length;
    }

    // Takes one step per separator and tries the children in order, so the first of several equal
    // names wins. An array element is a step of its own with its full name: the 5 in {"a": [5]} is
    // found as "a.a[0]". A name that itself contains the separator cannot be matched. The result
    // points into the parent's child list and is valid only as long as that node.
    const JsonNode::Ptr* JsonNode::FindChild(const std::wstring& path, std::size_t start) const
    {
        const JsonNode* current = this;
        std::size_t pos = start;
        while (pos < path.size())
        {
            const std::size_t dot = path.find(c_nodeSeparator[0], pos);
            const std::size_t stepEnd = dot == std::wstring::npos ? path.size() : dot;
            const Ptr* found = nullptr;
            for (const Ptr& child : current->m_subNodes)
            {
                if (child->NameIs(path.data() + pos, stepEnd - pos))
                {
                    found = &child;
                    break;
                }
            }
            if (found == nullptr || dot == std::wstring::npos)
            {
                return found;
            }
            current = found->get();
            pos = dot + 1;
        }
        // Reached when the path is empty, when start lies at or past its end, or when it ends in a
        // separator, as in "a.".
        return nullptr;
    }

    JsonNode::Ptr JsonNode::FindNode(const std::wstring& path, std::size_t start) const
    {
        const Ptr* found = FindChild(path, start);
        return found != nullptr ? *found : nullptr;
    }

    const JsonNode& JsonNode::operator[](const std::wstring& path) const
    {
        const Ptr* found = FindChild(path, 0);
        if (found == nullptr)
        {
            ThrowNodeError(L"Node \"" + path + L"\" does not exist.\nParent node: " + NodeToString());
        }
        // The node lives as long as this tree: it is one of its descendants.
        return **found;
    }

    const JsonNode& JsonNode::operator[](std::size_t index) const
    {
        if (!IsArray())
        {
            ThrowNodeError(L"Node \"" + Name() + L"\" is not array.");
        }
        if (index >= m_subNodes.size())
        {
            ThrowNodeError(L"Node \"" + Name() + L"\" bad index " + std::to_wstring(index) + L", size " +
                           std::to_wstring(m_subNodes.size()));
        }
        return *m_subNodes[index];
    }

    void JsonNode::ThrowConvert(const char* typeName) const
    {
        ThrowNodeError(L"Could not convert value of node '" + Name() + L"' to " + Widen(typeName) + L".\n");
    }

    std::int64_t JsonNode::AsInt() const
    {
        if (!IsInteger())
        {
            ThrowConvert(typeid(std::int64_t).name());
        }
        return m_value->GetInt64();
    }

    std::uint64_t JsonNode::AsUInt() const
    {
        if (!IsInteger())
        {
            ThrowConvert(typeid(std::uint64_t).name());
        }
        return m_value->GetUInt64();
    }

    double JsonNode::AsDouble() const
    {
        if (!IsInteger() && !IsReal())
        {
            ThrowConvert(typeid(double).name());
        }
        return m_value->GetReal();
    }

    bool JsonNode::AsBool() const
    {
        if (!IsBoolean())
        {
            ThrowConvert(typeid(bool).name());
        }
        return m_value->GetBool();
    }

    std::wstring JsonNode::ValueToString() const
    {
        switch (m_value->Type())
        {
        case JsonValueType::String:
            return m_value->StrToWide();
        case JsonValueType::Bool:
            return m_value->GetBool() ? L"true" : L"false";
        case JsonValueType::Int:
            return m_value->IsUInt64() ? LexicalCast<std::wstring>(m_value->GetUInt64())
                                       : LexicalCast<std::wstring>(m_value->GetInt64());
        case JsonValueType::Real:
            return LexicalCast<std::wstring>(m_value->GetReal());
        default:
            break;
        }
        // Objects, arrays and null end here. No return follows, so ThrowConvert must never return.
        ThrowConvert(typeid(std::wstring).name());
    }

    ByteArray JsonNode::AsUtf8() const
    {
        if (m_value->Type() == JsonValueType::String)
        {
            // Strings skip the detour through wide text; the other types take it and throw where
            // ValueToString does.
            return m_value->StrToUtf8();
        }
        return WstringToUtf8Bytes(ValueToString());
    }

    std::wstring JsonNode::NodeToString() const
    {
        std::wstring out;
        Render(out);
        return out;
    }

    // Appends to one string throughout the recursion, on a single line: {"a":1,"b":[2]} gives {
    // "a": 1, "b": [ 2 ] }.
    void JsonNode::Render(std::wstring& out) const
    {
        switch (m_value->Type())
        {
        case JsonValueType::Object:
            if (m_subNodes.empty())
            {
                out += L"{ }";
                return;
            }
            out += L"{ ";
            for (const Ptr& child : m_subNodes)
            {
                out += L'"';
                out += *child->m_name;
                out += L"\": ";
                child->Render(out);
                out += L", ";
            }
            out.resize(out.size() - 2);
            out += L" }";
            return;
        case JsonValueType::Array:
            if (m_subNodes.empty())
            {
                out += L"[ ]";
                return;
            }
            out += L"[ ";
            for (const Ptr& child : m_subNodes)
            {
                child->Render(out);
                out += L", ";
            }
            out.resize(out.size() - 2);
            out += L" ]";
            return;
        case JsonValueType::String:
            out += L'"';
            out += EscapeSpecialSymbols(m_value->StrToWide());
            out += L'"';
            return;
        case JsonValueType::Null:
            out += L"null";
            return;
        default:
            out += ValueToString();
            return;
        }
    }

    std::vector<std::wstring> JsonNode::ListNodes() const
    {
        std::vector<std::wstring> result;
        result.reserve(100);
        ListNodesImpl(result, std::wstring());
        result.shrink_to_fit();
        return result;
    }

    // Parents come before their children, and containers are listed too: {"a": [5]} gives "a" and
    // "a.a[0]".
    void JsonNode::ListNodesImpl(std::vector<std::wstring>& out, const std::wstring& prefix) const
    {
        for (const Ptr& child : m_subNodes)
        {
            std::wstring path = prefix + child->Name();
            out.push_back(path);
            if (!child->m_subNodes.empty())
            {
                child->ListNodesImpl(out, path + c_nodeSeparator);
            }
        }
    }

    JsonNode::PairList JsonNode::NodePairs(const std::wstring& prefix) const
    {
        PairList result;
        NodePairsImpl(result, prefix, *this);
        return result;
    }

    // Collects scalars only; an empty object or array leaves no pair. The separator is put before
    // each name, so for {"a": [5]} the prefix "p" gives "p.a.a[0]" and an empty prefix gives
    // ".a.a[0]".
    void JsonNode::NodePairsImpl(PairList& result, const std::wstring& prefix, const JsonNode& node)
    {
        for (const Ptr& child : node.m_subNodes)
        {
            std::wstring key = prefix + c_nodeSeparator + child->Name();
            if (child->IsObject() || child->IsArray())
            {
                NodePairsImpl(result, key, *child);
            }
            else
            {
                // A null child makes this throw, and the pairs gathered so far are lost with it.
                std::wstring value = child->ValueToString();
                result.emplace_back(std::move(key), std::move(value));
            }
        }
    }

    // Asks only whether the text parses; the rule that the root is an object or array is applied
    // in ReadDocument and not here.
    bool JsonNode::IsValidJson(const std::wstring& text)
    {
        try
        {
            JsonValue value;
            return JsonRead(text, value, nullptr);
        }
        catch (...)
        {
            return false;
        }
    }

    std::wstring JsonNode::GetPrettyJson(const std::wstring& text)
    {
        try
        {
            JsonValue value;
            if (JsonRead(text, value, nullptr))
            {
                return JsonWrite(value, c_jsonPrettyPrint);
            }
        }
        catch (...)
        {
        }
        // Reached on a parse failure or an exception: the caller gets its own text back unchanged.
        return text;
    }

    // One pass does what replacing each character in turn (backslash first) would do: no
    // replacement inserts a character that a later one replaces.
    std::wstring JsonNode::EscapeSpecialSymbols(const std::wstring& text)
    {
        std::wstring result;
        result.reserve(text.size() + 8);
        // Runs without special characters are copied whole; every escape is two characters.
        const wchar_t* const end = text.data() + text.size();
        const wchar_t* run = text.data();
        for (const wchar_t* p = run; p != end; ++p)
        {
            if (const wchar_t* escape = SpecialEscape(*p))
            {
                // For a"b the run "a" is copied, then the escape, and run moves on to the b.
                result.append(run, p);
                result.append(escape, 2);
                run = p + 1;
            }
        }
        result.append(run, end);
        return result;
    }

    std::string JsonNode::EscapeSpecialSymbols(const std::string& text)
    {
        return WstringToUtf8(EscapeSpecialSymbols(Utf8ToWstring(text)));
    }

    // Throws JsonError, not JsonNode::Error as the node methods do.
    void JsonObjectImpl::CheckType(const JsonValue& value) const
    {
        if (value.Type() != JsonValueType::Object)
        {
            RUV::DoExceptionPayload<JsonError>(RUV_LOCATION, L"Not an object.", boost::any());
        }
    }
}  // namespace Utils
