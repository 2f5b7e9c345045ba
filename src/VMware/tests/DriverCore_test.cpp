#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogRoot.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/FuncRAII.h"
#include "Utils/OutsideCall.h"
#include "VMware/Shared/Constants.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunner.h"
#include "VMware/tests/DriverTestSupport.h"

namespace
{
    using namespace DriverTest;
    using FakeVChClient::S;
    namespace Api = libVMware;

    class DriverCoreTest : public DriverFixture, public ::testing::WithParamInterface<bool>
    {
    };

    INSTANTIATE_TEST_SUITE_P(PlainAndEx, DriverCoreTest, ::testing::Values(false, true),
                             [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ex" : "Plain"; });

    TEST_P(DriverCoreTest, RegistersOneChannelNamedOxPnVCh)
    {
        ASSERT_TRUE(Init(GetParam()));
        EXPECT_TRUE(VMware::Client::DriverInstanceExists());
        EXPECT_EQ(S().m_initCalls, 1);
        EXPECT_EQ(S().m_channelCount, 1);
        EXPECT_EQ(S().m_version, 1u);
        // name field: 7 characters and one zero; options: 0
        const std::vector<unsigned char> expected = {'O', 'x', 'P', 'n', 'V', 'C', 'h', 0, 0, 0, 0, 0};
        EXPECT_EQ(S().m_channelDef, expected);
        // The extended init gets the handle that came with the extended entry.
        EXPECT_EQ(S().m_initHandleGiven, GetParam() ? reinterpret_cast<void*>(0x2002) : nullptr);
        EXPECT_FALSE(S().m_closeCalled);
    }

    TEST_P(DriverCoreTest, RefusedRegistrationLeavesNoDriverAndMayBeRetried)
    {
        S().m_initRc = 5;
        EXPECT_FALSE(Init(GetParam()));
        EXPECT_FALSE(VMware::Client::DriverInstanceExists());
        S().m_initRc = 0;
        EXPECT_TRUE(Init(GetParam()));
        EXPECT_TRUE(VMware::Client::DriverInstanceExists());
    }

    TEST_P(DriverCoreTest, OpensOnConnectedAndReportsTheChannelToTheTransport)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        Drain();
        EXPECT_TRUE(events.Connected().empty());  // not open yet: nothing to report

        // The server's name is not zero-terminated within its length.
        char server[] = {'h', 'o', 's', 't', 'X', 'Y'};
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED, server, 4);
        EXPECT_EQ(S().m_openCalls, 1);
        EXPECT_EQ(S().m_openName, std::string("OxPnVCh\0", 8));
        EXPECT_EQ(S().m_openInitHandle, GetParam() ? reinterpret_cast<void*>(0x2002) : reinterpret_cast<void*>(0x1001));
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 1; }));
        EXPECT_EQ(events.Connected()[0], std::make_pair(true, std::size_t(1600)));

        FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 2; }));
        EXPECT_EQ(events.Connected()[1], std::make_pair(false, std::size_t(0)));
    }

    TEST_P(DriverCoreTest, ConnectedBeforeTheTransportExistsIsReportedWhenItStarts)
    {
        ASSERT_TRUE(Init(GetParam()));
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        EXPECT_EQ(S().m_openCalls, 1);
        CreateTransport();
        ASSERT_TRUE(WaitFor([&]() { return !events.Connected().empty(); }));
        Drain();
        ASSERT_EQ(events.Connected().size(), 1u);
        EXPECT_EQ(events.Connected()[0], std::make_pair(true, std::size_t(1600)));
    }

    TEST_P(DriverCoreTest, RefusedOpenLeavesTheChannelClosedUntilTheNextConnect)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        S().m_openRc = 9;
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        Drain();
        EXPECT_TRUE(events.Connected().empty());
        S().m_openRc = 0;
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 1; }));
        // A connect while open is ignored: no second open.
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        EXPECT_EQ(S().m_openCalls, 2);
    }

    TEST_P(DriverCoreTest, EventsForOtherHandlesAreIgnored)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        const std::uint32_t open = FakeVChClient::OpenHandle();
        char data[] = "abc";
        FakeVChClient::ChannelEvent(open + 1, Api::CHANNEL_EVENT_DATA_RECEIVED, data, 3, 3, Api::CHANNEL_FLAG_ONLY);
        FakeVChClient::ChannelEvent(open, Api::CHANNEL_EVENT_DATA_RECEIVED, data, 2, 2, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 1; }));
        EXPECT_EQ(events.Packets()[0], "ab");
    }

    TEST_P(DriverCoreTest, ChunksReachTheTransportAsWholeMessages)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::string message(1600, '\0');
        for (std::size_t i = 0; i < message.size(); ++i)
        {
            message[i] = static_cast<char>(i * 7);
        }
        // 1600 bytes in chunks of 1, 99, 500, 1000 bytes.
        FakeVChClient::Chunk(message.data(), 1, 1600, Api::CHANNEL_FLAG_FIRST);
        FakeVChClient::Chunk(message.data() + 1, 99, 1600, 0);
        FakeVChClient::Chunk(message.data() + 100, 500, 1600, 0);
        FakeVChClient::Chunk(message.data() + 600, 1000, 1600, Api::CHANNEL_FLAG_LAST);
        // A bad chunk in between is dropped and nothing is glued onto the next message.
        FakeVChClient::Chunk("zz", 2, 2, Api::CHANNEL_FLAG_LAST);
        FakeVChClient::Chunk("one", 3, 3, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 2; }));
        EXPECT_EQ(events.Packets()[0], message);
        EXPECT_EQ(events.Packets()[1], "one");
    }

    TEST_P(DriverCoreTest, DataBeforeAnyTransportIsDropped)
    {
        ASSERT_TRUE(Init(GetParam()));
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        FakeVChClient::Chunk("early", 5, 5, Api::CHANNEL_FLAG_ONLY);
        CreateTransport();
        FakeVChClient::Chunk("late", 4, 4, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 1; }));
        EXPECT_EQ(events.Packets()[0], "late");
    }

    TEST_P(DriverCoreTest, WriteResultsArriveAfterTheCallLaterOrFromInsideTheWrite)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 1; }));

        EXPECT_TRUE(Send("later", 1));
        ASSERT_EQ(FakeVChClient::Writes().size(), 1u);
        EXPECT_EQ(FakeVChClient::Writes()[0].m_bytes, "later");
        EXPECT_EQ(FakeVChClient::Writes()[0].m_openHandle, FakeVChClient::OpenHandle());
        Drain();
        EXPECT_EQ(results.Count(), 0u);
        EXPECT_EQ(FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_COMPLETE), 1u);
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 1; }));

        S().m_writeMode = FakeVChClient::WriteMode::CompleteInside;
        EXPECT_TRUE(Send("inside", 2));  // not from inside SendPacket
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 2; }));
        const std::vector<std::pair<int, std::string>> expected = {{1, "Ok"}, {2, "Ok"}};
        EXPECT_EQ(results.Results(), expected);
        // An unknown result is only a warning.
        char other = 0;
        FakeVChClient::ChannelEvent(FakeVChClient::OpenHandle(), Api::CHANNEL_EVENT_WRITE_COMPLETE, &other, 0, 0, 0);
        Drain();
        Drain();
        EXPECT_EQ(results.Count(), 2u);
    }

    TEST_P(DriverCoreTest, RefusedWriteFailsAndLeavesNothingPending)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        S().m_writeRc = 3;
        EXPECT_TRUE(Send("x", 1));
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 1; }));
        EXPECT_EQ(results.Results()[0].second, "Failed");
        // A later write that goes through completes normally: the refused one left no entry.
        S().m_writeRc = 0;
        EXPECT_TRUE(Send("y", 2));
        FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_COMPLETE);
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 2; }));
        EXPECT_EQ(results.Results()[1], std::make_pair(2, std::string("Ok")));
    }

    TEST_P(DriverCoreTest, CancelledWritesReportRemoteNotReady)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        Send("a", 1);
        Send("b", 2);
        // The client cancels what is pending when it disconnects.
        EXPECT_EQ(FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_CANCELLED), 2u);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 2; }));
        const std::vector<std::pair<int, std::string>> expected = {{1, "RemoteNotReady"}, {2, "RemoteNotReady"}};
        EXPECT_EQ(results.Results(), expected);
    }

    TEST_P(DriverCoreTest, FullPendingListAnswersTryLater)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        const std::size_t limit = VMware::Shared::Constants::c_llLimitSimultaneousSendItems;
        iCoreTest::RunOn(thread, [&]() {
            for (std::size_t i = 0; i < limit + 1; ++i)
            {
                transport->SendPacket(Bytes("p" + std::to_string(i)), results.Fn(static_cast<int>(i)));
            }
        });
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 1; }));
        EXPECT_EQ(results.Results()[0], std::make_pair(static_cast<int>(limit), std::string("TryLater")));
        EXPECT_EQ(FakeVChClient::PendingCount(), limit);
        EXPECT_EQ(FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_COMPLETE), limit);
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == limit + 1; }));
        const auto all = results.Results();
        for (std::size_t i = 1; i < all.size(); ++i)
        {
            EXPECT_EQ(all[i], std::make_pair(static_cast<int>(i - 1), std::string("Ok")));
        }
        // Room again.
        Send("again", 5000);
        EXPECT_EQ(FakeVChClient::PendingCount(), 1u);
    }

    TEST_P(DriverCoreTest, DestroyedTransportHearsNoMoreAndKeepsPendingBytesAlive)
    {
        ASSERT_TRUE(Init(GetParam()));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        Send("kept", 1);
        DestroyTransport();
        // The client still reads the bytes of its pending write, then completes it.
        ASSERT_EQ(FakeVChClient::PendingCount(), 1u);
        const FakeVChClient::Write w = FakeVChClient::Writes()[0];
        EXPECT_EQ(std::string(static_cast<const char*>(w.m_userData), 4), "kept");
        FakeVChClient::Chunk("drop", 4, 4, Api::CHANNEL_FLAG_ONLY);
        FakeVChClient::FinishPending(Api::CHANNEL_EVENT_WRITE_COMPLETE);
        // A new transport takes the result of the old one's write without passing it on.
        CreateTransport();
        char other = 0;
        FakeVChClient::ChannelEvent(FakeVChClient::OpenHandle(), Api::CHANNEL_EVENT_WRITE_COMPLETE, &other, 0, 0, 0);
        Drain();
        Drain();
        EXPECT_EQ(results.Count(), 0u);
        EXPECT_TRUE(events.Packets().empty());
    }

    // The user of one transport of the race below: after its transport is destroyed (on the
    // transport's thread, where every event is delivered) it must hear nothing more.
    class RacingUser : public EventsRecorder
    {
    public:
        void OnConnected(bool usable, std::size_t maxPacketSize) override
        {
            NoteIfGone();
            EventsRecorder::OnConnected(usable, maxPacketSize);
        }
        void OnDataRecv(const Utils::ByteArray& packet) override
        {
            NoteIfGone();
            EventsRecorder::OnDataRecv(packet);
        }

        std::atomic<bool> m_transportGone{false};
        std::atomic<int> m_eventsAfterGone{0};

    private:
        void NoteIfGone()
        {
            if (m_transportGone.load())
            {
                ++m_eventsAfterGone;
            }
        }
    };

    TEST_P(DriverCoreTest, ClientEventsRacingTheTransportsEndNeverReachAGoneTransport)
    {
        ASSERT_TRUE(Init(GetParam()));
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::atomic<bool> stop{false};
        std::thread client([&]() {
            char byte = 'x';
            while (!stop.load())
            {
                FakeVChClient::Chunk("ab", 2, 2, Api::CHANNEL_FLAG_ONLY);
                FakeVChClient::ChannelEvent(FakeVChClient::OpenHandle(), Api::CHANNEL_EVENT_WRITE_COMPLETE, &byte, 0, 0,
                                            0);
            }
        });
        // Each transport has a user of its own, kept past the transport's end to see what reaches it.
        std::vector<std::unique_ptr<RacingUser>> users;
        for (int i = 0; i < 50; ++i)
        {
            users.push_back(std::make_unique<RacingUser>());
            RacingUser& user = *users.back();
            iCoreTest::RunOn(thread, [&]() {
                transport = VMware::Client::CreateLowLevelTransport(thread, log, user);
                transport->Start();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            iCoreTest::RunOn(thread, [&]() {
                transport.reset();
                user.m_transportGone = true;
            });
        }
        stop.store(true);
        client.join();
        Drain();  // what was posted last has run (or been dropped)
        std::size_t packets = 0;
        for (std::size_t i = 0; i < users.size(); ++i)
        {
            RacingUser& user = *users[i];
            EXPECT_EQ(0, user.m_eventsAfterGone.load()) << "transport " << i;
            // It heard the open channel when it started, once.
            EXPECT_EQ(user.Connected(), (std::vector<std::pair<bool, std::size_t>>{{true, 1600}})) << "transport " << i;
            for (const std::string& packet : user.Packets())
            {
                EXPECT_EQ("ab", packet);
            }
            packets += user.Packets().size();
        }
        EXPECT_GT(packets, 0u);
    }

    // --- client objects and the disconnect

    class ClientObjectsTest : public DriverFixture, public ::testing::WithParamInterface<bool>
    {
    };

    INSTANTIATE_TEST_SUITE_P(EntryThreadAndOther, ClientObjectsTest, ::testing::Values(false, true),
                             [](const ::testing::TestParamInfo<bool>& info) {
                                 return info.param ? "OtherThread" : "EntryThread";
                             });

    TEST_P(ClientObjectsTest, DisconnectDestroysTheObjectsLastFirstOnceOnTheReportingThread)
    {
        ASSERT_TRUE(Init(false));
        auto destroyed = std::make_shared<ClientObject::Log>();
        for (int id = 1; id <= 3; ++id)
        {
            VMware::Client::AddClientObject(std::make_unique<ClientObject>(id, destroyed));
        }
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_INITIALIZED);  // only logged
        EXPECT_TRUE(destroyed->Get().empty());

        std::thread::id reporter = std::this_thread::get_id();
        if (GetParam())
        {
            std::thread other([&]() {
                reporter = std::this_thread::get_id();
                FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
            });
            other.join();
        }
        else
        {
            FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        }
        const auto got = destroyed->Get();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], std::make_pair(3, reporter));
        EXPECT_EQ(got[1], std::make_pair(2, reporter));
        EXPECT_EQ(got[2], std::make_pair(1, reporter));

        // A second disconnect, or the client's termination after it, destroys nothing twice; an
        // object added afterwards goes at once.
        FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        FakeVChClient::Connection(Api::CHANNEL_EVENT_TERMINATED);
        EXPECT_EQ(destroyed->Get().size(), 3u);
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(4, destroyed));
        ASSERT_EQ(destroyed->Get().size(), 4u);
        EXPECT_EQ(destroyed->Get()[3].first, 4);
        // The transport heard the channel go.
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 2; }));
        EXPECT_FALSE(events.Connected()[1].first);
    }

    // The client's termination is the plug-in's end as well, with or without a disconnect before:
    // a client that unloads the plug-in without disconnecting leaves nothing to the exit handler.
    TEST_P(ClientObjectsTest, TerminationWithoutADisconnectDestroysTheObjectsOnTheReportingThread)
    {
        ASSERT_TRUE(Init(true));
        auto destroyed = std::make_shared<ClientObject::Log>();
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, destroyed));
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(2, destroyed));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);

        std::thread::id reporter = std::this_thread::get_id();
        const auto terminate = [&reporter]() {
            reporter = std::this_thread::get_id();
            FakeVChClient::Connection(Api::CHANNEL_EVENT_TERMINATED);
        };
        if (GetParam())
        {
            std::thread(terminate).join();
        }
        else
        {
            terminate();
        }
        const auto got = destroyed->Get();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], std::make_pair(2, reporter));
        EXPECT_EQ(got[1], std::make_pair(1, reporter));
        FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        EXPECT_EQ(destroyed->Get().size(), 2u);
        // The channel is gone for the transport too.
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 2; }));
        EXPECT_FALSE(events.Connected()[1].first);
    }

    TEST_F(DriverFixture, ObjectsNoDisconnectClearedGoWhenTheDriverEnds)
    {
        ASSERT_TRUE(Init(true));
        auto destroyed = std::make_shared<ClientObject::Log>();
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, destroyed));
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(2, destroyed));
        std::thread([]() { VMware::Client::DestroyDriverInstance(); }).join();
        const auto got = destroyed->Get();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].first, 2);
        EXPECT_EQ(got[1].first, 1);
        EXPECT_FALSE(VMware::Client::DriverInstanceExists());
    }

    // A client object whose thread the client keeps inside its function (a write that does not
    // return): the end leaves that thread behind, and whatever was made before the object may be
    // used by it once it is let go, so it is kept. The thread, released later, ends by itself.
    class HeldThreadObject : public Utils::IVirtualDestroy
    {
    public:
        explicit HeldThreadObject(std::shared_future<void> release)
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_name = "HeldInClient";
            profile.m_noWaitThreadCheck = true;
            profile.m_leaveBehindOutsideMs = 50;
            profile.m_joinTimeoutMs = 10000;
            std::promise<void> inside;
            auto entered = inside.get_future();
            m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [&inside, release](iCore::MsgThread& thread) {
                iCore::MsgThreadFnDelayed(thread, [&inside, release]() {
                    const Utils::OutsideCall call;
                    inside.set_value();
                    release.wait();
                }, 1);
            });
            entered.wait();
        }
        ~HeldThreadObject() override { m_leftBehind = !iCore::ThreadRunnerFunc::StopOrLeaveBehind(std::move(m_runner)); }

        static std::atomic<bool> m_leftBehind;

    private:
        std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
    };
    std::atomic<bool> HeldThreadObject::m_leftBehind{false};

    TEST_F(DriverFixture, AnEndThatLeavesAThreadBehindKeepsWhatWasMadeBeforeIt)
    {
        ASSERT_TRUE(Init(true));
        auto destroyed = std::make_shared<ClientObject::Log>();
        std::promise<void> release;
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, destroyed));
        VMware::Client::AddClientObject(std::make_unique<HeldThreadObject>(release.get_future().share()));
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(3, destroyed));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);

        const auto start = std::chrono::steady_clock::now();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the end waited for the held thread";
        EXPECT_TRUE(HeldThreadObject::m_leftBehind.load());
        const auto got = destroyed->Get();
        ASSERT_EQ(got.size(), 1u) << "an object made before the thread left behind went";
        EXPECT_EQ(got[0].first, 3);

        release.set_value();
        EXPECT_TRUE(iCore::ThreadRunnerFunc::WaitForStopping(10000));
        // The driver that lived through it is kept too; a new one may come.
        std::thread([]() { VMware::Client::DestroyDriverInstance(); }).join();
        EXPECT_FALSE(VMware::Client::DriverInstanceExists());
        EXPECT_EQ(destroyed->Get().size(), 1u);
        ASSERT_TRUE(Init(false));
    }

    using DriverCoreDeathTest = DriverFixture;

    TEST_F(DriverCoreDeathTest, OurOwnMisuseIsFatal)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // No driver.
        EXPECT_EXIT(VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, std::make_shared<ClientObject::Log>())),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("g_core"));
        ASSERT_TRUE(Init(false));
        // Additions from a second thread.
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, std::make_shared<ClientObject::Log>()));
        EXPECT_EXIT(std::thread([]() {
                        VMware::Client::AddClientObject(
                            std::make_unique<ClientObject>(2, std::make_shared<ClientObject::Log>()));
                    }).join(),
                    testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("m_threadChecker.Current()")));
    }

    TEST_F(DriverCoreDeathTest, PacketsTheSessionNeverSendsAreFatal)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(Init(false));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        EXPECT_EXIT(Send(std::string(1601, 'x'), 1), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(
                        TestSupport::RegexLiteral("data.Size() <= Shared::Constants::c_defaultBufferLength")));
        EXPECT_EXIT(Send(std::string(), 1), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("!data.IsNull() && !data.IsEmpty()")));
        EXPECT_EXIT(iCoreTest::RunOn(thread, [this]() { transport->SendPacket(Bytes("x"), VdiCommon::SendResFn()); }),
                    testing::KilledBySignal(SIGTERM), TestSupport::AssertionText("callback != 0"));
        // Not on the transport's thread.
        EXPECT_EXIT(transport->SendPacket(Bytes("x"), results.Fn(1)), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("getMsgThread().InCurrentThreadContext()")));
    }
}  // namespace

