// The loader shim libvchbridge.ld: the file the virtualisation client loads as its virtual-channel
// plug-in. On each call of one of its two exports it extends LD_LIBRARY_PATH by its own folder,
// loads the real plug-in that lies beside it (its own file name without the first ".ld") and
// forwards the call to the plug-in's entry. On Dell ThinOS it first loads the plug-in's C++ runtime
// from the nearest "lib" folder, since the Linux layer there does not find it by itself.
//
// The shim shares no code with the other deliverables: standard library and libdl only. Nothing
// that fails here may end or hang the client: every failure becomes a FALSE result with a log line.

#include <dlfcn.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "envutils.h"
#include "logger.h"
#include "rassert.h"

// The client's entry-point tables; the shim only passes the pointers through.
struct _CHANNEL_ENTRY_POINTS;
namespace libVMware
{
    struct _CHANNEL_ENTRY_POINTS_EX;
}
using PCHANNEL_ENTRY_POINTS = _CHANNEL_ENTRY_POINTS*;
using PCHANNEL_ENTRY_POINTS_EX = libVMware::_CHANNEL_ENTRY_POINTS_EX*;

namespace
{
    // An address inside the shim, for asking the loader which file holds the shim.
    const char c_ownAddress = 0;

    // Root under which the Dell ThinOS layer and the temporary folder are looked for: the file
    // system's own root, except in the build that tests the ThinOS branches in a fixture folder.
    std::string FileSystemRoot()
    {
#ifdef OX_SHIM_TEST_ROOT_SEAM
        const char* root = std::getenv("OX_SHIM_TEST_ROOT");
        return root != nullptr ? root : "";
#else
        return {};
#endif
    }

    std::string ThinOsPrefix()
    {
        return FileSystemRoot() + "/compat/linux";
    }

    // The shim's file as the loader names it (maybe relative or through links); empty when the
    // loader cannot tell.
    std::string GetOwnLibraryPath()
    {
        static const std::string path = [] {
            Dl_info info{};
            if (::dladdr(&c_ownAddress, &info) == 0 || info.dli_fname == nullptr)
                return std::string();
            return std::string(info.dli_fname);
        }();
        return path;
    }

    // The resolved path (absolute, no links); the path unchanged when it cannot be resolved.
    std::string PathToCanonical(const std::string& path)
    {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return path;
        std::string result(resolved);
        std::free(resolved);
        return result;
    }

    std::string GetParentPath(const std::string& path)
    {
        const std::size_t at = path.find_last_of("/\\");
        return at == std::string::npos ? path : path.substr(0, at);
    }

    std::string GetName(const std::string& path)
    {
        const std::size_t at = path.find_last_of("/\\");
        if (at == std::string::npos || at + 1 == path.size())
            return path;
        return path.substr(at + 1);
    }

    // Any kind of entry counts.
    bool PathExists(const std::string& path)
    {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0;
    }

    bool IsThinOS()
    {
        static const bool thinOs = [] {
            const std::string own = PathToCanonical(GetOwnLibraryPath());
            const std::string prefix = ThinOsPrefix();
            return own.compare(0, prefix.size(), prefix) == 0;
        }();
        return thinOs;
    }

    // Debug mode is decided once, at the first line, by a "debug.mode" entry beside the shim; out of
    // debug mode nothing is written anywhere. Never throws: it is called from destructors too.
    void Log(const std::string& message)
    {
        try
        {
            static const std::unique_ptr<Utils::Logger> g_log = []() -> std::unique_ptr<Utils::Logger> {
                const std::string marker = GetParentPath(PathToCanonical(GetOwnLibraryPath())) + "/debug.mode";
                if (!PathExists(marker))
                    return nullptr;
                const std::string path = IsThinOS() ? ThinOsPrefix() + "/var/volatile/log/diravaraze/proxy_lib.log"
                                                    : FileSystemRoot() + "/tmp/proxy_lib.log";
                return std::make_unique<Utils::Logger>(path);
            }();
            if (g_log)
                g_log->Add(message);
        }
        catch (...)
        {
        }
    }

