#pragma once

// The local link: the byte stream between the plug-in and the media host on one machine, whatever
// carries it (shared memory, TCP, the virtual channel). Owners use one end of a link through
// IMbcTransp and hear of it through their IMbcTranspEvents.
//
// The contract every transport keeps:
// - A transport is bound to the message thread that created it: SendData, GetState and
//   RestartConnection are called there, both events are delivered there, and the owner destroys it
//   there. No event reaches an owner after it destroyed the transport. An owner must not destroy
//   the transport from inside one of its events; it posts the destruction to its thread.
// - OnStateChanged carries nothing: it is raised after the new state is in place, so GetState from
//   the handler returns it. Two successive events may show the same state.
// - OnRecvData delivers the peer's bytes in the order sent; how they are cut into calls means
//   nothing (a call may hold part of a packet or several packets); the owner reassembles them.
// - SendData keeps the order of the bytes across calls. What a transport does with a send outside
//   Connected is its own rule (dropped with a warning, held back, or the end of the link); the
//   call only says whether the transport took the bytes at all.
// - Flow control, so that a fast side waits instead of overrunning a slow one: the owner reads
//   UnsentBytes after its sends; once that is above its high-water mark it stops feeding the link
//   and asks RequestSendRoom(its low-water mark), and goes on at OnSendRoom. On the receiving
//   side, PauseReceiving(true) makes the transport stop taking bytes from its peer, whose own
//   UnsentBytes then grows until its owner waits in turn. A transport whose UnsentBytes can be
//   above 0 answers RequestSendRoom; one that hands every send on at once keeps the defaults, as
//   does one that cannot pause (its owner's bounds then hold what arrives).
// - Connected: bytes can flow now. Disconnected: the link is down; whether it comes back is the
//   transport's rule. FatalError: the link is unusable; the description says why.

#include <cstdint>
#include <string>
#include <vector>

