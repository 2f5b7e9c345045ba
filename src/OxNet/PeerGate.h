#pragma once

// The peer check of a listener (PeerProcess.h) between its accept and its own handling of a
// connection. Each accepted connection waits, unread, for its verdict from a check thread of its own
// (PeerCheckWorker); one that passes goes to the owner, one that does not is closed at once, before
// a byte of it is read or written. The gate keeps no event loop: the owner brings the verdicts to
// its thread, runs the two timers and asks the gate whether accepting is to pause.
//
// - At most maxInCheck connections wait for their verdicts at once: accepting pauses while they are
//   that many (Pauses), so that the kernel's backlog holds the rest in order and a storm of
//   connections costs a bounded number of descriptors.
// - Refusals go through a drop tally: the first at once, with the peer's address, its socket's user
//   when the kernel told it, the reason and the time its check took; then at most one record a
//   second, with the count since the last and the last refusal's peer; the episode's end once a
//   connection passes a second after the last refusal; the whole count when the gate goes.
// - A check that could not run (this process lacked a descriptor or memory, or a read of /proc
//   broke: PeerVerdict::m_notJudged) judges nobody: its connections wait, accepting pauses, and they
//   are checked again after a pause (100 ms doubling up to 1 s, as AcceptBackoff's), with records of
//   their own: the first at once, then at most one a second with the counts, and one at the end.
//
//     hooks.post = [](verdicts) { on the owner's thread, while the gate lives: gate.OnVerdicts(verdicts) };
//     hooks.admit = [](int fd) { the owner's connection from here on };
//     hooks.recheckIn = [](int ms) { one-shot timer (started over if armed): gate.Recheck(), then accept };
//     hooks.recordIn = [](std::optional<std::int64_t> ms) { arm or stop the timer: gate.WriteCheckRecord() };
//     PeerGate gate(root, policy, hooks, waitForRootMs, maxInCheck);
//     after each accept: gate.Accepted(fd, peer);   accept only while !gate.Pauses()
//
// Thread-safety: made, used and destroyed on the owner's thread. hooks.post runs on the check's
// thread, never after the destructor has returned; every other hook on the owner's, inside a call
// of the gate's (its destructor's included).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "OxNet/AcceptBackoff.h"
#include "OxNet/PeerCheckWorker.h"
#include "OxNet/PeerProcess.h"
#include "Utils/DropTally.h"

namespace OxNet
{
    class PeerGate
    {
    public:
        using Done = PeerCheck::PeerCheckWorker::Done;

        struct Hooks
        {
            // From the check's thread: one batch's verdicts, for OnVerdicts on the owner's thread.
            std::function<void(const std::vector<Done>& verdicts)> post;
            // A connection that passed: its descriptor is the owner's from here on.
            std::function<void(int fd)> admit;
            // Records, at Info and at Warning.
            std::function<void(const std::string& text)> info;
            std::function<void(const std::string& text)> warn;
            // Arms the owner's one-shot timer, at whose end it calls Recheck; one armed starts over.
            std::function<void(int ms)> recheckIn;
            // Arms the owner's record timer (ms from now), at whose end it calls WriteCheckRecord; none:
            // stops it.
            std::function<void(std::optional<std::int64_t> ms)> recordIn;
        };

        // check: how to judge connections (tests); empty: against /proc with `policy`.
        PeerGate(PeerRootPtr root, const PeerPolicy& policy, Hooks hooks, int waitForRootMs, std::size_t maxInCheck,
                 PeerCheck::PeerCheckWorker::CheckFn check = PeerCheck::PeerCheckWorker::CheckFn());
        // Close first (unless done), then the records end.
        ~PeerGate();

        PeerGate(const PeerGate&) = delete;
        PeerGate& operator=(const PeerGate&) = delete;

        // Whether accepting waits: maxInCheck connections wait for verdicts, or the pause after a check
        // that could not run is on.
        bool Pauses() const;

        // A connection just accepted, with the peer's address as accept gave it: its descriptor is the
        // gate's until admitted or closed. One whose addresses cannot be read is closed at once.
        void Accepted(int fd, const sockaddr_storage& peer);

        // One batch's verdicts (hooks.post).
        void OnVerdicts(const std::vector<Done>& verdicts);

        // The end of the pause after a check that could not run: what waits is submitted again,
        // oldest first.
        void Recheck();

        // Writes the record of the checks that could not run that is due, and arms the timer for the
        // next.
        void WriteCheckRecord();

        // The check stops (no verdict is posted after this returns) and the connections still
        // waiting are closed unread; nothing else may be called after it but the destructor.
        void Close();

    private:
        struct InCheck
        {
            int m_fd = -1;
            std::string m_peer;  // "address:port"
            PeerCheck::TcpEnds m_ends;
            std::chrono::steady_clock::time_point m_since;
            bool m_waits = false;  // its check could not run: submitted again when the pause ends
        };

        // False when the check could not run: the connection waits for the next.
        bool OnVerdict(std::uint64_t id, const PeerCheck::PeerVerdict& verdict);
        void LogCheckRecord(const AcceptBackoff::Record& record);

        Hooks m_hooks;
        const std::size_t m_maxInCheck;
        std::unique_ptr<PeerCheck::PeerCheckWorker> m_checker;
        std::unordered_map<std::uint64_t, InCheck> m_inCheck;
        std::uint64_t m_nextCheckId = 1;
        // Checks that could not run, as failed accepts: a failed try is a batch with such a verdict, a
        // worked one a connection judged.
        AcceptBackoff m_checkBackoff;
        bool m_recheckPending = false;
        std::string m_checkFailure;  // why the last check could not run
        Utils::DropTally m_refusals;
    };
}  // namespace OxNet
