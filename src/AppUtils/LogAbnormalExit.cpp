#include "AppUtils/LogAbnormalExit.h"

#include <exception>
#include <iostream>

#include <QFile>
#include <QString>

#include "AppUtils/AppConfigInstance.h"
#include "Platform/OwnRegularFile.h"
#include "Platform/PlatformExit.h"
#include "Utils/ExeName.h"
#include "Utils/TextFileWriter.h"

namespace AppUtils
{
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
        // Owner-only like the log files; an entry planted under the name (a link, a FIFO, a file of
        // another owner) is refused, so that it can neither redirect the write nor hold up the exit.
        Platform::OwnFile file = Platform::OpenOwnRegularFile(m_recordFile.c_str(), Platform::OwnFileOpen::Truncate);
        if (!file)
        {
            Err("exception Can't open file " + name.toStdString());
            return;
        }
        const bool created = file.Created();
        Utils::TextFileWriter writer(file.Release(), created, name, true, true, "utf-8");
        writer.Write(QString::fromStdWString(info.m_text), true);
    }
}  // namespace AppUtils
