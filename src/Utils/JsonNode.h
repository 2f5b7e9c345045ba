#pragma once

// JSON documents: JsonNode, a read-only tree over one parsed JSON text, and JsonObject, the builder
// of one JSON object for writing.
//
//     Utils::JsonNode msg(text);                         // throws JsonNode::Error on bad text
//     std::wstring type = msg[L"type"].AsString();
//     if (auto node = msg.FindNode(L"a.b.b[1]")) { ... }
//
//     Utils::JsonObject out;
//     out.Add(L"ver", L"1.1");
//     out.Add(L"id", std::int64_t(7));
//     std::wstring text = out.ToString(Utils::c_jsonSingleLineArrays);
//
// Node names: "_ROOT_" for the root, the member name for a member, and for an array element the
// array's name followed by "[index]" (elements of a root array are _ROOT_[0], _ROOT_[1], ...).
// A path is a "."-separated list of child names below the node asked, so an element is reached as
// list.list[2]; a member whose name contains "." cannot be reached by path. Repeated member names
// give several children of that name; lookups find the first.
//
// A tree never changes after construction, so one tree may be read from several threads at once.
// Children are shared: a node handed out by FindNode keeps what it needs alive by itself. The nodes
// share the one parsed document, so a tree costs memory proportional to its text.
// A JsonObject belongs to the thread that builds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/JsonValue.h"
#include "Utils/JsonWriter.h"

namespace Utils
{
    class JsonNode
    {
    public:
        class Error : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        using Ptr = std::shared_ptr<JsonNode>;
        using PairList = std::vector<std::pair<std::wstring, std::wstring>>;

        static const std::wstring c_nodeSeparator;

        // Parses a document whose value must be an object or an array. Errors (JsonNode::Error):
        // "JSON format is incorrect: <reason>; Line = <n>; Column = <n>" for a syntax error,
        // "JSON format is incorrect: <text>" for any other failure of the reader, and
        // "JSON data is incorrect: root element is not an object and is not an array.".
        explicit JsonNode(const std::wstring& text);
        // The same of UTF-8 text (JsonReadUtf8): its string values stay UTF-8 bytes (AsUtf8 hands
        // them on without a copy), the getters and texts below are those of the wide form.
        explicit JsonNode(const ByteArray& utf8);
        // A node of this name holding a copy of value, without children (an object or array value
        // is not walked).
        JsonNode(const std::wstring& name, const JsonValue& value);

        // Built from the base name and the array indices above it on demand: array elements do not
        // store their (possibly long, repeated) names.
        std::wstring Name() const;
        std::size_t SubNodesCount() const { return m_subNodes.size(); }
        // No children: scalars, {} and [].
        bool IsEmpty() const { return m_subNodes.empty(); }

        bool IsObject() const { return m_value->Type() == JsonValueType::Object; }
        bool IsArray() const { return m_value->Type() == JsonValueType::Array; }
        bool IsString() const { return m_value->Type() == JsonValueType::String; }
        bool IsBoolean() const { return m_value->Type() == JsonValueType::Bool; }
        // Signed and unsigned storage alike.
        bool IsInteger() const { return m_value->Type() == JsonValueType::Int; }
        bool IsReal() const { return m_value->Type() == JsonValueType::Real; }
        bool IsNull() const { return m_value->Type() == JsonValueType::Null; }

        // The descendant that path names, starting at `start` in path; empty when a step is missing,
        // the path is empty or ends in ".".
        Ptr FindNode(const std::wstring& path, std::size_t start = 0) const;
        // FindNode from 0; a missing node throws "Node \"<path>\" does not exist.\nParent node: "
        // followed by this node's NodeToString.
        const JsonNode& operator[](const std::wstring& path) const;
        // The child of an array node; throws "Node \"<name>\" is not array." or
        // "Node \"<name>\" bad index <i>, size <n>".
        const JsonNode& operator[](std::size_t index) const;
        bool NodeExists(const std::wstring& path) const { return FindNode(path) != nullptr; }

        // Typed getters. A value of the wrong kind throws
        // "Could not convert value of node '<name>' to <run-time type name>.\n".
        // AsInt / AsUInt take either signedness (two's complement); AsDouble also takes an integer;
        // AsString is ValueToString.
        std::wstring AsString() const { return ValueToString(); }
        std::int64_t AsInt() const;
        std::uint64_t AsUInt() const;
        double AsDouble() const;
        bool AsBool() const;
        // A string unescaped, "true"/"false", an integer in decimal, a real as LexicalCast writes
        // it; objects, arrays and null throw the conversion error.
        std::wstring ValueToString() const;
        // AsString's text as UTF-8 bytes: a UTF-8 string's own bytes (shared), anything else
        // encoded (WstringToUtf8Bytes).
        ByteArray AsUtf8() const;

