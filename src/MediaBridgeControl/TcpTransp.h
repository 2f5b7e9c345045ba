#pragma once

// The local link over one TCP connection on 127.0.0.1, for either side. The link is the raw byte
// stream of media-bridge packets; TCP adds no framing.
//
//     HostAddr bound;
//     auto host = std::make_shared<OxNet::PeerRoot>();
//     auto server = MediaBridgeControl::CreateTcpServerTransp(log, 0, events, &bound, host);   // plug-in
//     ... start the media host with bound.Port() ...
//     host->Set(mediaHostPid);
//     auto client = MediaBridgeControl::CreateTcpClientTransp(log, HostAddr("127.0.0.1", bound.Port()), events);
//
// Server: listens on 127.0.0.1 only and serves only its media host: a connection passes when the
// process that holds its client socket is the process `peer` names (OxNet/PeerProcess.h: that
// process alone, neither this process nor the media host's children). The port is no secret (a command line, /proc/net/tcp), so any local process
// may connect first: a connection of any other process, of this user or another, is closed before a
// byte of it is read or written, and the server goes on listening. The check runs on a thread of the
// server's own, never on the owner's thread; a connection that comes before the media host is named
// (its pid is known only once it has started) waits up to 3 s for the name. Refusals, the bound of
// connections waiting for their check (32; accepting pauses at that many) and a check that cannot
// run are OxNet::PeerGate's, through the server's log node. One connection is served at a time; a
// connection of the media host that comes while one is served is closed at once. A server without
// a peer (tests and benchmarks that start their own media hosts, or hold both ends) serves whoever
// connects. Its state is the served connection's while it has one,
// else its own: Disconnected, or FatalError after a failed listen ("Can't listen", or "Can't
// listen: <reason>") or a server error ("server error <text>"). After a connection ended (or was
// restarted through RestartConnection, which drops it silently) the next one is taken.
//
// Client: Disconnected, Connected once connected, FatalError "sock error: <text>" on any socket
// error, after which it does not connect again by itself. RestartConnection drops the connection
// (Disconnected "Disconnected by user", no event for that step) and connects again to the same
// address after 50 ms: Connected, with its event, once the server has taken the new connection. A
// server still serving the old connection closes the new one at once, so a connection made by a
// restart that fails within its first second is tried again (Disconnected "reconnecting after sock
// error: <text>", with its event) after 100, 200, 400 and 800 ms; the fifth failure is final.
//
// UnsentBytes: bytes not yet written to the connection; those the system has taken still reach a
// peer that reads on after this end closed, and are lost when the connection breaks
// (ConfirmsDelivery is false).
//
// SendData refuses (false, nothing of it sent) in any state but Connected, with a warning; a server
// without a served connection is not Connected. A send that would take the socket's queue beyond
// OxNet::c_maxTcpSendQueueBytes is refused too, and so is every later send of that connection, which
// then ends in FatalError "sock error: Send queue overflow"; an owner that keeps UnsentBytes near
// its own marks through RequestSendRoom never comes near that bound.
//
// RequestSendRoom is answered only while Connected: one OnSendRoom once UnsentBytes is at most the
// mark, checked at the request (then answered from a posted message) and each time the socket ends
// a write, which it reports to this thread only while a request waits, ahead of the thread's other
// messages (OxNet::TcpSocket's write reports): the answer never waits behind received bytes queued
// for the owner. A request made outside Connected, or waiting when the connection ends or is
// restarted, is never answered. The server forwards requests to the connection it serves.
//
// PauseReceiving holds until resumed, over every later connection of the end too (the server applies
// it to a connection it takes later). The socket stops reading, so that the peer's bytes wait in the
// system's buffers and then in the peer's send queue; bytes the socket had already read are held
// here and follow after the resume from a posted message, ahead of everything read later. Held bytes
// keep their read lease (OxNet::SocketData::m_readLease), so what a connection has read and its
// owner has not taken, queued or held, stays below OxNet::c_maxTcpReceivedBytes (4 MiB and one
// read) however the owner pauses and resumes. The end of a connection (the peer's close, a failed
// write) comes behind every byte read before it; while bytes are held it waits until the owner has
// taken them (sends are refused meanwhile, with one warning), and only then is reported. A restart
// or the destruction of the end drops the bytes still held, counted in a warning ("... received
// bytes held for the owner ... are lost"); a later connection starts a new stream.
//
//     void Owner::Pump()       { while (more && link->UnsentBytes() < high) link->SendData(Next());
//                                if (more) link->RequestSendRoom(low); }
//     void Owner::OnSendRoom() { Pump(); }
//
// Thread-safety: as every local-link transport (MbcTransp.h); made and used on one message thread,
// and no event reaches the owner from inside one of its own calls.

#include <memory>

#include "MediaBridgeControl/MbcTransp.h"
#include "OxLogV2/Log.h"
#include "OxNet/HostAddr.h"
#include "OxNet/PeerProcess.h"

namespace MediaBridgeControl
{
    // bound, when given, receives the listening address (with the port chosen for port 0) and is
    // left alone when listening failed. peer: the media host whose connections alone are served,
    // named once known; null: no check. Never throws for a failed listen.
    std::unique_ptr<IMbcTransp> CreateTcpServerTransp(OxLogV2::Log& log, int port, IMbcTranspEvents& events,
                                                      OxNet::HostAddr* bound, OxNet::PeerRootPtr peer);

    std::unique_ptr<IMbcTransp> CreateTcpClientTransp(OxLogV2::Log& log, const OxNet::HostAddr& addr,
                                                      IMbcTranspEvents& events);
}  // namespace MediaBridgeControl
