#pragma once

// Shared pieces of the shim tests: the built files, a loaded shim, a view of the stand-in plug-in's
// record, and small file helpers. Each test lays out its own folders in a scratch folder and copies
// the built shim and stand-ins in.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "SyslogCapture.h"

namespace ProxyLibTests
{
    namespace fs = boost::filesystem;

    const char* const c_shimName = "libvchbridge.ld.so";
    const char* const c_pluginName = "libvchbridge.so";

    // The entry-point tables and the init handle are only passed through: any distinct addresses do.
    inline void* FakeEntryPoints()
    {
        static char table[64];
        return table;
    }
    inline void* FakeInitHandle()
    {
        static char handle[8];
        return handle;
    }

    inline void CopyFile(const fs::path& from, const fs::path& to)
    {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }

    inline std::vector<std::string> ReadLines(const fs::path& path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path.string());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // True when the text has the shape of a time stamp, "hh:mm:ss.mmm yy/MM/dd", at `at`.
    inline bool IsStampAt(const std::string& text, std::size_t at = 0)
    {
        const std::string shape = "99:99:99.999 99/99/99";
        if (text.size() < at + shape.size())
            return false;
        for (std::size_t i = 0; i < shape.size(); ++i)
        {
            const char c = text[at + i];
            if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i])
                return false;
        }
        return true;
    }

    // The lines without their time stamps ("hh:mm:ss.mmm yy/MM/dd "), each checked to have one.
    inline std::vector<std::string> LogMessages(const fs::path& path)
    {
        std::vector<std::string> messages;
        for (const std::string& line : ReadLines(path))
        {
            EXPECT_TRUE(IsStampAt(line) && line.size() > 21 && line[21] == ' ') << line;
            messages.push_back(line.size() > 22 ? line.substr(22) : "");
        }
        return messages;
    }

    inline bool IsLoaded(const fs::path& library)
    {
        void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr)
            ::dlclose(handle);
        return handle != nullptr;
    }

    // Sets or unsets an environment variable and puts the earlier state back at the end.
    class EnvScope
    {
    public:
        EnvScope(const std::string& name, std::optional<std::string> value) : m_name(name)
        {
            if (const char* old = std::getenv(name.c_str()))
                m_old = old;
            Apply(value);
        }
        ~EnvScope() { Apply(m_old); }
        EnvScope(const EnvScope&) = delete;
        EnvScope& operator=(const EnvScope&) = delete;

    private:
        void Apply(const std::optional<std::string>& value)
        {
            if (value)
                ::setenv(m_name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(m_name.c_str());
        }

        std::string m_name;
        std::optional<std::string> m_old;
    };

    inline std::optional<std::string> GetEnv(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    // A shim loaded as the client loads it, through the given path, until Unload or destruction.
    class LoadedShim
    {
    public:
        explicit LoadedShim(const fs::path& path) : m_path(path)
        {
            m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            EXPECT_NE(m_handle, nullptr) << ::dlerror();
        }
        ~LoadedShim() { Unload(); }
        LoadedShim(const LoadedShim&) = delete;
        LoadedShim& operator=(const LoadedShim&) = delete;

        int Entry(void* entryPoints = FakeEntryPoints()) const
        {
            using Func = int (*)(void*);
            return reinterpret_cast<Func>(Symbol("VirtualChannelEntry"))(entryPoints);
        }
        int EntryEx(void* entryPoints = FakeEntryPoints(), void* initHandle = FakeInitHandle()) const
        {
            using Func = int (*)(void*, void*);
            return reinterpret_cast<Func>(Symbol("VirtualChannelEntryEx"))(entryPoints, initHandle);
        }
        void Unload()
        {
            if (m_handle != nullptr)
                ::dlclose(m_handle);
            m_handle = nullptr;
        }

    private:
        void* Symbol(const char* name) const
        {
            void* address = m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
            if (address == nullptr)
                throw std::runtime_error(std::string("shim symbol missing: ") + name);
            return address;
        }

        fs::path m_path;
        void* m_handle = nullptr;
    };

    // The record of a stand-in plug-in that the shim has loaded (all zero when it is not loaded).
    struct StandInRecord
    {
        bool loaded = false;
        int calls = 0;
        int exCalls = 0;
        void* entryPoints = nullptr;
        void* initHandle = nullptr;
        std::optional<std::string> libraryPath;
    };

    inline StandInRecord ReadStandIn(const fs::path& plugin)
    {
        StandInRecord record;
        void* handle = ::dlopen(plugin.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            return record;
        auto get = [handle](const char* name) { return ::dlsym(handle, name); };
        record.loaded = true;
        record.calls = reinterpret_cast<int (*)()>(get("OxStandInCalls"))();
        record.exCalls = reinterpret_cast<int (*)()>(get("OxStandInExCalls"))();
        record.entryPoints = reinterpret_cast<void* (*)()>(get("OxStandInEntryPoints"))();
        record.initHandle = reinterpret_cast<void* (*)()>(get("OxStandInInitHandle"))();
        if (const char* path = reinterpret_cast<const char* (*)()>(get("OxStandInLibraryPath"))())
            record.libraryPath = path;
        ::dlclose(handle);
        return record;
    }

    // The texts of the system-log records since the last call, with their priorities.
    inline std::vector<std::string> SyslogTexts(int priority)
    {
        std::vector<std::string> texts;
        for (const SyslogRecord& record : TakeSyslog())
        {
            if (record.priority == priority)
                texts.push_back(record.text);
        }
        return texts;
    }
}  // namespace ProxyLibTests
