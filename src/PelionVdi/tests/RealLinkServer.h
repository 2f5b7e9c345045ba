#pragma once

// The plug-in's side of a real local link toward a media host process: a TCP server on 127.0.0.1
// (a port the system chooses, serving whoever connects: the tests start their media hosts in ways
// of their own) or a shared-memory segment, on a message thread of its own, with the tunnel's
// server role behind it. For the media host's tests and the soak driver.
//
//     PelionVdiTest::RealLinkServer link(shm, segmentName, "SoakLink", events);
//     start mediahost with link.Arg();
//     link.SendData(1, "hello");      // a tunnel Data to the media host
//
// The events are called on the link's thread; every other member may be called from any thread but
// that one (each runs there and waits for it). The segment is swept at the end.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "OxLogV2/Log.h"
#include "OxNet/HostAddr.h"
#include "PelionVdi/Ws2VirtCh/VirtChTunnelCommands.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "TestSupport/SharedSegmentSweep.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace PelionVdiTest
{
    class RealLinkServer : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        struct Events
        {
            // A whole packet from the media host.
            std::function<void(const MbProtocol::Packet& packet)> packet;
            // The link's new state, as its text.
            std::function<void(const std::string& state)> state;
            // Bytes that are no tunnel packet; the link stays.
            std::function<void(const std::string& what)> streamError;
        };

        // shm: a segment of that name (swept when this object goes); otherwise TCP. name: the
        // thread's and the log node's.
        RealLinkServer(bool shm, const std::string& segmentName, const std::string& name, Events events)
            : m_shm(shm),
              m_events(std::move(events)),
              m_thread(name, Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), name),
              m_sweep(segmentName)
        {
            OnThread([this]() {
                m_peer = std::make_unique<HostedPeer>(m_log, [this](const MbProtocol::Packet& packet) {
                    if (m_events.packet)
                        m_events.packet(packet);
                });
                if (m_shm)
                    m_transp = std::make_unique<MediaBridgeControl::ShMemTransp>(m_log, m_sweep.Name(), *this, true);
                else
                    m_transp = MediaBridgeControl::CreateTcpServerTransp(m_log, 0, *this, &m_bound, nullptr);
            });
        }

        ~RealLinkServer() override { Close(); }

        RealLinkServer(const RealLinkServer&) = delete;
        RealLinkServer& operator=(const RealLinkServer&) = delete;

        // The media host's argument for this link.
        std::string Arg() const { return m_shm ? m_sweep.Name() : "127.0.0.1:" + std::to_string(m_bound.Port()); }
        int Port() const { return m_bound.Port(); }

        // A tunnel Data; false once the link is closed.
        bool SendData(std::int64_t id, const std::string& text)
        {
            PelionVdi::VirtChTunnel::Data data;
            data.m_id = id;
            data.m_strData = text;
            return SendPacket([&]() { return m_peer->Packet(data); });
        }

        bool SendRemoteStatus(bool connected)
        {
            PelionVdi::VirtChTunnel::RemoteSideStatus status;
            status.m_connected = connected;
            return SendPacket([&]() { return m_peer->Packet(status); });
        }

        bool SendRaw(const std::string& bytes)
        {
            return SendPacket([&]() { return Utils::ByteArray(bytes); });
        }

        // The plug-in drops its side of the link.
        void Close()
        {
            OnThread([this]() {
                m_transp.reset();
                m_peer.reset();
            });
        }

        // MediaBridgeControl::IMbcTranspEvents
        void OnStateChanged() override
        {
            const std::wstring text = m_transp ? m_transp->GetState().ToString() : std::wstring(L"none");
            if (m_events.state)
                m_events.state(std::string(text.begin(), text.end()));
        }
        void OnRecvData(const Utils::ByteArray& data) override
        {
            try
            {
                if (m_peer)
                    m_peer->Read(data);
            }
            catch (const std::exception& e)
            {
                if (m_events.streamError)
                    m_events.streamError(e.what());
            }
        }

    private:
        void OnThread(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        bool SendPacket(const std::function<Utils::ByteArray()>& make)
        {
            bool sent = false;
            OnThread([&]() {
                if (m_transp && m_peer)
                {
                    m_transp->SendData(make());
                    sent = true;
                }
            });
            return sent;
        }

        const bool m_shm;
        const Events m_events;
        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        TestSupport::SharedSegmentSweep m_sweep;
        OxNet::HostAddr m_bound;
        std::unique_ptr<HostedPeer> m_peer;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transp;
    };
}  // namespace PelionVdiTest
