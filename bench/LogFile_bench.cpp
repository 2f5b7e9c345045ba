// Records per second into a log file: our CSV file output (through the log tree into the plain
// and the scrambled file, and the formatter and output alone) against spdlog's synchronous basic
// file sink, with the same record text, the same line length and the same thread. Our file output
// flushes every record to the file (nothing is lost when the process dies) and takes a lock per
// record (any thread may log); spdlog's logger is its thread-safe one (_mt), measured with a flush
// after every record (the like-for-like setting) and, for reference, with its default buffering.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "Utils/DelayInit.h"
#include "BenchSpread.h"

#if __has_include(<spdlog/sinks/basic_file_sink.h>)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#define OX_HAVE_SPDLOG 1
#endif

namespace fs = boost::filesystem;

namespace
{
    // About the length of a typical record of the relay.
    const char* const c_format = "relay packet {} forwarded to the channel, size 1432 bytes, queue 0, state Connected";

    fs::path g_dir;

    fs::path NewFile(const char* name)
    {
        const fs::path file = g_dir / name;
        boost::system::error_code ec;
        fs::remove(file, ec);
        return file;
    }

    // Node.Add -> root -> CSV formatter -> file output, as every record of the program travels:
    // the plain file of debug mode, or the scrambled file the media host writes otherwise.
    void LogTreeCsvFile(benchmark::State& state, bool scrambled)
    {
        const OxLogV2::FileOutputRes res = scrambled ? OxLogV2::CreateLogEncFileOutput(g_dir.wstring())
                                                     : OxLogV2::CreateLogFileOutput(g_dir.wstring());
        OxLogV2::Instance().ChangeDirections([&res](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("bench", OxLogV2::CreateCsvFormatter(), res.m_device);
        });
        OxLogV2::Log node(OxLogV2::RootNode(), "Bench");
        std::uint64_t i = 0;
        for (auto _ : state)
        {
            node.Add(OxLogV2::g_info, c_format, ++i);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
        fs::remove(fs::path(res.m_fileName));
    }

    void BM_OxLogTreeCsvFile(benchmark::State& state)
    {
        LogTreeCsvFile(state, false);
    }
    BENCHMARK(BM_OxLogTreeCsvFile)->Apply(BenchSupport::Spread);

    void BM_OxLogTreeCsvScrambledFile(benchmark::State& state)
    {
        LogTreeCsvFile(state, true);
    }
    BENCHMARK(BM_OxLogTreeCsvScrambledFile)->Apply(BenchSupport::Spread);

    // The CSV formatter and the file output alone, on a prepared record.
    void BM_OxCsvFileOutputOnly(benchmark::State& state)
    {
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(g_dir.wstring());
        const boost::shared_ptr<OxLogV2::IFormatter> csv = OxLogV2::CreateCsvFormatter();
        OxLogV2::LogRecord record(OxLogV2::Instance(), 7, "Info", true, "R.Bench",
                                  OxLogV2::StringToWString(fmt::format(fmt::runtime(c_format), 123456)));
        for (auto _ : state)
        {
            res.m_device->Write(csv->Format(record));
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        fs::remove(fs::path(res.m_fileName));
    }
    BENCHMARK(BM_OxCsvFileOutputOnly)->Apply(BenchSupport::Spread);

    // The file output alone, on a prepared CSV line of the same length.
    void BM_OxFileOutputWriteOnly(benchmark::State& state)
    {
        const OxLogV2::FileOutputRes res = OxLogV2::CreateLogFileOutput(g_dir.wstring());
        const boost::shared_ptr<OxLogV2::IFormatter> csv = OxLogV2::CreateCsvFormatter();
        const OxLogV2::LogRecord record(OxLogV2::Instance(), 7, "Info", true, "R.Bench",
                                        OxLogV2::StringToWString(fmt::format(fmt::runtime(c_format), 123456)));
        const std::wstring line = csv->Format(record);
        for (auto _ : state)
        {
            res.m_device->Write(line);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        fs::remove(fs::path(res.m_fileName));
    }
    BENCHMARK(BM_OxFileOutputWriteOnly)->Apply(BenchSupport::Spread);

#ifdef OX_HAVE_SPDLOG
    void BM_SpdlogBasicFile(benchmark::State& state, bool flushEach)
    {
        const fs::path file = NewFile(flushEach ? "spdlog_flush.log" : "spdlog.log");
        auto logger = spdlog::basic_logger_mt("bench", file.string(), true);
        // The same fields and length as our CSV line.
        logger->set_pattern("%H:%M:%S.%e %m/%d|%t| [R.Bench] | [%l] |%v");
        if (flushEach)
        {
            logger->flush_on(spdlog::level::trace);
        }
        std::uint64_t i = 0;
        for (auto _ : state)
        {
            logger->info(fmt::runtime(c_format), ++i);
        }
        logger->flush();
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        spdlog::drop("bench");
        fs::remove(file);
    }
    BENCHMARK_CAPTURE(BM_SpdlogBasicFile, Buffered, false)->Apply(BenchSupport::Spread);
    BENCHMARK_CAPTURE(BM_SpdlogBasicFile, FlushEachRecord, true)->Apply(BenchSupport::Spread);
#endif

    // Keeps every run's records per second for the comparison printed at the end.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            // The median of the repetitions when there are some, else the one run.
            for (const Run& run : runs)
            {
                const std::string name = run.run_name.str();
                const auto it = run.counters.find("items_per_second");
                if (it == run.counters.end())
                {
                    continue;
                }
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                {
                    m_rates[name] = it->second.value;
                    m_fromMedian.insert(name);
                }
                else if (run.run_type == Run::RT_Iteration && m_fromMedian.count(name) == 0)
                {
                    m_rates[name] = it->second.value;
                }
            }
            ConsoleReporter::ReportRuns(runs);
        }

        void PrintComparison() const
        {
            const double tree = Rate("BM_OxLogTreeCsvFile");
            const double output = Rate("BM_OxCsvFileOutputOnly");
            const double write = Rate("BM_OxFileOutputWriteOnly");
            std::printf("\nrecords/s: ours through the log tree %.0f, CSV formatter + file output %.0f, "
                        "file output of a formatted line %.0f\n",
                        tree, output, write);
            for (const char* name : {"BM_SpdlogBasicFile/Buffered", "BM_SpdlogBasicFile/FlushEachRecord"})
            {
                const double spd = Rate(name);
                if (spd > 0)
                {
                    std::printf("records/s: %s %.0f; ours/spdlog: tree %.2f, formatter + output %.2f, "
                                "output %.2f\n",
                                name, spd, tree / spd, output / spd, write / spd);
                }
            }
        }

    private:
        double Rate(const std::string& name) const
        {
            const auto it = m_rates.find(name);
            return it == m_rates.end() ? 0.0 : it->second;
        }

        std::map<std::string, double> m_rates;
        std::set<std::string> m_fromMedian;
    };
}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Utils::DelayInitHost::Inst().DoInit();
    OxLogV2::DeleteDefaultTmpFile();
    g_dir = fs::temp_directory_path() / fs::unique_path("logfile-bench-%%%%-%%%%");
    fs::create_directories(g_dir);

    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintComparison();

    boost::system::error_code ec;
    fs::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return 0;
}
