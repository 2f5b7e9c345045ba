#pragma once

// The option machinery of the application configuration: typed values shared between an option
// and its item, the item record with its text conversions, the key rule and the text forms.
//
// Supported value types: bool, int, unsigned int, unsigned short, double, std::string,
// std::wstring and Utils::OptionsMap. Values are written during start-up (by the configuration's
// loader) and only read afterwards, from any thread, without locks.

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/OptionsMap.h"

namespace AppUtils
{
    // Descriptions starting with this prefix keep an item out of the text dump. Secrets use it.
    extern const char* const c_hiddenItemPrefix;  // "[hidden!] "

    // One configuration item: an option of the configuration or a member of an extension
    // section. Copies share the value through the getter and setter.
    struct AppConfigItem
    {
        AppConfigItem() = default;
        AppConfigItem(const AppConfigItem&) = default;
        AppConfigItem& operator=(const AppConfigItem&) = default;
        // Takes the five fields over; the source keeps empty texts and empty functions.
        AppConfigItem(AppConfigItem&& other) noexcept;
        AppConfigItem& operator=(AppConfigItem&& other) noexcept;

        bool IsHidden() const;

        std::string name;         // member name as given, with "m_": "m_logToFile"
        std::string fileName;     // key in config.ini: MakeFieldFileName(name)
        std::string description;  // one line of help; may be empty
        boost::function<std::string()> getter;                  // value as text
        boost::function<void(const std::string&)> setter;       // throws on text that does not convert
    };

    // The config.ini key of a member name: without "m_" and with the next letter upper-cased
    // (ASCII only) when the name begins with "m_" and has at least three characters; otherwise the
    // name unchanged. "m_logToFile" gives "LogToFile".
    std::string MakeFieldFileName(const std::string& memberName);

    // A typed configuration value. Copies share the value.
    template <class T>
    class ConfigOption
    {
    public:
        ConfigOption() = default;
        explicit ConfigOption(std::shared_ptr<T> value) : m_value(std::move(value)) {}

        const T& Value() const
        {
            RUV_ASSERT(m_value && "Option value is empty");
            return *m_value;
        }

        std::shared_ptr<T> m_value;
    };

    namespace AppCfgConv
    {
        // Text forms of values, as the getters and the dump show them:
        //   bool "1" / "0"; numbers in decimal ("-" for negatives; doubles with up to 17 digits);
        //   std::string between double quotes; std::wstring encoded as Windows-1251 between double
        //   quotes (characters outside the code page become "?"); a map as a double quote, then
        //   "key = value; " per entry in key order, then a double quote.
        template <class T>
        std::string ToString(const T& value);

        // Values from config.ini text (Windows-1251 bytes):
        //   bool: the twelve words of Utils::BoolFromStr; numbers: strict LexicalCast (BadLexicalCast
        //   otherwise, naming the kind of value in words: LexicalCastInWords); std::string:
        //   unchanged; std::wstring: decoded from Windows-1251; a map: Utils::ParseOptionsMapCont
        //   ("Can't find '=' in ...", "Duplicate key '...'").
        template <class T>
        T FromString(const std::string& text);

#define APPUTILS_CFG_CONV(T)                        \
    template <>                                     \
    std::string ToString<T>(const T& value);        \
    template <>                                     \
    T FromString<T>(const std::string& text);
        APPUTILS_CFG_CONV(bool)
        APPUTILS_CFG_CONV(int)
        APPUTILS_CFG_CONV(unsigned int)
        APPUTILS_CFG_CONV(unsigned short)
        APPUTILS_CFG_CONV(double)
        APPUTILS_CFG_CONV(std::string)
        APPUTILS_CFG_CONV(std::wstring)
        APPUTILS_CFG_CONV(Utils::OptionsMap)
#undef APPUTILS_CFG_CONV
    }  // namespace AppCfgConv

    // The item of a value: getter and setter hold their own share of it. The setter converts
    // first and assigns only a converted value, so a failed conversion leaves the value as it was.
    template <class T>
    AppConfigItem MakeConfigItem(const std::shared_ptr<T>& value, const std::string& name,
                                 const std::string& description)
    {
        RUV_ASSERT(value);
        AppConfigItem item;
        item.name = name;
        item.fileName = MakeFieldFileName(name);
        item.description = description;
        item.getter = [value]() { return AppCfgConv::ToString<T>(*value); };
        item.setter = [value](const std::string& text) { *value = AppCfgConv::FromString<T>(text); };
        return item;
    }
}  // namespace AppUtils
