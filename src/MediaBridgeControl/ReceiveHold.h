#pragma once

// What a link has received on its way to its owner, held while the owner has paused receiving
// (MbcTransp.h, PauseReceiving). Pass hands the bytes on at once unless the owner has paused or
// earlier bytes still wait; then they are kept, in order, within the bounds. After the resume they
// follow from a message of the link's thread (never from inside Pause), one after another until
// none is left or the owner pauses again from inside a delivery; once none is left, drained runs
// (from that message), so that a link can hold its end back until the owner has had every byte.
//
// Each kept piece may come with a lease: what the bytes cost where they came from (a socket's read
// budget), given back when they leave the hold, delivered or dropped, so that the source keeps
// counting them until the owner has taken them.
//
//     ReceiveHold m_hold{limits, [this](std::function<void()> fn) { m_poster->PutFunctor(fn); },
//                        [this](const Utils::ByteArray& data) { m_events.OnRecvData(data); }};
//     m_hold.Pass(bytesFromThePeer);         // false: kept bytes passed the bounds (not kept)
//     m_hold.Pause(paused);                  // from PauseReceiving
//
// Thread-safety: none; the link's thread. What post posted must be dropped unrun once the hold
// is gone (a message object of the link's, destroyed before the hold).

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Utils/BoundedQueue.h"
#include "Utils/ByteArray.h"

namespace MediaBridgeControl
{
    class ReceiveHold
    {
    public:
        using PostFn = std::function<void(std::function<void()>)>;
        using DeliverFn = std::function<void(const Utils::ByteArray&)>;
        using Lease = std::shared_ptr<const void>;

        ReceiveHold(const Utils::QueueLimits& limits, PostFn post, DeliverFn deliver,
                    std::function<void()> drained = std::function<void()>())
            : m_held(limits), m_post(std::move(post)), m_deliver(std::move(deliver)), m_drained(std::move(drained))
        {
        }

        bool Paused() const { return m_paused; }
        bool Empty() const { return m_held.Empty(); }
        std::size_t Count() const { return m_held.Count(); }
        std::size_t Bytes() const { return m_held.Size(); }
        // The most bytes kept at once since the hold was made or this was last read, with their
        // count of pieces then: what the owner's pauses cost, for the link's end record.
        std::pair<std::size_t, std::size_t> TakeMost()
        {
            const std::pair<std::size_t, std::size_t> most = m_most;
            m_most = {0, 0};
            return most;
        }

        bool Pass(const Utils::ByteArray& data, Lease lease = Lease())
        {
            if (m_paused || !m_held.Empty())
            {
                if (!m_held.TryPush(Piece{data, std::move(lease)}, data.Size()))
                {
                    return false;
                }
                if (m_held.Size() > m_most.first)
                {
                    m_most = {m_held.Size(), m_held.Count()};
                }
                return true;
            }
            m_deliver(data);
            return true;
        }

        void Pause(bool paused)
        {
            m_paused = paused;
            if (!m_paused && !m_held.Empty() && !m_flushPosted)
            {
                m_flushPosted = true;
                m_post([this]() { Flush(); });
            }
        }

        // What is kept, oldest first.
        std::vector<Utils::ByteArray> HeldData() const
        {
            std::vector<Utils::ByteArray> data;
            m_held.ForEach([&data](const Piece& piece) { data.push_back(piece.data); });
            return data;
        }

        // Forgets what is kept (its stream has ended); returns its bytes.
        std::size_t Drop()
        {
            const std::size_t bytes = m_held.Size();
            m_held.Clear();
            return bytes;
        }

    private:
        struct Piece
        {
            Utils::ByteArray data;
            Lease lease;
        };

        void Flush()
        {
            m_flushPosted = false;
            while (!m_paused && !m_held.Empty())
            {
                const Piece piece = m_held.Pop();
                m_deliver(piece.data);
            }
            if (m_held.Empty() && m_drained)
            {
                m_drained();
            }
        }

        Utils::BoundedQueue<Piece> m_held;
        const PostFn m_post;
        const DeliverFn m_deliver;
        const std::function<void()> m_drained;
        bool m_paused = false;
        bool m_flushPosted = false;
        std::pair<std::size_t, std::size_t> m_most{0, 0};
    };
}  // namespace MediaBridgeControl
