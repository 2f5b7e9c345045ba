/*
 * Builds the typed options with their defaults, overlays them with values from an INI file and
 * serves raw keys to extension sections. Construction runs in a fixed order: the catalogue options
 * register themselves in m_options, the file is found and parsed, the extension registry is given
 * a reader and hands over its items, and at last the setter of each item found in the file is run.
 * Without a file, m_iniFile stays null and the defaults stand. Typed values are converted once at
 * construction, whereas raw lookups search the parsed document at every call and note the key
 * asked for.
 */
#include "AppUtils/AppConfig.h"

#include <algorithm>
#include <fstream>
#include <typeinfo>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <QFile>
#include <QString>

#include "AppUtils/CfgExtensions.h"
#include "Utils/ExeName.h"
#include "Utils/IniFile.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        const char* const c_defaultConfigName = "config.ini";
        const char* const c_configCodec = "Windows-1251";

        boost::filesystem::path ExeDirectory()
        {
            return boost::filesystem::path(Utils::ExeName::Instance().m_exeName).parent_path();
        }

        bool AllNamesAreUnique(const std::vector<AppConfigItem>& items)
        {
            // Works on a copy of the names so that the items keep their order. Sorting makes equal
            // names neighbours: "b", "a", "b" becomes "a", "b", "b", and adjacent_find stops at
            // the pair.
            std::vector<std::string> names;
            names.reserve(items.size());
            for (const AppConfigItem& item : items)
            {
                names.push_back(item.name);
            }
            std::sort(names.begin(), names.end());
            return std::adjacent_find(names.begin(), names.end()) == names.end();
        }

        // The same error again, its message led by the context (file, key, line) so that whoever
        // reports the failed start-up can point at the faulty place.
        template <class TException>
        [[noreturn]] void RethrowWithContext(const TException& e, const std::wstring& context)
        {
            // The original location and payload are passed on, so the error still points to where
            // it first arose. TException is the type named in the caller's catch clause, which is
            // therefore the type thrown again.
            RUV::DoExceptionPayload<TException>(e.GetLocation(), context + e.Message(), e.Payload());
        }
    }  // namespace

    AppConfig::AppConfig(const AppConfigParams& params) : AppConfig(params, GetGlobalCfgExt())
    {
    }

    // The catalogue include expands to one member initialiser per option, and each CreateOption
    // call appends to m_options. Members are initialised in the order the class declares them, so
    // m_options must stay declared ahead of the options.
    AppConfig::AppConfig(const AppConfigParams& params, CfgExtensions& registry)
        : m_iniFile(),
          m_options(),
          m_rawAccess(std::set<std::string>())
