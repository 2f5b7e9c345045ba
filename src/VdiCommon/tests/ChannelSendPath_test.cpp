#include "VdiCommon/ChannelSendPath.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"

namespace ChannelSendPathTests
{
    using VdiCommon::ChannelSendPath;
    using VdiCommon::SendDataRes;

    // A channel that keeps every packet and its result function until the test gives the result.
    struct HeldChannel
    {
        struct Entry
        {
            Utils::ByteArray packet;
            VdiCommon::SendResFn result;
        };

        // Texts of the packets in the order the channel got them.
        std::vector<std::string> Texts() const
        {
            std::vector<std::string> out;
            for (const Entry& e : entries)
            {
                out.emplace_back(reinterpret_cast<const char*>(e.packet.GetConstData()), e.packet.Size());
            }
            return out;
        }

        std::vector<Entry> entries;
        // Failures heard: "<result> current" or "<result> late".
        std::vector<std::string> failures;
        // The channel has gone: nothing is written.
        bool gone = false;
    };

    class ChannelSendPathTest : public ::testing::Test
    {
    protected:
        void Make(std::size_t inFlight, std::size_t queuedBytes)
        {
            VdiCommon::MbcAdapterLimits limits;
            limits.m_maxPacketsInFlight = inFlight;
            limits.m_maxQueuedBytes = queuedBytes;
            m_path = std::make_unique<ChannelSendPath>(
                limits, m_log,
                [this](const Utils::ByteArray& packet, const VdiCommon::SendResFn& result) {
                    if (m_channel.gone)
                    {
                        return false;
                    }
                    m_channel.entries.push_back(HeldChannel::Entry{packet, result});
                    return true;
                },
                [this](const SendDataRes& res, bool current) {
                    m_channel.failures.push_back(res.ToString() + (current ? " current" : " late"));
                    // As the adapter does: a current refusal ends the session's burst.
                    if (current)
                    {
                        m_path->NewErrorBurst("the session ends");
                    }
                });
        }

        bool Push(const std::string& text) { return m_path->Push(Utils::ByteArray(text)); }

        // A copy: the result may make the channel take another packet, which moves the entries.
        void Result(std::size_t index, SendDataRes res)
        {
            const VdiCommon::SendResFn result = m_channel.entries.at(index).result;
            result(res);
        }

        OxLogV2::Log m_log{OxLogV2::RootNode(), "SendPathTest", false, OxLogV2::Allow};
        HeldChannel m_channel;
        std::unique_ptr<ChannelSendPath> m_path;
    };

