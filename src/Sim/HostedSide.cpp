/*
 * Plays the hosted application's end of the tunnel against the real plug-in and media host, and
 * checks that what arrives is what the scenario calls for. HostedSide owns a message thread and
 * forwards each request to its Body there; Body keeps the session, the tunnel protocol and the
 * bulk sender on that thread, and shares its counters and check results with other threads under
 * one mutex. Incoming bytes go from the client's sink through HostedLink's queue to the session,
 * then through the tunnel protocol to OnData, which passes them to the benchmark, the bulk
 * counters or the scenario checks. Outgoing Data takes the way back: tunnel protocol, session,
 * ChannelEnd, the client's delivery thread. A session must be connected, and its media host have
 * greeted, before the scenario's own texts go out.
 */
#include "Sim/HostedSide.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/TunnelPayload.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnel.h"
#include "Sim/Journal.h"
#include "Sim/Scenario.h"
#include "Sim/SimClient.h"
#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"
#include "VMware/Shared/Constants.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/MbcAdapter.h"
#include "iCore/MsgThreadFn.h"

namespace Sim
{
    namespace HostedDetail
    {
        namespace Sc = Scenario;
        // The packet size Report() announces to the session when the channel opens; a closed
        // channel is announced with 0.
        constexpr std::size_t c_hostedPacketSize = VMware::Shared::Constants::c_defaultBufferLength;
        // Payloads from this many UTF-8 bytes on travel deflated (the media host's default).
        constexpr std::int32_t c_hostedZipThreshold = 1024;
        // Texts whose packed and unpacked forms the benchmark mode remembers (its pools hold 24).
        constexpr std::size_t c_benchCacheEntries = 64;
        // Bulk messages sent in one message of the hosted thread before it lets other work in.
        constexpr int c_bulkBatch = 64;

        // Payloads travel as UTF-8 bytes.
        Utils::ByteArray Bytes(const std::string& text)
        {
            return Utils::ByteArray(text.data(), text.size());
        }

        // An empty array is answered without its data pointer being touched, so nothing here
        // depends on what that pointer is for zero bytes.
        std::string Text(const Utils::ByteArray& bytes)
        {
            return bytes.IsEmpty() ? std::string()
                                   : std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
        }

        // What the client's threads hand to the hosted thread. The channel transport of the moment
        // attaches itself; events and results of a transport that is gone are dropped.
        class HostedLink : public std::enable_shared_from_this<HostedLink>
        {
        public:
            explicit HostedLink(iCore::MsgThread& thread) : m_thread(thread) {}

            // Runs fn later on the hosted thread. The caller is not told when the thread has ended
            // and fn will not run, so nothing may depend on fn for cleanup; what fn captures is
            // simply released.
            void Post(const std::function<void()>& fn)
            {
                try
                {
                    iCore::MsgThreadFn(m_thread, fn);
                }
                catch (const std::exception&)
                {
                    // The hosted thread has ended: nothing listens any more.
                }
            }

            // Any thread. The hosted side reads what the plug-in wrote as a server reads its
            // connection: a turn of at most c_inboxBatch messages at a time between its other
            // events, so that the results of its own sends never wait behind all it has received
            // (up to what the client lets the plug-in write ahead, several MiB).
            void FromPlugin(const std::string& message) { Queue(Inbound{message, std::nullopt}); }
            // The channel's state goes behind what the plug-in wrote before it: a channel that closes
            // still delivers what the client had taken from the plug-in. Meanwhile the client's
            // refusals of the hosted side's sends are not reported: the close, on its way, ends the
            // session, which must not end before it has read what came before.
            void ChannelOpen(bool open)
            {
                // Set at once on the caller's thread, ahead of the queued state change, so that a
                // refusal arriving between the two already finds Closing() true. An opening
                // channel clears it again.
                m_closing = !open;
                Queue(Inbound{std::string(), open});
            }
            bool Closing() const { return m_closing.load(); }

            // Hosted thread.
            void Attach(VdiCommon::ILowLevelTransportEvents* events)
            {
                // The generation moves on both attaching and detaching: a first transport works
                // under 1, its end makes it 2, the next one works under 3. A send result tagged 1
                // therefore matches nothing later. Clearing m_usable lets the next Report(true)
                // reach the new listener instead of being dropped as a repeat.
                m_events = events;
                m_usable = false;
                ++m_generation;
            }
            // Reports changes only. An open channel can be announced twice, by ChannelEnd::Start()
            // and by the client's sink, and the session must see one connection, not two.
            void Report(bool open)
            {
                if (m_events == nullptr || open == m_usable)
                {
                    return;
                }
                m_usable = open;
                m_events->OnConnected(open, open ? c_hostedPacketSize : 0);
            }
            int Generation() const { return m_generation; }
            bool Attached() const { return m_events != nullptr; }

        private:
            // A message the plug-in wrote, or a change of the channel's state.
            struct Inbound
            {
                // Left empty when open holds a value; ReadTurn() then looks at the state alone.
                std::string message;
                std::optional<bool> open;
            };

            // Keeps at most one reading turn posted. Whoever finds m_turnPosted set only adds to
            // the queue, since the turn already on its way will find the entry. The flag changes
            // under the same lock as the queue, and the posting itself happens after the lock is
            // released.
            void Queue(Inbound inbound)
            {
                {
                    std::lock_guard<std::mutex> lock(m_inboxMutex);
                    m_inbox.push_back(std::move(inbound));
                    if (m_turnPosted)
                    {
                        return;
                    }
                    m_turnPosted = true;
                }
                PostTurn();
            }

