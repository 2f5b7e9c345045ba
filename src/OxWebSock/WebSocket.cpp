/*
 * Runs each connection as two halves joined by posted calls: WebSockImpl drives the Qt socket on
 * the WebSocket thread, and WebSocketBody serves the user on the user's message thread.
 * SockWrapper queues Qt's signals, WebSockImpl takes them from there and posts them to the body,
 * which calls the event handlers; sends go the opposite way. Two shared backlogs carry the flow
 * control: a full receive backlog stops the reading, and the send backlog counts bytes posted and
 * bytes in the socket. The body gets its reference and both backlogs with OnCreation.
 */
#include "OxWebSock/WebSocket.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <QAbstractSocket>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include "OxWebSock/WsIncomingLimits.h"
#include "OxWebSock/details/SockWrapper.h"
#include "OxWebSock/details/ThreadApi.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "iCore/MsgObject.h"

namespace OxWebSock
{
    namespace
    {
        // Quiet lines of certificate errors that a client was told to ignore silently.
        const OxLogV2::Tag g_quietSslTag("tag", OxLogV2::KnownLogLevel::User);

        // What Qt may still take from the kernel for a socket whose reading stopped.
        constexpr qint64 c_stoppedReadBufferBytes = 64 * 1024;

        // The reasons Qt's frame reader closes a connection with when the peer's bytes break a
        // limit or the protocol (1002, 1007, 1009): such a close is ours, not the peer's. Qt gives
        // no other sign of who began a close, so a peer whose own close frame has one of these
        // reasons word for word is taken for us. Prefixes, for the reasons that carry a value.
        const char* const c_qtReaderCloseReasons[] = {
            "Received message is too big.",
            "Maximum framesize exceeded.",
            "Invalid UTF-8 code encountered.",
            "Header is too large.",
            "Highest bit of payload length is not 0.",
            "Control frame is larger than 125 bytes",
            "Control frames cannot be fragmented",
            "Used reserved opcode",
            "Invalid opcode detected: ",
            "Received Continuation frame, while there is nothing to continue.",
            "All data frames after the initial data frame must have opcode 0 (continuation).",
            "Payload of close frame is too small.",
            "Invalid close code ",
        };

        // The words of our close for a message above the limits; IsOverLimitClose looks for them.
        const wchar_t* const c_overLimitClose = L"closed by us with 1009 (";

        // Matches by prefix, so "Invalid close code " hits whatever number follows. An empty
        // reason, as many plain closes have, matches nothing and counts as the peer's.
        bool IsQtReaderClose(const QString& reason)
        {
            for (const char* known : c_qtReaderCloseReasons)
            {
                if (reason.startsWith(QLatin1String(known)))
                {
                    return true;
                }
            }
            return false;
        }

        // Joins the two enums by spelling, not by number: Qt's value becomes its key name, and
        // WsErrorType is looked up by that name. A value without a name and a name that
        // WsErrorType lacks both end as UnknownSocketError.
        WsErrorType ErrorKindOf(QAbstractSocket::SocketError code)
        {
            WsErrorType kind(WsErrorType::UnknownSocketError);
            const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(code);
            if (name != nullptr && !kind.FromString(name, false))
            {
                kind = WsErrorType(WsErrorType::UnknownSocketError);
            }
            return kind;
        }

        // The Qt side of one connection, on the WebSocket thread.
        class WebSockImpl : public QObject, public details::IWebSock
        {
        public:
            // A client.
            WebSockImpl(const details::WebSockOwnerRef& owner, const WebSockOptions& options,
                        details::IParentApi& parent)
                : m_log("QSock"), m_owner(owner), m_parent(parent),
                  m_sock(std::make_unique<details::SockWrapper>(nullptr)), m_options(options)
            {
                // Subscribed before the open below, so that events raised while connecting, even
                // from inside open itself, find their handler.
                m_sock->Subscribe([this]() { OnSockEvent(); });
                m_sock->SubscribeWrites([this]() { CheckRoom(); });
                WatchClose();
                ++m_parent.GetStats().m_regularWs;
                const QUrl url = details::AddressToQUrl(m_options.m_addr, static_cast<bool>(m_options.m_ssl),
                                                        m_options.m_query);
                m_log("AddrToConnect: {}, Url: {}", m_options.m_addr.ToString(), url.toString().toStdString());
                QNetworkRequest request(url);
                for (const auto& header : m_options.m_headers)
                {
                    request.setRawHeader(QByteArray::fromStdString(header.first),
                                         QByteArray::fromStdString(header.second));
                }
                m_sock->Socket().open(request);
                // Posted without waiting for the connection, so that the owner has the reference
                // and both backlogs early. A client has no addresses yet; they follow with
                // OnConnected.
                m_owner.AsyncCall(&details::IWebSockOwner::OnCreation,
                                  details::WebSockCreation{MakeRef(), boost::none, boost::none, m_backlog, m_sendBacklog});
            }

            // An accepted connection.
            WebSockImpl(const details::WebSockOwnerRef& owner, std::unique_ptr<details::SockWrapper> wrapper,
                        details::IParentApi& parent)
                : m_log("QSock"), m_owner(owner), m_parent(parent), m_sock(std::move(wrapper))
            {
                RUV_ASSERT_MSG(m_sock, "m_sock");
                m_sock->Subscribe([this]() { OnSockEvent(); });
                m_sock->SubscribeWrites([this]() { CheckRoom(); });
                WatchClose();
                ++m_parent.GetStats().m_incomingWs;  // TCP_NODELAY: set by the server at accept
                // Posted before the wrapper's queued events are handled. Messages received while
                // the connection waited to be taken thus reach the owner after the backlog to
                // which it has to return their room.
                m_owner.AsyncCall(&details::IWebSockOwner::OnCreation,
                                  details::WebSockCreation{MakeRef(), GetAddrInfo(), boost::none, m_backlog,
                                                           m_sendBacklog});
                // Events that were queued before the subscription raised no call. Without this one
                // they would lie there until the next event came.
                OnSockEvent();
                // The wrapper may have stopped reading while the connection waited to be taken.
                Drain();
            }

