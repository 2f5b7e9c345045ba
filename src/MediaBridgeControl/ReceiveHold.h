#pragma once

// What a link has received on its way to its owner, held while the owner has paused receiving
// (MbcTransp.h, PauseReceiving). Pass hands the bytes on at once unless the owner has paused or
// earlier bytes still wait; then they are kept, in order, within the bounds. After the resume they
// follow from a message of the link's thread (never from inside Pause), one after another until
// none is left or the owner pauses again from inside a delivery.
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
#include <limits>
#include <utility>

#include "Utils/BoundedQueue.h"
#include "Utils/ByteArray.h"

namespace MediaBridgeControl
{
    class ReceiveHold
    {
    public:
        using PostFn = std::function<void(std::function<void()>)>;
        using DeliverFn = std::function<void(const Utils::ByteArray&)>;

        // No bound but what the link itself lets arrive while paused.
        static constexpr Utils::QueueLimits c_unbounded{std::numeric_limits<std::size_t>::max(),
                                                        std::numeric_limits<std::size_t>::max()};

        ReceiveHold(const Utils::QueueLimits& limits, PostFn post, DeliverFn deliver)
            : m_held(limits), m_post(std::move(post)), m_deliver(std::move(deliver))
        {
        }

        bool Paused() const { return m_paused; }
        std::size_t Count() const { return m_held.Count(); }
        std::size_t Bytes() const { return m_held.Size(); }

        bool Pass(const Utils::ByteArray& data)
        {
            if (m_paused || !m_held.Empty())
            {
                Utils::ByteArray copy = data;
                return m_held.TryPush(std::move(copy), data.Size());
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

        // Forgets what is kept (its stream has ended); returns its bytes.
        std::size_t Drop()
        {
            const std::size_t bytes = m_held.Size();
            m_held.Clear();
            return bytes;
        }

    private:
        void Flush()
        {
            m_flushPosted = false;
            while (!m_paused && !m_held.Empty())
            {
                m_deliver(m_held.Pop());
            }
        }

        Utils::BoundedQueue<Utils::ByteArray> m_held;
        const PostFn m_post;
        const DeliverFn m_deliver;
        bool m_paused = false;
        bool m_flushPosted = false;
    };
}  // namespace MediaBridgeControl
