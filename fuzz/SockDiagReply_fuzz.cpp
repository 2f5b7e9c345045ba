// The peer check's reader of the kernel's sock_diag answers (OxNet::PeerCheck::ReadSockDiagReply,
// PeerProcess.h): one netlink message, read for the socket of a connection's two ends.
//
// Input: byte 0 bit 0: the client's address is 16 bytes, else 4; bit 1: the same for the server's.
// Then the client's address and port (2 bytes, big-endian), the server's address and port; the rest
// is the message, handed over at an odd address when byte 0 bit 2 is set (the reader must not need
// it aligned). Too short an input gives zeros, as every InputReader does.
//
// Oracle besides the sanitizers, against an independent reading of the bytes (netlink's header:
// length u32, type u16, flags u16, sequence u32, port u32; then the payload):
// - fewer than 16 bytes, or a length below 16 or beyond the bytes: Unavailable;
// - type 2 (an error) with a length of at least 36: NotFound for -ENOENT (the i32 after the
//   header), Unavailable for any other;
// - type 20 (SOCK_DIAG_BY_FAMILY) with a length of at least 88: Found when the ports (bytes 4-5
//   and 6-7 of the payload, big-endian) are the client's and the server's, and the addresses
//   (bytes 8-23 and 24-39) are each end's as the kernel writes it for the message's family (byte 0:
//   AF_INET the 4 IPv4 bytes then zeros, AF_INET6 the 16 bytes, an IPv4 end IPv4-mapped), and the
//   state (byte 1) is not TCP_LISTEN and the inode (u32 at 68) is not 0; the socket then has that
//   inode and the uid (u32 at 64). NotFound for any other such message;
// - any other message: Unavailable;
// - nothing but Found leaves an inode or a uid in the socket.

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "OxNet/PeerProcess.h"

namespace
{
    using OxNet::PeerCheck::SockLookup;

    std::uint32_t U32(const std::uint8_t* p)
    {
        std::uint32_t v = 0;
        std::memcpy(&v, p, 4);
        return v;
    }

    std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

    // The 16 bytes the kernel writes for an end of a socket of `family`; false when such a socket
    // cannot have it.
    bool KernelForm(std::uint8_t family, const std::vector<std::uint8_t>& address, std::uint8_t out[16])
    {
        static const std::uint8_t c_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memset(out, 0, 16);
        const bool v4 = address.size() == 4 || (address.size() == 16 && std::memcmp(address.data(), c_mapped, 12) == 0);
        const std::uint8_t* v4Bytes = address.data() + address.size() - 4;
        if (family == AF_INET && v4)
        {
            std::memcpy(out, v4Bytes, 4);
            return true;
        }
        if (family == AF_INET6 && v4)
        {
            std::memcpy(out, c_mapped, 12);
            std::memcpy(out + 12, v4Bytes, 4);
            return true;
        }
        if (family == AF_INET6 && address.size() == 16)
        {
            std::memcpy(out, address.data(), 16);
            return true;
        }
        return false;
    }

    SockLookup Expected(const std::uint8_t* m, std::size_t size, const OxNet::PeerCheck::TcpEnds& ends,
                        OxNet::PeerCheck::TcpSocketId& socket)
    {
        if (size < 16)
        {
            return SockLookup::Unavailable;
        }
        const std::uint32_t length = U32(m);
        const std::uint16_t type = static_cast<std::uint16_t>(m[4] | m[5] << 8);
        if (length < 16 || length > size)
        {
            return SockLookup::Unavailable;
        }
        if (type == 2 && length >= 36)
        {
            return static_cast<std::int32_t>(U32(m + 16)) == -ENOENT ? SockLookup::NotFound : SockLookup::Unavailable;
        }
        if (type != 20 || length < 88)
        {
            return SockLookup::Unavailable;
        }
        const std::uint8_t* p = m + 16;
        std::uint8_t client[16];
        std::uint8_t server[16];
        const bool same = BigEndian16(p + 4) == ends.m_clientPort && BigEndian16(p + 6) == ends.m_serverPort &&
                          KernelForm(p[0], ends.m_clientAddr, client) && KernelForm(p[0], ends.m_serverAddr, server) &&
                          std::memcmp(p + 8, client, 16) == 0 && std::memcmp(p + 24, server, 16) == 0;
        if (!same || p[1] == TCP_LISTEN || U32(p + 68) == 0)
        {
            return SockLookup::NotFound;
        }
        socket.m_inode = U32(p + 68);
        socket.m_uid = U32(p + 64);
        return SockLookup::Found;
    }

    std::vector<std::uint8_t> TakeBytes(OxFuzz::InputReader& input, std::size_t count)
    {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < count; ++i)
        {
            bytes.push_back(input.TakeByte());
        }
        return bytes;
    }

    std::uint16_t TakePort(OxFuzz::InputReader& input)
    {
        const std::uint8_t high = input.TakeByte();
        return static_cast<std::uint16_t>(high << 8 | input.TakeByte());
    }

    const char* Name(SockLookup lookup)
    {
        return lookup == SockLookup::Found ? "Found" : lookup == SockLookup::NotFound ? "NotFound" : "Unavailable";
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t switches = input.TakeByte();
    OxNet::PeerCheck::TcpEnds ends;
    ends.m_clientAddr = TakeBytes(input, (switches & 1) != 0 ? 16 : 4);
    ends.m_clientPort = TakePort(input);
    ends.m_serverAddr = TakeBytes(input, (switches & 2) != 0 ? 16 : 4);
    ends.m_serverPort = TakePort(input);
    // A copy of its own, so that the reader cannot reach past it; at an odd address on request.
    const bool odd = (switches & 4) != 0;
    std::vector<std::uint8_t> copy(input.RestSize() + 1);
    if (input.RestSize() != 0)
    {
        std::memcpy(copy.data() + (odd ? 1 : 0), input.Rest(), input.RestSize());
    }
    const std::uint8_t* message = copy.data() + (odd ? 1 : 0);

    OxNet::PeerCheck::TcpSocketId got;
    got.m_inode = 5;  // whatever it held before
    got.m_uid = 5;
    const SockLookup lookup = OxNet::PeerCheck::ReadSockDiagReply(message, input.RestSize(), ends, got);
    OxNet::PeerCheck::TcpSocketId expected;
    const SockLookup wanted = Expected(message, input.RestSize(), ends, expected);
    if (lookup != wanted || got.m_inode != expected.m_inode || got.m_uid != expected.m_uid)
    {
        OxFuzz::Fail(std::string("read as ") + Name(lookup) + " inode " + std::to_string(got.m_inode) + " uid " +
                     std::to_string(got.m_uid) + ", expected " + Name(wanted) + " inode " +
                     std::to_string(expected.m_inode) + " uid " + std::to_string(expected.m_uid));
    }
    return 0;
}
