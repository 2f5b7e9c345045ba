#pragma once

// Test aids of the shared-memory transport: an owner that records what it hears, and unique
// segment names.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "MediaBridgeControl/MbcTransp.h"
#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace ShmTest
{
    inline std::string UniqueName(const char* what)
    {
        static std::atomic<int> s_count{0};
        return std::string("RuDodUvAvo-test-") + what + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(++s_count);
    }

    // Records the states it reads at each OnStateChanged (as their text), the bytes it receives and
    // how many OnSendRoom it heard; called on the transport's thread, read by the test through the
    // accessors.
    class RecordingOwner : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        using Clock = std::chrono::steady_clock;

        // Set right after the transport is made, on its thread.
        MediaBridgeControl::IMbcTransp* transp = nullptr;
        // Runs inside OnStateChanged after the state was recorded; set before the transport exists.
        std::function<void()> onState;
        // Runs inside OnRecvData after the bytes were recorded; set before the transport exists.
        std::function<void(const Utils::ByteArray&)> onData;
        // Runs inside OnSendRoom after it was counted; set before the transport exists.
        std::function<void()> onSendRoom;

        void OnStateChanged() override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_states.push_back(Utils::WstringToUtf8(transp->GetState().ToString()));
                m_lastStateAt = Clock::now();
            }
            if (onState)
            {
                onState();
            }
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.append(reinterpret_cast<const char*>(data.GetConstData()), data.Size());
            }
            if (onData)
            {
                onData(data);
            }
        }

        void OnSendRoom() override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_sendRooms;
            }
            if (onSendRoom)
            {
                onSendRoom();
            }
        }

        int SendRooms() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sendRooms;
        }

        std::vector<std::string> States() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_states;
        }

        std::string Received() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }

        std::size_t ReceivedSize() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_received.size();
        }

        Clock::time_point LastStateAt() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lastStateAt;
        }

        bool WaitStates(const std::vector<std::string>& states,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const
        {
            return iCoreTest::WaitFor([&]() { return States() == states; }, limit);
        }

        bool WaitReceived(const std::string& bytes) const
        {
            return iCoreTest::WaitFor([&]() { return ReceivedSize() >= bytes.size(); }) && Received() == bytes;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_states;
        std::string m_received;
        Clock::time_point m_lastStateAt;
        int m_sendRooms = 0;
    };
}  // namespace ShmTest
