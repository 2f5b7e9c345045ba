#pragma once

// Helpers shared by the waiter and wait-loop tests: a waitable whose condition the test controls,
// and a message object that counts the calls of a cross-thread function reference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "Platform/PlatformWaitable.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/ThreadNames.h"
#include "iCore/MsgObject.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "iCore/MsgThread.h"

namespace WaitTest
{
    // What a FakeWaitable saw, readable by the test while a waiter thread uses the waitable.
    struct FakeWaitState
    {
        explicit FakeWaitState(bool breakSupported) : breakSupported(breakSupported) {}

        // The awaited condition: once set it holds for every later wait.
        void Fire()
        {
            std::lock_guard<std::mutex> lock(mutex);
            fired = true;
            cond.notify_all();
        }

        // Waits until pred (called under the lock) holds; false after the limit, which only
        // guards against a hang.
        bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
        {
            std::unique_lock<std::mutex> lock(mutex);
            return cond.wait_for(lock, limit, pred);
        }

        template <class T>
        T Read(T FakeWaitState::*field)
        {
            std::lock_guard<std::mutex> lock(mutex);
            return this->*field;
        }

        const bool breakSupported;
        // Every wait gives up at once, as a waitable whose platform call fails.
        bool failAtOnce = false;
        std::mutex mutex;
        std::condition_variable cond;
        bool fired = false;
        bool broken = false;
        int breaks = 0;
        bool waiting = false;
        std::vector<Platform::dword> intervals;
        std::string threadName;
        bool destroyed = false;
        bool destroyedWhileWaiting = false;
        // Told "wait" as each Wait begins and "gone" as the waitable is destroyed, in the order
        // they happen; called with the state's lock held.
        std::function<void(const char*)> onStep;
    };

    // Waits on the test's condition: returns true once it is fired, false when the interval passes
    // or after Break (for good, as the platform's waitables do).
    class FakeWaitable : public Platform::IBreakingWaitable
    {
    public:
        explicit FakeWaitable(std::shared_ptr<FakeWaitState> state) : m_state(std::move(state)) {}

        ~FakeWaitable() override
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (m_state->onStep)
            {
                m_state->onStep("gone");
            }
            m_state->destroyed = true;
            m_state->destroyedWhileWaiting = m_state->waiting;
            m_state->cond.notify_all();
        }

        bool Wait(const Platform::Interval& interval) override
        {
            std::unique_lock<std::mutex> lock(m_state->mutex);
            m_state->intervals.push_back(interval.m_ms);
            if (m_state->onStep)
            {
                m_state->onStep("wait");
            }
            m_state->threadName = Utils::ThreadNames::Instance().CurrentThreadName();
            m_state->waiting = true;
            m_state->cond.notify_all();
            const auto done = [this]() { return m_state->fired || m_state->broken || m_state->failAtOnce; };
            if (interval.IsInfinite())
            {
                m_state->cond.wait(lock, done);
            }
            else
            {
                m_state->cond.wait_for(lock, std::chrono::milliseconds(interval.m_ms), done);
            }
            m_state->waiting = false;
            m_state->cond.notify_all();
            return m_state->fired && !m_state->broken && !m_state->failAtOnce;
        }

        void Break() override
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            ++m_state->breaks;
            m_state->broken = true;
            m_state->cond.notify_all();
        }

        bool BreakIsSupported() const override { return m_state->breakSupported; }

    private:
        const std::shared_ptr<FakeWaitState> m_state;
    };

    inline std::unique_ptr<Platform::IBreakingWaitable> MakeFake(const std::shared_ptr<FakeWaitState>& state)
    {
        return std::make_unique<FakeWaitable>(state);
    }

    // How many threads named "<prefix>/..." are running now.
    inline int RunningThreadsNamed(const std::string& prefix)
    {
        const std::string info = Utils::ThreadNames::Instance().OwnInfo();
        int count = 0;
        for (std::size_t at = info.find(": " + prefix + "/"); at != std::string::npos;
             at = info.find(": " + prefix + "/", at + 1))
        {
            ++count;
        }
        return count;
    }

    // Whether the thread's loop ends (and its thread-owned objects are gone) within a limit that
    // only guards against a hang.
    inline bool LoopEnds(iCore::MsgThread& thread)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (thread.GetState() != iCore::MsgThread::StFinished)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A message object whose function references count their calls on its thread.
    class CallCounter : public iCore::MsgObject
    {
    public:
        explicit CallCounter(iCore::MsgThread& thread) : iCore::MsgObject(thread, NotOwnedByThread), m_host(*this) {}

        // On the object's thread.
        Utils::CtRef<boost::function<void()>> MakeRef()
        {
            return m_host.MakeRef([this]() {
                onOwnThread = onOwnThread && getMsgThread().InCurrentThreadContext();
                ++calls;
            });
        }

        std::atomic<int> calls{0};
        std::atomic<bool> onOwnThread{true};

    private:
        Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host;
    };

    // Holds the loop as its owner would: a thread-owned object, so a thread that the loop breaks
    // destroys it on its way out.
    class WaitLoopHolder : public iCore::MsgObject
    {
    public:
        WaitLoopHolder(iCore::MsgThread& thread, const UtilsHL::WaitParams& params, std::shared_ptr<int> destroyed)
            : iCore::MsgObject(thread, OwnedByThread),
              loop(std::make_unique<UtilsHL::iCoreWaitLoop>(params)),
              m_destroyed(std::move(destroyed))
        {
        }
        ~WaitLoopHolder() override
        {
            loop.reset();
            ++*m_destroyed;
        }

        std::unique_ptr<UtilsHL::iCoreWaitLoop> loop;

    private:
        std::shared_ptr<int> m_destroyed;
    };

    // Lines noted from any thread, in the order they came.
    class Timeline
    {
    public:
        void Note(const std::string& line)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        std::vector<std::string> Lines()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::string> m_lines;
    };

    // What the loop printed and the events its callback saw, from any thread.
    struct WaitLoopRecord
    {
        std::vector<std::string> Printed()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return printed;
        }
        std::vector<std::string> Events()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return events;
        }

        std::mutex mutex;
        std::vector<std::string> printed;
        std::vector<std::string> events;
    };
}  // namespace WaitTest
