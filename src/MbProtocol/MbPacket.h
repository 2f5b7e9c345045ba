#pragma once

// The media-bridge packet: a 25-byte big-endian header, then the msgpack body of one message.
//
//     0  reqResp (signed 8 bits: non-zero request, 0 response)
//     1  cmd (32 bits: position of the message type in the sender's send list)
//     5  contextToDispatch (32 bits)     13  ver (32 bits, 1 everywhere)
//     9  contextToReply (32 bits)        17  size (unsigned 32 bits: payload bytes)
//     21 crc (CRC-32 of bytes 0..16; size, crc and the payload are not covered)
//     25 payload
//
// Packets run over a byte stream without framing of its own, so the receiver relies on the size
// field alone: a packet that fails its checks leaves the stream position lost. Every fault of a
// received packet is an exception (the CRC mismatch and an oversize packet: RUV::Exception; the
// rest: BadIncomingPacket); hard assertions are kept for our own misuse.
//
// Thread-safety: none; a receiver, its lists and its packets live on the owning endpoint's thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <QByteArray>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "OxMeta/OxMetaMsgpackSerializer.h"
#include "OxMeta/OxMetaObject.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"

namespace MbProtocol
{
    using MessageBase = OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>;

    // A command number; any negative one is bad (no such command).
    class CommandId
    {
    public:
        CommandId() : m_value(-1) {}
        explicit CommandId(std::int32_t value) : m_value(value) {}

        static CommandId Bad() { return CommandId(); }
        bool IsBad() const { return m_value < 0; }
        std::int32_t Value() const { return m_value; }

    private:
        std::int32_t m_value;
    };

    // A dispatch context number; 0 names the default context.
    using ContextId = std::int32_t;

    // The header fields that the CRC covers, in wire order.
    struct PackHeader
    {
        std::int8_t reqResp = 0;
        CommandId cmd = CommandId(0);
        ContextId contextToDispatch = 0;
        ContextId contextToReply = 0;
        std::int32_t ver = 0;
    };

    // The header as it travels.
    struct StreamPackHeader
    {
        PackHeader header;
        std::uint32_t size = 0;
        std::uint32_t crc = 0;
    };

    // A complete packet that fails validation or decoding.
    class BadIncomingPacket : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    // Selects the packet records that carry payload bytes ("Packet", level 16).
    class TagPacket : public OxLogV2::UserTag
    {
    };
    extern const TagPacket g_tagPacket;

    // 25: the length of a serialised StreamPackHeader.
    std::size_t HeaderSize();

    // CRC-32 of the serialised covered fields.
    std::uint32_t HeaderCrc(const PackHeader& header);

    // The 25 header bytes for a payload of payloadSize bytes.
    QByteArray MakeHeader(const PackHeader& header, std::uint32_t payloadSize);

    // The short readable name of a message type: the run-time type name made readable, after its
    // last ':' ("PelionVdi::VirtChTunnel::Data" gives "Data").
    std::string FormatTypeid(const std::string& typeidName);

    // A new T decoded from the payload; throws what the msgpack reader throws when it does not fit.
    template <class T>
    boost::shared_ptr<MessageBase> RestoreData(const Utils::ByteArray& payload)
    {
        const boost::shared_ptr<T> obj = boost::make_shared<T>();
        obj->Clear();
        OxMeta::OxMetaMsgpackSerializer::Deserialize(*obj, payload);
        return obj;
    }

    // An ordered list of message types; a type's position is its command id. Concrete lists derive
    // from it and add their types in their constructor; a list never changes afterwards.
    class CommandList : boost::noncopyable
    {
    public:
        struct Info
        {
            using CreateFn = boost::function<boost::shared_ptr<MessageBase>(const Utils::ByteArray&)>;

            // An empty factory is a hard assertion "m_createFn".
            Info(const std::string& name, const CreateFn& createFn);

            std::string m_name;
            CreateFn m_createFn;
        };

        // request: the list's messages travel as requests (reqResp 1) and a receiver using the list
        // accepts only requests; else responses (reqResp 0).
        explicit CommandList(bool request) : m_request(request) {}
        virtual ~CommandList() = default;

