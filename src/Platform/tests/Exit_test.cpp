#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "Platform/PlatformExceptionInfo.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformShared.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IExecutor.h"

namespace
{
    // Observers write what they see straight to standard error, where the death test reads it.
    boost::shared_ptr<Utils::IVirtualDestroy> Observer(const std::string& name)
    {
        return Platform::SetExitHandle([name](const Platform::ExitInformation& info) {
            Platform::PlatformShared::WriteStdErr("[" + name + std::to_string(info.m_code) + " " +
                                                  Platform::PlatformShared::ToString(info.m_text) + "|" +
                                                  Platform::PlatformShared::ToString(info.m_briefText) + "]");
        });
    }

    // On the calling thread; threads started afterwards inherit the block.
    void BlockSigterm()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }

    template <class TFn>
    std::unique_ptr<Utils::ExceptionInfo> RunGuarded(TFn fn, Platform::OsTryCatchType type)
    {
        Utils::ExecuterWrapper<TFn> executor(fn);
        return Platform::OsTryCatch(executor, type);
    }
}  // namespace

TEST(ExitDeathTest, ObserversAreToldTwiceAroundTheMessage)
{
    EXPECT_EXIT(
        {
            auto a = Observer("A");
            auto gone = Observer("X");
            auto b = Observer("B");
            gone.reset();
            Platform::ExitWithMessage(L"full text", L"brief", nullptr);
        },
        testing::KilledBySignal(SIGTERM),
        "^\\[A0 full text\\|brief\\]\\[B0 full text\\|brief\\]\n\nAborted! "
        "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
        "full text\n\\[A1 full text\\|brief\\]\\[B1 full text\\|brief\\]$");
}

TEST(ExitDeathTest, EmptyTextAndWideCharacters)
{
    EXPECT_EXIT(
        {
            auto a = Observer("A");
            Platform::ExitWithMessage(L"", L"", nullptr);
        },
        testing::KilledBySignal(SIGTERM), "\\[A0 <no description>\\|\\].*\n<no description>\n\\[A1");
    // UTF-8, whatever the script; a value that is no character (a lone surrogate) as U+FFFD.
    EXPECT_EXIT(Platform::ExitWithMessage(L"caf\u00e9 \u20ac \u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600 "
                                          L"x\u0141y \xD800",
                                          L"", nullptr),
                testing::KilledBySignal(SIGTERM),
                "\ncaf\xC3\xA9 \xE2\x82\xAC \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80 "
                "x\xC5\x81y \xEF\xBF\xBD\n$");
}

TEST(ExitDeathTest, ProcessEndsWhateverItsSigtermDisposition)
{
    // A launcher may hand its children an ignored or blocked SIGTERM, and a host program may have a
    // handler of its own: the exit must end the process all the same, never return to the failing
    // code (which writes "went on" and leaves with code 3 should it get control back).
    struct Case
    {
        const char* name;
        void (*prepare)();
    };
    const Case cases[] = {
        {"ignored", [] { std::signal(SIGTERM, SIG_IGN); }},
        {"blocked", [] { BlockSigterm(); }},
        {"handler that returns", [] { std::signal(SIGTERM, [](int) {}); }},
        {"ignored and blocked", [] {
             std::signal(SIGTERM, SIG_IGN);
             BlockSigterm();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.prepare();
                auto a = Observer("A");
                Platform::ExitWithMessage(L"first", L"", nullptr);
                Platform::PlatformShared::WriteStdErr("went on");
                std::_Exit(3);
            },
            testing::KilledBySignal(SIGTERM), "\\[A0 first\\|\\].*\nfirst\n\\[A1 first\\|\\]$");
    }
}

TEST(ExitDeathTest, ExitOnAThreadWithSigtermBlockedEndsTheProcess)
{
    // The usual set-up of a program that waits for its signals on one thread: SIGTERM blocked
    // everywhere, so every thread it starts inherits the block.
    EXPECT_EXIT(
        {
            BlockSigterm();
            std::thread worker([] {
                Platform::ExitWithMessage(L"on a worker", L"", nullptr);
                Platform::PlatformShared::WriteStdErr("went on");
            });
            worker.join();
            std::_Exit(3);
        },
        testing::KilledBySignal(SIGTERM), "\non a worker\n$");
}

