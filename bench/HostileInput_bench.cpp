// Costs of outside input built to be expensive, per reader. Each should grow with the input's
// length, not with its square or with what it claims:
// - JSON: a run of n well-formed \u escapes that ends in a bad one, read with the UTF-16 decoder;
// - INI: a file of n distinct keys (every key is checked for a duplicate), then each looked up;
// - msgpack: a body of n bytes whose array header claims as many two-string objects as the bytes
//   could hold, with only one of them there.
// Compare the time per item across the sizes: it should stay flat.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "Utils/IniFile.h"
#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"

namespace
{
    void BM_JsonEscapeRunEndingBadly(benchmark::State& state)
    {
        const std::size_t count = static_cast<std::size_t>(state.range(0));
        std::wstring json = L"[\"";
        for (std::size_t i = 0; i < count; ++i)
        {
            json += LR"(\u0041)";
        }
        json += LR"(\u00G1"])";
        Utils::g_jsonFixUtf16Hook = &Utils::JsonFixUtf16;
        for (auto _ : state)
        {
            Utils::JsonValue value;
            benchmark::DoNotOptimize(Utils::JsonRead(json, value, nullptr));
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    }

    struct SameText
    {
        std::string operator()(const std::string& line) const { return line; }
    };

    void BM_IniManyKeys(benchmark::State& state)
    {
        const std::size_t count = static_cast<std::size_t>(state.range(0));
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i)
        {
            lines.push_back("Key" + std::to_string(i) + " = " + std::to_string(i));
        }
        const SameText same;
        for (auto _ : state)
        {
            Utils::IniFile ini;
            Utils::IniFile::ContDataSrc<std::vector<std::string>, SameText> source(lines, same);
            ini.Load(source, Utils::IniFileConfig());
            for (std::size_t i = 0; i < count; i += 97)
            {
                benchmark::DoNotOptimize(ini.Section(0)->FindItem(lines[i].substr(0, lines[i].find(' '))));
            }
        }
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    }

    class Device : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        Device() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_pjName", &m_pjName);
            info->Add("m_uiName", &m_uiName);
            return info;
        }

        std::wstring m_pjName;
        std::wstring m_uiName;
    };

    class DeviceList : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        DeviceList() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_devices", &m_devices);
            return info;
        }

        std::vector<Device> m_devices;
    };

    void BM_MsgpackClaimedArrayCount(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const std::uint32_t claimed = static_cast<std::uint32_t>(size / 4);
        // code 15, count (uint32), one device of two empty wide texts, then bytes that start no item
        const Platform::byte header[] = {0x0F, 0xCE, Platform::byte(claimed >> 24), Platform::byte(claimed >> 16),
                                         Platform::byte(claimed >> 8), Platform::byte(claimed),
                                         0x0B, 0x00, 0x0B, 0x00};
        Utils::ByteArray body(header, sizeof(header), sizeof(header) + size - 4);
        const Utils::ByteArray filler(size - 4, 0xC1);
        body.Append(filler, false);
        for (auto _ : state)
        {
            DeviceList list;
            try
            {
                OxMeta::OxMetaMsgpackSerializer::Deserialize(list, body);
            }
            catch (const std::exception&)
            {
            }
            benchmark::DoNotOptimize(list.m_devices.data());
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.Size()));
    }

    BENCHMARK(BM_JsonEscapeRunEndingBadly)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_IniManyKeys)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
    BENCHMARK(BM_MsgpackClaimedArrayCount)->Arg(64 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
