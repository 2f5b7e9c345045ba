#pragma once

// The relay's end record (Manager::EndInOrder): one Info, Warning or Error line that counts every
// "send" the relay took from the engine exactly once, by where it went, apart those it did not
// take after "request_exit", and every tunnel Data it took from the link for the engine, by where
// its "recv" went:
//
//   Relay ends (<cause>): <T> "send"s taken from the engine: <D> delivered, <W> written to the
//   socket (unconfirmed), <R> refused by the link[ (<reasons>)], <Q> left queued in the link
//   (lost), <F> dropped by the filter; <A> not taken after the end request; <N> "recv"s for the
//   engine: <S> written to its socket, <U> left unwritten (lost), <X> dropped[ (<reasons>)][, <G>
//   dropped at the reconnection grace's end][; <E> texts from the engine not taken (<reasons>)][;
//   the link given up: <P> packets (<D> Data) and <B> bytes read after it, dropped][; the end:
//   <why>]
//
// A count with reasons lists them in parentheses: the reason alone when it is the only one of the
// whole count ("3000 dropped (not a compressed stream)"), else each with its count ("3 dropped (2
// not a compressed stream, 1 no engine is connected)"). The "recv"s held for an engine that did
// not come back and dropped when its reconnection grace ended are a count of their own, written
// only when there are any. The texts from the engine not taken (above the WebSocket's limit, their
// connection ended before they were raised, binary instead of text, not a message, no room in the
// receive queue) are listed only when there are any; they never were "send"s taken. A relay that
// gave its link up (a broken tunnel stream) says so, with what the link brought after it and the
// relay read and dropped: whole packets where their framing still read, and bytes otherwise; the
// Data among those packets are Data taken and dropped too (c_givenUpReason), so that every Data
// the link brought counts among the "recv"s. The end's reason comes last, apart from every count.
//
// The record's level: Error when something was certainly lost; else Warning when "send"s were
// only written to a socket, or the link was given up; else Info (Severity).
//
// Tools that check a whole run read it back (the simulated client, the media host's tests): Text
// and Parse are the one place the wording is written down. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PelionVdi
{
    namespace Common
    {
        struct RelayEndCounts
        {
            // A count's parts by reason, in the order written: (reason, count). Reasons hold
            // neither parentheses nor commas.
            using Reasons = std::vector<std::pair<std::string, std::uint64_t>>;

            std::string m_cause;
            std::uint64_t m_taken = 0;
            std::uint64_t m_delivered = 0;
            std::uint64_t m_written = 0;
            std::uint64_t m_refused = 0;
            std::uint64_t m_queued = 0;
            std::uint64_t m_filtered = 0;
            std::uint64_t m_afterEnd = 0;
            // The way back: Data taken from the link, their "recv"s written to the engine's socket,
            // those the engine's socket never took (held for it, or in the connection that ended),
            // Data dropped before they became a "recv" (no engine, a payload that does not
            // unpack), and "recv"s held for an engine that did not come back, dropped at the end of
            // the reconnection grace.
            std::uint64_t m_recvTaken = 0;
            std::uint64_t m_recvWritten = 0;
            std::uint64_t m_recvUnwritten = 0;
            std::uint64_t m_recvDropped = 0;
            std::uint64_t m_recvGraceDropped = 0;
            // Why they were refused or dropped (empty: not said).
            Reasons m_refusedWhy;
            Reasons m_recvDroppedWhy;
            // Texts from the engine refused before they became a "send" taken, and why.
            std::uint64_t m_notTaken = 0;
            Reasons m_notTakenWhy;
            // The link was given up (its tunnel stream broke), and what was read after it and
            // dropped: whole packets, the Data among them, and bytes outside whole packets.
            bool m_givenUp = false;
            std::uint64_t m_givenUpPackets = 0;
            std::uint64_t m_givenUpData = 0;
            std::uint64_t m_givenUpBytes = 0;
            // Why the end was cut short; empty when the link carried everything.
            std::string m_why;

            // The reason of the Data dropped after the link was given up, among m_recvDroppedWhy.
            static constexpr const char* c_givenUpReason = "read after the link was given up";

            // Every "send" taken went one of the five ways, and every Data one of the four; the
            // reasons of a count, when given, add up to it; the Data read after the link was given
            // up are among its packets and among the Data dropped.
            bool AddsUp() const
            {
                return m_taken == m_delivered + m_written + m_refused + m_queued + m_filtered &&
                       m_recvTaken == m_recvWritten + m_recvUnwritten + m_recvDropped + m_recvGraceDropped &&
                       ReasonsAddUp(m_refused, m_refusedWhy) && ReasonsAddUp(m_recvDropped, m_recvDroppedWhy) &&
                       ReasonsAddUp(m_notTaken, m_notTakenWhy) && m_givenUpData <= m_givenUpPackets &&
                       m_givenUpData <= m_recvDropped &&
                       (m_recvDroppedWhy.empty() || ReasonCount(m_recvDroppedWhy, c_givenUpReason) == m_givenUpData);
            }
            // Something was certainly lost: the record is an Error.
            bool Lost() const
            {
                return m_queued > 0 || m_refused > 0 || m_afterEnd > 0 || m_recvUnwritten > 0 || m_recvDropped > 0 ||
                       m_recvGraceDropped > 0 || m_notTaken > 0 || m_givenUpPackets > 0 || m_givenUpBytes > 0;
            }
            // "send"s handed to a link that confirms nothing: they may be lost, and the record says
            // so as a Warning at least.
            bool Unconfirmed() const { return m_written > 0; }

            enum class Level
            {
                Info,
                Warning,
                Error,
            };
            // The level the record has for its counts (above).
            Level Severity() const
            {
                return Lost() ? Level::Error : (Unconfirmed() || m_givenUp) ? Level::Warning : Level::Info;
            }

            // The record's message.
            std::string Text() const;

            // The first end record in text (a record, with or without what a log line puts before it
            // and the lines after it), in exactly the wording of Text; none in any other wording.
            static std::optional<RelayEndCounts> Parse(const std::string& text);

        private:
            static std::uint64_t ReasonCount(const Reasons& reasons, const std::string& reason)
            {
                std::uint64_t sum = 0;
                for (const auto& r : reasons)
                {
                    sum += r.first == reason ? r.second : 0;
                }
                return sum;
            }

            static bool ReasonsAddUp(std::uint64_t count, const Reasons& reasons)
            {
                if (reasons.empty())
                {
                    return true;
                }
                std::uint64_t sum = 0;
                for (const auto& reason : reasons)
                {
                    sum += reason.second;
                }
                return sum == count;
            }
        };
    }  // namespace Common
}  // namespace PelionVdi
