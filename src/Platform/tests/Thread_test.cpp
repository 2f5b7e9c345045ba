/*
 * Runs small thread classes and checks the name and id they see in their body, what is left of
 * both afterwards, and how destruction, an early id request and an escaping exception end. The
 * classes override run(), and the tests start and join them through the Qt thread underneath. A
 * name is put together at construction from the given name and that of the creating thread, and
 * Utils::ThreadNames lists it while the body runs. Cases that end the process run as gtest death
 * tests, which match the signal and the error output.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <iostream>
#include <thread>
#include <vector>

#include "Platform/PlatformExit.h"
#include "Platform/PlatformThread.h"
#include "Utils/ThreadNames.h"

namespace
{
    // Records what the body sees of itself, then returns.
    class ProbeThread : public Platform::Thread
    {
    public:
        explicit ProbeThread(const std::string& name, unsigned int stackSize = 0)
            : Platform::Thread(name, stackSize)
        {
        }

        void Start() { m_thread.start(InheritPriority); }
        void Join() { m_thread.wait(); }
        QThread& Qt() { return m_thread; }

        // The thread writes these results itself and the tests read them only after Join(), so
        // plain members are enough.
        std::string m_nameInBody;
        ThreadID m_idInBody = nullptr;
        ThreadID m_getIdInBody = nullptr;

    private:
        void run() override
        {
            m_nameInBody = GetCurrentThreadName();
            m_idInBody = GetCurrentThreadID();
            m_getIdInBody = getID();
        }
    };

    // Creates a thread of its own from inside its body.
    class ParentThread : public ProbeThread
    {
    public:
        using ProbeThread::ProbeThread;
        std::string m_childName;
        std::string m_childNameInBody;

    private:
        // The child is constructed here, on the parent's thread, because its name takes up the
        // name of the thread that creates it. Both results are copied out since the child is gone
        // when run() returns.
        void run() override
        {
            ProbeThread child("Child");
            m_childName = child.Name();
            child.Start();
            child.Join();
            m_childNameInBody = child.m_nameInBody;
        }
    };

    class ThrowingThread : public ProbeThread
    {
    public:
        using ProbeThread::ProbeThread;

    private:
        void run() override { throw std::runtime_error("body failed"); }
    };

    // Once started, runs until released. The flags are not members: the body outlives the
    // subclass part while the base destructor waits.
    std::atomic<bool> g_gateStarted{false};
    std::atomic<bool> g_gateRelease{false};
    // Set as the last step of the body: if it is true after the delete, the destructor has waited
    // for the body's end.
    std::atomic<bool> g_gateEnded{false};

    // The flags are not reset, so a second gated thread in the same process would pass the gate at
    // once.
    class GatedThread : public ProbeThread
    {
    public:
        GatedThread() : ProbeThread("Gated") {}

    private:
        void run() override
        {
            g_gateStarted = true;
            while (!g_gateRelease)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            g_gateEnded = true;
        }
    };

    class ThreadTest : public testing::Test
    {
    protected:
        // The registry names the thread that creates it "main": make that the test's main thread.
        void SetUp() override { Utils::ThreadNames::Instance(); }
    };

    TEST(ThreadIdToStr, UnsignedDecimal)
    {
        // The last row needs 64-bit pointers: the largest value is then 2^64 - 1, or
        // 18446744073709551615.
        const struct
        {
            std::uintptr_t id;
            const char* text;
        } cases[] = {
            {0, "0"},
            {1, "1"},
            {140245871236864u, "140245871236864"},
            {UINTPTR_MAX, "18446744073709551615"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Platform::Thread::ThreadIdToStr(reinterpret_cast<void*>(c.id)), c.text) << c.text;
        }
    }

    TEST(ThreadId, FreeAndStaticFunctionsAgree)
    {
        EXPECT_NE(Platform::GetCurrentThreadID(), nullptr);
        EXPECT_EQ(Platform::GetCurrentThreadID(), Platform::Thread::GetCurrentThreadID());

        Platform::Thread::ThreadID other = nullptr;
        // The ids can be compared after the other thread has ended, because the calling thread is
        // still alive and its own id cannot have been given away.
        std::thread([&other] { other = Platform::GetCurrentThreadID(); }).join();
        EXPECT_NE(other, Platform::GetCurrentThreadID());
    }

    TEST_F(ThreadTest, NameCarriesTheCreatorsName)
    {
        EXPECT_EQ(Platform::Thread::GetCurrentThreadName(), "main");
        EXPECT_EQ(Platform::Thread::MakeThreadName("VChPlugin"), "VChPlugin/main");

        std::string fromUnnamed;
        // Starts with some text, so that the empty name expected below must really have been
        // written.
        std::string unnamedOwnName = "x";
        std::thread([&] {
            unnamedOwnName = Platform::Thread::GetCurrentThreadName();
            // A plain std::thread has no registered name, so the part after the slash stays empty.
            fromUnnamed = Platform::Thread::MakeThreadName("Worker");
        }).join();
        EXPECT_EQ(unnamedOwnName, "");
        EXPECT_EQ(fromUnnamed, "Worker/");
    }

    TEST_F(ThreadTest, NameIsRegisteredExactlyWhileTheBodyRuns)
    {
        ProbeThread thread("Probe");
        EXPECT_EQ(thread.Name(), "Probe/main");
        const size_t countBefore = Utils::ThreadNames::Instance().GetThreadsCount();

        thread.Start();
        thread.Join();

        EXPECT_EQ(thread.m_nameInBody, "Probe/main");
        EXPECT_NE(thread.m_idInBody, nullptr);
        EXPECT_EQ(thread.m_getIdInBody, thread.m_idInBody);
        // The id is kept after the body returned; the name is gone.
        EXPECT_EQ(thread.getID(), thread.m_idInBody);
        EXPECT_EQ(Utils::ThreadNames::Instance().ThreadName(thread.getID()), "");
        EXPECT_EQ(Utils::ThreadNames::Instance().GetThreadsCount(), countBefore);
    }

    TEST_F(ThreadTest, NestedThreadNamesChain)
    {
        ParentThread parent("Parent");
        parent.Start();
        parent.Join();
        // The parent was named "Parent/main" on the main thread, and the child puts its own name
        // in front of that.
        EXPECT_EQ(parent.m_childName, "Child/Parent/main");
        EXPECT_EQ(parent.m_childNameInBody, "Child/Parent/main");
    }

    TEST_F(ThreadTest, StackSizeIsPassedOnAndZeroKeepsTheDefault)
    {
        ProbeThread sized("Sized", 256 * 1024);
        // Qt reports the size that was set, 262144 bytes here, and 0 where none was set.
        EXPECT_EQ(sized.Qt().stackSize(), 256u * 1024u);
        ProbeThread unsized("Unsized");
        EXPECT_EQ(unsized.Qt().stackSize(), 0u);

        sized.Start();
        sized.Join();
        EXPECT_EQ(sized.m_nameInBody, "Sized/main");
    }

    TEST_F(ThreadTest, IdsOfEndedThreadsAreFreeForNewThreads)
    {
        // The system reuses the id of an ended thread, so a body must leave the registry before its
        // thread ends, not when its object is destroyed: all objects stay alive here.
        const size_t countBefore = Utils::ThreadNames::Instance().GetThreadsCount();
        std::vector<std::unique_ptr<ProbeThread>> threads;
        for (int round = 0; round < 3; ++round)
        {
            for (int i = 0; i < 8; ++i)
            {
                // Every name differs, such as "T1.3", so a body that read another thread's entry
                // would fail the comparison with Name().
                threads.emplace_back(new ProbeThread("T" + std::to_string(round) + "." + std::to_string(i)));
            }
            // Starts at the first of the eight threads just added: with 16 in the list, that is
            // index 8.
            for (size_t i = threads.size() - 8; i < threads.size(); ++i)
            {
                threads[i]->Start();
            }
            for (size_t i = threads.size() - 8; i < threads.size(); ++i)
            {
                threads[i]->Join();
                EXPECT_EQ(threads[i]->m_nameInBody, threads[i]->Name());
            }
            EXPECT_EQ(Utils::ThreadNames::Instance().GetThreadsCount(), countBefore);
        }
    }

    TEST_F(ThreadTest, DestructorWaitsForARunningBody)
    {
        auto* thread = new GatedThread();
        thread->Start();
        // The delete must meet a body that is already running, otherwise the test would say
        // nothing about waiting for it.
        while (!g_gateStarted)
        {
            std::this_thread::yield();
        }
        // The delete blocks this thread, so another one has to open the gate. The 50 ms give the
        // destructor time to begin waiting first.
        std::thread releaser([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            g_gateRelease = true;
        });
        delete thread;
        EXPECT_TRUE(g_gateEnded);
        releaser.join();
    }

    TEST_F(ThreadTest, DestroyingAThreadThatNeverStartedReturns)
    {
        auto* thread = new ProbeThread("Idle");
        // Returning at all is the test: a destructor that waited for a body that never ran would
        // hang here.
        delete thread;
    }

    TEST_F(ThreadTest, GetIdBeforeStartIsFatal)
    {
        EXPECT_EXIT(
            {
                ProbeThread thread("NotStarted");
                thread.getID();
            },
            testing::KilledBySignal(SIGTERM), "m_id != 0");
    }

    TEST_F(ThreadTest, ExceptionEscapingTheBodyHalts)
    {
        // The (.|\n)* in the pattern lets any text, line breaks included, stand between the
        // location and the exception's message.
        EXPECT_EXIT(
            {
                ThrowingThread thread("Thrower");
                thread.Start();
                thread.Join();
            },
            testing::KilledBySignal(SIGTERM),
            "Halt on unexpected exception at location Platform::Thread(.|\n)*body failed");
    }

    TEST_F(ThreadTest, HaltingThreadKeepsItsNameWhileTheExitRuns)
    {
        EXPECT_EXIT(
            {
                const auto handle = Platform::SetExitHandle([](const Platform::ExitInformation& info) {
                    if (info.m_code == 0)
                    {
                        // The handler asks for the name of the thread it runs on. Reading
                        // "Thrower/main" shows that it runs on the halting thread and that the
                        // registry still lists that thread.
                        std::cerr << "exit seen by [" << Platform::Thread::GetCurrentThreadName() << "]" << std::endl;
                    }
                });
                ThrowingThread thread("Thrower");
                thread.Start();
                thread.Join();
            },
            testing::KilledBySignal(SIGTERM), "exit seen by \\[Thrower/main\\]");
    }
}  // namespace
