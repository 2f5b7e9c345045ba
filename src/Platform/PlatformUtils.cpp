#include "Platform/PlatformUtils.h"

#include <QStandardPaths>
#include <QString>

namespace Platform
{
    namespace
    {
        boost::filesystem::path WritableLocation(QStandardPaths::StandardLocation location)
        {
            return boost::filesystem::path(QStandardPaths::writableLocation(location).toStdWString());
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
