#pragma once

// The relay's end record (Manager::EndInOrder): one Info, Warning or Error line that counts every
// "send" the relay took from the engine exactly once, by where it went, and apart those it did not
// take after "request_exit":
//
//   Relay ends (<cause>): <T> "send"s taken from the engine: <D> delivered, <W> written to the
//   socket (unconfirmed), <R> refused by the link, <Q> left queued in the link (lost), <F> dropped
//   by the filter; <A> not taken after the end request[: <why>]
//
// Tools that check a whole run read it back (the simulated client, the media host's tests): Text
// and Parse are the one place the wording is written down. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace PelionVdi
{
    namespace Common
    {
        struct RelayEndCounts
        {
            std::string m_cause;
            std::uint64_t m_taken = 0;
            std::uint64_t m_delivered = 0;
            std::uint64_t m_written = 0;
            std::uint64_t m_refused = 0;
            std::uint64_t m_queued = 0;
            std::uint64_t m_filtered = 0;
            std::uint64_t m_afterEnd = 0;
            // Why the end was cut short; empty when the link carried everything.
            std::string m_why;

            // Every "send" taken went one of the five ways.
            bool AddsUp() const { return m_taken == m_delivered + m_written + m_refused + m_queued + m_filtered; }

            // The record's message.
            std::string Text() const;

            // The first end record in text (a record, with or without what a log line puts before it
            // and the lines after it), in exactly the wording of Text; none in any other wording.
            static std::optional<RelayEndCounts> Parse(const std::string& text);
        };
    }  // namespace Common
}  // namespace PelionVdi
