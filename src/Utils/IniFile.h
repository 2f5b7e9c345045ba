#pragma once

// INI documents: named sections of "name = value" items, filled by a line parser with a
// configurable dialect and read back by name.
//
//     Utils::QtIniFile ini;
//     ini.LoadFile(path, "Windows-1251", Utils::IniFileConfig());   // sections refused by default
//     const Utils::IniFileItem* item = ini.Section(0)->FindItem("LogToCout");
//
// Names and values are narrow byte strings in the file's codec. Lookups are byte-exact and
// case-sensitive and return the first match in insertion order. Sections and items are indexed by
// name as they are added, so a file of many names costs no more than its length times a logarithm
// to load and to look up (a file is outside input). A document is built on one thread; once loaded
// it may be read from any thread without a lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <QString>
#include <QStringList>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ManagedList.h"

class QTextCodec;

namespace Utils
{
    // Syntax and duplicate errors of the parser; the message ends with " at <zero-based line>;
    // data: <raw line>" where the error belongs to one line, and a duplicate item of Load names the
    // line of the first one too: "Duplicate item <name> at <line> (first at <line>); data: <raw line>".
    class IniFileParseError : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    // The dialect. The flags are plain fields for the user to set after construction.
    struct IniFileConfig
    {
        IniFileConfig();

        std::string m_lineComment;        // "//": comment to the end of the line
        std::string m_blockCommentBegin;  // "/*": opens a block ("global") comment; they nest
        std::string m_blockCommentEnd;    // "*/": closes one level
        char m_quote;                     // '"': markers between an odd count of quotes are text
        bool m_sectionsAllowed;           // false: a line starting with "[" is an error
        bool m_duplicateSectionsAllowed;  // false
        bool m_duplicateItemsAllowed;     // false
        // Keys whose values are secrets. A parse error on a line with a "=" that has one of these
        // names anywhere before its first "=" (in any case, also behind a comment or a "[") shows
        // the text before that "=", trimmed, and " = [hidden]" instead of the line, so the secret
        // never reaches an error text or a log.
        std::set<std::string> m_secretKeys;
    };

    // Where Load takes its lines from.
    class IIniFileDataSource : public IBasicInterface
    {
    public:
        virtual bool Eof() const = 0;
        virtual std::string ReadNextLine() = 0;
    };

    // Byte-wise order of names for the lookup indexes; counts its comparisons
    // (IniFileUtils::NameComparisons).
    struct IniFileNameLess
    {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    class IniFileItem
    {
    public:
        class ConvertException : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // line is already cleaned of comments and blanks (IniFile::SimplifyLine). The name is the
        // trimmed text before the first "=" (the whole line without one), the value the trimmed
        // text after it, without one surrounding pair of quote characters.
        IniFileItem(const std::string& line, int lineIndex, char quote);

        // "0", "1" and, in any case, "FALSE", "F", "TRUE", "T". Other text: with pError, *pError is
        // set and false returned; without, ConvertException.
        bool AsBool(bool* pError = nullptr) const;

        [[noreturn]] void ThrowConvertException(const std::string& typeName) const;

        std::string m_name;
        std::string m_value;
        int m_line;  // zero-based index of the source line
    };

    class IniFileSection
    {
    public:
        class ItemNotFound : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // A name outside the identifier rule throws IniFileParseError "Bad identificator <name>".
        explicit IniFileSection(const std::string& name);
        IniFileSection(const IniFileSection&) = delete;
        IniFileSection& operator=(const IniFileSection&) = delete;

        // Takes ownership of pItem, also when it throws (the item is then deleted). With
        // checkDuplicates, an item of the same name already present throws IniFileParseError.
        // Items are added only here, so that the index of names stays complete.
        void AddItem(IniFileItem* pItem, bool checkDuplicates);
        const IniFileItem* FindItem(const std::string& name) const;
        // The first value of that name, else pDefault, else ItemNotFound.
        std::string GetItemValue(const std::string& name, const char* pDefault) const;
        [[noreturn]] void ThrowItemNotFound(const std::string& name) const;

