#pragma once

// Message timers.
//
// MsgTimerT<int> is bound to an owner message object and a handler method; each firing posts a
// clone of its bound event (a call of the handler with the timer) to the owner's thread. Start,
// Stop and the destructor run on the owner's thread. A started timer must be stopped or destroyed
// before its owner ("!blockEvent"). An event already queued is not recalled by Stop or by the
// timer's destruction (it is discarded only with the owner).
//
// MsgTimerEx runs a function after an interval, once or repeatedly, and may be restarted or stopped
// at any moment: each Start makes a new generation and events of older generations are dropped.
//
// Intervals are 1 to 1296000000 ms (15 days); anything else makes Start throw RUV::Exception
// "Bad iCore::MsgTimer interval: <interval as unsigned>".

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>

#include "Platform/PlatformTypeName.h"
#include "Platform/PlatformTypes.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicInt.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"
#include "iCore/TimerThread.h"

namespace iCore
{
    // Readable class name of the object's dynamic type; null is the hard assertion "pOwner != 0".
    std::string TimerOwnerInformation(const MsgObjectBase* pOwner);

    namespace detail
    {
        constexpr Platform::dword c_maxTimerIntervalMs = 1296000000u;

        // Throws "Bad iCore::MsgTimer interval: N" outside 1 .. 1296000000.
        void CheckTimerInterval(Platform::dword intervalMs);
        // A timer tick that meets an owner being torn down (its thread finished) is dropped.
        void SendTimerEvent(const std::shared_ptr<MsgBase>& event, MsgObjectBase* owner);
        void AssertTimerFatalTimeout(Platform::dword elapsed, Platform::dword start, Platform::dword interval);
    }  // namespace detail

    template <class TTag>
    class MsgTimerT : public IMsgTimer
    {
    public:
        template <class TOwner, class TArg>
        MsgTimerT(TOwner* owner, void (TOwner::*handler)(TArg))
            : m_tagEmpty(true), m_tag(), m_pOwner(nullptr), m_timerManager(nullptr), m_active(0), m_startTick(0),
              m_interval(0), m_repeated(false)
        {
            RUV_ASSERT(owner != 0);
            m_pOwner = owner;
            m_timerManager = owner->GetTimerManager();
            m_ownerInformation = TimerOwnerInformation(owner);
            BindEvent(owner, handler);
        }

        ~MsgTimerT() override
        {
            m_timerManager->TimerStop(this);
            m_event.reset();
        }

        MsgTimerT(const MsgTimerT&) = delete;
        MsgTimerT& operator=(const MsgTimerT&) = delete;

        // Owner's thread. Starting a started timer restarts it with a fresh period.
        void Start(Platform::dword intervalMs, bool repeated)
        {
            detail::CheckTimerInterval(intervalMs);
            m_timerManager->TimerStart(this, intervalMs, repeated);
        }

        void Stop() { m_timerManager->TimerStop(this); }
        bool Enabled() const { return m_active.AtomicLoad() != 0; }
        bool Repeated() const { return m_repeated; }

        void setTag(const TTag& tag)
        {
            m_tag = tag;
            m_tagEmpty = false;
        }
        const TTag& getTag() const
        {
            RUV_ASSERT(!m_tagEmpty);
            return m_tag;
        }
        // Kept as it always was: it does not clear the tag.
        void ClearTag() {}

        // Makes msg the bound event; the timer must not be started ("!m_active").
        void BindEvent(const std::shared_ptr<MsgBase>& msg)
        {
            RUV_ASSERT_MSG(!m_active.AtomicLoad(), "!m_active");
            m_event = msg;
        }

        template <class TOwner, class TArg>
        void BindEvent(TOwner* owner, void (TOwner::*handler)(TArg))
        {
            RUV_ASSERT(owner != 0);
            using TMsg = MsgParam<TOwner*, void (TOwner::*)(TArg), MsgTimerT*>;
            BindEvent(std::shared_ptr<MsgBase>(new TMsg(owner, handler, this, true)));
        }

        void CheckFatalTimeout(Platform::dword elapsed) const
        {
            detail::AssertTimerFatalTimeout(elapsed, m_startTick, m_interval);
        }

        // IMsgTimer (timer thread lock held)
        void SafeStop() override { m_active.AtomicStore(0); }

