#pragma once

// Helpers shared by the message-thread tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/TimerThread.h"

namespace iCoreTest
{
    // Runs fn on thread, waits for it and returns its result.
    template <class TFn>
    auto RunOn(iCore::MsgThread& thread, TFn fn) -> decltype(fn())
    {
        if constexpr (std::is_void<decltype(fn())>::value)
        {
            iCore::MsgThreadFnBlocked(thread, fn);
        }
        else
        {
            decltype(fn()) result{};
            iCore::MsgThreadFnBlocked(thread, [&]() { result = fn(); });
            return result;
        }
    }

    // Polls pred every millisecond until it holds; the limit only guards against a hang.
    inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A message object that records integers; touched only on its thread.
    class Recorder : public iCore::MsgObject
    {
    public:
        explicit Recorder(iCore::MsgThread& thread, ThreadOwnershipMode mode = NotOwnedByThread,
                          std::shared_ptr<int> destroyed = nullptr)
            : iCore::MsgObject(thread, mode), m_destroyed(std::move(destroyed))
        {
        }
        ~Recorder() override
        {
            if (m_destroyed)
            {
                ++*m_destroyed;
            }
        }

        void Record(int value) { values.push_back(value); }
        void OnTimer(iCore::IMsgTimer*) { values.push_back(-1); }

        std::vector<int> values;

    private:
        std::shared_ptr<int> m_destroyed;
    };

    // Creates T(thread, args...) on the thread and returns it.
    template <class T, class... TArgs>
    T* CreateOn(iCore::MsgThread& thread, TArgs... args)
    {
        T* p = nullptr;
        iCore::MsgThreadFnBlocked(thread, [&]() { p = new T(thread, args...); });
        return p;
    }

    template <class T>
    void DestroyOn(iCore::MsgThread& thread, T* p)
    {
        iCore::MsgThreadFnBlocked(thread, [p]() { delete p; });
    }

    // Counts its destructions: a payload whose life shows whether a message was freed.
    struct LifeCounter
    {
        explicit LifeCounter(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {}
        ~LifeCounter() { ++*count; }
        std::shared_ptr<std::atomic<int>> count;
    };
}  // namespace iCoreTest
