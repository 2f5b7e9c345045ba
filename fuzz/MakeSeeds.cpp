// Writes the binary seeds of the fuzz corpora with the system's own writers:
//     fuzz_seeds <corpus folder>
// MsgpackBody/: a type byte (0 Data, 1 AudioDeviceList, 2 ClientEvent) and a body;
// ZlibInflate/: three parameter bytes (mode and buffer, limit, piece size) and a zlib stream or, in
// round-trip mode, a payload; TunnelData/: a mode byte (0 zlib stream, 1 Data body), a threshold
// byte and the stream or body; LogUnscramble/: scrambled log files; FrameReader/ and MbPacket/: a mode
// byte, a piece-size seed and a stream of session frames or media-bridge packets; ShmSegment/: a mode
// and operations of the shared-memory link and its peer (ShmSegmentOps.h). Edge cases beside the
// valid ones: cut, corrupt and over-limit inputs.

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "MediaBridgeControl/DataTypes.h"
#include "OxLogV2/Output/LogEncFileOutputV2.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "MbProtocol/MbPacket.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "SessTranspLayer/StlPacket.h"
#include "ShmSegmentOps.h"
#include "Utils/ByteArray.h"
#include "Utils/ZlibPipe.h"

namespace fs = boost::filesystem;
namespace Mbc = MediaBridgeControl;

namespace
{
    fs::path g_root;

