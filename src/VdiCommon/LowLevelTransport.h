#pragma once

// The packet service below the session transport layer when that layer runs over a virtual
// channel: it moves whole packets of a bounded size, says whether the channel is usable and with
// which packet size, and reports for each packet whether it went out.
//
// Its user is the channel adapter (MbcAdapter.h); implementations are the plug-in's channel driver
// and the server-side virtual-channel transport.
//
// What every implementation keeps, and what its user relies on:
// - Start is called once, right after creation, on the user's thread. A transport whose channel is
//   usable already then reports OnConnected(true, size), posted: it arrives after the user's
//   creation step has finished.
// - OnConnected(true, size > 0) when the channel becomes usable, OnConnected(false, 0) when it
//   stops being usable; the two alternate (the user treats a repeated value as the transport's
//   error).
// - OnDataRecv delivers exactly one packet as the peer sent it, never an empty one, in the order
//   sent; a packet the channel delivered in pieces is reassembled first.
// - SendPacket takes a non-empty packet of at most the announced size, in a buffer the transport may
//   keep until the result. The result function is called exactly once per packet, on the user's
//   thread, from inside SendPacket or later. Packets go out in the order of the calls.
// - Every event and every result function runs on the user's message thread
//   (LlEnvToCreate::m_thread); a transport that works on other threads posts them there.
// - Once the transport is destroyed, neither events nor result functions are called.

#include <functional>
#include <memory>

#include "OxMeta/OxMetaEnum.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace iCore
{
    class MsgThread;
}

namespace OxLogV2
{
    class Log;
}

namespace VdiCommon
{
    // The result of one packet; the names appear in logs.
    //   Failed          the packet cannot be sent and the transport is unusable
    //   Ok              the packet went out
    //   TryLater        the packet was not taken now
    //   RemoteNotReady  the packet was given up because the other side did not take it
    OX_SMART_ENUM(SendDataRes, Failed, Ok, TryLater, RemoteNotReady);

    using SendResFn = std::function<void(const SendDataRes&)>;

    // What the channel can tell of a packet whose result has not reached the user yet, for the
    // user's account at the end of a session (the result may be on its way in a message that
    // never runs):
    //   Unknown    the transport cannot tell
    //   Pending    written, and the channel has not answered yet
    //   Completed  the channel took it (its result Ok is on its way)
    //   NotTaken   the channel refused or cancelled it, or it was never written
    enum class WriteFate
    {
        Unknown,
        Pending,
        Completed,
        NotTaken,
    };

    // Where a transport reports. Called on the user's message thread only.
    class ILowLevelTransportEvents : public Utils::IBasicInterface
    {
    public:
        // usable: the channel can carry packets of up to maxPacketSize bytes (0 while not usable).
        virtual void OnConnected(bool usable, std::size_t maxPacketSize) = 0;
        // One whole received packet.
        virtual void OnDataRecv(const Utils::ByteArray& packet) = 0;
    };

    // A channel transport. Created, called and destroyed on its user's message thread.
    class ILowLevelTransport : public Utils::IBasicInterface
    {
    public:
        // One packet; resultFn hears its fate exactly once (see above).
        virtual void SendPacket(const Utils::ByteArray& packet, const SendResFn& resultFn) = 0;
        // Once, right after creation.
        virtual void Start() = 0;
        // The channel has gone for good as the transport knows (its report may still be on its
        // way): a packet given now would only be refused, so the user gives none.
        virtual bool ChannelGone() const { return false; }
        // The fate of a packet given to SendPacket (the same bytes) whose result has not reached
        // the user.
        virtual WriteFate FateOf(const Utils::ByteArray& packet) const
        {
            (void)packet;
            return WriteFate::Unknown;
        }
    };

    // What a factory of a channel transport receives.
    struct LlEnvToCreate
    {
        // The user's message thread: every event and result goes there.
        iCore::MsgThread& m_thread;
        // Parent node of the transport's records.
        OxLogV2::Log& m_log;
        ILowLevelTransportEvents& m_events;
    };

    // Returns the transport, or an empty pointer when it cannot make one now.
    using CreateLowLevelTransportFn = std::function<std::unique_ptr<ILowLevelTransport>(const LlEnvToCreate&)>;
}  // namespace VdiCommon
