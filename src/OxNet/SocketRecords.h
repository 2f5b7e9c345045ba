#pragma once

// What sockets hand to their users: the identity of a socket, the data it received and the errors
// it met. Records travel by shared pointer from the network thread to the user's message thread and
// are not changed after they were made.

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "OxNet/HostAddr.h"
#include "Utils/ByteArray.h"

namespace OxNet
{
    // Every socket derives from it; its address names the socket. A user that serves several
    // sockets tells them apart by it and never reaches the socket through it.
    class SocketIdBase
    {
    };

    using SocketId = const SocketIdBase*;

    struct SocketData
    {
        SocketData(SocketId id, const HostAddr& sender, const Utils::ByteArray& data)
            : m_id(id), m_sender(sender), m_data(data)
        {
        }

        SocketId m_id;          // the receiving socket
        HostAddr m_sender;      // the peer of a TCP connection, or the source of a UDP datagram
        Utils::ByteArray m_data;  // shared with the socket's buffer, which it never writes again
        // A TCP socket counts the bytes against its read budget (TcpSocket.h, Memory) while this
        // record or a copy of this member lives: a user that keeps the bytes for later keeps this
        // with them, and the socket reads no further than the budget however many it keeps.
        std::shared_ptr<const void> m_readLease;
    };

    struct SocketError
    {
        SocketError(SocketId id, const std::wstring& text, int code) : m_id(id), m_text(text), m_code(code) {}

        SocketId m_id;        // the socket that failed
        std::wstring m_text;  // the error's message
        int m_code;           // the system's error value, or -1 for errors of the socket's own making
    };

    using SocketDataPtr = boost::shared_ptr<SocketData>;
    using SocketErrorPtr = boost::shared_ptr<SocketError>;
}  // namespace OxNet
