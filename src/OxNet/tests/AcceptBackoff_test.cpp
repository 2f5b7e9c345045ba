// The pause of a listener that failed to accept: it doubles up to its last value, only the
// episode's first failure is written about, and an accept that works ends the episode.

#include <gtest/gtest.h>

#include "OxNet/AcceptBackoff.h"

namespace
{
    TEST(AcceptBackoff, PausesDoubleUpToTheLastAndOnlyTheFirstFailureIsWrittenAbout)
    {
        OxNet::AcceptBackoff backoff;
        EXPECT_FALSE(backoff.Accepted(0).has_value());
        const int expected[] = {100, 200, 400, 800, 1000, 1000, 1000};
        std::int64_t now = 1000;
        for (std::size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        {
            const OxNet::AcceptBackoff::Pause pause = backoff.Failed(now);
            EXPECT_EQ(expected[i], pause.m_ms) << "failure " << i;
            EXPECT_EQ(i == 0, pause.m_first) << "failure " << i;
            now += pause.m_ms;
        }
        const auto episode = backoff.Accepted(now + 5);
        ASSERT_TRUE(episode.has_value());
        EXPECT_EQ(7u, episode->m_failures);
        EXPECT_EQ(now + 5 - 1000, episode->m_ms);
        EXPECT_FALSE(backoff.InEpisode());
        EXPECT_FALSE(backoff.Accepted(now + 6).has_value());

        // The next episode starts again from the first pause.
        const OxNet::AcceptBackoff::Pause again = backoff.Failed(now + 7);
        EXPECT_TRUE(again.m_first);
        EXPECT_EQ(100, again.m_ms);
    }

    TEST(AcceptBackoff, OnlyShortagesAreWorthAnotherTry)
    {
        for (const int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        {
            EXPECT_TRUE(OxNet::AcceptBackoff::IsShortage(err)) << err;
        }
        for (const int err : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP})
        {
            EXPECT_FALSE(OxNet::AcceptBackoff::IsShortage(err)) << err;
        }
    }
}  // namespace
