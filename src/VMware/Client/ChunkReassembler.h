#pragma once

// Joins the chunks of the virtual channel into whole messages. The client hands a message of up to
// 1600 bytes in chunks: the first carries CHANNEL_FLAG_FIRST, the last CHANNEL_FLAG_LAST (a message
// in one chunk carries both), and every chunk carries the total length of its message.
//
//     VMware::Client::ChunkReassembler r;
//     const auto out = r.Put(data, length, total, flags);
//     if (out.m_verdict == ChunkReassembler::Verdict::Delivered) Use(out.m_message);
//     if (out.m_verdict == ChunkReassembler::Verdict::Dropped) LogError(out.m_reason);
//
// The chunks come from outside, so nothing here asserts on them. A message is delivered only on its
// last chunk and only when its bytes add up to its total. A chunk that breaks the rules is dropped,
// together with the unfinished message it would have belonged to (whose bytes could no longer add up
// to anything sound):
//   - no data, length 0, a total outside 1..1600, a length above the total;
//   - a middle or last chunk without a first one before it;
//   - a chunk whose total differs from its message's, or whose bytes would exceed that total;
//   - a last chunk that leaves the message short of its total.
// A first chunk always starts a new message with its own total; an unfinished message before it is
// dropped (reported in m_discarded). Nothing is ever joined onto a delivered or dropped message.
//
// Memory: at most one message (at most 1600 bytes) is held. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Utils/ByteArray.h"

namespace VMware
{
    namespace Client
    {
        class ChunkReassembler
        {
        public:
            enum class Verdict
            {
                Partial,    // kept, waiting for more
                Delivered,  // m_message is a whole message
                Dropped,    // m_reason says why
            };

            struct Outcome
            {
                Verdict m_verdict = Verdict::Partial;
                Utils::ByteArray m_message;
                std::string m_reason;
                // Bytes of an unfinished message that a first chunk replaced (0: none).
                std::size_t m_discarded = 0;
            };

            explicit ChunkReassembler(std::size_t maxTotal);

            Outcome Put(const void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags);

            // Whether an unfinished message is held.
            bool InMessage() const { return m_inMessage; }

        private:
            Outcome Drop(std::string reason);

            const std::size_t m_maxTotal;
            Utils::ByteArray m_buffer;
            std::uint32_t m_total = 0;
            bool m_inMessage = false;
        };
    }  // namespace Client
}  // namespace VMware
