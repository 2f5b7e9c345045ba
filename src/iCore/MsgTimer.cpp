/*
 * Posts timer ticks as messages to an owner's thread and builds two function runners on them.
 * MsgTimerEx keeps a list of generations of which at most the last is alive: Start and Stop mark
 * the old one dead, and a posted Cleanup destroys it later, so it is not freed while its own
 * function is running. DelayRunner keeps one item per delayed run and finds it again by its
 * timer's address. Neither list has a lock; both rely on use from the owner's thread.
 */
#include "iCore/MsgTimer.h"

#include <algorithm>
#include <cstdlib>

#include "iCore/MsgThread.h"

namespace iCore
{
    // Names the dynamic type at the time of the call. MsgTimerT asks in its constructor, so for a
    // member timer a class derived from the owner's does not show.
    std::string TimerOwnerInformation(const MsgObjectBase* pOwner)
    {
        RUV_ASSERT(pOwner != 0);
        return Platform::FormatTypeidName(typeid(*pOwner).name());
    }

    namespace detail
    {
        void CheckTimerInterval(Platform::dword intervalMs)
        {
            // Callers cast int to dword, so a negative value fails the upper bound: -1 arrives,
            // and is reported, as 4294967295. The bound is below 2^31 because GetWaitTime reads
            // tick differences as signed.
            if (intervalMs < 1 || intervalMs > c_maxTimerIntervalMs)
            {
                RUV_THROW(RUV::Exception, L"Bad iCore::MsgTimer interval: " + std::to_wstring(intervalMs));
            }
        }

        void SendTimerEvent(const std::shared_ptr<MsgBase>& event, MsgObjectBase* owner)
        {
            // The timer keeps its bound event for the next firing, so a clone is queued. Until the
            // queue has accepted it, this pointer still deletes it.
            std::unique_ptr<MsgBase> clone(event->Clone());
            try
            {
                owner->PutMsgInQueue(clone.get());
                clone.release();
            }
            catch (const std::exception&)
            {
                // The owner's thread has finished (or its destruction was requested): the tick has
                // nobody left to run for and is dropped with its clone.
            }
        }

        void AssertTimerFatalTimeout(Platform::dword elapsed, Platform::dword start, Platform::dword interval)
        {
            // 59999 ms still passes, 60000 does not. The abort below ends the process even if the
            // assertion call returns.
            if (elapsed <= 59999)
            {
                return;
            }
            RUV::DoAssert(RUV::ToWide("MsgTimerT fatal timeout; start " + std::to_string(start) + "; interval " +
                                      std::to_string(interval) + "; current " +
                                      std::to_string(TimerTickCount())),
                          RUV_LOCATION, true);
            std::abort();
        }
    }  // namespace detail

    // ---------------------------------------------------------------- MsgTimerEx

    MsgTimerEx::MsgTimerEx(MsgThread& thread) : MsgObject(thread, NotOwnedByThread) {}

    MsgTimerEx::~MsgTimerEx() { m_timers.clear(); }

    void MsgTimerEx::Start(const boost::function<void()>& fn, int intervalMs, bool repeated)
    {
        RUV_ASSERT(getMsgThread().InCurrentThreadContext());
        RUV_ASSERT(fn);
        // Comes before the new generation is built, so a bad interval thrown below leaves no live
        // generation in the list.
        Stop();
        Impl::CallbackFn callback = [this, fn](Impl* t) { DoCallback(t, fn); };
        m_timers.emplace_back(new Impl(getMsgThread(), callback, intervalMs, repeated));
    }

    void MsgTimerEx::Stop()
    {
        RUV_ASSERT(getMsgThread().InCurrentThreadContext());
        if (!m_timers.empty() && m_timers.back()->Alive())
        {
            // Only a flag changes: the underlying timer may still tick until Cleanup destroys the
            // generation, and DoCallback drops those ticks.
            m_timers.back()->MarkDead();
            RequestCleanup();
        }
    }

