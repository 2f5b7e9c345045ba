#pragma once

// The local link over shared memory (QtSharedMemTransp), for either side: the plug-in creates the
// server over "RuDodUvAvo" and its tick count, the media host the client over the name it was given.
// A server whose name's key files are another's takes another name of the same form (Name), and
// says so in an Info record.
//
// States as the owner reads them: a server still waiting for its client is Disconnected "waiting for
// client" and raises no event; Connected once the link is up; Disconnected or FatalError, with the
// link's reason as the description, when it ended ("Disc timeout", "Disc by header value", "wrong
// magic", "send queue limit", "attach timeout", ...). Both ends are final: the transport never
// reconnects, RestartConnection only writes a warning.
//
// Sends: until the owner has been told of Connected, sends are held back in order (32 at most; more
// while the link is Connected pushes the held ones and the new one to the link, in order; more while
// the server still waits ends the link in FatalError "Sending data in a wrong state 'Initial'").
// Sends still held back when the link ends before Connected, or when the transport is destroyed,
// are discarded with an Error record that counts them and says why. Once the link has ended, sends
// are dropped with a warning and the state is left as it is. SendData is true when the bytes were
// held back or queued in the link, false when they were refused: the 33rd send while the server
// waits, a send after the end, a send beyond the link's queue bound (c_sendQueueBytes, which ends
// the link in FatalError "send queue limit").
//
// Flow control (MbcTransp.h): UnsentBytes counts the held-back sends, the link's queue and the
// bytes in the ring that the peer has not read; the peer's reads confirm delivery. RequestSendRoom
// is answered from a message once that count is down to the mark: when it holds at the request,
// after the held-back sends reached the link and drained, or at the first poll that sees the
// peer's reads (at once when they free a full ring, else within a poll period). PauseReceiving
// pauses the link's reading, so that the peer's sends fill the ring and then wait in the peer's
// queue; bytes already read and not yet delivered wait here and follow after the resume, in
// order, from a message, and the link reads again only once they have all gone (so they are at
// most what was on its way at the pause, c_receiveHoldLimits). An end of the link met while bytes
// wait here is reported once the owner has taken them; the transport's destruction drops them,
// counted in a warning. Both ends keep ticking while paused: the link does not time out.
//
//     if (link.UnsentBytes() >= 128 * 1024) { link.RequestSendRoom(32 * 1024); /* wait */ }
//     void OnSendRoom() override { /* send again */ }
//
// Thread-safety: as every local-link transport (MbcTransp.h); it runs on its link's message thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MediaBridgeControl/MbcTransp.h"
#include "MediaBridgeControl/ReceiveHold.h"
#include "OxLogV2/Log.h"
#include "QtSharedMemTransp/QtSharedMemTransp.h"
#include "Utils/ByteArray.h"

namespace MediaBridgeControl
{
    class ShMemTransp : public IMbcTransp
    {
    public:
        // How long the running system lets a peer's tick stay unchanged. Each side ticks from its
        // owner's thread, which also does that side's other work. The sanitizer build runs that work
        // several times slower, and a loaded test machine then holds a thread past 1 s (a media
        // host starting up: 0.6 s to its first event, then 0.4 s starting the engine): it waits
        // three times as long. The plain build keeps the running system's value.
#if defined(OX_ASAN)
        static constexpr int c_defaultTimeoutMs = 3000;
#else
        static constexpr int c_defaultTimeoutMs = 1000;
#endif

        // The link's timings; the defaults are the running system's.
        struct Timings
        {
            int pollIntervalMs = 50;
            int timeoutMs = c_defaultTimeoutMs;
            // Server: longest wait for the client; 0 without limit.
            int attachTimeoutMs = 30000;
            // Off: the link only polls, as older peers do (QtSharedMemTransp::ProfileBase::wakeUps).
            bool wakeUps = true;
        };

