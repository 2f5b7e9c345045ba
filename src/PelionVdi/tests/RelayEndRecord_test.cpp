#include "PelionVdi/Common/RelayEndRecord.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace RelayEndRecordTest
{
    using PelionVdi::Common::RelayEndCounts;

    const char* const c_prefix = "00:56:38.081 12/16|VChPlugin/HostVChPlugin/main [1397]| [R.VdiClient] | [Info] |";

    // The way back's counts: Data taken, "recv"s written, left unwritten, Data dropped.
    struct Back
    {
        std::uint64_t n, s, u, x;
    };

    // A record in the media host's wording with its counts: taken, delivered, written, refused, left
    // queued, filtered, not taken after the end, and the way back's; why is appended after "; the
    // end: " when not empty.
    std::string EndRecord(const std::string& cause, std::uint64_t t, std::uint64_t d, std::uint64_t w, std::uint64_t r,
                          std::uint64_t q, std::uint64_t f, std::uint64_t a, Back b, const std::string& why)
    {
        return "Relay ends (" + cause + "): " + std::to_string(t) + " \"send\"s taken from the engine: " +
               std::to_string(d) + " delivered, " + std::to_string(w) + " written to the socket (unconfirmed), " +
               std::to_string(r) + " refused by the link, " + std::to_string(q) + " left queued in the link (lost), " +
               std::to_string(f) + " dropped by the filter; " + std::to_string(a) +
               " not taken after the end request; " + std::to_string(b.n) + " \"recv\"s for the engine: " +
               std::to_string(b.s) + " written to its socket, " + std::to_string(b.u) + " left unwritten (lost), " +
               std::to_string(b.x) + " dropped" + (why.empty() ? std::string() : "; the end: " + why);
    }

    TEST(RelayEndRecord, RelayEndRecordReadsItsCountsAndTellsWhetherTheyAddUp)
    {
        const std::string full = EndRecord("the engine asked to exit", 20006, 19000, 900, 6, 90, 10, 3, {607, 70, 530, 7}, "");
        const auto end = RelayEndCounts::Parse(c_prefix + full + "\n||||a further line");
        ASSERT_TRUE(end);
        EXPECT_EQ("the engine asked to exit", end->m_cause);
        EXPECT_EQ(20006u, end->m_taken);
        EXPECT_EQ(19000u, end->m_delivered);
        EXPECT_EQ(900u, end->m_written);
        EXPECT_EQ(6u, end->m_refused);
        EXPECT_EQ(90u, end->m_queued);
        EXPECT_EQ(10u, end->m_filtered);
        EXPECT_EQ(3u, end->m_afterEnd);
        EXPECT_EQ(607u, end->m_recvTaken);
        EXPECT_EQ(70u, end->m_recvWritten);
        EXPECT_EQ(530u, end->m_recvUnwritten);
        EXPECT_EQ(7u, end->m_recvDropped);
        EXPECT_EQ("", end->m_why);
        EXPECT_TRUE(end->AddsUp());
        EXPECT_TRUE(end->Lost());

        // A cause with parentheses of its own, and the reason the end was cut short.
        const auto cut = RelayEndCounts::Parse(EndRecord("the link is down (Disconnected x)", 5, 1, 1, 1, 1, 0, 0,
                                                         {2, 1, 0, 1}, "nothing moved for 2000 ms"));
        ASSERT_TRUE(cut);
        EXPECT_EQ("the link is down (Disconnected x)", cut->m_cause);
        EXPECT_EQ("nothing moved for 2000 ms", cut->m_why);
        EXPECT_FALSE(cut->AddsUp());  // 5 taken, 4 accounted for

        // Each way must add up on its own.
        const auto back = RelayEndCounts::Parse(EndRecord("x", 1, 1, 0, 0, 0, 0, 0, {3, 1, 1, 0}, ""));
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->AddsUp());
    }

    // Error when something was certainly lost, Warning when "send"s were only handed to a link that
    // confirms nothing, else Info.
    TEST(RelayEndRecord, LostAndUnconfirmedAreToldApart)
    {
        struct Case
        {
            const char* name;
            std::string record;
            bool lost;
            bool unconfirmed;
        };
        const Case cases[] = {
            {"all delivered and written", EndRecord("x", 3, 3, 0, 0, 0, 0, 0, {2, 2, 0, 0}, ""), false, false},
            {"written to the socket", EndRecord("x", 3, 0, 3, 0, 0, 0, 0, {2, 2, 0, 0}, ""), false, true},
            {"refused", EndRecord("x", 3, 2, 0, 1, 0, 0, 0, {0, 0, 0, 0}, ""), true, false},
            {"left queued", EndRecord("x", 3, 2, 0, 0, 1, 0, 0, {0, 0, 0, 0}, ""), true, false},
            {"not taken after the end", EndRecord("x", 0, 0, 0, 0, 0, 0, 1, {0, 0, 0, 0}, ""), true, false},
            {"filtered only", EndRecord("x", 1, 0, 0, 0, 0, 1, 0, {0, 0, 0, 0}, ""), false, false},
            {"recv left unwritten", EndRecord("x", 0, 0, 0, 0, 0, 0, 0, {5, 4, 1, 0}, ""), true, false},
            {"Data dropped", EndRecord("x", 0, 0, 0, 0, 0, 0, 0, {5, 4, 0, 1}, ""), true, false},
        };
        for (const Case& c : cases)
        {
            const auto end = RelayEndCounts::Parse(c.record);
            ASSERT_TRUE(end) << c.name;
            EXPECT_EQ(c.lost, end->Lost()) << c.name;
            EXPECT_EQ(c.unconfirmed, end->Unconfirmed()) << c.name;
        }
    }

    TEST(RelayEndRecord, RelayEndRecordInAnyOtherWordingIsNotRead)
    {
        const std::string good = EndRecord("the link is gone", 3, 3, 0, 0, 0, 0, 0, {4, 4, 0, 0}, "");
        auto replaced = [&good](const std::string& from, const std::string& to) {
            std::string text = good;
            text.replace(text.find(from), from.size(), to);
            return text;
        };
        const std::vector<std::string> others = {
            // The wordings before the relay counted the way back, and before it counted where each
            // "send" went.
            "Relay ends (the link is gone): 3 \"send\"s taken from the engine: 3 delivered, 0 written to the socket "
            "(unconfirmed), 0 refused by the link, 0 left queued in the link (lost), 0 dropped by the filter; 0 not "
            "taken after the end request",
            "Relay ends (the link is gone): 3 \"send\"s taken from the engine, 3 handed to the link, 0 refused by it, 0 "
            "dropped by the filter, 0 not taken after the end request; 0 tunnel packets (0 B) not delivered",
            replaced(" (unconfirmed)", ""),
            replaced("left queued in the link (lost)", "left queued in the link"),
            replaced("delivered, ", "delivered; "),
            replaced("3 delivered", "three delivered"),
            replaced("3 \"send\"s", "-3 \"send\"s"),
            replaced("3 \"send\"s", "123456789012345678901 \"send\"s"),
            replaced("left unwritten (lost)", "left unwritten"),
            replaced("4 \"recv\"s", "4 recvs"),
            // The end's reason stands apart from the last count, as it did not before.
            good + ": the link is down",
            good + " and more",
            good + " (a reason (with parentheses))",
            "Relay ending: the link is gone; 0 B wait in the link",
        };
        for (const std::string& text : others)
        {
            EXPECT_FALSE(RelayEndCounts::Parse(text)) << text;
        }
    }

    // What the relay writes is what the tools read back.
    TEST(RelayEndRecord, TextReadsBackAsTheSameCounts)
    {
        RelayEndCounts counts;
        counts.m_cause = "the engine is gone";
        counts.m_taken = 7;
        counts.m_delivered = 1;
        counts.m_written = 2;
        counts.m_refused = 1;
        counts.m_queued = 2;
        counts.m_filtered = 1;
        counts.m_afterEnd = 4;
        counts.m_recvTaken = 9;
        counts.m_recvWritten = 5;
        counts.m_recvUnwritten = 3;
        counts.m_recvDropped = 1;
        for (const char* why : {"", "the link is down (Disconnected)"})
        {
            counts.m_why = why;
            EXPECT_EQ(EndRecord(counts.m_cause, 7, 1, 2, 1, 2, 1, 4, {9, 5, 3, 1}, why), counts.Text());
            const auto back = RelayEndCounts::Parse(std::string(c_prefix) + counts.Text());
            ASSERT_TRUE(back) << counts.Text();
            EXPECT_EQ(counts.Text(), back->Text());
            EXPECT_TRUE(back->AddsUp());
        }
    }
    // Each count keeps its reasons, and the end's reason stands apart from every count: a drop of
    // the hosted side's bytes never reads as if the link's end had caused it.
    TEST(RelayEndRecord, ReasonsStayWithTheirCountsAndApartFromTheEnd)
    {
        RelayEndCounts counts;
        counts.m_cause = "the link is gone";
        counts.m_recvTaken = 3000;
        counts.m_recvDropped = 3000;
        counts.m_recvDroppedWhy = {{"not a compressed stream", 3000}};
        counts.m_why = "the link is down (Disconnected (x))";
        const std::string text = counts.Text();
        EXPECT_NE(std::string::npos,
                  text.find("; 3000 \"recv\"s for the engine: 0 written to its socket, 0 left unwritten (lost), 3000 "
                            "dropped (not a compressed stream); the end: the link is down (Disconnected (x))"))
            << text;
        auto back = RelayEndCounts::Parse(std::string(c_prefix) + text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(counts.m_recvDroppedWhy, back->m_recvDroppedWhy);
        EXPECT_EQ(counts.m_why, back->m_why);
        EXPECT_EQ(text, back->Text());
        EXPECT_TRUE(back->AddsUp());

        // Several reasons, each with its count; the texts the engine had refused before they were
        // taken, apart.
        counts.m_taken = 5;
        counts.m_delivered = 1;
        counts.m_refused = 4;
        counts.m_refusedWhy = {{"the link is not connected", 3}, {"too large for the link", 1}};
        counts.m_recvDroppedWhy = {{"not a compressed stream", 2990}, {"no engine is connected", 10}};
        counts.m_notTaken = 2;
        counts.m_notTakenWhy = {{"not a message", 2}};
        counts.m_why.clear();
        const std::string several = counts.Text();
        EXPECT_NE(std::string::npos,
                  several.find(" 4 refused by the link (3 the link is not connected, 1 too large for the link), "))
            << several;
        EXPECT_NE(std::string::npos, several.find(" 3000 dropped (2990 not a compressed stream, 10 no engine is connected); 2 "
                                                  "texts from the engine not taken (not a message)"))
            << several;
        back = RelayEndCounts::Parse(several);
        ASSERT_TRUE(back) << several;
        EXPECT_EQ(counts.m_refusedWhy, back->m_refusedWhy);
        EXPECT_EQ(counts.m_recvDroppedWhy, back->m_recvDroppedWhy);
        EXPECT_EQ(2u, back->m_notTaken);
        EXPECT_EQ(counts.m_notTakenWhy, back->m_notTakenWhy);
        EXPECT_EQ("", back->m_why);
        EXPECT_TRUE(back->AddsUp());
        EXPECT_TRUE(back->Lost());

        // Reasons that do not add up to their count are caught as counts that do not.
        counts.m_refusedWhy = {{"the link is not connected", 3}};
        EXPECT_FALSE(counts.AddsUp());

        // Texts not taken alone make a loss.
        RelayEndCounts quiet;
        quiet.m_cause = "x";
        quiet.m_notTaken = 1;
        EXPECT_TRUE(quiet.Lost());
    }

    // The "recv"s held for an engine that did not come back and dropped at the end of its
    // reconnection grace are a count of their own in the way back's sum: said only when there are
    // any, read back, and a loss.
    TEST(RelayEndRecord, RecvsDroppedAtTheGracesEndAreACountOfTheirOwn)
    {
        RelayEndCounts counts;
        counts.m_cause = "the link is gone";
        counts.m_recvTaken = 20010;
        counts.m_recvWritten = 7;
        counts.m_recvDropped = 3;
        counts.m_recvDroppedWhy = {{"no engine is connected", 3}};
        counts.m_recvGraceDropped = 20000;
        counts.m_notTaken = 1;
        counts.m_notTakenWhy = {{"binary instead of text", 1}};
        counts.m_why = "the link is down (x)";
        const std::string text = counts.Text();
        EXPECT_NE(std::string::npos,
                  text.find("; 20010 \"recv\"s for the engine: 7 written to its socket, 0 left unwritten (lost), 3 "
                            "dropped (no engine is connected), 20000 dropped at the reconnection grace's end; 1 texts "
                            "from the engine not taken (binary instead of text); the end: the link is down (x)"))
            << text;
        const auto back = RelayEndCounts::Parse(std::string(c_prefix) + text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(20000u, back->m_recvGraceDropped);
        EXPECT_EQ(counts.m_recvDroppedWhy, back->m_recvDroppedWhy);
        EXPECT_EQ(counts.m_notTakenWhy, back->m_notTakenWhy);
        EXPECT_EQ(text, back->Text());
        EXPECT_TRUE(back->AddsUp());
        EXPECT_TRUE(back->Lost());

        // The count enters the sum: without it the Data do not add up, and alone it is a loss.
        const auto without = RelayEndCounts::Parse(EndRecord("x", 0, 0, 0, 0, 0, 0, 0, {2, 1, 0, 0}, ""));
        ASSERT_TRUE(without);
        EXPECT_FALSE(without->AddsUp());
        const auto with = RelayEndCounts::Parse(EndRecord("x", 0, 0, 0, 0, 0, 0, 0, {2, 1, 0, 0}, "") +
                                                ", 1 dropped at the reconnection grace's end");
        ASSERT_TRUE(with);
        EXPECT_EQ(1u, with->m_recvGraceDropped);
        EXPECT_TRUE(with->AddsUp());
        EXPECT_TRUE(with->Lost());
        EXPECT_EQ(0u, RelayEndCounts::Parse(EndRecord("x", 0, 0, 0, 0, 0, 0, 0, {2, 2, 0, 0}, ""))->m_recvGraceDropped);
    }

    // A relay that gave its link up says so, with what the link brought after and the relay read
    // and dropped: packets (the Data among them also among the "recv"s dropped, with that reason)
    // and bytes. Giving up is a Warning at least, a loss an Error.
    TEST(RelayEndRecord, WhatCameAfterTheLinkWasGivenUpIsCountedAndSetsTheLevel)
    {
        using Level = RelayEndCounts::Level;
        RelayEndCounts counts;
        counts.m_cause = "the link is gone";
        counts.m_recvTaken = 216;
        counts.m_recvWritten = 1;
        counts.m_recvDropped = 215;
        counts.m_recvDroppedWhy = {{RelayEndCounts::c_givenUpReason, 215}};
        counts.m_givenUp = true;
        counts.m_givenUpPackets = 216;
        counts.m_givenUpData = 215;
        counts.m_givenUpBytes = 40;
        counts.m_why = "the link is down (FatalError tunnel stream error: Bad incoming packet (x))";
        const std::string text = counts.Text();
        EXPECT_NE(std::string::npos,
                  text.find("; 216 \"recv\"s for the engine: 1 written to its socket, 0 left unwritten (lost), 215 "
                            "dropped (read after the link was given up); the link given up: 216 packets (215 Data) "
                            "and 40 bytes read after it, dropped; the end: the link is down (FatalError tunnel stream "
                            "error: Bad incoming packet (x))"))
            << text;
        const auto back = RelayEndCounts::Parse(std::string(c_prefix) + text);
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(back->m_givenUp);
        EXPECT_EQ(216u, back->m_givenUpPackets);
        EXPECT_EQ(215u, back->m_givenUpData);
        EXPECT_EQ(40u, back->m_givenUpBytes);
        EXPECT_EQ(counts.m_why, back->m_why);
        EXPECT_EQ(text, back->Text());
        EXPECT_TRUE(back->AddsUp());
        EXPECT_EQ(Level::Error, back->Severity());

        // The Data after the give-up must be among the "recv"s dropped, with their reason.
        RelayEndCounts apart = counts;
        apart.m_recvDroppedWhy = {{"no engine is connected", 215}};
        EXPECT_FALSE(apart.AddsUp());
        apart = counts;
        apart.m_givenUpData = 217;
        EXPECT_FALSE(apart.AddsUp());

        struct Case
        {
            const char* name;
            std::uint64_t packets;
            std::uint64_t bytes;
            bool written;  // one "send" only written to a socket
            Level level;
        };
        const Case cases[] = {
            {"given up, nothing after", 0, 0, false, Level::Warning},
            {"given up, bytes after", 0, 3, false, Level::Error},
            {"given up, a status after", 1, 0, false, Level::Error},
            {"given up, a send written", 0, 0, true, Level::Warning},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            RelayEndCounts end;
            end.m_cause = "the link is gone";
            end.m_givenUp = true;
            end.m_givenUpPackets = c.packets;
            end.m_givenUpBytes = c.bytes;
            end.m_taken = end.m_written = c.written ? 1 : 0;
            EXPECT_TRUE(end.AddsUp());
            EXPECT_EQ(c.level, end.Severity());
            const auto read = RelayEndCounts::Parse(end.Text());
            ASSERT_TRUE(read) << end.Text();
            EXPECT_EQ(c.level, read->Severity());
        }
        // Without a give-up the clause is not written, and the level is as before.
        RelayEndCounts plain;
        plain.m_cause = "x";
        EXPECT_EQ(std::string::npos, plain.Text().find("given up"));
        EXPECT_EQ(Level::Info, plain.Severity());
        EXPECT_FALSE(RelayEndCounts::Parse(plain.Text())->m_givenUp);
    }
}  // namespace RelayEndRecordTest
