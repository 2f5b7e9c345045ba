#include "Utils/CrossThreadRef.h"

#include <atomic>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "Utils/ThreadSyncEvent.h"

namespace Utils
{
    namespace CtRefImpl
    {
        using Platform::Thread;

        HostLifeTracking::HostLifeTracking(IBasicInterface* pParent, const HostDestroyedCallback& fn)
            : m_pParent(pParent), m_fn(fn)
        {
            RUV_ASSERT(m_pParent);
            RUV_ASSERT(m_fn);
        }

        HostBody::HostBody(const PutMsgFn& fn)
            : m_mutex(), m_fn(fn), m_notifyList(), m_threadId(Thread::GetCurrentThreadID()), m_destroyResult()
        {
            RUV_ASSERT(m_fn);
        }

        HostBody::~HostBody()
        {
            LockGuard lock(m_mutex);
            RUV_ASSERT(!m_fn);
            RUV_ASSERT(m_notifyList.empty());
        }

        bool HostBody::PutMsg(const boost::function<void()>& f)
        {
            LockGuard lock(m_mutex);
            RUV_ASSERT(f);
            if (!m_fn)
            {
                return false;
            }
            // A call that a back-end runs at once may destroy the host (on the host thread, the
            // lock being recursive), which clears m_fn: call a copy.
            const PutMsgFn fn = m_fn;
            fn(f);
            return true;
        }

        bool HostBody::Alive() const
        {
            LockGuard lock(m_mutex);
            return static_cast<bool>(m_fn);
        }

        bool HostBody::AliveSafe() const
        {
            RUV_ASSERT(m_threadId == Thread::GetCurrentThreadID());
            return static_cast<bool>(m_fn);
        }

        LockGuard HostBody::GetLock() { return LockGuard(m_mutex); }

        AnyValueHolder HostBody::DestroyResult() const
        {
            LockGuard lock(m_mutex);
            RUV_ASSERT(!Alive());
            return m_destroyResult;
        }

        void HostBody::Add(const HostLifeTracking& entry)
        {
            LockGuard lock(m_mutex);
            if (m_fn)
            {
                m_notifyList.push_back(entry);
                return;
            }
            entry.m_fn(m_destroyResult);
        }

        void HostBody::RemoveByParent(IBasicInterface* pParent)
        {
            RUV_ASSERT(pParent);
            // Released after the lock: an entry's function may hold the last copy of a reference
            // to another host, whose release takes that host's lock.
            std::vector<HostLifeTracking> removed;
            LockGuard lock(m_mutex);
            std::vector<HostLifeTracking> kept;
            for (HostLifeTracking& entry : m_notifyList)
            {
                (entry.m_pParent == pParent ? removed : kept).push_back(std::move(entry));
            }
            m_notifyList.swap(kept);
        }

        void HostBody::Destroy(const AnyValueHolder& result)
        {
            LockGuard lock(m_mutex);
            RUV_ASSERT(m_threadId == Thread::GetCurrentThreadID());
            RUV_ASSERT(m_fn);
            m_fn.clear();
            m_destroyResult = result;
            // A notification may release the last copy of a watched reference, which removes that
            // reference's entries from this list (same thread, recursive lock): walk a copy.
            const std::vector<HostLifeTracking> entries = m_notifyList;
            for (const HostLifeTracking& entry : entries)
            {
                entry.m_fn(result);
            }
        }

        void ReleaseReference(IHost& host, IBasicInterface* pBody, const boost::function<void()>& refLost)
        {
            if (refLost)
            {
                // Runs in a destructor, which cannot pass an exception on. A back-end that refuses
                // the post with an exception (its thread no longer runs) could never run the
                // function anyway: it is dropped, silently, like a post to a destroyed host.
                try
                {
                    host.PutMsg(refLost);
                }
                catch (const std::exception&)
                {
                }
            }
            host.RemoveByParent(pBody);
        }

        namespace
        {
            // What became of the marker of one CompleteAllPendings, read by the waiter.
            struct MarkerOutcome
            {
                std::atomic<bool> m_done{false};
                std::atomic<bool> m_ran{false};
                // Settled on the waiting thread itself (run or dropped inside PutMsg): the event
                // was not signalled.
                std::atomic<bool> m_settledByWaiter{false};
            };

            // Shared by every copy of the posted marker; settles the outcome exactly once: when it
            // runs, or when the last copy goes unrun (refused, or dropped by the back-end).
            class PendingsMarker : private boost::noncopyable
            {
            public:
                PendingsMarker(const boost::shared_ptr<ThreadSyncEvent>& event,
                               const boost::shared_ptr<MarkerOutcome>& outcome)
                    : m_event(event), m_outcome(outcome), m_waiter(Thread::GetCurrentThreadID())
                {
                }

                ~PendingsMarker() { Settle(false); }

                void Run() { Settle(true); }

            private:
                void Settle(bool ran)
                {
                    if (m_outcome->m_done.exchange(true))
                    {
                        return;
                    }
                    m_outcome->m_ran.store(ran);
                    if (Thread::GetCurrentThreadID() == m_waiter)
                    {
                        // The waiter has not reached its wait and would block a signal here.
                        m_outcome->m_settledByWaiter.store(true);
                        return;
                    }
                    ThreadSyncEvent::Ready(m_event);
                }

                const boost::shared_ptr<ThreadSyncEvent> m_event;
                const boost::shared_ptr<MarkerOutcome> m_outcome;
                const Thread::ThreadID m_waiter;
            };
        }  // namespace

        bool CompleteAllPendingsImpl(IHost& host)
        {
            // No waiting-thread check: the waiter may have to settle the event itself.
            const auto event = boost::make_shared<ThreadSyncEvent>(false);
            const auto outcome = boost::make_shared<MarkerOutcome>();
            // An event must be signalled before it goes; a wait that has entered lets this thread
            // signal it without blocking.
            const auto settleHere = [&event]() {
                event->Wait(0);
                event->Ready();
            };
            bool posted = false;
            try
            {
                const auto marker = boost::make_shared<PendingsMarker>(event, outcome);
                posted = host.PutMsg([marker]() { marker->Run(); });
            }
            catch (...)
            {
                // The posting function raised: the marker is gone with the call, on this thread.
                settleHere();
                throw;
            }
            if (outcome->m_settledByWaiter.load())
            {
                settleHere();
            }
            else
            {
                event->Wait(0xFFFFFFFFu);
            }
            return posted && outcome->m_ran.load();
        }

        std::string DestroyListText(const DestroyList& list)
        {
            std::string text;
            for (const IVirtualDestroy& item : list)
            {
                if (!text.empty())
                {
                    text += ", ";
                }
                text += typeid(item).name();
            }
            return text;
        }

        std::string DebugInfoText(long useCount, const DestroyList& list)
        {
            return fmt::format("use count {}, destroy list [{}]", useCount, DestroyListText(list));
        }
    }  // namespace CtRefImpl
}  // namespace Utils
