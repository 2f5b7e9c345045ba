/*
 * Takes date and time formats from Qt, and language and country from constants. The public format
 * methods forward to virtual ones, so a subclass can change a format without touching callers.
 */
#include "Platform/PlatformLocale.h"

namespace Platform
{
    namespace
    {
        // The language id of the desktop platforms' locale tables that this platform reports.
        constexpr int c_languageCode = 1052;
    }  // namespace

    SystemLocale::SystemLocale() : QLocale(QLocale::system()) {}

    SystemLocale::SystemLocale(const QLocale& locale) : QLocale(locale) {}

    QString SystemLocale::DateFormat(QLocale::FormatType type) const
    {
        return DateFormatImpl(type);
    }

    QString SystemLocale::TimeFormat(QLocale::FormatType type) const
    {
        return TimeFormatImpl(type);
    }

    QString SystemLocale::DateFormatImpl(QLocale::FormatType type) const
    {
        // The lower-case name is QLocale's own method; calling DateFormat here would come back to
        // this function and recurse without end.
        return dateFormat(type);
    }

    QString SystemLocale::TimeFormatImpl(QLocale::FormatType type) const
    {
        return timeFormat(type);
    }

    int GetLanguageSystem()
    {
        return c_languageCode;
    }

    int GetLanguageUser()
    {
        return c_languageCode;
    }

    std::wstring GetLocaleCountry()
    {
        return L"ENU";
    }
}  // namespace Platform
