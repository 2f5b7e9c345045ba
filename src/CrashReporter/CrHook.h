#pragma once
// The crash reporter: on the final notice of the fatal exit path it writes a sectioned UTF-8
// report file into the configured folder and ends the process. It catches no signals.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "OxMeta/OxMetaEnum.h"

namespace CrashReporter
{
    // Which extra mechanism the hook installs; on this platform none of them exists.
    OX_SMART_ENUM(WinHookMode, Off, Internal, Procdump);

    struct HookParams
    {
        // Set to 0 by every caller; kept and not read.
        std::uint64_t m_firstValue = 0;
        // Callers pass a versioned folder (CrUtils::GetVersionedPath).
        boost::filesystem::path m_reportFolder;
        bool m_fullDump = false;
        int m_crashCount = 0;
        bool m_disableOsDialog = false;
        WinHookMode m_mode;
    };

    struct AttachedFile
    {
        boost::filesystem::path m_path;
        std::string m_name;
    };

    // Installs the one hook of the process; a second call is the hard assertion "g_pHook == 0".
    // On the start-up thread, before other threads run (the exit-notice list has no lock).
    // The hook's exit callback waits at most about 2 s for the data below (a thread stuck holding
    // it must not keep a failing process alive); after that the report leaves the attached files
    // and the extra information out. After the report the process ends.
    void InstallHook(const HookParams& params);
    // Each returns false, and keeps nothing, while no hook is installed. Any thread.
    bool ResetCrashCount(int count);
    // The report names the file (the path); the file itself is not read or copied.
    bool AttachFile(const boost::filesystem::path& path, const std::string& name);
    bool SetExtraInfo(const std::wstring& info);
    bool IsHookSet();
}  // namespace CrashReporter
