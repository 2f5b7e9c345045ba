// Costs of the JSON documents on the relay's path: parsing the engine's "send" message and reading
// its "data", and writing a message of the same shape (from a built message, and building it as
// well), beside RapidJSON doing the same work on the same texts in the same run. RapidJSON reads the
// wide text (UTF-32, as ours) and, for reference, the UTF-8 bytes the WebSocket delivers. Both sides
// write compact text, as the relay does. The table at the end gives our time over RapidJSON's (1.0 =
// as fast); with --benchmark_repetitions=N it is taken from the medians, and each benchmark also
// prints the min and max of its repetitions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Utils/JsonNode.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"
#include "BenchSpread.h"

namespace
{
    using WDocument = rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>>;
    using WStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF32<wchar_t>>;
    using WWriter = rapidjson::Writer<WStringBuffer, rapidjson::UTF32<wchar_t>, rapidjson::UTF32<wchar_t>>;

    // The engine's payload: JSON text of its own, carried as a string (so full of \" escapes).
    std::wstring Payload(std::size_t size)
    {
        std::wstring payload;
        for (int seq = 0; payload.size() < size; ++seq)
        {
            payload += L"{\"seq\":" + std::to_wstring(seq) + L",\"kind\":\"rtp\",\"ssrc\":305419896,\"body\":\"" +
                       std::wstring(40, L'a' + static_cast<wchar_t>(seq % 26)) + L"\"}";
        }
        payload.resize(size);
        return payload;
    }

    Utils::JsonObject SendMessage(const std::wstring& data)
    {
        Utils::JsonObject message;
        message.Add(L"ver", L"1.1");
        message.Add(L"type", L"send");
        message.Add(L"id", std::int64_t(123456));
        message.Add(L"data", data);
        message.Add(L"method", L"tunnel");
        return message;
    }

    struct Texts
    {
        std::wstring payload;
        std::wstring wide;  // the "send" message, compact, as the engine writes it
        std::string utf8;
    };

    const Texts& TextsOf(std::size_t size)
    {
        static std::map<std::size_t, Texts> s_texts;
        Texts& texts = s_texts[size];
        if (texts.wide.empty())
        {
            texts.payload = Payload(size);
            texts.wide = SendMessage(texts.payload).ToString(0);
            texts.utf8 = Utils::WstringToUtf8(texts.wide);
        }
        return texts;
    }

    const Texts& TextsOf(const benchmark::State& state)
    {
        return TextsOf(static_cast<std::size_t>(state.range(0)));
    }

    // Runs body (returning a string) once per iteration; throughput is counted in message characters.
    template <class TBody>
    void Measure(benchmark::State& state, const Texts& texts, TBody body)
    {
        for (auto _ : state)
        {
            const auto result = body();
            benchmark::DoNotOptimize(result.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts.wide.size()));
    }

    void BM_ParseOurs(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        Measure(state, texts, [&] { return Utils::JsonNode(texts.wide)[L"data"].AsString(); });
    }

    void BM_ParseRapidWide(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        Measure(state, texts, [&] {
            WDocument document;
            document.Parse(texts.wide.c_str());
            const auto& data = document[L"data"];
            return std::wstring(data.GetString(), data.GetStringLength());
        });
    }

    void BM_ParseRapidUtf8(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        Measure(state, texts, [&] {
            rapidjson::Document document;
            document.Parse(texts.utf8.c_str());
            const auto& data = document["data"];
            return std::string(data.GetString(), data.GetStringLength());
        });
    }

    // The same message as a RapidJSON document, its strings copied in as SendMessage copies them.
    void BuildRapid(WDocument& document, const std::wstring& payload)
    {
        auto& allocator = document.GetAllocator();
        document.SetObject();
        document.AddMember(L"ver", rapidjson::GenericValue<rapidjson::UTF32<wchar_t>>(L"1.1", allocator), allocator);
        document.AddMember(L"type", rapidjson::GenericValue<rapidjson::UTF32<wchar_t>>(L"send", allocator), allocator);
        document.AddMember(L"id", std::int64_t(123456), allocator);
        document.AddMember(L"data",
                           rapidjson::GenericValue<rapidjson::UTF32<wchar_t>>(
                               payload.c_str(), static_cast<rapidjson::SizeType>(payload.size()), allocator),
                           allocator);
        document.AddMember(L"method", rapidjson::GenericValue<rapidjson::UTF32<wchar_t>>(L"tunnel", allocator),
                           allocator);
    }

