#pragma once

// Services of desktop platforms: message boxes, windows, console windows, crash dialogs, shell
// associations, global hot keys. On this platform they are stubs with fixed results, apart from
// ClearScreen and ExecReboot, which run the programs "clear" and "reboot", and the
// association/URL functions, which are not implemented and end the process when called.
// All of them may be called from any thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace Platform
{
    // A global hot key: the Qt key code and the Qt keyboard modifiers.
    struct HotKeyDescriptor
    {
        int m_key = 0;
        int m_modifiers = 0;
    };

    // Geometry of a display, in pixels.
    struct MonitorInfo
    {
        int m_left = 0;
        int m_top = 0;
        int m_width = 0;
        int m_height = 0;
        int m_workLeft = 0;
        int m_workTop = 0;
        int m_workWidth = 0;
        int m_workHeight = 0;
    };

    class LegacySPLockerBase
    {
    public:
        virtual ~LegacySPLockerBase() = default;
        int Status() const { return 0; }
    };

    // Hook into the application's native event stream; does nothing on this platform.
    class ApplicationObserver : public Utils::IVirtualDestroy
    {
    public:
        virtual bool InstallNativeEventFilter() const;
        virtual bool NativeEventFilter(const char* eventType, void* message, long* result);
    };

    using TextCallback = boost::function<void(const std::wstring&)>;

    void ShowAssertMessage(const char* text);
    void ShowMessageBox(const char* text, const char* caption);
    void ShowMessageBox(const std::wstring& text, const std::wstring& caption);

    bool SetWindowTopMost(long window, bool topMost);
    bool IsWindowEnabled(long window);
    bool SetForegroundWindow(long window);
    bool RegisterDockHandler();

    bool LaunchAsUser(const std::wstring& commandLine, const TextCallback& onError);

    bool ShowCrashDialog(const char* title, const char* text, std::string& userComment);
    void AddFileToCrashReport(const std::wstring& file);
    bool SendCrashReport(const std::string& url, const std::string& product, const std::string& version,
                         const std::string& reportFile, const std::vector<std::string>& attachments);
    bool CheckCrashReports(std::vector<std::string>& reports);
    void GenerateMiniDump();

    void ShowConsolWindow();
    void HideConsolWindow();

    std::wstring CheckAppInstalled(const std::wstring& application);
    void LaunchApplication(const std::wstring& application);
    std::wstring GetLegacySoftPhoneInstanceId();
    boost::shared_ptr<LegacySPLockerBase> CreateLegacySoftPhoneLocker();
    bool ShellOpen(const boost::filesystem::path& path);

    MonitorInfo GetPrimaryMonitor();
    boost::shared_ptr<ApplicationObserver> CreateApplicationObserver();
    std::wstring IconExtension();
    int MapQTKeyCodeToNative(int qtKey);
    bool DirectXHALExist();
    void SetCurrentProcessExplicitAppUserModelID(const std::wstring& id);
    std::wstring GetSelectedTextFromForegroundApp(std::wstring* pError = nullptr);

    // The returned handle keeps the hot key registered; always empty on this platform.
    boost::shared_ptr<Utils::IVirtualDestroy> CreateGlobalHotkey(
        const HotKeyDescriptor& key, const boost::function<void(const HotKeyDescriptor&)>& onPressed,
        const TextCallback& onError);

    // Run the program of that name (found on PATH) and wait for it; its result is not reported.
    void ClearScreen();
    void ExecReboot();

    // Not implemented on this platform: each is a hard assertion "Unimplemented!" that ends the
    // process.
    bool OpenUrl(const std::string& url, std::wstring* pError = nullptr);
    bool ExecuteAssociation(const boost::filesystem::path& file, const std::wstring& parameters,
                            std::wstring* pError = nullptr);
    boost::function<bool()> ExecuteAssociationTrackable(const boost::filesystem::path& file,
                                                        const std::wstring& parameters,
                                                        std::wstring* pError = nullptr);
}  // namespace Platform
