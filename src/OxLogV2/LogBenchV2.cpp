/*
 * Measures how many records per second the log takes under different set-ups. Two registered
 * application entries build load profiles and hand them to one run function. That function makes a
 * log node, swaps the process's directions for a real or null formatter and device, sets the
 * node's level, and times a loop of identical writes. The rate, or a note that the run was too
 * short, goes to standard output and back to the caller. The null classes take the cost of
 * formatting or storing out of a measurement.
 */
#include "OxLogV2/LogBenchV2.h"

#include <iostream>
#include <limits>

#include <boost/make_shared.hpp>

#include <QDir>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "Platform/PlatformClock.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppEntry.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/QtHelpers.h"

namespace OxLogV2
{
    namespace
    {
        // RunLogBench reaches this through ToString before it changes anything, so a mode without
        // a name throws there and never gets to the silent default branch of RunLoad.
        const char* LoadName(std::uint32_t mode)
        {
            switch (mode)
            {
            case LogBenchProfile::CharFormat:
                return "CharFormat";
            case LogBenchProfile::CharStr:
                return "CharStr";
            case LogBenchProfile::WCharStr:
                return "WCharStr";
            default:
                RUV::DoException<RUV::NoReturnException>(L"No return!", RUV_LOCATION);
            }
        }

        void RunLoad(const Log& node, const LogBenchProfile& profile)
        {
            // The mode is chosen once, outside the loops, so the timed part holds little more than
            // the Add calls.
            switch (profile.m_loadMode)
            {
            case LogBenchProfile::CharFormat:
                for (std::uint64_t i = 0; i < profile.m_count; ++i)
                {
                    node.Add(g_info, "loop {} value", i);
                }
                break;
            case LogBenchProfile::CharStr:
                for (std::uint64_t i = 0; i < profile.m_count; ++i)
                {
                    node.Add(g_info, "loop {} value");
                }
                break;
            case LogBenchProfile::WCharStr:
                for (std::uint64_t i = 0; i < profile.m_count; ++i)
                {
                    node.Add(g_info, L"loop {} value");
                }
                break;
            default:
                break;
            }
        }

        int BenchEntry(const Utils::ArgStringList&)
        {
            // Fields in order: m_nonActive, m_nullDevice, m_nullFormatter, m_loadMode, m_count.
            // Each of the first five runs differs from the one before in a single field, so a
            // change in rate points to that field: device, then formatter, then load mode twice.
            // Keep that when inserting a run. The last run writes 320 times as many records, since
            // a run under 100 ms yields no rate.
            static const LogBenchProfile c_runs[] = {
                {0, 0, 0, LogBenchProfile::CharFormat, 131072},
                {0, 1, 0, LogBenchProfile::CharFormat, 131072},
                {0, 1, 1, LogBenchProfile::CharFormat, 131072},
                {0, 1, 1, LogBenchProfile::CharStr, 131072},
                {0, 1, 1, LogBenchProfile::WCharStr, 131072},
                {1, 0, 0, LogBenchProfile::CharFormat, 41943040},
            };
            for (const LogBenchProfile& profile : c_runs)
            {
                RunLogBench(profile);
            }
            return 0;
        }

        int BenchLoopEntry(const Utils::ArgStringList& args)
        {
            LogBenchProfile profile{0, 1, 0, LogBenchProfile::WCharStr, std::numeric_limits<std::uint64_t>::max()};
            // Two or more arguments are ignored just like none and leave the count at its maximum.
            if (args.size() == 1)
            {
                profile.m_count = LexicalCastInWords<std::uint64_t>(args[0]);
            }
            RunLogBench(profile);
            return 0;
        }

        Utils::AppEntryItem g_benchEntry("OxLogBenchV2", &BenchEntry, true);
        Utils::AppEntryItem g_benchLoopEntry("OxLogBenchLoopV2", &BenchLoopEntry, true);
    }  // namespace

    std::wstring NullFormatter::Format(const LogRecord&) const
    {
        return std::wstring();
    }

    std::wstring NullFormatter::Header() const
    {
        return std::wstring();
    }

    std::wstring NullFormatter::Footer() const
    {
        return std::wstring();
    }

    void DevNull::Write(const std::wstring&) {}

    // The count is not part of the text. For example {0, 1, 0, CharFormat, 131072} gives "active
    // for load CharFormat; dev null; fmt csv".
    std::string LogBenchProfile::ToString() const
    {
        return fmt::format("{} for load {}; dev {}; fmt {}", m_nonActive ? "non-active" : "active", LoadName(m_loadMode),
                           m_nullDevice ? "null" : "file", m_nullFormatter ? "null" : "csv");
    }

    std::string RunLogBench(const LogBenchProfile& profile)
    {
        const std::string profileText = profile.ToString();
        std::string result;
        {
            Log node(RootNode(), "Bench", true, Forbid);
            Instance().ChangeDirections([&profile](LogDirections& dirs) {
                // Runs follow one another in one process and reuse the id "bench-dir"; without
                // this the second run would fail the duplicate check in Add.
                dirs.Clear();
                const boost::shared_ptr<IFormatter> formatter =
                    profile.m_nullFormatter ? boost::shared_ptr<IFormatter>(boost::make_shared<NullFormatter>())
                                            : CreateCsvFormatter();
                const boost::shared_ptr<IOutputDevice> output =
                    profile.m_nullDevice ? boost::shared_ptr<IOutputDevice>(boost::make_shared<DevNull>())
                                         : CreateLogFileOutput(QDir::tempPath().toStdWString()).m_device;
                dirs.Add("bench-dir", formatter, output);
            });
            node.SetLevel(LevelToMask(profile.m_nonActive ? 1 : 16), true);
            // Written before the clock is read, so this record is not part of the measured time.
            node.Add(g_important, ("Profile: " + profileText).c_str());

            const Platform::dword start = Platform::GetSystemTickCount();
            RunLoad(node, profile);
            // The unsigned difference stays right when the tick counter wraps once during the run:
            // from 4294967290 to 94 is 100 ms.
            const Platform::dword elapsed = Platform::GetSystemTickCount() - start;

            // Short runs are too coarse for a rate, and the limit also keeps a zero elapsed time
            // out of the division. 131072 records in 250 ms give 131072 / 0.25 = 524288 per
            // second.
            if (elapsed > 99)
            {
                const long rate = static_cast<long>(static_cast<double>(profile.m_count) / (elapsed / 1000.0));
                result = fmt::format("{} rec/sec for profile '{}'; elapsed {} ms",
                                     Utils::PrefixFormat(rate, 1000, 2, QStringLiteral("%1%2")).toStdString(),
                                     profileText, elapsed);
            }
            else
            {
                result = fmt::format("Too fast for profile '{}'", profileText);
            }
            std::cout << result << std::endl;
        }
        return result;
    }
}  // namespace OxLogV2
