#pragma once

// How an engine payload travels in a tunnel Data: as plain UTF-8 in m_strData, or deflated into
// m_binData when it is large enough and deflating makes it smaller. The sender alone decides; the
// receiver looks at which field is filled (m_strData first, then m_binData, else the payload is
// empty), so a large payload that does not shrink may go plain.
//
//     Data d = PayloadToData(send.m_data, send.m_id, cfg.m_pelVdiVChZipSizeThreshold, m_log);
//     Utils::ByteArray utf8 = DataToPayload(received, m_log);   // throws for a bad m_binData
//
// Payloads are UTF-8 bytes on both sides: deflated as they come, inflated into what goes on.
//
// Thread-safety: any thread; the log node is only written to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OxLogV2/Log.h"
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

        // The payload a received Data carries, as its bytes (null when empty). An m_binData that
        // does not inflate (corrupt, cut short, or above c_zlipMaxInflatedSize) throws
        // Utils::ZlibException; the caller drops the payload. A successful inflation is logged at
        // Info: "decompression <in> -> <out> in <n> ms". The bytes are passed on as they are: the
        // engine's text shows those that are not UTF-8 as U+FFFD (Ws2VirtCh::MsgRecv).
        Utils::ByteArray DataToPayload(const VirtChTunnel::Data& data, const OxLogV2::Log& log);
    }  // namespace Common
}  // namespace PelionVdi
