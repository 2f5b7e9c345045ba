/*
 * Turns XML text into a flat list of wide-string nodes with the help of pugixml, and escapes text
 * for XML separately from that. The constructor converts the text to UTF-8, lets pugixml build a
 * tree that lives only for that call, and walks it once, copying names, text and attributes out.
 * Later lookups therefore touch only the parser's own vectors, scanning them from the front, and
 * number conversions run anew from the stored text on each call. A throw during construction
 * leaves no half-built parser behind.
 */
#include "Utils/XmlParser.h"

#include <cstring>

#include <pugixml.hpp>

#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Never returning lets the lookups dereference their pointer straight after the null
        // check. The location is passed in so that the exception names the caller's place, not
        // this helper's.
        [[noreturn]] void ThrowXml(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<XmlParser::XmlParserException>(location, message, boost::any());
        }

        // Bytes of one character in the UTF-8 that WstringToUtf8 writes (a character that is no
        // code point becomes U+FFFD, three bytes).
        std::size_t Utf8Length(wchar_t ch)
        {
            const std::uint32_t cp = static_cast<std::uint32_t>(ch);
            // For example 0x41 takes 1 byte, 0xE9 takes 2, 0x20AC takes 3 and 0x1F600 takes 4. The
            // widths must match what WstringToUtf8 writes, or CharOffset drifts from pugixml's
            // byte offsets.
            return cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp < 0x10000 || cp > 0x10FFFF) ? 3 : 4;
        }

        // The character offset in `text` of the byte offset `bytes` into its UTF-8 form.
        std::size_t CharOffset(const std::wstring& text, std::ptrdiff_t bytes)
        {
            std::size_t at = 0;
            for (std::size_t used = 0; at < text.size(); ++at)
            {
                used += Utf8Length(text[at]);
                // Stops at the character that holds the byte, before `at` moves past it. With "é<"
                // and byte offset 2, é brings `used` to 2, which is not greater, and '<' brings it
                // to 3, so the result is 1. An offset at or past the end of the UTF-8 form gives
                // text.size().
                if (used > static_cast<std::size_t>(bytes))
                {
                    break;
                }
            }
            return at;
        }

        // The result points into `list` and is good only while that vector stays unchanged. Names
        // may repeat, so the scan from the front is what makes the first one win.
        template <class T>
        const T* FindByName(const std::vector<T>& list, const std::wstring& name)
        {
            for (const T& item : list)
            {
                if (item.Name() == name)
                {
                    return &item;
                }
            }
            return nullptr;
        }
    }  // namespace

    // ---- Attribute ----

    XmlParser::Node::Attribute::Attribute(const pugi::xml_attribute& attr)
        : m_name(Utf8ToWstring(attr.name())), m_value(Utf8ToWstring(attr.as_string("")))
    {
    }

    std::int64_t XmlParser::Node::Attribute::AsInt() const { return LexicalCast<std::int64_t>(m_value); }
    std::uint64_t XmlParser::Node::Attribute::AsUInt() const { return LexicalCast<std::uint64_t>(m_value); }
    std::uint32_t XmlParser::Node::Attribute::AsUnsigned() const { return LexicalCast<std::uint32_t>(m_value); }
    double XmlParser::Node::Attribute::AsDouble() const { return LexicalCast<double>(m_value); }
    bool XmlParser::Node::Attribute::AsBool() const { return LexicalCast<bool>(m_value); }

    std::wstring XmlParser::Node::Attribute::ToString() const { return m_name + L"=\"" + m_value + L"\""; }

    // ---- Node ----

    XmlParser::Node::Node(const pugi::xml_node& node, std::wstring path)
        : m_name(std::move(path)), m_text(Utf8ToWstring(node.text().get()))
    {
        FillAttributes(node);
    }

    void XmlParser::Node::FillAttributes(const pugi::xml_node& node)
    {
        // Counting first costs a second pass over pugixml's linked attributes but lets the vector
        // grow in one allocation.
        std::size_t count = 0;
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute())
        {
            ++count;
        }
        m_attributes.reserve(m_attributes.size() + count);
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute())
        {
            m_attributes.emplace_back(attr);
        }
    }

    std::int64_t XmlParser::Node::AsInt() const { return LexicalCast<std::int64_t>(m_text); }
    std::uint64_t XmlParser::Node::AsUInt() const { return LexicalCast<std::uint64_t>(m_text); }
    double XmlParser::Node::AsDouble() const { return LexicalCast<double>(m_text); }
    bool XmlParser::Node::AsBool() const { return LexicalCast<bool>(m_text); }

    std::vector<std::wstring> XmlParser::Node::ListAttributes() const
    {
        std::vector<std::wstring> names;
        names.reserve(m_attributes.size());
        for (const Attribute& attr : m_attributes)
        {
            names.push_back(attr.Name());
        }
        return names;
    }

    bool XmlParser::Node::AttrExists(const std::wstring& name) const
    {
        return FindByName(m_attributes, name) != nullptr;
    }

    const XmlParser::Node::Attribute& XmlParser::Node::operator[](const std::wstring& name) const
    {
        const Attribute* found = FindByName(m_attributes, name);
        if (found == nullptr)
        {
            ThrowXml(L"Attribute " + name + L" does not exist.", RUV_LOCATION);
        }
        return *found;
    }

    std::wstring XmlParser::Node::ToString() const
    {
        std::wstring out = L"<" + m_name;
        for (const Attribute& attr : m_attributes)
        {
            out += L"\n\t\t";
            out += attr.ToString();
        }
        if (m_text.empty())
        {
            out += L"/>";
        }
        else
        {
            out += L">\n\t" + m_text + L"\n</" + m_name + L">";
        }
        return out;
    }

    // ---- XmlParser ----

    XmlParser::XmlParser(const std::wstring& text)
    {
        // Without a NUL, find gives npos and substr takes the whole text. The cut copy is kept
        // because the error offset below is counted in it.
        const std::wstring upToNul = text.substr(0, text.find(L'\0'));
        const std::string utf8 = WstringToUtf8(upToNul);
        pugi::xml_document doc;
        const pugi::xml_parse_result result =
            doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result)
        {
            ThrowXml(Utf8ToWstring(result.description()) + L" at offset " +
                         std::to_wstring(CharOffset(upToNul, result.offset)),
                     RUV_LOCATION);
        }

        // Pre-order walk over the parent and sibling links, without recursion: the depth is the
        // document's to choose. pathBytes[d] is the UTF-8 length of the path of the current
        // ancestor at depth d; only named elements are entered, so every ancestor has a name.
        m_nodes.reserve(100);
        std::vector<std::size_t> pathBytes;
        std::size_t totalBytes = 0;
        const pugi::xml_node root = doc.root();
        pugi::xml_node cur = root.first_child();
        while (cur)
        {
            const char* name = cur.name();
            if (*name != '\0')
            {
                // One more byte for the dot after the parent's path: cfg, cfg.net and cfg.net.port
                // take 3, 3+1+3=7 and 7+1+4=12, in total 22.
                const std::size_t bytes = (pathBytes.empty() ? 0 : pathBytes.back() + 1) + std::strlen(name);
                totalBytes += bytes;
                // Checked before the path string is built, so an oversized document stops without
                // that allocation. One-letter elements nested d deep take d*d bytes in total, so
                // with a limit of 8388608 a depth of 2896 passes and 2897 throws.
                if (totalBytes > c_maxPathBytes)
                {
                    ThrowXml(L"The element paths of the document exceed " + std::to_wstring(c_maxPathBytes) +
                                 L" bytes in total",
                             RUV_LOCATION);
                }
                // The path starts with the delimiter that stands for the document node.
                m_nodes.emplace_back(cur, Utf8ToWstring(cur.path('.').substr(1)));
                // The child may be plain character data. It has an empty name, so it adds no Node
                // and is not entered, but the push still happens and is undone by the climb below.
                if (cur.first_child())
                {
                    pathBytes.push_back(bytes);
                    cur = cur.first_child();
                    continue;
                }
            }
            // Climbs until a node has a next sibling or sits at the top level. Each step up drops
            // one length, matching the push made on the way down, so back() is again the parent's
            // path length for the sibling. At the top level the missing sibling ends the walk.
            while (!cur.next_sibling() && cur.parent() != root)
            {
                cur = cur.parent();
                pathBytes.pop_back();
            }
            cur = cur.next_sibling();
        }
        m_nodes.shrink_to_fit();
    }

    std::vector<std::wstring> XmlParser::ListNodes() const
    {
        std::vector<std::wstring> names;
        names.reserve(m_nodes.size());
        for (const Node& node : m_nodes)
        {
            names.push_back(node.Name());
        }
        return names;
    }

    bool XmlParser::NodeExists(const std::wstring& name) const { return FindByName(m_nodes, name) != nullptr; }

    // The reference points into m_nodes and lives as long as this parser. Each call scans the list
    // again, so a caller reading several attributes of one node does better to keep the reference.
    const XmlParser::Node& XmlParser::operator[](const std::wstring& name) const
    {
        const Node* found = FindByName(m_nodes, name);
        if (found == nullptr)
        {
            ThrowXml(L"Node " + name + L" does not exist.", RUV_LOCATION);
        }
        return *found;
    }

    std::wstring XmlParser::ToString() const
    {
        std::wstring out;
        for (const Node& node : m_nodes)
        {
            out += node.ToString();
            out += L'\n';
        }
        return out;
    }

    // Each input character is looked at once and the output is never rescanned, so text that is
    // already escaped gets escaped again: "&lt;" becomes "&amp;lt;".
    std::wstring EscapeXml(const std::wstring& text, bool dropControl)
    {
        std::wstring out;
        out.reserve(text.size());
        for (const wchar_t ch : text)
        {
            switch (ch)
            {
                case L'"':
                    out += L"&quot;";
                    break;
                case L'&':
                    out += L"&amp;";
                    break;
                case L'\'':
                    out += L"&apos;";
                    break;
                case L'<':
                    out += L"&lt;";
                    break;
                case L'>':
                    out += L"&gt;";
                    break;
                default:
                    // Tab (9) is dropped along with the other control characters. The signed cast
                    // makes a code such as 0x80000000 negative, so it falls under the limit too.
                    if (dropControl && static_cast<std::int32_t>(ch) <= 31 && ch != L'\r' && ch != L'\n')
                    {
                        // Leaves only the switch: the character is skipped and the loop goes on.
                        break;
                    }
                    out += ch;
            }
        }
        return out;
    }
}  // namespace Utils