    void MsgTimerEx::RequestCleanup() { PutMsg(this, &MsgTimerEx::Cleanup); }

    void MsgTimerEx::Cleanup()
    {
        // Removes all dead generations at once, so a second pending request may find nothing. A
        // live one keeps its place at the back.
        m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                      [](const std::unique_ptr<Impl>& t) { return !t->Alive(); }),
                       m_timers.end());
    }

    void MsgTimerEx::DoCallback(Impl* t, const boost::function<void()>& fn)
    {
        RUV_ASSERT(t != 0);
        if (!t->Alive())
        {
            RequestCleanup();
            return;
        }
        RUV_ASSERT(!m_timers.empty());
        RUV_ASSERT_MSG(m_timers.back().get() == t, "&m_timers.back() == t");
        // Its destructor acts even when fn throws. If fn called Start or Stop, t is already dead
        // and is skipped; it still exists, because Cleanup is waiting in the queue.
        struct AfterCall
        {
            MsgTimerEx& self;
            Impl* t;
            ~AfterCall()
            {
                if (t->Alive() && !t->Repeated())
                {
                    t->MarkDead();
                    self.RequestCleanup();
                }
            }
        } afterCall{*this, t};
        fn();
    }

    MsgTimerEx::Impl::Impl(MsgThread& thread, const CallbackFn& fn, int intervalMs, bool repeated)
        : MsgObject(thread, NotOwnedByThread), m_timer(this, &Impl::OnTimer), m_fn(fn), m_repeated(repeated),
          m_alive(true)
    {
        RUV_ASSERT(m_fn);
        m_timer.Start(static_cast<Platform::dword>(intervalMs), repeated);
    }

    MsgTimerEx::Impl::~Impl() = default;

    void MsgTimerEx::Impl::MarkDead()
    {
        RUV_ASSERT(Alive());
        m_alive = false;
    }

    void MsgTimerEx::Impl::OnTimer(MsgTimerT<int>*) { m_fn(this); }

    // ---------------------------------------------------------------- delayed runs

    MsgObject::DelayRunner::Item::Item(MsgObject& owner, const boost::function<void()>& fn, bool repeated)
        : timer(&owner, &MsgObject::DelayTimer), fn(fn), repeated(repeated)
    {
    }

    MsgObject::DelayRunner::DelayRunner(MsgObject& owner) : m_owner(owner) {}

    MsgObject::DelayRunner::~DelayRunner() = default;

    void MsgObject::DelayRunner::Add(const boost::function<void()>& fn, int delayMs, bool repeated)
    {
        RUV_ASSERT(fn);
        RUV_ASSERT(delayMs > 0);
        // Allocated singly so that the address stays the same when the vector grows; the timer
        // manager and RunItem both identify the timer by it.
        std::unique_ptr<Item> item(new Item(m_owner, fn, repeated));
        // A delay above the timer's limit throws here, before the item joins the list, and the
        // item is freed.
        item->timer.Start(static_cast<Platform::dword>(delayMs), repeated);
        m_list.push_back(std::move(item));
    }

    void MsgObject::DelayRunner::RunItem(IMsgTimer* timer)
    {
        auto find = [this, timer]() {
            return std::find_if(m_list.begin(), m_list.end(),
                                [timer](const std::unique_ptr<Item>& item) { return &item->timer == timer; });
        };
        auto i = find();
        RUV_ASSERT(i != m_list.end());
        Item* item = i->get();
        struct AfterCall
        {
            DelayRunner& self;
            Item* item;
            ~AfterCall()
            {
                // A repeated item stays listed until the runner is destroyed.
                if (item->repeated)
                {
                    return;
                }
                // Found again: the function may have added items and moved the list.
                auto j = std::find_if(self.m_list.begin(), self.m_list.end(),
                                      [this](const std::unique_ptr<Item>& p) { return p.get() == item; });
                if (j != self.m_list.end())
                {
                    self.m_list.erase(j);
                }
            }
        } afterCall{*this, item};
        item->fn();
    }
}  // namespace iCore