            ~WebSockImpl() override
            {
                // The references handed out end first, so that no posted call meets a
                // half-destroyed object. The subscriptions go before the wrapper, because
                // destroying it closes the socket, and Qt may raise signals while closing.
                m_host.DoDestroy(Utils::AnyValueHolder());
                m_sock->Unsubscribe();
                m_sock->WatchWrites(false);
                m_sock->SubscribeWrites(nullptr);
                m_sock.reset();
            }

            // IWebSock
            void Send(const WsData& data, std::uint64_t counted) override
            {
                // The body has already added this message to m_posted, so both the early return
                // and the normal end take it off again; otherwise UnsentBytes would stay too high
                // for good.
                QWebSocket& ws = m_sock->Socket();
                if (!ws.isValid())
                {
                    m_sendBacklog->m_posted.fetch_sub(counted);
                    const wchar_t* text = L"Cannot send data because of invalid socket state";
                    m_log(OxLogV2::g_warning, L"WebSockImpl::Send: {}", text);
                    m_owner.AsyncCall(&details::IWebSockOwner::OnError,
                                      WsError(WsErrorType::UnknownSocketError, text));
                    return;
                }
                // The owner counted the text's UTF-8 bytes; QWebSocket takes text only as a QString,
                // of which it makes the frames' UTF-8 again.
                const qint64 expected = static_cast<qint64>(counted);
                qint64 sent = 0;
                if (data.IsTextMessage())
                {
                    const Utils::ByteArray& utf8 = data.GetText();
                    const QString text =
                        utf8.IsEmpty() ? QString()
                                       : QString::fromUtf8(reinterpret_cast<const char*>(utf8.GetConstData()),
                                                           static_cast<int>(utf8.Size()));
                    // Counted in UTF-16 units, unlike the backlog's UTF-8 bytes: one U+00E9 adds 1
                    // here and 2 there.
                    m_parent.GetStats().m_sendText.Add(text.size());
                    sent = ws.sendTextMessage(text);
                }
                else
                {
                    const Utils::ByteArray& bytes = data.GetBinaryData();
                    // An empty binary message breaks a precondition, while an empty text message
                    // is sent as such.
                    RUV_ASSERT_MSG(bytes.Size() != 0, "binaryMessage.Size()");
                    m_parent.GetStats().m_sendBin.Add(static_cast<int>(bytes.Size()));
                    sent = ws.sendBinaryMessage(
                        QByteArray(reinterpret_cast<const char*>(bytes.GetConstData()), static_cast<int>(bytes.Size())));
                }
                if (sent < expected)
                {
                    m_log(OxLogV2::g_warning, "Sending: {} bytes, but actually sent: {} bytes", expected, sent);
                }
                // In this order: the owner's sum never falls short (details::SendBacklog).
                const qint64 unsent = m_sock->QueuedToWrite();
                m_sendBacklog->m_inSocket.store(static_cast<std::uint64_t>(std::max<qint64>(unsent, 0)));
                m_sendBacklog->m_posted.fetch_sub(counted);
                // When CheckUnsent has closed the socket there is no count left to follow.
                // Otherwise CheckRoom answers a waiting room request or begins to watch the
                // writes.
                if (CheckUnsent(unsent))
                {
                    CheckRoom();
                }
            }

            void WatchSendRoom(std::uint64_t serial, std::uint64_t atMost) override
            {
                // A new watch replaces the one before, which fits the body: it ignores answers to
                // older serials. The look right after it is needed because the bytes may have left
                // between the body's own look and this call, and then no further write would bring
                // one about.
                m_room = RoomWatch{serial, atMost};
                CheckRoom();
            }

            // Posts held messages in order for as long as the backlog takes them. It runs after
            // each received message, and again when the owner returns room while m_waiting is set.
            // If the second round fails too, the flag is up, so the next returned room posts this
            // call.
            void Drain() override
            {
                // Twice: a room given back between a failed take and the flag would go unnoticed.
                for (int round = 0; round < 2; ++round)
                {
                    while (!m_held.empty() && TryPost(m_held.front()))
                    {
                        m_held.pop_front();
                    }
                    if (m_held.empty())
                    {
                        SetReading(true);
                        return;
                    }
                    SetReading(false);
                    m_backlog->m_waiting.store(true);
                }
            }

        private:
            // Received messages go to the owner in order, each once the backlog has room for it.
            void Deliver(WsData data)
            {
                // Queued even when there is room, so that a new message cannot overtake older ones
                // still waiting.
                m_held.push_back(std::move(data));
                Drain();
            }

            // Takes the message's size from the budget and posts it along with that room, which
            // the body returns after its handler ran. False leaves the message at the front of
            // m_held for a later Drain. The path without a budget is open only while no counted
            // bytes and no other such message are out; its room has size 0 and the mark m_alone,
            // so the body clears the flag and returns no bytes.
            bool TryPost(const WsData& data)
            {
                details::RecvRoom room;
                room.m_size = details::RecvBacklogSize(data);
                if (!m_backlog->m_budget.TryTake(room.m_size))
                {
                    if (m_backlog->m_budget.Count() != 0 || m_backlog->m_aloneOut.load())
                    {
                        return false;
                    }
                    // Above the whole budget: it goes by itself, once nothing else is out.
                    room = details::RecvRoom{0, true};
                    // Set to true on this thread alone, while the owner's thread only clears it,
                    // so the separate load above and store here cannot let two through.
                    m_backlog->m_aloneOut.store(true);
                }
                m_owner.AsyncCall(&details::IWebSockOwner::OnData, data, room);
                return true;
            }

            // The peer then meets TCP's flow control (SockWrapper::SetReading).
            void SetReading(bool on)
            {
                // The wrapper returns true only for a real change, so the line is logged once per
                // stop or start although Drain asks with every message.
                if (m_sock->SetReading(on))
                {
                    m_log(on ? "owner's backlog has room: reading goes on" : "owner's backlog full: reading stops");
                }
            }

            Utils::CtRef<details::IWebSock*> MakeRef()
            {
                details::IParentApi* parent = &m_parent;
                QObject* self = this;
                return m_host.MakeRef<details::IWebSock*>(this, [parent, self]() { parent->RemoveFn(self); });
            }

