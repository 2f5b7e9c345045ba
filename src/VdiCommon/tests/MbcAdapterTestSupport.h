#pragma once

// Test aids of the channel adapter: an in-memory channel transport, an owner that records what it
// hears, and one adapter on its own message thread.
//
// The in-memory channel behaves like a real one where the adapter relies on it: every event and
// every result reaches the adapter as a message posted to the adapter's thread, nothing calls back
// from inside SendPacket, and nothing is called once the transport is destroyed. A packet reaches
// the peer when its result is Ok. A result policy may refuse packets or hold their results until
// the test releases them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/Log.h"
#include "SessTranspLayer/StlPacket.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "Utils/ByteArray.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/MbcAdapter.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace MbcAdapterTest
{
    using Bytes = std::vector<std::uint8_t>;
    using StlTest::ToArray;
    using StlTest::ToBytes;
    using VdiCommon::SendDataRes;

    inline Bytes Text(const std::string& s)
    {
        return Bytes(s.begin(), s.end());
    }

    // Runs fn on the thread; nothing when the thread has ended (a peer that is already gone).
    inline void PostTo(iCore::MsgThread& thread, const std::function<void()>& fn)
    {
        try
        {
            iCore::MsgThreadFn(thread, fn);
        }
        catch (const RUV::Exception&)
        {
        }
    }

    // One end of an in-memory channel: the control a test holds, shared with the transport that the
    // adapter owns. Records and controls may be used from any thread.
    class MemChannel : public std::enable_shared_from_this<MemChannel>
    {
    public:
        // What becomes of a packet: its result, or none to hold the result until ReleaseHeld.
        using Policy = std::function<boost::optional<SendDataRes>(const Utils::ByteArray& packet)>;

        explicit MemChannel(iCore::MsgThread& thread) : m_thread(thread) {}

        static void Link(const std::shared_ptr<MemChannel>& a, const std::shared_ptr<MemChannel>& b)
        {
            a->m_peer = b;
            b->m_peer = a;
        }

        // The factory for the adapter. With a size, the transport reports the channel usable when
        // started; with `none`, the factory makes nothing.
        VdiCommon::CreateLowLevelTransportFn Factory(boost::optional<std::size_t> usableAtStart, bool none = false)
        {
            std::shared_ptr<MemChannel> self = shared_from_this();
            return [self, usableAtStart, none](const VdiCommon::LlEnvToCreate& env)
                       -> std::unique_ptr<VdiCommon::ILowLevelTransport> {
                if (none)
                {
                    return nullptr;
                }
                return std::make_unique<Transport>(self, env, usableAtStart);
            };
        }

        void SetPolicy(const Policy& policy)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_policy = policy;
        }

        // As if the channel became usable (or not).
        void ReportConnected(bool usable, std::size_t size)
        {
            Post([usable, size](VdiCommon::ILowLevelTransportEvents& e) { e.OnConnected(usable, size); });
        }

        // As if the channel went away and came back with another size, both in one message: the
        // adapter hears the return before anything it posted on the loss has run.
        void Bounce(std::size_t size)
        {
            Post([size](VdiCommon::ILowLevelTransportEvents& e) {
                e.OnConnected(false, 0);
                e.OnConnected(true, size);
            });
        }

        // As if the peer had sent this packet.
        void Deliver(const Bytes& packet)
        {
            const Utils::ByteArray p = ToArray(packet);
            Post([p](VdiCommon::ILowLevelTransportEvents& e) { e.OnDataRecv(p); });
        }

        // As if the channel had gone (ILowLevelTransport::ChannelGone), its report not yet posted.
        void SetGone(bool gone)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gone = gone;
        }

        // As if the channel had answered the held packet at this place (oldest first) with `result`
        // and the answer were still on its way: FateOf tells it, nothing is delivered.
        void AnswerHeld(std::size_t index, SendDataRes result)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.at(index).fate =
                result == SendDataRes::Ok ? VdiCommon::WriteFate::Completed : VdiCommon::WriteFate::NotTaken;
        }

        // Gives the oldest n held packets their result (all of them for n = 0). Returns how many.
        std::size_t ReleaseHeld(std::size_t n, SendDataRes result)
        {
            std::vector<Held> released;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const std::size_t count = n == 0 ? m_held.size() : std::min(n, m_held.size());
                released.assign(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(count));
                m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(count));
            }
            for (const Held& h : released)
            {
                Complete(h.packet, h.fn, h.generation, result);
            }
            return released.size();
        }

        // Stops holding: the policy goes and the held packets get `result`, both on the channel's
        // thread, so that no packet sent meanwhile reaches the peer ahead of them (a channel keeps
        // its writes in order).
        void PassAll(SendDataRes result)
        {
            iCore::MsgThreadFnBlocked(m_thread, [this, result]() {
                SetPolicy(nullptr);
                ReleaseHeld(0, result);
            });
        }

        std::vector<Utils::ByteArray> Sent() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sent;
        }
        std::size_t HeldCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_held.size();
        }
        // Most packets ever waiting for their result at once.
        std::size_t MaxPending() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_maxPending;
        }
        int Starts() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_starts;
        }

        iCore::MsgThread& Thread() { return m_thread; }

    private:
        struct Held
        {
            Utils::ByteArray packet;
            VdiCommon::SendResFn fn;
            int generation;
            VdiCommon::WriteFate fate = VdiCommon::WriteFate::Pending;
        };

        bool Gone() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_gone;
        }

        // A held packet's fate; one whose result went is no longer asked for.
        VdiCommon::WriteFate FateOf(const Utils::ByteArray& packet) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const Held& h : m_held)
            {
                if (h.packet.GetConstData() == packet.GetConstData())
                {
                    return h.fate;
                }
            }
            return VdiCommon::WriteFate::Unknown;
        }

        class Transport : public VdiCommon::ILowLevelTransport
        {
        public:
            Transport(const std::shared_ptr<MemChannel>& channel, const VdiCommon::LlEnvToCreate& env,
                      boost::optional<std::size_t> usableAtStart)
                : m_channel(channel), m_usableAtStart(usableAtStart)
            {
                env.m_thread.AssertContext();
                m_channel->Attach(env.m_events);
            }
            ~Transport() override { m_channel->Detach(); }

            void SendPacket(const Utils::ByteArray& packet, const VdiCommon::SendResFn& fn) override
            {
                m_channel->OnSend(packet, fn);
            }

            void Start() override
            {
                m_channel->OnStart();
                if (m_usableAtStart)
                {
                    m_channel->ReportConnected(true, *m_usableAtStart);
                }
            }

            bool ChannelGone() const override { return m_channel->Gone(); }
            VdiCommon::WriteFate FateOf(const Utils::ByteArray& packet) const override
            {
                return m_channel->FateOf(packet);
            }

        private:
            std::shared_ptr<MemChannel> m_channel;
            boost::optional<std::size_t> m_usableAtStart;
        };

        // On the thread.
        void Attach(VdiCommon::ILowLevelTransportEvents& events)
        {
            m_thread.AssertContext();
            m_events = &events;
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_generation;
            m_attached = true;
        }
        void Detach()
        {
            m_thread.AssertContext();
            m_events = nullptr;
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_generation;
            m_attached = false;
        }

        // Posts fn to the thread while a transport is attached; false, posting nothing, otherwise.
        // What is posted then could not run anyway (it is for the attached transport only), and
        // the thread may be gone: the transport detaches on it before it ends, and under the
        // mutex held here, so no post reaches a thread being destroyed.
        bool PostWhileAttached(const std::function<void()>& fn)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_attached)
            {
                return false;
            }
            PostTo(m_thread, fn);
            return true;
        }
        void OnStart()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_starts;
        }

        void OnSend(const Utils::ByteArray& packet, const VdiCommon::SendResFn& fn)
        {
            m_thread.AssertContext();
            boost::optional<SendDataRes> result;
            int generation = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent.push_back(packet);
                generation = m_generation;
                ++m_pending;
                m_maxPending = std::max(m_maxPending, m_pending);
                result = m_policy ? m_policy(packet) : boost::optional<SendDataRes>(SendDataRes::Ok);
                if (!result)
                {
                    m_held.push_back(Held{packet, fn, generation, VdiCommon::WriteFate::Pending});
                    return;
                }
            }
            Complete(packet, fn, generation, *result);
        }

        // The result goes to the sender later, and an Ok packet to the peer.
        void Complete(const Utils::ByteArray& packet, const VdiCommon::SendResFn& fn, int generation,
                      SendDataRes result)
        {
            std::shared_ptr<MemChannel> self = shared_from_this();
            const bool posted = PostWhileAttached([self, fn, generation, result]() {
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    --self->m_pending;
                    if (generation != self->m_generation)
                    {
                        return;
                    }
                }
                fn(result);
            });
            if (!posted)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_pending;
            }
            const std::shared_ptr<MemChannel> peer = m_peer.lock();
            if (peer && result == SendDataRes::Ok)
            {
                peer->Post([packet](VdiCommon::ILowLevelTransportEvents& e) { e.OnDataRecv(packet); });
            }
        }

        // The call runs later on the thread, and only while the transport that was attached when it
        // was posted is still there.
        void Post(const std::function<void(VdiCommon::ILowLevelTransportEvents&)>& call)
        {
            std::shared_ptr<MemChannel> self = shared_from_this();
            int generation = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                generation = m_generation;
            }
            PostWhileAttached([self, call, generation]() {
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    if (generation != self->m_generation)
                    {
                        return;
                    }
                }
                if (self->m_events != nullptr)
                {
                    call(*self->m_events);
                }
            });
        }

        iCore::MsgThread& m_thread;
        // Read and written on the thread only.
        VdiCommon::ILowLevelTransportEvents* m_events = nullptr;
        std::weak_ptr<MemChannel> m_peer;

        mutable std::mutex m_mutex;
        int m_generation = 0;
        bool m_attached = false;
        bool m_gone = false;
        Policy m_policy;
        std::vector<Utils::ByteArray> m_sent;
        std::deque<Held> m_held;
        std::size_t m_pending = 0;
        std::size_t m_maxPending = 0;
        int m_starts = 0;
    };

    // A policy that gives `result` to the first `count` packets that start a session frame of the
    // command (cmd < 0: any packet; count < 0: all of them) and Ok to every other packet.
    inline MemChannel::Policy Refuse(std::int32_t cmd, int count, SendDataRes result)
    {
        auto left = std::make_shared<int>(count);
        return [cmd, left, result](const Utils::ByteArray& packet) -> boost::optional<SendDataRes> {
            if ((cmd < 0 || StlTest::PieceCmd(packet) == cmd) && *left != 0)
            {
                --*left;
                return result;
            }
            return SendDataRes(SendDataRes::Ok);
        };
    }

    // What the owner heard, readable from any thread.
    class OwnerRecorder : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        // Set on the thread right after creation. Runs inside OnStateChanged on the thread.
        MediaBridgeControl::IMbcTransp* transport = nullptr;
        std::function<void(const MediaBridgeControl::MbcTranspState&)> onState;
        // Runs inside OnSendRoom on the thread.
        std::function<void()> onRoom;

        void OnSendRoom() override
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_rooms;
            }
            if (onRoom)
            {
                onRoom();
            }
        }
        int Rooms() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_rooms;
        }

        void OnStateChanged() override
        {
            const MediaBridgeControl::MbcTranspState state = transport->GetState();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_states.push_back(state);
            }
            if (onState)
            {
                onState(state);
            }
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            const Bytes bytes = ToBytes(data);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stream.insert(m_stream.end(), bytes.begin(), bytes.end());
        }

        // The state names of every OnStateChanged, in order.
        std::vector<std::string> States() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> names;
            for (const auto& s : m_states)
            {
                names.push_back(s.state.ToString());
            }
            return names;
        }
        std::vector<MediaBridgeControl::MbcTranspState> StateRecords() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_states;
        }
        std::size_t Count(const std::string& name) const
        {
            const std::vector<std::string> names = States();
            return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
        }
        Bytes Stream() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_stream;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<MediaBridgeControl::MbcTranspState> m_states;
        Bytes m_stream;
        int m_rooms = 0;
    };

    // Timings of a test: short reconnect delays, no pings, responses expected within a second (a
    // client that meets a server still in its previous session gets in after that), and a frame's
    // pieces given long enough to meet on a loaded machine.
    inline VdiCommon::MbcAdapterTimings FastTimings()
    {
        VdiCommon::MbcAdapterTimings t;
        t.m_reconnectDelaysMs = {10, 20, 30, 40, 50, 60, 70};
        t.m_respTimeoutMs = 1000;
        t.m_pingIntervalMs = 600000;
        t.m_fragmentationTimeoutMs = 5000;
        return t;
    }

    // One adapter with its own message thread, channel and owner; its records go to a log node
    // named after the end.
    class AdapterEnd
    {
    public:
        AdapterEnd(const std::string& name, OxLogV2::Log& parentLog)
            : thread(name, Platform::Thread::NormalPriority, true, true, 0),
              log(parentLog, name),
              channel(std::make_shared<MemChannel>(thread))
        {
        }

        ~AdapterEnd() { Destroy(); }

        // Makes the adapter on its thread; tune adjusts the environment first.
        void Create(bool isServer, boost::optional<std::size_t> usableAtStart,
                    const std::function<void(VdiCommon::MbcAdapterEnv&)>& tune = {})
        {
            OnThread([&]() {
                VdiCommon::MbcAdapterEnv env(thread, log, isServer, owner, channel->Factory(usableAtStart));
                env.m_timings = FastTimings();
                const std::map<std::string, std::string> cfg = config;
                env.m_rawValueFn = [cfg](const std::string& key) -> boost::optional<std::string> {
                    const auto it = cfg.find(key);
                    return it == cfg.end() ? boost::none : boost::optional<std::string>(it->second);
                };
                if (tune)
                {
                    tune(env);
                }
                adapter = VdiCommon::CreateTransport(env);
                statesDuringCreate = owner.States().size();
                stateAtCreate = adapter->GetState();
                owner.transport = adapter.get();
            });
        }

        void Destroy()
        {
            if (adapter)
            {
                OnThread([&]() { adapter.reset(); });
            }
        }

        template <class TFn>
        auto OnThread(TFn fn) -> decltype(fn())
        {
            return iCoreTest::RunOn(thread, fn);
        }

        void Send(const Bytes& data) { OnThread([&]() { adapter->SendData(ToArray(data)); }); }
        void Restart() { OnThread([&]() { adapter->RestartConnection(); }); }
        MediaBridgeControl::MbcTranspState State()
        {
            MediaBridgeControl::MbcTranspState state;
            OnThread([&]() { state = adapter->GetState(); });
            return state;
        }
        bool IsConnectedState() { return State().state == MediaBridgeControl::TranspState::Connected; }

        iCore::MsgThread thread;
        OxLogV2::Log log;
        std::shared_ptr<MemChannel> channel;
        OwnerRecorder owner;
        // Raw config.ini keys the adapter reads.
        std::map<std::string, std::string> config;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> adapter;
        // OnStateChanged calls the owner heard before CreateTransport returned, and the state then.
        std::size_t statesDuringCreate = 0;
        MediaBridgeControl::MbcTranspState stateAtCreate;
    };
}  // namespace MbcAdapterTest
