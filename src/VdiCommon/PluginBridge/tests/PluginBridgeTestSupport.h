#pragma once

// Test aids of the plug-in's bridge: the hosted side (a server-role channel adapter on a thread of
// its own, over an in-memory channel whose other end the bridge's channel side uses), a local side
// played by the test, and a launcher that records what it was asked to start.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MediaBridgeControl/MbcTransp.h"
#include "VdiCommon/MbcAdapter.h"
#include "VdiCommon/PluginBridge/PluginBridge.h"
#include "VdiCommon/tests/MbcAdapterTestSupport.h"
#include "iCore/MsgThread.h"

namespace PluginBridgeTest
{
    using MbcAdapterTest::Bytes;
    using MbcAdapterTest::MemChannel;
    using MediaBridgeControl::TranspState;
    using VdiCommon::PluginBridge::PluginBridgeProf;

    constexpr std::size_t c_channelSize = 1600;

    // Lines that contain part.
    inline std::size_t CountLines(const std::vector<std::wstring>& lines, const std::wstring& part)
    {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
            return line.find(part) != std::wstring::npos;
        }));
    }

    // A local-side server played by the test. The test reaches the current one through LocalSides.
    class FakeLocal;

    // Every local side the bridge made, and control over the current one. Any thread.
    class LocalSides : public std::enable_shared_from_this<LocalSides>
    {
    public:
        // A server whose state at creation is `initial` (FatalError: it cannot serve).
        PluginBridgeProf::CreateServerFn Factory(TranspState initial = TranspState::Disconnected);

        // Posts a state change of the current local side to the bridge thread.
        void SetState(TranspState state);
        // Posts bytes from the media host through the current local side.
        void Deliver(const Bytes& bytes);

        int Made() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_made;
        }
        int Alive() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_alive;
        }
        // Everything sent to any local side, one entry per SendData, in order.
        std::vector<Bytes> Sent() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sent;
        }

        // Flow control of the local sides: the backlog they claim to hold (UnsentBytes), whether the
        // current one was paused, and the mark of the last room request (none when answered).
        void SetUnsent(std::uint64_t bytes)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unsent = bytes;
        }
        bool Paused() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_paused;
        }
        std::optional<std::uint64_t> RoomMark() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_roomMark;
        }
        // Posts the current local side's answer to its room request.
        void AnswerRoom();
        // The sizes the local sides claim as sends their media host never took (SendsNotTaken).
        void SetNotTaken(std::vector<std::uint64_t> sizes)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notTaken = std::move(sizes);
        }
        // The sizes they claim as sends left in the link that their media host may have read
        // (SendsMaybeTaken).
        void SetMaybeTaken(std::vector<std::uint64_t> sizes)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_maybeTaken = std::move(sizes);
        }
        // What the local sides claim to have read from their media host and not delivered yet
        // (ReceivedNotDeliveredData).
        void SetReadNotDelivered(std::vector<Bytes> read)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_readNotDelivered = std::move(read);
        }
        // From now on every local side refuses what it is given (a link whose media host has gone).
        void SetRefusing(bool refusing)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_refusing = refusing;
        }

    private:
        friend class FakeLocal;

        void Post(const std::function<void(FakeLocal&)>& fn);

        mutable std::mutex m_mutex;
        iCore::MsgThread* m_thread = nullptr;
        FakeLocal* m_current = nullptr;
        int m_made = 0;
        int m_alive = 0;
        std::vector<Bytes> m_sent;
        std::uint64_t m_unsent = 0;
        bool m_paused = false;
        bool m_refusing = false;
        std::vector<std::uint64_t> m_notTaken;
        std::vector<std::uint64_t> m_maybeTaken;
        std::vector<Bytes> m_readNotDelivered;
        std::optional<std::uint64_t> m_roomMark;
    };

    class FakeLocal : public MediaBridgeControl::IMbcTransp
    {
    public:
        FakeLocal(std::shared_ptr<LocalSides> sides, MediaBridgeControl::IMbcTranspEvents& events, TranspState initial)
            : m_sides(std::move(sides)), m_events(events), m_state(initial)
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            m_sides->m_thread = &iCore::CurrentMsgThread();
            m_sides->m_current = this;
            ++m_sides->m_made;
            ++m_sides->m_alive;
        }
        ~FakeLocal() override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            if (m_sides->m_current == this)
            {
                m_sides->m_current = nullptr;
            }
            --m_sides->m_alive;
        }

        bool SendData(const Utils::ByteArray& data) override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            if (m_sides->m_refusing)
            {
                return false;
            }
            m_sides->m_sent.push_back(MbcAdapterTest::ToBytes(data));
            return true;
        }
        MediaBridgeControl::MbcTranspState GetState() const override { return {m_state, L"", L""}; }
        void RestartConnection() override {}
        std::uint64_t UnsentBytes() const override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            return m_sides->m_unsent;
        }
        void RequestSendRoom(std::uint64_t unsentAtMost) override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            m_sides->m_roomMark = unsentAtMost;
        }
        std::vector<std::uint64_t> SendsNotTaken() const override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            return m_sides->m_notTaken;
        }
        std::vector<std::uint64_t> SendsMaybeTaken() const override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            return m_sides->m_maybeTaken;
        }
        void PauseReceiving(bool paused) override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            m_sides->m_paused = paused;
        }
        std::vector<Utils::ByteArray> ReceivedNotDeliveredData() const override
        {
            std::lock_guard<std::mutex> lock(m_sides->m_mutex);
            std::vector<Utils::ByteArray> read;
            for (const Bytes& bytes : m_sides->m_readNotDelivered)
            {
                read.push_back(MbcAdapterTest::ToArray(bytes));
            }
            return read;
        }
        void AnswerRoom()
        {
            {
                std::lock_guard<std::mutex> lock(m_sides->m_mutex);
                m_sides->m_roomMark.reset();
            }
            m_events.OnSendRoom();
        }

        void ChangeState(TranspState state)
        {
            m_state = state;
            m_events.OnStateChanged();
        }
        void Receive(const Bytes& bytes) { m_events.OnRecvData(MbcAdapterTest::ToArray(bytes)); }

    private:
        std::shared_ptr<LocalSides> m_sides;
        MediaBridgeControl::IMbcTranspEvents& m_events;
        TranspState m_state;
    };

    inline PluginBridgeProf::CreateServerFn LocalSides::Factory(TranspState initial)
    {
        std::shared_ptr<LocalSides> self = shared_from_this();
        return [self, initial](OxLogV2::Log&, MediaBridgeControl::IMbcTranspEvents& events) {
            PluginBridgeProf::ServerTransp server;
            int n = 0;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                n = self->m_made + 1;
            }
            server.m_transp = std::make_unique<FakeLocal>(self, events, initial);
            server.m_address = "local-" + std::to_string(n);
            return server;
        };
    }

    // The call runs on the bridge thread, on the local side that is current when it runs, if any.
    inline void LocalSides::Post(const std::function<void(FakeLocal&)>& fn)
    {
        iCore::MsgThread* thread = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            thread = m_thread;
        }
        if (thread == nullptr)
        {
            return;
        }
        std::shared_ptr<LocalSides> self = shared_from_this();
        MbcAdapterTest::PostTo(*thread, [self, fn]() {
            FakeLocal* current = nullptr;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                current = self->m_current;
            }
            if (current != nullptr)
            {
                fn(*current);
            }
        });
    }

    inline void LocalSides::SetState(TranspState state)
    {
        Post([state](FakeLocal& local) { local.ChangeState(state); });
    }

    inline void LocalSides::Deliver(const Bytes& bytes)
    {
        Post([bytes](FakeLocal& local) { local.Receive(bytes); });
    }

    inline void LocalSides::AnswerRoom()
    {
        Post([](FakeLocal& local) { local.AnswerRoom(); });
    }

    // The launcher: records each address and gives a media host whose release it counts, or none
    // while `fail` is set. The test ends the current media host with EndCurrent.
    class Launches : public std::enable_shared_from_this<Launches>
    {
    public:
        class Host : public Utils::IVirtualDestroy
        {
        public:
            Host(std::shared_ptr<Launches> owner, PluginBridgeProf::HostEndedFn onEnded)
                : onEnded(std::move(onEnded)), m_owner(std::move(owner))
            {
            }
            ~Host() override
            {
                ++m_owner->released;
                std::lock_guard<std::mutex> lock(m_owner->m_mutex);
                if (m_owner->m_current == this)
                {
                    m_owner->m_current = nullptr;
                }
            }

            const PluginBridgeProf::HostEndedFn onEnded;

        private:
            std::shared_ptr<Launches> m_owner;
        };

        PluginBridgeProf::LaunchClientFn Factory()
        {
            std::shared_ptr<Launches> self = shared_from_this();
            return [self](OxLogV2::Log&, const std::string& address,
                          const PluginBridgeProf::HostEndedFn& onEnded) -> std::unique_ptr<Utils::IVirtualDestroy> {
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    self->m_addresses.push_back(address);
                    self->m_thread = &iCore::CurrentMsgThread();
                }
                if (self->fail)
                {
                    return nullptr;
                }
                auto host = std::make_unique<Host>(self, onEnded);
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_current = host.get();
                return host;
            };
        }

        // The current media host reports its end, on the bridge thread, as a launcher does; nothing
        // when it was released meanwhile.
        void EndCurrent(std::optional<int> exitCode)
        {
            iCore::MsgThread* thread = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                thread = m_thread;
            }
            if (thread == nullptr)
            {
                return;
            }
            std::shared_ptr<Launches> self = shared_from_this();
            MbcAdapterTest::PostTo(*thread, [self, exitCode]() {
                PluginBridgeProf::HostEndedFn onEnded;
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    if (self->m_current != nullptr)
                    {
                        onEnded = self->m_current->onEnded;
                    }
                }
                if (onEnded)
                {
                    onEnded(exitCode);
                }
            });
        }

        std::vector<std::string> Addresses() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_addresses;
        }
        std::size_t Count() const { return Addresses().size(); }

        std::atomic<bool> fail{false};
        std::atomic<int> released{0};

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_addresses;
        iCore::MsgThread* m_thread = nullptr;
        Host* m_current = nullptr;
    };

    // A clock the test moves by hand.
    class ManualClock
    {
    public:
        PluginBridgeProf::ClockFn Fn()
        {
            return [this]() { return now.load(); };
        }
        std::atomic<std::int64_t> now{1000};
    };

    // The hosted side and the bridge's channel side over one in-memory channel. The hosted side is
    // a server-role adapter on its own thread; the bridge's end of the channel is made on the
    // bridge thread when the bridge builds its channel side.
    class HostedSide
    {
    public:
        explicit HostedSide(OxLogV2::Log& parentLog) : end("Hosted", parentLog) { end.Create(true, c_channelSize); }

        // The bridge's channel side: a client-role adapter over the other end of the channel.
        PluginBridgeProf::CreateChannelFn ChannelFactory()
        {
            return [this](iCore::MsgThread& thread, OxLogV2::Log& log, MediaBridgeControl::IMbcTranspEvents& events) {
                auto channel = std::make_shared<MemChannel>(thread);
                MemChannel::Link(channel, end.channel);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_bridgeChannel = channel;
                }
                VdiCommon::MbcAdapterEnv env(thread, log, false, events, channel->Factory(c_channelSize));
                env.m_timings = MbcAdapterTest::FastTimings();
                env.m_rawValueFn = [](const std::string&) { return boost::optional<std::string>(); };
                return VdiCommon::CreateTransport(env);
            };
        }

        std::shared_ptr<MemChannel> BridgeChannel()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_bridgeChannel.lock();
        }

        bool Connected() { return end.IsConnectedState(); }
        void Send(const Bytes& bytes) { end.Send(bytes); }
        Bytes Received() const { return end.owner.Stream(); }

        MbcAdapterTest::AdapterEnd end;

    private:
        std::mutex m_mutex;
        // Weak: the bridge's channel side owns it, and it must go with the bridge's thread.
        std::weak_ptr<MemChannel> m_bridgeChannel;
    };
}  // namespace PluginBridgeTest