        // Sends held back while the link starts.
        static constexpr std::size_t c_maxHeldBack = 32;
        // The largest media-bridge packet a receiver accepts, header included, and the header: the
        // send queue holds one such packet beyond the link's ordinary bound, so a single large
        // message does not end the link while smaller ones still queue behind it.
        static constexpr std::uint64_t c_largestPacketBytes = 4 * 1024 * 1024;
        static constexpr std::uint64_t c_packetHeaderBytes = 25;
        static constexpr std::uint32_t c_ringBytes = 16384;
        static constexpr double c_sendQueueFactor = 8.0;
        static constexpr std::uint64_t c_sendQueueBytes =
            c_largestPacketBytes + c_packetHeaderBytes + static_cast<std::uint64_t>(c_ringBytes * c_sendQueueFactor);
        // What the link may have read for the owner when it pauses: a poll takes at most 16 ring
        // fulls (QtSharedMemTransp::LinkCore::c_readsPerPoll), each delivered as one read, and the
        // reads of at most two polls are on their way at once (a poll asked by the link's waiter
        // runs behind the reads of the one before it; the poll after a resume may come beside
        // it). The link reads again only once the owner has taken what is held; twice that is the
        // bound.
        static constexpr Utils::QueueLimits c_receiveHoldLimits{64, 4 * 16 * static_cast<std::size_t>(c_ringBytes)};

        // On a message thread. parentLog gets the child "ShMemTransp"; name is in the locale's
        // encoding; events must outlive the transport.
        ShMemTransp(OxLogV2::Log& parentLog, const std::string& name, IMbcTranspEvents& events, bool server);
        ShMemTransp(OxLogV2::Log& parentLog, const std::string& name, IMbcTranspEvents& events, bool server,
                    const Timings& timings);
        ~ShMemTransp() override;
        ShMemTransp(const ShMemTransp&) = delete;
        ShMemTransp& operator=(const ShMemTransp&) = delete;

        // The segment's name, in the locale's encoding: a server's may be another than the one it
        // was given (see above).
        std::string Name() const;

        // IMbcTransp
        bool SendData(const Utils::ByteArray& data) override;
        MbcTranspState GetState() const override;
        void RestartConnection() override;
        // The held-back sends and what the link has not had read by its peer.
        std::uint64_t UnsentBytes() const override;
        // The held-back sends, and the link's (QtSharedMemTransp::ITransp::SendsNotTaken).
        std::vector<std::uint64_t> SendsNotTaken() const override;
        // The link's (QtSharedMemTransp::ITransp::SendsMaybeTaken): held-back sends never reach it.
        std::vector<std::uint64_t> SendsMaybeTaken() const override { return m_link->SendsMaybeTaken(); }
        // True: what UnsentBytes no longer counts, the peer has read.
        bool ConfirmsDelivery() const override { return true; }
        void RequestSendRoom(std::uint64_t unsentAtMost) override;
        void PauseReceiving(bool paused) override;
        void EndReceiving() override;
        // The link's reads not yet delivered, and the bytes held here.
        std::uint64_t ReceivedNotDelivered() const override;
        std::vector<Utils::ByteArray> ReceivedNotDeliveredData() const override;

        // Connected and Disconnected map to themselves with the reason as description, Error to
        // FatalError, Initial (a server waiting for its client) to Disconnected "waiting for client".
        static MbcTranspState ConvertState(const QtSharedMemTransp::Status& status);

    private:
        // Runs the transport's own posted functions on its thread; its queue goes with it.
        class Poster;

        void OnTranspEvent(const QtSharedMemTransp::Event& event);
        void OnLinkSendRoom();
        // Every held byte has reached the owner: the link reads again, and an end held back comes.
        void OnReceivedDrained();
        // Hands the held-back sends to the link, then the room request that waited for them.
        void PassHeldBack();
        std::uint64_t HeldBackBytes() const;
        // An Error record with their count, bytes and why, when sends are held back; then none are.
        void DiscardHeldBack(const std::wstring& why);

        OxLogV2::Log m_log;
        IMbcTranspEvents& m_events;
        std::unique_ptr<QtSharedMemTransp::ITransp> m_link;
        std::deque<Utils::ByteArray> m_heldBack;
        // The owner has been told of Connected; sends go to the link directly from then on.
        bool m_connectedReported = false;
        // The mark of the owner's unanswered RequestSendRoom. The link's answers are checked
        // against it: one posted for an earlier request, or while sends were held back, is not
        // this request's.
        std::optional<std::uint64_t> m_roomAtMost;
        // Bytes the link had posted before a pause (its reading stops too); declared before the
        // poster, whose queue goes first.
        ReceiveHold m_received;
        // The link has ended, and the owner hears of it once m_received is empty.
        bool m_endHeld = false;
        // Bytes came beyond m_received's bound: the link counts as failed.
        bool m_receiveOverflow = false;
        // EndReceiving was called: the link stays paused, m_received does not.
        bool m_receivingEnded = false;
        // Whether a refused send was said already (once per transport).
        bool m_refusalLogged = false;
        std::unique_ptr<Poster> m_poster;
    };
}  // namespace MediaBridgeControl
