/*
 * Turns the recorded command line and one raw configuration key into the crash reporter's
 * settings. The debug and trace flags go into a process-wide Config, while the other switches are
 * returned to the caller in a CrInitResult. The command line is read first and the configuration
 * second, and both can only switch flags on. The crash count goes through the switch parser
 * because it carries a value; the plain switches are looked up directly in the argument list.
 */
#include "CrashReporter/CrConfig.h"

#include "AppUtils/AppConfig.h"
#include "AppUtils/SwitchParser.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ArgStringList.h"
#include "Utils/DebugLogFile.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtilsTempl.h"

namespace CrashReporter
{
    namespace
    {
        const char* const c_crashCountSwitch = "--cr-crash-count";

        Utils::ArgStringList RecordedArgs()
        {
            const Utils::ExeName::CmdLine& line = Utils::ExeName::Instance().main;
            return Utils::ArgStringList(line.argc, line.argv);
        }

        // Switch names are ASCII; the low byte of each character is the name's byte.
        std::string NarrowSwitchName(const std::wstring& name)
        {
            // The parser's item names come without the leading dashes, so they are put back to
            // make the result comparable with c_crashCountSwitch.
            std::string result = "--";
            for (wchar_t c : name)
            {
                result.push_back(static_cast<char>(static_cast<unsigned int>(c) & 0xFFu));
            }
            return result;
        }
    }  // namespace

    Config& GetConfig()
    {
        static Config s_config;
        return s_config;
    }

    bool TraceEnabled()
    {
        return GetConfig().m_trace;
    }

    void SetupConfig(const AppUtils::AppConfig& config)
    {
        const boost::optional<std::string> value = config.GetRawValue("CrashReporterDebug");
        // A missing key or a false value changes nothing: with "--cr-trace" given and the key set
        // to 0, trace stays on.
        if (value && LexicalCast<bool>(*value))
        {
            GetConfig().m_debug = true;
            GetConfig().m_trace = true;
        }
    }

    CrInitResult CrInitConfig(const AppUtils::AppConfig& config)
    {
        const Utils::ArgStringList args = RecordedArgs();
        if (Utils::ExistsInContValue(args, std::string("--cr-trace")))
        {
            GetConfig().m_trace = true;
        }
        CrInitResult result;
        result.m_off = Utils::ExistsInContValue(args, std::string("--cr-off"));
        result.m_noProcess = Utils::ExistsInContValue(args, std::string("--cr-no-process"));
        result.m_send = Utils::ExistsInContValue(args, std::string("--cr-send"));
        result.m_crashCount = detail::GetCrashCount(args);
        if (result.m_off)
        {
            Utils::DebugLogFile::Write(L"Crash Reporter is disabled", false);
        }
        // Runs even with "--cr-off". If it throws, the caller gets no result, but a trace flag set
        // above remains set.
        SetupConfig(config);
        return result;
    }

    int GetCrashCountFromArgs()
    {
        return detail::GetCrashCount(RecordedArgs());
    }

    namespace detail
    {
        int GetCrashCount(const Utils::ArgStringList& args)
        {
            // Must come before pop_front, which needs an element to remove.
            RUV_ASSERT(args.size() > 0 && "command line should not be empty");
            Utils::ArgStringList rest(args);
            rest.pop_front();
            const AppUtils::SwitchParserResult parsed = AppUtils::ParseSwitches(rest.ToLocale());
            for (const AppUtils::SwitchItem& item : parsed.switches)
            {
                if (NarrowSwitchName(item.name) != c_crashCountSwitch)
                {
                    continue;
                }
                const std::size_t argc = item.values.size();
                // Guarantees that front() below has a value to read.
                RUV_ASSERT(argc == 1 && "wrong crash count switch");
                try
                {
                    // "3" gives 3 and "abc" gives 0; either way the loop ends here, so a later
                    // switch of the same name is not looked at.
                    return LexicalCast<int>(item.values.front());
                }
                catch (const BadLexicalCast&)
                {
                    return 0;
                }
            }
            return 0;
        }
    }  // namespace detail
}  // namespace CrashReporter
