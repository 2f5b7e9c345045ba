#pragma once

// The configuration of a process: the typed options of the catalogue (AppConfigCatalogue.inc)
// plus the items of the registered extension sections, loaded once from config.ini.
//
//     const AppUtils::AppConfig& cfg = ...;            // the process-wide instance
//     bool toCout = cfg.m_logToCout.Value();
//     boost::optional<std::string> v = cfg.GetRawValue("PluginDelayMs");
//
// config.ini is Windows-1251 text in the default INI dialect (no sections, no duplicate keys,
// "//" and "/* */" comments, '"' quotes); each item's key is its member name by the key rule
// (MakeFieldFileName). A missing file leaves every default. A file that does not parse, or a value
// that does not convert, fails the construction with an exception whose message names the file, the
// line and (for a value) the key: Utils::IStoragable::IoError, Utils::IniFileParseError,
// BadLexicalCast, or RUV::Exception for a malformed map.
//
// Made once on the start-up thread; afterwards options and the document are read from any thread
// without locks. Only the record of raw keys asked for changes later, under its own mutex.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfigOptions.h"
#include "Platform/PlatformThread.h"
#include "Utils/Mutexed.h"

namespace Utils
{
    class QtIniFile;
}

namespace AppUtils
{
    class CfgExtensions;

    struct AppConfigParams
    {
        AppConfigParams() = default;
        AppConfigParams(const std::wstring& configName, const std::string& directory, bool mustExist)
            : m_configName(configName), m_directory(directory), m_mustExist(mustExist)
        {
        }

        // Empty: "config.ini" in m_directory. Absolute: used as it is. Otherwise relative to the
        // executable's directory (Utils::ExeName).
        std::wstring m_configName;
        std::string m_directory;  // used only when m_configName is empty
        // A missing file named by m_configName is a hard assertion when set.
        bool m_mustExist = false;
    };

    class AppConfig : private boost::noncopyable
    {
    public:
        template <class T>
        using Option = ConfigOption<T>;

        // Binds the process-wide extension registry, which accepts one configuration per process.
        explicit AppConfig(const AppConfigParams& params);
        // The same with a registry of the caller's (tests).
        AppConfig(const AppConfigParams& params, CfgExtensions& registry);
        ~AppConfig();

        // Records the key, then the value of the first line with exactly that key in config.ini, or
        // nothing without a file or such a line. Options do not count: only the file is read.
        boost::optional<std::string> GetRawValue(const std::string& key) const;
        // Keys asked for so far, sorted, joined with ";".
        std::string RawValuesAccessList() const;

        // One line per item not hidden: key, " = ", value text, "    //" and the description when
        // there is one, "\n". Secrets are hidden items and never appear.
        std::string ToString() const;
        // Writes ToString to fileName ("config.ini" when empty) in the executable's directory;
        // failures are not reported.
        void DumpConfigToFile(const std::string& fileName) const;

        // Options first, in catalogue order, then the extension items in registry order.
        const std::vector<AppConfigItem>& Items() const { return m_options; }

        // ":/brand;:/;../Resources/".
        static std::string DefaultResoucesPaths();
        static bool DefaultSsoExternal();

    private:
        using RawAccess = Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive>;

        static boost::optional<std::string> ReadRawValue(const Utils::QtIniFile* pIniFile, const RawAccess& access,
                                                         const std::string& key);

        // Kept out of line: the constructor calls it once per catalogue option, and inlined copies
        // (with their temporaries and clean-ups) make that one function enormous to compile.
        template <class T>
        __attribute__((noinline)) Option<T> CreateOption(const T& defaultValue, const char* name,
                                                         const char* description)
        {
            Option<T> option(std::make_shared<T>(defaultValue));
            m_options.push_back(CreateOptionInfo(option, name, description));
            return option;
        }

        template <class T>
        static AppConfigItem CreateOptionInfo(const Option<T>& option, const std::string& name,
                                              const std::string& description)
        {
            return MakeConfigItem(option.m_value, name, description);
        }

        void CreateIniFile(const AppConfigParams& params);
        void LoadValuesFromIniFile();

        // The document and the record of raw keys are shared with the reader bound into the
        // extension registry, which outlives this object when the construction fails.
        std::shared_ptr<const Utils::QtIniFile> m_iniFile;
        std::vector<AppConfigItem> m_options;
        RawAccess m_rawAccess;  // keys asked for through GetRawValue
        std::string m_iniPath;  // the file read, for error messages; empty without a file

    public:
#define APPUTILS_CFG_OPTION(T, name, defaultValue, description) Option<T> name;
#include "AppUtils/AppConfigCatalogue.inc"
#undef APPUTILS_CFG_OPTION
    };
}  // namespace AppUtils
