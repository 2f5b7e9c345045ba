/*
 * Turns a choice of outside events into waiters and handles what they report on the loop's own
 * message thread. GetWaitItems makes the waitables first, so a failure shows before any waiter
 * starts. Wait then moves each waitable into a waiter whose callback leads through m_host to
 * Event, which prints, calls the owner's callback and may break the thread.
 */
#include "UtilsHL/iCoreWaitLoop.h"

#include <utility>

#include <fmt/format.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "iCore/MsgThread.h"

namespace UtilsHL
{
    namespace
    {
        // A waiter that cannot be broken notices its destruction only between two steps, so
        // stopping one can take about this long.
        const int c_waitLoopPollIntervalMs = 300;

        // A result without a waitable carries the error instead, which is thrown from here.
        void WaitLoopAppend(WaitItemsList& list, WaitEventType type, Platform::WaitableResult result)
        {
            if (!result.m_waitable)
            {
                RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, result.m_error, boost::any());
            }
            list.push_back(WaitItem{type, std::move(result.m_waitable)});
        }
    }  // namespace

    WaitItemsList GetWaitItems(const WaitItems& what)
    {
        WaitItemsList list;
        if (what.m_parent)
        {
            WaitLoopAppend(list, WaitEventType::Parent, Platform::WaitableParentProcess());
        }
        if (what.m_keyboard)
        {
            WaitLoopAppend(list, WaitEventType::Keyboard, Platform::WaitableKeyboard());
        }
        if (!what.m_mutexName.empty())
        {
            WaitLoopAppend(list, WaitEventType::Mutex, Platform::WaitableNamedMutex(what.m_mutexName));
        }
        return list;
    }

    iCoreWaitLoop::iCoreWaitLoop(const WaitParams& params)
        : iCore::MsgObject(NotOwnedByThread),
          m_print(params.m_print),
          m_breakThread(params.m_breakThread),
          m_callback(params.m_callback),
          m_host(*this)
    {
    }

    iCoreWaitLoop::~iCoreWaitLoop() = default;

    // The names are joined in list order, for example "Parent,Mutex".
    void iCoreWaitLoop::Wait(WaitItemsList& items)
    {
        CheckContext();
        std::string names;
        for (const WaitItem& item : items)
        {
            names += (names.empty() ? "" : ",") + item.m_type.ToString();
        }
        Print(fmt::format("Start waiting iCoreWaitLoop, breakThread '{}' callback '{}', Items: {}", m_breakThread,
                          m_callback ? "not empty" : "empty", names));

        for (WaitItem& item : items)
        {
            // Copied for the lambda, since the caller's list may be gone when the event arrives.
            const WaitEventType type = item.m_type;
            Utils::AsyncWaitableSetup setup;
            setup.m_callback = m_host.MakeRef([this, type]() { Event(type); });
            RUV_ASSERT(item.m_wait != 0);
            // Otherwise destroying the loop would block until the condition occurs.
            setup.m_keepWaitingOnDestroy = false;
            setup.m_pollIntervalMs = c_waitLoopPollIntervalMs;
            // This empties item.m_wait, so passing the same list to Wait again fails the assertion
            // above.
            m_waiters.Add(Utils::AsyncWaitable(std::move(item.m_wait), setup));
        }
    }

    void iCoreWaitLoop::Event(WaitEventType type)
    {
        CheckContext();
        Print(fmt::format("Break by '{}' event", type.ToString()));
        // Taken before the callback, which may end this object's life.
        const bool breakThread = m_breakThread;
        iCore::MsgThread& thread = getMsgThread();
        if (m_callback)
        {
            // A copy, because the callback may destroy this object and with it the function being
            // run. After the call only locals are used.
            const boost::function<void(WaitEventType)> callback = m_callback;
            callback(type);
        }
        if (breakThread)
        {
            thread.Break();
        }
    }

    void iCoreWaitLoop::Print(const std::string& text) const
    {
        if (m_print)
        {
            m_print(text);
        }
    }
}  // namespace UtilsHL