TEST(ExitDeathTest, ExitStartingOnAnotherThreadDuringTheNoticesTellsNobody)
{
    // The first exit's final notice starts a second exit on another thread and waits for it: the
    // second one writes its message and "Recursive exit!", tells no observer and ends the process.
    EXPECT_EXIT(
        {
            auto a = Observer("A");
            auto starter = Platform::SetExitHandle([](const Platform::ExitInformation& info) {
                if (info.m_code == 1)
                {
                    std::thread([] { Platform::ExitWithMessage(L"second", L"", nullptr); }).join();
                }
            });
            Platform::ExitWithMessage(L"first", L"", nullptr);
        },
        testing::KilledBySignal(SIGTERM),
        "\\[A0 first\\|\\].*\nfirst\n\\[A1 first\\|\\]\n\nAborted! .*\nsecond\n\nRecursive exit!\n$");
}

TEST(ExitDeathTest, ObserverFailingFatallyEndsTheProcess)
{
    EXPECT_EXIT(
        {
            auto failing = Platform::SetExitHandle([](const Platform::ExitInformation& info) {
                Platform::PlatformShared::WriteStdErr("[observer" + std::to_string(info.m_code) + "]");
                RUV_ASSERT_MSG(false, "observer broke");
            });
            Platform::ExitWithMessage(L"outer", L"", nullptr);
        },
        testing::KilledBySignal(SIGTERM),
        "^\\[observer0\\]\n\nAborted! .*>>>\nobserver broke\n<<<.*\nRecursive exit!\n$");
}

TEST(ExitDeathTest, ThrowingObserverDoesNotStopTheExit)
{
    EXPECT_EXIT(
        {
            auto thrower = Platform::SetExitHandle([](const Platform::ExitInformation&) {
                throw std::runtime_error("observer threw");
            });
            auto later = Observer("L");
            Platform::ExitWithMessage(L"text", L"", nullptr);
        },
        testing::KilledBySignal(SIGTERM),
        "^\nExit observer failed: observer threw\n\n\nAborted! .*\ntext\n\nExit observer failed: observer "
        "threw\n$");
}

TEST(ExitDeathTest, AppAbortRaisesSigterm)
{
    // Silently: a hard assertion's fatal end, which ends by the same signal, writes its text.
    EXPECT_EXIT(Platform::AppAbort(L"unused"), testing::KilledBySignal(SIGTERM), "^$");
    EXPECT_EXIT(Platform::AppExit(), testing::KilledBySignal(SIGTERM), "^$");
    // Like the fatal exit, they end the process whatever SIGTERM's disposition.
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_IGN);
            BlockSigterm();
            Platform::AppAbort(L"unused");
        },
        testing::KilledBySignal(SIGTERM), "^$");
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_IGN);
            Platform::AppExit();
        },
        testing::KilledBySignal(SIGTERM), "^$");
}

TEST(OsTryCatch, DescribesWhatEscaped)
{
    for (Platform::OsTryCatchType type : {Platform::OsTryCatchAlways, Platform::OsTryCatchOsDiagnostic})
    {
        SCOPED_TRACE(type);
        bool ran = false;
        EXPECT_EQ(RunGuarded([&ran] { ran = true; }, type), nullptr);
        EXPECT_TRUE(ran);

        const auto standard = RunGuarded([] { throw std::runtime_error("x"); }, type);
        ASSERT_NE(standard, nullptr);
        EXPECT_EQ(standard->type, typeid(std::runtime_error).name());
        EXPECT_EQ(standard->info, L"x");
        EXPECT_TRUE(standard->where.empty());

        const auto own = RunGuarded([] { RUV_THROW(RUV::TutException, L"own"); }, type);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->type, typeid(RUV::TutException).name());
        EXPECT_NE(own->info.find(L"\n>>>\nown\n<<<\nRUV::TutException in thread "), std::wstring::npos);
    }
    EXPECT_EQ(Platform::g_osxDetected.AtomicLoad(), 1);
    EXPECT_EQ(Platform::g_osxAllowMaxDiagnostic.AtomicLoad(), 0);
}

TEST(OsTryCatch, LetThroughRunsUnguarded)
{
    Utils::ExecuterWrapper<void (*)()> executor([] { throw std::logic_error("through"); });
    EXPECT_THROW(Platform::TryCatchShared(executor, true), std::logic_error);
}

TEST(OsTryCatchDeathTest, NonStandardExceptionTerminates)
{
    // The C++ run-time's own end: its message names the type, then abort().
    EXPECT_EXIT(RunGuarded([] { throw 42; }, Platform::OsTryCatchAlways), testing::KilledBySignal(SIGABRT),
                "^terminate called after throwing an instance of 'int'\n$");
}
