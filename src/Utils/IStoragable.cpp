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
    }  // namespace

    void IStoragable::SaveToFile(const QString& fileName, const char* codecName) const
    {
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        {
            RaiseIoError(fileName, "can`t open", RUV_LOCATION);
        }
        if (!file.resize(0))
        {
            RaiseIoError(fileName, "can`t resize", RUV_LOCATION);
        }
        QTextStream stream(&file);
        stream.setCodec(codecName);
        Save(stream);
    }

    void IStoragable::LoadFromFile(const QString& fileName, const char* codecName)
    {
        if (!fileName.startsWith(QLatin1String(":/"), Qt::CaseSensitive) && !QFileInfo(fileName).isFile())
        {
            RaiseIoError(fileName, "isn`t a file", RUV_LOCATION);
        }
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        {
            RaiseIoError(fileName, "can`t open", RUV_LOCATION);
        }
        QTextStream stream(&file);
        stream.setCodec(codecName);
        Load(stream);
    }

    std::string IStoragable::FileErrMsg(const QString& fileName, const QString& msg)
    {
        return QString::fromLatin1("%1 - %2").arg(fileName, msg).toStdString();
    }
}  // namespace Utils
