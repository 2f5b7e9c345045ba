#pragma once

// How an engine payload travels in a tunnel Data: as plain UTF-8 in m_strData, or deflated into
// m_binData when it is large enough and deflating makes it smaller. The sender alone decides; the
// receiver looks at which field is filled (m_strData first, then m_binData, else the payload is
// empty), so a large payload that does not shrink may go plain.
//
//     Data d = PayloadToData(send.m_data, send.m_id, cfg.m_pelVdiVChZipSizeThreshold, m_log);
//     Utils::ByteArray utf8 = DataToPayload(received, m_log);   // throws for a bad m_binData
//     ReceivedPayload got = TryDataToPayload(received, m_log);  // the same, the fault as a value
//
// Payloads are UTF-8 bytes on both sides: deflated as they come, inflated into what goes on.
//
// Thread-safety: any thread; the log node is only written to.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "OxLogV2/Log.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"

namespace PelionVdi
{
    namespace Common
    {
        // The compression rule for a payload of utf8Size bytes: threshold 0 compresses everything
        // but an empty payload (which has nothing to deflate), a negative threshold nothing, a
        // positive one from that many bytes on.
        bool ShouldCompress(std::size_t utf8Size, std::int32_t threshold);

        // The Data for one "send": m_id = id and the UTF-8 payload in m_strData, or its zlib stream
        // in m_binData when ShouldCompress says so and the stream is smaller than the payload. A
        // deflation is logged at Info on log: "compression <in> -> <out> (<ratio>%) in <n> ms",
        // followed by ", sent uncompressed" when the stream was not smaller. With a note, that
        // text goes there instead, for the caller's own record (the note is left alone when
        // nothing was deflated).
        VirtChTunnel::Data PayloadToData(const Utils::ByteArray& payload, std::int64_t id, std::int32_t threshold,
                                         const OxLogV2::Log& log, std::string* note = nullptr);

        // PayloadToData for a link that takes at most maxField bytes in the payload's field: none
        // when neither form fits. A payload above maxField is deflated only until its stream
        // passes maxField (ZlipCompressAtMost), never in full; one that is not to be deflated is
        // refused by its size alone. The note (or the Info record) then reads "compression <in> ->
        // more than <maxField> after <read> bytes in <n> ms, not sent".
        struct PackedPayload
        {
            boost::optional<VirtChTunnel::Data> data;
            // Whether a deflate ran, and how much of the payload it took before it stopped.
            bool deflated = false;
            std::size_t deflateRead = 0;
        };
        PackedPayload PackPayload(const Utils::ByteArray& payload, std::int64_t id, std::int32_t threshold,
                                  std::size_t maxField, const OxLogV2::Log& log, std::string* note = nullptr);

        // The payload a received Data carries, as its bytes (null when empty). An m_binData that
        // does not inflate (corrupt, cut short, or above c_zlipMaxInflatedSize) throws
        // Utils::ZlibException; the caller drops the payload. A successful inflation is logged at
        // Info: "decompression <in> -> <out> in <n> ms". The bytes are passed on as they are: the
        // engine's text shows those that are not UTF-8 as U+FFFD (Ws2VirtCh::MsgRecv).
        Utils::ByteArray DataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log);

        // DataToPayload for the hosted side's bytes: an m_binData that does not inflate raises no
        // exception (a peer's bad bytes are no error of ours, and no exception hook or stack trace
        // should see them); its fault comes back instead, with null bytes.
        struct ReceivedPayload
        {
            Utils::ByteArray bytes;
            ZlipFault fault = ZlipFault::None;
        };
        ReceivedPayload TryDataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log);
    }  // namespace Common
}  // namespace PelionVdi