            // The captured pointer keeps the link alive until the turn has run, even if Body has
            // let go of it meanwhile. This needs the link to be owned by a shared_ptr, as
            // Body::Start() makes it.
            void PostTurn()
            {
                std::shared_ptr<HostedLink> self = shared_from_this();
                Post([self]() { self->ReadTurn(); });
            }

            // Hosted thread.
            void ReadTurn()
            {
                // The lock is taken anew for each entry and is not held while the session handles
                // it, so the client's threads can go on queuing during a long handler.
                for (std::size_t i = 0; i < c_inboxBatch; ++i)
                {
                    Inbound inbound;
                    {
                        std::lock_guard<std::mutex> lock(m_inboxMutex);
                        if (m_inbox.empty())
                        {
                            // Cleared under the lock that showed the queue empty. Were it cleared
                            // after unlocking, an entry queued in between would see a turn still
                            // posted and wait unread until something else came.
                            m_turnPosted = false;
                            return;
                        }
                        inbound = std::move(m_inbox.front());
                        m_inbox.pop_front();
                    }
                    if (inbound.open)
                    {
                        // A state change takes one place of the batch but is not reported to
                        // HostedTook(), as it carries no bytes of the plug-in's.
                        Report(*inbound.open);
                        continue;
                    }
                    if (m_events != nullptr)
                    {
                        m_events->OnDataRecv(Utils::ByteArray(inbound.message));
                    }
                    // Called even when no transport is attached and the message was dropped: the
                    // client has to learn that these bytes no longer wait here.
                    SimClient::Instance().HostedTook(inbound.message.size());
                }
                // Reached only when the whole batch was used, with m_turnPosted still true. 40
                // waiting messages take turns of 16, 16 and 8, the third ending on the empty
                // queue; 32 take two full turns and a third that finds nothing.
                PostTurn();
            }

            static constexpr std::size_t c_inboxBatch = 16;
            iCore::MsgThread& m_thread;
            // Not owned. Null while no transport is attached; like m_usable and m_generation it is
            // used on the hosted thread only, hence without a lock.
            VdiCommon::ILowLevelTransportEvents* m_events = nullptr;
            bool m_usable = false;
            int m_generation = 0;
            // What the plug-in wrote and the hosted side has not read yet, and whether a turn of
            // reading is posted.
            std::mutex m_inboxMutex;
            std::deque<Inbound> m_inbox;
            bool m_turnPosted = false;
            // Atomic because the client's threads write it and the delivery callback reads it,
            // neither holding m_inboxMutex.
            std::atomic<bool> m_closing{false};
        };

        // The hosted side's channel transport: packets go to the plug-in through the client's
        // delivery thread, results come back as messages on the hosted thread.
        class ChannelEnd : public VdiCommon::ILowLevelTransport
        {
        public:
            // Attaches the session's listener for as long as this object lives. The destructor
            // attaches null whatever is attached by then, so one end has to be gone before the
            // next is made.
            ChannelEnd(std::shared_ptr<HostedLink> link, VdiCommon::ILowLevelTransportEvents& events)
                : m_link(std::move(link))
            {
                m_link->Attach(&events);
            }
            ~ChannelEnd() override { m_link->Attach(nullptr); }

            // Covers a channel that opened before this transport existed, for which no new
            // announcement would come. The state goes through the link's queue rather than
            // straight to Report(), so it keeps its place behind messages already waiting. A
            // channel that is still closed is announced later through the client's sink.
            void Start() override
            {
                if (SimClient::Instance().ChannelOpen())
                {
                    m_link->ChannelOpen(true);
                }
            }

            // Hands the client a copy of the packet and returns; the result comes later. The
            // generation is read here, on the hosted thread, and travels with the callback, which
            // itself touches only the captured link and not this object, as that may be gone by
            // then.
            void SendPacket(const Utils::ByteArray& packet, const VdiCommon::SendResFn& fn) override
            {
                const std::string bytes(reinterpret_cast<const char*>(packet.GetConstData()), packet.Size());
                const std::shared_ptr<HostedLink> link = m_link;
                const int generation = link->Generation();
                SimClient::Instance().DeliverToPlugin(bytes, [link, generation, fn](bool delivered) {
                    // The session gets no result at all for this packet, neither Ok nor
                    // RemoteNotReady. The queued close will end it, once what the plug-in wrote
                    // earlier has been read.
                    if (!delivered && link->Closing())
                    {
                        return;
                    }
                    link->Post([link, generation, fn, delivered]() {
                        // Checked on the hosted thread, where Attach() also runs, so the transport
                        // cannot change between the check and the call of fn.
                        if (link->Attached() && link->Generation() == generation)
                        {
                            fn(delivered ? VdiCommon::SendDataRes::Ok : VdiCommon::SendDataRes::RemoteNotReady);
                        }
                    });
                });
            }

        private:
            std::shared_ptr<HostedLink> m_link;
        };
    }  // namespace HostedDetail

    // The session's state (m_session, m_peer, the bulk sender, the benchmark caches) belongs to
    // the hosted thread and has no lock. What other threads ask for through Done(), Missing(),
    // Greeted() and Counters() is guarded by m_mutex. The mutex is not recursive, so nothing that
    // sends Data may be called while it is held: SendCounted() and Send() take it themselves.
    class HostedSide::Body : public MediaBridgeControl::IMbcTranspEvents, public PelionVdi::VirtChTunnel::IOwner
    {
    public:
        Body(iCore::MsgThread& thread, const HostedOptions& options)
            : m_thread(thread), m_options(options), m_log(OxLogV2::RootNode(), "Hosted")
        {
        }

