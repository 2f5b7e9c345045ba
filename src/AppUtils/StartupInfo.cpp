#include "AppUtils/StartupInfo.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogTracer.h"
#include "Platform/OsVersion.h"
#include "Platform/PlatformProcessInfo.h"
#include "Utils/ExeName.h"
#include "Utils/PosixDateTime.h"

namespace AppUtils
{
    void LogImportantInfo()
    {
        const OxLogV2::Log& root = OxLogV2::RootNode();
        OxLogV2::ScopeTracer trace(root, RUV_LOCATION);
        OxLogV2::Stream out = root.Output(OxLogV2::g_important);

        const Platform::OsVersion os;
        const AppBuildInfo build;
        out << QString::fromStdWString(fmt::format(L"OS: {} (ver {})\n", os.m_versionText, os.VersionString()));
        out << "Build Original: " << build.GetFullBuildInfo(false) << "\n";
        out << QString::fromStdWString(Utils::ExeName::Instance().Info()) << "\n";
        out << QString::fromStdWString(Platform::GetComputerUserName(false) + L"@" + Platform::GetComputerName())
            << "\n";
        out << "UTC offset " << Utils::PosixDateTime::GetUtcOffsetString() << "\n";
        out << "PID: " << std::to_string(QCoreApplication::applicationPid()) << "\n";
        const std::string ciLink = build.JenkinsUrl();
        if (!ciLink.empty())
        {
            out << ciLink << "\n";
        }
        if (AppDebugMode())
        {
            out << "debug mode is enabled!\n";
        }
        out << "Qt version: " << qVersion() << "\n";
    }
}  // namespace AppUtils
