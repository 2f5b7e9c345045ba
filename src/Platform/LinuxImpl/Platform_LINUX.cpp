/*
 * Gives the Platform functions their Linux behaviour. Changing the date, clearing the screen and
 * rebooting go through Posix::RunProgram, which gets the program and its arguments as separate
 * strings, while the CPU model is parsed from a text file. Most of the other functions ignore
 * their arguments and give a fixed answer, so a caller has to read the result rather than assume
 * that something happened. A last group ends the process through Unimplemented instead of
 * returning. The functions keep no state here between calls; the one shared input is the
 * executable path held by Utils::ExeName.
 */
#include <cstdlib>
#include <fstream>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <QDateTime>
#include <QFile>
#include <QString>

#include "Platform/PlatformDesktop.h"
#include "Platform/PlatformProcessInfo.h"
#include "Platform/PlatformUtils.h"
#include "Platform/PosixImpl/PlatformPosixShared.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        // The abort keeps the noreturn promise even if DoAssert comes back. Callers with a result
        // type rely on that promise: they have no return statement after the call.
        [[noreturn]] void Unimplemented(const RUV::CppLocation& location)
        {
            RUV::DoAssert(L"Unimplemented!", location, true);
            std::abort();
        }
    }  // namespace

    // Executable path

    std::wstring PatchExecutivePath(const std::string& utf8Path)
    {
        return Utils::Utf8ToWstring(utf8Path);
    }

    std::wstring OwnExeName(const std::wstring& /*commandLinePath*/)
    {
        return std::wstring();
    }

    // System date

    void ChangeSystemDateTime(const QDateTime& dt)
    {
        RUV_ASSERT(!dt.isNull());
        // The script is looked for beside the executable, not in the working directory: for
        // "/opt/app/bin/prog" the folder passed on is "/opt/app/bin". decodeName turns the narrow
        // path into a QString, and encodeName reverses that before the script is run.
        const boost::filesystem::path exe(Utils::ExeName::Instance().m_exeName);
        detail::ChangeSystemDateTimeIn(QFile::decodeName(exe.parent_path().string().c_str()), dt);
    }

    namespace detail
    {
        // Takes the folder as a parameter, so it can run against a folder other than that of the
        // executable. It repeats the null check because it can be called without going through
        // ChangeSystemDateTime.
        void ChangeSystemDateTimeIn(const QString& folder, const QDateTime& dt)
        {
            RUV_ASSERT(!dt.isNull());
            const QString script = folder + "/" + "ChangeDate.sh";
            // A missing script raises an exception carrying its full path, before any program is
            // started.
            if (!QFile::exists(script))
            {
                RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, L"File not exists " + script.toStdWString(),
                                                        boost::any());
            }
            // The date goes to the script as one argument; no shell sees it.
            Posix::RunProgram({QFile::encodeName(script).toStdString(), dt.toString("MMddhhmmyyyy").toStdString()});
        }
    }  // namespace detail

    // Process and machine

    std::unique_ptr<IProcSnapshot> CreateProcSnapshot()
    {
        // There is no snapshot object on this platform; callers must test the pointer before using
        // it.
        return nullptr;
    }

    namespace detail
    {
        // When the file cannot be opened the loop body does not run, and the CPU model stays
        // empty; no error is raised.
        HardwareInformation GetHardwareInformationFrom(const boost::filesystem::path& cpuInfoFile)
        {
            std::string modelName;
            std::ifstream in(cpuInfoFile.string());
            std::string line;
            while (std::getline(in, line))
            {
                std::vector<std::string> parts;
                // Exactly one colon is needed to get two parts: "model name : Foo 2" splits into
                // "model name " and " Foo 2", and both are trimmed. A blank line gives one part
                // and a line with two colons gives three, so both are passed over.
                boost::algorithm::split(parts, line, [](char c) { return c == ':'; });
                if (parts.size() == 2 && boost::algorithm::trim_copy(parts[0]) == "model name")
                {
                    // The loop goes on after a match, so when the entry is repeated for several
                    // processors the last one is kept.
                    modelName = boost::algorithm::trim_copy(parts[1]);
                }
            }

            HardwareInformation info;
            info.m_cpuModel = Utils::Utf8ToWstring(modelName);
            info.m_videoAdapter = L"not implemented";
            info.m_soundAdapter = L"not implemented";
            return info;
        }
    }  // namespace detail

    HardwareInformation GetHardwareInformation()
    {
        return detail::GetHardwareInformationFrom("/proc/cpuinfo");
    }

    std::wstring GetComputerName()
    {
        // A constant, not the host name, so it cannot tell two machines apart.
        return L"UNIX";
    }

    std::wstring GetComputerUserName(bool /*full*/)
    {
        return L"OXUser";
    }

    std::wstring GetComputerDomain()
    {
        return std::wstring();
    }

    std::string GetHeapState()
    {
        return std::string();
    }

    bool InsideIrqContext()
    {
        return false;
    }

    unsigned long PlatformDataAlign(unsigned long size)
    {
        // No rounding takes place: 13 stays 13.
        return size;
    }

    dword GetCurrentProcessThreadCount()
    {
        Unimplemented(RUV_LOCATION);
    }

    FILE* OpenStdIOFile(const boost::filesystem::path& /*path*/, const char* /*mode*/)
    {
        Unimplemented(RUV_LOCATION);
    }

    // Desktop services

    bool ApplicationObserver::InstallNativeEventFilter() const
    {
        return false;
    }

    bool ApplicationObserver::NativeEventFilter(const char* /*eventType*/, void* /*message*/, long* /*result*/)
    {
        return false;
    }

    void ShowAssertMessage(const char* /*text*/) {}

    void ShowMessageBox(const char* /*text*/, const char* /*caption*/) {}

    void ShowMessageBox(const std::wstring& /*text*/, const std::wstring& /*caption*/) {}

    bool SetWindowTopMost(long /*window*/, bool /*topMost*/)
    {
        return false;
    }

    bool IsWindowEnabled(long /*window*/)
    {
        // True for every handle, including 0, since the argument is not examined.
        return true;
    }

    bool SetForegroundWindow(long /*window*/)
    {
        return false;
    }

    bool RegisterDockHandler()
    {
        // Reports success although nothing is registered.
        return true;
    }

    bool LaunchAsUser(const std::wstring& /*commandLine*/, const TextCallback& /*onError*/)
    {
        // onError is not called, so the false result is the only sign of failure.
        return false;
    }

    bool ShowCrashDialog(const char* /*title*/, const char* /*text*/, std::string& /*userComment*/)
    {
        // userComment keeps whatever the caller put in it.
        return false;
    }

    void AddFileToCrashReport(const std::wstring& /*file*/) {}

    bool SendCrashReport(const std::string& /*url*/, const std::string& /*product*/, const std::string& /*version*/,
                         const std::string& /*reportFile*/, const std::vector<std::string>& /*attachments*/)
    {
        return false;
    }

    bool CheckCrashReports(std::vector<std::string>& /*reports*/)
    {
        // reports is left as it came in; it is not cleared.
        return false;
    }

    void GenerateMiniDump() {}

    void ShowConsolWindow() {}

    void HideConsolWindow() {}

    std::wstring CheckAppInstalled(const std::wstring& /*application*/)
    {
        return std::wstring();
    }

    void LaunchApplication(const std::wstring& /*application*/) {}

    std::wstring GetLegacySoftPhoneInstanceId()
    {
        return std::wstring();
    }

    boost::shared_ptr<LegacySPLockerBase> CreateLegacySoftPhoneLocker()
    {
        // The base class itself serves as the locker, so callers get a non-null object.
        return boost::shared_ptr<LegacySPLockerBase>(new LegacySPLockerBase());
    }

    bool ShellOpen(const boost::filesystem::path& /*path*/)
    {
        return false;
    }

    MonitorInfo GetPrimaryMonitor()
    {
        return MonitorInfo();
    }

    boost::shared_ptr<ApplicationObserver> CreateApplicationObserver()
    {
        return boost::shared_ptr<ApplicationObserver>(new ApplicationObserver());
    }

    std::wstring IconExtension()
    {
        return std::wstring();
    }

    int MapQTKeyCodeToNative(int /*qtKey*/)
    {
        return 0;
    }

    bool DirectXHALExist()
    {
        return false;
    }

    void SetCurrentProcessExplicitAppUserModelID(const std::wstring& /*id*/) {}

    std::wstring GetSelectedTextFromForegroundApp(std::wstring* /*pError*/)
    {
        return std::wstring();
    }

    boost::shared_ptr<Utils::IVirtualDestroy> CreateGlobalHotkey(
        const HotKeyDescriptor& /*key*/, const boost::function<void(const HotKeyDescriptor&)>& /*onPressed*/,
        const TextCallback& /*onError*/)
    {
        // Neither callback is kept or called; the empty pointer is how a caller learns that no
        // hotkey exists.
        return boost::shared_ptr<Utils::IVirtualDestroy>();
    }

    void ClearScreen()
    {
        Posix::RunProgram({"clear"});
    }

    void ExecReboot()
    {
        Posix::RunProgram({"reboot"});
    }

    bool OpenUrl(const std::string& /*url*/, std::wstring* /*pError*/)
    {
        // Ends the process, so pError is not filled in; this differs from ShellOpen, which returns
        // false.
        Unimplemented(RUV_LOCATION);
    }

    bool ExecuteAssociation(const boost::filesystem::path& /*file*/, const std::wstring& /*parameters*/,
                            std::wstring* /*pError*/)
    {
        Unimplemented(RUV_LOCATION);
    }

    boost::function<bool()> ExecuteAssociationTrackable(const boost::filesystem::path& /*file*/,
                                                        const std::wstring& /*parameters*/,
                                                        std::wstring* /*pError*/)
    {
        Unimplemented(RUV_LOCATION);
    }
}  // namespace Platform
