#pragma once

// Test aids of the session connection: an in-memory transport, an owner that records what it
// hears, one endpoint on its own message thread, log capture, and frame helpers.
//
// The in-memory transport behaves like a real one where the connection relies on it: every piece
// reaches the receiver as a message posted to the receiver's thread, and nothing calls the
// connection back from inside Send. Hooks on the sending side lose, damage or cut pieces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/ByteArray.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace StlTest
{
    using SessTranspLayer::DiscCause;
    using SessTranspLayer::SrcId;
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;
    using Bytes = std::vector<std::uint8_t>;

    inline Utils::ByteArray ToArray(const Bytes& bytes)
    {
        return bytes.empty() ? Utils::ByteArray() : Utils::ByteArray(bytes.data(), bytes.size());
    }

    inline Bytes ToBytes(const Utils::ByteArray& array)
    {
        return array.IsEmpty() ? Bytes() : Bytes(array.GetConstData(), array.GetConstData() + array.Size());
    }

    inline Bytes Cat(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
        {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    // A frame as a peer would send it; cmd may be any 16-bit value.
    inline Bytes Frame(SrcId src, std::uint32_t session, std::uint16_t num, std::uint16_t cmd,
                       const Bytes& payload = Bytes())
    {
        return ToBytes(StlPacketSerializer::Serialize(
            StlPacket(src, session, num, static_cast<StlCmd::Value>(cmd), ToArray(payload))));
    }

    // The frames in a stream of pieces, in order (whatever was cut or joined).
    inline std::vector<StlPacket> Frames(const std::vector<Utils::ByteArray>& pieces)
    {
        StlPacketSerializer reader;
        std::vector<StlPacket> frames;
        for (const Utils::ByteArray& piece : pieces)
        {
            reader.AddData(piece);
            for (auto r = reader.NextFrame(); r.m_packet; r = reader.NextFrame())
            {
                frames.push_back(*r.m_packet);
            }
        }
        return frames;
    }

    inline std::vector<std::int32_t> Commands(const std::vector<StlPacket>& frames)
    {
        std::vector<std::int32_t> cmds;
        for (const StlPacket& f : frames)
        {
            cmds.push_back(f.m_cmd);
        }
        return cmds;
    }

    // Parameters with the timings of a test. maxPacketSize 1600 unless given.
    inline SessTranspLayer::StlConnectionParam Param(int role, std::uint32_t respTimeoutMs, std::uint32_t pingIntervalMs,
                                                     std::optional<std::uint32_t> fragmentationTimeoutMs = std::nullopt,
                                                     std::size_t maxPacketSize = 1600)
    {
        SessTranspLayer::StlConnectionParam p;
        p.role = role;
        p.maxPacketSize = maxPacketSize;
        p.respTimeoutMs = respTimeoutMs;
        p.pingIntervalMs = pingIntervalMs;
        p.fragmentationTimeoutMs = fragmentationTimeoutMs;
        return p;
    }

    constexpr int c_client = SessTranspLayer::StlConnectionParam::c_roleClient;
    constexpr int c_server = SessTranspLayer::StlConnectionParam::c_roleServer;

    // The command of a piece that starts a frame (-1 for any other piece).
    inline std::int32_t PieceCmd(const Utils::ByteArray& piece)
    {
        if (piece.Size() < StlPacket::c_headerSize)
        {
            return -1;
        }
        const Platform::byte* p = piece.GetConstData();
        return (p[18] << 8) | p[19];
    }

    // A filter that loses the first `count` pieces that start a frame of the command (all of them
    // for a negative count) and passes everything else.
    inline std::function<std::vector<Utils::ByteArray>(const Utils::ByteArray&)> Lose(std::int32_t cmd, int count)
    {
        auto left = std::make_shared<int>(count);
        return [cmd, left](const Utils::ByteArray& piece) {
            if (PieceCmd(piece) == cmd && *left != 0)
            {
                --*left;
                return std::vector<Utils::ByteArray>();
            }
            return std::vector<Utils::ByteArray>{piece};
        };
    }

    inline bool WaitFor(const std::function<bool()>& pred)
    {
        return iCoreTest::WaitFor(pred, std::chrono::seconds(30));
    }

    // Lets time pass for a check that something does NOT happen. Such a check can only pass
    // wrongly under load, never fail wrongly.
    inline void Idle(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // One end of an in-memory pipe. Bound to the message thread of the connection that uses it;
    // the hooks and the records may be used from any thread.
    class MemTransport : public SessTranspLayer::IStlTransport
    {
    public:
        // What one piece sent by this end becomes on the way: the pieces the peer receives (none:
        // lost).
        using Filter = std::function<std::vector<Utils::ByteArray>(const Utils::ByteArray& piece)>;

        MemTransport(iCore::MsgThread& thread, bool connected) : m_shared(std::make_shared<Shared>(thread, connected))
        {
        }

        // Both directions; before the connections are built.
        static void Link(MemTransport& a, MemTransport& b)
        {
            a.m_peer = b.m_shared;
            b.m_peer = a.m_shared;
        }

        // IStlTransport
        bool IsConnected() const override
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            return m_shared->connected;
        }

        void SetUser(SessTranspLayer::IStlTransport2Owner& user) override
        {
            m_shared->thread.AssertContext();
            m_shared->user = &user;
        }

        void Send(const Utils::ByteArray& piece) override
        {
            m_shared->thread.AssertContext();
            Filter filter;
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                m_shared->sent.push_back(piece);
                filter = m_shared->filter;
            }
            const std::shared_ptr<Shared> peer = m_peer.lock();
            if (!peer)
            {
                return;
            }
            const std::vector<Utils::ByteArray> out = filter ? filter(piece) : std::vector<Utils::ByteArray>{piece};
            for (const Utils::ByteArray& p : out)
            {
                Post(peer, [p](SessTranspLayer::IStlTransport2Owner& user) { user.OnDataReceived(p); });
            }
        }

        // Any thread.
        void SetFilter(const Filter& filter)
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->filter = filter;
        }

        // Every piece handed to Send so far.
        std::vector<Utils::ByteArray> Sent() const
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            return m_shared->sent;
        }

        std::vector<StlPacket> SentFrames() const { return Frames(Sent()); }

        // As if the peer had sent these bytes in one piece.
        void Deliver(const Bytes& piece)
        {
            const Utils::ByteArray p = ToArray(piece);
            Post(m_shared, [p](SessTranspLayer::IStlTransport2Owner& user) { user.OnDataReceived(p); });
        }

        void ReportError(const std::wstring& text)
        {
            Post(m_shared, [text](SessTranspLayer::IStlTransport2Owner& user) { user.OnError(text); });
        }

        void ReportConnected()
        {
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                m_shared->connected = true;
            }
            Post(m_shared, [](SessTranspLayer::IStlTransport2Owner& user) { user.OnConnected(); });
        }

        // On the thread, when the connection goes: later deliveries are dropped.
        void Detach()
        {
            m_shared->thread.AssertContext();
            m_shared->user = nullptr;
        }

    private:
        struct Shared
        {
            Shared(iCore::MsgThread& t, bool c) : thread(t), connected(c) {}

            iCore::MsgThread& thread;
            // Read and written on the thread only.
            SessTranspLayer::IStlTransport2Owner* user = nullptr;
            mutable std::mutex mutex;
            bool connected;
            Filter filter;
            std::vector<Utils::ByteArray> sent;
        };

        // The call runs later on the receiver's thread, and only while a connection is attached.
        static void Post(const std::shared_ptr<Shared>& to,
                         const std::function<void(SessTranspLayer::IStlTransport2Owner&)>& call)
        {
            iCore::MsgThreadFn(to->thread, [to, call]() {
                if (to->user != nullptr)
                {
                    call(*to->user);
                }
            });
        }

        std::shared_ptr<Shared> m_shared;
        std::weak_ptr<Shared> m_peer;
    };

    // What an owner heard, in order.
    struct OwnerEvent
    {
        enum Kind
        {
            Connected,
            Data,
            Disconnected,
        };

        Kind kind;
        DiscCause cause;
        Bytes data;
        SrcId src;
    };

    class OwnerRecorder : public SessTranspLayer::IStl2Owner
    {
    public:
        // Optional hooks, set before the connection is built; they run inside the connection's
        // calls on its thread.
        std::function<void(const Utils::ByteArray&)> onData;
        std::function<void(DiscCause)> onDisconnected;

        void Connected(SrcId src) override { Push({OwnerEvent::Connected, DiscCause(), Bytes(), src}); }

        void ReceiveData(const Utils::ByteArray& data, SrcId src) override
        {
            Push({OwnerEvent::Data, DiscCause(), ToBytes(data), src});
            if (onData)
            {
                onData(data);
            }
        }

        void Disconnected(DiscCause cause, SrcId src) override
        {
            Push({OwnerEvent::Disconnected, cause, Bytes(), src});
            if (onDisconnected)
            {
                onDisconnected(cause);
            }
        }

        std::vector<OwnerEvent> Events() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }

        std::size_t Count(OwnerEvent::Kind kind) const
        {
            std::size_t n = 0;
            for (const OwnerEvent& e : Events())
            {
                n += e.kind == kind ? 1 : 0;
            }
            return n;
        }

        // The causes of every Disconnected so far, by name.
        std::vector<std::string> Causes() const
        {
            std::vector<std::string> causes;
            for (const OwnerEvent& e : Events())
            {
                if (e.kind == OwnerEvent::Disconnected)
                {
                    causes.push_back(e.cause.ToString());
                }
            }
            return causes;
        }

        std::vector<Bytes> Data() const
        {
            std::vector<Bytes> data;
            for (const OwnerEvent& e : Events())
            {
                if (e.kind == OwnerEvent::Data)
                {
                    data.push_back(e.data);
                }
            }
            return data;
        }

    private:
        void Push(const OwnerEvent& e)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(e);
        }

        mutable std::mutex m_mutex;
        std::vector<OwnerEvent> m_events;
    };

    // A connection with its own message thread, transport and owner.
    class StlEnd
    {
    public:
        StlEnd(const std::string& threadName, bool transportUp)
            : thread(threadName, Platform::Thread::NormalPriority, true, true, 0), transport(thread, transportUp)
        {
        }

        ~StlEnd() { Destroy(); }

        void Create(const SessTranspLayer::StlConnectionParam& param, OxLogV2::Log& parentLog)
        {
            OnThread([&]() { conn = std::make_unique<SessTranspLayer::StlConnection>(param, parentLog, owner, transport); });
        }

        void Destroy()
        {
            if (conn)
            {
                OnThread([&]() {
                    conn.reset();
                    transport.Detach();
                });
            }
        }

        // Runs fn on the connection's thread and returns its result.
        template <class TFn>
        auto OnThread(TFn fn) -> decltype(fn())
        {
            return iCoreTest::RunOn(thread, fn);
        }

        // Lets everything already posted to the thread run (one round trip).
        void Settle()
        {
            OnThread([]() {});
        }

        bool IsConnected() { return OnThread([&]() { return conn->IsConnected(); }); }
        void Send(const Bytes& data) { OnThread([&]() { conn->Send(ToArray(data)); }); }
        void Connect() { OnThread([&]() { conn->Connect(); }); }
        void Disconnect() { OnThread([&]() { conn->Disconnect(); }); }
        SrcId Src() { return OnThread([&]() { return conn->GetSrcId(); }); }
        std::string Stats() { return OnThread([&]() { return conn->GetStats().ToString(); }); }
        SessTranspLayer::StlStats StatsValue()
        {
            std::unique_ptr<SessTranspLayer::StlStats> stats;
            OnThread([&]() { stats = std::make_unique<SessTranspLayer::StlStats>(conn->GetStats()); });
            return *stats;
        }

        iCore::MsgThread thread;
        MemTransport transport;
        OwnerRecorder owner;
        std::unique_ptr<SessTranspLayer::StlConnection> conn;
    };

    // Every record of the process as "<tag>|<path>|<message>", readable while other threads log.
    class LogCapture
    {
    public:
        LogCapture() : m_out(OxLogV2Test::CaptureAll()) {}

        std::vector<std::wstring> Lines() const
        {
            const OxLogV2::LogLock lock(OxLogV2::Instance().LogMutex());
            return m_out->m_texts;
        }

        // Everything the connection wrote on one node, each as "<tag>|<message>", in order. The
        // log tree's own records about the node (LogInfo) are left out.
        std::vector<std::wstring> NodeLines(const std::string& node) const
        {
            std::vector<std::wstring> out;
            const std::wstring wantEnd = L"." + std::wstring(node.begin(), node.end());
            for (const std::wstring& line : Lines())
            {
                const std::size_t bar1 = line.find(L'|');
                const std::size_t bar2 = bar1 == std::wstring::npos ? bar1 : line.find(L'|', bar1 + 1);
                if (bar2 == std::wstring::npos || line.compare(0, bar1, L"LogInfo") == 0)
                {
                    continue;
                }
                const std::wstring path = line.substr(bar1 + 1, bar2 - bar1 - 1);
                if (path.size() >= wantEnd.size() &&
                    path.compare(path.size() - wantEnd.size(), wantEnd.size(), wantEnd) == 0)
                {
                    out.push_back(line.substr(0, bar1) + line.substr(bar2));
                }
            }
            return out;
        }

        // Lines that contain part, counted.
        std::size_t Count(const std::wstring& part) const
        {
            std::size_t n = 0;
            for (const std::wstring& line : Lines())
            {
                n += line.find(part) != std::wstring::npos ? 1 : 0;
            }
            return n;
        }

    private:
        boost::shared_ptr<OxLogV2Test::TextCollector> m_out;
    };

    // A parent log for the connections of one test, with every level on.
    class TestLog
    {
    public:
        TestLog() : log(OxLogV2::RootNode(), "StlTest", true, OxLogV2::Allow) { log.SetLevel(0xFFFFFFFFu, true); }

        OxLogV2::Log log;
    };
}  // namespace StlTest
