/*
 * Runs a blocking wait on a thread of its own and posts a callback when the wait ends by itself. A
 * waitable that supports Break gets a single wait that Break can end; another one is waited on in
 * bounded steps, with m_stop checked between them. The destructor marks the destruction first,
 * then ends the wait, then joins, and the thread looks at that mark before it posts.
 */
#include "Utils/AsyncPlatformWaitable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ThreadRunFn.h"

namespace Utils
{
    namespace
    {
        class AsyncWaiterImpl : public IVirtualDestroy
        {
        public:
            AsyncWaiterImpl(std::unique_ptr<Platform::IBreakingWaitable> waitable, const AsyncWaitableSetup& setup)
                : m_waitable(std::move(waitable)),
                  m_callback(setup.m_callback),
                  m_keepWaitingOnDestroy(setup.m_keepWaitingOnDestroy),
                  m_pollIntervalMs(setup.m_pollIntervalMs),
                  m_threadName(setup.m_threadName.empty() ? std::string("AsyncWaitable") : setup.m_threadName)
            {
                RUV_ASSERT(m_waitable);
                RUV_ASSERT(m_pollIntervalMs >= 0);
            }

            // The thread uses every member: it is joined before any of them goes.
            ~AsyncWaiterImpl() override
            {
                // Must come before Break and m_stop: the thread reads this flag as soon as its
                // wait has ended, so in the other order an interrupted wait could still post the
                // callback.
                m_destroying.exchange(true);
                // When waiting on is requested, neither branch runs and the reset below blocks
                // until the condition occurs. The callback is not posted even then, as the flag is
                // already set.
                if (!m_keepWaitingOnDestroy)
                {
                    if (m_waitable->BreakIsSupported())
                    {
                        m_waitable->Break();
                    }
                    else
                    {
                        m_stop.store(true);
                    }
                }
                m_thread.reset();
            }

            // Kept apart from the constructor so that Body, which uses the members through this,
            // starts on a fully built object.
            void Start()
            {
                m_thread = CreateThreadRunFn([this]() { Body(); }, m_threadName, boost::function<void()>());
                RUV_ASSERT(m_thread);
            }

        private:
            void Body()
            {
                if (m_waitable->BreakIsSupported())
                {
                    m_waitable->Wait(Platform::Interval());
                }
                else
                {
                    const Platform::Interval step(static_cast<Platform::dword>(m_pollIntervalMs));
                    while (!m_stop.load())
                    {
                        // Taken before the wait, so the rest afterwards covers only what is left
                        // of the step: at 300 ms, a wait that fails after 10 ms is followed by
                        // about 290 ms of rest, and one that used its full time by none.
                        const auto stepEnd =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_pollIntervalMs);
                        if (m_waitable->Wait(step))
                        {
                            break;
                        }
                        RestUntil(stepEnd);
                    }
                }
                // A stopped or broken wait ends here too, but only during destruction, which has
                // set the destroying flag first.
                if (!m_destroying.load())
                {
                    m_callback.AsyncCall();
                }
            }

            // A waitable that gives up before its interval (one whose wait fails at once) would
            // otherwise make the polling loop spin.
            void RestUntil(std::chrono::steady_clock::time_point end) const
            {
                for (auto now = std::chrono::steady_clock::now(); now < end && !m_stop.load();
                     now = std::chrono::steady_clock::now())
                {
                    // Resting in slices of at most 20 ms lets a stop request be noticed soon
                    // instead of after the whole remainder.
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        end - now, std::chrono::milliseconds(c_restSliceMs)));
                }
            }

            static constexpr int c_restSliceMs = 20;

            std::unique_ptr<Platform::IBreakingWaitable> m_waitable;
            const CtRefImpl::CrossThreadRef<boost::function<void()>> m_callback;
            const bool m_keepWaitingOnDestroy;
            const int m_pollIntervalMs;
            const std::string m_threadName;
            std::unique_ptr<IVirtualDestroy> m_thread;
            // Set only for waitables without Break; the other route ends through Break and leaves
            // it false.
            std::atomic<bool> m_stop{false};
            std::atomic<bool> m_destroying{false};
        };
    }  // namespace

    std::unique_ptr<IVirtualDestroy> AsyncWaitable(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                   const AsyncWaitableSetup& setup)
    {
        auto waiter = std::make_unique<AsyncWaiterImpl>(std::move(waitable), setup);
        waiter->Start();
        return waiter;
    }
}  // namespace Utils
