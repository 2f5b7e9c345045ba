#pragma once

// The computer, the user and the running process as the platform layer reports them. On this
// platform most answers are fixed: the desktop systems' sources of these values do not exist here.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"

namespace Platform
{
    // A snapshot of the process's threads. This platform offers none (CreateProcSnapshot gives
    // null); users fall back on a snapshot of their own.
    class IProcSnapshot : public Utils::IBasicInterface
    {
    public:
        using ThreadID = Thread::ThreadID;

        // Empty when the snapshot knows no priority for the thread.
        virtual std::string ThreadPriority(ThreadID id) = 0;
        virtual int ThreadCount() = 0;
        virtual ThreadID ThreadAt(int index) = 0;
    };

    // Always null on this platform.
    std::unique_ptr<IProcSnapshot> CreateProcSnapshot();

    // What is known of the machine's hardware. Only the CPU model is read on this platform.
    struct HardwareInformation
    {
        std::wstring m_cpuModel;  // "model name" of /proc/cpuinfo; empty when unknown
        std::wstring m_cpuVendor;
        std::wstring m_videoAdapter;  // "not implemented"
        std::wstring m_soundAdapter;  // "not implemented"
        std::wstring m_systemManufacturer;
        std::uint64_t m_physicalMemoryBytes = 0;
    };

    HardwareInformation GetHardwareInformation();

    namespace detail
    {
        // GetHardwareInformation with the CPU description read from the given file.
        HardwareInformation GetHardwareInformationFrom(const boost::filesystem::path& cpuInfoFile);
    }  // namespace detail

    // "UNIX".
    std::wstring GetComputerName();
    // "OXUser"; the flag is not used on this platform.
    std::wstring GetComputerUserName(bool full);
    // Empty.
    std::wstring GetComputerDomain();

    std::int64_t GetOwnPID();

    // Empty: no heap statistics on this platform.
    std::string GetHeapState();
    // False: user code never runs in interrupt context here.
    bool InsideIrqContext();
    // The size unchanged: no extra alignment is needed on this platform.
    unsigned long PlatformDataAlign(unsigned long size);

    // Not implemented on this platform: each is a hard assertion "Unimplemented!" that ends the
    // process.
    dword GetCurrentProcessThreadCount();
    FILE* OpenStdIOFile(const boost::filesystem::path& path, const char* mode);
}  // namespace Platform