    // Compact, as the relay writes its messages, into a std::wstring as ours returns.
    std::wstring WriteRapid(const WDocument& document)
    {
        WStringBuffer buffer;
        WWriter writer(buffer);
        document.Accept(writer);
        return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
    }

    // Writing a message that is already built.
    void BM_WriteOurs(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        const Utils::JsonObject message = SendMessage(texts.payload);
        Measure(state, texts, [&] { return message.ToString(0); });
    }

    void BM_WriteRapidWide(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        WDocument document;
        BuildRapid(document, texts.payload);
        Measure(state, texts, [&] { return WriteRapid(document); });
    }

    // Building the message and writing it, as the relay does for each one it sends.
    void BM_BuildWriteOurs(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        Measure(state, texts,
                [&] { return SendMessage(texts.payload).ToString(0); });
    }

    void BM_BuildWriteRapidWide(benchmark::State& state)
    {
        const Texts& texts = TextsOf(state);
        Measure(state, texts, [&] {
            WDocument document;
            BuildRapid(document, texts.payload);
            return WriteRapid(document);
        });
    }

    const std::int64_t c_sizes[] = {100, 1024, 64 * 1024};

    void Sizes(benchmark::internal::Benchmark* b)
    {
        for (const std::int64_t size : c_sizes)
        {
            b->Arg(size);
        }
    }

    BENCHMARK(BM_ParseOurs)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_ParseRapidWide)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_ParseRapidUtf8)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_WriteOurs)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_WriteRapidWide)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_BuildWriteOurs)->Apply(Sizes)->Apply(BenchSupport::Spread);
    BENCHMARK(BM_BuildWriteRapidWide)->Apply(Sizes)->Apply(BenchSupport::Spread);

    // Prints as usual, and keeps each benchmark's time per iteration for the comparison table: the
    // median when repetitions are asked for (--benchmark_repetitions=N, best with
    // --benchmark_enable_random_interleaving=true on a loaded machine), else the one run.
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                const std::string name = run.run_name.str();
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                {
                    m_nsPerIteration[name] = run.GetAdjustedRealTime();
                    m_fromMedian.insert(name);
                }
                else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && m_fromMedian.count(name) == 0)
                {
                    m_nsPerIteration[name] = run.GetAdjustedRealTime();
                }
            }
        }

        void PrintRatios() const
        {
            std::printf("\n%-10s %-6s %10s %12s %8s %12s %8s\n", "op", "size", "ours ns", "rapid32 ns", "ratio",
                        "rapid8 ns", "ratio");
            for (const char* op : {"Parse", "Write", "BuildWrite"})
            {
                for (const std::int64_t size : c_sizes)
                {
                    const std::string suffix = "/" + std::to_string(size);
                    const double ours = Get(std::string("BM_") + op + "Ours" + suffix);
                    const double wide = Get(std::string("BM_") + op + "RapidWide" + suffix);
                    const double utf8 = Get(std::string("BM_") + op + "RapidUtf8" + suffix);
                    std::printf("%-10s %-6lld %10.0f %12.0f %8.2f", op, static_cast<long long>(size), ours, wide,
                                wide > 0 ? ours / wide : 0.0);
                    if (utf8 > 0)
                    {
                        std::printf(" %12.0f %8.2f", utf8, ours / utf8);
                    }
                    std::printf("\n");
                }
            }
        }

    private:
        double Get(const std::string& name) const
        {
            const auto it = m_nsPerIteration.find(name);
            return it == m_nsPerIteration.end() ? 0.0 : it->second;
        }

        std::map<std::string, double> m_nsPerIteration;
        std::set<std::string> m_fromMedian;
    };
}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