            // A peer that does not read would make us hold every message we send it. False when the
            // socket was closed for it.
            bool CheckUnsent(qint64 unsent)
            {
                // The limit itself is still allowed; one byte more closes the connection.
                if (unsent <= details::c_maxUnsentBytes)
                {
                    return true;
                }
                const std::wstring text = L"Too many unsent bytes: " + std::to_wstring(unsent) + L"; socket closed";
                m_log(OxLogV2::g_error, text.c_str());
                // Posted before the abort, so the owner hears this cause first. A disconnection
                // event that the abort raises then finds the body already disconnected and is only
                // logged there.
                m_owner.AsyncCall(&details::IWebSockOwner::OnError, WsError(WsErrorType::SocketResourceError, text));
                Closed();
                m_sock->Socket().abort();
                // The abort threw away what the socket held. CheckRoom leaves the count alone
                // after Closed, so it has to be cleared here.
                m_sendBacklog->m_inSocket.store(0);
                return false;
            }

            // Brings the owner's count of the bytes in the socket down to date, and answers the room
            // watch once the owner's unsent bytes came down to its mark. While bytes wait in the
            // socket, each of its writes comes here, so that the count follows them to 0 (the owner
            // learns from it what was written before it ends).
            void CheckRoom()
            {
                if (m_closed || !m_sock->Socket().isValid())
                {
                    // Without a watch and without a close, an invalid socket may simply not be
                    // connected yet. It is left alone, because m_closed is not cleared again once
                    // set.
                    if (m_room || m_closed)
                    {
                        Closed();
                    }
                    return;
                }
                const qint64 queued = m_sock->QueuedToWrite();
                m_sendBacklog->m_inSocket.store(static_cast<std::uint64_t>(std::max<qint64>(queued, 0)));
                // With a mark of 1000, 200 bytes posted and 900 in the socket there is no answer
                // yet. When the socket is down to 800, the sum equals the mark and the owner is
                // told. The watch is cleared, so each request gets one answer from here.
                if (m_room && m_sendBacklog->Unsent() <= m_room->m_atMost)
                {
                    const std::uint64_t serial = m_room->m_serial;
                    m_room.reset();
                    m_owner.AsyncCall(&details::IWebSockOwner::OnSendRoom, serial);
                }
                // Writes are watched as long as somebody waits for room or bytes remain. An idle
                // connection then does no work for its write signals.
                m_sock->WatchWrites(m_room.has_value() || queued > 0);
            }

            // Nothing more goes out: a room watch is never answered (the owner hears the error).
            void Closed()
            {
                m_closed = true;
                m_room.reset();
                m_sock->WatchWrites(false);
            }

            // Small messages go out at once, not after Nagle's wait for the peer's ACK. QWebSocket
            // offers no socket options; its TCP socket is its child once connected.
            void SetLowDelay()
            {
                if (auto* tcp = m_sock->Socket().findChild<QAbstractSocket*>())
                {
                    tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                }
                else
                {
                    m_log(OxLogV2::g_warning, "no TCP socket found to set TCP_NODELAY on");
                }
            }

            void OnSockEvent()
            {
                details::SockEvent ev;
                // Takes everything there is, since one call may find several events queued.
                // GetEvent removes an event before it is handled, so a nested call, made when a
                // handler causes new signals, goes on with the next one and repeats nothing.
                while (m_sock->GetEvent(ev))
                {
                    DispatchEvent(ev);
                }
            }

            void DispatchEvent(const details::SockEvent& ev)
            {
                // The overload of On is chosen by the event's type at compile time; a new event
                // type without an overload does not compile.
                boost::apply_visitor([this](const auto& e) { On(e); }, ev);
            }

            void On(const details::SockEvConnected&)
            {
                SetLowDelay();
                m_owner.AsyncCall(&details::IWebSockOwner::OnConnected, boost::optional<SockAddrInfo>(GetAddrInfo()));
            }

            void On(const details::SockEvDisconnected&)
            {
                Closed();
                bool normal = false;
                const std::wstring text = L"Socket disconnected: " + CloseText(normal);
                m_log(normal ? OxLogV2::g_info : OxLogV2::g_warning, text.c_str());
                // A normal close is reported as an error too and only lowers the level of the log
                // line. If a socket error came before it, the body is already disconnected and
                // does not pass this one on.
                m_owner.AsyncCall(&details::IWebSockOwner::OnError,
                                  WsError(WsErrorType::WsDisconnectedSocketError, text));
            }

            // Qt emits aboutToClose as it sends the close frame, whichever side began: without it
            // the connection ended with no close handshake at all.
            void WatchClose()
            {
                QObject::connect(&m_sock->Socket(), &QWebSocket::aboutToClose, this, [this]() { m_closeSent = true; });
            }

            // How the connection closed: "closed by the peer with <code> (<reason>)", "closed by us
            // with <code> (<reason>): ..." (Qt's frame reader refused the peer's bytes; for 1009 the
            // limits follow), or "no close handshake (the connection ended)". normal: a close of
            // the peer's with 1000 or 1001.
            std::wstring CloseText(bool& normal)
            {
                QWebSocket& ws = m_sock->Socket();
                if (!m_closeSent)
                {
                    // The caller's false in normal stays as it is, so a connection that just broke
                    // off is logged as a warning.
                    return L"no close handshake (the connection ended)";
                }
                const int code = static_cast<int>(ws.closeCode());
                const QString reason = ws.closeReason();
                const bool ours = IsQtReaderClose(reason);
                // Gives for example "closed by the peer with 1000 (bye)". The constant for our
                // 1009 close already contains the code, so it is not added again, and
                // IsOverLimitClose searches for that same constant: keep using it here.
                std::wstring text =
                    ours && code == QWebSocketProtocol::CloseCodeTooMuchData
                        ? c_overLimitClose + reason.toStdWString() + L")"
                        : std::wstring(ours ? L"closed by us" : L"closed by the peer") + L" with " +
                              std::to_wstring(code) + L" (" + reason.toStdWString() + L")";
                if (ours && code == QWebSocketProtocol::CloseCodeTooMuchData)
                {
                    const WsIncomingLimits limits = GetWsIncomingLimits();
                    text += L": a message of the peer passed the limit of " +
                            std::to_wstring(limits.m_maxMessageBytes) + L" bytes, or a frame that of " +
                            std::to_wstring(limits.m_maxFrameBytes) + L" bytes; the peer was told " +
                            std::to_wstring(code);
                }
                // Our own close is not normal whatever its code, because it follows from bytes the
                // frame reader refused.
                normal = !ours && (code == QWebSocketProtocol::CloseCodeNormal ||
                                   code == QWebSocketProtocol::CloseCodeGoingAway);
                return text;
            }

