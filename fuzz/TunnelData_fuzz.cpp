// The payload of tunnel Data as the hosted side sends it: the inflater with its output bound, and
// the body of a received Data taken out as the relay does before it answers the engine.
//
// Input: byte 0 bit 0 picks the mode: 0, the rest is a zlib stream for ZlipDecompress; 1, the rest
// is the msgpack body of a Data. Byte 1 picks the compression threshold for the round trip of
// mode 1 (-1, 0, 1, 16, 1024); mode 0 ignores it.
//
// Oracles besides the sanitizers: ZlipDecompress gives what zlib's own inflate of the same bytes
// gives (same bytes, or a refusal of the kind that matches zlib's outcome: a corrupt stream, one
// cut short or empty, one past the bound), and only Utils::ZlibException leaves it; the relay's
// ZlipTryDecompress gives the same bytes, or as its fault the text the exception would carry; a
// Data body either is refused with the msgpack reader's documented errors or gives a payload (or a
// ZlibException for its m_binData, and then TryDataToPayload's fault), and that payload put into a
// Data again, under any threshold, comes back unchanged; packed for a link that takes only half
// of it, it either fits that bound or is refused.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <msgpack.hpp>
#include <zlib.h>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "PelionVdi/Common/TunnelPayload.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "Utils/StringUtils.h"

namespace
{
    using PelionVdi::Common::c_zlipMaxInflatedSize;

    const std::int32_t c_thresholds[] = {-1, 0, 1, 16, 1024};

    enum class Outcome
    {
        Complete,
        Corrupt,
        Incomplete,
        OverLimit,
    };

    // zlib's own reading of the stream: its outcome and, when complete, the bytes.
    Outcome Reference(const std::uint8_t* data, std::size_t size, std::string& out)
    {
        if (size == 0)
        {
            return Outcome::Incomplete;
        }
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
        {
            OxFuzz::Fail("inflateInit");
        }
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        unsigned char buffer[4096];
        Outcome outcome = Outcome::Incomplete;
        for (;;)
        {
            z.next_out = buffer;
            z.avail_out = sizeof(buffer);
            const int ret = inflate(&z, Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - z.avail_out);
            if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            {
                outcome = Outcome::Corrupt;
                break;
            }
            if (out.size() > c_zlipMaxInflatedSize)
            {
                outcome = Outcome::OverLimit;
                break;
            }
            if (ret == Z_STREAM_END)
            {
                outcome = Outcome::Complete;
                break;
            }
            if (z.avail_in == 0 && (z.avail_out != 0 || ret == Z_BUF_ERROR))
            {
                break;
            }
        }
        inflateEnd(&z);
        return outcome;
    }

    void CheckInflate(const std::uint8_t* data, std::size_t size)
    {
        // Kept from input to input: streams that inflate to megabytes would otherwise have the
        // reference grow, copy and fault in a fresh block each time, at as much cost as the code
        // under test.
        static std::string s_expected;
        s_expected.clear();
        std::string& expected = s_expected;
        const Outcome outcome = Reference(data, size, expected);
        std::string error;
        Utils::ByteArray got;
        try
        {
            got = PelionVdi::Common::ZlipDecompress(size == 0 ? Utils::ByteArray() : Utils::ByteArray(data, size));
        }
        catch (const Utils::ZlibException& e)
        {
            error = Utils::WstringToUtf8(e.Message());
        }
        catch (const std::exception& e)
        {
            OxFuzz::Fail(std::string("an undocumented exception left ZlipDecompress: ") + e.what());
        }
        Utils::ByteArray tried;
        const PelionVdi::Common::ZlipFault fault =
            PelionVdi::Common::ZlipTryDecompress(size == 0 ? Utils::ByteArray() : Utils::ByteArray(data, size), tried);
        const bool sameBytes = tried.Size() == got.Size() &&
                               (got.Size() == 0 || std::memcmp(tried.GetConstData(), got.GetConstData(), got.Size()) == 0);
        if (Utils::WstringToUtf8(PelionVdi::Common::ZlipFaultText(fault)) != error || (error.empty() && !sameBytes))
        {
            OxFuzz::Fail("ZlipTryDecompress differs from ZlipDecompress: " + error);
        }
        switch (outcome)
        {
        case Outcome::Complete:
            if (!error.empty() ||
                std::string(reinterpret_cast<const char*>(got.IsEmpty() ? nullptr : got.GetConstData()), got.Size()) !=
                    expected)
            {
                OxFuzz::Fail("a complete stream inflated differently: " + error);
            }
            if (got.Capacity() > c_zlipMaxInflatedSize && got.Size() <= c_zlipMaxInflatedSize)
            {
                OxFuzz::Fail("the output's block is larger than the bound");
            }
            break;
        case Outcome::Corrupt:
            if (error != "inflate error")
            {
                OxFuzz::Fail("a corrupt stream gave: " + (error.empty() ? "success" : error));
            }
            break;
        case Outcome::Incomplete:
            if (error != "ZlibInflate is not completed!")
            {
                OxFuzz::Fail("a stream cut short gave: " + (error.empty() ? "success" : error));
            }
            break;
        case Outcome::OverLimit:
            if (error.find("inflate output exceeds the limit") != 0)
            {
                OxFuzz::Fail("a stream past the bound gave: " + (error.empty() ? "success" : error));
            }
            break;
        }
    }

