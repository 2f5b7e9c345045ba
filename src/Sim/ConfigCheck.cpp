#include "Sim/ConfigCheck.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <QFile>

#include "AppUtils/AppConfig.h"
#include "AppUtils/ConfigKeys.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "PelionVdi/Common/CfgParams.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"
#include "Utils/IniFile.h"
#include "Utils/StringUtils.h"

namespace Sim
{
    namespace
    {
        // As the plug-in's start-up reports a configuration that cannot be made (TamselAppSetup):
        // the exception's message alone, in the locale's text.
        int Refused(const std::string& message)
        {
            std::cerr << message << std::endl;
            return 3;
        }

        // A notice on standard error: the file loads all the same.
        void NoticeUnknownKey(const std::string& file, const AppUtils::UnknownConfigKey& unknown)
        {
            std::cerr << "Config file '" << file << "', key '" << unknown.key << "' at " << unknown.line
                      << ": no setting of the plug-in or mediahost has this key, so it has no effect";
            if (!unknown.nearest.empty())
            {
                std::cerr << "; the nearest key they have is '" << unknown.nearest << "'";
            }
            std::cerr << std::endl;
        }

        int Check(const std::string& file, int keyCount, char** keys)
        {
            // The plug-in's reader: the catalogue and the section the plug-in links in, the file
            // named by its absolute path with no need to exist (a missing file keeps every default).
            const std::wstring path = QFile::decodeName(file.c_str()).toStdWString();
            try
            {
                const AppUtils::AppConfig config(AppUtils::AppConfigParams(path, std::string(), false));
                (void)PelionVdi::Common::CfgParams::Instance();
                // The lines of the keys: the parser that config.ini was read with, in its dialect.
                Utils::QtIniFile lines;
                if (QFile::exists(QFile::decodeName(file.c_str())))
                {
                    lines.LoadFile(QFile::decodeName(file.c_str()), "Windows-1251", Utils::IniFileConfig());
                }
                if (lines.SectionsCount() > 0)
                {
                    for (const AppUtils::UnknownConfigKey& unknown :
                         AppUtils::FindUnknownConfigKeys(*lines.Section(0), config.Items()))
                    {
                        NoticeUnknownKey(file, unknown);
                    }
                }
                for (int i = 0; i < keyCount; ++i)
                {
                    const std::string key = keys[i];
                    const Utils::IniFileItem* item =
                        lines.SectionsCount() > 0 ? lines.Section(0)->FindItem(key) : nullptr;
                    const auto value = config.GetRawValue(key);
                    if (item != nullptr && value)
                    {
                        std::cout << key << '\t' << item->m_line << '\t' << *value << '\n';
                    }
                    else
                    {
                        std::cout << key << "\t-\n";
                    }
                }
                return 0;
            }
            catch (const RUV::BaseException& e)
            {
                return Refused(Utils::UnicodeToLocaleString(e.Message()));
            }
            catch (const std::exception& e)
            {
                return Refused(e.what());
            }
        }
    }  // namespace

    int CheckConfigMain(int argc, char** argv)
    {
        if (argc < 1)
        {
            std::fprintf(stderr, "usage: vchsim --check-config FILE [KEY...]\n");
            return 2;
        }
        // FILE as the person typed it, from the current folder; the configuration would take a
        // relative name from the executable's folder.
        boost::filesystem::path file(argv[0]);
        if (!file.has_root_directory())
        {
            boost::system::error_code error;
            const boost::filesystem::path current = boost::filesystem::current_path(error);
            if (error)
            {
                return Refused(file.string() + ": the current folder: " + error.message());
            }
            file = current / file;
        }
        Utils::DelayInitHost::Inst().DoInit();
        const int rc = Check(file.string(), argc - 1, argv + 1);
        std::cout.flush();
        OxLogV2::DeleteDefaultTmpFile();
        return rc;
    }
}  // namespace Sim