            void On(const details::SockEvError& ev)
            {
                // Any socket error is treated as the end of the connection: nothing more is
                // watched on this side, and the posted error makes the body disconnected.
                Closed();
                // The peer's end of the connection comes as an error before the disconnection: it
                // says how the connection closed too (Qt's own text for it is "Unknown error").
                std::wstring text = m_sock->Socket().errorString().toStdWString();
                if (ev.m_code == QAbstractSocket::RemoteHostClosedError)
                {
                    bool normal = false;
                    text = L"The remote host closed the connection: " + CloseText(normal);
                    m_log(normal ? OxLogV2::g_info : OxLogV2::g_warning, text.c_str());
                }
                m_owner.AsyncCall(&details::IWebSockOwner::OnError, WsError(ErrorKindOf(ev.m_code), text));
            }

            void On(const details::SockEvSslErrors& ev) { HandleSslErrors(ev.m_errors); }

            void On(const details::SockEvTextMsg& ev)
            {
                m_parent.GetStats().m_recvText.Add(ev.m_text.size());
                Deliver(WsData::Text(details::QStringToUtf8(ev.m_text)));
            }

            void On(const details::SockEvBinary& ev)
            {
                // An empty binary message is logged and dropped, while an empty text message does
                // reach the owner.
                if (ev.m_bytes.isEmpty())
                {
                    m_log(OxLogV2::g_warning, "WebSockImpl::OnBinaryMessageReceived, dataMessage.size is 0");
                    return;
                }
                m_parent.GetStats().m_recvBin.Add(ev.m_bytes.size());
                Deliver(WsData(Utils::ByteArray(ev.m_bytes.constData(), static_cast<std::size_t>(ev.m_bytes.size()))));
            }

            void HandleSslErrors(const QList<QSslError>& errors)
            {
                // When the options hold no TLS settings, the default value of this type decides.
                details::WsSslErrorHandling mode;
                if (m_options.m_ssl)
                {
                    mode = m_options.m_ssl->m_errorHandling;
                }
                const std::wstring text = details::CombineQSslErrors(errors);
                // In this mode the errors are not ignored, so Qt gives up the handshake, and the
                // owner learns of it through the socket's error event.
                if (mode == details::WsSslErrorHandling::Process)
                {
                    m_log(OxLogV2::g_error, L"OnSslErrors: {}", text);
                    return;
                }
                m_log(mode == details::WsSslErrorHandling::Ignore ? OxLogV2::g_warning : g_quietSslTag,
                      L"OnSslErrors: {}", text);
                // Qt heeds this only while it is emitting sslErrors. That holds because the
                // wrapper's Push calls the subscriber directly; handling these events later, from
                // a posted call, would make the handshake fail.
                m_sock->Socket().ignoreSslErrors();
            }

            SockAddrInfo GetAddrInfo()
            {
                QWebSocket& ws = m_sock->Socket();
                return SockAddrInfo(MakeAddr("local", ws.localAddress().toString(), ws.localPort()),
                                    MakeAddr("remote", ws.peerAddress().toString(), ws.peerPort()));
            }

            // Joins host and port to a text and parses it again. Both an exception and a result
            // without an address lead to the empty HostAddr, so an address that cannot be read
            // costs a warning and not the connection.
            OxNet::HostAddr MakeAddr(const char* which, const QString& host, quint16 port)
            {
                const std::string text = host.toStdString() + ":" + std::to_string(port);
                m_log("Trying to parse address {}", text);
                try
                {
                    const OxNet::Addr addr(text, "");
                    const OxNet::HostAddrOrError made = OxNet::TryMakeHostAddr(addr.Host(), addr.Port());
                    if (made.m_addr)
                    {
                        return *made.m_addr;
                    }
                }
                catch (const std::exception&)
                {
                }
                m_log(OxLogV2::g_warning, "Failed to make {} addr from '{}'", which, text);
                return OxNet::HostAddr();
            }

            details::WebSockLog m_log;
            details::WebSockOwnerRef m_owner;
            details::IParentApi& m_parent;
            std::unique_ptr<details::SockWrapper> m_sock;
            WebSockOptions m_options;
            // Shared with the body through OnCreation. Both halves hold it by shared pointer, so
            // either may be destroyed first.
            const details::RecvBacklogPtr m_backlog = std::make_shared<details::RecvBacklog>(details::c_recvBacklogLimits);
            std::deque<WsData> m_held;  // received, waiting for room in the backlog
            const details::SendBacklogPtr m_sendBacklog = std::make_shared<details::SendBacklog>();
            struct RoomWatch
            {
                std::uint64_t m_serial;
                std::uint64_t m_atMost;
            };
            boost::optional<RoomWatch> m_room;  // the owner's unanswered room request
            bool m_closed = false;
            bool m_closeSent = false;  // a close frame went out (Qt's aboutToClose)
            Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
        };
    }  // namespace

    // ---- The user side.

    class WebSocket::WebSocketBody : public details::IWebSockOwner, public iCore::MsgObject
    {
    public:
        // Plain references are kept: the WebSocket owns this body, and the events object has to
        // live at least as long as the WebSocket.
        WebSocketBody(WebSocket& owner, IWebSockEvents& events) : m_log("Sock"), m_owner(owner), m_events(events) {}

        // Ends the references held by the Qt side, so that a call it still posts does not reach a
        // destroyed body.
        ~WebSocketBody() override { m_host.DoDestroy(Utils::AnyValueHolder()); }

        void StartClient(const WebSockOptions& options)
        {
            // The Qt half is made later, on the WebSocket thread. If this body is gone by then,
            // CreateClientSockHalf makes none for the dead reference.
            details::GetThreadApi().AsyncCall(&details::IThreadApi::CreateWebSocket, OwnerRef(), options);
        }