#define APPUTILS_CFG_OPTION(T, name, defaultValue, description) \
    , name(CreateOption<T>(defaultValue, #name, description))
#include "AppUtils/AppConfigCatalogue.inc"
#undef APPUTILS_CFG_OPTION
    {
        // Must come before registry.Init: the reader copies the m_iniFile pointer as it is at that
        // moment, and an earlier copy would stay null for good. The reader captures the shared
        // document and key record, not this, so it stays usable if a later step of the
        // construction throws.
        CreateIniFile(params);
        registry.Init([iniFile = m_iniFile, access = m_rawAccess](const std::string& key) {
            return ReadRawValue(iniFile.get(), access, key);
        });
        for (AppConfigItem& item : registry.Get())
        {
            m_options.push_back(std::move(item));
        }
        // Checked after the merge, so a clash between an option and an extension item is caught as
        // well as one within either group.
        RUV_ASSERT(AllNamesAreUnique(m_options));
        LoadValuesFromIniFile();
    }

    AppConfig::~AppConfig() = default;

    void AppConfig::CreateIniFile(const AppConfigParams& params)
    {
        namespace fs = boost::filesystem;
        fs::path path;
        if (params.m_configName.empty())
        {
            path = fs::path(params.m_directory) / c_defaultConfigName;
        }
        else
        {
            path = fs::path(QFile::encodeName(QString::fromStdWString(params.m_configName)).toStdString());
            // "/etc/my.ini" has a root directory and is used as it is; "conf/my.ini" is looked up
            // below the executable's folder, whatever the current directory.
            if (!path.has_root_directory())
            {
                path = ExeDirectory() / path;
            }
        }

        boost::system::error_code error;
        // An error while querying the path counts as a missing file. Only a file named explicitly
        // with m_mustExist set is then asserted on; otherwise the early return leaves m_iniFile
        // null and m_iniPath empty.
        const bool exists = fs::exists(path, error) && !error;
        if (!exists)
        {
            if (!params.m_configName.empty() && params.m_mustExist)
            {
                RUV::DoAssert(fmt::format(L"Failed to load custom config: {} ({})",
                                          QFile::decodeName(path.string().c_str()).toStdWString(),
                                          Utils::LocaleStringToUnicode(error.message())),
                              RUV_LOCATION, true);
            }
            return;
        }

        // Set before parsing because the handler below puts it in the message.
        m_iniPath = path.string();
        auto iniFile = std::make_shared<Utils::QtIniFile>();
        try
        {
            Utils::IniFileConfig config;
            for (const AppConfigItem& item : m_options)
            {
                // The member initialisers have already filled m_options, so the keys of hidden
                // options are known before the file is loaded.
                if (item.IsHidden())
                {
                    config.m_secretKeys.insert(item.fileName);
                }
            }
            iniFile->LoadFile(QFile::decodeName(m_iniPath.c_str()), c_configCodec, config);
        }
        catch (const Utils::IniFileParseError& e)
        {
            RethrowWithContext(e, L"Config file '" + Utils::Utf8ToWstring(m_iniPath) + L"': ");
        }
        // Published only after a successful load; until then the document is a local that is
        // released if loading throws.
        m_iniFile = std::move(iniFile);
    }

    void AppConfig::LoadValuesFromIniFile()
    {
        // Guards Section(0) below, which needs at least one section.
        if (!m_iniFile || m_iniFile->SectionsCount() == 0)
        {
            return;
        }
        const Utils::IniFileSection& section = *m_iniFile->Section(0);
        for (const AppConfigItem& item : m_options)
        {
            const Utils::IniFileItem* pFileItem = section.FindItem(item.fileName);
            if (pFileItem == nullptr)
            {
                continue;
            }
            // A lambda, so the text is formatted only when a setter fails and not for each key
            // read.
            const auto context = [&]() {
                return fmt::format(L"Config file '{}', key '{}' at {}: ", Utils::Utf8ToWstring(m_iniPath),
                                   RUV::ToWide(item.fileName), pFileItem->m_line);
            };
            try
            {
                // Converts the text and stores it. Items handled before a failing one have already
                // been changed, but the exception leaves the constructor, so no half-loaded
                // configuration reaches a caller.
                item.setter(pFileItem->m_value);
            }
            catch (const BadLexicalCast& e)
            {
                RethrowWithContext(e, context());
            }
            catch (const RUV::Exception& e)
            {
                // Rethrowing a derived type as RUV::Exception would cut it to its base.
                if (typeid(e) != typeid(RUV::Exception))
                {
                    throw;
                }
                RethrowWithContext(e, context());
            }
        }
    }

    boost::optional<std::string> AppConfig::GetRawValue(const std::string& key) const
    {
        return ReadRawValue(m_iniFile.get(), m_rawAccess, key);
    }

    boost::optional<std::string> AppConfig::ReadRawValue(const Utils::QtIniFile* pIniFile, const RawAccess& access,
                                                         const std::string& key)
    {
        // Recorded before any lookup, so keys that are absent, or asked for without a file, are
        // listed too. The lock lasts for this statement only; the document is searched without it.
        access.LockPtr()->insert(key);
        if (pIniFile == nullptr || pIniFile->SectionsCount() == 0)
        {
            return boost::none;
        }
        if (const Utils::IniFileItem* pItem = pIniFile->Section(0)->FindItem(key))
        {
            return pItem->m_value;
        }
        return boost::none;
    }

    std::string AppConfig::RawValuesAccessList() const
    {
        // Held until the function returns, so no other thread can insert a key during the walk.
        // The set supplies sorted, distinct keys: "B" then "A" gives "A;B".
        const RawAccess::Ptr keys = m_rawAccess.LockPtr();
        std::string list;
        for (const std::string& key : *keys)
        {
            if (!list.empty())
            {
                list += ";";
            }
            list += key;
        }
        return list;
    }

    std::string AppConfig::ToString() const
    {
        std::string text;
        for (const AppConfigItem& item : m_options)
        {
            if (item.IsHidden())
            {
                continue;
            }
            text += item.fileName + " = " + item.getter();
            if (!item.description.empty())
            {
                // The description follows "//", which the file's dialect reads as a comment.
                text += "    //" + item.description;
            }
            text += "\n";
        }
        return text;
    }

    void AppConfig::DumpConfigToFile(const std::string& fileName) const
    {
        const std::string name = fileName.empty() ? std::string(c_defaultConfigName) : fileName;
        // Binary mode keeps "\n" from being widened to "\r\n" on Windows, and trunc discards the
        // former content.
        std::ofstream file((ExeDirectory() / name).string(), std::ios::out | std::ios::trunc | std::ios::binary);
        file << ToString();
    }

    std::string AppConfig::DefaultResoucesPaths()
    {
        return ":/brand;:/;../Resources/";
    }

    bool AppConfig::DefaultSsoExternal()
    {
        return false;
    }
}  // namespace AppUtils
