// The parts of the diagnostic entries that run in this process: the traffic plan and statistics
// text of the shared-memory entry, the duration parameters, the tagged value check and the
// cross-thread reference script.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/CtRefTest/CtRefTest.h"
#include "Tests/DiagCommon.h"
#include "Tests/QtSharedMemTransp/SharedMemTranspTestEntry.h"
#include "Tests/TaggedValue.h"
#include "Utils/TutUtils.h"

namespace DiagEntriesUnitTest
{
    namespace Shm = DiagEntries::ShmTest;

    // The first burst of each side is fixed by its seed: the delay, the count, then size and fill
    // of each packet, in that order.
    TEST(ShmTestPlan, FirstBurstOfEachSideIsTheSameInEveryRun)
    {
        struct Case
        {
            bool server;
            int delayMs;
            int count;
            std::size_t firstSize;
            int firstFill;
        };
        for (const Case& c : {Case{true, 32, 6, 1897, 69}, Case{false, 58, 2, 2290, 231}})
        {
            Utils::Random random(Shm::Seed(c.server));
            EXPECT_EQ(c.delayMs, Shm::DrawBurstDelayMs(random)) << c.server;
            EXPECT_EQ(c.count, Shm::DrawBurstCount(random)) << c.server;
            const Utils::ByteArray payload = Shm::DrawPayload(random);
            ASSERT_EQ(c.firstSize, payload.Size()) << c.server;
            for (std::size_t i = 0; i < payload.Size(); ++i)
                ASSERT_EQ(c.firstFill, payload.GetConstData()[i]) << c.server << " at " << i;
        }
    }

