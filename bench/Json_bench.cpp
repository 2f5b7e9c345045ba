// Costs of the JSON documents on the relay's path: parsing the engine's "send" message and reading
// its "data", and writing a message of the same shape, beside RapidJSON on the same texts in the
// same run. RapidJSON reads the wide text (UTF-32, as ours) and, for reference, the UTF-8 bytes the
// WebSocket delivers. The table at the end gives our time over RapidJSON's (1.0 = as fast).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Utils/JsonNode.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace
{
    using WDocument = rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>>;
    using WStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF32<wchar_t>>;
    using WPrettyWriter =
        rapidjson::PrettyWriter<WStringBuffer, rapidjson::UTF32<wchar_t>, rapidjson::UTF32<wchar_t>>;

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

    void SetBytes(benchmark::State& state, std::size_t textChars)
    {
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textChars));
    }

    void BM_ParseOurs(benchmark::State& state)
    {
        const Texts& texts = TextsOf(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            Utils::JsonNode message(texts.wide);
            std::wstring data = message[L"data"].AsString();
            benchmark::DoNotOptimize(data.data());
        }
        SetBytes(state, texts.wide.size());
    }

    void BM_ParseRapidWide(benchmark::State& state)
    {
        const Texts& texts = TextsOf(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            WDocument document;
            document.Parse(texts.wide.c_str());
            const auto& data = document[L"data"];
            std::wstring copy(data.GetString(), data.GetStringLength());
            benchmark::DoNotOptimize(copy.data());
        }
        SetBytes(state, texts.wide.size());
    }

    void BM_ParseRapidUtf8(benchmark::State& state)
    {
        const Texts& texts = TextsOf(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            rapidjson::Document document;
            document.Parse(texts.utf8.c_str());
            const auto& data = document["data"];
            std::string copy(data.GetString(), data.GetStringLength());
            benchmark::DoNotOptimize(copy.data());
        }
        SetBytes(state, texts.wide.size());
    }

    // Building the message and writing it in the layout every outgoing message uses.
    void BM_WriteOurs(benchmark::State& state)
    {
        const Texts& texts = TextsOf(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            std::wstring text = SendMessage(texts.payload).ToString(Utils::c_jsonSingleLineArrays);
            benchmark::DoNotOptimize(text.data());
        }
        SetBytes(state, texts.wide.size());
    }

    void BM_WriteRapidWide(benchmark::State& state)
    {
        const Texts& texts = TextsOf(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state)
        {
            WStringBuffer buffer;
            WPrettyWriter writer(buffer);
            writer.SetIndent(L' ', 4);
            writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
            writer.StartObject();
            writer.Key(L"ver");
            writer.String(L"1.1");
            writer.Key(L"type");
            writer.String(L"send");
            writer.Key(L"id");
            writer.Int64(123456);
            writer.Key(L"data");
            writer.String(texts.payload.c_str(), static_cast<rapidjson::SizeType>(texts.payload.size()));
            writer.Key(L"method");
            writer.String(L"tunnel");
            writer.EndObject();
            std::wstring text(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
            benchmark::DoNotOptimize(text.data());
        }
        SetBytes(state, texts.wide.size());
    }

    const std::int64_t c_sizes[] = {100, 1024, 64 * 1024};

    void Sizes(benchmark::internal::Benchmark* b)
    {
        for (const std::int64_t size : c_sizes)
        {
            b->Arg(size);
        }
    }

    BENCHMARK(BM_ParseOurs)->Apply(Sizes);
    BENCHMARK(BM_ParseRapidWide)->Apply(Sizes);
    BENCHMARK(BM_ParseRapidUtf8)->Apply(Sizes);
    BENCHMARK(BM_WriteOurs)->Apply(Sizes);
    BENCHMARK(BM_WriteRapidWide)->Apply(Sizes);

    // Prints as usual, and keeps each run's time per iteration for the comparison table.
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                {
                    m_nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
                }
            }
        }

        void PrintRatios() const
        {
            std::printf("\n%-8s %-6s %10s %12s %8s %12s %8s\n", "op", "size", "ours ns", "rapid32 ns", "ratio",
                        "rapid8 ns", "ratio");
            for (const char* op : {"Parse", "Write"})
            {
                for (const std::int64_t size : c_sizes)
                {
                    const std::string suffix = "/" + std::to_string(size);
                    const double ours = Get(std::string("BM_") + op + "Ours" + suffix);
                    const double wide = Get(std::string("BM_") + op + "RapidWide" + suffix);
                    const double utf8 = Get(std::string("BM_") + op + "RapidUtf8" + suffix);
                    std::printf("%-8s %-6lld %10.0f %12.0f %8.2f", op, static_cast<long long>(size), ours, wide,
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
