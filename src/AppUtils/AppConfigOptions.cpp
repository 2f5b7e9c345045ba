/*
 * Turns typed option values into text and back, and derives the config.ini key of an item from its
 * member name. The getters and setters that MakeConfigItem builds call ToString and FromString
 * here, so a supported type needs both specialisations. The narrow and wide string forms and the
 * map form share the Quoted helper, and wide strings pass through one shared codec.
 */
#include "AppUtils/AppConfigOptions.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    const char* const c_hiddenItemPrefix = "[hidden!] ";

    // The members start out empty, then the move assignment fills them and empties the source, so
    // the rule about the source is kept in one place.
    AppConfigItem::AppConfigItem(AppConfigItem&& other) noexcept
    {
        *this = std::move(other);
    }

    AppConfigItem& AppConfigItem::operator=(AppConfigItem&& other) noexcept
    {
        // Without this test a self-move would reach the clear calls below and wipe the item.
        if (this != &other)
        {
            name = std::move(other.name);
            fileName = std::move(other.fileName);
            description = std::move(other.description);
            getter = std::move(other.getter);
            setter = std::move(other.setter);
            // A moved-from string or function is only valid but unspecified, so clearing is what
            // makes the source reliably empty.
            other.name.clear();
            other.fileName.clear();
            other.description.clear();
            other.getter.clear();
            other.setter.clear();
        }
        return *this;
    }

    bool AppConfigItem::IsHidden() const
    {
        return Utils::StringStartWith(description, c_hiddenItemPrefix);
    }

    std::string MakeFieldFileName(const std::string& memberName)
    {
        // At exactly three characters, "m_x", substr(3) starts at the end of the name and yields
        // an empty text, so the key is "X". A bare "m_" has no letter to raise and comes back
        // unchanged.
        if (memberName.size() < 3 || memberName.compare(0, 2, "m_") != 0)
        {
            return memberName;
        }
        return Utils::StringUpCase(memberName.substr(2, 1)) + memberName.substr(3);
    }

    namespace AppCfgConv
    {
        namespace
        {
            // config.ini is Windows-1251 text; wide options hold what its bytes mean.
            QTextCodec& FileCodec()
            {
                // Looked up once, on first use. Qt owns the codec, so it must not be deleted;
                // codecForName returns null for a name it does not know.
                static QTextCodec* const s_pCodec = QTextCodec::codecForName("Windows-1251");
                RUV_ASSERT(s_pCodec != 0);
                return *s_pCodec;
            }

            std::string Quoted(const std::string& text)
            {
                return "\"" + text + "\"";
            }
        }  // namespace

        template <>
        std::string ToString<bool>(const bool& value)
        {
            return value ? "1" : "0";
        }

        // config.ini is the administrator's: a value that does not convert names the kind of value
        // the key takes, in words.
        template <>
        bool FromString<bool>(const std::string& text)
        {
            return LexicalCastInWords<bool>(text);
        }

#define APPUTILS_CFG_NUMBER(T)                                \
    template <>                                               \
    std::string ToString<T>(const T& value)                   \
    {                                                         \
        return LexicalCast<std::string>(value);               \
    }                                                         \
    template <>                                               \
    T FromString<T>(const std::string& text)                  \
    {                                                         \
        return LexicalCastInWords<T>(text);                   \
    }
        // Each line defines both directions for one type; the list must match the number types
        // declared in the header.
        APPUTILS_CFG_NUMBER(int)
        APPUTILS_CFG_NUMBER(unsigned int)
        APPUTILS_CFG_NUMBER(unsigned short)
        APPUTILS_CFG_NUMBER(double)
#undef APPUTILS_CFG_NUMBER

        template <>
        std::string ToString<std::string>(const std::string& value)
        {
            return Quoted(value);
        }

        template <>
        std::string FromString<std::string>(const std::string& text)
        {
            // Quotes are not stripped, so text produced by ToString keeps its quotes when it is
            // read back here.
            return text;
        }

        template <>
        std::string ToString<std::wstring>(const std::wstring& value)
        {
            const QByteArray bytes = FileCodec().fromUnicode(QString::fromStdWString(value));
            return Quoted(bytes.toStdString());
        }

        template <>
        std::wstring FromString<std::wstring>(const std::string& text)
        {
            // Passing the length decodes the whole text, even past a zero byte.
            return FileCodec().toUnicode(text.data(), static_cast<int>(text.size())).toStdWString();
        }

        template <>
        std::string ToString<Utils::OptionsMap>(const Utils::OptionsMap& value)
        {
            std::string text;
            for (const auto& entry : value)
            {
                // The entries a=1 and b=2 give "a = 1; b = 2; " with the last separator kept.
                text += entry.first + " = " + entry.second + "; ";
            }
            return Quoted(text);
        }

        template <>
        Utils::OptionsMap FromString<Utils::OptionsMap>(const std::string& text)
        {
            return Utils::ParseOptionsMapCont(text);
        }
    }  // namespace AppCfgConv
}  // namespace AppUtils