        void StartAccepted(details::WebSockHandle& handle)
        {
            m_accepted = true;
            // Detach empties the handle, so one handle serves one WebSocket; using it again runs
            // into the assertion in Detach.
            const details::WebSockSrvRef srv = handle.Detach();
            srv.AsyncCall(&details::IWebSockSrv::GetPendingConnection, OwnerRef());
        }

        void Send(const WsData& data)
        {
            CheckContext();
            // An accepted connection is open once its half exists, though its connected event comes
            // after the data of its pending period: a reply to that data must not be lost.
            const bool acceptedOpen = m_accepted && m_state.load() == sConnecting && !m_sock.Empty();
            // Data sent too early or after the end is dropped with a warning in the log. No error
            // event tells the caller.
            if (m_state.load() != sConnected && !acceptedOpen)
            {
                m_log(OxLogV2::g_warning, "Send to socket that is not in Connected state");
                return;
            }
            const std::uint64_t counted = data.IsTextMessage() ? data.GetText().Size() : data.GetBinaryData().Size();
            if (m_sendBacklog)
            {
                // Counted before the call is posted. The WebSocket thread may finish the message
                // at once, and if it subtracted first, the unsigned count would wrap round.
                m_sendBacklog->m_posted.fetch_add(counted);
            }
            if (!m_sock.AsyncCall(&details::IWebSock::Send, data, counted) && m_sendBacklog)
            {
                m_sendBacklog->m_posted.fetch_sub(counted);  // the Qt side is gone: nothing waits
            }
        }

        int State() const { return m_state.load(); }
        const boost::optional<SockAddrInfo>& Addrs() const { return m_addrs; }

        // Resuming does not call the handler from in here: the held messages are delivered by
        // posted calls. While paused they keep their room in the backlog, so a long pause fills
        // it, the Qt side stops reading and the peer is slowed down.
        void PauseReceiving(bool paused)
        {
            CheckContext();
            m_paused = paused;
            PostDelivery();
        }

        bool ReceivingPaused() const { return m_paused; }
        bool HoldsMessages() const { return !m_held.empty(); }
        std::size_t HeldMessages() const { return m_held.size(); }

        std::uint64_t UnsentBytes() const { return m_sendBacklog ? m_sendBacklog->Unsent() : 0; }

        void RequestSendRoom(std::uint64_t atMost)
        {
            CheckContext();
            // The new serial also cancels an earlier request that has no answer yet, since
            // AnswerRoom accepts the latest serial only.
            const std::uint64_t serial = ++m_roomSerial;
            if (m_state.load() == sDisconnected)
            {
                m_roomWanted.reset();
                m_log("send room asked of a closed socket: no answer");
                return;
            }
            m_roomWanted = atMost;
            if (UnsentBytes() <= atMost)
            {
                // Posted even though there is room already, so that WsOnSendRoom is not called
                // from inside the caller's own request.
                PutFunctor([this, serial]() { AnswerRoom(serial); });
                return;
            }
            m_sock.AsyncCall(&details::IWebSock::WatchSendRoom, serial, atMost);
        }

        // IWebSockOwner
        void OnCreation(const details::WebSockCreation& creation) override
        {
            if (creation.m_error)
            {
                // A half that could not be made takes the same way as a later error: the state
                // becomes disconnected and the handler hears of it once.
                OnError(*creation.m_error);
                return;
            }
            RUV_ASSERT_MSG(m_sock.Empty() || m_sock.HostDestroyed(), "!m_sock");
            m_sock = creation.m_sock;
            m_addrs = creation.m_addrs;
            m_backlog = creation.m_backlog;
            m_sendBacklog = creation.m_sendBacklog;
            if (m_accepted)
            {
                // Behind the events of the pending period, which the Qt side queued right after
                // this answer.
                PutFunctor([this]() { SetConnected(); });
            }
        }

        void OnConnected(const boost::optional<SockAddrInfo>& addrs) override
        {
            if (addrs)
            {
                m_addrs = addrs;
            }
            SetConnected();
        }

        void OnData(const WsData& data, const details::RecvRoom& room) override
        {
            // Messages already held also force a new one into the queue when the pause is over.
            // With three still waiting, a fourth goes behind them instead of overtaking them. Its
            // room stays taken until it is handed on.
            if (m_paused || !m_held.empty())
            {
                m_held.push_back(Held{data, room});
                return;
            }
            HandOn(data, room);
        }

        // Never held: the owner hears of the end at once, whatever waits (see PauseReceiving).
        void OnError(const WsError& error) override
        {
            if (m_state.load() == sDisconnected)
            {
                m_log(L"In disconnected state receive error: {} '{}'", error.m_type.ToString(), error.m_text);
                return;
            }
            // Set before the handler runs, so that GetState called from it already tells of the
            // end and a Send from it is refused. Later errors stop at the check above, so the user
            // hears of one end only.
            m_state.store(sDisconnected);
            m_roomWanted.reset();
            m_events.WsOnError(m_owner, error);
        }

        void OnSendRoom(std::uint64_t serial) override { AnswerRoom(serial); }

    private:
        // A received message held while receiving is paused (or behind such).
        struct Held
        {
            WsData m_data;
            details::RecvRoom m_room;
        };

        details::WebSockOwnerRef OwnerRef() { return m_host.MakeRef<details::IWebSockOwner*>(this); }

        void SetConnected()
        {
            if (m_state.load() == sConnected)
            {
                m_log(OxLogV2::g_warning, "Socket already is in state Connected");
                return;
            }
            m_state.store(sConnected);
            m_events.WsOnConnected(m_owner);
        }

        void HandOn(const WsData& data, const details::RecvRoom& room)
        {
            // The room is returned after the handler has finished. A slow handler thereby holds
            // the peer back instead of letting messages pile up in this thread's queue.
            m_events.WsOnData(m_owner, data);
            GiveBack(room);
        }

