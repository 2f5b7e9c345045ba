#pragma once

// The server-side virtual-channel transport: a channel transport (ILowLevelTransport) for the end
// of a virtual channel inside the virtual desktop, where the channel is not pushed by events but
// opened and read through a handle that the caller's factory makes.
//
//     VdiCommon::VdiServerEnv env(thread, log, *this, [] { return DetectSession(); },
//                                 [](OxLogV2::Log& log) { return OpenChannel(log); });
//     m_channel = VdiCommon::CreateLowLevelTransport(env);   // empty outside a remote session
//     if (m_channel) m_channel->Start();
//
// A driver on a message thread of its own ("VdiSrvMsgThread") polls every m_pollIntervalMs (50 ms
// in the running system): without a handle it asks the factory for one, with a handle it reads it
// once. So at most one packet is read per tick: the receive rate is bounded by 1000 /
// m_pollIntervalMs packets a second (20 at 50 ms), each of at most the handle's buffer length.
// Every report of the driver is posted to the user's thread: OnConnected(true, size) once a handle
// is open, OnConnected(false, 0) when a read says the channel closed (the driver then tries to open
// it again), OnDataRecv for every non-empty packet read.
//
// Trouble of the handle is never thrown at the user: a factory that gives nothing or throws, and a
// handle whose buffer length is 0, are failed opens tried again on the next tick; a read that throws
// counts as a closed channel; a write that throws, or a send without an open handle, is Failed.
//
// Threads: created, started, called and destroyed on env.m_thread; the handle is touched only on
// the driver's thread. Destruction stops the driver's thread first, so no report and no result
// reaches the user afterwards; results of packets not yet written by then never come.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/optional.hpp>

#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/VdiInfo.h"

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
    // What one read of a channel handle gave.
    struct ChannelRead
    {
        // The bytes are a received packet (possibly none: nothing arrived).
        static constexpr int c_data = 0;
        // The channel is closed.
        static constexpr int c_closed = 1;

        // c_data, c_closed, or anything else for nothing to report.
        int m_status = c_data;
        Utils::ByteArray m_data;
    };

    // One open channel, owned by the driver and used on its thread only.
    class IChannelHandle : public Utils::IBasicInterface
    {
    public:
        // The largest packet the channel carries; 0 makes the open a failed one.
        virtual std::size_t GetBuffLen() = 0;
        virtual ChannelRead ReadPacket() = 0;
        virtual SendDataRes WritePacket(const Utils::ByteArray& packet) = 0;
    };

    // Opens the channel; empty when it cannot be opened now. Called on the driver's thread with the
    // driver's log node.
    using CreateChannelFn = std::function<std::unique_ptr<IChannelHandle>(OxLogV2::Log& log)>;

    // The settings of CreateLowLevelTransport; copied where kept.
    struct VdiServerEnv
    {
        using GetVdiInfoFn = std::function<boost::optional<VdiInfo>()>;

        VdiServerEnv(iCore::MsgThread& thread, OxLogV2::Log& log, ILowLevelTransportEvents& events,
                     GetVdiInfoFn getVdiInfo, CreateChannelFn createHandle)
            : m_thread(thread),
              m_log(log),
              m_events(events),
              m_getVdiInfoCallback(std::move(getVdiInfo)),
              m_createHandleCallback(std::move(createHandle))
        {
        }

        // Hard assertions "m_getVdiInfoCallback" and "m_createHandleCallback" for an empty one.
        void AssertEmpty() const;

        // The user's thread: the transport lives there and every report goes there.
        iCore::MsgThread& m_thread;
        // Parent of the transport's node "VdiVirtChImpl".
        OxLogV2::Log& m_log;
        // Must outlive the transport.
        ILowLevelTransportEvents& m_events;
        // Whether the program runs in a remote session; only the presence of an answer counts.
        GetVdiInfoFn m_getVdiInfoCallback;
        CreateChannelFn m_createHandleCallback;
        // Period of the driver's poll; 1 ms or more.
        int m_pollIntervalMs = 50;
    };

    // On env.m_thread. Empty when env.m_getVdiInfoCallback answers nothing (not a remote session)
    // or when the transport cannot be built (an Error record on env.m_log). Start it once.
    std::unique_ptr<ILowLevelTransport> CreateLowLevelTransport(const VdiServerEnv& env);
}  // namespace VdiCommon