        void SafeStart(Platform::dword now, Platform::dword interval, bool repeated) override
        {
            m_active.AtomicStore(1);
            m_startTick = now;
            m_interval = interval;
            m_repeated = repeated;
        }

        Platform::dword GetWaitTime(Platform::dword now) override
        {
            RUV_ASSERT_MSG(m_active.AtomicLoad(), "m_active");
            // A start tick read after now (the list is walked with the pass's tick) counts as no
            // time elapsed.
            const Platform::dword elapsed =
                static_cast<std::int32_t>(now - m_startTick) < 0 ? 0 : now - m_startTick;
            return m_interval < elapsed ? 0 : m_interval - elapsed;
        }

        bool Process(Platform::dword now, bool force) override
        {
            if (!force && GetWaitTime(now) != 0)
            {
                return false;
            }
            SafeStop();
            RUV_ASSERT(m_event.get() != 0);
            RUV_ASSERT(m_pOwner);
            detail::SendTimerEvent(m_event, m_pOwner);
            return true;
        }

        bool TryRestart(Platform::dword now) override
        {
            if (!m_repeated)
            {
                return false;
            }
            m_active.AtomicStore(1);
            m_startTick = now;
            return true;
        }

        void NotifyMsgObjectDestroyed(MsgObjectBase* obj) override
        {
            const bool blockEvent = m_event && m_event->IsDestinationTo(obj);
            RUV_ASSERT(!blockEvent);
        }

        std::string DebugInfo() const override { return m_ownerInformation; }

    private:
        bool m_tagEmpty;
        TTag m_tag;
        std::shared_ptr<MsgBase> m_event;
        MsgObjectBase* m_pOwner;
        ITimerManager* m_timerManager;
        Utils::AtomicInt m_active;
        Platform::dword m_startTick;
        Platform::dword m_interval;
        bool m_repeated;
        std::string m_ownerInformation;
    };

    // A message object that runs a function on its thread after an interval, once or repeatedly.
    // Start and Stop on its thread only; the function must not destroy the timer that runs it.
    class MsgTimerEx : public MsgObject
    {
    public:
        class Impl;

        // On the thread.
        explicit MsgTimerEx(MsgThread& thread);
        // Destroys every generation at once; nothing is posted.
        ~MsgTimerEx() override;

        // Replaces any running generation by a new one. Throws the interval error after the
        // previous generation was stopped.
        void Start(const boost::function<void()>& fn, int intervalMs, bool repeated);
        // The function is not called again until the next Start.
        void Stop();

        // Generations not yet destroyed (for diagnostics and tests).
        std::size_t GenerationCount() const { return m_timers.size(); }

        void DoCallback(Impl* t, const boost::function<void()>& fn);

    private:
        void RequestCleanup();
        void Cleanup();

        std::vector<std::unique_ptr<Impl>> m_timers;
    };

    // One generation of a MsgTimerEx.
    class MsgTimerEx::Impl : public MsgObject
    {
    public:
        using CallbackFn = boost::function<void(Impl*)>;

        Impl(MsgThread& thread, const CallbackFn& fn, int intervalMs, bool repeated);
        ~Impl() override;

        bool Alive() const { return m_alive; }
        bool Repeated() const { return m_repeated; }
        void MarkDead();
        void OnTimer(MsgTimerT<int>* timer);

    private:
        MsgTimerT<int> m_timer;
        CallbackFn m_fn;
        bool m_repeated;
        bool m_alive;
    };

    // The delayed runs of one message object; owned by it.
    class MsgObject::DelayRunner
    {
    public:
        explicit DelayRunner(MsgObject& owner);
        ~DelayRunner();

        // Hard assertions "fn" and "delayMs > 0".
        void Add(const boost::function<void()>& fn, int delayMs, bool repeated);
        void RunItem(IMsgTimer* timer);

        std::size_t ItemCount() const { return m_list.size(); }

    private:
        struct Item
        {
            Item(MsgObject& owner, const boost::function<void()>& fn, bool repeated);
            MsgTimerT<int> timer;
            boost::function<void()> fn;
            bool repeated;
        };

        MsgObject& m_owner;
        std::vector<std::unique_ptr<Item>> m_list;
    };
}  // namespace iCore
