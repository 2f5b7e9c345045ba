#include "Platform/PlatformUtils.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>

namespace Platform
{
    namespace
    {
        boost::filesystem::path WritableLocation(QStandardPaths::StandardLocation location)
        {
            // Through Qt's file-name encoding: a path made from wide text would convert through the
            // locale that the environment names, which throws when that locale is not installed.
            return boost::filesystem::path(QFile::encodeName(QStandardPaths::writableLocation(location)).toStdString());
        }
    }  // namespace

    boost::filesystem::path GetRootAppDataDirectory()
    {
        return WritableLocation(QStandardPaths::GenericDataLocation);
    }

    boost::filesystem::path GetTempDirectory()
    {
        return WritableLocation(QStandardPaths::TempLocation);
    }

    unsigned int RevertBytesInDword(unsigned int value)
    {
        return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) | ((value & 0x00FF0000u) >> 8) |
               ((value & 0xFF000000u) >> 24);
    }

    unsigned short RevertBytesInWord(unsigned short value)
    {
        return static_cast<unsigned short>(((value & 0x00FFu) << 8) | ((value & 0xFF00u) >> 8));
    }
}  // namespace Platform
