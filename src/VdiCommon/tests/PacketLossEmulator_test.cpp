// The packet-loss emulator on a clock the test moves, and the readers of the adapter's two test-aid
// keys.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "SessTranspLayer/tests/StlTestSupport.h"
#include "TestSupport/TestHelpers.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/MbcAdapterSettings.h"
#include "VdiCommon/PacketLossEmulator.h"

namespace PacketLossEmulatorTests
{
    using VdiCommon::PacketLossEmulator;
    using VdiCommon::PacketLossSettings;
    using Clock = PacketLossEmulator::Clock;

    // One packet of a script: its time in milliseconds after the emulator's start time, and
    // whether it must be dropped.
    struct Arrival
    {
        int atMs;
        bool dropped;
    };

    // The arrivals are played in order against one emulator, so each verdict depends on the
    // packets before it. The records are the complete expected log in order, so a missing or extra
    // state change fails the case too.
    struct EmulatorCase
    {
        const char* name;
        PacketLossSettings settings;
        std::vector<Arrival> arrivals;
        std::vector<std::wstring> records;
    };

    // The delay is in seconds while arrivals are in milliseconds: a delay of 1 ends with the
    // packet at 1000.
    PacketLossSettings Settings(int dropAfterSec, bool wholePack)
    {
        PacketLossSettings s;
        s.m_dropAfterSec = dropAfterSec;
        s.m_dropWholePack = wholePack;
        return s;
    }

    // In single mode the packet that ends the pause is itself dropped. In whole-pack mode that
    // packet passes and the ones after it go: with arrivals at 1000, 1500, 1510, 1520 and 2000,
    // the packet at 1500 follows a gap of 500 ms and passes, 1510 and 1520 are lost, and the gap
    // of 480 ms before 2000 ends the burst.
    TEST(PacketLossEmulator, DropsAtTheFirstPauseAfterTheStartDelay)
    {
        // A pause is a gap of at least 400 ms since the previous packet. In the first case 1000
        // ends the delay, 1100 comes 100 ms later, and 1600 comes after 500 ms and is dropped. The
        // packet at 2400 follows 700 ms of silence but passes, because single mode completes with
        // one drop.
        const EmulatorCase cases[] = {
            {"single: packets every 100 ms, then a pause of 500 ms",
             Settings(1, false),
             {{0, false}, {100, false}, {900, false}, {1000, false}, {1100, false}, {1600, true}, {1700, false},
              {2400, false}},
             {L"Info|enabled", L"Info|WaitStartTime -> WaitSilence", L"Info|WaitSilence -> Completed",
              L"Info|drop 7 bytes"}},
            {"single: 399 ms is no pause, 400 ms is one",
             Settings(1, false),
             {{1000, false}, {1399, false}, {1799, true}, {2300, false}},
             {L"Info|enabled", L"Info|WaitStartTime -> WaitSilence", L"Info|WaitSilence -> Completed",
              L"Info|drop 7 bytes"}},
            {"single: a pause during the start delay does not count",
             Settings(2, false),
             {{0, false}, {1500, false}, {2000, false}, {2100, false}, {2200, false}},
             {L"Info|enabled", L"Info|WaitStartTime -> WaitSilence"}},
            {"whole pack: the burst after the pause goes, the packet after the next pause passes",
             Settings(1, true),
             {{1000, false}, {1500, false}, {1510, true}, {1520, true}, {2000, false}, {2500, false}, {2510, false}},
             {L"Info|enabled", L"Info|WaitStartTime -> WaitSilence", L"Info|WaitSilence -> Dropping",
              L"Info|drop 7 bytes", L"Info|drop 7 bytes", L"Info|Dropping -> Completed"}},
            {"whole pack: a pause before the first drop does not end the burst",
             Settings(1, true),
             {{1000, false}, {1500, false}, {2000, true}, {2010, true}, {2500, false}},
             {L"Info|enabled", L"Info|WaitStartTime -> WaitSilence", L"Info|WaitSilence -> Dropping",
              L"Info|drop 7 bytes", L"Info|drop 7 bytes", L"Info|Dropping -> Completed"}},
        };
        for (const EmulatorCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The capture has to exist before Enable, whose record is the first one expected.
            StlTest::LogCapture capture;
            OxLogV2::Log log(OxLogV2::RootNode(), "LossTest", false, OxLogV2::Allow);
            OxLogV2::Log dropper(log, "Dropper");
            log.SetLevel(0xFFFFFFFFu, true);
            // The real clock only gives the origin. Each packet carries a computed time, so
            // nothing sleeps and the 399 and 400 ms gaps are exact.
            const Clock::time_point start = Clock::now();
            PacketLossEmulator emulator(dropper, start);
            EXPECT_FALSE(emulator.Active());
            emulator.Enable(c.settings);
            ASSERT_TRUE(emulator.Active());
            int drops = 0;
            for (const Arrival& a : c.arrivals)
            {
                SCOPED_TRACE(a.atMs);
                EXPECT_EQ(a.dropped, emulator.DropPacketImpl(7, start + std::chrono::milliseconds(a.atMs)));
                // Counted from the script, not from the results, so the check of DroppedCount has
                // its own source.
                drops += a.dropped ? 1 : 0;
            }
            EXPECT_EQ(drops, emulator.DroppedCount());
            EXPECT_EQ(c.records, capture.NodeLines("Dropper"));
        }
    }