        // Hosted thread.
        void Start()
        {
            m_link = std::make_shared<HostedDetail::HostedLink>(m_thread);
            // The client's sink holds the link weakly, so it does not prolong the link's life; a
            // message that comes after the link is gone is dropped by the failed lock().
            std::weak_ptr<HostedDetail::HostedLink> weak = m_link;
            SimClient::Instance().SetHostedSink(
                [weak](const std::string& message) {
                    if (const auto link = weak.lock())
                    {
                        link->FromPlugin(message);
                    }
                },
                [weak](bool open) {
                    if (const auto link = weak.lock())
                    {
                        link->ChannelOpen(open);
                    }
                });
            // The transport factory, unlike the sink, holds the link strongly, so every ChannelEnd
            // it makes shares this one queue and its generations.
            std::shared_ptr<HostedDetail::HostedLink> link = m_link;
            VdiCommon::MbcAdapterEnv env(m_thread, m_log, true, *this,
                                         [link](const VdiCommon::LlEnvToCreate& e) -> std::unique_ptr<VdiCommon::ILowLevelTransport> {
                                             return std::make_unique<HostedDetail::ChannelEnd>(link, e.m_events);
                                         });
            // Answers every lookup with no value.
            env.m_rawValueFn = [](const std::string&) { return boost::optional<std::string>(); };
            m_session = VdiCommon::CreateTransport(env);
        }

        void Stop()
        {
            // The sink goes first, so that no more input is handed over during the teardown. The
            // tunnel protocol goes before the session because its packets are sent through Send(),
            // which uses m_session.
            SimClient::Instance().ClearHostedSink();
            m_peer.reset();
            m_session.reset();
            m_link.reset();
        }

        // MediaBridgeControl::IMbcTranspEvents
        void OnStateChanged() override
        {
            // m_session is null until CreateTransport() has returned and again after Stop(); a
            // change reported then has no state to read.
            if (!m_session)
            {
                return;
            }
            const MediaBridgeControl::MbcTranspState state = m_session->GetState();
            const std::string name = state.state.ToString();
            if (state.state != MediaBridgeControl::TranspState::Connected)
            {
                // A link that ends answers no more requests for room.
                m_awaitingRoom = false;
                // A bulk send does not resume with the next session. It ends here, and only a new
                // SendFlood() or SendBurst() starts another.
                CutBulk("the session is " + name);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_counters.m_sessionState = name;
                if (state.state == MediaBridgeControl::TranspState::Connected)
                {
                    // Counts connections over the whole run, so a media host that was replaced
                    // once leaves 2 here.
                    ++m_counters.m_sessionConnects;
                }
            }
            Journal::Instance().Line("hosted session (server role): " + name);
            if (state.state == MediaBridgeControl::TranspState::Connected)
            {
                // A new session is a new media host (the plug-in starts one for each), which greets anew.
                m_greetedThisSession = false;
                // Each session gets its own protocol object, so nothing the former one had read
                // halfway can mix with the new media host's stream.
                m_peer = std::make_unique<PelionVdi::VirtChTunnel::VirtChProto>(true, m_log, *this);
                Journal::Instance().Check("session up over the channel", true);
            }
            else
            {
                m_peer.reset();
            }
        }

        // The answer to Pump()'s RequestSendRoom(). The flag must be cleared before Pump() runs,
        // or a Pump() that meets the high-water mark again would ask for no room and the bulk
        // would stall.
        void OnSendRoom() override
        {
            m_awaitingRoom = false;
            Pump();
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            // Also the state after a stream error: the rest of that session's data is dropped here
            // until a new connection makes a new m_peer.
            if (!m_peer)
            {
                return;
            }
            try
            {
                m_peer->PutData(data);
            }
            catch (const std::exception& e)
            {
                Journal::Instance().Check("tunnel stream from the media host", false, e.what());
                m_peer.reset();
            }
        }

        // PelionVdi::VirtChTunnel::IOwner
        void OnPacket(const MbProtocol::Packet& packet) override
        {
            if (const auto data = packet.As<PelionVdi::VirtChTunnel::Data>())
            {
                OnData(*data);
            }
            else if (const auto status = packet.As<PelionVdi::VirtChTunnel::RemoteSideStatus>())
            {
                OnRemoteStatus(status->m_connected);
            }
            else
            {
                Journal::Instance().Line("[hosted <- media host] unknown packet");
            }
        }

        void SendLastWords() { SendData(Scenario::c_idLastWords, Scenario::c_lastWords); }
        void SendBenchData(std::int64_t id, const std::string& text) { SendData(id, text); }