    void Save(const std::string& folder, const std::string& name, const std::string& bytes)
    {
        const fs::path dir = g_root / folder;
        fs::create_directories(dir);
        std::FILE* file = std::fopen((dir / name).c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
        {
            std::perror(name.c_str());
            std::exit(1);
        }
    }

    std::string Body(const OxMeta::ObjectBase& obj)
    {
        Utils::ByteArray out;
        OxMeta::OxMetaMsgpackSerializer::Serialize(obj, out);
        return std::string(reinterpret_cast<const char*>(out.GetConstData()), out.Size());
    }

    class StringSink : public Utils::IBiWriterStream
    {
    public:
        void Write(unsigned char byte) override { m_bytes.push_back(static_cast<char>(byte)); }
        void Write(const void* pData, std::size_t size) override
        {
            m_bytes.append(static_cast<const char*>(pData), size);
        }
        std::string m_bytes;
    };

    std::string Deflate(const std::string& payload)
    {
        StringSink sink;
        Utils::ZlibDeflate deflate(sink, 8192);
        deflate.Add(payload.data(), static_cast<int>(payload.size()), true);
        return sink.m_bytes;
    }

    void MsgpackSeeds()
    {
        PelionVdi::VirtChTunnel::Data text;
        text.m_id = 7;
        text.m_strData = R"({"type":"send","data":"hello"})";
        Save("MsgpackBody", "data_text", std::string(1, '\0') + Body(text));

        PelionVdi::VirtChTunnel::Data binary;
        binary.m_id = -1;
        const std::string packed = Deflate(std::string(2000, 'a'));
        binary.m_binData = Utils::ByteArray(packed.data(), packed.size());
        Save("MsgpackBody", "data_binary", std::string(1, '\0') + Body(binary));

        Mbc::AudioDeviceList devices;
        devices.m_input = true;
        devices.m_default = 1;
        Mbc::AudioDevice device;
        device.m_pjName = L"alsa:default";
        device.m_uiName = L"Default";
        devices.m_devices.push_back(device);
        device.m_pjName = L"alsa:hw:1,0";
        device.m_uiName = L"Микрофон \U0001F3A4";
        devices.m_devices.push_back(device);
        Save("MsgpackBody", "audio_device_list", std::string(1, '\1') + Body(devices));
        Save("MsgpackBody", "audio_device_list_empty", std::string(1, '\1') + Body(Mbc::AudioDeviceList()));

        Mbc::ClientEvent event;
        event.m_sender = "dtmf";
        event.m_type = Mbc::ClientEventType::DtmfDetected;
        event.m_data = {"1", "#", ""};
        const std::string eventBody = Body(event);
        Save("MsgpackBody", "client_event", std::string(1, '\2') + eventBody);
        Save("MsgpackBody", "client_event_cut", std::string(1, '\2') + eventBody.substr(0, eventBody.size() - 3));
        // An enum value outside the table, and an array count far above the bytes left.
        Mbc::ClientEvent badEnum = event;
        std::string badEnumBody = Body(badEnum);
        const std::size_t typeAt = badEnumBody.find('\x0E');  // the smart enum's kind code
        if (typeAt != std::string::npos && typeAt + 1 < badEnumBody.size())
        {
            badEnumBody[typeAt + 1] = '\x7F';
        }
        Save("MsgpackBody", "client_event_bad_enum", std::string(1, '\2') + badEnumBody);
        Save("MsgpackBody", "audio_device_list_huge_count",
             std::string(1, '\1') + std::string("\x0F\xCE\xFF\xFF\xFF\xFF", 6));
    }

    void ZlibSeeds()
    {
        // Mode 6: 8192-byte buffer; limit 9: none; piece 0: all at once.
        const std::string text = "{\"type\":\"recv\",\"data\":\"" + std::string(300, 'x') + "\"}";
        const std::string stream = Deflate(text);
        Save("ZlibInflate", "text", std::string("\x06\x09\x00", 3) + stream);
        // A one-byte buffer, input in pieces of 5 bytes, trailing bytes after the stream.
        Save("ZlibInflate", "tiny_buffer_pieces_trailing", std::string("\x00\x09\x05", 3) + stream + "tail");
        // 100000 zero bytes against a limit of 1000: refused for the limit.
        Save("ZlibInflate", "over_limit", std::string("\x04\x04\x00", 3) + Deflate(std::string(100000, '\0')));
        // Exactly at the limit of 8192.
        Save("ZlibInflate", "at_limit", std::string("\x05\x05\x00", 3) + Deflate(std::string(8192, 'z')));
        Save("ZlibInflate", "cut", std::string("\x06\x09\x00", 3) + stream.substr(0, stream.size() / 2));
        std::string corrupt = stream;
        corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
        Save("ZlibInflate", "corrupt", std::string("\x06\x09\x00", 3) + corrupt);
        // Round trip (mode bit 7) with a 3-byte buffer and pieces of 7 bytes.
        Save("ZlibInflate", "round_trip", std::string("\x82\x00\x07", 3) + text);
    }

    void TunnelDataSeeds()
    {
        // Mode 0: a zlib stream for the payload inflater (byte 1 unused).
        const std::string payload = "{\"type\":\"recv\",\"data\":\"" + std::string(2000, 'p') + "\"}";
        const std::string stream = Deflate(payload);
        Save("TunnelData", "stream", std::string("\x00\x00", 2) + stream);
        Save("TunnelData", "stream_cut", std::string("\x00\x00", 2) + stream.substr(0, stream.size() - 3));
        std::string corrupt = stream;
        corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
        Save("TunnelData", "stream_corrupt", std::string("\x00\x00", 2) + corrupt);
        // A bomb: 1 MB of zeros from about a kilobyte, under the bound.
        Save("TunnelData", "stream_zeros", std::string("\x00\x00", 2) + Deflate(std::string(1 << 20, '\0')));
        // Mode 1: Data bodies, with the threshold picked by byte 1 (0: -1, 1: 0, 4: 1024).
        PelionVdi::VirtChTunnel::Data plain;
        plain.m_id = 11;
        plain.m_strData = R"({"type":"answer","sdp":"v=0"})";
        Save("TunnelData", "data_plain_never", std::string("\x01\x00", 2) + Body(plain));
        Save("TunnelData", "data_plain_always", std::string("\x01\x01", 2) + Body(plain));
        PelionVdi::VirtChTunnel::Data packed;
        packed.m_id = -2;
        packed.m_binData = Utils::ByteArray(stream.data(), stream.size());
        Save("TunnelData", "data_compressed", std::string("\x01\x04", 2) + Body(packed));
        PelionVdi::VirtChTunnel::Data both = packed;
        both.m_strData = "abc";
        Save("TunnelData", "data_both_fields", std::string("\x01\x02", 2) + Body(both));
        PelionVdi::VirtChTunnel::Data bad;
        bad.m_binData = Utils::ByteArray(corrupt.data(), corrupt.size());
        Save("TunnelData", "data_corrupt_stream", std::string("\x01\x03", 2) + Body(bad));
        Save("TunnelData", "data_empty", std::string("\x01\x01", 2) + Body(PelionVdi::VirtChTunnel::Data()));
    }

    std::string ReadAll(const fs::path& path)
    {
        std::string bytes;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        char buffer[4096];
        for (std::size_t n; file != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
        {
            bytes.append(buffer, n);
        }
        if (file != nullptr)
        {
            std::fclose(file);
        }
        return bytes;
    }

    std::string Scrambled(const std::vector<std::wstring>& texts)
    {
        const fs::path dir = fs::temp_directory_path() / fs::unique_path("fuzz-seeds-%%%%-%%%%");
        fs::create_directories(dir);
        std::string bytes;
        {
            const OxLogV2::FileOutputRes res = OxLogV2::CreateLogEncFileOutput((dir / "seed.log").wstring());
            for (const std::wstring& text : texts)
            {
                res.m_device->Write(text);
            }
            bytes = ReadAll(fs::path(res.m_fileName));
        }
        fs::remove_all(dir);
        return bytes;
    }

    std::string Frame(std::uint16_t num, SessTranspLayer::StlCmd::Value cmd, const std::string& payload = std::string())
    {
        const Utils::ByteArray data = payload.empty() ? Utils::ByteArray() : Utils::ByteArray(payload);
        const Utils::ByteArray frame =
            SessTranspLayer::StlPacketSerializer::Serialize(SessTranspLayer::StlPacket(1, 2, num, cmd, data));
        return std::string(reinterpret_cast<const char*>(frame.GetConstData()), frame.Size());
    }

    // Mode byte (bits 0-1 the cap: 48, 64, 4096 bytes or the default; bit 7 one frame per piece),
    // piece-size seed, stream.
    void FrameSeeds()
    {
        using SessTranspLayer::StlCmd;
        const std::string ping = Frame(5, StlCmd::cmdPing);
        const std::string abc = Frame(6, StlCmd::cmdData, "abc");
        Save("FrameReader", "ping", std::string("\x03\x00", 2) + ping);
        Save("FrameReader", "ping_data_bytewise", std::string("\x03\x01", 2) + ping + abc);
        std::string damaged = abc;
        damaged[12] = static_cast<char>(damaged[12] ^ 1);
        Save("FrameReader", "garbage_damage_partial",
             std::string("\x03\x07\x11\x45\x00\x6F", 6) + damaged + abc + ping.substr(0, 20));
        Save("FrameReader", "over_cap_48", std::string("\x00\x05", 2) + Frame(7, StlCmd::cmdData, std::string(20, 'x')) + ping);
        Save("FrameReader", "one_per_piece", std::string("\x83\x28", 2) + ping + abc + ping + abc);
    }

    std::string Packet(std::int8_t reqResp, std::int32_t cmd, const OxMeta::ObjectBase& message)
    {
        MbProtocol::PackHeader header;
        header.reqResp = reqResp;
        header.cmd = MbProtocol::CommandId(cmd);
        header.ver = 1;
        const Utils::ByteArray packet = MbProtocol::MakePacket(header, message);
        return std::string(reinterpret_cast<const char*>(packet.GetConstData()), packet.Size());
    }

    // Mode byte (bit 0 the request list, bit 1 a cap of 256 bytes), piece-size seed, stream.
    void PacketSeeds()
    {
        PelionVdi::VirtChTunnel::Data data;
        data.m_id = 3;
        data.m_strData = R"({"type":"recv","data":"hi"})";
        PelionVdi::VirtChTunnel::RemoteSideStatus status;
        status.m_connected = true;
        const std::string responses = Packet(0, 0, data) + Packet(0, 1, status);
        Save("MbPacket", "responses", std::string("\x00\x00", 2) + responses);
        Save("MbPacket", "responses_bytewise", std::string("\x00\x01", 2) + responses);
        Save("MbPacket", "requests", std::string("\x01\x09", 2) + Packet(1, 1, status) + Packet(1, 0, data));
        Save("MbPacket", "request_at_response_list", std::string("\x00\x05", 2) + Packet(1, 0, data) + responses);
        std::string badCrc = responses;
        badCrc[3] = '\x01';
        Save("MbPacket", "bad_crc", std::string("\x00\x00", 2) + badCrc);
        data.m_strData = std::string(300, 'y');
        Save("MbPacket", "over_cap_256", std::string("\x02\x10", 2) + Packet(0, 0, data) + responses);
        Save("MbPacket", "half_packet", std::string("\x00\x03", 2) + responses.substr(0, 30));
    }

    // Operations of the shared-memory link's fuzz target (ShmSegmentOps.h).
    class ShmOps
    {
    public:
        explicit ShmOps(std::uint8_t mode) : m_bytes(1, static_cast<char>(mode)) {}

        ShmOps& Raw(const std::string& bytes)
        {
            m_bytes += bytes;
            return *this;
        }
        ShmOps& Word(std::uint32_t value)
        {
            for (int i = 0; i < 4; ++i)
            {
                m_bytes.push_back(static_cast<char>(value >> (8 * i)));
            }
            return *this;
        }
        ShmOps& Op(ShmFuzz::Op op, std::uint8_t p) { return Raw(std::string(1, static_cast<char>(ShmFuzz::OpByte(op, p)))); }
        ShmOps& Op(ShmFuzz::Op op, std::uint8_t p, std::uint8_t arg)
        {
            return Op(op, p).Raw(std::string(1, static_cast<char>(arg)));
        }
        // A value of the PeerWord operation: small ones in one byte, others in five.
        ShmOps& PeerWord(ShmFuzz::PeerWordTarget target, std::uint32_t value)
        {
            Op(ShmFuzz::PeerWord, target);
            return value < 0x80 ? Raw(std::string(1, static_cast<char>(value))) : Raw("\x80").Word(value);
        }
        // The peer attaches (as the client of a fuzzed server) and this side polls.
        ShmOps& Attach() { return PeerWord(ShmFuzz::LinkState, 1).Op(ShmFuzz::Poll, 0); }

        const std::string& Bytes() const { return m_bytes; }

    private:
        std::string m_bytes;
    };

    // Mode bits: 0 client, 1-3 rings, 4 raw header, 5-6 queue factor, 7 queue minimum.
    void ShmSeeds()
    {
        using namespace ShmFuzz;
        const auto rings = [](int index) { return static_cast<std::uint8_t>(index << 1); };
        // Server over rings of 16 bytes: bytes both ways, a send larger than the ring, reads in
        // pieces, the peer's tick moving.
        Save("ShmSegment", "server_exchange",
             ShmOps(rings(2))
                 .Attach()
                 .Op(Send, 0, 10)
                 .Op(PeerRead, 0, 4)
                 .Op(PeerWrite, 0, 12)
                 .Op(Poll, 2)
                 .Op(PeerRead, 0, 20)
                 .Op(Send, 1, 40)
                 .Op(PeerRead, 0, 15)
                 .Op(Poll, 2)
                 .Op(PeerRead, 0, 15)
                 .Op(Poll, 2)
                 .Op(PeerRead, 3, 255)
                 .Bytes());
        // Client of a sound header with 4096-byte rings.
        Save("ShmSegment", "client_exchange",
             ShmOps(1 | rings(6))
                 .Op(PeerWrite, 7, 200)
                 .Op(Send, 31, 255)
                 .Op(Poll, 2)
                 .Op(PeerRead, 31, 255)
                 .Op(Poll, 2)
                 .Op(PeerRead, 31, 255)
                 .Bytes());
        // Raw headers: the mapping's size, then magic, S and C.
        const auto raw = [](std::uint16_t size, std::uint32_t magic, std::uint32_t s, std::uint32_t c) {
            return ShmOps(1 | 0x10).Raw(std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)}).Word(magic).Word(s).Word(c);
        };
        Save("ShmSegment", "client_raw_sound", raw(200, 0x5600A307, 64, 96).Op(PeerWrite, 0, 50).Op(Poll, 2).Op(Send, 0, 90).Bytes());
        Save("ShmSegment", "client_raw_wrong_magic", raw(200, 0x5600A308, 64, 96).Op(Poll, 2).Op(Send, 0, 9).Bytes());
        Save("ShmSegment", "client_raw_too_small", raw(39, 0x5600A307, 0, 0).Op(Poll, 2).Bytes());
        Save("ShmSegment", "client_raw_sizes_wrap", raw(200, 0x5600A307, 0xFFFFFFF0u, 0x20).Bytes());
        Save("ShmSegment", "client_raw_misaligned", raw(200, 0x5600A307, 18, 16).Bytes());
        // A peer whose tick stops: polls of 80 ms without a tick change, past the time-out.
        ShmOps silent(rings(3));
        silent.Attach().Op(PeerWrite, 0, 5);
        for (int i = 0; i < 14; ++i)
        {
            silent.Op(Poll, 3);
        }
        Save("ShmSegment", "server_peer_silent", silent.Bytes());
        // Peer indices out of range, and the header changed after the attach.
        Save("ShmSegment", "server_bad_peer_index",
             ShmOps(rings(2)).Attach().PeerWord(PeerIndexOfIncoming, 16).Op(Poll, 2).Bytes());
        Save("ShmSegment", "client_bad_peer_read_index",
             ShmOps(1 | rings(2)).Op(Send, 0, 5).PeerWord(PeerIndexOfOutgoing, 0xFFFFFFFFu).Op(Poll, 2).Bytes());
        Save("ShmSegment", "client_header_changed",
             ShmOps(1 | rings(4)).PeerWord(SizeS, 0x7FFFFFFF).PeerWord(Magic, 0).Op(PeerWrite, 7, 200).Op(Poll, 2).Bytes());
        // The send queue at a factor of 0.5, then past it; a queue minimum of 4096.
        Save("ShmSegment", "server_queue_limit",
             ShmOps(rings(5) | (2 << 5)).Attach().Op(Send, 0, 255).Op(Send, 0, 100).Op(Send, 0, 1).Bytes());
        Save("ShmSegment", "server_queue_minimum",
             ShmOps(rings(1) | 0x80).Attach().Op(Send, 15, 255).Op(Send, 0, 1).Op(Poll, 2).Op(PeerRead, 0, 7).Bytes());
        // Closed, then the peer goes on writing.
        Save("ShmSegment", "client_closed_peer_goes_on",
             ShmOps(1 | rings(2)).Op(Send, 0, 5).Op(Close, 0).Op(Scribble, 7).Raw(std::string("\x18\x00", 2) + "abcdefgh").Op(Poll, 2).Op(Send, 0, 3).Bytes());
        Save("ShmSegment", "server_link_state_2",
             ShmOps(rings(0)).Attach().PeerWord(LinkState, 2).Op(Poll, 2).Op(Disconnect, 1).Bytes());
    }

    void LogSeeds()
    {
        const std::string header = Scrambled({});
        Save("LogUnscramble", "header_only", header);
        const std::string log = Scrambled({L"time|thread|path|tag|data", L"", L"12:00:00|main|App|Info|Привет 𝄞"});
        Save("LogUnscramble", "three_records", log);
        Save("LogUnscramble", "seven_bytes", header.substr(0, 7));
        Save("LogUnscramble", "bad_version", header.substr(0, 7) + "\x02" + log.substr(8));
        Save("LogUnscramble", "plain_log", "time|thread|path|tag|data\r\n");
    }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    MsgpackSeeds();
    ZlibSeeds();
    TunnelDataSeeds();
    LogSeeds();
    FrameSeeds();
    PacketSeeds();
    ShmSeeds();
    return 0;
}