namespace
{
    using namespace DriverTest;
    using FakeVChClient::S;
    namespace Api = libVMware;

    // Every record of the process as "<tag>|<message>" while the object lives (a direction added
    // beside the others, removed at the end).
    class RecordsScope
    {
    public:
        RecordsScope() : m_out(boost::make_shared<Collector>())
        {
            OxLogV2::Instance().ChangeDirections(
                [this](OxLogV2::LogDirections& dirs) { dirs.Add(c_id, boost::make_shared<Formatter>(), m_out); });
        }
        ~RecordsScope()
        {
            OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Remove(c_id); });
        }
        RecordsScope(const RecordsScope&) = delete;
        RecordsScope& operator=(const RecordsScope&) = delete;

        // The records that contain part.
        std::vector<std::wstring> With(const std::wstring& part) const
        {
            std::vector<std::wstring> found;
            std::lock_guard<std::mutex> lock(m_out->m_mutex);
            for (const std::wstring& text : m_out->m_texts)
            {
                if (text.find(part) != std::wstring::npos)
                {
                    found.push_back(text);
                }
            }
            return found;
        }

    private:
        static constexpr const char* c_id = "driver-test";

        struct Collector : OxLogV2::IOutputDevice
        {
            void Write(const std::wstring& text) override
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_texts.push_back(text);
            }
            std::mutex m_mutex;
            std::vector<std::wstring> m_texts;
        };
        struct Formatter : OxLogV2::IFormatter
        {
            std::wstring Format(const OxLogV2::LogRecord& record) const override
            {
                return std::wstring(record.m_tag.begin(), record.m_tag.end()) + L"|" + record.m_message;
            }
            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }
        };

        boost::shared_ptr<Collector> m_out;
    };

    // Keeps a message thread busy in one message until released; atRelease then runs in that
    // message, before anything queued behind it.
    class ThreadBlock
    {
    public:
        explicit ThreadBlock(iCore::MsgThread& thread, std::function<void()> atRelease = {})
        {
            iCore::MsgThreadFn(thread, [this, atRelease]() {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_entered = true;
                    m_cond.notify_all();
                    m_cond.wait(lock, [this]() { return m_released; });
                    // Past this block the message uses nothing of ours: the destructor may go on.
                    m_left = true;
                    m_cond.notify_all();
                }
                if (atRelease)
                {
                    atRelease();
                }
            });
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this]() { return m_entered; });
        }
        ~ThreadBlock()
        {
            Release();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this]() { return m_left; });
        }
        ThreadBlock(const ThreadBlock&) = delete;
        ThreadBlock& operator=(const ThreadBlock&) = delete;

        void Release()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
            m_cond.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_entered = false;
        bool m_released = false;
        bool m_left = false;
    };

    // Message i of a flood: its number in front, filled up to size.
    std::string FloodMessage(std::size_t i, std::size_t size)
    {
        std::string text = std::to_string(i) + ":";
        text.resize(size, 'f');
        return text;
    }

    struct FloodCase
    {
        const char* m_name;
        std::size_t m_size;      // of each message
        std::size_t m_accepted;  // messages that fit the queue: 4096 messages or 4 MiB
    };

    class ReceivedFlood : public DriverFixture, public ::testing::WithParamInterface<FloodCase>
    {
    };

    INSTANTIATE_TEST_SUITE_P(Bounds, ReceivedFlood,
                             ::testing::Values(FloodCase{"ByCount", 16, 4096},
                                               FloodCase{"ByBytes", 1600, 4 * 1024 * 1024 / 1600}),
                             [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.m_name); });

    // The hosted side sends while the transport's thread takes nothing: the queue toward it holds
    // what fits, every message beyond is dropped and counted, the first drop in an Error record at
    // once, and the count in one more when the queue takes again a second after the last drop.
    TEST_P(ReceivedFlood, IsBoundedAndEveryDropIsCountedInTheLog)
    {
        const FloodCase& c = GetParam();
        const RecordsScope records;
        ASSERT_TRUE(Init(false));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        constexpr std::size_t c_over = 300;
        std::chrono::steady_clock::time_point lastDrop;
        {
            ThreadBlock busy(thread);
            for (std::size_t i = 0; i < c.m_accepted + c_over; ++i)
            {
                const std::string m = FloodMessage(i, c.m_size);
                FakeVChClient::Chunk(m.data(), static_cast<std::uint32_t>(m.size()), static_cast<std::uint32_t>(m.size()),
                                     Api::CHANNEL_FLAG_ONLY);
            }
            lastDrop = std::chrono::steady_clock::now();
            const auto first = records.With(L"Channel data dropped");
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0].rfind(L"Error|", 0), 0u) << first[0];
            EXPECT_NE(first[0].find(L"(bound 4096 / 4194304)"), std::wstring::npos) << first[0];
        }
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == c.m_accepted; }));
        // Room again: the next message goes through and closes the period with its count.
        const auto nextAt = std::chrono::steady_clock::now();
        FakeVChClient::Chunk("next", 4, 4, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == c.m_accepted + 1; }));
        const std::vector<std::string> packets = events.Packets();
        for (std::size_t i = 0; i < c.m_accepted; ++i)
        {
            ASSERT_EQ(packets[i], FloodMessage(i, c.m_size));
        }
        EXPECT_EQ(packets.back(), "next");
        // The queue drains and refills under a flood: the drops go on being one episode for a while
        // (a second after the last drop). A slow machine may take longer to drain the queue; the
        // episode's one record has then come with "next".
        if (nextAt - lastDrop < std::chrono::milliseconds(800))
        {
            EXPECT_TRUE(records.With(L"while the queue was full").empty());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        FakeVChClient::Chunk("later", 5, 5, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == c.m_accepted + 2; }));
        const auto counted = records.With(L"while the queue was full");
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_NE(counted[0].find(L"dropped: " + std::to_wstring(c_over) + L" messages, " +
                                  std::to_wstring(c_over * c.m_size) + L" bytes"),
                  std::wstring::npos)
            << counted[0];
    }

    // Drops that go on for a while (the queue full, and nothing taken) are counted in a record a
    // second, not one each: the first at once, the counts since then once a second, and the
    // episode's total when the queue takes again a second after the last drop.
    TEST_F(DriverFixture, DropsThatGoOnAreWrittenOnceASecondWithTheirCounts)
    {
        const RecordsScope records;
        ASSERT_TRUE(Init(false));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        std::size_t during = 0;
        {
            ThreadBlock busy(thread);
            for (std::size_t i = 0; i < 4096; ++i)
            {
                const std::string m = FloodMessage(i, 16);
                FakeVChClient::Chunk(m.data(), 16, 16, Api::CHANNEL_FLAG_ONLY);
            }
            // 150 drops over 1.5 s or more.
            const auto floodStart = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < 150; ++i)
            {
                FakeVChClient::Chunk("over", 4, 4, Api::CHANNEL_FLAG_ONLY);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const auto floodSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
            during = records.With(L"Channel data dropped").size();
            EXPECT_GE(during, 2u);
            EXPECT_LE(during, 1u + static_cast<std::size_t>(floodSeconds));
        }
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 4096; }));
        const std::vector<std::string> packets = events.Packets();
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            ASSERT_EQ(packets[i], FloodMessage(i, 16));
        }
        // The queue takes again a second after the last drop: the episode's end, with its count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        FakeVChClient::Chunk("after", 5, 5, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 4097; }));
        const auto all = records.With(L"Channel data dropped");
        ASSERT_EQ(all.size(), during + 1);
        EXPECT_NE(all.back().find(L"dropped: 150 messages, 600 bytes, while the queue was full"), std::wstring::npos)
            << all.back();
    }

    // Chunks the driver cannot use (no transport to take them yet, a broken sequence) cost a few
    // records, not one each: the first with its detail, then the counts.
    TEST_F(DriverFixture, ChunksThatCannotBeUsedAreCountedNotWrittenOneByOne)
    {
        const RecordsScope records;
        ASSERT_TRUE(Init(false));
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        for (int i = 0; i < 500; ++i)
        {
            FakeVChClient::Chunk("early", 5, 5, Api::CHANNEL_FLAG_ONLY);
        }
        CreateTransport();
        const auto brokenFrom = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i)
        {
            // A last chunk without its first: a broken sequence.
            FakeVChClient::Chunk("tail", 4, 8, Api::CHANNEL_FLAG_LAST);
        }
        // A loaded machine may stretch the chunks over a second or more: an update for each.
        const auto brokenSeconds = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - brokenFrom).count());
        EXPECT_EQ(records.With(L"Data received but there wasn't initializing").size(), 1u);
        EXPECT_LE(records.With(L"Channel chunk").size(), 2u + brokenSeconds);
        // A chunk that passes a second after the last drop ends the episode, with its count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        FakeVChClient::Chunk("ok", 2, 2, Api::CHANNEL_FLAG_ONLY);
        ASSERT_TRUE(WaitFor([&]() { return events.Packets().size() == 1; }));
        const auto ends = records.With(L"Channel chunks dropped: 800 chunks, ");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].rfind(L"Error|", 0), 0u) << ends[0];
    }

    // Messages still queued when their transport goes are deleted unrun, and their room comes back.
    TEST_F(DriverFixture, QueuedMessagesOfAGoneTransportGiveTheirRoomBack)
    {
        ASSERT_TRUE(Init(true));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        {
            // The transport ends on its thread before the queued messages can run.
            ThreadBlock busy(thread, [this]() { transport.reset(); });
            for (std::size_t i = 0; i < 4096; ++i)
            {
                FakeVChClient::Chunk("q", 1, 1, Api::CHANNEL_FLAG_ONLY);
            }
        }
        Drain();
        EXPECT_TRUE(events.Packets().empty());
        EventsRecorder later;
        iCoreTest::RunOn(thread, [&]() {
            transport = VMware::Client::CreateLowLevelTransport(thread, log, later);
            transport->Start();
        });
        for (std::size_t i = 0; i < 4096; ++i)
        {
            FakeVChClient::Chunk("r", 1, 1, Api::CHANNEL_FLAG_ONLY);
        }
        ASSERT_TRUE(WaitFor([&]() { return later.Packets().size() == 4096; }));
        DestroyTransport();
    }

    // The client reports the disconnect from inside a write, on the transport's thread. What the
    // objects own includes that thread, and one of them waits for it to go on (as the bridge's
    // runner joins its thread): they are destroyed on another thread, and the write returns.
    TEST_F(DriverFixture, DisconnectInsideAWriteDestroysTheObjectsOffTheWritingThread)
    {
        ASSERT_TRUE(Init(false));
        std::atomic<bool> sendReturned{false};
        std::atomic<bool> waitedInVain{false};
        auto destroyed = std::make_shared<ClientObject::Log>();
        VMware::Client::AddClientObject(std::make_unique<ClientObject>(1, destroyed));
        VMware::Client::AddClientObject(std::make_unique<Utils::FuncRAII>([&]() {
            waitedInVain = !iCoreTest::WaitFor([&]() { return sendReturned.load(); }, std::chrono::seconds(10));
        }));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 1; }));

        S().m_writeMode = FakeVChClient::WriteMode::DisconnectInside;
        const std::thread::id writer = iCoreTest::RunOn(thread, [&]() {
            transport->SendPacket(Bytes("bye"), results.Fn(1));
            sendReturned = true;
            return std::this_thread::get_id();
        });
        ASSERT_TRUE(WaitFor([&]() { return destroyed->Get().size() == 1; }));
        EXPECT_NE(destroyed->Get()[0].second, writer);
        EXPECT_FALSE(waitedInVain.load());
        // The channel went for the transport too.
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 2; }));
        EXPECT_FALSE(events.Connected()[1].first);
        // The driver's end joins the thread that destroyed them.
        DestroyTransport();
        VMware::Client::DestroyDriverInstance();
    }

    // What the client said of a write counts from the moment it said it, though its result still
    // waits in the transport's queue (the channel's end may come first); a disconnect says how many
    // writes the list holds and how many of them the client never answered; once the channel is
    // gone nothing more is written to it.
    TEST_F(DriverFixture, TheClientsAnswersCountAtOnceAndNothingIsWrittenOnceTheChannelWent)
    {
        const RecordsScope records;
        ASSERT_TRUE(Init(false));
        CreateTransport();
        FakeVChClient::Connection(Api::CHANNEL_EVENT_CONNECTED);
        ASSERT_TRUE(WaitFor([&]() { return events.Connected().size() == 1; }));
        const Utils::ByteArray answered = Bytes("answered");
        const Utils::ByteArray pending = Bytes("pending");
        const Utils::ByteArray cancelled = Bytes("cancelled");
        const Utils::ByteArray refused = Bytes("refused");
        using Fate = VdiCommon::WriteFate;
        iCoreTest::RunOn(thread, [&]() {
            EXPECT_FALSE(transport->ChannelGone());
            S().m_writeMode = FakeVChClient::WriteMode::CompleteInside;
            transport->SendPacket(answered, results.Fn(1));
            S().m_writeMode = FakeVChClient::WriteMode::Hold;
            transport->SendPacket(pending, results.Fn(2));
            transport->SendPacket(cancelled, results.Fn(3));
            S().m_writeRc = 3;
            transport->SendPacket(refused, results.Fn(4));
            S().m_writeRc = 0;
            // The results of the first and the last are on their way.
            EXPECT_EQ(Fate::Completed, transport->FateOf(answered));
            EXPECT_EQ(Fate::Pending, transport->FateOf(pending));
            EXPECT_EQ(Fate::NotTaken, transport->FateOf(refused));
            EXPECT_EQ(Fate::NotTaken, transport->FateOf(Bytes("never given")));
        });
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 2; }));
        {
            ThreadBlock busy(thread);
            FakeVChClient::ChannelEvent(FakeVChClient::OpenHandle(), Api::CHANNEL_EVENT_WRITE_CANCELLED,
                                        FakeVChClient::Writes()[2].m_userData, 0, 0, 0);
            FakeVChClient::Connection(Api::CHANNEL_EVENT_DISCONNECTED);
        }
        const auto listed = records.With(L"Send data list isn't empty");
        ASSERT_EQ(1u, listed.size());
        EXPECT_NE(listed[0].find(L"Send data list isn't empty: 2 write(s) listed, 1 of them neither completed nor "
                                 L"cancelled by the client"),
                  std::wstring::npos)
            << listed[0];
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 3; }));
        const std::size_t writes = FakeVChClient::Writes().size();
        iCoreTest::RunOn(thread, [&]() {
            EXPECT_TRUE(transport->ChannelGone());
            transport->SendPacket(Bytes("after the end"), results.Fn(5));
        });
        ASSERT_TRUE(WaitFor([&]() { return results.Count() == 4; }));
        const std::vector<std::pair<int, std::string>> expected = {
            {1, "Ok"}, {4, "Failed"}, {3, "RemoteNotReady"}, {5, "Failed"}};
        EXPECT_EQ(expected, results.Results());
        EXPECT_EQ(writes, FakeVChClient::Writes().size());
        EXPECT_EQ(1u, records.With(L"VirtualChannelWrite to channel").size());
        DestroyTransport();
        const auto atEnd = records.With(L"Send data list isn't empty");
        ASSERT_EQ(2u, atEnd.size());
        EXPECT_NE(atEnd[1].find(L": 1 write(s) listed, 1 of them neither completed nor cancelled"), std::wstring::npos)
            << atEnd[1];
    }
}  // namespace
