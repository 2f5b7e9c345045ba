/*
 * Joins a transport link, a protocol endpoint and the owner's callbacks into one client. Incoming
 * bytes go from the link to OnRecvData, through the endpoint to OnPacket, and from there through
 * the dispatcher to the owner's method for that message type. Outgoing messages take the way back:
 * DoSend hands them to the endpoint, whose send callback gives the packed bytes to the link. The
 * link's state governs the endpoint's life, and FollowLinkState is the one place that creates it.
 * CreateClient builds the client first and then lets MakeLink attach the link, because the link
 * needs the client as its event receiver.
 */
#include "MediaBridgeControl/MbcClient/MbcClient.h"

#include <exception>
#include <string>

#include <boost/optional.hpp>

#include "MbProtocol/MbDispatcher.h"
#include "MbProtocol/MbProto.h"
#include "MediaBridgeControl/MbcCommandLists.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"

namespace MediaBridgeControl
{
    namespace MbcClientDetail
    {
        // Every command received and every message sent.
        const OxLogV2::Tag g_CmdTag("MbcCmd", OxLogV2::KnownLogLevel::Info);

        using Proto = MbProtocol::MbProto<1, RequestList, RespList>;
        using Dispatcher = MbProtocol::MbDispatcher<IMbcClientEvents>;

        class Client : public iCore::MsgObject, public IMbcClient, public IMbcTranspEvents
        {
        public:
            // The lambda given to the dispatcher captures this while the object is still being
            // built. That works because it runs when a packet is dispatched, and no link exists
            // yet that could deliver one.
            Client(OxLogV2::Log& log, IMbcClientEvents& events)
                : iCore::MsgObject(NotOwnedByThread),
                  m_log(log, "Client"),
                  m_events(events),
                  m_dispatcher(events, [this](const MbProtocol::Packet& packet, const MbProtocol::MessageBase& message,
                                              const std::string& typeName) { OnDispMatch(packet, message, typeName); })
            {
                // These lines connect message types with the owner's methods. A new request needs
                // its line here too; without a handler its packets end in the warning of OnPacket.
                m_dispatcher.Add(&IMbcClientEvents::OnStreamStartData);
                m_dispatcher.Add(&IMbcClientEvents::OnStreamStopData);
                m_dispatcher.Add(&IMbcClientEvents::OnGlobalState);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfData);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfPlayer);
                m_dispatcher.Add(&IMbcClientEvents::OnDtmfDetector);
                m_dispatcher.Add(&IMbcClientEvents::OnSetAudioDeviceRequest);
                m_dispatcher.Add(&IMbcClientEvents::OnSetSpkDigitalLevel);
                m_dispatcher.Add(&IMbcClientEvents::OnSetMicDigitalLevel);
                m_dispatcher.Add(&IMbcClientEvents::OnDevVolume);
            }

            ~Client() override { CheckContext(); }

            void MakeLink(const ClientMbcTranspArg& arg, const MbcTranspFactoryFn& makeLink)
            {
                // m_transp is still null while makeLink runs, so the maker must not report a state
                // or data before it returns: OnStateChanged and OnRecvData assert the link. The
                // final nullptr leaves the config reader empty, which makes the default chooser
                // use the process-wide configuration.
                m_transp = makeLink(MbcTranspCtorParams{getMsgThread(), m_log, *this, arg, nullptr});
                if (!m_transp)
                {
                    m_log.Add(OxLogV2::g_warning, "Transport is null");
                    // Posted, not called directly, so that the owner hears of it after
                    // CreateClient has returned and can already use its client pointer to read
                    // GetState().
                    PutFunctor([this]() { m_events.OnStateChanged(); });
                }
            }

            // IMbcClient
            MbcTranspState GetState() const override
            {
                if (!m_transp)
                {
                    MbcTranspState state;
                    state.state = TranspState::FatalError;
                    state.description = L"Transport is null";
                    return state;
                }
                return m_transp->GetState();
            }

            void RestartTransport() override
            {
                if (m_transp)
                {
                    // The endpoint is left alone here. It goes when the link reports a state other
                    // than Connected, by way of OnStateChanged.
                    m_transp->RestartConnection();
                }
            }