        // The subtree as text: { "a": 1, "b": [ true, "x" ], "c": { } }. String values are escaped
        // by EscapeSpecialSymbols, names are written as they are.
        std::wstring NodeToString() const;
        std::wstring ToString() const { return NodeToString(); }

        // Paths of all descendants, pre-order: a, a.b, c, c.c[0], c.c[1]. The texts repeat their
        // ancestors' names, so the result may be much larger than the document.
        std::vector<std::wstring> ListNodes() const;
        // (prefix + "." + path, ValueToString) of every leaf below this node; a null leaf throws.
        PairList NodePairs(const std::wstring& prefix) const;

        // Equal NodeToString texts (this node's own name does not count, its children's do).
        bool operator==(const JsonNode& other) const { return NodeToString() == other.NodeToString(); }
        bool operator!=(const JsonNode& other) const { return !(*this == other); }

        // True when the text holds any JSON value (scalars too). Never throws.
        static bool IsValidJson(const std::wstring& text);
        // The value re-written pretty-printed (c_jsonPrettyPrint); the text unchanged when it does
        // not read. Never throws.
        static std::wstring GetPrettyJson(const std::wstring& text);
        // Escapes backslash, carriage return, line feed, tab, double quote, backspace and form feed
        // with a backslash; nothing else is touched. The narrow form works on UTF-8.
        static std::wstring EscapeSpecialSymbols(const std::wstring& text);
        static std::string EscapeSpecialSymbols(const std::string& text);

    private:
        struct IndexLink;
        struct ChildTag
        {
        };

    public:
        // Used by the tree builder only (make_shared needs it public).
        JsonNode(ChildTag, std::shared_ptr<const std::wstring> name, std::shared_ptr<const IndexLink> index,
                 std::shared_ptr<const JsonValue> value);

    private:
        // Reads the document with `read` (a JsonRead of either form) and fills the tree; throws as
        // the constructors say.
        template <class Read>
        void ReadDocument(const Read& read);
        // Adds the members / elements of this node's value as children, recursively.
        void FillObject();
        void FillArray();
        void FillChildren();

        // The tree's own pointer to the descendant path names, or null (FindNode without the copy).
        const Ptr* FindChild(const std::wstring& path, std::size_t start) const;
        bool NameIs(const wchar_t* text, std::size_t length) const;
        // The array indices of an element, outermost first; empty for other nodes.
        std::vector<std::size_t> ElementIndices() const;
        void Render(std::wstring& out) const;
        void ListNodesImpl(std::vector<std::wstring>& out, const std::wstring& prefix) const;
        static void NodePairsImpl(PairList& result, const std::wstring& prefix, const JsonNode& node);
        [[noreturn]] void ThrowConvert(const char* typeName) const;

        // Base name: the member name (inside the shared document), "_ROOT_" or the given name.
        std::shared_ptr<const std::wstring> m_name;
        // For an array element: its index, then the indices of the enclosing element arrays.
        std::shared_ptr<const IndexLink> m_index;
        // Points into the shared, immutable document.
        std::shared_ptr<const JsonValue> m_value;
        std::vector<Ptr> m_subNodes;
    };

    // Holds the members of one JSON object, in adding order, for writing. Used by value; no
    // virtual destructor (objects of the family are never deleted through this base).
    class JsonData
    {
    public:
        // Appends a member; a repeated name is kept as a second member.
        void Add(const std::wstring& name, const JsonValue& value)
        {
            Reserve();
            m_data.push_back(JsonMember{name, value});
        }
        void Add(std::wstring&& name, JsonValue&& value)
        {
            Reserve();
            m_data.push_back(JsonMember{std::move(name), std::move(value)});
        }

        const JsonMembers& Members() const { return m_data; }

        // The object written with these option bits (every caller of the system passes
        // c_jsonSingleLineArrays).
        std::wstring ToString(JsonWriteFormatOption option) const { return JsonWrite(m_data, option); }

        // Throws JsonError when value is not of the kind this holder stands for.
        virtual void CheckType(const JsonValue& value) const = 0;

    protected:
        JsonData() = default;
        JsonData(const JsonData&) = default;
        JsonData& operator=(const JsonData&) = default;
        ~JsonData() = default;

        JsonMembers m_data;

    private:
        // Messages have a handful of members: one allocation instead of growing 1, 2, 4, 8.
        void Reserve()
        {
            if (m_data.capacity() == 0)
            {
                m_data.reserve(8);
            }
        }
    };

    class JsonObjectImpl : public JsonData
    {
    public:
        // "Not an object." unless value is an object.
        void CheckType(const JsonValue& value) const override;
    };

    // The builder of one JSON object; default-constructed it is the empty object.
    class JsonObject : public JsonObjectImpl
    {
    };
}  // namespace Utils