    TEST_F(ChannelSendPathTest, KeepsAtMostTheBoundInFlightAndSendsTheRestInOrderAsResultsComeBack)
    {
        Make(2, 1 << 20);
        for (const char* text : {"a", "b", "c", "d", "e"})
        {
            ASSERT_TRUE(Push(text));
        }
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), m_channel.Texts());
        EXPECT_EQ(2u, m_path->InFlight());
        EXPECT_EQ(3u, m_path->QueuedCount());
        // Results in any order free a place each; the waiting packets keep theirs.
        Result(1, SendDataRes::Ok);
        EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), m_channel.Texts());
        Result(0, SendDataRes::Ok);
        Result(2, SendDataRes::Ok);
        EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), m_channel.Texts());
        Result(3, SendDataRes::Ok);
        Result(4, SendDataRes::Ok);
        EXPECT_EQ(0u, m_path->InFlight());
        EXPECT_EQ(0u, m_path->QueuedCount());
        EXPECT_TRUE(m_channel.failures.empty());
    }

    TEST_F(ChannelSendPathTest, TinyPacketsAreCopiedToTheirSizeAndCountedWithTheirOverhead)
    {
        // The caller's block is a whole channel packet for one byte.
        const std::size_t bound = 10 * (1 + ChannelSendPath::c_packetOverheadBytes);
        Make(3, bound);
        std::size_t accepted = 0;
        for (int i = 0; i < 100; ++i)
        {
            const std::uint8_t byte = static_cast<std::uint8_t>(i);
            if (!m_path->Push(Utils::ByteArray(&byte, 1, 1600)))
            {
                break;
            }
            ++accepted;
        }
        // Three in the channel, ten waiting: the eleventh would pass the bound.
        EXPECT_EQ(13u, accepted);
        EXPECT_EQ(bound, m_path->QueuedCharge());
        // A refusal keeps nothing.
        EXPECT_EQ(10u, m_path->QueuedCount());
        for (std::size_t i = 0; i < accepted; ++i)
        {
            if (i >= m_channel.entries.size())
            {
                Result(i - 3, SendDataRes::Ok);
            }
            ASSERT_LT(i, m_channel.entries.size());
            EXPECT_EQ(1u, m_channel.entries[i].packet.Capacity()) << i;
            EXPECT_EQ(static_cast<std::uint8_t>(i), m_channel.entries[i].packet.GetConstData()[0]);
        }
    }

    // Which refusals reach the owner as current: the first of a burst on the present channel.
    TEST_F(ChannelSendPathTest, OnlyTheFirstRefusalOfABurstOnThePresentChannelIsCurrent)
    {
        Make(2, 1 << 20);
        for (const char* text : {"a", "b", "c", "d"})
        {
            ASSERT_TRUE(Push(text));
        }
        // The owner ends the burst: the waiting packets go, b's result is late.
        Result(0, SendDataRes::TryLater);
        EXPECT_EQ(0u, m_path->QueuedCount());
        EXPECT_EQ(1u, m_path->InFlight());
        Result(1, SendDataRes::RemoteNotReady);
        ASSERT_TRUE(Push("e"));
        // The channel goes: the result of its pending packet is late and frees no place.
        m_path->NewChannel("the channel went");
        Result(2, SendDataRes::Failed);
        EXPECT_EQ(0u, m_path->InFlight());
        ASSERT_TRUE(Push("f"));
        Result(3, SendDataRes::Failed);
        EXPECT_EQ((std::vector<std::string>{"TryLater current", "RemoteNotReady late", "Failed late", "Failed current"}),
                  m_channel.failures);
        EXPECT_EQ((std::vector<std::string>{"a", "b", "e", "f"}), m_channel.Texts());
    }
}  // namespace ChannelSendPathTests

namespace ChannelSendPathTests
{
    using Loss = ChannelSendPath::Loss;

    std::string Part(Loss why, std::uint64_t units, std::uint64_t marked, std::uint64_t bytes)
    {
        return std::to_string(static_cast<int>(why)) + " " + std::to_string(units) + "+" + std::to_string(marked) +
               "/" + std::to_string(bytes);
    }

    // The account as "<loss> <units>+<marked units>/<bytes>", in its order.
    std::vector<std::string> Account(const std::vector<ChannelSendPath::LostSends>& lost)
    {
        std::vector<std::string> out;
        for (const ChannelSendPath::LostSends& l : lost)
        {
            out.push_back(Part(l.why, l.units.all, l.units.marked, l.bytes));
        }
        return out;
    }

    class ChannelSendAccountTest : public ChannelSendPathTest
    {
    protected:
        // One send of the owner: units (one of them marked, so that the marked ones count the
        // sends), and its packets' texts.
        void OwnerSend(std::uint64_t units, const std::vector<std::string>& packets)
        {
            std::uint64_t bytes = 0;
            for (const std::string& p : packets)
            {
                bytes += p.size();
            }
            m_path->BeginOwnerSend(ChannelSendPath::Units{units, 1}, bytes);
            for (const std::string& p : packets)
            {
                Push(p);
            }
            m_path->EndOwnerSend();
        }

        // What the channel says of the packets in flight, by text ("" for none: Unknown).
        std::vector<ChannelSendPath::LostSends> Close(const std::map<std::string, VdiCommon::WriteFate>& fates = {})
        {
            return m_path->CloseAccount([&fates](const Utils::ByteArray& packet) {
                const std::string text(reinterpret_cast<const char*>(packet.GetConstData()), packet.Size());
                const auto it = fates.find(text);
                return it == fates.end() ? VdiCommon::WriteFate::Unknown : it->second;
            });
        }
    };

