#pragma once

// A WebSocket client written by hand on a plain blocking socket, for the tests that need a peer
// the layer's own client cannot play: one that writes frames of the test's choosing (cut, split,
// oversized) or one that never reads. It completes the opening handshake and then does only what
// the test asks.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <arpa/inet.h>

namespace WsTest
{
    class RawWsClient
    {
    public:
        RawWsClient() = default;
        RawWsClient(const RawWsClient&) = delete;
        RawWsClient& operator=(const RawWsClient&) = delete;
        ~RawWsClient()
        {
            if (m_fd >= 0)
            {
                ::close(m_fd);
            }
        }

        // Connects to 127.0.0.1:port and completes the opening handshake. A receive buffer above 0
        // is set before the connection, so that a peer that never reads fills up soon. False, with
        // Error() saying why, on any failure.
        bool Open(int port, int receiveBuffer = 0)
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_fd < 0)
            {
                return Fail("socket");
            }
            if (receiveBuffer > 0 &&
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
            {
                return Fail("SO_RCVBUF");
            }
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            {
                return Fail("connect");
            }
            const std::string request =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            if (!Write(request))
            {
                return false;
            }
            // Byte by byte up to the blank line: nothing of the first frame is taken with it.
            std::string response;
            while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0)
            {
                char c = 0;
                if (!ReadSome(&c, 1, c_guard))
                {
                    return Fail("handshake answer cut off: " + response);
                }
                response += c;
            }
            if (response.compare(0, 12, "HTTP/1.1 101") != 0)
            {
                return Fail("handshake refused: " + response);
            }
            return true;
        }

        // One client frame (masked, with a mask of zeros, so the payload goes as it is). The header
        // announces `announced` bytes when given, else the payload's size; a payload shorter than
        // that leaves the frame unfinished.
        bool SendFrame(std::uint8_t opcode, bool fin, const std::string& payload, std::uint64_t announced = UINT64_MAX)
        {
            return Write(FrameHeader(opcode, fin, announced != UINT64_MAX ? announced : payload.size())) && Write(payload);
        }

        // The header of a client frame of that length (masked with zeros).
        static std::string FrameHeader(std::uint8_t opcode, bool fin, std::uint64_t length)
        {
            std::string frame;
            frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
            if (length < 126)
            {
                frame += static_cast<char>(0x80 | length);
            }
            else if (length <= 0xFFFF)
            {
                frame += static_cast<char>(0x80 | 126);
                AppendBigEndian(frame, length, 2);
            }
            else
            {
                frame += static_cast<char>(0x80 | 127);
                AppendBigEndian(frame, length, 8);
            }
            frame.append(4, '\0');  // mask
            return frame;
        }

        // For a test that writes by itself (say, without waiting).
        int Fd() const { return m_fd; }

        // Reads the server's frames until a close frame; its status code, or -1 when the connection
        // ended or the guard ran out first (Error() says which). Data frames before it are skipped.
        int WaitForClose(std::chrono::milliseconds guard = c_guard)
        {
            for (;;)
            {
                std::uint8_t opcode = 0;
                bool fin = false;
                std::string payload;
                if (!ReadFrame(opcode, fin, payload, guard))
                {
                    return -1;
                }
                if (opcode == 0x8)
                {
                    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1])
                                               : 0;
                }
            }
        }

        // One whole data message of the server (its frames joined); false on a close frame, an end
        // of the connection or the guard (Error() says which). Control frames between are skipped.
        bool ReadMessage(std::uint8_t& opcode, std::string& payload, std::chrono::milliseconds guard = c_guard)
        {
            payload.clear();
            opcode = 0;
            for (;;)
            {
                std::uint8_t frameOpcode = 0;
                bool fin = false;
                std::string part;
                if (!ReadFrame(frameOpcode, fin, part, guard))
                {
                    return false;
                }
                if (frameOpcode == 0x8)
                {
                    return Fail("close frame");
                }
                if (frameOpcode >= 0x8)
                {
                    continue;  // ping, pong
                }
                if (frameOpcode != 0x0)
                {
                    opcode = frameOpcode;
                }
                payload += part;
                if (fin)
                {
                    return true;
                }
            }
        }

        // One frame of the server (unmasked).
        bool ReadFrame(std::uint8_t& opcode, bool& fin, std::string& payload, std::chrono::milliseconds guard = c_guard)
        {
            unsigned char head[2] = {};
            if (!ReadSome(head, 2, guard))
            {
                return false;
            }
            opcode = head[0] & 0x0F;
            fin = (head[0] & 0x80) != 0;
            std::uint64_t length = head[1] & 0x7F;
            if (length >= 126)
            {
                const int size = length == 126 ? 2 : 8;
                unsigned char ext[8] = {};
                if (!ReadSome(ext, size, guard))
                {
                    return false;
                }
                length = 0;
                for (int i = 0; i < size; ++i)
                {
                    length = (length << 8) | ext[i];
                }
            }
            payload.assign(length, '\0');
            return length == 0 || ReadSome(&payload[0], length, guard);
        }

        const std::string& Error() const { return m_error; }

    private:
        // Only keeps a broken run from hanging.
        static constexpr std::chrono::milliseconds c_guard{30000};

        static void AppendBigEndian(std::string& out, std::uint64_t value, int bytes)
        {
            for (int i = bytes - 1; i >= 0; --i)
            {
                out += static_cast<char>((value >> (8 * i)) & 0xFF);
            }
        }

        bool Fail(const std::string& what)
        {
            m_error = what;
            return false;
        }

        bool Write(const std::string& bytes)
        {
            std::size_t done = 0;
            while (done < bytes.size())
            {
                const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                {
                    return Fail("send failed after " + std::to_string(done) + " bytes");
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        }

        // Exactly size bytes, each wait for more bounded by guard.
        bool ReadSome(void* to, std::size_t size, std::chrono::milliseconds guard)
        {
            std::size_t done = 0;
            while (done < size)
            {
                pollfd p = {m_fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(guard.count())) != 1)
                {
                    return Fail("nothing to read within the guard");
                }
                const ssize_t n = ::recv(m_fd, static_cast<char*>(to) + done, size - done, 0);
                if (n <= 0)
                {
                    return Fail("connection ended");
                }
                done += static_cast<std::size_t>(n);
            }
            return true;
        }

        int m_fd = -1;
        std::string m_error;
    };
}  // namespace WsTest