        bool IsRequest() const { return m_request; }
        std::size_t Count() const { return m_types.size(); }
        const std::string& TypeName(std::size_t i) const;

        // Appends T; a type twice in one list is a hard assertion "TypeToCommand(name).IsBad()".
        template <class T>
        void Add()
        {
            const std::string name = typeid(T).name();
            RUV_ASSERT(TypeToCommand(name).IsBad());
            m_types.emplace_back(name, &RestoreData<T>);
        }

        // The position of the type with that run-time name, or a bad id.
        CommandId TypeToCommand(const std::string& name) const;

        // A new message of the type at id, decoded from the payload (may throw as RestoreData). A
        // bad or out-of-range id is a hard assertion.
        boost::shared_ptr<MessageBase> Create(CommandId id, const Utils::ByteArray& payload) const;

    private:
        const bool m_request;
        std::vector<Info> m_types;
    };

    // One received packet, valid and decoded: the constructor throws BadIncomingPacket otherwise.
    class Packet : boost::noncopyable
    {
    public:
        Packet(int expectedVersion, const PackHeader& header, const Utils::ByteArray& payload,
               const CommandList& list);

        const PackHeader& Header() const { return m_header; }
        const Utils::ByteArray& Payload() const { return m_payload; }
        const std::string& CommandType() const { return m_commandType; }

        // The decoded message when the packet carries a T, else empty; shares ownership with the
        // packet's message.
        template <class T>
        boost::shared_ptr<T> As() const
        {
            RUV_ASSERT(!m_commandType.empty() && m_data);
            if (m_commandType != typeid(T).name())
            {
                return boost::shared_ptr<T>();
            }
            const boost::shared_ptr<T> res = boost::dynamic_pointer_cast<T>(m_data);
            RUV_ASSERT(res != 0);
            return res;
        }

        // The log text of a packet: "PACKET req|resp cmd = <n>[ [<type>]] contextToDispatch = <n>
        // contextToReply = <n> ver = <n> data[<count>]", then " {<hex of up to 16 payload bytes>}"
        // with withData. data is the payload, or the whole packet when dataHasHeader is set.
        static std::string ToString(const PackHeader& header, const Utils::ByteArray& data, const std::string& typeName,
                                    bool withData, bool dataHasHeader);

        // Writes the packet on the node: with its payload bytes at the error tag when important, or
        // at g_tagPacket; without them at the info tag; nothing when the node admits none of these.
        void ToLog(std::string prefix, const OxLogV2::Log& log, bool important) const;

    private:
        const int m_expectedVersion;
        const PackHeader m_header;
        const Utils::ByteArray m_payload;
        std::string m_commandType;
        boost::shared_ptr<MessageBase> m_data;
    };

    // The packet bytes of a message: header, then its msgpack body, built in one buffer.
    template <class T>
    Utils::ByteArray MakePacket(const PackHeader& header, const T& message)
    {
        Utils::ByteArray serealizedData(HeaderSize());
        serealizedData.Resize(HeaderSize());
        OxMeta::OxMetaMsgpackSerializer::Serialize(message, serealizedData);
        RUV_ASSERT(serealizedData.Size() >= HeaderSize());
        RUV_ASSERT(serealizedData.Size() - HeaderSize() <= std::numeric_limits<std::uint32_t>::max());
        const QByteArray headerBytes =
            MakeHeader(header, static_cast<std::uint32_t>(serealizedData.Size() - HeaderSize()));
        RUV_ASSERT(static_cast<std::size_t>(headerBytes.size()) == HeaderSize());
        std::memcpy(serealizedData.GetData(), headerBytes.constData(), HeaderSize());
        return serealizedData;
    }

    // Cuts packets out of received pieces, which are queued without copying.
    class PackReceiver : boost::noncopyable
    {
    public:
        // Largest packet (header included) a receiver accepts by default.
        static constexpr std::size_t c_defaultMaxPacketSize = 4 * 1024 * 1024;

