/*
 * Builds, checks and reads the packets of the stream between two endpoints. A packet is a
 * big-endian header with a checksum, followed by its payload. PackReceiver queues pieces as they
 * arrive, takes a header off the queue, waits until its payload is complete and makes a Packet,
 * whose constructor checks the fields and decodes the payload through the CommandList.
 * PacketSkipper follows the same framing but only counts what passes. The header helpers at the
 * top serve both, so writing, checksum and reading must agree on the order and width of the
 * fields.
 */
#include "MbProtocol/MbPacket.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include <QDataStream>
#include <QIODevice>

#include <fmt/format.h>

#include "Platform/PlatformTypeName.h"
#include "Utils/RawCRC32.h"
#include "Utils/StringUtils.h"

namespace MbProtocol
{
    const TagPacket g_tagPacket;

    namespace
    {
        // One byte and four 32-bit integers, 17 bytes in all. Both the sent header and its
        // checksum are made from this, and ReadStreamHeader reads the fields back in the same
        // order, so a change here needs the same change there.
        void WriteCoveredFields(QDataStream& out, const PackHeader& header)
        {
            out << static_cast<qint8>(header.reqResp) << static_cast<qint32>(header.cmd.Value())
                << static_cast<qint32>(header.contextToDispatch) << static_cast<qint32>(header.contextToReply)
                << static_cast<qint32>(header.ver);
        }

        // "PACKET req|resp cmd = <n>[ [<type>]] contextToDispatch = <n> contextToReply = <n> ver = <n>"
        std::string CoveredFieldsText(const PackHeader& header, const std::string& typeName)
        {
            std::string text =
                fmt::format("PACKET {} cmd = {}", header.reqResp != 0 ? "req" : "resp", header.cmd.Value());
            if (!typeName.empty())
            {
                text += " [" + FormatTypeid(typeName) + "]";
            }
            return text + fmt::format(" contextToDispatch = {} contextToReply = {} ver = {}", header.contextToDispatch,
                                      header.contextToReply, header.ver);
        }

        // The fields of HeaderSize() bytes as they travel, unchecked.
        StreamPackHeader ReadStreamHeader(const QByteArray& bytes)
        {
            QDataStream in(bytes);
            in.setByteOrder(QDataStream::BigEndian);
            qint8 reqResp = 0;
            qint32 cmd = 0;
            qint32 contextToDispatch = 0;
            qint32 contextToReply = 0;
            qint32 ver = 0;
            quint32 size = 0;
            quint32 crc = 0;
            in >> reqResp >> cmd >> contextToDispatch >> contextToReply >> ver >> size >> crc;

            StreamPackHeader result;
            result.header.reqResp = reqResp;
            result.header.cmd = CommandId(cmd);
            result.header.contextToDispatch = contextToDispatch;
            result.header.contextToReply = contextToReply;
            result.header.ver = ver;
            result.size = size;
            result.crc = crc;
            return result;
        }

        // The packet a header announces is longer than maxPacketSize.
        bool TooLong(const StreamPackHeader& header, std::size_t maxPacketSize)
        {
            // The limit covers header and payload together: with a limit of 1000 and a header of
            // 25 bytes, a size of 975 passes and 976 is too long.
            return HeaderSize() + std::size_t{header.size} > maxPacketSize;
        }

        // A header refused before its payload was read: every field as it came, for the record of
        // the peer's fault.
        std::string StreamHeaderText(const StreamPackHeader& header)
        {
            return "; header " + CoveredFieldsText(header.header, std::string()) +
                   fmt::format(" size = {} crc = {}", header.size, header.crc);
        }
    }  // namespace

    std::size_t HeaderSize()
    {
        // Measured once on a real header: 17 covered bytes, 4 of size and 4 of checksum make 25.
        // MakeHeader must not call this function, as it would enter the initialisation of s_size
        // again.
        static const std::size_t s_size = static_cast<std::size_t>(MakeHeader(PackHeader(), 0).size());
        return s_size;
    }

    std::uint32_t HeaderCrc(const PackHeader& header)
    {
        QByteArray covered;
        QDataStream out(&covered, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::BigEndian);
        WriteCoveredFields(out, header);
        return Utils::UpdateCRC32(covered.constData(), covered.size(), 0xFFFFFFFF, true);
    }