        std::size_t ItemsCount() const { return m_items.Size(); }
        const IniFileItem* Item(std::size_t index) const { return m_items[index]; }

        std::string m_name;
        ManagedList<IniFileItem> m_items;

    private:
        // The first item of each name.
        std::map<std::string, const IniFileItem*, IniFileNameLess> m_itemsByName;
    };

    class IniFile
    {
    public:
        class SectionNotFound : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // Feeds the lines of a container through a converter (QString line to narrow bytes). Owns
        // neither: both must outlive the source.
        template <class TCont, class TConvFunc>
        class ContDataSrc : public IIniFileDataSource
        {
        public:
            ContDataSrc(const TCont& cont, const TConvFunc& conv)
                : m_conv(conv), m_pos(cont.begin()), m_end(cont.end())
            {
            }

            bool Eof() const override { return m_pos == m_end; }

            std::string ReadNextLine() override
            {
                RUV_ASSERT(!Eof());
                return m_conv(*m_pos++);
            }

        private:
            const TConvFunc& m_conv;
            typename TCont::const_iterator m_pos;
            typename TCont::const_iterator m_end;
        };

        IniFile();
        virtual ~IniFile();
        IniFile(const IniFile&) = delete;
        IniFile& operator=(const IniFile&) = delete;

        // Parses every line of source into this (empty) document; throws IniFileParseError and
        // then keeps what was added before the faulty line. Afterwards the document holds at
        // least one section ("default" when the source made none).
        void Load(IIniFileDataSource& source, const IniFileConfig& config);

        // The line without comments and surrounding blanks. commentDepth carries open block
        // comments from line to line; error is set (and "" returned) when the line closes a block
        // comment that is not open.
        static std::string SimplifyLine(const std::string& line, const IniFileConfig& config, int& commentDepth,
                                        std::string& error);

        // The only way sections are added, so that the index of names stays complete.
        IniFileSection* CreateAndRegisterSection(const std::string& name, bool checkDuplicates);
        const IniFileSection* SectionByName(const std::string& name) const;
        [[noreturn]] void ThrowSectionNotFound(const std::string& name) const;

        std::size_t SectionsCount() const { return m_sections.Size(); }
        const IniFileSection* Section(std::size_t index) const { return m_sections[index]; }

        ManagedList<IniFileSection> m_sections;

    private:
        // The first section of each name.
        std::map<std::string, const IniFileSection*, IniFileNameLess> m_sectionsByName;
    };

    class IniFileUtils
    {
    public:
        // text alone for a negative lineIndex, else text + " at " + lineIndex + "; data: " + data.
        [[noreturn]] static void ThrowParseError(const std::string& text, int lineIndex, const std::string& data);
        static void VerifyIdentificator(const std::string& name, int lineIndex, const std::string& data);
        // Empty, or an ASCII letter followed by ASCII letters, digits, "_", "-" and spaces.
        static bool IdentificatorOK(const std::string& name);
        // The name comparisons that lookups by name have made on this thread, for tests of their cost.
        static std::uint64_t NameComparisons();
    };

    // An IniFile read from a text file through a named codec: file bytes are decoded with the
    // codec, and every line is encoded back to narrow bytes of the same codec.
    class QtIniFile : public IniFile
    {
    public:
        class ConvertFunctor
        {
        public:
            // Hard assertions for a null name and for a name Qt has no codec for.
            explicit ConvertFunctor(const char* pEncoding);
            // The line encoded with the codec, up to its first zero byte.
            std::string operator()(const QString& line) const;

            QTextCodec* m_pCodec;
        };

        using LinesSource = ContDataSrc<QStringList, ConvertFunctor>;

        // Reads the file's lines (Utils::StringList::LoadFromFile, line ends removed) and loads
        // them; call once, on a fresh document. Qt resource paths (":/...") are accepted. Throws
        // Utils::IStoragable::IoError ("<path> - isn`t a file", "<path> - can`t open: <reason>") or
        // IniFileParseError.
        void LoadFile(const QString& path, const char* pCodecName, const IniFileConfig& config);
    };
}  // namespace Utils
