#pragma once

// Typed settings bound to an object's own member variables, read from and written to lines of
// "name = value" text.
//
//     class Settings
//     {
//         QString m_name;
//         int m_timeMs = 0;
//         Utils::MetaConfig m_config{true};   // names compared ignoring case
//     public:
//         Settings()
//         {
//             m_config.Add(m_name, "Name", "Test name");
//             m_config.Add(m_timeMs, "TimeMs", "");
//             m_config.Complete();
//         }
//         void Load(const Utils::StringList& lines) { m_config.LoadFrom(Utils::MetaConfigLoader(lines, true)); }
//     };
//
// Line syntax: "name = value", an optional comment from the first "//" (no quoting: "//" anywhere
// starts one), blank lines ignored; a value whose line ends with a backslash continues on the next
// line that holds no "=" (the final backslash is dropped, the pieces are trimmed and joined with
// nothing between). A line with "=" ends any continuation.
//
// Fields are added, then the configuration is completed; only then can it load, save and list.
// Misuse of that order, and repeated or empty field names, are hard assertions. Everything about
// the text is an exception: SyntaxError and DuplicateName from the loader, UnknownFieldName and
// BadConversion from LoadFrom, which checks every pair before it assigns any, so a failed load
// leaves every variable unchanged.
//
// Objects belong to their user's thread; the bound variables must outlive the configuration.

#include <memory>
#include <vector>

#include <QString>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"
#include "Utils/StringList.h"

namespace Utils
{
    // The ordered name/value pairs of a list of lines.
    class MetaConfigLoader
    {
    public:
        // "Line <1-based number>: <line as given>".
        class SyntaxError : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };
        // "Line <1-based number>: <line as given>".
        class DuplicateName : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        struct Pair
        {
            QString name;
            QString value;
        };

        // Reads every line; throws SyntaxError or DuplicateName at the first bad one. With
        // namesIgnoreCase two names that differ only in case are duplicates.
        MetaConfigLoader(StringList lines, bool namesIgnoreCase);

        bool NameExists(const QString& name, bool ignoreCase) const;

        const QString& NameAt(int index) const { return m_pairs.at(static_cast<std::size_t>(index)).name; }
        const QString& ValueAt(int index) const { return m_pairs.at(static_cast<std::size_t>(index)).value; }
        int Count() const { return static_cast<int>(m_pairs.size()); }

    private:
        void Load(const StringList& lines, bool namesIgnoreCase);

        std::vector<Pair> m_pairs;
    };

    class IConfigField : public IBasicInterface
    {
    public:
        IConfigField() = default;
        IConfigField(const IConfigField&) = delete;
        IConfigField& operator=(const IConfigField&) = delete;

        virtual QString getName() const = 0;
        virtual QString getDescription() const = 0;
        // "<name> (<type word>)" and " -- <description>" when there is one.
        virtual QString getInfo() const = 0;
        // "<name> = <get()>" and " // <description>" when there is one.
        virtual QString getInSaveFormat() const = 0;
        virtual QString get() const = 0;
        // Throws MetaConfig::BadConversion, leaving the variable unchanged, when the text does not
        // convert.
        virtual void set(const QString& text) = 0;
        // Throws what set would throw, and changes nothing.
        virtual void check(const QString& text) const = 0;
    };

    class MetaConfig
    {
    public:
        // "String: <text>" (the text upper-cased for a boolean).
        class BadConversion : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };
        // The name as loaded.
        class UnknownFieldName : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        explicit MetaConfig(bool namesIgnoreCase);
        MetaConfig(const MetaConfig&) = delete;
        MetaConfig& operator=(const MetaConfig&) = delete;
        ~MetaConfig();

        // T is QString, int or bool.
        template <class T>
        void Add(T& variable, const QString& name, const QString& description);

        // The first field of that name in the order added, or null.
        IConfigField* FindByName(const QString& name, bool ignoreCase) const;

        void Complete();

        // Assigns every pair in order, after checking that each names a field and converts; on an
        // exception no variable has changed. A name given twice (possible with a loader that
        // tells case apart) is assigned twice, the later value last.
        void LoadFrom(const MetaConfigLoader& loader);
        // Appends one line per field, in the order added. Values are written as they are, so a
        // value holding "//" or ending with a backslash does not read back unchanged.
        void SaveTo(StringList& lines) const;
        // getInfo() of every field, each followed by a line break.
        QString ListAllFields() const;

        [[noreturn]] static void ThrowBadConversionFromString(const QString& text);

        // Self-test; throws RUV::TutException at the first failed check. Prints the listing and
        // the saved lines unless silent.
        static void RunTest(bool silent);

    private:
        void AddField(std::unique_ptr<IConfigField> field);

        std::vector<std::unique_ptr<IConfigField>> m_fields;
        bool m_completed = false;
        const bool m_namesIgnoreCase;
    };

    // Text to value for int (base 10, the int range) and bool (any case of 1, true, t, 0, false,
    // f); throws MetaConfig::BadConversion and leaves the variable unchanged otherwise.
    template <class T>
    struct FieldConv
    {
        static void fromString(const QString& text, T& variable);
    };
    template <>
    struct FieldConv<int>
    {
        static void fromString(const QString& text, int& variable);
    };
    template <>
    struct FieldConv<bool>
    {
        static void fromString(const QString& text, bool& variable);
    };

    namespace MetaConfigDetail
    {
        // The type word of the listing, the value as text, and the text assigned.
        const char* TypeWord(const QString*);
        const char* TypeWord(const int*);
        const char* TypeWord(const bool*);
        QString ToText(const QString& value);
        QString ToText(int value);
        QString ToText(bool value);
        void FromText(const QString& text, QString& variable);
        void FromText(const QString& text, int& variable);
        void FromText(const QString& text, bool& variable);
        // The assertion of an empty field name.
        void CheckName(const QString& name);
    }  // namespace MetaConfigDetail

    template <class T>
    class ConfigField : public IConfigField
    {
    public:
        ConfigField(T& variable, const QString& name, const QString& description)
            : m_variable(variable), m_name(name), m_description(description)
        {
            MetaConfigDetail::CheckName(m_name);
        }

        QString getName() const override { return m_name; }
        QString getDescription() const override { return m_description; }
        QString getInfo() const override
        {
            QString info = m_name + " (" + MetaConfigDetail::TypeWord(&m_variable) + ")";
            if (!m_description.isEmpty())
            {
                info += " -- " + m_description;
            }
            return info;
        }
        QString getInSaveFormat() const override
        {
            QString line = m_name + " = " + get();
            if (!m_description.isEmpty())
            {
                line += " // " + m_description;
            }
            return line;
        }
        QString get() const override { return MetaConfigDetail::ToText(m_variable); }
        void set(const QString& text) override { MetaConfigDetail::FromText(text, m_variable); }
        void check(const QString& text) const override
        {
            T copy = m_variable;
            MetaConfigDetail::FromText(text, copy);
        }

    private:
        T& m_variable;
        const QString m_name;
        const QString m_description;
    };

    template <class T>
    void MetaConfig::Add(T& variable, const QString& name, const QString& description)
    {
        RUV_ASSERT(!m_completed);
        RUV_ASSERT(FindByName(name, m_namesIgnoreCase) == 0);
        AddField(std::make_unique<ConfigField<T>>(variable, name, description));
    }
}  // namespace Utils
