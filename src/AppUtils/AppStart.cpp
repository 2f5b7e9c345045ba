#include "AppUtils/AppStart.h"

#include <cstdlib>
#include <map>

#include <boost/filesystem/path.hpp>

#include <QLoggingCategory>
#include <QString>

#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "Platform/OsVersion.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppEntry.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

namespace AppUtils
{
    namespace
    {
        using QtTags = std::map<QtMsgType, std::shared_ptr<OxLogV2::Tag>>;

        OxLogV2::Log g_sysErr(OxLogV2::RootNode(), "RUV", false, OxLogV2::Forbid);
        OxLogV2::Log g_qtLog(OxLogV2::RootNode(), "QtMsg", false, OxLogV2::Forbid);
        QtTags* g_qtTags = nullptr;

        struct QtTagsInit
        {
            QtTagsInit()
            {
                Utils::DelayInitHost::Inst().Register(
                    []() {
                        auto tags = new QtTags();
                        (*tags)[QtDebugMsg] = std::make_shared<OxLogV2::Tag>("QtDebug", OxLogV2::KnownLogLevel::Info);
                        (*tags)[QtWarningMsg] =
                            std::make_shared<OxLogV2::Tag>("QtWarning", OxLogV2::KnownLogLevel::Warning);
                        (*tags)[QtCriticalMsg] =
                            std::make_shared<OxLogV2::Tag>("QtCritical", OxLogV2::KnownLogLevel::Error);
                        (*tags)[QtFatalMsg] = std::make_shared<OxLogV2::Tag>("QtFatal", OxLogV2::KnownLogLevel::Error);
                        (*tags)[QtInfoMsg] = std::make_shared<OxLogV2::Tag>("QtInfo", OxLogV2::KnownLogLevel::Info);
                        g_qtTags = tags;
                    },
                    0);
            }
        } g_qtTagsInit;

        const QLoggingCategory& g_qtLogCatergoryAppStart()
        {
            static const QLoggingCategory s_category("ox.appstart");
            return s_category;
        }

        class AppExceptionHook : public RUV::ExceptionHook
        {
        public:
            void Hook(const RUV::BaseException* pE) override
            {
                RUV_ASSERT(pE != 0);
                // A peer's bad bytes are not an error of ours: their reader counts and says them.
                if (RUV::HasExceptionTrait<RUV::INonTraceable>(*pE) || RUV::InPeerInput())
                {
                    return;
                }
                g_sysErr.Add(OxLogV2::g_error, pE->WhatMsg().c_str());
            }
        };

        void AddMacFrameworksPath()
        {
            const char* const c_name = "DYLD_LIBRARY_PATH";
            const char* current = std::getenv(c_name);
            std::string value = current != nullptr ? current : "";
            const boost::filesystem::path exe(Utils::ExeName::Instance().m_exeName);
            const std::string frameworks = (exe.parent_path().parent_path() / "Frameworks").string();
            if (value.find(frameworks) != std::string::npos)
            {
                return;
            }
            if (!value.empty())
            {
                value += ":";
            }
            value += frameworks;
            ::setenv(c_name, value.c_str(), 1);
            Utils::DebugLogFile::Write(std::string(c_name) + "=" + value, false);
        }
    }  // namespace

    Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg)
    {
        RUV_ASSERT(g_qtTags);
        const auto it = g_qtTags->find(msg.type);
        const OxLogV2::Tag& tag = it != g_qtTags->end() ? *it->second : OxLogV2::g_info;
        if (!g_qtLog.Active(tag.Level()))
        {
            return Utils::QtMsgHandler::PassOn;
        }
        QString text = msg.text;
        const QString location = msg.Location();
        if (!location.isEmpty())
        {
            text += QStringLiteral(" @ ") + location;
        }
        const QString category = msg.Category();
        if (!category.isEmpty() && category != QLatin1String("default"))
        {
            text = QStringLiteral("[") + category + QStringLiteral("] ") + text;
        }
        g_qtLog.Output(tag) << text;
        return Utils::QtMsgHandler::PassOn;
    }

    std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char** argv)
    {
        // The holder: while it lives, both hooks are installed. Members die in reverse order, so
        // the Qt hook goes first.
        class VirtDest : public Utils::IVirtualDestroy
        {
        public:
            VirtDest() : m_qtHandler(&QtMsgHook) {}

        private:
            RUV::ScopedHook<AppExceptionHook> m_exceptionHook;
            Utils::QtMsgHandler m_qtHandler;
        };

        Utils::ExeName::Init(argc, argv, "{", "}");
        // The log root's debug switch is copied from here by a deferred initialiser; the
        // executable's folder is known from now on.
        OxLogV2::SetDebugModeProvider(&AppDebugMode);

        AppLoadingLog().Add(OxLogV2::g_info, "main()");

        if (Platform::OsVersion::IsOSX())
        {
            AddMacFrameworksPath();
        }

        ::setenv("QT_BEARER_POLL_TIMEOUT", "-1", 1);

        // A host that ran the initialisers itself (a test program) must not run them twice.
        if (!Utils::DelayInitHost::Inst().InitDone())
        {
            Utils::DelayInitHost::Inst().DoInit();
        }

        auto holder = std::make_unique<VirtDest>();

        Utils::DebugLogFile::Write(L"", false);
        Utils::DebugLogFile::Write(std::wstring(36, L'-'), false);
        Utils::DebugLogFile::Write(L"", false);
        Utils::DebugLogFile::Write(L" Started...", true);
        Utils::DebugLogFile::Write(L"ARGS:\n" + Utils::ExeName::Instance().Info(), false);
        Utils::DebugLogFile::Write(L"", false);

        return holder;
    }

    int AppStart(int argc, char** argv)
    {
        std::unique_ptr<Utils::IVirtualDestroy> holder = AppStartWithAsyncDest(argc, argv);
        const int result = Utils::AppEntryRun("app", AppDebugMode());
        Utils::DebugLogFile::Write("main() completed", true);
        // An entry that returns without having set logging up (the help, the unscrambler, a start
        // that failed) would leave its early log in the temporary folder on every run. After the
        // set-up there is no such file and this does nothing; after a crash the file stays.
        OxLogV2::DeleteDefaultTmpFile();
        holder.reset();
        return result;
    }

    void TestQtLogHook()
    {
        qDebug("debug...");
        if (g_qtLogCatergoryAppStart().isCriticalEnabled())
        {
            qCCritical(g_qtLogCatergoryAppStart) << "Hello world!";
        }
        {
            Utils::QtMsgHandler handler(&QtMsgHook);
            qDebug("to hook...");
        }
        qWarning("to default handler...");
    }
}  // namespace AppUtils
