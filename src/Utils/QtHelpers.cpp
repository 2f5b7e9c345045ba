/*
 * Converts text between Qt and standard strings, loads files, and formats numbers and object
 * children for display. The functions keep no state between calls; the stream operator at the end
 * relies on QStringToString for its bytes.
 */
#include "Utils/QtHelpers.h"

#include <typeinfo>

#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTextCodec>

#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    std::string QStringToString(const QString& text, bool console)
    {
        QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
        RUV_ASSERT(pCodec != 0);
        std::string result = pCodec->fromUnicode(text).toStdString();
        if (console)
        {
            for (char& c : result)
            {
                // Where char is signed, bytes from 128 up are negative and would fail the
                // comparisons below without this cast.
                const unsigned char b = static_cast<unsigned char>(c);
                // Code page 866 splits the Cyrillic letters into two runs: 192..239 move to
                // 128..175, and 240..255 move to 224..239. Bytes below 192 stay as they are.
                if (b >= 192 && b <= 239)
                    c = static_cast<char>(b - 64);
                else if (b >= 240)
                    c = static_cast<char>(b - 16);
            }
        }
        return result;
    }

    std::wstring QStringToWString(const QString& text)
    {
        std::wstring result;
        result.reserve(static_cast<std::wstring::size_type>(text.size()));
        for (const QChar c : text)
            result.push_back(static_cast<wchar_t>(c.unicode()));
        return result;
    }

    QString StringToQString(const std::string& text)
    {
        return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    }

    QString WStringToQString(const std::wstring& text)
    {
        RUV_ASSERT_MSG(false, "Unimplemented!");
        return QString();
    }

    bool QtLoadFile(const QString& fileName, QByteArray& data)
    {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        data = file.readAll();
        return true;
    }

    QString NumberFormat(long number)
    {
        QString digits = QString::number(number);
        QString result;
        // Moves groups of three from the right end of digits to the front of result: 1234567
        // leaves "1234" and "'567", then "1" and "'234'567".
        while (digits.size() > 3)
        {
            result = QLatin1Char('\'') + digits.right(3) + result;
            digits.chop(3);
        }
        return digits + result;
    }

    QString PrefixFormat(long count, int base, int decimals, const QString& format)
    {
        RUV_ASSERT(base >= 2);
        // Negative counts also end here and are printed unscaled.
        if (count < base)
            return format.arg(QString::number(count), QString());

        static const char c_units[] = "KMGTP";
        int unit = 0;
        long divisor = base;
        // divisor * base never exceeds count, so it cannot overflow.
        while (c_units[unit + 1] != '\0' && count / divisor >= base)
        {
            ++unit;
            divisor *= base;
        }
        const double scaled = static_cast<double>(count) / static_cast<double>(divisor);
        return format.arg(QString::number(scaled, 'f', decimals), QString(QLatin1Char(c_units[unit])));
    }

    QString ParentListChildren(QObject& parent, bool countOnly)
    {
        const QObjectList& children = parent.children();
        if (countOnly)
        {
            if (children.isEmpty())
                return QStringLiteral("no children");
            return QStringLiteral("%1 children").arg(children.size());
        }
        QStringList lines;
        for (int i = 0; i < children.size(); ++i)
        {
            const QObject& child = *children.at(i);
            // QObject is polymorphic, so typeid on the reference yields the child's actual class.
            const std::string name = Platform::FormatTypeidName(typeid(child).name());
            lines << QStringLiteral("%1: %2").arg(QString::number(i), QString::fromStdString(name));
        }
        return lines.join(QLatin1Char('\n'));
    }
}  // namespace Utils

// Stands outside Utils, in the namespace of QString, so that argument-dependent lookup finds it
// from any namespace.
std::ostream& operator<<(std::ostream& out, const QString& text)
{
    return out << Utils::QStringToString(text, false);
}