    const OxLogV2::Log& FuzzLog()
    {
        static OxLogV2::Log s_log(OxLogV2::RootNode(), "TunnelDataFuzz");
        return s_log;
    }

    void CheckData(const std::uint8_t* data, std::size_t size, std::int32_t threshold)
    {
        PelionVdi::VirtChTunnel::Data received;
        try
        {
            Utils::ByteArray body(size);
            if (size > 0)
            {
                body.Append(data, size, false);
            }
            OxMeta::OxMetaMsgpackSerializer::Deserialize(received, body);
        }
        catch (const RUV::Exception&)
        {
            return;
        }
        catch (const msgpack::type_error&)
        {
            return;
        }
        catch (const msgpack::unpack_error&)
        {
            return;
        }
        Utils::ByteArray payload;
        const PelionVdi::Common::ReceivedPayload tried = PelionVdi::Common::TryDataToPayload(received, FuzzLog());
        try
        {
            payload = PelionVdi::Common::DataToPayload(received, FuzzLog());
        }
        catch (const Utils::ZlibException& e)
        {
            // The relay drops it, counted by the fault TryDataToPayload gives.
            if (tried.fault == PelionVdi::Common::ZlipFault::None ||
                PelionVdi::Common::ZlipFaultText(tried.fault) != e.Message())
            {
                OxFuzz::Fail("TryDataToPayload differs from DataToPayload's exception");
            }
            return;
        }
        if (tried.fault != PelionVdi::Common::ZlipFault::None || tried.bytes.Size() != payload.Size())
        {
            OxFuzz::Fail("TryDataToPayload differs from DataToPayload");
        }
        if (payload.Size() > 0)
        {
            const std::size_t bound = payload.Size() / 2;
            const PelionVdi::Common::PackedPayload packed =
                PelionVdi::Common::PackPayload(payload, received.m_id, threshold, bound, FuzzLog());
            if (packed.data && packed.data->m_strData.size() + packed.data->m_binData.Size() > bound)
            {
                OxFuzz::Fail("a payload packed for a bound does not fit it");
            }
        }
        const PelionVdi::VirtChTunnel::Data sent = PelionVdi::Common::PayloadToData(payload, received.m_id, threshold, FuzzLog());
        if (sent.m_id != received.m_id || (!sent.m_strData.empty() && !sent.m_binData.IsEmpty()))
        {
            OxFuzz::Fail("a Data made of a payload has a wrong id or both fields");
        }
        const Utils::ByteArray back = PelionVdi::Common::DataToPayload(sent, FuzzLog());
        if (back.Size() != payload.Size() ||
            (back.Size() > 0 && std::memcmp(back.GetConstData(), payload.GetConstData(), back.Size()) != 0))
        {
            OxFuzz::Fail("a payload put into a Data did not come back unchanged");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    OxFuzz::DropLogRecords();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    const std::uint8_t threshold = input.TakeByte();
    if ((mode & 1) == 0)
    {
        CheckInflate(input.Rest(), input.RestSize());
    }
    else
    {
        CheckData(input.Rest(), input.RestSize(),
                  c_thresholds[threshold % (sizeof(c_thresholds) / sizeof(c_thresholds[0]))]);
    }
    return 0;
}
