#pragma once

// Aids of the flow-control tests: numbered texts whose order a receiver checks, the volume that
// surely passes what the kernel buffers on a loopback connection, and a sender that keeps its
// backlog between two marks through the send-room requests.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxWebSock/WebSocket.h"
#include "OxWebSock/tests/WsRawClient.h"
#include "TestSupport/TcpSockets.h"

namespace WsTest
{
    constexpr std::size_t c_mib = 1024 * 1024;
    constexpr std::size_t c_notNumbered = static_cast<std::size_t>(-1);

    // "<index> " and filler up to size characters.
    inline std::wstring Numbered(std::size_t index, std::size_t size)
    {
        std::wstring text = std::to_wstring(index) + L" ";
        if (text.size() < size)
        {
            text.resize(size, L'x');
        }
        return text;
    }

    // The index of a Numbered text (wide or narrow), c_notNumbered for another.
    template <class Text>
    std::size_t IndexOf(const Text& text)
    {
        std::size_t index = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        {
            index = index * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        return i == 0 || i == text.size() || text[i] != ' ' ? c_notNumbered : index;
    }

    // 0, 1, ..., count - 1.
    inline std::vector<std::size_t> Sequence(std::size_t count)
    {
        std::vector<std::size_t> out(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            out[i] = i;
        }
        return out;
    }

    // Enough texts of chars characters to pass what a paused receiver's backlog (at worst one
    // text above it and the one behind), the kernel and a sender's high mark take together.
    inline std::size_t CountBeyondBuffers(std::size_t chars, std::uint64_t senderHigh)
    {
        const std::size_t bytes = TestSupport::KernelBufferBytes() +
                                  OxWebSock::details::c_recvBacklogLimits.m_maxSize + 2 * chars + senderHigh +
                                  16 * c_mib;
        return bytes / chars + 1;
    }

    // Sends count Numbered texts, while the sender's unsent bytes are at most high; then asks for
    // room down to low and goes on when it comes (OnRoom). On the sender's thread.
    struct PacedSender
    {
        std::function<std::uint64_t()> unsent;
        std::function<void(const std::wstring&)> send;
        std::function<void(std::uint64_t)> requestRoom;
        std::size_t count = 0;
        std::size_t chars = 0;
        std::uint64_t high = 0;
        std::uint64_t low = 0;

        std::size_t next = 0;
        std::vector<std::uint64_t> unsentAtRoom;  // unsent() as each room came
        std::uint64_t unsentMax = 0;              // unsent() after each run of sends

        static PacedSender Through(OxWebSock::WebSocket& sock)
        {
            PacedSender out;
            out.unsent = [&sock]() { return sock.UnsentBytes(); };
            out.send = [&sock](const std::wstring& text) { sock.Send(OxWebSock::WsData(text)); };
            out.requestRoom = [&sock](std::uint64_t atMost) { sock.RequestSendRoom(atMost); };
            return out;
        }

        void Pump()
        {
            while (next < count && unsent() <= high)
            {
                send(Numbered(next++, chars));
            }
            unsentMax = std::max(unsentMax, unsent());
            if (next < count)
            {
                requestRoom(low);
            }
        }

        void OnRoom()
        {
            unsentAtRoom.push_back(unsent());
            Pump();
        }
    };

    // Reads count Numbered texts of chars characters, in order, from a raw client (fatal failures).
    inline void ReadNumberedInOrder(RawWsClient& reader, std::size_t count, std::size_t chars)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint8_t opcode = 0;
            std::string payload;
            ASSERT_TRUE(reader.ReadMessage(opcode, payload)) << i << ": " << reader.Error();
            ASSERT_EQ(0x1, opcode) << i;
            ASSERT_EQ(i, IndexOf(payload));
            ASSERT_EQ(chars, payload.size()) << i;
        }
    }

    // A sender that sent everything and kept its marks: each room came at most at its low mark, and
    // only once the reader read (readingAtRoom), and its backlog never went far past its high mark.
    // On the sender's thread.
    inline void ExpectKeptItsMarks(const PacedSender& sender, const std::vector<bool>& readingAtRoom)
    {
        EXPECT_EQ(sender.count, sender.next);
        EXPECT_FALSE(sender.unsentAtRoom.empty());
        for (const std::uint64_t unsent : sender.unsentAtRoom)
        {
            EXPECT_LE(unsent, sender.low);
        }
        EXPECT_EQ(std::vector<bool>(readingAtRoom.size(), true), readingAtRoom);
        EXPECT_LT(sender.unsentMax, sender.high + c_mib);
    }
}  // namespace WsTest
