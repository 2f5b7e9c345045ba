#include "AppUtils/LogAbnormalExit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include <QFile>
#include <QString>

#include "AppUtils/AppConfigInstance.h"
#include "Platform/PlatformExit.h"
#include "Utils/ExeName.h"
#include "Utils/TextFileWriter.h"

namespace AppUtils
{
    namespace
    {
        // The record file opened for writing from its start: created (owner-only, like the log
        // files) or truncated, never through a symbolic link and only as a regular file, so that
        // an entry planted under the name cannot redirect the write or hold up the exit. -1 when it
        // cannot be opened.
        int OpenRecordFile(const boost::filesystem::path& path, bool& created)
        {
            const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
            int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST)
            {
                fd = ::open(path.c_str(), flags);
            }
            if (fd < 0)
            {
                return -1;
            }
            struct stat info;
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (!created && ::ftruncate(fd, 0) != 0))
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }
    }  // namespace

    LogAbnormalExit::LogAbnormalExit(const std::string& fileName)
    {
        if (!AppDebugMode())
        {
            return;
        }
        m_recordFile = boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path() / fileName;
        m_exitHandle = Platform::SetExitHandle([this](const Platform::ExitInformation& info) { Handle(info); });
    }

    void LogAbnormalExit::Handle(const Platform::ExitInformation& info)
    {
        // The final notice (code 1) follows; one record per exit is enough.
        if (info.m_code != 0)
        {
            return;
        }
        try
        {
            WriteRecord(info);
        }
        catch (const std::exception& e)
        {
            Err(std::string("exception ") + e.what());
        }
        catch (...)
        {
            Err("unknown exception");
        }
    }

    void LogAbnormalExit::Err(const std::string& text)
    {
        std::cerr << "\nLogAbnormalExit: " << text << std::endl;
    }

    void LogAbnormalExit::WriteRecord(const Platform::ExitInformation& info)
    {
        const QString name = QFile::decodeName(m_recordFile.c_str());
        bool created = false;
        const int fd = OpenRecordFile(m_recordFile, created);
        if (fd < 0)
        {
            Err("exception Can't open file " + name.toStdString());
            return;
        }
        Utils::TextFileWriter writer(fd, created, name, true, true, "utf-8");
        writer.Write(QString::fromStdWString(info.m_text), true);
    }
}  // namespace AppUtils
