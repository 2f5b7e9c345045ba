/*
 * Tests the text of a thread snapshot and the process-wide thread tracker. The tracker tests send
 * begin and end reports directly on the calling thread, then compare the captured log records and
 * the list of live threads. Since the tracker is shared by the tests of a process, each one ends
 * its own reports and leaves the live list empty for the next.
 */
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppUtils/ThreadTracker.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Platform/PlatformThread.h"
#include "TestSupport/OwnProcess.h"
#include "Utils/ThreadTracking.h"

namespace
{
    void* TrackerTestThisThread()
    {
        return Platform::GetCurrentThreadID();
    }

    // Widens character by character, which is enough for the plain ASCII text compared here.
    std::wstring TrackerLine(const char* prefix, void* id)
    {
        const std::string text = std::string(prefix) + " id " + Platform::Thread::ThreadIdToStr(id);
        return L"Info|R.Threads|" + std::wstring(text.begin(), text.end());
    }

    void TrackerReport(bool begin)
    {
        AppUtils::ThreadTracker::Instance().OnThreadReport(Utils::ThreadTrackingInfo{begin});
    }

    TEST(ThreadsSnapshot, Info)
    {
        AppUtils::ThreadsSnapshot snapshot;
        // This platform lists no threads.
        EXPECT_TRUE(snapshot.m_threads.empty());
        EXPECT_EQ(QStringLiteral("no thread info"), snapshot.Info(false));
        EXPECT_EQ(QStringLiteral("no thread info"), snapshot.Info(true));

        // The entry with an empty name counts as system and is listed by id alone, giving user 2,
        // system 1. The %1 in the last name must come out unchanged, not be taken as a QString
        // placeholder.
        snapshot.m_threads = {{reinterpret_cast<void*>(7), "main"},
                              {reinterpret_cast<void*>(42), ""},
                              {reinterpret_cast<void*>(1234567), "log-udp-sock/main %1"}};
        EXPECT_EQ(QStringLiteral("Threads: user 2, system 1"), snapshot.Info(true));
        EXPECT_EQ(QStringLiteral("Threads: user 2, system 1\n system: 42\n     7: main\n1234567: log-udp-sock/main %1"),
                  snapshot.Info(false));

        snapshot.m_threads = {{reinterpret_cast<void*>(3), ""}, {reinterpret_cast<void*>(4), ""}};
        EXPECT_EQ(QStringLiteral("Threads: user 0, system 2\n system: 3, 4\n"), snapshot.Info(false));
    }

    TEST(ThreadTracker, LogsStartupAndEachReport)
    {
        OX_TEST_NEEDS_OWN_PROCESS("looks at what the process-wide tracker logs when it is made, on first use");
        const auto capture = OxLogV2Test::CaptureAll();
        AppUtils::ThreadTracker& tracker = AppUtils::ThreadTracker::Instance();
        EXPECT_EQ(&tracker, &AppUtils::ThreadTracker::Instance());
        // The node's own creation record comes first.
        ASSERT_EQ(2u, capture->m_texts.size()) << testing::PrintToString(capture->m_texts);
        EXPECT_EQ(L"Info|R.Threads|startup: no thread info", capture->m_texts[1]);
        // Drops the creation record, so the startup line moves to index 0 and the begin and end
        // lines land at 1 and 2.
        capture->m_texts.erase(capture->m_texts.begin());

        void* const self = TrackerTestThisThread();
        TrackerReport(true);
        EXPECT_EQ(std::vector<void*>{self}, tracker.LiveThreads());
        TrackerReport(false);
        EXPECT_TRUE(tracker.LiveThreads().empty());
        EXPECT_EQ(2, tracker.Reports());
        ASSERT_EQ(3u, capture->m_texts.size());
        EXPECT_EQ(TrackerLine("begin", self), capture->m_texts[1]);
        EXPECT_EQ(TrackerLine("end", self), capture->m_texts[2]);
    }

    TEST(ThreadTracker, LineOfABusyLogIsWrittenBeforeTheNextOne)
    {
        // Makes the tracker before capturing starts, so its startup line cannot end up among the
        // records counted below.
        AppUtils::ThreadTracker::Instance();
        const auto capture = OxLogV2Test::CaptureAll();
        std::promise<void> locked;
        std::promise<void> release;
        // Holds the log mutex on another thread until release is set. The first promise makes sure
        // the lock is taken before the report is sent.
        std::thread holder([&locked, &release]() {
            const OxLogV2::LogLock lock(OxLogV2::Instance().LogMutex());
            locked.set_value();
            release.get_future().wait();
        });
        locked.get_future().wait();
        // Must return without waiting for the log mutex: release is set only afterwards, so a
        // blocking report would hang the test.
        TrackerReport(true);
        EXPECT_TRUE(capture->m_texts.empty());
        release.set_value();
        holder.join();

        void* const self = TrackerTestThisThread();
        // This report finds the log free and first writes the line held back earlier, marked
        // [blocked], then its own.
        TrackerReport(false);
        ASSERT_EQ(2u, capture->m_texts.size());
        EXPECT_EQ(TrackerLine("[blocked] begin", self), capture->m_texts[0]);
        EXPECT_EQ(TrackerLine("end", self), capture->m_texts[1]);
        EXPECT_TRUE(AppUtils::ThreadTracker::Instance().LiveThreads().empty());
    }

    TEST(ThreadTracker, KeepsAtMost512Threads)
    {
        AppUtils::ThreadTracker& tracker = AppUtils::ThreadTracker::Instance();
        const auto capture = OxLogV2Test::CaptureAll();
        // Repeated begins of one thread are each stored, so a single thread can fill all 512
        // places.
        for (int i = 0; i < 512; ++i)
        {
            TrackerReport(true);
        }
        void* other = nullptr;
        std::thread late([&other]() {
            other = TrackerTestThisThread();
            TrackerReport(true);
            TrackerReport(false);
        });
        late.join();
        // 512 begins plus the late thread's begin and end make 514 records: a thread that finds
        // the list full is still logged, just not added to the live list. Reading other is fine
        // here because the thread has been joined.
        ASSERT_EQ(514u, capture->m_texts.size());
        EXPECT_EQ(TrackerLine("begin", other), capture->m_texts[512]);
        EXPECT_EQ(TrackerLine("end", other), capture->m_texts[513]);
        const std::vector<void*> live = tracker.LiveThreads();
        EXPECT_EQ(std::vector<void*>(512, TrackerTestThisThread()), live);

        // An end takes every entry of its thread.
        TrackerReport(false);
        EXPECT_TRUE(tracker.LiveThreads().empty());
    }
}  // namespace
