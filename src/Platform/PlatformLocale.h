#pragma once

// Locale values of the platform layer.

#include <string>

#include <QLocale>
#include <QString>

namespace Platform
{
    // The system's locale, with the date and time formats the platform would use.
    class SystemLocale : public QLocale
    {
    public:
        SystemLocale();
        explicit SystemLocale(const QLocale& locale);

        QString DateFormat(QLocale::FormatType type) const;
        QString TimeFormat(QLocale::FormatType type) const;

    protected:
        virtual QString DateFormatImpl(QLocale::FormatType type) const;
        virtual QString TimeFormatImpl(QLocale::FormatType type) const;
    };

    // Fixed on this platform: the language code 1052 and the country "ENU".
    int GetLanguageSystem();
    int GetLanguageUser();
    std::wstring GetLocaleCountry();
}  // namespace Platform
