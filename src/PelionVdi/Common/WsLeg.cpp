/*
 * Joins a WebSocket transport to its owner on one message thread, turning transport events into
 * state changes and parsed messages, and outgoing messages into texts. Received text goes from
 * OnTranspEv through ParseData and RecvMsg to Deliver, either at once or through a bounded queue
 * that spaces deliveries by a configured delay. Outgoing text comes back from the protocol object
 * into TranspSend, which sends it at once or holds it until its own due time. The protocol object
 * is made on connecting and kept through a disconnect, until the next connection replaces it. Both
 * queues are driven by one-at-a-time timers, whose armed flags must match the timers' real state.
 */
#include "PelionVdi/Common/WsLeg.h"

#include <algorithm>
#include <typeinfo>

#include <boost/optional.hpp>

#include "Platform/PlatformTypeName.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgTimer.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            // How much of a refused text goes into the error report (the log line and the "error"
            // sent back): the engine's text may be megabytes long, and it is echoed only to show
            // which text was meant.
            constexpr std::size_t c_quotedTextChars = 1000;

            // The text's first c_quotedTextChars characters, and its length in characters when it
            // is longer; only that much of it is decoded.
            std::wstring QuoteText(const Utils::ByteArray& text)
            {
                // An empty text gives null for both ends, so the loop below doesn't run and the
                // whole (empty) text is decoded.
                const char* const begin = text.IsEmpty() ? nullptr : reinterpret_cast<const char*>(text.GetConstData());
                const char* const end = begin + text.Size();
                const char* cut = nullptr;
                std::size_t chars = 0;
                for (const char* p = begin; p < end; ++p)
                {
                    // UTF-8 tail bytes have 10 as their top two bits. Counting only the other
                    // bytes counts characters, and the cut can never fall inside one.
                    if ((static_cast<unsigned char>(*p) & 0xC0) == 0x80)
                    {
                        continue;  // a tail byte of the character before
                    }
                    // The cut is the first byte of character 1001, and the loop runs on to get the
                    // full count. For 1500 ASCII letters the cut is at offset 1000 and the result
                    // ends in "... (1500 characters)"; a text of exactly 1000 characters is quoted
                    // whole.
                    if (++chars == c_quotedTextChars + 1)
                    {
                        cut = p;
                    }
                }
                if (cut == nullptr)
                {
                    return Utils::Utf8BytesToWstring(text);
                }
                return Utils::Utf8ToWstring(std::string(begin, cut)) + L"... (" + std::to_wstring(chars) + L" characters)";
            }

            // Bytes a received message makes the receive queue hold.
            std::size_t QueuedBytes(const Ws2VirtCh::Message& msg)
            {
                // Only a MsgSend has a weight, its data plus its method name: 300 bytes of data
                // with a 4-byte method weigh 304. Other messages weigh 0, so they add nothing
                // toward the queue's byte limit.
                const std::shared_ptr<const Ws2VirtCh::MsgSend> send = msg.As<Ws2VirtCh::MsgSend>();
                return send ? send->m_data.Size() + send->m_method.size() : 0;
            }

            // The texts refused before they are taken; the reasons are the relay's end record's words.
            constexpr DropKind c_wsLegNotAMessage{false, "texts from the engine", "not a message"};
            constexpr DropKind c_wsLegRxQueueFull{false, "texts from the engine",
                                                  "the receive queue is full"};

            int MsUntil(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now)
            {
                // Rounded up, since a timer that fires a fraction early would find its item not
                // yet due: 0.2 ms left gives 1. A due time already past also gives 1, never zero
                // or a negative wait.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
                return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left, 1));
            }
        }  // namespace

        std::wstring IWsLegEvents::StateInfo::ToString() const
        {
            // Widened char by char without decoding, which is right only while state names are
            // plain ASCII.
            const std::string name = m_state.ToString();
            std::wstring out(name.begin(), name.end());
            if (!m_info.empty())
            {
                out += L"('" + m_info + L"')";
            }
            return out;
        }

        // Only the two delays come from the configuration; the queue limits keep the defaults of
        // WsLegSettings.
        WsLegSettings WsLegSettings::FromConfig(const CfgParams& cfg)
        {
            WsLegSettings settings;
            settings.m_txDelayMs = cfg.m_pelVdiWsTxDelayMs;
            settings.m_rxDelayMs = cfg.m_PelVdiWsRxDelayMs;
            return settings;
        }

        WsLeg::WsLeg(const OxLogV2::Log& parentLog, IWsLegEvents& events, IWsTransp& transp,
                     const WsLegSettings& settings)
            : m_log(parentLog, "WsLeg"), m_events(events), m_transp(transp), m_settings(settings),
              m_notAMessage(m_log, c_wsLegNotAMessage), m_rxQueueFull(m_log, c_wsLegRxQueueFull),
              m_lastRx(std::chrono::steady_clock::now()),
              m_rxQueue(Utils::QueueLimits{settings.m_maxRxQueued, settings.m_maxRxQueuedBytes}),
              m_rxTimer(std::make_unique<iCore::MsgTimerEx>(getMsgThread())),
              m_txTimer(std::make_unique<iCore::MsgTimerEx>(getMsgThread()))
        {
            // Subscribed in the body, when the queues and timers that the event handlers use
            // already exist.
            m_subscription = m_transp.Subscribe([this](const IWsTransp::Event& ev) { OnTranspEv(ev); });
            // Behind the owner's own construction, so the owner is complete when it hears of an
            // engine that connected before the leg existed.
            PutFunctor([this]() { TranspPoll(); });
        }

        // The subscription goes first so that no event can refill the queues, then the timers,
        // whose callbacks use the queues and the protocol object. Whatever still waits in either
        // queue is dropped, not sent or delivered.
        WsLeg::~WsLeg()
        {
            CheckContext();
            m_notAMessage.Finish();
            m_rxQueueFull.Finish();
            m_subscription.reset();
            m_txTimer.reset();
            m_rxTimer.reset();
            m_txQueue.clear();
            m_rxQueue.Clear();
            m_proto.reset();
        }

        bool WsLeg::TranspConnected() const { return m_transp.Connected(); }

        std::vector<WsLeg::NotTakenCount> WsLeg::NotTaken()
        {
            CheckContext();
            m_notAMessage.Finish();
            m_rxQueueFull.Finish();
            return {{m_notAMessage.Kind().reason, m_notAMessage.Count()},
                    {m_rxQueueFull.Kind().reason, m_rxQueueFull.Count()}};
        }

        void WsLeg::OnTranspEv(const IWsTransp::Event& ev)
        {
            // Every kind of event handled here: a new one fails to compile until it is.
            struct Visitor : boost::static_visitor<void>
            {
                WsLeg& leg;
                explicit Visitor(WsLeg& owner) : leg(owner) {}
                void operator()(const IWsTransp::EvState& state) const
                {
                    if (state.connected)
                    {
                        leg.OnConnected();
                        return;
                    }
                    // The delayed texts go before the owner is told, so it hears of the disconnect
                    // with none of them left. Received messages still in their queue are kept and
                    // delivered at their time.
                    leg.ClearTxQueue("disconnected");
                    leg.NotifyStateChanged(IWsLegEvents::State::Disconnected, std::wstring());
                }
                void operator()(const IWsTransp::EvData& data) const { leg.ParseData(data.text); }
                void operator()(const IWsTransp::EvError& error) const
                {
                    // A transport error reaches the owner as Disconnected, told apart from a plain
                    // disconnect only by its info text.
                    leg.ClearTxQueue("transport error");
                    leg.NotifyStateChanged(IWsLegEvents::State::Disconnected, L"WebSocket error: " + error.text);
                }
                void operator()(const IWsTransp::EvStartListening&) const
                {
                    leg.m_log.Add(OxLogV2::g_info, "Unhandled WS transp event: {}",
                                  Platform::FormatTypeidName(typeid(IWsTransp::EvStartListening).name()));
                }
                void operator()(const IWsTransp::EvSendRoom&) const { leg.m_events.WsOnSendRoom(); }
            };
            boost::apply_visitor(Visitor(*this), ev);
        }

        void WsLeg::TranspPoll()
        {
            // A connection reported since construction has been handled already.
            if (!m_proto && m_transp.Connected())
            {
                OnConnected();
            }
        }

        void WsLeg::OnConnected()
        {
            // Allows one more error reply: the limit is per connection, not per leg.
            m_errorSent = false;
            // Texts produced for the previous connection must not reach this one.
            ClearTxQueue("new connection");
            NotifyStateChanged(IWsLegEvents::State::Connected, std::wstring());
        }

        void WsLeg::NotifyStateChanged(IWsLegEvents::State state, const std::wstring& info)
        {
            // The protocol object is replaced before the owner is called, so the owner can already
            // send from inside WsOnStateChanged. For other states it is left alone, and TranspPoll
            // relies on that: a non-null one means a connection was already handled.
            if (state == IWsLegEvents::State::Connected)
            {
                // The old object first: the new one takes the same log node names.
                m_proto.reset();
                m_proto = std::make_unique<Ws2VirtCh::Protocol>(
                    m_log, [this](const Utils::ByteArray& text, bool counted) { TranspSend(text, counted); });
            }
            const IWsLegEvents::StateInfo stateInfo(state, info);
            m_log.Add(OxLogV2::g_info, L"State changed: {}", stateInfo.ToString());
            m_events.WsOnStateChanged(stateInfo);
        }

        void WsLeg::ParseData(const Utils::ByteArray& text)
        {
            // Empty only until the first connection is handled.
            if (!m_proto)
            {
                m_log.Add(OxLogV2::g_warning, "proto is empty");
                return;
            }
            // Declared outside the try so that RecvMsg runs after it: an exception from handling a
            // message is then not counted as a text that failed to parse.
            boost::optional<Ws2VirtCh::Message> msg;
            try
            {
                // The engine's text, not our error: no stack trace is taken for its exception, and
                // the exception hook leaves it to the tally below.
                const RUV::PeerInputScope peerInput;
                msg = m_proto->ParseMessage(text);
            }
            catch (const std::exception& e)
            {
                // The engine hears its text and the reason, once per connection; the log has it in
                // the tally's records.
                const std::wstring reply = L"Failed to parse msg:\n'" + QuoteText(text) + L"'\nException: " +
                                           Utils::ExceptionText(e);
                m_notAMessage.Drop(text.Size(), [&reply]() { return Utils::WstringToUtf8(reply); });
                if (!m_errorSent)
                {
                    // Set before sending, so that a Send that throws doesn't lead to a second
                    // attempt for the next bad text.
                    m_errorSent = true;
                    m_proto->Send(Ws2VirtCh::MsgError(Ws2VirtCh::ErrKind::bad_msg_format, reply, boost::none));
                }
                // Unlike the reply, this goes to the owner for every text that fails to parse. It
                // bypasses NotifyStateChanged because the connection goes on: the protocol object
                // and the queued texts stay as they are.
                m_events.WsOnStateChanged(IWsLegEvents::StateInfo(IWsLegEvents::State::ProtoErr, reply));
                return;
            }
            m_notAMessage.Pass();
            RecvMsg(*msg);
        }

        void WsLeg::RecvMsg(const Ws2VirtCh::Message& msg)
        {
            // Without a delay the queue and its limits are not used at all, and the owner is
            // called from inside the transport's event.
            if (m_settings.m_rxDelayMs < 1)
            {
                Deliver(msg);
                return;
            }
            // A copy is queued, because RefuseRx still needs the message when the queue won't take
            // it.
            if (!m_rxQueue.TryPush(Ws2VirtCh::Message(msg), QueuedBytes(msg)))
            {
                RefuseRx(msg);
                return;
            }
            m_rxQueueFull.Pass();
            ProcessRxQueue();
        }

        // Delivers at most one message per delay, counted from the end of the previous delivery.
        // With a delay of 50 ms, the last one ended at 100 and messages arriving at 110 and 120,
        // the first waits 40 ms and goes at 150; if handling it takes 5 ms, the second goes at
        // 205.
        void WsLeg::ProcessRxQueue()
        {
            RUV_ASSERT_MSG(m_settings.m_rxDelayMs > 0, "m_rxDelayMs > 0");
            // While a wait is armed, new messages just stay queued behind it; its callback comes
            // back here for them.
            if (m_rxQueue.Empty() || m_rxArmed)
            {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto due = m_lastRx + std::chrono::milliseconds(m_settings.m_rxDelayMs);
            if (now < due)
            {
                m_rxArmed = true;
                m_rxTimer->Start(
                    [this]() {
                        // Cleared first, or the call below would return at once and the queue
                        // would stall.
                        m_rxArmed = false;
                        ProcessRxQueue();
                    },
                    MsUntil(due, now), false);
                return;
            }
            // The message is out of the queue before the owner sees it, so a call back into the
            // leg can't deliver it twice.
            Deliver(m_rxQueue.Pop());
            // The spacing counts from the end of a delivery.
            m_lastRx = std::chrono::steady_clock::now();
            // With the time just reset, this call normally only arms the timer for the next
            // message, or returns if none is left.
            ProcessRxQueue();
        }

        void WsLeg::Deliver(const Ws2VirtCh::Message& msg)
        {
            // Both receive paths, at once and from the queue, end here.
            try
            {
                // A std::exception from the owner costs only this message: it is logged, and the
                // queue goes on with the next one after the usual delay.
                m_events.WsOnData(msg);
            }
            catch (const std::exception& e)
            {
                m_log.Add(OxLogV2::g_error, L"Failed to handle msg {}: {}", msg.Info(), Utils::ExceptionInfo(e).ToString());
            }
        }

        void WsLeg::RefuseRx(const Ws2VirtCh::Message& msg)
        {
            m_rxQueueFull.Drop(QueuedBytes(msg), [this, &msg]() {
                return "the queue holds " + std::to_string(m_rxQueue.Count()) + " messages, " +
                       std::to_string(m_rxQueue.Size()) + " bytes: " + msg.Info() + " dropped";
            });
            const std::shared_ptr<const Ws2VirtCh::MsgSend> send = msg.As<Ws2VirtCh::MsgSend>();
            // Only a MsgSend is answered, with its own id so that the engine can tell which
            // request was refused; other messages are just counted as dropped.
            if (send && m_proto)
            {
                m_proto->Send(Ws2VirtCh::MsgError(Ws2VirtCh::ErrKind::bad_state_for_send, L"receive queue is full",
                                                  send->m_id));
            }
        }

        void WsLeg::TranspSend(const Utils::ByteArray& text, bool counted)
        {
            const int delay = m_settings.m_txDelayMs;
            // Sent directly only when nothing waits, so that a text can't overtake earlier ones.
            if (delay < 1 && m_txQueue.empty())
            {
                m_transp.Send(text, counted);
                return;
            }
            // With a limit of 3 and three texts waiting, a fourth sends the first at once and
            // takes the freed place, so the queue stays at 3.
            if (m_txQueue.size() >= m_settings.m_maxTxQueued)
            {
                // Nothing is lost and the order stays: the oldest text goes out before its time.
                m_log.Add(OxLogV2::g_warning, "{} texts wait for their delay: the oldest goes out early",
                          m_txQueue.size());
                m_transp.Send(m_txQueue.front().text, m_txQueue.front().counted);
                m_txQueue.pop_front();
            }
            const auto now = std::chrono::steady_clock::now();
            // The same delay is added to each text, so due times never decrease along the queue
            // and looking at its front is enough.
            m_txQueue.push_back(TxItem{text, counted, now + std::chrono::milliseconds(std::max(delay, 0))});
            ArmTxTimer(now);
        }

        // Sends what is due and waits again for the rest. With a delay of 20 ms and texts queued
        // at 0 and 5, the timer fires at 20, sends the first, and is armed for 5 ms more.
        void WsLeg::ProcessTxQueue()
        {
            const auto now = std::chrono::steady_clock::now();
            while (!m_txQueue.empty() && m_txQueue.front().due <= now)
            {
                // Taken off the queue before sending, so that a call back into the leg during Send
                // finds the queue consistent.
                const TxItem item = std::move(m_txQueue.front());
                m_txQueue.pop_front();
                m_transp.Send(item.text, item.counted);
            }
            if (!m_txQueue.empty())
            {
                ArmTxTimer(now);
            }
        }

        void WsLeg::ArmTxTimer(std::chrono::steady_clock::time_point now)
        {
            // One timer serves the whole queue. If the text it was armed for went out early, it
            // still fires at that time, finds nothing due, and is armed again for the new front.
            if (m_txArmed)
            {
                return;
            }
            m_txArmed = true;
            m_txTimer->Start(
                [this]() {
                    m_txArmed = false;
                    ProcessTxQueue();
                },
                MsUntil(m_txQueue.front().due, now), false);
        }

        void WsLeg::ClearTxQueue(const char* why)
        {
            if (!m_txQueue.empty())
            {
                m_log.Add(OxLogV2::g_info, "{} delayed texts dropped: {}", m_txQueue.size(), why);
                m_txQueue.clear();
            }
            // The timer and its flag are reset together, even with an empty queue: a flag left set
            // after the stop would keep ArmTxTimer from ever starting the timer again.
            m_txTimer->Stop();
            m_txArmed = false;
        }
    }  // namespace Common
}  // namespace PelionVdi
