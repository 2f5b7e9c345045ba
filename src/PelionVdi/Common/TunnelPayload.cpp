/*
 * Turns an engine payload into a tunnel Data and back. On the way out, PackPayload chooses between
 * plain text, a zlib stream and no Data at all from the size, the threshold and the field's bound;
 * PayloadToData is the same without a bound. On the way in, TryDataToPayload reads whichever field
 * is filled and returns a failed inflation as a value, which DataToPayload turns into an
 * exception. Nothing is kept between calls.
 */
#include "PelionVdi/Common/TunnelPayload.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "PelionVdi/Common/ZlipCompress.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            // Whole milliseconds, rounded down: a deflate of 0.9 ms is logged as 0. The steady
            // clock keeps a change of the system time out of the figure.
            std::int64_t TunnelPayloadElapsedMs(std::chrono::steady_clock::time_point start)
            {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            }
        }  // namespace

        bool ShouldCompress(std::size_t utf8Size, std::int32_t threshold)
        {
            // The empty payload is turned away here because threshold 0 would let it pass the
            // comparison below, and PackPayload later divides by the size for its ratio. With
            // threshold 1024, 1023 bytes go plain and 1024 are deflated.
            if (threshold < 0 || utf8Size == 0)
            {
                return false;
            }
            return utf8Size >= static_cast<std::size_t>(threshold);
        }

        VirtChTunnel::Data PayloadToData(const Utils::ByteArray& payload, std::int64_t id, std::int32_t threshold,
                                         const OxLogV2::Log& log, std::string* note)
        {
            // Without a bound every payload fits.
            return *PackPayload(payload, id, threshold, std::numeric_limits<std::size_t>::max(), log, note).data;
        }

        PackedPayload PackPayload(const Utils::ByteArray& payload, std::int64_t id, std::int32_t threshold,
                                  std::size_t maxField, const OxLogV2::Log& log, std::string* note)
        {
            PackedPayload packed;
            VirtChTunnel::Data data;
            data.m_id = id;
            const std::size_t size = payload.Size();
            // Called only where the plain form is sent, so a payload that goes deflated costs no
            // string copy.
            const auto plain = [&payload]() {
                return payload.IsEmpty() ? std::string()
                                         : std::string(reinterpret_cast<const char*>(payload.GetConstData()), payload.Size());
            };
            const auto tell = [note, &log](std::string text) {
                if (note != nullptr)
                {
                    *note = std::move(text);
                }
                else
                {
                    log.Add(OxLogV2::g_info, text.c_str());
                }
            };
            // The text is formatted only when someone takes it: a note always does, the log only
            // while its Info level is active.
            const bool noted = note != nullptr || log.Active(OxLogV2::g_info.Level());
            if (!ShouldCompress(size, threshold))
            {
                // Above maxField nothing was tried: data stays none with deflated false, which
                // tells the caller that the size alone refused it.
                if (size <= maxField)
                {
                    data.m_strData = plain();
                    packed.data = std::move(data);
                }
                return packed;
            }
            const auto start = std::chrono::steady_clock::now();
            packed.deflated = true;
            // Within the bound the plain form fits: the stream is wanted only when it is smaller.
            // Above it, the stream must fit, and the deflate stops as soon as it cannot.
            boost::optional<Utils::ByteArray> zipped;
            if (size <= maxField)
            {
                zipped = ZlipCompress(payload.GetConstData(), size);
                packed.deflateRead = size;
            }
            else
            {
                zipped = ZlipCompressAtMost(payload.GetConstData(), size, maxField, &packed.deflateRead);
            }
            // Neither the payload nor its stream fits: data stays none, while deflated and
            // deflateRead still report the work spent.
            if (!zipped)
            {
                if (noted)
                {
                    tell(fmt::format("compression {} -> more than {} after {} bytes in {} ms, not sent", size, maxField,
                                     packed.deflateRead, TunnelPayloadElapsedMs(start)));
                }
                return packed;
            }
            // A stream of equal size counts as not smaller and goes plain. A payload above
            // maxField cannot end up plain here: with maxField 1000 and 1200 bytes, a stream that
            // came back has at most 1000, so it is smaller.
            const bool shrunk = zipped->Size() < size;
            if (noted)
            {
                tell(fmt::format("compression {} -> {} ({:.1f}%) in {} ms{}", size, zipped->Size(),
                                 static_cast<double>(zipped->Size()) * 100.0 / static_cast<double>(size),
                                 TunnelPayloadElapsedMs(start), shrunk ? "" : ", sent uncompressed"));
            }
            if (shrunk)
            {
                data.m_binData = std::move(*zipped);
            }
            else
            {
                // The receiver takes whichever field is filled: a stream that is no smaller would
                // only cost the hosted side an inflation and the link its extra bytes.
                data.m_strData = plain();
            }
            packed.data = std::move(data);
            return packed;
        }

        Utils::ByteArray DataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log)
        {
            ReceivedPayload got = TryDataToPayload(data, log);
            if (got.fault != ZlipFault::None)
            {
                RUV::DoExceptionPayload<Utils::ZlibException>(RUV_LOCATION, ZlipFaultText(got.fault), boost::any());
            }
            return got.bytes;
        }

        ReceivedPayload TryDataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log)
        {
            ReceivedPayload got;
            // The text field wins when both are filled, and its bytes are taken without any
            // inflation.
            if (!data.m_strData.empty())
            {
                got.bytes = Utils::ByteArray(data.m_strData.data(), data.m_strData.size());
                return got;
            }
            // Both fields empty is how an empty payload arrives: no fault, and nothing goes to the
            // inflater.
            if (data.m_binData.IsEmpty())
            {
                return got;
            }
            const auto start = std::chrono::steady_clock::now();
            got.fault = ZlipTryDecompress(data.m_binData, got.bytes);
            // A failed inflation writes no record here; the fault goes back for the caller to
            // report.
            if (got.fault == ZlipFault::None)
            {
                log.Add(OxLogV2::g_info, "decompression {} -> {} in {} ms", data.m_binData.Size(), got.bytes.Size(),
                        TunnelPayloadElapsedMs(start));
            }
            return got;
        }
    }  // namespace Common
}  // namespace PelionVdi