        void GiveBack(const details::RecvRoom& room)
        {
            if (!m_backlog)
            {
                return;
            }
            // Must mirror TryPost: a message that went out without budget only clears the flag,
            // any other returns exactly the bytes it took.
            if (room.m_alone)
            {
                m_backlog->m_aloneOut.store(false);
            }
            else
            {
                m_backlog->m_budget.Give(room.m_size);
            }
            // The room is given before the flag is looked at, while Drain sets the flag before it
            // tries again, so at least one side notices the other. The exchange clears the flag,
            // and one stop leads to one posted Drain however many messages are returned
            // afterwards.
            if (m_backlog->m_waiting.exchange(false))
            {
                m_sock.AsyncCall(&details::IWebSock::Drain);
            }
        }

        // One held item per posted message, so that a handler's pause takes effect before the next.
        void PostDelivery()
        {
            if (m_paused || m_held.empty() || m_deliveryPosted)
            {
                return;
            }
            // Keeps a single delivery under way. Otherwise several calls to resume would post
            // several, and a handler's pause would find the others already queued.
            m_deliveryPosted = true;
            PutFunctor([this]() { DeliverHeld(); });
        }

        void DeliverHeld()
        {
            // Cleared first, so that the PostDelivery at the end can post the next one. If a pause
            // came in the meantime, the messages stay held, and resuming posts a new delivery.
            m_deliveryPosted = false;
            if (m_paused || m_held.empty())
            {
                return;
            }
            // Taken out of the queue before the handler runs, so that HeldMessages called from the
            // handler does not count the message it is just being given.
            Held held = std::move(m_held.front());
            m_held.pop_front();
            HandOn(held.m_data, held.m_room);
            PostDelivery();
        }

        void AnswerRoom(std::uint64_t serial)
        {
            // An answer is outdated when the request was already answered, when a newer one has
            // another serial, or when the connection has ended; then the user hears nothing.
            if (!m_roomWanted || serial != m_roomSerial || m_state.load() == sDisconnected)
            {
                return;
            }
            if (UnsentBytes() > *m_roomWanted)
            {
                // Sent more since the look that answered: wait once more.
                m_sock.AsyncCall(&details::IWebSock::WatchSendRoom, serial, *m_roomWanted);
                return;
            }
            // Cleared before the handler is called, so that a request made inside the handler is
            // not wiped out afterwards.
            m_roomWanted.reset();
            m_events.WsOnSendRoom(m_owner);
        }

        details::WebSockLog m_log;
        WebSocket& m_owner;
        IWebSockEvents& m_events;
        details::WebSockRef m_sock;
        details::RecvBacklogPtr m_backlog;
        details::SendBacklogPtr m_sendBacklog;
        bool m_accepted = false;
        boost::optional<SockAddrInfo> m_addrs;
        // State() reads this without the CheckContext that Send has, so it is atomic.
        std::atomic<int> m_state{sConnecting};
        bool m_paused = false;
        bool m_deliveryPosted = false;
        std::deque<Held> m_held;
        std::uint64_t m_roomSerial = 0;
        boost::optional<std::uint64_t> m_roomWanted;  // the unanswered RequestSendRoom's mark
        Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
    };

    // The body receives *this before this constructor has finished. That is fine as long as its
    // own constructor only stores the reference, as it does.
    WebSocket::WebSocket(IWebSockEvents& events, const WebSockOptions& options)
        : m_body(std::make_shared<WebSocketBody>(*this, events))
    {
        m_body->StartClient(options);
    }

    WebSocket::WebSocket(IWebSockEvents& events, details::WebSockHandle& handle)
        : m_body(std::make_shared<WebSocketBody>(*this, events))
    {
        m_body->StartAccepted(handle);
    }

    WebSocket::~WebSocket() = default;

    void WebSocket::Send(const WsData& data) { m_body->Send(data); }
    int WebSocket::GetState() const { return m_body->State(); }
    void WebSocket::PauseReceiving(bool paused) { m_body->PauseReceiving(paused); }
    bool WebSocket::ReceivingPaused() const { return m_body->ReceivingPaused(); }
    bool WebSocket::HoldsMessages() const { return m_body->HoldsMessages(); }
    std::size_t WebSocket::HeldMessages() const { return m_body->HeldMessages(); }
    std::uint64_t WebSocket::UnsentBytes() const { return m_body->UnsentBytes(); }
    void WebSocket::RequestSendRoom(std::uint64_t atMost) { m_body->RequestSendRoom(atMost); }
    boost::optional<SockAddrInfo> WebSocket::GetAddrInfo() const { return m_body->Addrs(); }

    namespace details
    {
        // Goes over the text twice: first to count the characters above U+FFFF, which take two
        // UTF-16 units, then to fill a string of exactly that length. One 'a' and one U+1F600 give
        // 2 + 1 = 3 units. The string starts uninitialized, so both passes have to use the same
        // boundary.
        QString WideToQString(const std::wstring& text)
        {
            std::size_t pairs = 0;
            for (const wchar_t ch : text)
            {
                pairs += static_cast<std::uint32_t>(ch) >= 0x10000 ? 1 : 0;
            }
            QString out(static_cast<int>(text.size() + pairs), Qt::Uninitialized);
            QChar* p = out.data();
            for (const wchar_t ch : text)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(ch);
                if (cp < 0x10000)
                {
                    *p++ = QChar(static_cast<char16_t>(cp));
                }
                else
                {
                    // Also a value beyond U+10FFFF, split as Qt splits it.
                    *p++ = QChar(static_cast<char16_t>(QChar::highSurrogate(cp)));
                    *p++ = QChar(static_cast<char16_t>(QChar::lowSurrogate(cp)));
                }
            }
            return out;
        }

        // Text counts by its UTF-8 bytes, so an empty text message takes no room at all.
        std::size_t RecvBacklogSize(const WsData& data)
        {
            return data.IsTextMessage() ? data.GetText().Size() : data.GetBinaryData().Size();
        }

