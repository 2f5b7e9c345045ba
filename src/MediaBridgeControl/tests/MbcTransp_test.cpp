/*
 * Checks the state value that a local link reports: how its text is built, that a copy carries all
 * three members, and how the state enum converts to and from integers. MakeState fills the values
 * for the text and copy tests, and no transport or thread takes part.
 */
#include <string>

#include <gtest/gtest.h>

#include "MediaBridgeControl/MbcTransp.h"

namespace
{
    using MediaBridgeControl::MbcTranspState;
    using MediaBridgeControl::TranspState;

    MbcTranspState MakeState(TranspState state, const std::wstring& description, const std::wstring& details)
    {
        MbcTranspState s;
        s.state = state;
        s.description = description;
        s.details = details;
        return s;
    }

    // The description is left out when it is empty or equals the state's name. The comparison is
    // case-sensitive, so "disconnected" stays and gives "Disconnected disconnected".
    TEST(MbcTranspState, TextIsTheNameAndADescriptionThatSaysMoreNeverTheDetails)
    {
        struct Case
        {
            TranspState state;
            const wchar_t* description;
            const wchar_t* text;
        };
        const Case cases[] = {
            {TranspState::Connected, L"", L"Connected"},
            {TranspState::Connected, L"Connected", L"Connected"},
            {TranspState::FatalError, L"Can't listen", L"FatalError Can't listen"},
            {TranspState::Disconnected, L"Disc timeout", L"Disconnected Disc timeout"},
            {TranspState::Disconnected, L"disconnected", L"Disconnected disconnected"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(c.text, MakeState(c.state, c.description, L"").ToString());
            // The same text must come out with details set, which shows that ToString leaves them
            // out.
            EXPECT_EQ(c.text, MakeState(c.state, c.description, L"frames sent 7").ToString());
        }
    }

    TEST(MbcTranspState, ACopyHoldsTheStateAndBothTexts)
    {
        const MbcTranspState source = MakeState(TranspState::FatalError, L"sock error: refused", L"stats");
        MbcTranspState copy;
        // Assignment and copy construction are separate paths, so each gets its own object.
        copy = source;
        const MbcTranspState constructed(source);
        for (const MbcTranspState* s : {static_cast<const MbcTranspState*>(&copy), &constructed})
        {
            EXPECT_EQ(TranspState::FatalError, s->state);
            EXPECT_EQ(L"sock error: refused", s->description);
            EXPECT_EQ(L"stats", s->details);
        }
    }

    TEST(TranspState, StartsDisconnectedAndTakesItsThreeIntegersInTableOrder)
    {
        EXPECT_EQ(TranspState::Disconnected, TranspState());
        EXPECT_EQ(TranspState::Disconnected, MbcTranspState().state);
        const char* const names[] = {"Disconnected", "Connected", "FatalError"};
        for (int i = 0; i < 3; ++i)
        {
            TranspState s;
            ASSERT_TRUE(s.FromInt(i, false));
            EXPECT_EQ(names[i], s.ToString());
            EXPECT_EQ(i, s.CastToInt());
        }
        TranspState s(TranspState::Connected);
        // The valid integers are 0 to 2, so 3 is the first one refused. The value starts as
        // Connected, not the default, so that a silent reset to Disconnected would show.
        EXPECT_FALSE(s.FromInt(3, false));
        EXPECT_EQ(TranspState::Connected, s) << "an unknown integer leaves the value";
    }
}  // namespace