    // Each owner's send counts once, under the first reason one of its packets met; a send whose
    // every packet the channel took (its last Ok still on its way) counts as handed on.
    TEST_F(ChannelSendAccountTest, EachSendCountsOnceByWhereItsPacketsWentOrWait)
    {
        Make(3, 1 << 20);
        OwnerSend(1, {"a1", "a2"});  // in flight: a1 answered Ok, a2's Ok on its way at the account
        OwnerSend(2, {"b1"});        // in flight, refused when answered
        OwnerSend(4, {"c1", "c2"});  // waiting
        OwnerSend(8, {"d1"});        // waiting
        Result(0, SendDataRes::Ok);  // a1: its place goes to c1
        // b1: the burst ends, and c2 and d1 are dropped from the queue; c1 is still pending.
        Result(2, SendDataRes::RemoteNotReady);
        EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "c1"}), m_channel.Texts());
        EXPECT_EQ((std::vector<std::string>{Part(Loss::AfterError, 12, 2, 6), Part(Loss::NotTaken, 2, 1, 2)}),
                  Account(Close({{"a2", VdiCommon::WriteFate::Completed}, {"c1", VdiCommon::WriteFate::Pending}})));
        // A new account: late results of the old one's packets count nowhere.
        Result(1, SendDataRes::Ok);
        Result(3, SendDataRes::Failed);
        OwnerSend(16, {"e1"});
        Result(4, SendDataRes::Ok);
        EXPECT_TRUE(Close().empty());
    }

    TEST_F(ChannelSendAccountTest, WaitingAndUnansweredSendsCountByWhatTheChannelSaysOfThem)
    {
        Make(2, 1 << 20);
        OwnerSend(1, {"a1"});
        OwnerSend(2, {"b1"});
        OwnerSend(4, {"c1"});
        // The session's own packet counts for nobody.
        Push("ping");
        EXPECT_EQ((std::vector<std::string>{Part(Loss::Queued, 4, 1, 2), Part(Loss::NotCompleted, 1, 1, 2),
                                            Part(Loss::NotTaken, 2, 1, 2)}),
                  Account(Close({{"b1", VdiCommon::WriteFate::NotTaken}})));
    }

    // A channel that went: its pending packets belong to the old channel, the waiting ones go,
    // and what comes after is not written but counted.
    TEST_F(ChannelSendAccountTest, AfterTheChannelWentNothingIsWrittenAndEveryPacketCounts)
    {
        Make(1, 1 << 20);
        OwnerSend(1, {"a1"});
        OwnerSend(2, {"b1"});
        m_path->NewChannel("the channel went");
        m_channel.gone = true;
        OwnerSend(4, {"c1", "c2"});
        EXPECT_EQ(0u, m_path->InFlight());
        EXPECT_EQ(0u, m_path->QueuedCount());
        EXPECT_EQ((std::vector<std::string>{"a1"}), m_channel.Texts());
        EXPECT_EQ((std::vector<std::string>{Part(Loss::ChannelGone, 4, 1, 4), Part(Loss::Queued, 2, 1, 2),
                                            Part(Loss::NotCompleted, 1, 1, 2)}),
                  Account(Close({{"a1", VdiCommon::WriteFate::Pending}})));
    }

    TEST_F(ChannelSendAccountTest, ASendBeyondTheBoundOrDroppedByTheOwnerCounts)
    {
        Make(1, 2 + ChannelSendPath::c_packetOverheadBytes);
        m_path->BeginOwnerSend(ChannelSendPath::Units{1, 1}, 6);
        ASSERT_TRUE(Push("a1"));
        ASSERT_TRUE(Push("a2"));
        EXPECT_FALSE(Push("a3"));
        m_path->EndOwnerSend();
        m_path->BeginOwnerSend(ChannelSendPath::Units{2, 0}, 2);
        m_path->NotPushed(Loss::AfterError);
        m_path->EndOwnerSend();
        Result(0, SendDataRes::Ok);
        Result(1, SendDataRes::Ok);
        EXPECT_EQ((std::vector<std::string>{Part(Loss::AfterError, 2, 0, 2), Part(Loss::OverBound, 1, 1, 6)}),
                  Account(Close()));
    }
}  // namespace ChannelSendPathTests