        Utils::ByteArray QStringToUtf8(const QString& text)
        {
            const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
            const char16_t* const end = p + text.size();
            if (p == end)
            {
                return Utils::ByteArray();
            }
            // Three bytes a unit at most (a pair of units makes four).
            Utils::ByteArray out(static_cast<std::size_t>(text.size()) * 3);
            char* const begin = reinterpret_cast<char*>(out.GetData());
            char* o = begin;
            while (p < end)
            {
                const char16_t unit = *p++;
                if (unit < 0x80)
                {
                    *o++ = static_cast<char>(unit);
                    continue;
                }
                std::uint32_t code = unit;
                // The test for p < end comes before *p is read, so a high surrogate as the last
                // unit does not read past the text.
                if (QChar::isHighSurrogate(unit) && p < end && QChar::isLowSurrogate(*p))
                {
                    code = QChar::surrogateToUcs4(unit, *p++);
                }
                // A lone surrogate becomes U+FFFD there, as the wide text's UTF-8 form has it.
                o += Utils::PutUtf8(code, o);
            }
            // Cuts the buffer to what was written: one U+00E9 reserves 3 bytes and uses 2, and a
            // surrogate pair reserves 6 and uses 4.
            out.Resize(static_cast<std::size_t>(o - begin));
            return out;
        }

        // The error types do not tell an over-limit close from other closes, so the wording has
        // to. It is searched for anywhere in the text because the callers of CloseText put their
        // own words in front.
        bool IsOverLimitClose(const WsError& error) { return error.m_text.find(c_overLimitClose) != std::wstring::npos; }

        QUrl AddressToQUrl(const OxNet::HostAddr& addr, bool secure, const std::map<std::string, std::string>& query)
        {
            // A service named in the address wins over the secure flag; the flag only picks the
            // scheme when there is none.
            const std::string scheme = !addr.Service().empty() ? addr.Service() : (secure ? "wss" : "ws");
            QUrl url(QString::fromStdString(scheme + "://" + addr.Host()), QUrl::TolerantMode);
            if (addr.Port() > 0)
            {
                url.setPort(addr.Port());
            }
            if (!query.empty())
            {
                QUrlQuery q;
                for (const auto& item : query)
                {
                    q.addQueryItem(QString::fromLatin1(item.first.c_str()), QString::fromLatin1(item.second.c_str()));
                }
                url.setQuery(q);
            }
            return url;
        }

        WebSockHandle::WebSockHandle(const WebSockSrvRef& srv) : m_srv(srv) { RUV_ASSERT_MSG(m_srv.Alive(), "m_srv"); }

        WebSockSrvRef WebSockHandle::Detach()
        {
            RUV_ASSERT_MSG(m_srv.Alive(), "m_srv");
            WebSockSrvRef out = m_srv;
            m_srv = WebSockSrvRef();
            return out;
        }

