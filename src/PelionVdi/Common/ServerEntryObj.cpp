#include "PelionVdi/Common/ServerEntryObj.h"

#include <vector>

#include <boost/filesystem/path.hpp>
#include <QCoreApplication>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/ErrHandlingSetup.h"
#include "AppUtils/LogAbnormalExit.h"
#include "OxLogV2/Log.h"
#include "OxWebSock/WsThread.h"
#include "PelionVdi/Common/CfgParams.h"
#include "RUV/ErrorsSubsystem.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/ExeName.h"
#include "VdiCommon/InstallCrashHook.h"

namespace PelionVdi
{
    namespace Common
    {
        bool ServerEntryObj::g_entryInitDone = false;
        AppUtils::LogAbnormalExit* ServerEntryObj::g_abnormalExit = nullptr;

        ServerEntryObj::ServerEntryObj(const std::wstring& configName, AppUtils::TamselAppMode mode)
        {
            RUV_ASSERT(!g_entryInitDone);
            g_entryInitDone = true;

            const boost::filesystem::path exeDir =
                boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path();
            const TamselAppSetup::AppSetup& setup = TamselAppSetup::AppSetupInstanceSet(
                TamselAppSetup::AppSetupParams(configName, L"", L"", mode, TamselAppSetup::VdiMode::VMware, exeDir));
            // The configuration loaded the media host's section; reading it here also keeps the
            // section's registration in a statically linked program.
            (void)CfgParams::Instance();

            // The hook first: the log set-up attaches its file to the hook's reports, and an
            // attachment made while no hook exists is dropped.
            VdiCommon::InstallCrashHook();
            m_logSetup = AppUtils::SetupLogFromConfig(AppUtils::AppConfigInstance(), setup.Paths());

            // Registered with the exit path for the rest of the process's life, so never destroyed.
            g_abnormalExit = new AppUtils::LogAbnormalExit("last_abnormal_exit.txt");

            AppUtils::SetupErrorHandling(AppUtils::AppConfigInstance());
            m_qtApp = CreateQtCoreApp();
        }

        ServerEntryObj::~ServerEntryObj()
        {
            OxLogV2::RootNode().Add(OxLogV2::g_info, "~EntryOb()");
            OxWebSock::FinalizeThreadApi();
            // The UDP direction goes while the Qt application still exists; the other directions
            // stay to the end of the process.
            m_logSetup = AppUtils::LogSetupInfo();
            m_qtApp.reset();
        }

        std::unique_ptr<Utils::IVirtualDestroy> CreateQtCoreApp()
        {
            class X : public Utils::IVirtualDestroy
            {
            public:
                explicit X(const Utils::ExeName::CmdLine& cmdLine)
                    : m_argc(cmdLine.argc),
                      m_argv(cmdLine.argv, cmdLine.argv + cmdLine.argc + 1),
                      m_app(m_argc, m_argv.data())
                {
                }

            private:
                // The application keeps references to both and may reorder the vector when it takes
                // its own options out: hence copies of our own (the process's record stays as it
                // is), declared before it.
                int m_argc;
                std::vector<char*> m_argv;
                QCoreApplication m_app;
            };
            return std::make_unique<X>(Utils::ExeName::Instance().raw);
        }
    }  // namespace Common
}  // namespace PelionVdi