        // maxPacketSize: the largest packet, header included, that the receiver waits for; a header
        // announcing a longer one throws. Below 25 or from 2^31 on it is a hard assertion.
        PackReceiver(int expectedVersion, const CommandList& list,
                     std::size_t maxPacketSize = c_defaultMaxPacketSize);

        // Queues a piece; a null or empty piece is ignored.
        void Put(const Utils::ByteArray& data);

        // The next complete packet, or empty while bytes are missing. Throws RUV::Exception for a
        // header CRC mismatch ("CRC code mismatch: actual(<computed>) != expected(<received>)") or
        // an oversize packet ("Packet too long: ..."), each followed by "; header <the header's
        // fields as they came, size and crc included>", and BadIncomingPacket for a packet that
        // fails validation or decoding (its text holds the header, see Packet::ToString). A
        // receiver that has thrown has lost its stream position: never feed it again.
        boost::shared_ptr<Packet> PeekPacket();

        // Bytes queued and not yet taken into a packet.
        std::uint64_t BufferedSize() const { return m_bufferSize; }

        // For a receiver that has thrown: the bytes queued and not taken into a packet, in order,
        // handed over (it queues none then). After BadIncomingPacket they begin where the next
        // packet begins (the failing one was whole and taken); after a header that failed, they
        // begin inside its packet, wherever that ends.
        std::vector<Utils::ByteArray> TakeQueued();

    private:
        StreamPackHeader PeekHeader();
        Utils::ByteArray PeekPayload(std::size_t size);
        void PeekBytes(std::size_t bytesCount, const boost::function<void(const Platform::byte*, std::size_t)>& sink);

        const int m_expectedVersion;
        const CommandList& m_list;
        const std::size_t m_maxPacketSize;
        std::uint64_t m_bufferSize = 0;
        std::deque<Utils::ByteArray> m_buffer;
        // Bytes of m_buffer.front() already taken.
        std::size_t m_frontOffset = 0;
        boost::shared_ptr<StreamPackHeader> m_pendingHeader;
    };

    // Counts what a stream brings once its packets are no longer taken (its receiver gave up on
    // it): whole packets while their headers hold (header CRC, and a size within the bound), those
    // of one command apart; from the first header that does not hold, every byte, the stream
    // position being lost. Holds no more than one header's bytes, whatever comes: a peer's flood
    // costs counts, not memory. Bytes from outside; never throws.
    //
    //     PacketSkipper skipper(atPacketStart, CommandId(0));
    //     skipper.Put(bytes);                  // any split
    //     skipper.Packets(), skipper.Bytes()   // so far
    class PacketSkipper
    {
    public:
        // atPacketStart: the first byte put begins a packet (else the position is lost from the
        // start). apart: the command whose packets PacketsApart counts. maxPacketSize: as the
        // receiver's, header included.
        PacketSkipper(bool atPacketStart, CommandId apart,
                      std::size_t maxPacketSize = PackReceiver::c_defaultMaxPacketSize);

        void Put(const Utils::ByteArray& data) { Put(data.GetConstData(), data.Size()); }
        void Put(const Platform::byte* data, std::size_t size);

        // Whole packets so far, and those of them with the command `apart`.
        std::uint64_t Packets() const { return m_packets; }
        std::uint64_t PacketsApart() const { return m_apart; }
        // Every other byte so far: those after the position was lost, and those of a packet not
        // yet whole.
        std::uint64_t Bytes() const { return m_unframedBytes + m_partBytes; }

    private:
        const CommandId m_commandApart;
        const std::size_t m_maxPacketSize;
        bool m_framed;
        // The packet under way: its header's bytes so far, then its payload bytes still to come.
        std::vector<Platform::byte> m_header;
        std::uint64_t m_payloadLeft = 0;
        bool m_partIsApart = false;
        std::uint64_t m_partBytes = 0;
        std::uint64_t m_packets = 0;
        std::uint64_t m_apart = 0;
        std::uint64_t m_unframedBytes = 0;
    };
}  // namespace MbProtocol
