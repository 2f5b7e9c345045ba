/*
 * Gives the tests a small vocabulary for both ends of the protocol. The messages expose their
 * fields through MakeMetaInfo(), and the two lists turn message types into command numbers for
 * Proto. Header() and PacketBytes() build expected or incoming packets, ToBytes() and ToArray()
 * cross between the library's arrays and comparable vectors, and Describe() flattens a received
 * packet to one line. Tests can therefore compare whole exchanges as byte vectors and strings.
 */
#pragma once

// Message types, command lists and helpers that the endpoint and dispatcher tests share. Chunk and
// PeerStatus have the shape of the tunnel's two messages; Extra is a third type that only the
// request list holds; Stray is in no list.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <fmt/format.h>

#include "MbProtocol/MbPacket.h"
#include "MbProtocol/MbProto.h"
#include "OxMeta/OxMetaInfo.h"
#include "Utils/ByteArray.h"

namespace MbProtoTest
{
    using Bytes = std::vector<std::uint8_t>;

    class Chunk : public MbProtocol::MessageBase
    {
    public:
        Chunk() { Clear(); }
        // Delegating makes Clear() run before the two values are stored, so it cannot undo them;
        // m_bin stays as Clear() leaves it.
        Chunk(std::int64_t id, const std::string& text) : Chunk()
        {
            m_id = id;
            m_text = text;
        }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            // The fields go in by address, so the info describes this very object and must not be
            // used after it is gone.
            const auto info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_id", &m_id);
            info->Add("m_text", &m_text);
            info->Add("m_bin", &m_bin);
            return info;
        }

        std::int64_t m_id = 0;
        std::string m_text;
        Utils::ByteArray m_bin;
    };

    class PeerStatus : public MbProtocol::MessageBase
    {
    public:
        PeerStatus() { Clear(); }
        explicit PeerStatus(bool connected) : PeerStatus() { m_connected = connected; }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const auto info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_connected", &m_connected);
            return info;
        }

        bool m_connected = false;
    };

    class Extra : public MbProtocol::MessageBase
    {
    public:
        Extra() { Clear(); }
        explicit Extra(std::int32_t value) : Extra() { m_value = value; }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const auto info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_value", &m_value);
            return info;
        }

        std::int32_t m_value = 0;
    };

    class Stray : public MbProtocol::MessageBase
    {
    public:
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override { return boost::make_shared<OxMeta::Info>(this); }
    };

    class ReqList : public MbProtocol::CommandList
    {
    public:
        ReqList() : CommandList(true)
        {
            // The order of Add() fixes the command numbers: Chunk 0, PeerStatus 1, Extra 2.
            // Reordering changes the headers that the tests expect.
            Add<Chunk>();
            Add<PeerStatus>();
            Add<Extra>();
        }
    };

    // Its types get the same numbers as in ReqList, 0 and 1, so a response with cmd 2 has no type
    // here.
    class RespList : public MbProtocol::CommandList
    {
    public:
        RespList() : CommandList(false)
        {
            Add<Chunk>();
            Add<PeerStatus>();
        }
    };

    using Proto = MbProtocol::MbProto<1, ReqList, RespList>;

    // Empty arrays are handled apart, so no pointer arithmetic is done on their data.
    inline Bytes ToBytes(const Utils::ByteArray& array)
    {
        return array.IsEmpty() ? Bytes() : Bytes(array.GetConstData(), array.GetConstData() + array.Size());
    }

    inline Utils::ByteArray ToArray(const Bytes& bytes)
    {
        return Utils::ByteArray(bytes.data(), bytes.size());
    }

    inline Bytes Cat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // reqResp is 1 for a request and 0 for a response. The defaults fit version 1 traffic to
    // context 0: Header(0, 1) heads a PeerStatus response.
    inline MbProtocol::PackHeader Header(std::int8_t reqResp, std::int32_t cmd, MbProtocol::ContextId toDispatch = 0,
                                         MbProtocol::ContextId toReply = 0, std::int32_t ver = 1)
    {
        MbProtocol::PackHeader h;
        h.reqResp = reqResp;
        h.cmd = MbProtocol::CommandId(cmd);
        h.contextToDispatch = toDispatch;
        h.contextToReply = toReply;
        h.ver = ver;
        return h;
    }

    // The caller must pick the cmd that belongs to T; nothing here derives one from the other.
    template <class T>
    Bytes PacketBytes(const MbProtocol::PackHeader& header, const T& message)
    {
        return ToBytes(MbProtocol::MakePacket(header, message));
    }

    // A received packet of message, read from its bytes with a receiver of the list.
    template <class T>
    boost::shared_ptr<MbProtocol::Packet> ReceivedPacket(const MbProtocol::PackHeader& header, const T& message,
                                                         const MbProtocol::CommandList& list)
    {
        MbProtocol::PackReceiver receiver(1, list);
        // The whole packet goes in with one Put(), so PeekPacket() finds it complete.
        receiver.Put(MbProtocol::MakePacket(header, message));
        return receiver.PeekPacket();
    }

    // "<req|resp> <type> to <contextToDispatch> reply <contextToReply>: <fields>"
    inline std::string Describe(const MbProtocol::Packet& p)
    {
        const MbProtocol::PackHeader& h = p.Header();
        std::string text = fmt::format("{} {} to {} reply {}:", h.reqResp != 0 ? "req" : "resp",
                                       MbProtocol::FormatTypeid(p.CommandType()), h.contextToDispatch,
                                       h.contextToReply);
        // At most one of the three casts succeeds; for a type outside them the text ends at the
        // colon.
        if (const auto c = p.As<Chunk>())
        {
            // Doubled braces print as literal ones, so bytes 01 02 give {01 02} and an empty m_bin
            // gives {}.
            text += fmt::format(" {} '{}' {{{}}}", c->m_id, c->m_text, c->m_bin.IsEmpty() ? "" : c->m_bin.ToString(16, 0));
        }
        if (const auto s = p.As<PeerStatus>())
        {
            text += s->m_connected ? " connected" : " disconnected";
        }
        if (const auto e = p.As<Extra>())
        {
            text += fmt::format(" {}", e->m_value);
        }
        return text;
    }
}  // namespace MbProtoTest
