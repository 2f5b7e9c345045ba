#include "CrashReporter/CrHook.h"

#include <atomic>
#include <memory>
#include <utility>

#include <boost/bind/bind.hpp>

#include <QMutex>
#include <QMutexLocker>

#include "CrashReporter/CrHookDetail.h"
#include "CrashReporter/CrOtherPlatforms.h"
#include "CrashReporter/CrUtils.h"
#include "CrashReporter/CrashFileSaver.h"
#include "Platform/PlatformExit.h"
#include "RUV/ErrorsSubsystem.h"

namespace CrashReporter
{
    namespace
    {
        class Hook
        {
        public:
            explicit Hook(const HookParams& params) : m_params(params) {}
            Hook(const Hook&) = delete;
            Hook& operator=(const Hook&) = delete;

            void Callback(const Platform::ExitInformation& info);

            // Guarded by the crash-hook mutex.
            std::vector<AttachedFile> m_attaches;
            boost::shared_ptr<Utils::IVirtualDestroy> m_exitHandle;
            std::wstring m_extraInfo;
            // Only the crash count changes (under the mutex); the other fields are set before the
            // hook is published and read without the mutex.
            HookParams m_params;
        };

        // Created during static initialisation, never destroyed before the end of the process.
        QMutex g_crashHookMutex;
        // The one hook of the process; never destroyed, reachable from here to the end.
        std::atomic<Hook*> g_pHook{nullptr};

        void Hook::Callback(const Platform::ExitInformation& info)
        {
            // Only the final notice writes; the first one comes before the exit message.
            if (info.m_code != 1)
                return;
            // The mutex stays held until the process ends. A thread that holds it forever (stuck, or
            // the failing thread itself inside an addition) must not keep the process alive: after
            // the wait the report is written without the data that the mutex guards.
            const bool locked = g_crashHookMutex.tryLock(detail::c_callbackLockWaitMs);
            try
            {
                CrUtils::ClaimedReport report = CrUtils::AllocateReportName(m_params.m_reportFolder);
                std::vector<AttachedFile> attaches;
                std::wstring extraInfo;
                if (locked)
                {
                    attaches = m_attaches;
                    extraInfo = m_extraInfo;
                }
                const boost::filesystem::path dump =
                    report.m_path.parent_path() / (report.m_path.stem().string() + ".dmp");
                if (CreateCrashDump(dump, info.m_sysException, m_params.m_fullDump))
                    attaches.push_back(AttachedFile{dump, "dump"});
                CrashFileSaver::Save(std::move(report), attaches, extraInfo, info, false);
            }
            catch (const std::exception& e)
            {
                CrUtils::Halt(std::string("Unexpected exception in Callback(); ") + e.what());
            }
            Platform::AppAbort(info.m_text);
        }

        // Runs fn on the installed hook under the mutex; false without a hook.
        template <class TFn>
        bool WithHook(TFn&& fn)
        {
            QMutexLocker lock(&g_crashHookMutex);
            Hook* const hook = g_pHook.load();
            if (hook == nullptr)
                return false;
            fn(*hook);
            return true;
        }
    }  // namespace

    namespace detail
    {
        QMutex& CrashHookMutex()
        {
            return g_crashHookMutex;
        }
    }  // namespace detail

    void InstallHook(const HookParams& params)
    {
        // Checked before the mutex is taken: this hard assertion reaches the installed hook's exit
        // callback, which takes the mutex itself.
        RUV_ASSERT(g_pHook == 0);
        bool installedMeanwhile = false;
        {
            QMutexLocker lock(&g_crashHookMutex);
            if (g_pHook.load() != nullptr)
            {
                installedMeanwhile = true;
            }
            else
            {
                auto hook = std::make_unique<Hook>(params);
                if (params.m_mode == WinHookMode::Procdump)
                    InstallExtMonitor(params);
                if (params.m_mode == WinHookMode::Internal)
                    InstallSegfaultFilter();
                if (params.m_disableOsDialog)
                    DisableOsCrashDialog();
                hook->m_exitHandle =
                    Platform::SetExitHandle(boost::bind(&Hook::Callback, hook.get(), boost::placeholders::_1));
                g_pHook.store(hook.release());
            }
        }
        RUV_ASSERT_MSG(!installedMeanwhile, "g_pHook == 0");
    }

    bool ResetCrashCount(int count)
    {
        return WithHook([count](Hook& hook) { hook.m_params.m_crashCount = count; });
    }

    bool AttachFile(const boost::filesystem::path& path, const std::string& name)
    {
        return WithHook([&](Hook& hook) { hook.m_attaches.push_back(AttachedFile{path, name}); });
    }

    bool SetExtraInfo(const std::wstring& info)
    {
        return WithHook([&info](Hook& hook) { hook.m_extraInfo = info; });
    }

    bool IsHookSet()
    {
        return g_pHook.load() != nullptr;
    }
}  // namespace CrashReporter
