#include "PelionVdi/Common/RelayEndRecord.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace RelayEndRecordTest
{
    using PelionVdi::Common::RelayEndCounts;

    const char* const c_prefix = "00:56:38.081 12/16|VChPlugin/HostVChPlugin/main [1397]| [R.VdiClient] | [Info] |";

    // A record in the media host's wording with its counts: taken, delivered, written, refused, left
    // queued, filtered, not taken after the end; why is appended after ": " when not empty.
    std::string EndRecord(const std::string& cause, std::uint64_t t, std::uint64_t d, std::uint64_t w, std::uint64_t r,
                          std::uint64_t q, std::uint64_t f, std::uint64_t a, const std::string& why)
    {
        return "Relay ends (" + cause + "): " + std::to_string(t) + " \"send\"s taken from the engine: " +
               std::to_string(d) + " delivered, " + std::to_string(w) + " written to the socket (unconfirmed), " +
               std::to_string(r) + " refused by the link, " + std::to_string(q) + " left queued in the link (lost), " +
               std::to_string(f) + " dropped by the filter; " + std::to_string(a) +
               " not taken after the end request" + (why.empty() ? std::string() : ": " + why);
    }

    TEST(RelayEndRecord, RelayEndRecordReadsItsCountsAndTellsWhetherTheyAddUp)
    {
        const std::string full = EndRecord("the engine asked to exit", 20006, 19000, 900, 6, 90, 10, 3, "");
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
        EXPECT_EQ("", end->m_why);
        EXPECT_TRUE(end->AddsUp());

        // A cause with parentheses of its own, and the reason the end was cut short.
        const auto cut = RelayEndCounts::Parse(
            EndRecord("the link is down (Disconnected x)", 5, 1, 1, 1, 1, 0, 0, "nothing moved for 2000 ms"));
        ASSERT_TRUE(cut);
        EXPECT_EQ("the link is down (Disconnected x)", cut->m_cause);
        EXPECT_EQ("nothing moved for 2000 ms", cut->m_why);
        EXPECT_FALSE(cut->AddsUp());  // 5 taken, 4 accounted for
    }

    TEST(RelayEndRecord, RelayEndRecordInAnyOtherWordingIsNotRead)
    {
        const std::string good = EndRecord("the link is gone", 3, 3, 0, 0, 0, 0, 0, "");
        auto replaced = [&good](const std::string& from, const std::string& to) {
            std::string text = good;
            text.replace(text.find(from), from.size(), to);
            return text;
        };
        const std::vector<std::string> others = {
            // The wording before the relay counted where each "send" went.
            "Relay ends (the link is gone): 3 \"send\"s taken from the engine, 3 handed to the link, 0 refused by it, 0 "
            "dropped by the filter, 0 not taken after the end request; 0 tunnel packets (0 B) not delivered",
            replaced(" (unconfirmed)", ""),
            replaced("left queued in the link (lost)", "left queued in the link"),
            replaced("delivered, ", "delivered; "),
            replaced("3 delivered", "three delivered"),
            replaced("3 \"send\"s", "-3 \"send\"s"),
            replaced("3 \"send\"s", "123456789012345678901 \"send\"s"),
            good + " and more",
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
        for (const char* why : {"", "the link is down (Disconnected)"})
        {
            counts.m_why = why;
            EXPECT_EQ(EndRecord(counts.m_cause, 7, 1, 2, 1, 2, 1, 4, why), counts.Text());
            const auto back = RelayEndCounts::Parse(std::string(c_prefix) + counts.Text());
            ASSERT_TRUE(back) << counts.Text();
            EXPECT_EQ(counts.Text(), back->Text());
            EXPECT_TRUE(back->AddsUp());
        }
    }
}  // namespace RelayEndRecordTest