        SockWrapper::SockWrapper(QWebSocket* socket)
            : m_webSocket(socket != nullptr ? socket
                                            : new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr))
        {
            RUV_ASSERT_MSG(m_webSocket, "m_webSocket");
            // The wrapper deletes the socket itself. A parent left in place would delete it as
            // well.
            m_webSocket->setParent(nullptr);
            const WsIncomingLimits limits = GetWsIncomingLimits();
            m_webSocket->setMaxAllowedIncomingMessageSize(limits.m_maxMessageBytes);
            m_webSocket->setMaxAllowedIncomingFrameSize(limits.m_maxFrameBytes);
            QWebSocket* ws = m_webSocket.get();
            // The chain stops at the first connect that fails, and the assertion below reports it.
            const bool connected =
                connect(ws, &QWebSocket::connected, this,
                        [this]() {
                            // A client's TLS socket is created by open, after this constructor has
                            // run, so it is looked for again before the connected event goes out.
                            ConnectTlsWrites();
                            Push(SockEvConnected());
                        }) &&
                connect(ws, &QWebSocket::disconnected, this, [this]() { Push(SockEvDisconnected()); }) &&
                connect(ws, &QWebSocket::sslErrors, this,
                        [this](const QList<QSslError>& errors) { Push(SockEvSslErrors{errors}); }) &&
                connect(ws, &QWebSocket::textMessageReceived, this,
                        [this](const QString& text) { Push(SockEvTextMsg{text}); }) &&
                connect(ws, &QWebSocket::binaryMessageReceived, this,
                        [this](const QByteArray& bytes) { Push(SockEvBinary{bytes}); }) &&
                connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                        [this](QAbstractSocket::SocketError code) { Push(SockEvError{code}); }) &&
                connect(ws, &QWebSocket::bytesWritten, this, [this](qint64) { OnWritten(); });
            RUV_ASSERT_MSG(connected, "ConnectSignals()");
            // While reading is stopped, the TCP socket's signals are blocked, and with them the
            // news of written bytes. This timer then looks at regular intervals in their place.
            m_writeLook = new QTimer(this);
            m_writeLook->setInterval(c_stoppedWriteLookMs);
            connect(m_writeLook, &QTimer::timeout, this, [this]() { OnWritten(); });
            ConnectTlsWrites();  // an accepted socket has its TLS socket already
        }

        SockWrapper::~SockWrapper()
        {
            // Everything that could call back is cut off before the close, because close may raise
            // signals, and those must not reach Push or the subscriber of a wrapper that is going
            // away.
            m_watchingWrites = false;
            m_writesSubscriber = nullptr;
            m_writeLook->stop();
            QObject::disconnect(m_webSocket.get(), nullptr, this, nullptr);
            m_webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            m_events.clear();
            m_webSocket.reset();
        }

        namespace
        {
            // The bytes a queued message counts; 0 for the other events.
            std::size_t QueuedBytes(const SockEvent& ev)
            {
                // A queued text lies in memory as UTF-16, so "abc" counts 6 bytes here, though
                // only 3 in the receive backlog.
                if (const auto* text = boost::get<SockEvTextMsg>(&ev))
                {
                    return static_cast<std::size_t>(text->m_text.size()) * sizeof(QChar);
                }
                if (const auto* binary = boost::get<SockEvBinary>(&ev))
                {
                    return static_cast<std::size_t>(binary->m_bytes.size());
                }
                return 0;
            }

            bool IsMessage(const SockEvent& ev)
            {
                return boost::get<SockEvTextMsg>(&ev) != nullptr || boost::get<SockEvBinary>(&ev) != nullptr;
            }
        }  // namespace

        bool SockWrapper::GetEvent(SockEvent& ev)
        {
            if (m_events.empty())
            {
                return false;
            }
            ev = std::move(m_events.front());
            m_events.pop_front();
            // Subtracts by the same measure that Push added, and from ev, since the queue's own
            // entry has been moved out. Reading that Push stopped is not resumed here;
            // WebSockImpl::Drain does that once it holds nothing more.
            if (IsMessage(ev))
            {
                --m_queuedMessages;
                m_queuedBytes -= QueuedBytes(ev);
            }
            return true;
        }

        bool SockWrapper::SetReading(bool on)
        {
            // Nothing to do when the wished state is the present one: on while not stopped, or off
            // while stopped.
            if (on == !m_readingStopped)
            {
                return false;
            }
            QAbstractSocket* tcp = m_webSocket->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly);
            if (tcp == nullptr)
            {
                return false;
            }
            // Changed only once the TCP socket was found, so a return of false leaves the state as
            // it was and a later call can try again.
            m_readingStopped = !on;
            UpdateWriteLook();
            if (!on)
            {
                // With a bounded buffer Qt stops taking bytes from the kernel. The kernel's own
                // buffer then fills, and TCP holds the peer back. The blocked signals keep the
                // frame reader from being woken.
                tcp->setReadBufferSize(c_stoppedReadBufferBytes);
                tcp->blockSignals(true);
                // Qt gives the rest of a frame it has begun 5 s (a timer of the socket's frame
                // reader), then closes the connection. A stop in the middle of what Qt reads may
                // leave such a frame behind, whose rest can no longer reach the reader: its timer
                // must not run while reading is stopped. It is started once the reader has
                // returned; resuming reads again, which starts it afresh if still needed.
                QMetaObject::invokeMethod(
                    this,
                    [this]() {
                        // Looked at again because reading may have been resumed before this queued
                        // call runs, and then the timer is needed.
                        if (m_readingStopped)
                        {
                            for (QTimer* timer : m_webSocket->findChildren<QTimer*>())
                            {
                                timer->stop();
                            }
                        }
                    },
                    Qt::QueuedConnection);
                return true;
            }
            // Unblocked first, or the readyRead below would not get through. A buffer size of 0
            // means no limit.
            tcp->blockSignals(false);
            tcp->setReadBufferSize(0);
            if (tcp->bytesAvailable() > 0)
            {
                // Bytes that came during the stop raised no signal. Without this one they would
                // wait until the peer sent something more.
                Q_EMIT tcp->readyRead();
            }
            if (tcp->state() != QAbstractSocket::ConnectedState)
            {
                // A disconnection during the stop was silenced along with the other signals, so
                // the event is made up for here; otherwise the owner would not hear of the end.
                Push(SockEvDisconnected());
            }
            return true;
        }

        std::int64_t SockWrapper::QueuedToWrite()
        {
            qint64 unsent = m_webSocket->bytesToWrite();
            // Over TLS the plain bytes are counted above, the encrypted ones waiting for the peer
            // here.
            ConnectTlsWrites();
            if (m_tls)
            {
                unsent += m_tls->encryptedBytesToWrite();
            }
            return unsent;
        }

        void SockWrapper::WatchWrites(bool on)
        {
            m_watchingWrites = on;
            UpdateWriteLook();
        }

        void SockWrapper::ConnectTlsWrites()
        {
            // Connects a single time, so that one write does not call OnWritten twice. Without TLS
            // m_tls stays null, and each call merely searches again.
            if (m_tls)
            {
                return;
            }
            m_tls = m_webSocket->findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
            if (m_tls)
            {
                // The QWebSocket's bytesWritten tells of plain bytes taken into TLS; these leave
                // later.
                connect(m_tls.data(), &QSslSocket::encryptedBytesWritten, this, [this](qint64) { OnWritten(); });
            }
        }

        void SockWrapper::OnWritten()
        {
            // The two write signals and the timer all come through here and go no further unless
            // somebody asked to watch the writes.
            if (m_watchingWrites && m_writesSubscriber)
            {
                m_writesSubscriber();
            }
        }

        void SockWrapper::UpdateWriteLook()
        {
            const bool look = m_watchingWrites && m_readingStopped;
            // Acts on a change only. Starting a QTimer that is running begins its interval anew,
            // so frequent calls of WatchWrites could put off its timeout again and again.
            if (look != m_writeLook->isActive())
            {
                if (look)
                {
                    m_writeLook->start();
                }
                else
                {
                    m_writeLook->stop();
                }
            }
        }

        void SockWrapper::Push(SockEvent ev)
        {
            if (IsMessage(ev))
            {
                // Queued all the same: it has been read. Reading stops behind it.
                if (!Utils::FitsQueueLimits(c_maxQueuedEvents, m_queuedMessages, m_queuedBytes, QueuedBytes(ev)) &&
                    !m_readingStopped && SetReading(false))
                {
                    LogNode().Add(OxLogV2::g_info, "{} received messages ({} bytes) wait to be taken: reading stops",
                                  m_queuedMessages, m_queuedBytes);
                }
                // Added after the check above, which takes the counts without this message and its
                // size separately. The message that passes the limits is itself queued, so the
                // queue can end up above them.
                ++m_queuedMessages;
                m_queuedBytes += QueuedBytes(ev);
            }
            // Stored before the subscriber is called, because the subscriber fetches it from the
            // queue with GetEvent.
            m_events.push_back(std::move(ev));
            if (m_subscriber)
            {
                m_subscriber();
            }
        }

        QObject* CreateClientSockHalf(const WebSockOwnerRef& owner, const WebSockOptions& options, IParentApi& parent)
        {
            // Checked before the object is made, since its constructor already opens the
            // connection.
            if (!owner.Alive())
            {
                LogNode().Add(g_quietSslTag, "client socket not made: its owner is gone");
                return nullptr;
            }
            return new WebSockImpl(owner, options, parent);
        }

        QObject* CreateAcceptedSockHalf(const WebSockOwnerRef& owner, std::unique_ptr<SockWrapper> wrapper,
                                        IParentApi& parent)
        {
            // The wrapper moves into the new object together with the events it has queued, and
            // the constructor passes these on. The caller receives a raw pointer to the new
            // object.
            return new WebSockImpl(owner, std::move(wrapper), parent);
        }
    }  // namespace details
}  // namespace OxWebSock