    using LogFunc = void (*)(const std::string&);

    // One shared object opened with the dynamic loader, for as long as this object lives. Objects
    // are opened with RTLD_NODELETE: the plug-in's threads, timers and callbacks registered with
    // the client may outlive the shim (the client may unload it), so neither the plug-in nor the
    // runtime it needs ever leaves memory once loaded.
    class SoLoader
    {
    public:
        explicit SoLoader(const std::string& path)
        {
            if (!PathExists(path))
                throw std::runtime_error("SoLoader so path doesn't exists: '" + path + "'");
            m_path = PathToCanonical(path);
            ::dlerror();
            m_handle = ::dlopen(m_path.c_str(), RTLD_LAZY | RTLD_NODELETE);
            if (m_handle == nullptr)
            {
                const char* error = ::dlerror();
                throw std::runtime_error("SoLoader cannot load library by path: '" + m_path +
                                         "', error: " + (error != nullptr ? error : "unknown"));
            }
            Log("SoLoader success '" + m_path + "'");
        }
        ~SoLoader() { Close(); }
        SoLoader(const SoLoader&) = delete;
        SoLoader& operator=(const SoLoader&) = delete;

        void* operator[](const std::string& name) const
        {
            SHIM_RELEASE_ASSERT(m_handle != nullptr);
            ::dlerror();
            void* address = ::dlsym(m_handle, name.c_str());
            const char* error = ::dlerror();
            if (address == nullptr || error != nullptr)
            {
                throw std::runtime_error("operator[] cannot get method '" + name + "' from the library '" + m_path +
                                         "'");
            }
            return address;
        }

        template <typename T>
        T GetFunc(const std::string& name) const
        {
            return reinterpret_cast<T>((*this)[name]);
        }

        void Close()
        {
            if (m_handle == nullptr)
                return;
            Log("SoLoader dlclose '" + m_path + "'");
            ::dlclose(m_handle);
            m_handle = nullptr;
        }

    private:
        std::string m_path;
        void* m_handle = nullptr;
    };

    // The shim's state for as long as it is loaded. Members are released in reverse order of
    // declaration, so the plug-in goes before the runtime libraries it uses.
    class LocalVars
    {
    public:
        LocalVars()
        {
            try
            {
                m_moduleFolder = GetParentPath(PathToCanonical(GetOwnLibraryPath()));
                m_thinOs = IsThinOS();
                Log(std::string("FlowHandler isThinOS '") + (m_thinOs ? "true" : "false") +
                    "', the module dir path '" + m_moduleFolder + "'");
            }
            catch (...)
            {
                // Only allocation can fail here; the entry calls then fail on their own.
            }
        }
        ~LocalVars() { Log("LocalVars dtor"); }
        LocalVars(const LocalVars&) = delete;
        LocalVars& operator=(const LocalVars&) = delete;

        const std::string& ModuleFolder() const { return m_moduleFolder; }
        const SoLoader& Plugin() const { return *m_plugin; }

        // The nearest "lib" folder at zero to five levels above the module folder (canonical), or
        // empty.
        std::string GetLibPath() const
        {
            std::string up;
            for (int level = 0; level <= 5; ++level, up += "/..")
            {
                const std::string candidate = PathToCanonical(m_moduleFolder + up + "/lib");
                if (PathExists(candidate))
                    return candidate;
            }
            return {};
        }

        // Each call opens the libraries anew; an earlier handle is released only after its
        // replacement is open, so a library never leaves memory between two entry calls.
        void LoadTargetLib()
        {
            if (m_thinOs)
                LoadAdditionalLibs();
            const std::string path = m_moduleFolder + GetTargetLibName();
            if (!PathExists(path))
                throw std::runtime_error("LoadModule path doesn't exist '" + path + "'");
            m_plugin = std::make_unique<SoLoader>(path);
        }

