#pragma once

// A read-only, flat view of an XML document: every element becomes one Node named by its dotted
// path from the top element ("cfg", "cfg.net", "cfg.net.port"), with its own text and its
// attributes, listed in document order (an element before its descendants).
//
//     Utils::XmlParser xml(text);                       // XmlParserException when not well-formed
//     const std::uint64_t port = xml[L"cfg.net"][L"port"].AsUInt();
//
// Paths carry no index: siblings of equal name get equal names, and lookups return the first in
// document order. An element's text is its first character-data (or CDATA) child only.
//
// The parser is a plain value, immutable once built; its const operations may run on several
// threads at once. Failed lookups and parse errors throw XmlParserException; the typed accessors
// throw BadLexicalCast for text that does not convert.

#include <cstdint>
#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"

namespace pugi
{
    class xml_attribute;
    class xml_node;
}  // namespace pugi

namespace Utils
{
    class XmlParser
    {
    public:
        class XmlParserException : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        class Node
        {
        public:
            class Attribute
            {
            public:
                explicit Attribute(const pugi::xml_attribute& attr);

                const std::wstring& Name() const { return m_name; }
                const std::wstring& AsString() const { return m_value; }
                std::int64_t AsInt() const;
                std::uint64_t AsUInt() const;
                std::uint32_t AsUnsigned() const;
                double AsDouble() const;
                bool AsBool() const;

                // name="value", unescaped.
                std::wstring ToString() const;

            private:
                std::wstring m_name;
                std::wstring m_value;
            };

            // `path` is the element's dotted path, already widened.
            Node(const pugi::xml_node& node, std::wstring path);

            const std::wstring& Name() const { return m_name; }
            const std::wstring& AsString() const { return m_text; }
            std::int64_t AsInt() const;
            std::uint64_t AsUInt() const;
            double AsDouble() const;
            bool AsBool() const;

            std::vector<std::wstring> ListAttributes() const;
            bool AttrExists(const std::wstring& name) const;
            // The first attribute of that exact name; XmlParserException when there is none.
            const Attribute& operator[](const std::wstring& name) const;

            // "<name", then "\n\t\t" and each attribute, then ">\n\t" text "\n</name>" or "/>" when
            // the text is empty. A readable listing, not XML: nothing is escaped.
            std::wstring ToString() const;

        private:
            void FillAttributes(const pugi::xml_node& node);

            std::wstring m_name;
            std::wstring m_text;
            std::vector<Attribute> m_attributes;
        };

        // Parses `text` up to its first NUL. A text that is not well-formed XML (an empty one
        // included: it has no top element) throws XmlParserException with the parser's description
        // and the character offset of the fault. So does a document whose element paths together
        // take more than c_maxPathBytes bytes in UTF-8: deep nesting makes them grow with the
        // square of the depth, and a small hostile text would otherwise fill the memory.
        explicit XmlParser(const std::wstring& text);

        static const std::size_t c_maxPathBytes = std::size_t(1) << 23;

        // Every node's name in list order, duplicates included.
        std::vector<std::wstring> ListNodes() const;
        bool NodeExists(const std::wstring& name) const;
        // The first node of that exact (case-sensitive, whole-path) name; XmlParserException when
        // there is none.
        const Node& operator[](const std::wstring& name) const;

        // Each node's ToString followed by "\n".
        std::wstring ToString() const;

    private:
        std::vector<Node> m_nodes;
    };

    // `text` with the five XML special characters replaced by their entities; with dropControl,
    // characters below 32 (taken as signed 32-bit values, so codes with the top bit set count too)
    // other than carriage return and line feed are left out.
    std::wstring EscapeXml(const std::wstring& text, bool dropControl);
}  // namespace Utils
