/*
 * Put takes one chunk per call: it checks the chunk by itself, then against the message in
 * progress, stores the bytes and only then looks at the last flag, so a message in a single chunk
 * passes through all the steps in one call. Rejections go through Drop, which also clears the held
 * state, so the next message has to open with a first chunk.
 */
#include "VMware/Client/ChunkReassembler.h"

#include <fmt/format.h>

#include "VMware/Shared/VChannelApi.h"

namespace VMware
{
    namespace Client
    {
        ChunkReassembler::ChunkReassembler(std::size_t maxTotal) : m_maxTotal(maxTotal) {}

        ChunkReassembler::Outcome ChunkReassembler::Drop(std::string reason)
        {
            // Has to come before the reset below, which would turn both counts into 0.
            if (m_inMessage)
            {
                reason += fmt::format("; unfinished message of {} of {} bytes dropped with it", m_buffer.Size(),
                                      m_total);
            }
            m_buffer = Utils::ByteArray();
            m_total = 0;
            m_inMessage = false;
            Outcome out;
            out.m_verdict = Verdict::Dropped;
            out.m_reason = std::move(reason);
            return out;
        }

        ChunkReassembler::Outcome ChunkReassembler::Put(const void* data, std::uint32_t length, std::uint32_t total,
                                                        std::uint32_t flags)
        {
            if (data == nullptr)
            {
                return Drop("chunk without data");
            }
            if (length == 0)
            {
                return Drop("chunk of length 0");
            }
            if (total == 0 || total > m_maxTotal)
            {
                return Drop(fmt::format("chunk with total length {} outside 1..{}", total, m_maxTotal));
            }
            if (length > total)
            {
                return Drop(fmt::format("chunk of {} bytes above its total length {}", length, total));
            }

            Outcome out;
            if ((flags & libVMware::CHANNEL_FLAG_FIRST) != 0)
            {
                // Replacing a message is no failure: the lost size is noted and the new chunk can
                // still end as Partial or Delivered.
                if (m_inMessage)
                {
                    out.m_discarded = m_buffer.Size();
                }
                m_buffer = Utils::ByteArray(data, length, total);
                m_total = total;
                m_inMessage = true;
            }
            else
            {
                if (!m_inMessage)
                {
                    return Drop("middle or last chunk without a first chunk");
                }
                if (total != m_total)
                {
                    return Drop(fmt::format("chunk with total length {} in a message of total length {}", total,
                                            m_total));
                }
                // Neither operand is above m_total here. With 1000 of 1600 bytes held, 600 more
                // fit exactly, while 700 would make 1700 and are dropped.
                if (m_buffer.Size() + length > m_total)
                {
                    return Drop(fmt::format("chunk of {} bytes exceeds the total length {} ({} bytes held)", length,
                                            m_total, m_buffer.Size()));
                }
                m_buffer.Append(data, length, false);
            }

            if ((flags & libVMware::CHANNEL_FLAG_LAST) == 0)
            {
                // The verdict still has its default, Partial.
                return out;
            }
            if (m_buffer.Size() != m_total)
            {
                // Built before Drop clears the counts. With m_inMessage off, Drop does not add a
                // second report of the same bytes.
                const std::string reason =
                    fmt::format("last chunk leaves the message at {} of {} bytes", m_buffer.Size(), m_total);
                m_inMessage = false;  // the message itself is what goes
                Outcome dropped = Drop(reason);
                // Drop returns a fresh Outcome, so the count is carried over. If 300 bytes were
                // held and a first-and-last chunk brings 100 of 200, the reason names 100 of 200
                // and m_discarded is 300.
                dropped.m_discarded = out.m_discarded;
                return dropped;
            }
            out.m_verdict = Verdict::Delivered;
            out.m_message = m_buffer;
            m_buffer = Utils::ByteArray();
            m_total = 0;
            m_inMessage = false;
            return out;
        }
    }  // namespace Client
}  // namespace VMware