#include "OxMeta/OxMetaEnum.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace MediaBridgeControl
{
    OX_SMART_ENUM(TranspState, Disconnected, Connected, FatalError);

    // The state of one end of a link; a plain copyable record.
    struct MbcTranspState
    {
        TranspState state;
        // Why the link is in this state ("Disc timeout", "Disconnected by user"); may be empty.
        std::wstring description;
        // Further detail that some transports add (statistics of a connection); may be empty.
        std::wstring details;

        // The state's name, then one space and the description when that is neither empty nor the
        // name itself; never the details. "Connected", "FatalError Can't listen".
        std::wstring ToString() const;
    };

    // What a send counted in its owner's units completes (IMbcTransp::SendCounted), and what an
    // account of such sends gives back: the units, and those among them of the one kind the owner
    // names apart (a relay of the tunnel: the packets whose last byte lies in the send, and the
    // Data among them).
    struct SendUnits
    {
        std::uint64_t all = 0;
        std::uint64_t marked = 0;

        SendUnits& operator+=(const SendUnits& other)
        {
            all += other.all;
            marked += other.marked;
            return *this;
        }
    };

    // The owner's callbacks; called on the transport's thread.
    class IMbcTranspEvents : public Utils::IVirtualDestroy
    {
    public:
        // The state may have changed; read it with GetState().
        virtual void OnStateChanged() = 0;
        // Bytes arrived from the peer.
        virtual void OnRecvData(const Utils::ByteArray& data) = 0;
        // UnsentBytes() has come down to the mark of the last RequestSendRoom; once per request.
        virtual void OnSendRoom() {}
    };

    // The owner's handle on one end of a link. Every method on the transport's thread only.
    class IMbcTransp : public Utils::IVirtualDestroy
    {
    public:
        // Queues the bytes for the peer. False when the transport refused them outright (its
        // state, or its queue's bound): none of them reaches the peer, and UnsentBytes does not
        // count them. True does not promise delivery: a link that ends later loses what it held.
        // A refusal is the caller's to count and to say (the link says nothing of it): the caller
        // knows what the bytes were and writes one record for a whole episode of refusals.
        virtual bool SendData(const Utils::ByteArray& data) = 0;
        virtual MbcTranspState GetState() const = 0;
        // Asks the transport to drop and rebuild its connection; each transport says what it does.
        virtual void RestartConnection() = 0;
        // Bytes taken by SendData that this end still holds and that the peer has not taken yet:
        // destroying the transport now loses them. After the link ended: those it left behind.
        // A transport that hands every send on at once holds none.
        virtual std::uint64_t UnsentBytes() const { return 0; }
        // The sizes of the sends taken by SendData (oldest first) that destroying the transport now
        // provably loses: still held here, or on their way where the peer's own reads show that it
        // did not take them before its end. The owner counts them lost when it drops the
        // transport. A transport that cannot tell (its peer's reads are not confirmed) gives none.
        virtual std::vector<std::uint64_t> SendsNotTaken() const { return {}; }
        // The sizes of the sends taken by SendData (oldest first) that lie whole where the peer
        // reads them and were not seen taken, while the peer's reads are not final (the link runs,
        // or this end ended it): the peer may have taken any of them before it saw the end, or none.
        // An upper bound of what destroying the transport now loses beyond SendsNotTaken, for the
        // owner to name apart (the peer's own record says what it took). A transport that cannot
        // tell gives none.
        virtual std::vector<std::uint64_t> SendsMaybeTaken() const { return {}; }
        // Whether bytes no longer counted by UnsentBytes are known to have reached the peer (it
        // read them), rather than only handed to the system (a socket), which may still lose them
        // when the link ends.
        virtual bool ConfirmsDelivery() const { return false; }
        // Asks for one OnSendRoom once UnsentBytes() is at most `unsentAtMost`, raised from a
        // message of the transport's thread, never from inside this call or SendData. A later
        // request replaces an earlier one that has not been answered. A link that ends answers no
        // more requests: its owner hears of the end instead.
        virtual void RequestSendRoom(std::uint64_t unsentAtMost) { (void)unsentAtMost; }
        // Stops (true) or resumes (false) taking bytes from the peer. While paused, OnRecvData is
        // not raised; bytes the transport had read already stay with it, in order, within a bound
        // of its own, and follow after the resume, from a message of the transport's thread
        // (never from inside this call). What the peer sends meanwhile waits in its own end. An
        // end of the link comes behind the bytes read before it: while some wait here, the owner
        // hears of the end once it has taken them; a restart or the transport's destruction
        // drops them, counted in a Warning record.
        virtual void PauseReceiving(bool paused) { (void)paused; }
        // For an owner that ends the link on its own while its peer still sends, and whose peer
        // counts as delivered whatever this end has read (ConfirmsDelivery): the transport reads
        // no more from the peer, for good, and what it has read reaches the owner, held bytes
        // too, from messages of the transport's thread, whatever PauseReceiving says from now
        // on. ReceivedNotDelivered is 0 once all of it has: then the owner can count and end.
        virtual void EndReceiving() {}
        // Bytes read from the peer that have not reached the owner yet (held, or on their way).
        virtual std::uint64_t ReceivedNotDelivered() const { return 0; }
        // Those bytes themselves, oldest first: for an owner that drops the transport and counts,
        // in units of its own, what was read from the peer and never reached it. A transport that
        // does not say what it read gives none.
        virtual std::vector<Utils::ByteArray> ReceivedNotDeliveredData() const { return {}; }

        // For an owner that counts what it passes on in units of its own (a relay: the packets of
        // its stream whose last byte lies in each send), and wants to hear where its sends went.
        //
        // As SendData; the bytes complete `units` of the owner's units. A transport that keeps an
        // account of its sends (CloseSendAccount) counts them in those units; any other ignores
        // them.
        virtual bool SendCounted(const Utils::ByteArray& data, const SendUnits& units)
        {
            (void)units;
            return SendData(data);
        }
        // The sends of an account that were not handed on whole, for one reason: their units and
        // bytes. A reason holds neither parentheses nor commas.
        struct NotHandedOn
        {
            std::string why;
            SendUnits units;
            std::uint64_t bytes = 0;
        };
        // Closes the account of the sends taken since the last call (or the transport's making),
        // for an owner whose session with the peer has ended: what was lost on the way, and what
        // the transport still holds, which from now on counts as not handed on whatever becomes of
        // it; each send counted once, under the first reason it met, in a fixed order of reasons
        // (those with nothing left out). A transport without an account gives none.
        virtual std::vector<NotHandedOn> CloseSendAccount() { return {}; }
    };
}  // namespace MediaBridgeControl