    // A long run of the plan, drawn burst by burst as the entry draws it (delay, count, then each
    // packet's payload), reaches both ends of every range and nothing beyond: a range cut short
    // or widened by one shows here, where the first burst alone need not show it.
    TEST(ShmTestPlan, ALongRunReachesBothEndsOfEveryRangeAndNothingBeyond)
    {
        struct Span
        {
            std::size_t low = SIZE_MAX;
            std::size_t high = 0;
            void Add(std::size_t value)
            {
                low = std::min(low, value);
                high = std::max(high, value);
            }
        };
        Span delays;
        Span counts;
        Span sizes;
        Utils::Random random(Shm::Seed(true));
        for (int burst = 0; burst < 30000; ++burst)
        {
            delays.Add(static_cast<std::size_t>(Shm::DrawBurstDelayMs(random)));
            const int count = Shm::DrawBurstCount(random);
            counts.Add(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
            {
                sizes.Add(Shm::DrawPayload(random).Size());
            }
        }
        EXPECT_EQ(30u, delays.low);
        EXPECT_EQ(120u, delays.high);
        EXPECT_EQ(1u, counts.low);
        EXPECT_EQ(6u, counts.high);
        EXPECT_EQ(819u, sizes.low);
        EXPECT_EQ(6144u, sizes.high);
    }

    TEST(ShmTestStats, TextOfAStatisticsElement)
    {
        Shm::Stats stats("", "");
        EXPECT_EQ("(empty)", Shm::StatsText(stats));
        stats.Add(819);
        EXPECT_EQ("packets 1, size 819", Shm::StatsText(stats));
        stats.Add(1229);
        EXPECT_EQ("packets 2, size 2.0K", Shm::StatsText(stats));
    }

    // A test packet travels through the protocol lists as command 0 both ways.
    TEST(ShmTestPlan, TestPacketIsTheOnlyCommandOfBothLists)
    {
        const Shm::RequestList requests;
        const Shm::RespList responses;
        EXPECT_TRUE(requests.IsRequest());
        EXPECT_FALSE(responses.IsRequest());
        ASSERT_EQ(1u, requests.Count());
        ASSERT_EQ(1u, responses.Count());
        EXPECT_EQ(0, requests.TypeToCommand(typeid(Shm::TestPacket).name()).Value());
        EXPECT_EQ(0, responses.TypeToCommand(typeid(Shm::TestPacket).name()).Value());
    }

    TEST(DiagDuration, OnlyPlainDecimalMillisecondsInRange)
    {
        EXPECT_EQ(1, DiagEntries::ParseDurationMs("1").value_or(-1));
        EXPECT_EQ(250, DiagEntries::ParseDurationMs("250").value_or(-1));
        EXPECT_EQ(86400000, DiagEntries::ParseDurationMs("86400000").value_or(-1));
        for (const char* bad : {"", "0", "-1", "+5", " 5", "5 ", "12ab", "1e3", "86400001", "99999999999999999999"})
            EXPECT_FALSE(DiagEntries::ParseDurationMs(bad)) << "'" << bad << "'";
    }

    // ---- Tagged value ----

    struct TagA;

    TEST(TaggedValueCheck, HoldsForTheTaggedText)
    {
        EXPECT_TRUE((DiagEntries::CheckTaggedText<DiagEntries::TaggedValue<TagA, std::string>>()));
    }

    // A wrapper whose copy assignment keeps its old text: the check must see it.
    class ForgetfulText
    {
    public:
        using Value = std::string;
        explicit ForgetfulText(std::string text) : m_text(std::move(text)) {}
        ForgetfulText(const ForgetfulText&) = default;
        ForgetfulText& operator=(const ForgetfulText&) { return *this; }
        const std::string& Get() const { return m_text; }

    private:
        std::string m_text;
    };

    // A wrapper whose copies come out empty.
    class EmptyCopyText
    {
    public:
        using Value = std::string;
        explicit EmptyCopyText(std::string text) : m_text(std::move(text)) {}
        EmptyCopyText(const EmptyCopyText&) {}
        EmptyCopyText& operator=(const EmptyCopyText& other) = default;
        const std::string& Get() const { return m_text; }

    private:
        std::string m_text;
    };

    TEST(TaggedValueCheck, FailsForAWrapperThatLosesItsText)
    {
        EXPECT_FALSE(DiagEntries::CheckTaggedText<ForgetfulText>());
        EXPECT_FALSE(DiagEntries::CheckTaggedText<EmptyCopyText>());
    }

    // Whether a == b compiles.
    template <class A, class B, class = void>
    struct EqualityCompiles : std::false_type
    {
    };
    template <class A, class B>
    struct EqualityCompiles<A, B, decltype(void(std::declval<const A&>() == std::declval<const B&>()))> : std::true_type
    {
    };

    // The point of a tag: an identifier of one kind cannot be passed, assigned or compared where
    // another kind is expected, nor made from a bare value without saying so.
    TEST(TaggedValueCheck, ValuesOfAnotherTagOrBareValuesAreRefused)
    {
        struct TagB;
        using IdA = DiagEntries::TaggedValue<TagA, std::string>;
        using IdB = DiagEntries::TaggedValue<TagB, std::string>;
        EXPECT_FALSE((std::is_convertible<IdA, IdB>::value));
        EXPECT_FALSE((std::is_constructible<IdB, IdA>::value));
        EXPECT_FALSE((std::is_assignable<IdB&, IdA>::value));
        EXPECT_FALSE((EqualityCompiles<IdA, IdB>::value));
        EXPECT_FALSE((std::is_convertible<std::string, IdA>::value));
        EXPECT_FALSE((std::is_assignable<IdA&, std::string>::value));
        // Within one kind, values compare by their value.
        EXPECT_TRUE((EqualityCompiles<IdA, IdA>::value));
        EXPECT_EQ(IdA(std::string("id")), IdA(std::string("id")));
        EXPECT_NE(IdA(std::string("id")), IdA(std::string("blah")));
    }

    // ---- Cross-thread reference script ----

    TEST(CtRefScript, EveryScenarioHolds)
    {
        EXPECT_NO_THROW(CtRefTest::RunCtRefTest());
    }

    TEST(CtRefScript, FailedExpectationEndsTheRunWithItsTextAndCode1)
    {
        testing::internal::CaptureStdout();
        int line = 0;
        const int code = CtRefTest::RunReported([&line]() {
            const int val = 114;
            line = __LINE__ + 1;
            UTILS_TUT_ENSURE(val == 115);
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, code);
        EXPECT_EQ(0u, out.find("CtRefTest failed: val == 115 at ")) << out;
        EXPECT_NE(std::string::npos, out.find("DiagEntriesUnit_test.cpp:" + std::to_string(line))) << out;
    }

    TEST(CtRefScript, PassingScriptGivesCode0AndNoOutput)
    {
        testing::internal::CaptureStdout();
        const int code = CtRefTest::RunReported([]() { UTILS_TUT_ENSURE(1 + 1 == 2); });
        EXPECT_EQ(0, code);
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
    }
}  // namespace DiagEntriesUnitTest
