#include "PelionVdi/Common/TunnelPayload.h"

#include <chrono>

#include <fmt/format.h>

#include "PelionVdi/Common/ZlipCompress.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            std::int64_t TunnelPayloadElapsedMs(std::chrono::steady_clock::time_point start)
            {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            }
        }  // namespace

        bool ShouldCompress(std::size_t utf8Size, std::int32_t threshold)
        {
            if (threshold < 0 || utf8Size == 0)
            {
                return false;
            }
            return utf8Size >= static_cast<std::size_t>(threshold);
        }

        VirtChTunnel::Data PayloadToData(const Utils::ByteArray& payload, std::int64_t id, std::int32_t threshold,
                                         const OxLogV2::Log& log, std::string* note)
        {
            VirtChTunnel::Data data;
            data.m_id = id;
            const std::size_t size = payload.Size();
            const auto plain = [&payload]() {
                return payload.IsEmpty() ? std::string()
                                         : std::string(reinterpret_cast<const char*>(payload.GetConstData()), payload.Size());
            };
            if (!ShouldCompress(size, threshold))
            {
                data.m_strData = plain();
                return data;
            }
            const auto start = std::chrono::steady_clock::now();
            Utils::ByteArray packed = ZlipCompress(payload.GetConstData(), size);
            const bool shrunk = packed.Size() < size;
            if (note != nullptr || log.Active(OxLogV2::g_info.Level()))
            {
                std::string text = fmt::format("compression {} -> {} ({:.1f}%) in {} ms{}", size, packed.Size(),
                                               static_cast<double>(packed.Size()) * 100.0 / static_cast<double>(size),
                                               TunnelPayloadElapsedMs(start), shrunk ? "" : ", sent uncompressed");
                if (note != nullptr)
                {
                    *note = std::move(text);
                }
                else
                {
                    log.Add(OxLogV2::g_info, text.c_str());
                }
            }
            if (shrunk)
            {
                data.m_binData = std::move(packed);
            }
            else
            {
                // The receiver takes whichever field is filled: a stream that is no smaller would
                // only cost the hosted side an inflation and the link its extra bytes.
                data.m_strData = plain();
            }
            return data;
        }

        Utils::ByteArray DataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log)
        {
            if (!data.m_strData.empty())
            {
                return Utils::ByteArray(data.m_strData.data(), data.m_strData.size());
            }
            if (data.m_binData.IsEmpty())
            {
                return Utils::ByteArray();
            }
            const auto start = std::chrono::steady_clock::now();
            Utils::ByteArray inflated = ZlipDecompress(data.m_binData);
            log.Add(OxLogV2::g_info, "decompression {} -> {} in {} ms", data.m_binData.Size(), inflated.Size(),
                    TunnelPayloadElapsedMs(start));
            return inflated;
        }
    }  // namespace Common
}  // namespace PelionVdi