    TEST(PacketLossEmulator, AStartDelayOfZeroOrLessKeepsItInert)
    {
        for (const int delay : {0, -3})
        {
            StlTest::LogCapture capture;
            OxLogV2::Log log(OxLogV2::RootNode(), "LossInert", false, OxLogV2::Allow);
            log.SetLevel(0xFFFFFFFFu, true);
            PacketLossEmulator emulator(log, Clock::now());
            // Enable still writes its record, but no state change follows it.
            emulator.Enable(Settings(delay, false));
            EXPECT_FALSE(emulator.Active());
            EXPECT_EQ(std::vector<std::wstring>{L"Info|enabled"}, capture.NodeLines("LossInert"));
        }
    }

    TEST(MbcAdapterSettings, LossTextsGiveTheirSettingsOrTheReason)
    {
        // A row without an error text expects a value. In the other rows dropAfterSec and
        // wholePack are not looked at.
        struct Case
        {
            std::string text;
            int dropAfterSec;
            bool wholePack;
            std::string error;
        };
        // The second row shows what is tolerated: reversed key order, spaces around keys and
        // values, F for false, a negative delay, an unknown key and a trailing semicolon. A
        // missing or repeated key, a fraction, or 99999999999, which is beyond a 32-bit int, fails
        // the whole text even when the other key is good.
        const Case cases[] = {
            {"dropAfterSec=30;dropWholePack=true", 30, true, ""},
            {"  dropWholePack = F ; dropAfterSec = -2 ; other = x;", -2, false, ""},
            {"dropAfterSec=30", 0, false, "'dropWholePack' is missing"},
            {"", 0, false, "'dropAfterSec' is missing"},
            {"dropAfterSec=30;dropWholePack=yes", 0, false, "'dropWholePack': Can't cast 'text' -> 'a boolean: "},
            {"dropAfterSec=3.5;dropWholePack=true", 0, false, "'dropAfterSec': Can't cast 'text' -> 'a whole number "},
            {"dropAfterSec=99999999999;dropWholePack=true", 0, false, "'dropAfterSec': Can't cast"},
            {"dropAfterSec=1;dropAfterSec=2;dropWholePack=true", 0, false, "Duplicate key 'dropAfterSec'"},
            {"dropAfterSec", 0, false, "Can't find '=' in dropAfterSec"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const VdiCommon::ParsedSetting<PacketLossSettings> r = VdiCommon::ParseLossSettings(c.text);
            if (c.error.empty())
            {
                ASSERT_TRUE(r.m_value);
                EXPECT_EQ(c.dropAfterSec, r.m_value->m_dropAfterSec);
                EXPECT_EQ(c.wholePack, r.m_value->m_dropWholePack);
                EXPECT_TRUE(r.m_error.empty());
            }
            else
            {
                EXPECT_FALSE(r.m_value);
                // Only the start has to match, so rows may leave out the tail of a long message.
                EXPECT_EQ(0u, r.m_error.find(c.error)) << r.m_error;
            }
        }
    }

    TEST(MbcAdapterSettings, MaxPacketSizeIsAPositiveWholeNumber)
    {
        struct Case
        {
            std::string text;
            std::size_t value;
            std::string error;
        };
        // 18446744073709551615 is the largest 64-bit size; one more is reported as too large
        // instead of wrapping to 0. Leading zeros stay decimal, so 007 gives 7, while 000 is well
        // formed but has the error of a zero size.
        const Case cases[] = {
            {"1200", 1200, ""},
            {" 007\t", 7, ""},
            {"18446744073709551615", 18446744073709551615ull, ""},
            {"18446744073709551616", 0, "too large"},
            {"0", 0, "a packet size of 0"},
            {"000", 0, "a packet size of 0"},
            {"", 0, "not a whole number of bytes"},
            {"+5", 0, "not a whole number of bytes"},
            {"-5", 0, "not a whole number of bytes"},
            {"1 200", 0, "not a whole number of bytes"},
            {"0x10", 0, "not a whole number of bytes"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            const VdiCommon::ParsedSetting<std::size_t> r = VdiCommon::ParseMaxPacketSize(c.text);
            if (c.error.empty())
            {
                ASSERT_TRUE(r.m_value);
                EXPECT_EQ(c.value, *r.m_value);
            }
            else
            {
                EXPECT_FALSE(r.m_value);
                EXPECT_EQ(c.error, r.m_error);
            }
        }
    }

    TEST(SendDataRes, NamesValuesAndRange)
    {
        const char* const names[] = {"Failed", "Ok", "TryLater", "RemoteNotReady"};
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(names[i], VdiCommon::SendDataRes(i).ToString());
        }
        // A result that was not set reads as a failure.
        EXPECT_EQ(VdiCommon::SendDataRes::Failed, VdiCommon::SendDataRes());
        VdiCommon::SendDataRes res;
        // Index 4 is one past the last name. The assertion ends the process, so the call runs in a
        // child process, and RegexLiteral keeps the brackets and dot of the condition from acting
        // as a pattern.
        EXPECT_EXIT(res.SetValueIndex(4), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("RawInfo().IsValidIndex(val)")));
    }
}  // namespace PacketLossEmulatorTests
