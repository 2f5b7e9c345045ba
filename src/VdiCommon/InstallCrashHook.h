#pragma once

namespace VdiCommon
{
    // Installs the crash reporter's hook for the virtual-desktop modules, once per process: reports
    // go to the running mode's report folder (VdiModulePelion: its own; otherwise the VDI module's),
    // versioned by the build. Skipped when a hook exists already or "VdiCrashHookEnabled" is false;
    // each outcome is an Info record on the root log node. Needs the configuration and the
    // application set-up; call on the start-up thread.
    void InstallCrashHook();
}  // namespace VdiCommon
