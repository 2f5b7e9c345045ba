/*
 * Connects files on disk, or Qt resources, with objects that can write and read themselves as
 * text. SaveToFile and LoadFromFile check and open the file, set the codec on a QTextStream and
 * hand it to the object's own Save or Load. A failed step goes to one of the RaiseIoError
 * overloads, which do not return, so the stream is built on an open file. The stream is declared
 * after the file and so is destroyed first, while the device it flushes to still exists.
 */
#include "Utils/IStoragable.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace Utils
{
    namespace
    {
        [[noreturn]] void RaiseIoError(const QString& fileName, const char* msg, const RUV::CppLocation& location)
        {
            RUV::DoException<IStoragable::IoError>(
                RUV::ToWide(IStoragable::FileErrMsg(fileName, QString::fromUtf8(msg))), location);
        }

        // The same with the system's reason of the failed operation on `file` after the text, so
        // that whoever reads it knows what to mend (a file of another user, mode 000, ...).
        [[noreturn]] void RaiseIoError(const QString& fileName, const char* msg, const QFile& file,
                                       const RUV::CppLocation& location)
        {
            const QString reason = file.errorString();
            // The separator is added only together with a reason, so the message never ends in a
            // bare colon.
            RUV::DoException<IStoragable::IoError>(
                RUV::ToWide(IStoragable::FileErrMsg(
                    fileName, reason.isEmpty() ? QString::fromUtf8(msg) : QString::fromUtf8(msg) + ": " + reason)),
                location);
        }
    }  // namespace

    void IStoragable::SaveToFile(const QString& fileName, const char* codecName) const
    {
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        {
            RaiseIoError(fileName, "can`t open", file, RUV_LOCATION);
        }
        // Opening with WriteOnly already truncates; this turns a target that cannot be resized
        // into an error before Save writes.
        if (!file.resize(0))
        {
            RaiseIoError(fileName, "can`t resize", file, RUV_LOCATION);
        }
        QTextStream stream(&file);
        stream.setCodec(codecName);
        Save(stream);
    }

    void IStoragable::LoadFromFile(const QString& fileName, const char* codecName)
    {
        // Resource paths skip the regular-file test. No file operation has failed here yet, so the
        // error carries no system reason.
        if (!fileName.startsWith(QLatin1String(":/"), Qt::CaseSensitive) && !QFileInfo(fileName).isFile())
        {
            RaiseIoError(fileName, "isn`t a file", RUV_LOCATION);
        }
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        {
            RaiseIoError(fileName, "can`t open", file, RUV_LOCATION);
        }
        QTextStream stream(&file);
        stream.setCodec(codecName);
        Load(stream);
    }

    std::string IStoragable::FileErrMsg(const QString& fileName, const QString& msg)
    {
        // The two-argument arg replaces both places in one pass, so a "%2" inside the file name
        // stays as it is.
        return QString::fromLatin1("%1 - %2").arg(fileName, msg).toStdString();
    }
}  // namespace Utils