    private:
        void LoadAdditionalLibs()
        {
            const std::string lib = GetLibPath();
            if (!PathExists(lib))
                throw std::runtime_error("AdditionalPaths path doesn't exist '" + lib + "'");
            m_libcxxabi = std::make_unique<SoLoader>(lib + "/libc++abi.so.1.0");
            m_libcxx = std::make_unique<SoLoader>(lib + "/libc++.so.1.0");
        }

        // "/" and the shim's own file name with its first ".ld" cut out; empty when the name has
        // none.
        static std::string GetTargetLibName()
        {
            const std::string name = GetName(PathToCanonical(GetOwnLibraryPath()));
            Log("Current lib name: " + name);
            const std::string cut = ".ld";
            const std::size_t at = name.find(cut);
            if (at == std::string::npos)
                return {};
            return "/" + name.substr(0, at) + name.substr(at + cut.size());
        }

        std::string m_moduleFolder;
        bool m_thinOs = false;
        std::unique_ptr<SoLoader> m_libcxxabi;
        std::unique_ptr<SoLoader> m_libcxx;
        std::unique_ptr<SoLoader> m_plugin;
    };

    LocalVars g_vars;

    void ReportFailure(const char* text)
    {
        try
        {
            Log("Failed: " + std::string(text));
        }
        catch (...)
        {
        }
        ::syslog(LOG_WARNING, "ProxyLib err '%s'", text);
    }

    // One for both exports (the forwarders make AppInitializing two functions).
    std::recursive_mutex& EntryMutex()
    {
        static std::recursive_mutex mutex;
        return mutex;
    }

    // Prepares the search path, loads the plug-in and hands it to the forwarder, whose result is
    // returned; 0 on any failure, with the plug-in's entry not called when the failure came before
    // it. No exception leaves: the caller is the client's C code. Entry calls are serialised, since
    // they change the loaders and the process environment; a call from within the plug-in's entry
    // on the same thread passes.
    template <typename Forwarder>
    int AppInitializing(const Forwarder& forward)
    {
        try
        {
            std::lock_guard<std::recursive_mutex> lock(EntryMutex());

            const Utils::LogCallback log = [](const std::string& message) { Log(message); };
            const std::string current = Utils::GetEnvVar(log, "LD_LIBRARY_PATH");
            std::vector<std::string> paths{g_vars.ModuleFolder()};
            if (IsThinOS())
            {
                const std::string lib = g_vars.GetLibPath();
                if (!PathExists(lib))
                    throw std::runtime_error("AdditionalPaths path doesn't exist '" + lib + "'");
                paths.push_back(lib);
            }
            Utils::SetEnvVar(log, "LD_LIBRARY_PATH", Utils::AppendPathsSeparatedByColons(log, current, paths));
            g_vars.LoadTargetLib();
            return forward(g_vars.Plugin(), &Log);
        }
        catch (const std::exception& error)
        {
            ReportFailure(error.what());
        }
        catch (...)
        {
            ReportFailure("unknown exception");
        }
        return 0;
    }
}  // namespace

extern "C" __attribute__((visibility("default"))) int VirtualChannelEntry(PCHANNEL_ENTRY_POINTS entryPoints)
{
    return AppInitializing([entryPoints](const SoLoader& plugin, LogFunc log) {
        const auto entry = plugin.GetFunc<int (*)(PCHANNEL_ENTRY_POINTS)>("VChEntry");
        log("Sequential call");
        return entry(entryPoints);
    });
}

extern "C" __attribute__((visibility("default"))) int VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                                             void* initHandle)
{
    return AppInitializing([entryPoints, initHandle](const SoLoader& plugin, LogFunc log) {
        const auto entry = plugin.GetFunc<int (*)(PCHANNEL_ENTRY_POINTS_EX, void*)>("VChEntryEx");
        log("Sequential call ex");
        return entry(entryPoints, initHandle);
    });
}