            void SendError(const Error& message) override { DoSend(L"SendError", message); }
            void SendClientInfo(const ClientInfo& message) override { DoSend(L"SendClientInfo", message); }
            void SendEvent(const ClientEvent& message) override { DoSend(L"SendEvent", message); }
            void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& message) override
            {
                DoSend(L"SendAudioDeviceListUpdate", message);
            }
            void SendPlatformDevLevelChaned(const DevVolume& message) override
            {
                DoSend(L"SendPlatformDevLevelChaned", message);
            }

            // IMbcTranspEvents
            void OnStateChanged() override
            {
                CheckContext();
                RUV_ASSERT_MSG(m_transp, "m_transp");
                FollowLinkState();
            }

            void OnRecvData(const Utils::ByteArray& data) override
            {
                CheckContext();
                RUV_ASSERT_MSG(m_transp, "m_transp");
                if (!m_proto)
                {
                    m_log.Add(OxLogV2::g_warning, "ignore data with empty protocol!");
                    return;
                }
                try
                {
                    // The owner's request callbacks run inside this call, through OnPacket and the
                    // dispatcher. Their exceptions therefore land in the handlers below, just like
                    // those for malformed bytes.
                    m_proto->PutData(data);
                }
                catch (const RUV::BaseException& e)
                {
                    DropBadStream(e.Message());
                }
                catch (const std::exception& e)
                {
                    DropBadStream(Utils::LocaleStringToUnicode(e.what()));
                }
            }

        private:
            void FollowLinkState()
            {
                const MbcTranspState state = m_transp->GetState();
                m_log.Add(OxLogV2::g_info, L"transp state changed: {}", state.ToString());
                if (state.state == TranspState::Connected)
                {
                    // A second report of Connected keeps the current endpoint, and with it a
                    // packet of which only the first part has arrived.
                    if (!m_proto)
                    {
                        CreateProto();
                    }
                }
                else
                {
                    m_proto.reset();
                }
                // The owner is told last, when the endpoint already matches the state. On
                // Connected it can therefore send from within this callback; told earlier, its
                // message would be dropped by DoSend.
                m_events.OnStateChanged();
            }

            void CreateProto()
            {
                // The first callback takes packed bytes out to the link, the second takes complete
                // packets in. Both capture this, which holds because the client owns the endpoint.
                m_proto = std::make_unique<Proto>(
                    true, m_log,
                    [this](const Utils::ByteArray& packet) {
                        RUV_ASSERT_MSG(m_transp, "m_transp");
                        m_transp->SendData(packet);
                    },
                    [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
            }

            // The endpoint has lost its place in the stream (or a callback threw): it goes now, as
            // PutData has returned; the link is restarted from a message of our own, because the
            // link is still inside the callback that delivered the bytes.
            void DropBadStream(const std::wstring& reason)
            {
                m_log.Add(OxLogV2::g_error, L"Bad data from the peer, restarting the link: {}", reason);
                m_proto.reset();
                PutFunctor([this]() {
                    if (m_transp)
                    {
                        m_transp->RestartConnection();
                        // Needed for a link whose restart changes no state and so reports nothing:
                        // if it still says Connected, this call creates the new endpoint. Until
                        // this message runs m_proto is null, and bytes that arrive meanwhile are
                        // dropped with a warning.
                        FollowLinkState();
                    }
                });
            }

            bool OnPacket(const MbProtocol::Packet& packet)
            {
                if (!m_dispatcher.Dispatch(packet))
                {
                    m_log.Add(OxLogV2::g_warning, "Unhandled packet: {}",
                              MbProtocol::Packet::ToString(packet.Header(), packet.Payload(), packet.CommandType(), false,
                                                           false));
                }
                // True in both cases: a packet without a handler is logged and the stream goes on,
                // unlike bad bytes, which cost the endpoint and restart the link.
                return true;
            }

            void OnDispMatch(const MbProtocol::Packet&, const MbProtocol::MessageBase& message, const std::string&)
            {
                m_log.Add(g_CmdTag, L"got cmd {}", message.ToString());
            }

            // T stays the concrete message type up to the endpoint's Send. The op text serves the
            // log records and does not affect what is sent.
            template <class T>
            void DoSend(const wchar_t* op, const T& message)
            {
                if (!m_proto)
                {
                    m_log.Add(OxLogV2::g_error, L"'{}' is ignored due to empty protocol", op);
                    return;
                }
                m_log.Add(g_CmdTag, L"DoSend {} Body: {}", op, message.ToString());
                m_proto->Send(0, 0, message);
            }

            OxLogV2::Log m_log;
            IMbcClientEvents& m_events;
            // Declared before m_proto and therefore destroyed after it, so the link outlives the
            // endpoint whose send callback uses it. In the same way m_log, which the link receives
            // by reference, outlives the link.
            std::unique_ptr<IMbcTransp> m_transp;
            // Only while the link is Connected.
            std::unique_ptr<Proto> m_proto;
            Dispatcher m_dispatcher;
        };
    }  // namespace MbcClientDetail

    std::unique_ptr<IMbcClient> CreateClient(OxLogV2::Log& log, IMbcClientEvents& events, const ClientMbcTranspArg* arg)
    {
        return CreateClient(log, events, arg, &CreateClientMbcTransport);
    }

    std::unique_ptr<IMbcClient> CreateClient(OxLogV2::Log& log, IMbcClientEvents& events, const ClientMbcTranspArg* arg,
                                             const MbcTranspFactoryFn& makeLink)
    {
        RUV_ASSERT(makeLink);
        auto client = std::make_unique<MbcClientDetail::Client>(log, events);
        // With a null arg the choice is NoneArg, so the default maker can then find a link only
        // through MbcRemoteServer. If the maker throws, the unique_ptr destroys the half-ready
        // client on the way out.
        client->MakeLink(arg ? *arg : ClientMbcTranspArg(NoneArg()), makeLink);
        return client;
    }
}  // namespace MediaBridgeControl
