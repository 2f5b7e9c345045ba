/*
 * Turns two configuration settings into two process-wide hooks: one that enables or disables stack
 * capture in the platform layer, and one that decides for each raised exception whether it carries
 * a trace. SetupErrorHandling parses both settings, falling back to a default when a value is bad,
 * and publishes the objects through global raw pointers that the raising code reads. An exception
 * gets a non-empty trace only if both hooks agree. The exception controller unregisters itself
 * when destroyed, so whoever owns it decides how long the hook stays in place.
 */
#include "AppUtils/ErrHandlingSetup.h"

#include <atomic>
#include <iostream>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/Log.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformStackTrace.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        class ExceptionStackTraceController : public RUV::IExceptionStackTrace, public Utils::IVirtualDestroy
        {
        public:
            explicit ExceptionStackTraceController(const ThreadStackCaptureMode& mode) : m_mode(mode) {}
            // Clears the global so that no later raise reaches a destroyed object and the next
            // installation passes its null check.
            ~ExceptionStackTraceController() override { RUV::g_pExceptionStackTraceHook = nullptr; }

            ExceptionStackTraceController(const ExceptionStackTraceController&) = delete;
            ExceptionStackTraceController& operator=(const ExceptionStackTraceController&) = delete;

            // RUV::IExceptionStackTrace; any thread that raises.
            std::string GetStackTrace(const RUV::BaseException& e) override
            {
                if (m_mode == ThreadStackCaptureMode::AlwaysOff)
                {
                    return std::string();
                }
                // An Assertion fails the second test and so goes on to the capture, even on a
                // thread that has switched traces off. Under AlwaysOn the first test fails, so
                // neither the trait nor the thread's switch is looked at.
                if (m_mode == ThreadStackCaptureMode::PerThreadControl &&
                    dynamic_cast<const RUV::Assertion*>(&e) == nullptr &&
                    (RUV::HasExceptionTrait<RUV::INoStackTrace>(e) || RUV::ThreadStackTraceDisabled()))
                {
                    return std::string();
                }
                std::string trace;
                Platform::GetStackTrace(trace);
                return trace;
            }

        private:
            const ThreadStackCaptureMode m_mode;
        };

        class StackTraceHandler : public Platform::IStackTraceHook
        {
        public:
            explicit StackTraceHandler(bool enabled) : m_enabled(enabled) {}

            bool StackTraceEnabled() const override { return m_enabled; }

            // The exchange returns the previous value: the first caller gets true and writes the
            // record, later callers get false and leave.
            void StackTraceTime(unsigned long durationMs, const std::string& trace) const override
            {
                // Any thread may take the first trace: exactly one of them reports it.
                if (!m_firstReportPending.exchange(false))
                {
                    return;
                }
                AppLoadingLog().Add(OxLogV2::g_info, "PDB loaded in {} ms at\n{}", durationMs, trace);
            }

        private:
            const bool m_enabled;
            // Mutable because the hook's interface is const, yet the first report has to change
            // this flag.
            mutable std::atomic<bool> m_firstReportPending{true};
        };

        // The caller owns the controller through the returned handle; the global only borrows the
        // pointer.
        std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceController(const ThreadStackCaptureMode& mode)
        {
            // Checked before a controller is made: its destructor clears the hook unconditionally,
            // so discarding a surplus one would uninstall the one in place.
            RUV_ASSERT(RUV::g_pExceptionStackTraceHook == nullptr);
            auto controller = std::make_unique<ExceptionStackTraceController>(mode);
            RUV::g_pExceptionStackTraceHook = controller.get();
            return controller;
        }

        // A bad value in config.ini is shown where the start-up shows its other configuration
        // errors; unlike those it does not end the start-up, since a default serves as well.
        void ReportBadSetting(const std::string& key, const std::string& value, const std::wstring& reason,
                              const std::string& fallback)
        {
            const std::wstring text = L"config.ini: bad value of " + Utils::LocaleStringToUnicode(key) + L" '" +
                                      Utils::LocaleStringToUnicode(value) + L"': " + reason + L"; the default (" +
                                      Utils::LocaleStringToUnicode(fallback) + L") is used";
            std::cerr << Utils::UnicodeToLocaleString(text) << std::endl;
            AppLoadingLog().Add(OxLogV2::g_error, text.c_str());
        }

        bool StackTracesEnabled(const AppConfig& config)
        {
            const char* const c_key = "DisableStackTraces";
            const boost::optional<std::string> value = config.GetRawValue(c_key);
            if (!value)
            {
                return true;
            }
            try
            {
                // The setting says "disable" and the result says "enabled", hence the negation: a
                // value of true returns false.
                return !LexicalCastInWords<bool>(*value);
            }
            catch (const BadLexicalCast& e)
            {
                ReportBadSetting(c_key, *value, e.Message(), "stack traces enabled");
                return true;
            }
        }

        ThreadStackCaptureMode CaptureMode(const AppConfig& config)
        {
            ThreadStackCaptureMode mode;
            const std::string name = config.m_threadStackCaptureMode.Value();
            try
            {
                mode.FromString(name, true);
            }
            catch (const OxMeta::SmartEnum::ConvertionException&)
            {
                // The exception names the enumeration's C++ class: the administrator reads the
                // allowed names instead.
                const OxMeta::EnumRawInfo& info = mode.GetRawInfo();
                std::wstring names;
                for (std::size_t i = 0; i < info.m_count; ++i)
                {
                    // The separator is left out while the list is still empty, giving
                    // "PerThreadControl, AlwaysOn, AlwaysOff".
                    names += (names.empty() ? L"" : L", ") + Utils::LocaleStringToUnicode(info.m_names[i]);
                }
                // Assigned afresh so that the result does not depend on what the failed FromString
                // left behind; the report below then names this default.
                mode = ThreadStackCaptureMode();
                ReportBadSetting("ThreadStackCaptureMode", name, L"not one of " + names + L" (case-sensitive)",
                                 mode.ToString());
            }
            return mode;
        }

        // Kept for the life of the process: the controller must stay installed.
        Utils::IVirtualDestroy* g_pInstalledController = nullptr;
    }  // namespace

    void SetupErrorHandling(const AppConfig& config)
    {
        const bool enabled = StackTracesEnabled(config);
        // Never freed: the platform layer may read it until the very end of the process.
        Platform::g_pStackTraceHook = new StackTraceHandler(enabled);
        // Without release() the temporary handle would destroy the controller at the end of this
        // statement and so uninstall it at once.
        g_pInstalledController = InstallStackTraceController(CaptureMode(config)).release();
    }

    // Leaves the platform hook as it is, so a trace can still come back empty if that hook
    // disables capture.
    std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceControllerForTest()
    {
        return InstallStackTraceController(ThreadStackCaptureMode::AlwaysOn);
    }

    namespace detail
    {
        void UndoErrorHandlingSetup()
        {
            // Deleting the controller also resets RUV's hook through its destructor. The globals
            // are nulled before each delete, so a repeated call deletes null and does nothing.
            delete std::exchange(g_pInstalledController, nullptr);
            delete std::exchange(Platform::g_pStackTraceHook, nullptr);
        }
    }  // namespace detail
}  // namespace AppUtils