        // The table of echoes is set up before the first message leaves, since OnBulkData()
        // recognizes an echo by it. The window is filled in with the full count, though Pump()
        // does not consult it for a flood.
        void SendFlood(int count, std::size_t size)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_counters.m_floodCount = count;
                m_floodEchoSeen.assign(static_cast<std::size_t>(count), false);
                m_floodSize = size;
            }
            StartBulk(Bulk{true, count, size, count, 0});
        }

        // Sends up to a window of messages at once; from then on each acknowledgement that
        // OnBulkData() takes calls Pump() for more.
        void SendBurst()
        {
            const HostedBurst& b = m_options.m_burst;
            StartBulk(Bulk{false, b.m_count, b.m_size, b.m_window, 0});
        }

        bool Greeted() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_greeted;
        }

        // The tunnel protocol calls this with the finished packet. Whether the session took it is
        // left in m_lastSendTaken, where SendCounted() and SendBulkOne() read it after
        // m_peer->Send() has returned. m_packetsTaken counts the greeting's packets too, so it can
        // exceed m_dataTaken.
        void Send(const Utils::ByteArray& data) override
        {
            m_lastSendBytes = data.Size();
            m_lastSendTaken = m_session && m_session->SendData(data);
            if (m_lastSendTaken)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counters.m_packetsTaken;
            }
        }

        // The greeting is not asked for separately: the hosted texts whose echoes are needed here
        // go out only after it. The echo after the reconnection counts only when the options
        // include that step.
        bool Done() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_pageHello && m_pageBig && m_pageState && m_echoHello && m_echoBig &&
                   (!m_options.m_reconnectStep || m_echoAfterReconnect);
        }

        // Lists what is still outstanding, for a report. With only the two big payloads missing it
        // returns "page big payload (Data 2), echo of Data 502"; with nothing missing, an empty
        // string.
        std::string Missing() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string missing;
            auto add = [&missing](bool have, const char* what) {
                if (!have)
                {
                    missing += std::string(missing.empty() ? "" : ", ") + what;
                }
            };
            add(m_greeted, "RemoteSideStatus true from the media host");
            add(m_pageHello, "page hello (Data 1)");
            add(m_pageBig, "page big payload (Data 2)");
            add(m_pageState, "transport_state seen by the engine (Data 3)");
            add(m_echoHello, "echo of Data 501");
            add(m_echoBig, "echo of Data 502");
            if (m_options.m_reconnectStep)
            {
                add(m_echoAfterReconnect, "echo of Data 504 after the reconnection");
            }
            return missing;
        }

        // Returns a copy made under the lock, so the figures in it belong to one moment.
        HostedCounters Counters() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_counters;
        }

    private:
        // Answers a media host's greeting once per session. A status of false, or a repeated true,
        // is written to the journal and otherwise ignored.
        void OnRemoteStatus(bool connected)
        {
            Journal::Instance().Line(std::string("[hosted <- media host] RemoteSideStatus connected=") +
                                     (connected ? "true" : "false"));
            if (!connected || m_greetedThisSession)
            {
                return;
            }
            m_greetedThisSession = true;
            bool sendHello = false;
            bool sendBig = false;
            {
                // The two decisions are copied out under the lock and acted on after it, because
                // SendData() locks m_mutex itself.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_greeted = true;
                sendHello = !m_echoHello;
                sendBig = !m_echoBig;
            }
            PelionVdi::VirtChTunnel::RemoteSideStatus status;
            status.m_connected = true;
            Journal::Instance().Line("[hosted -> media host] RemoteSideStatus connected=true");
            m_peer->Send(status);
            // The benchmark and the burst bring their own Data and need only the greeting, so the
            // scenario's texts stay out of their streams.
            if (m_options.m_benchSink || m_options.m_burst.m_count > 0)
            {
                return;
            }
            // A media host that ended (a crash, a kill) before their echoes came back took them
            // along: the media host the plug-in starts in its place gets them again, as a hosted
            // application's state goes again to a remote side that comes back.
            if (sendHello)
            {
                SendData(Scenario::c_idHostedHello, Scenario::c_hostedHello);
            }
            if (sendBig)
            {
                SendData(Scenario::c_idHostedBig, Scenario::HostedBig());
            }
        }

        // Sorts each Data by purpose. The benchmark's sink sees it first and takes everything;
        // then the burst and flood counters get their turn; only what is left is written to the
        // journal and verified. Hence m_dataReceived counts all Data, while m_dataIn counts only
        // those of the scenario.
        void OnData(const PelionVdi::VirtChTunnel::Data& data)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counters.m_dataReceived;
            }
            std::string text;
            try
            {
                text = m_options.m_benchSink ? BenchPayloadOf(data)
                                             : HostedDetail::Text(PelionVdi::Common::DataToPayload(data, m_log));
            }
            catch (const std::exception& e)
            {
                // One unreadable payload fails its check and is dropped, while the session carries
                // on; compare OnRecvData(), where an error in the stream itself ends the reading.
                Journal::Instance().Check("payload of Data " + std::to_string(data.m_id) + " inflates", false, e.what());
                return;
            }
            if (m_options.m_benchSink)
            {
                // Called on the hosted thread with m_mutex free, so the sink may use Counters()
                // and the other queries.
                m_options.m_benchSink(data.m_id, text);
                return;
            }
            if (OnBulkData(data.m_id, text))
            {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counters.m_dataIn;
            }
            // A payload that travelled deflated has its bytes in m_binData; the journal then shows
            // the size before and after, as in "deflated 300 -> " followed by the text's preview.
            const std::string how = data.m_binData.Size() != 0
                                        ? " deflated " + std::to_string(data.m_binData.Size()) + " -> "
                                        : " ";
            Journal::Instance().Line("[hosted <- engine] Data id=" + std::to_string(data.m_id) + how + Preview(text));
            Verify(data.m_id, text);
        }

        // Matches a Data to its scenario step by id and compares its text. The lock is held
        // throughout, so replies are put into m_pendingSends and leave through FlushLater(). Each
        // flag takes the latest comparison's result: a repeated Data with a wrong text turns a
        // passed step back to false. An id that no branch knows is passed over without a check.
        void Verify(std::int64_t id, const std::string& text)
        {
            namespace Sc = Scenario;
            Journal& j = Journal::Instance();
            const std::string echo = Sc::c_echoPrefix;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (id == Sc::c_idPageHello)
            {
                m_pageHello = text == Sc::c_pageHello;
                j.Check("page \"send\" reached the hosted side as Data, same id and bytes (small)", m_pageHello,
                        Preview(text));
            }
            else if (id == Sc::c_idPageBig)
            {
                m_pageBig = text == Sc::PageBig();
                j.Check("page \"send\" reached the hosted side as Data, same id and bytes (4000 bytes)", m_pageBig,
                        Preview(text));
            }
            else if (id == Sc::c_idPageState)
            {
                // Only the prefix and two fields are compared, not the whole text, so the order of
                // the fields and any further ones do not matter.
                m_pageState = text.rfind(Sc::c_statePrefix, 0) == 0 &&
                              text.find("\"type\":\"transport_state\"") != std::string::npos &&
                              text.find("\"connected\":true") != std::string::npos;
                j.Check("engine saw \"transport_state\" connected", m_pageState, Preview(text, 160));
            }
            else if (id == Sc::c_idHostedHello + Sc::c_echoIdOffset)
            {
                m_echoHello = text == echo + Sc::c_hostedHello;
                j.Check("hosted Data reached the engine as \"recv\" with its id and bytes (small)", m_echoHello,
                        Preview(text));
                // The two echoes may come in either order, so both branches try; the one that
                // completes the pair triggers the request.
                MaybeAskReconnect();
            }
            else if (id == Sc::c_idHostedBig + Sc::c_echoIdOffset)
            {
                m_echoBig = text == echo + Sc::HostedBig();
                j.Check("hosted Data reached the engine as \"recv\" with its id and bytes (UTF-8, deflated)", m_echoBig,
                        Preview(text));
                MaybeAskReconnect();
            }
            else if (id == Sc::c_idPageReconnected && text == Sc::c_reconnected)
            {
                j.Check("engine reconnected within the grace period", true);
                // Shows the engine's new connection works in this direction too: its echo sets
                // m_echoAfterReconnect, which Done() waits for when the step is on.
                m_pendingSends.emplace_back(Sc::c_idAfterReconnect, Sc::c_afterReconnect);
            }
            else if (id == Sc::c_idAfterReconnect + Sc::c_echoIdOffset)
            {
                m_echoAfterReconnect = text == echo + Sc::c_afterReconnect;
                j.Check("hosted Data reached the engine after its reconnection", m_echoAfterReconnect, Preview(text));
            }
            FlushLater();
        }

        // Under m_mutex.
        void MaybeAskReconnect()
        {
            // m_askedReconnect keeps this to one request per run, even if the hosted texts were
            // sent again to a new media host and their echoes come twice.
            if (m_options.m_reconnectStep && m_echoHello && m_echoBig && !m_askedReconnect)
            {
                m_askedReconnect = true;
                m_pendingSends.emplace_back(Scenario::c_idReconnectCmd, Scenario::c_reconnectCmd);
            }
        }

        // Under m_mutex: sends go out after the check's lock is released, in a message of their own.
        void FlushLater()
        {
            if (m_pendingSends.empty())
            {
                return;
            }
            std::vector<std::pair<std::int64_t, std::string>> sends;
            // The swap empties the list while the lock is held, so a later Verify() cannot send
            // the same entries again. Capturing the bare this is enough, as HostedSide keeps
            // m_body until it has dropped the thread.
            sends.swap(m_pendingSends);
            iCore::MsgThreadFn(m_thread, [this, sends]() {
                for (const auto& s : sends)
                {
                    SendData(s.first, s.second);
                }
            });
        }

        // Sends one Data of the scenario or the benchmark, on the hosted thread and without
        // m_mutex held. Without a session the text is not kept for later, only noted in the
        // journal. m_dataOut counts each attempt outside the benchmark; m_dataTaken, raised in
        // SendCounted(), counts those the session accepted, so the difference is what it refused.
        void SendData(std::int64_t id, const std::string& text)
        {
            if (!m_peer)
            {
                Journal::Instance().Line("[hosted -> engine] Data id=" + std::to_string(id) + " not sent: no session");
                return;
            }
            if (m_options.m_benchSink)
            {
                SendCounted(BenchDataOf(id, text));
                return;
            }
            const PelionVdi::VirtChTunnel::Data data =
                PelionVdi::Common::PayloadToData(HostedDetail::Bytes(text), id, HostedDetail::c_hostedZipThreshold, m_log);
            const std::string how = data.m_binData.Size() != 0
                                        ? " deflated " + std::to_string(data.m_binData.Size()) + " <- "
                                        : " ";
            Journal::Instance().Line("[hosted -> engine] Data id=" + std::to_string(id) + how + Preview(text));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counters.m_dataOut;
            }
            SendCounted(data);
        }

        // A Data toward the media host, counted once the session took it.
        void SendCounted(const PelionVdi::VirtChTunnel::Data& data)
        {
            // Reset first, as the result comes back only through Send(): if m_peer->Send() never
            // got that far, the previous packet's success would be counted again.
            m_lastSendTaken = false;
            m_peer->Send(data);
            if (m_lastSendTaken)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_counters.m_dataTaken;
            }
        }

        // ---- Bulk sends, paced by the session's unsent bytes

        struct Bulk
        {
            // True for a flood, false for a burst. It decides the id range, whether the window
            // applies and which counters are raised.
            bool m_flood = true;
            int m_count = 0;
            std::size_t m_size = 0;
            // Messages sent and not yet acknowledged at most (the flood waits for none).
            int m_window = 0;
            // Index of the next message, from 0, and so also the number already tried. It lets
            // Pump() leave at any point and go on later where it stopped.
            int m_next = 0;
        };

        // Replaces whatever bulk was there and sends the first batch before returning.
        void StartBulk(const Bulk& bulk)
        {
            m_bulk = bulk;
            m_bulkStart = std::chrono::steady_clock::now();
            Pump();
        }

        // Sends until something makes it stop, then relies on being called again. It leaves when
        // the session is gone, when a burst's window is full, when too many bytes are unsent, or
        // when its batch is spent. An acknowledgement, OnSendRoom() or its own posted message
        // brings it back. Hosted thread only.
        void Pump()
        {
            m_pumpPosted = false;
            // A count of 0 skips the loop and goes straight to the report below, so an empty flood
            // is finished at once.
            for (int batch = 0; m_bulk && m_bulk->m_next < m_bulk->m_count; ++batch)
            {
                if (!m_peer || !m_session)
                {
                    CutBulk("no session");
                    return;
                }
                // With a window of 8, 12 messages sent and 4 acknowledged, 12 - 4 = 8 and it
                // waits; the fifth acknowledgement makes it 7 and one more message goes out.
                if (!m_bulk->m_flood && m_bulk->m_next - BurstAcked() >= m_bulk->m_window)
                {
                    return;  // an acknowledgement brings the next
                }
                const std::uint64_t unsent = m_session->UnsentBytes();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Taken before each message, including the look that finds the mark reached,
                    // so the peak reported covers the moment of stopping as well.
                    m_counters.m_maxUnsent = std::max(m_counters.m_maxUnsent, unsent);
                }
                if (unsent >= c_bulkHighWater)
                {
                    // Acknowledgements can call Pump() while the session is still full; the flag
                    // keeps them from making a second request and from counting the same wait
                    // twice.
                    if (!m_awaitingRoom)
                    {
                        // Set before the request is made, so that an OnSendRoom() arriving during
                        // the call is not overwritten afterwards and the flag left standing with
                        // no answer to come.
                        m_awaitingRoom = true;
                        {
                            std::lock_guard<std::mutex> lock(m_mutex);
                            ++m_counters.m_roomWaits;
                        }
                        // Asks to be called at the low-water mark, not the high one, so that
                        // sending resumes with space for a run of messages rather than for one at
                        // a time.
                        m_session->RequestSendRoom(c_bulkLowWater);
                    }
                    return;
                }
                // With no other limit in the way, 150 messages go out as 64, 64 and 22, each batch
                // in a message of its own. A bulk of exactly 64 ends through the loop's condition
                // and posts nothing.
                if (batch == HostedDetail::c_bulkBatch)
                {
                    if (!m_pumpPosted)
                    {
                        m_pumpPosted = true;
                        iCore::MsgThreadFn(m_thread, [this]() { Pump(); });
                    }
                    return;
                }
                SendBulkOne();
            }
            // Empty if there was no bulk to send, as when a late acknowledgement calls Pump().
            // Handed over does not mean answered: a burst's last messages may still await their
            // acknowledgements here.
            if (m_bulk)
            {
                const HostedCounters c = Counters();
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_bulkStart).count();
                Journal::Instance().Line(
                    std::string("[hosted -> engine] ") + (m_bulk->m_flood ? "flood" : "burst") + " of " +
                    std::to_string(m_bulk->m_count) + " Data x " + std::to_string(m_bulk->m_size) +
                    " B handed to the session in " + std::to_string(static_cast<long long>(ms)) + " ms; most unsent " +
                    std::to_string(c.m_maxUnsent) + " B, waited for room " + std::to_string(c.m_roomWaits) + " times" +
                    (m_bulk->m_flood ? "; " + std::to_string(c.m_floodRefused) + " refused" : std::string()));
                if (m_bulk->m_flood)
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_counters.m_floodFinished = true;
                }
                // Without this, each later call of Pump() would write the closing line again.
                m_bulk.reset();
            }
        }

        void SendBulkOne()
        {
            namespace Sc = Scenario;
            // The index moves on whether or not the session takes the message. A refused one is
            // not tried again, so its id is missing from what the engine receives.
            const std::int64_t id = (m_bulk->m_flood ? Sc::c_idFloodFirst : Sc::c_idBurstFirst) + m_bulk->m_next++;
            const PelionVdi::VirtChTunnel::Data data = PelionVdi::Common::PayloadToData(
                HostedDetail::Bytes(Sc::NumberedText(id, m_bulk->m_size)), id, HostedDetail::c_hostedZipThreshold, m_log);
            m_lastSendBytes = 0;
            SendCounted(data);
            std::lock_guard<std::mutex> lock(m_mutex);
            // A burst's message counts as sent even when refused, while a flood keeps the two
            // apart: m_floodHanded and m_floodRefused together give the messages tried.
            // m_floodBytes adds up the size of the tunnel packets, after any deflating, not the
            // size of the texts.
            if (!m_bulk->m_flood)
            {
                ++m_counters.m_burstSent;
            }
            else if (m_lastSendTaken)
            {
                ++m_counters.m_floodHanded;
                m_counters.m_floodBytes += m_lastSendBytes;
            }
            else
            {
                ++m_counters.m_floodRefused;
            }
        }

        // The sender stops for good (the session ended); a flood counts as cut short.
        void CutBulk(const std::string& why)
        {
            // Usual when the session changes state with no bulk under way, since OnStateChanged()
            // calls this for each state other than Connected.
            if (!m_bulk)
            {
                return;
            }
            Journal::Instance().Line(std::string("[hosted -> engine] ") + (m_bulk->m_flood ? "flood" : "burst") +
                                     " cut short after " + std::to_string(m_bulk->m_next) + " of " +
                                     std::to_string(m_bulk->m_count) + " Data: " + why);
            if (m_bulk->m_flood)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Set for a cut flood as well, so that waiting for the end of the flood does not
                // last forever; m_floodCut tells the two endings apart.
                m_counters.m_floodFinished = true;
                m_counters.m_floodCut = true;
            }
            m_bulk.reset();
        }

        int BurstAcked() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_counters.m_burstAcked;
        }

        // A burst's message or acknowledgement, or a flood's echo: counted and checked here, not
        // written to the journal one by one. False for any other Data.
        bool OnBulkData(std::int64_t id, const std::string& text)
        {
            namespace Sc = Scenario;
            const HostedBurst& b = m_options.m_burst;
            // The range excludes its end: a burst of 100 covers the first id up to the first plus
            // 99. With a count of 0 no id is taken for a burst's.
            if (b.m_count > 0 && id >= Sc::c_idBurstFirst && id < Sc::c_idBurstFirst + b.m_count)
            {
                if (b.m_fromEngine)
                {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        // The id due follows from how many have arrived, good or bad. If the
                        // second message is lost, the third comes when the second was due and is
                        // bad, and so is every one after it, shifted by one.
                        const std::int64_t due = Sc::c_idBurstFirst + m_counters.m_burstReceived++;
                        if (id != due)
                        {
                            BurstBad("Data " + std::to_string(id) + " when " + std::to_string(due) + " was due");
                        }
                        else if (text != Sc::NumberedText(id, b.m_size))
                        {
                            BurstBad("Data " + std::to_string(id) + " differs: " + Preview(text));
                        }
                        else
                        {
                            ++m_counters.m_burstGood;
                        }
                    }
                    // A bad message is answered too, under the id it came with. The lock is
                    // released by now, as SendCounted() needs it.
                    if (m_peer)
                    {
                        // Both cases of the conditional yield a temporary, a copy of text or the
                        // fixed acknowledgement, and the reference keeps it alive to the end of
                        // this block.
                        const std::string& ack = b.m_echo ? text : std::string(Sc::c_burstAck);
                        SendCounted(PelionVdi::Common::PayloadToData(HostedDetail::Bytes(ack), id,
                                                                     HostedDetail::c_hostedZipThreshold, m_log));
                    }
                }
                else
                {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        // Here the id due moves on only with a right acknowledgement, so a wrong
                        // or early one does not open the window further.
                        const std::int64_t due = Sc::c_idBurstFirst + m_counters.m_burstAcked;
                        if (id != due || text != Sc::c_burstAck)
                        {
                            BurstBad("acknowledgement " + std::to_string(id) + " when " + std::to_string(due) +
                                     " was due: " + Preview(text));
                        }
                        else
                        {
                            ++m_counters.m_burstAcked;
                        }
                    }
                    Pump();
                }
                return true;
            }
            // The flood's echoes. Before any flood m_floodEchoSeen is empty, so the range holds no
            // id and the Data goes on to Verify(); so does a text in the range that lacks the
            // echo's prefix. After a flood of 1000, offsets 0 to 999 from firstEcho are accepted.
            const std::int64_t firstEcho = Sc::c_idFloodFirst + Sc::c_echoIdOffset;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (id < firstEcho || id >= firstEcho + static_cast<std::int64_t>(m_floodEchoSeen.size()) ||
                text.rfind(Sc::c_echoPrefix, 0) != 0)
            {
                return false;
            }
            const auto at = static_cast<std::size_t>(id - firstEcho);
            const std::int64_t floodId = Sc::c_idFloodFirst + static_cast<std::int64_t>(at);
            // A second echo of the same message is bad even if its text is right, so m_floodEchoed
            // cannot exceed the number of messages in the flood.
            if (m_floodEchoSeen[at] || text != Sc::c_echoPrefix + Sc::NumberedText(floodId, m_floodSize))
            {
                ++m_counters.m_floodEchoBad;
            }
            else
            {
                m_floodEchoSeen[at] = true;
                ++m_counters.m_floodEchoed;
            }
            return true;
        }

        // Under m_mutex.
        void BurstBad(const std::string& why)
        {
            // Later faults often follow from the first, so only the first one's description is
            // kept, while all are counted.
            if (m_counters.m_burstBad++ == 0)
            {
                m_counters.m_burstFirstBad = why;
            }
        }

        // The benchmark's few texts are packed and unpacked once each: the hosted side is not what
        // the benchmark measures, and its thread must not be what limits the chain's rate. A
        // remembered unpacking is that of the very same bytes, so the echo's check stays exact.
        PelionVdi::VirtChTunnel::Data BenchDataOf(std::int64_t id, const std::string& text)
        {
            auto it = m_benchPacked.find(text);
            if (it == m_benchPacked.end())
            {
                // Packed with id 0, since the remembered form serves every send of this text; the
                // copy made below gets the id of the send at hand.
                const PelionVdi::VirtChTunnel::Data packed = PelionVdi::Common::PayloadToData(
                    HostedDetail::Bytes(text), 0, HostedDetail::c_hostedZipThreshold, m_log);
                if (m_benchPacked.size() >= HostedDetail::c_benchCacheEntries)
                {
                    // The whole cache is dropped rather than one entry. It happens before the new
                    // entry goes in, so the iterator used afterwards stays valid.
                    m_benchPacked.clear();
                }
                it = m_benchPacked.emplace(text, packed).first;
            }
            PelionVdi::VirtChTunnel::Data data = it->second;
            data.m_id = id;
            return data;
        }

        std::string BenchPayloadOf(const PelionVdi::VirtChTunnel::Data& data)
        {
            // Only a deflated payload is worth remembering; a plain or empty one is converted
            // directly.
            if (!data.m_strData.empty() || data.m_binData.IsEmpty())
            {
                return HostedDetail::Text(PelionVdi::Common::DataToPayload(data, m_log));
            }
            // The packed bytes are the key, without the id, so echoes of one text under many ids
            // share an entry as long as they were deflated alike.
            const std::string packed(reinterpret_cast<const char*>(data.m_binData.GetConstData()), data.m_binData.Size());
            auto it = m_benchUnpacked.find(packed);
            if (it == m_benchUnpacked.end())
            {
                std::string text = HostedDetail::Text(PelionVdi::Common::DataToPayload(data, m_log));
                if (m_benchUnpacked.size() >= HostedDetail::c_benchCacheEntries)
                {
                    m_benchUnpacked.clear();
                }
                it = m_benchUnpacked.emplace(packed, std::move(text)).first;
            }
            return it->second;
        }

        iCore::MsgThread& m_thread;
        const HostedOptions m_options;
        OxLogV2::Log m_log;
        std::shared_ptr<HostedDetail::HostedLink> m_link;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_session;
        // Null whenever no session is connected, and after a stream error until the next
        // connection; senders test it first.
        std::unique_ptr<PelionVdi::VirtChTunnel::VirtChProto> m_peer;
        // The last tunnel packet handed to the session: its size, and whether the session took it.
        std::size_t m_lastSendBytes = 0;
        bool m_lastSendTaken = false;
        // The bulk sender (hosted thread only).
        std::optional<Bulk> m_bulk;
        std::chrono::steady_clock::time_point m_bulkStart;
        // True from a RequestSendRoom() until its answer or the end of the session.
        bool m_awaitingRoom = false;
        bool m_pumpPosted = false;

        // Guards the members from here through m_floodSize, except m_greetedThisSession. The two
        // benchmark caches after them are used on the hosted thread only and need no lock.
        mutable std::mutex m_mutex;
        HostedCounters m_counters;
        bool m_greeted = false;
        // Hosted thread only: this session's media host has greeted and been answered.
        bool m_greetedThisSession = false;
        bool m_pageHello = false;
        bool m_pageBig = false;
        bool m_pageState = false;
        bool m_echoHello = false;
        bool m_echoBig = false;
        bool m_askedReconnect = false;
        bool m_echoAfterReconnect = false;
        // Replies decided on in Verify(), by id and text, until FlushLater() takes them in that
        // same call.
        std::vector<std::pair<std::int64_t, std::string>> m_pendingSends;
        // The flood's echoes seen, by the flood's index, and the size of its texts.
        std::vector<bool> m_floodEchoSeen;
        std::size_t m_floodSize = 0;
        std::unordered_map<std::string, PelionVdi::VirtChTunnel::Data> m_benchPacked;
        std::unordered_map<std::string, std::string> m_benchUnpacked;
    };

    HostedSide::HostedSide(const HostedOptions& options)
        : m_thread(std::make_unique<iCore::MsgThread>("Hosted", Platform::Thread::NormalPriority, true, true, 0))
    {
        m_body = std::make_shared<Body>(*m_thread, options);
        std::shared_ptr<Body> body = m_body;
        // Waits until Start() has run, so the client's sink is in place when the constructor
        // returns. An exception from the hosted thread's creation or from this call leaves the
        // constructor.
        iCore::MsgThreadFnBlocked(*m_thread, [body]() { body->Start(); });
    }

    HostedSide::~HostedSide()
    {
        Stop();
    }

    bool HostedSide::Done() const
    {
        return m_body && m_body->Done();
    }

    std::string HostedSide::Missing() const
    {
        return m_body ? m_body->Missing() : std::string();
    }

    // Like the other sending methods, returns before anything is sent and is meant for the time
    // before Stop(), which drops m_thread. The lambda's own reference keeps Body alive until the
    // message has run.
    void HostedSide::SendLastWords()
    {
        std::shared_ptr<Body> body = m_body;
        iCore::MsgThreadFn(*m_thread, [body]() { body->SendLastWords(); });
    }

    bool HostedSide::Greeted() const
    {
        return m_body && m_body->Greeted();
    }

    void HostedSide::SendBenchData(std::int64_t id, std::string text)
    {
        std::shared_ptr<Body> body = m_body;
        // The text moves into the message, so a large payload is not copied on the caller's side
        // just to change threads.
        iCore::MsgThreadFn(*m_thread, [body, id, text = std::move(text)]() { body->SendBenchData(id, text); });
    }

    void HostedSide::SendFlood(int count, std::size_t size)
    {
        std::shared_ptr<Body> body = m_body;
        iCore::MsgThreadFn(*m_thread, [body, count, size]() { body->SendFlood(count, size); });
    }

    void HostedSide::SendBurst()
    {
        std::shared_ptr<Body> body = m_body;
        iCore::MsgThreadFn(*m_thread, [body]() { body->SendBurst(); });
    }

    // Still answers after Stop(), with the final figures, because Stop() ends the thread but keeps
    // m_body.
    HostedCounters HostedSide::Counters() const
    {
        return m_body ? m_body->Counters() : HostedCounters();
    }

    // May be called again, as the destructor does after an explicit Stop(): without a thread there
    // is nothing left to do.
    void HostedSide::Stop()
    {
        if (!m_thread)
        {
            return;
        }
        std::shared_ptr<Body> body = m_body;
        try
        {
            // The session is taken down on the thread it lives on, and the call waits for that,
            // since the thread is dropped right after. An exception, as when the thread has
            // already ended, does not keep the rest of the shutdown from happening.
            iCore::MsgThreadFnBlocked(*m_thread, [body]() { body->Stop(); });
        }
        catch (const std::exception&)
        {
        }
        m_thread.reset();
    }
}  // namespace Sim
