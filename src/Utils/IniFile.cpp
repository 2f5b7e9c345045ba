/*
 * Turns lines of text into sections of name and value items and looks them up by name.
 * QtIniFile::LoadFile reads the file and feeds its lines through ConvertFunctor into
 * IniFile::Load, which cleans each line with SimplifyLine and then either starts a section or adds
 * an item to the current one. The open-comment depth, the current section and the line index are
 * what Load carries from line to line. Document and section each pair an owning list in insertion
 * order with a map to the first entry of a name, and their add functions change both or neither.
 * Parse errors that quote a line of the source pass it through ShownText first.
 */
#include "Utils/IniFile.h"

#include <memory>

#include <QTextCodec>

#include "Utils/StringList.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        const char* const c_defaultSection = "default";

        // Compares ranges instead of calling isalpha, so the bytes above 127 of a national codec
        // are not letters, whatever the locale or the signedness of char.
        bool IsAsciiLetter(char c)
        {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }

        bool IsAsciiDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        // An empty marker matches at every position.
        bool MarkerStartsAt(const std::string& line, std::size_t pos, const std::string& marker)
        {
            // Near the end of the line compare sees only what is left, which differs from a longer
            // marker, so no length check is needed. A pos beyond the line's size would make it
            // throw.
            return line.compare(pos, marker.size(), marker) == 0;
        }

        // Kept per thread, so that lookups in a loaded document can count from several threads
        // without a lock or a data race.
        thread_local std::uint64_t g_nameComparisons = 0;

        template <class TException>
        [[noreturn]] void Throw(const std::string& text)
        {
            RUV::DoExceptionPayload<TException>(RUV_LOCATION, RUV::ToWide(text), boost::any());
        }
    }  // namespace

    IniFileConfig::IniFileConfig()
        : m_lineComment("//"),
          m_blockCommentBegin("/*"),
          m_blockCommentEnd("*/"),
          m_quote('"'),
          m_sectionsAllowed(false),
          m_duplicateSectionsAllowed(false),
          m_duplicateItemsAllowed(false),
          m_secretKeys()
    {
    }

    // ---- IniFileItem

    IniFileItem::IniFileItem(const std::string& line, int lineIndex, char quote) : m_line(lineIndex)
    {
        // The first "=" splits the line, so "a = b = c" gives the name "a" and the value "b = c".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
        {
            m_name = TrimBlanks(line);
            return;
        }
        m_name = TrimBlanks(line.substr(0, eq));
        m_value = TrimBlanks(line.substr(eq + 1));
        // The size test keeps a lone quote from serving as both the opening and the closing one.
        // Blanks were trimmed before this step, so those inside the quotes survive: x = " a " has
        // a value of three characters.
        if (m_value.size() >= 2 && m_value.front() == quote && m_value.back() == quote)
        {
            m_value = m_value.substr(1, m_value.size() - 2);
        }
    }

    bool IniFileItem::AsBool(bool* pError) const
    {
        // Cleared first, so that a flag left set by an earlier call is not taken for an error of
        // this one.
        if (pError != nullptr)
        {
            *pError = false;
        }
        if (m_value == "0")
        {
            return false;
        }
        if (m_value == "1")
        {
            return true;
        }
        const std::string upper = StringUpCase(m_value);
        if (upper == "FALSE" || upper == "F")
        {
            return false;
        }
        if (upper == "TRUE" || upper == "T")
        {
            return true;
        }
        // The pointer selects how a failure is told. For a value such as "yes" and no pointer,
        // ThrowConvertException does not return, so the assignment below is reached only with a
        // valid pointer.
        if (pError == nullptr)
        {
            ThrowConvertException("bool");
        }
        *pError = true;
        return false;
    }

    void IniFileItem::ThrowConvertException(const std::string& typeName) const
    {
        Throw<ConvertException>("Can't convert item's " + m_name + " value " + m_value + " to " + typeName +
                                "in line " + std::to_string(m_line));
    }

    // ---- IniFileSection

    IniFileSection::IniFileSection(const std::string& name) : m_name(name)
    {
        // The section does not know its source line; the negative index makes the error the bare
        // text.
        IniFileUtils::VerifyIdentificator(name, -1, std::string());
    }

    void IniFileSection::AddItem(IniFileItem* pItem, bool checkDuplicates)
    {
        RUV_ASSERT(pItem != 0);
        // Owned from here on, so that each throw below deletes the item.
        std::unique_ptr<IniFileItem> item(pItem);
        // emplace leaves an existing entry alone. When "a" is added twice with duplicates allowed,
        // the list holds both items and the index keeps pointing to the first.
        const auto indexed = m_itemsByName.emplace(item->m_name, item.get());
        // A refused emplace has inserted nothing, so there is nothing to undo before this throw.
        if (!indexed.second && checkDuplicates)
        {
            Throw<IniFileParseError>("Duplicate item " + item->m_name);
        }
        try
        {
            m_items.Add(item.get());
        }
        catch (...)
        {
            // Removes only the entry this call made. Left in place, it would point to the item
            // that the unwinding deletes; an entry of an earlier item must stay.
            if (indexed.second)
            {
                m_itemsByName.erase(indexed.first);
            }
            throw;
        }
        // Given up only after the list has taken the pointer; released earlier, the item would
        // leak if Add threw.
        item.release();
    }

    const IniFileItem* IniFileSection::FindItem(const std::string& name) const
    {
        const auto found = m_itemsByName.find(name);
        return found != m_itemsByName.end() ? found->second : nullptr;
    }

    std::string IniFileSection::GetItemValue(const std::string& name, const char* pDefault) const
    {
        // An item that is present wins even with an empty value; the default stands in only for a
        // missing item.
        if (const IniFileItem* item = FindItem(name))
        {
            return item->m_value;
        }
        // Null means that the item is required, while an empty string is a valid default.
        if (pDefault == nullptr)
        {
            ThrowItemNotFound(name);
        }
        return pDefault;
    }

    void IniFileSection::ThrowItemNotFound(const std::string& name) const
    {
        Throw<ItemNotFound>("Item not found, name " + name);
    }

    // ---- IniFile

    IniFile::IniFile() = default;

    IniFile::~IniFile() = default;

    namespace
    {
        // The text (a line, or a header's name) as a parse error may show it. A secret name is
        // looked for in the whole of the text before the first "=", not only in what would be the
        // key: comments, a "[" and a misspelt or differently cased key still mark the value behind
        // it as a secret, and hiding a value too many is harmless.
        std::string ShownText(const std::string& text, const IniFileConfig& config)
        {
            const std::size_t eq = text.find('=');
            if (eq == std::string::npos || config.m_secretKeys.empty())
            {
                return text;
            }
            const std::string before = text.substr(0, eq);
            const std::string key = TrimBlanks(before);
            for (const std::string& secret : config.m_secretKeys)
            {
                // An empty secret name covers only lines with nothing before the "=", instead of
                // being searched for in every text. For the secret "Pass", the text "[PASS = x" is
                // shown as "[PASS = [hidden]".
                if (secret.empty() ? key.empty() : StringContainsNoCase(before, secret))
                {
                    return key + " = [hidden]";
                }
            }
            return text;
        }
    }  // namespace

    void IniFile::Load(IIniFileDataSource& source, const IniFileConfig& config)
    {
        // Declared outside the loop because a block comment may span lines. A block still open
        // when the source ends raises no error.
        int commentDepth = 0;
        IniFileSection* pCurrent = nullptr;
        // Blank and comment lines count too, so the index in an error or in m_line is the position
        // in the source.
        for (int lineIndex = 0; !source.Eof(); ++lineIndex)
        {
            const std::string raw = source.ReadNextLine();
            std::string error;
            const std::string line = SimplifyLine(raw, config, commentDepth, error);
            // Tested before the empty check: SimplifyLine returns an empty line together with an
            // error, and skipping that line would lose the error.
            if (!error.empty())
            {
                IniFileUtils::ThrowParseError(error, lineIndex, ShownText(raw, config));
            }
            if (line.empty())
            {
                continue;
            }
            if (line.front() == '[')
            {
                if (!config.m_sectionsAllowed)
                {
                    IniFileUtils::ThrowParseError("Sections not allowed", lineIndex, ShownText(raw, config));
                }
                // A line of a single "[" fails here as well, since its last character is the same
                // "[". Past this test the line has at least two characters, so the size minus 2
                // below cannot wrap. "[]" gives the empty name, which is accepted.
                if (line.back() != ']')
                {
                    IniFileUtils::ThrowParseError("Bad section syntax", lineIndex, ShownText(raw, config));
                }
                const std::string name = line.substr(1, line.size() - 2);
                // Checked here as well as by the section, so that the error can hide a secret.
                if (!IniFileUtils::IdentificatorOK(name))
                {
                    IniFileUtils::ThrowParseError("Bad identificator " + ShownText(name, config), -1, std::string());
                }
                // With duplicates allowed, a repeated header starts a separate section rather than
                // reopening the first, and SectionByName goes on finding the first.
                pCurrent = CreateAndRegisterSection(name, !config.m_duplicateSectionsAllowed);
                continue;
            }
            // Items ahead of the first header go to the default section. A later "[default]"
            // header is then a duplicate, and an error unless duplicate sections are allowed.
            if (pCurrent == nullptr)
            {
                pCurrent = CreateAndRegisterSection(c_defaultSection, true);
            }
            std::unique_ptr<IniFileItem> item(new IniFileItem(line, lineIndex, config.m_quote));
            // Named here, with both lines, rather than by AddItem: whoever edits the file has to
            // find the earlier line too (an example that sets the key, and the key appended again).
            if (!config.m_duplicateItemsAllowed)
            {
                if (const IniFileItem* first = pCurrent->FindItem(item->m_name))
                {
                    Throw<IniFileParseError>("Duplicate item " + item->m_name + " at " + std::to_string(lineIndex) +
                                             " (first at " + std::to_string(first->m_line) +
                                             "); data: " + ShownText(raw, config));
                }
            }
            // After the test above, AddItem's own duplicate check cannot fire from here; it covers
            // direct callers. AddItem owns the item from the call on.
            pCurrent->AddItem(item.release(), !config.m_duplicateItemsAllowed);
        }
        // A source of blank lines and comments still yields one section, so Section(0) can be used
        // after a successful load.
        if (pCurrent == nullptr)
        {
            CreateAndRegisterSection(c_defaultSection, true);
        }
    }

    // Copies the characters that lie outside block comments and trims the result. With "{" and "}"
    // as block markers, "a {b} c" raises the depth at "{", lowers it at the blank behind "}" and
    // gives "a", two blanks and "c". Quotes are counted afresh for each line, while the depth is
    // the caller's and carries over.
    std::string IniFile::SimplifyLine(const std::string& line, const IniFileConfig& config, int& commentDepth,
                                      std::string& error)
    {
        // The blank behind the line lets a block-comment end at the very end of the line be seen:
        // an end marker is recognised at the position right after it.
        const std::string text = TrimBlanks(line) + " ";
        const std::string& endMarker = config.m_blockCommentEnd;
        int quotes = 0;
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == config.m_quote)
            {
                ++quotes;
            }
            // An odd count means that this position lies inside quotes, where markers are plain
            // text. Quotes within a block comment count as well, so an end marker between two of
            // them does not close the block.
            if (quotes % 2 == 0)
            {
                if (MarkerStartsAt(text, i, config.m_blockCommentBegin))
                {
                    ++commentDepth;
                }
                // Looked for behind the position, so that the marker's own characters are passed
                // while the depth still suppresses them; matched at its start, they would be
                // copied. The size test keeps the unsigned subtraction from wrapping.
                if (i >= endMarker.size() && MarkerStartsAt(text, i - endMarker.size(), endMarker))
                {
                    if (commentDepth < 1)
                    {
                        error = "Can't close global comment";
                        return std::string();
                    }
                    --commentDepth;
                }
                // Tested at any comment depth: inside an open block it also ends the line, and an
                // end marker behind it is not seen.
                if (MarkerStartsAt(text, i, config.m_lineComment))
                {
                    return TrimBlanks(out);
                }
            }
            if (commentDepth < 1)
            {
                out.push_back(text[i]);
            }
        }
        return TrimBlanks(out);
    }

    IniFileSection* IniFile::CreateAndRegisterSection(const std::string& name, bool checkDuplicates)
    {
        // Checked before anything is built, so a refused duplicate leaves the document unchanged.
        if (checkDuplicates && SectionByName(name) != nullptr)
        {
            Throw<IniFileParseError>("Duplicate section, name " + name);
        }
        // The constructor verifies the name and may throw; neither the index nor the list has been
        // touched by then.
        std::unique_ptr<IniFileSection> section(new IniFileSection(name));
        const auto indexed = m_sectionsByName.emplace(name, section.get());
        try
        {
            m_sections.Add(section.get());
        }
        catch (...)
        {
            // As in AddItem, only an entry made by this call is withdrawn, so the index never
            // keeps a pointer to the section being deleted.
            if (indexed.second)
            {
                m_sectionsByName.erase(indexed.first);
            }
            throw;
        }
        // The list owns the section now; the caller gets a borrowed pointer for adding items and
        // must not delete it.
        return section.release();
    }

    const IniFileSection* IniFile::SectionByName(const std::string& name) const
    {
        const auto found = m_sectionsByName.find(name);
        return found != m_sectionsByName.end() ? found->second : nullptr;
    }

    void IniFile::ThrowSectionNotFound(const std::string& name) const
    {
        Throw<SectionNotFound>("Section not found, name " + name);
    }

    // ---- IniFileUtils

    void IniFileUtils::ThrowParseError(const std::string& text, int lineIndex, const std::string& data)
    {
        if (lineIndex < 0)
        {
            Throw<IniFileParseError>(text);
        }
        Throw<IniFileParseError>(text + " at " + std::to_string(lineIndex) + "; data: " + data);
    }

    void IniFileUtils::VerifyIdentificator(const std::string& name, int lineIndex, const std::string& data)
    {
        if (!IdentificatorOK(name))
        {
            ThrowParseError("Bad identificator " + name, lineIndex, data);
        }
    }

    bool IniFileUtils::IdentificatorOK(const std::string& name)
    {
        // Answered first because front() needs a non-empty string. Of other names, "Log-1 x"
        // passes, while "1Log" fails on its first character and "a.b" on the dot.
        if (name.empty())
        {
            return true;
        }
        if (!IsAsciiLetter(name.front()))
        {
            return false;
        }
        for (std::size_t i = 1; i < name.size(); ++i)
        {
            const char c = name[i];
            if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-' && c != ' ')
            {
                return false;
            }
        }
        return true;
    }

    bool IniFileNameLess::operator()(const std::string& a, const std::string& b) const
    {
        ++g_nameComparisons;
        return a < b;
    }

    // The count grows for the life of the thread and is not reset, so a test has to take the
    // difference of two readings. Insertions into the indexes are counted along with lookups.
    std::uint64_t IniFileUtils::NameComparisons()
    {
        return g_nameComparisons;
    }

    // ---- QtIniFile

    QtIniFile::ConvertFunctor::ConvertFunctor(const char* pEncoding) : m_pCodec(nullptr)
    {
        RUV_ASSERT(pEncoding != 0);
        // Qt owns the codec object, so the functor just keeps the pointer and can be copied
        // freely.
        m_pCodec = QTextCodec::codecForName(pEncoding);
        RUV_ASSERT(m_pCodec != 0);
    }

    std::string QtIniFile::ConvertFunctor::operator()(const QString& line) const
    {
        RUV_ASSERT(m_pCodec != 0);
        const QByteArray bytes = m_pCodec->fromUnicode(line);
        return std::string(bytes.constData());
    }

    void QtIniFile::LoadFile(const QString& path, const char* pCodecName, const IniFileConfig& config)
    {
        // Built before the file is read, so an unknown codec name stops at the assertion instead
        // of reaching the stream, which would fall back to its default codec.
        const ConvertFunctor convert(pCodecName);
        StringList lines;
        lines.LoadFromFile(path, pCodecName);
        // The source only refers to lines and convert; both are declared ahead of it and live
        // until Load has returned.
        LinesSource source(lines, convert);
        Load(source, config);
    }
}  // namespace Utils
