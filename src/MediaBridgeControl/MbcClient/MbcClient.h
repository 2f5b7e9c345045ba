#pragma once

// The media-bridge control client: the endpoint side of the control protocol (MbcCommandLists.h)
// over a local link. It hands each request of its controlling peer to its owner, one callback per
// request type, and sends the five responses on the owner's behalf.
//
//     ShMemArg arg{name};
//     ClientMbcTranspArg link = arg;
//     m_client = MediaBridgeControl::CreateClient(log, *this, &link);   // on a message thread
//     ...
//     void OnGlobalState(const GlobalState& s) override { ... m_client->SendEvent(event); }
//
// While the link is Connected the client runs a protocol endpoint of version 1 over it (receiving
// requests, sending responses); each passage to Connected starts a fresh endpoint, and any other
// state drops it with whatever part of a packet it held. Sends without an endpoint are dropped with
// an Error record; bytes without one are dropped with a warning. Nothing is queued.
//
// Bytes from the peer that do not make valid packets (or a request callback that throws) never
// reach the link as an exception: the client writes an Error record, drops the endpoint, and asks
// the link to restart its connection from a message of its own, after the link's callback has
// returned; then it reports the link's state to its owner as after any state change. Both client
// ends come back: the TCP end connects again (Disconnected, then Connected with a fresh endpoint);
// the shared-memory end keeps its connection (its restart only logs), so the fresh endpoint starts
// at once and the bytes that follow are read from there.
//
// Threads: the client is a message object of the thread that called CreateClient; the link is made
// there too, and every callback of the owner runs there. Call the client's methods there only, and
// destroy it there, never from inside one of its callbacks (post the destruction instead).

#include <functional>
#include <memory>

#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/MbcClient/MbcClientTransp.h"
#include "MediaBridgeControl/MbcTransp.h"
#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    // The owner's view of the client.
    class IMbcClient : public Utils::IBasicInterface
    {
    public:
        // The link's state; FatalError "Transport is null" when no link was made.
        virtual MbcTranspState GetState() const = 0;
        // Asks the link to restart its connection; nothing without a link.
        virtual void RestartTransport() = 0;
        // The responses, ids 0 to 4.
        virtual void SendError(const Error& message) = 0;
        virtual void SendClientInfo(const ClientInfo& message) = 0;
        virtual void SendEvent(const ClientEvent& message) = 0;
        virtual void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& message) = 0;
        virtual void SendPlatformDevLevelChaned(const DevVolume& message) = 0;
    };

    // The owner's callbacks, on the client's thread.
    class IMbcClientEvents : public Utils::IBasicInterface
    {
    public:
        // After the client handled a state change of its link (read it with GetState); once, posted,
        // after CreateClient when no link was made.
        virtual void OnStateChanged() = 0;
        // The requests, ids 0 to 9.
        virtual void OnStreamStartData(const StreamStartData& message) = 0;
        virtual void OnStreamStopData(const StreamStopData& message) = 0;
        virtual void OnGlobalState(const GlobalState& message) = 0;
        virtual void OnDtmfData(const DtmfData& message) = 0;
        virtual void OnDtmfPlayer(const DtmfPlayer& message) = 0;
        virtual void OnDtmfDetector(const DtmfDetector& message) = 0;
        virtual void OnSetAudioDeviceRequest(const SetAudioDeviceRequest& message) = 0;
        virtual void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& message) = 0;
        virtual void OnSetMicDigitalLevel(const SetMicDigitalLevel& message) = 0;
        virtual void OnDevVolume(const DevVolume& message) = 0;
    };

    // Makes the client's link; may throw, and may give nothing.
    using MbcTranspFactoryFn = std::function<std::unique_ptr<IMbcTransp>(const MbcTranspCtorParams& params)>;

    // On a message thread. log gets the child "Client"; events must outlive the client. The link is
    // chosen by CreateClientMbcTransport from arg (NoneArg when null); what it throws passes to the
    // caller and no client remains.
    std::unique_ptr<IMbcClient> CreateClient(OxLogV2::Log& log, IMbcClientEvents& events, const ClientMbcTranspArg* arg);

    // The same with the caller's maker of the link.
    std::unique_ptr<IMbcClient> CreateClient(OxLogV2::Log& log, IMbcClientEvents& events, const ClientMbcTranspArg* arg,
                                             const MbcTranspFactoryFn& makeLink);
}  // namespace MediaBridgeControl