    QByteArray MakeHeader(const PackHeader& header, std::uint32_t payloadSize)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::BigEndian);
        WriteCoveredFields(out, header);
        out << static_cast<quint32>(payloadSize) << static_cast<quint32>(HeaderCrc(header));
        return bytes;
    }

    std::string FormatTypeid(const std::string& typeidName)
    {
        // Demangled once per name: a packet's record shows it, and a program has few packet types.
        // Never destroyed, since a late record at the process's end may still ask; the bound only
        // guards against a caller with ever new names.
        static std::mutex* const s_mutex = new std::mutex();
        static std::map<std::string, std::string>* const s_names = new std::map<std::string, std::string>();
        constexpr std::size_t c_maxNames = 256;
        {
            // The lock is not held while the name is demangled. Two threads may work out the same
            // name at once; emplace then keeps the entry that is already there, and both return
            // equal text.
            std::lock_guard<std::mutex> lock(*s_mutex);
            const auto it = s_names->find(typeidName);
            if (it != s_names->end())
            {
                return it->second;
            }
        }
        const std::string readable = Platform::FormatTypeidName(typeidName.c_str());
        const std::size_t colon = readable.rfind(':');
        // Keeps what follows the last colon, so MbProtocol::Start becomes Start; a name without a
        // colon, or ending in one, stays whole.
        const std::string name =
            colon == std::string::npos || colon + 1 == readable.size() ? readable : readable.substr(colon + 1);
        std::lock_guard<std::mutex> lock(*s_mutex);
        if (s_names->size() >= c_maxNames)
        {
            s_names->clear();
        }
        s_names->emplace(typeidName, name);
        return name;
    }

    CommandList::Info::Info(const std::string& name, const CreateFn& createFn) : m_name(name), m_createFn(createFn)
    {
        RUV_ASSERT(m_createFn);
    }

    const std::string& CommandList::TypeName(std::size_t i) const
    {
        RUV_ASSERT_MSG(i < m_types.size(), "Utils::ValidateIndex(m_types, i)");
        return m_types[i].m_name;
    }

    CommandId CommandList::TypeToCommand(const std::string& name) const
    {
        // The position in the list is the command number that travels in the header, so moving a
        // type within the list changes its number. The first entry of that name wins.
        for (std::size_t i = 0; i < m_types.size(); ++i)
        {
            if (m_types[i].m_name == name)
            {
                return CommandId(static_cast<std::int32_t>(i));
            }
        }
        return CommandId::Bad();
    }

    boost::shared_ptr<MessageBase> CommandList::Create(CommandId id, const Utils::ByteArray& payload) const
    {
        // A negative id turns into a huge index here, which the range check below refuses along
        // with one past the end.
        const std::size_t i = static_cast<std::size_t>(id.Value());
        RUV_ASSERT_MSG(!id.IsBad() && i < m_types.size(), "Utils::ValidateIndex(m_types, i)");
        return m_types[i].m_createFn(payload);
    }

    Packet::Packet(int expectedVersion, const PackHeader& header, const Utils::ByteArray& payload,
                   const CommandList& list)
        : m_expectedVersion(expectedVersion), m_header(header), m_payload(payload)
    {
        std::string reason;
        const std::int32_t cmd = header.cmd.Value();
        // The first check that fails gives the reason. Their order matters: the command number has
        // a meaning only in a list of the right direction, and TypeName below asserts on an index
        // outside the list.
        if ((header.reqResp != 0) != list.IsRequest())
        {
            reason = "Bad req/resp in packet";
        }
        else if (header.ver != m_expectedVersion)
        {
            reason = "Bad version " + std::to_string(header.ver);
        }
        else if (cmd < 0 || static_cast<std::size_t>(cmd) >= list.Count())
        {
            reason = "bad command";
        }
        else
        {
            // Set before decoding, so that the message about a payload that fails to decode
            // already names the type.
            m_commandType = list.TypeName(static_cast<std::size_t>(cmd));
            try
            {
                m_data = list.Create(header.cmd, payload);
            }
            catch (const RUV::BaseException& e)
            {
                // Its message alone: what() of our exceptions also carries the location and stack.
                reason = Utils::WstringToUtf8(e.Message());
            }
            catch (const std::exception& e)
            {
                reason = e.what();
            }
            if (reason.empty())
            {
                RUV_ASSERT(m_data);
            }
        }
        if (!reason.empty())
        {
            const std::string text =
                "Bad incoming packet " + ToString(header, payload, m_commandType, true, false) + "; " + reason;
            RUV::DoExceptionPayload<BadIncomingPacket>(RUV_LOCATION, RUV::ToWide(text), boost::any());
        }
    }

    std::string Packet::ToString(const PackHeader& header, const Utils::ByteArray& data, const std::string& typeName,
                                 bool withData, bool dataHasHeader)
    {
        // With a header in front, 35 bytes of data are shown as data[10]. The assertion keeps the
        // unsigned subtraction below from wrapping when data is shorter than a header.
        const std::size_t payloadOffset = dataHasHeader ? HeaderSize() : 0;
        RUV_ASSERT_MSG(payloadOffset <= data.Size(), "payloadOffset <= payload.Size()");
        std::string text =
            CoveredFieldsText(header, typeName) + fmt::format(" data[{}]", data.Size() - payloadOffset);
        if (withData)
        {
            text += " {" + (data.Size() > payloadOffset ? data.ToString(16, payloadOffset) : std::string()) + "}";
        }
        return text;
    }

    void Packet::ToLog(std::string prefix, const OxLogV2::Log& log, bool important) const
    {
        if (prefix.empty() || prefix.back() != ' ')
        {
            prefix += ' ';
        }
        // At most one record is written, and its text is built only when its level is active. An
        // important packet goes out with its payload as an error; if errors are off it is treated
        // like the others, with the payload at g_tagPacket and without it at g_info.
        if (important && log.Active(OxLogV2::g_error.Level()))
        {
            log.Add(OxLogV2::g_error, (prefix + ToString(m_header, m_payload, m_commandType, true, false)).c_str());
        }
        else if (log.Active(g_tagPacket.Level()))
        {
            log.Add(g_tagPacket, (prefix + ToString(m_header, m_payload, m_commandType, true, false)).c_str());
        }
        else if (log.Active(OxLogV2::g_info.Level()))
        {
            log.Add(OxLogV2::g_info, (prefix + ToString(m_header, m_payload, m_commandType, false, false)).c_str());
        }
    }

    PackReceiver::PackReceiver(int expectedVersion, const CommandList& list, std::size_t maxPacketSize)
        : m_expectedVersion(expectedVersion), m_list(list), m_maxPacketSize(maxPacketSize)
    {
        // A smaller limit would refuse even a packet without payload; the upper one keeps sizes
        // within int, which the Qt byte arrays here are given.
        RUV_ASSERT(maxPacketSize >= HeaderSize() &&
                   maxPacketSize <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    }

    void PackReceiver::Put(const Utils::ByteArray& data)
    {
        if (data.IsEmpty())
        {
            return;
        }
        m_buffer.push_back(data);
        m_bufferSize += data.Size();
    }

    // Returns the next complete packet, or null while bytes are missing. In spite of the name the
    // bytes leave the queue, in two steps: with 30 bytes queued and a payload size of 10, the
    // first call takes the 25 header bytes, keeps the fields in m_pendingHeader and returns null;
    // once 5 more bytes arrive, a later call takes the 10 payload bytes.
    boost::shared_ptr<Packet> PackReceiver::PeekPacket()
    {
        if (!m_pendingHeader)
        {
            if (m_bufferSize < HeaderSize())
            {
                return boost::shared_ptr<Packet>();
            }
            const StreamPackHeader header = PeekHeader();
            // Checked before waiting, so an oversized announcement does not make the queue grow
            // towards it. The header is already off the queue when this throws, so a further call
            // would start reading behind it, inside the payload.
            if (TooLong(header, m_maxPacketSize))
            {
                RUV_THROW(RUV::Exception, RUV::ToWide(fmt::format("Packet too long: size({}) + header({}) > limit({})",
                                                                  header.size, HeaderSize(), m_maxPacketSize) +
                                                      StreamHeaderText(header)));
            }
            m_pendingHeader = boost::make_shared<StreamPackHeader>(header);
        }
        if (m_bufferSize < m_pendingHeader->size)
        {
            return boost::shared_ptr<Packet>();
        }
        const Utils::ByteArray payload = PeekPayload(m_pendingHeader->size);
        const boost::shared_ptr<Packet> packet =
            boost::make_shared<Packet>(m_expectedVersion, m_pendingHeader->header, payload, m_list);
        m_pendingHeader.reset();
        return packet;
    }

    StreamPackHeader PackReceiver::PeekHeader()
    {
        QByteArray headerBytes;
        PeekBytes(HeaderSize(), [&headerBytes](const Platform::byte* p, std::size_t n) {
            headerBytes.append(reinterpret_cast<const char*>(p), static_cast<int>(n));
        });
        RUV_ASSERT(static_cast<std::size_t>(headerBytes.size()) == HeaderSize());
        const StreamPackHeader result = ReadStreamHeader(headerBytes);
        // Computed from the decoded fields rather than the received bytes; encoding them again
        // gives the same 17 bytes.
        const std::uint32_t actual = HeaderCrc(result.header);
        if (actual != result.crc)
        {
            RUV_THROW(RUV::Exception,
                      RUV::ToWide(fmt::format("CRC code mismatch: actual({}) != expected({})", actual, result.crc) +
                                  StreamHeaderText(result)));
        }
        return result;
    }

    // Hands over the unread bytes in order and leaves the receiver with nothing queued or pending.
    // A header already taken by PeekPacket is not part of the result, which then begins inside
    // that packet, at its payload.
    std::vector<Utils::ByteArray> PackReceiver::TakeQueued()
    {
        std::vector<Utils::ByteArray> queued;
        for (const Utils::ByteArray& piece : m_buffer)
        {
            // Only the front piece can be partly read. With an offset of 4 in a piece of 10 bytes,
            // the last 6 are handed over; the pieces behind it go whole.
            if (queued.empty() && m_frontOffset > 0)
            {
                queued.emplace_back(piece.GetConstData() + m_frontOffset, piece.Size() - m_frontOffset);
            }
            else
            {
                queued.push_back(piece);
            }
        }
        m_buffer.clear();
        m_frontOffset = 0;
        m_bufferSize = 0;
        m_pendingHeader.reset();
        return queued;
    }

    Utils::ByteArray PackReceiver::PeekPayload(std::size_t size)
    {
        Utils::ByteArray payload(size);
        PeekBytes(size, [&payload](const Platform::byte* p, std::size_t n) { payload.Append(p, n, false); });
        return payload;
    }

    void PackReceiver::PeekBytes(std::size_t bytesCount,
                                 const boost::function<void(const Platform::byte*, std::size_t)>& sink)
    {
        RUV_ASSERT(bytesCount <= m_bufferSize);
        std::size_t bytesToExtract = bytesCount;
        while (bytesToExtract > 0 && !m_buffer.empty())
        {
            const Utils::ByteArray& front = m_buffer.front();
            // For 25 bytes from pieces of 10 and 30, the sink gets 10 and then 15; the first piece
            // is dropped and the second stays with an offset of 15.
            const std::size_t left = front.Size() - m_frontOffset;
            const std::size_t n = std::min(left, bytesToExtract);
            sink(front.GetConstData() + m_frontOffset, n);
            bytesToExtract -= n;
            // A piece read to its end is removed at once, so m_frontOffset stays below the size of
            // the front piece.
            if (n == left)
            {
                m_buffer.pop_front();
                m_frontOffset = 0;
            }
            else
            {
                // The rest of the piece stays queued; an offset rather than a copy of the rest, so a
                // piece holding many packets is not copied once per packet.
                m_frontOffset += n;
            }
        }
        RUV_ASSERT(bytesToExtract == 0);
        m_bufferSize -= bytesCount;
    }

    PacketSkipper::PacketSkipper(bool atPacketStart, CommandId apart, std::size_t maxPacketSize)
        : m_commandApart(apart), m_maxPacketSize(maxPacketSize), m_framed(atPacketStart)
    {
        m_header.reserve(HeaderSize());
    }

    void PacketSkipper::Put(const Platform::byte* data, std::size_t size)
    {
        while (size > 0)
        {
            if (!m_framed)
            {
                m_unframedBytes += size;
                return;
            }
            std::size_t taken = 0;
            if (m_header.size() < HeaderSize())
            {
                taken = std::min(size, HeaderSize() - m_header.size());
                m_header.insert(m_header.end(), data, data + taken);
                m_partBytes += taken;
                if (m_header.size() == HeaderSize())
                {
                    const StreamPackHeader header = ReadStreamHeader(
                        QByteArray(reinterpret_cast<const char*>(m_header.data()), static_cast<int>(m_header.size())));
                    if (HeaderCrc(header.header) != header.crc || TooLong(header, m_maxPacketSize))
                    {
                        // Its size cannot be trusted: where the next packet begins is lost.
                        m_framed = false;
                        // The 25 header bytes move from the current packet to the unframed count,
                        // and the rest of data follows in the next round: a piece of 40 bytes that
                        // starts with a bad header adds 40 in all.
                        m_unframedBytes += m_partBytes;
                        m_partBytes = 0;
                    }
                    else
                    {
                        m_payloadLeft = header.size;
                        m_partIsApart = header.header.cmd.Value() == m_commandApart.Value();
                    }
                }
            }
            else
            {
                taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_payloadLeft));
                m_payloadLeft -= taken;
                m_partBytes += taken;
            }
            // Tested after a header as well as after payload bytes, so a packet with size 0 is
            // complete with its header. Left to the next round, it would take 0 bytes each time
            // and the loop would not end.
            if (m_framed && m_header.size() == HeaderSize() && m_payloadLeft == 0)
            {
                // A packet counts only once its last byte has passed; until then its bytes show in
                // m_partBytes.
                ++m_packets;
                m_apart += m_partIsApart ? 1 : 0;
                m_partBytes = 0;
                m_header.clear();
            }
            data += taken;
            size -= taken;
        }
    }
}  // namespace MbProtocol
