/*
 * Self-test of the Mutexed template: single-threaded checks of the proxy and of copy semantics run
 * first, then many threads increment one shared value. A failed condition becomes a
 * RUV::TutException carrying its own source text, so the first failure ends the whole test.
 */
#include "Utils/Mutexed.h"

#include <memory>
#include <vector>

#include "Platform/PlatformThread.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        void Check(bool condition, const wchar_t* text, const RUV::CppLocation& location)
        {
            if (!condition)
            {
                RUV::DoException<RUV::TutException>(text, location);
            }
        }

// Stringizes the condition into a wide literal and takes the location at the point of use, which a
// plain function call could not do.
#define MUTEXED_CHECK(cond) Check((cond), L## #cond, RUV_LOCATION)

        struct TestRecord
        {
            int m_a = 1;
            int m_b = 2;
        };

        void SimpleChecks()
        {
            Mutexed<std::unique_ptr<int>, Platform::MutexRecursive> ptr(std::make_unique<int>(10));
            {
                auto p = ptr.LockPtr();
                MUTEXED_CHECK(**p == 10);
            }

            // The braces matter: with TestRecord() this line would declare a function instead of
            // an object.
            Mutexed<TestRecord, Platform::MutexRecursive> record(TestRecord{});
            MUTEXED_CHECK(record.LockPtr()->m_a == 1);
            MUTEXED_CHECK(record.LockPtr()->m_b == 2);

            Mutexed<int, Platform::MutexRecursive> a(0);
            Mutexed<int, Platform::MutexRecursive> b(1);
            // Assignment makes a share b's body and mutex rather than copy the 1, so the 5 written
            // through b is read through a.
            a = b;
            *b.LockPtr() = 5;
            MUTEXED_CHECK(*a.LockPtr() == 5);
        }

        void MultiThreadCheck()
        {
            // Starts 256 below the 32-bit limit, so the 524288 increments cross it; unsigned
            // arithmetic makes the wrap well defined where unsigned long has 32 bits.
            const unsigned long start = 0xFFFFFF00ul;
            const int threadCount = 512;
            const int incrementsPerThread = 1024;

            Mutexed<unsigned long, Platform::MutexRecursive> value(start);
            {
                std::vector<std::unique_ptr<IVirtualDestroy>> runners;
                runners.reserve(threadCount);
                for (int i = 0; i < threadCount; ++i)
                {
                    // The lambda captures a copy of the Mutexed, which still refers to the one
                    // shared value. The final check relies on the runners' destruction at the end
                    // of this block waiting for their threads.
                    runners.push_back(CreateThreadRunFn(
                        [value]() {
                            for (int n = 0; n < incrementsPerThread; ++n)
                            {
                                auto p = value.LockPtr();
                                ++*p;
                            }
                        },
                        "test", boost::function<void()>()));
                }
            }
            const unsigned long val = start + static_cast<unsigned long>(threadCount) * incrementsPerThread;
            auto p = value.LockPtr();
            MUTEXED_CHECK(*p == val);
        }

#undef MUTEXED_CHECK
    }  // namespace

    void MutexedTest()
    {
        SimpleChecks();
        MultiThreadCheck();
    }
}  // namespace Utils
