#pragma once

// Bridges between the standard-library types of the system and Qt.

#include <ostream>
#include <string>

#include <QByteArray>
#include <QString>

#include "Utils/StringUtils.h"

class QObject;

namespace Utils
{
    // The text in the "Windows-1251" code page; with console, Cyrillic letters are moved on to
    // their DOS code page 866 positions for console output.
    std::string QStringToString(const QString& text, bool console);
    // One wide character per UTF-16 code unit: surrogate pairs are not combined.
    std::wstring QStringToWString(const QString& text);
    // Reads the text as UTF-8.
    QString StringToQString(const std::string& text);
    // Not available: any call is a hard assertion.
    QString WStringToQString(const std::wstring& text);

    // Replaces data with the whole file; false (data unchanged) when it cannot be opened.
    bool QtLoadFile(const QString& fileName, QByteArray& data);

    // The object's JSON text in the given format as UTF-8. Works with any JSON object type whose
    // ToString(format) gives wide text (Utils::JsonObject).
    template <class TJsonObject, class TFormat>
    QByteArray JsonToQArray(const TJsonObject& object, TFormat format)
    {
        return QByteArray::fromStdString(WstringToUtf8(object.ToString(format)));
    }

    // Decimal with "'" between groups of three digits: 1'234'567, -'123'456.
    QString NumberFormat(long number);
    // count scaled to a unit of "KMGTP" (powers of base) and put into format through "%1" (the
    // number, with `decimals` decimals when scaled) and "%2" (the unit letter, empty when count is
    // below base): base 1024, one decimal, "%1%2" gives 1.5K for 1536 and 512 for 512.
    // A base below 2 is a hard assertion.
    QString PrefixFormat(long count, int base, int decimals, const QString& format);

    // With countOnly "no children" or "<n> children"; otherwise one line "<index>: <class name>"
    // per direct child, joined with "\n".
    QString ParentListChildren(QObject& parent, bool countOnly);
}  // namespace Utils

// The text as Utils::QStringToString without the console flag.
std::ostream& operator<<(std::ostream& out, const QString& text);
