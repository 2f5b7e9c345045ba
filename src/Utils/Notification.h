#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QMutex>

#include <boost/bind/bind.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    // A registration of a Notification: it lasts while this handle (or a copy) lives.
    using NotificationHandle = boost::shared_ptr<IVirtualDestroy>;

    namespace details
    {
        // One recursive mutex guards registration, removal and the whole notification pass:
        // callbacks run on the notifying thread with it held.
        class NotificationStrategyThreadSafe
        {
        protected:
            void Lock() const { m_mutex.lock(); }
            void Unlock() const { m_mutex.unlock(); }

        private:
            mutable QRecursiveMutex m_mutex;
        };

        // No lock: every use of the list, handle destruction included, comes from one thread at a
        // time.
        class NotificationStrategyThreadUnsafe
        {
        protected:
            void Lock() const {}
            void Unlock() const {}
        };
    }  // namespace details

    // Observer list of callbacks taking one T. NotifyAll calls every callback in registration order,
    // each with its own copy of the value. During a pass the list is frozen: registering, starting a
    // nested pass, or destroying a handle (unless it was registered with a flag pointer) is a hard
    // assertion. A callback's exception ends the pass and reaches the caller of NotifyAll; the list
    // stays open and intact.
    template <class T, class TStrategy = details::NotificationStrategyThreadSafe>
    class Notification : private TStrategy, private boost::noncopyable
    {
    public:
        using Fn = boost::function<void(T)>;
        using CountChangeFn = boost::function<void(int)>;

        class HandleImpl : public IVirtualDestroy, private boost::noncopyable
        {
        public:
            using Remover = boost::function<void(HandleImpl*)>;

            HandleImpl(const Fn& fn, const Remover& remover) : m_fn(fn), m_remover(remover) {}

            // Destructors are noexcept: an exception out of the remover terminates the process.
            ~HandleImpl() override
            {
                if (m_remover)
                {
                    m_remover(this);
                }
            }

            void Notify(const T& value) const { m_fn(value); }

            // Detaches the handle from its list, which is going away.
            void Clear() { m_remover.clear(); }

        private:
            Fn m_fn;
            Remover m_remover;
        };

        explicit Notification(const CountChangeFn& countChangeFn = CountChangeFn())
            : m_countChangeFn(countChangeFn), m_readOnlyMode(false), m_hasDroppedEntries(false)
        {
        }

        // Handles still registered stay valid and harmless: they are never called again.
        ~Notification()
        {
            ForeachItem([](HandleImpl& h) { h.Clear(); });
        }

        // Registers fn at the end of the list. With pRemovedFlag, destroying the handle during a pass
        // sets *pRemovedFlag instead of being fatal; the entry is then never called again.
        NotificationHandle CreateHandle(const Fn& fn, bool* pRemovedFlag = nullptr)
        {
            Guard guard(*this);
            RUV_ASSERT(!m_readOnlyMode);
            RUV_ASSERT(fn);
            boost::shared_ptr<HandleImpl> handle(new HandleImpl(
                fn, boost::bind(&Notification::Remove, this, boost::placeholders::_1, pRemovedFlag)));
            m_list.push_back(handle.get());
            CountChangeNotify();
            return handle;
        }

        void NotifyAll(const T& value) const
        {
            ForeachItem([&value](HandleImpl& h) { h.Notify(value); });
        }

        // Runs fn for every registered handle in list order with the list frozen.
        template <class TFn>
        void ForeachItem(const TFn& fn) const
        {
            Guard guard(*this);
            RUV_ASSERT(!m_readOnlyMode);
            m_readOnlyMode = true;
            FuncRAII leaveReadOnly([this] {
                m_readOnlyMode = false;
                DropRemovedEntries();
            });
            // Entries are only nulled during a pass, never moved, so indices stay valid.
            for (std::size_t i = 0; i < m_list.size(); ++i)
            {
                if (HandleImpl* p = m_list[i])
                {
                    fn(*p);
                }
            }
        }

        // Passes the number of registrations to the count-change callback, when there is one.
        void CountChangeNotify() const
        {
            Guard guard(*this);
            if (m_countChangeFn)
            {
                m_countChangeFn(static_cast<int>(m_list.size()));
            }
        }

    private:
        class Guard : private boost::noncopyable
        {
        public:
            explicit Guard(const Notification& owner) : m_owner(owner) { m_owner.Lock(); }
            ~Guard() { m_owner.Unlock(); }

        private:
            const Notification& m_owner;
        };

        static std::size_t RemoveAllByValue(std::vector<HandleImpl*>& list, HandleImpl* p)
        {
            const auto newEnd = std::remove(list.begin(), list.end(), p);
            const std::size_t removed = static_cast<std::size_t>(list.end() - newEnd);
            list.erase(newEnd, list.end());
            return removed;
        }

        void Remove(HandleImpl* p, bool* pRemovedFlag)
        {
            Guard guard(*this);
            if (m_readOnlyMode)
            {
                if (pRemovedFlag == nullptr)
                {
                    RUV_ASSERT_MSG(false, "Read only mode");
                    std::abort();
                }
                *pRemovedFlag = true;
                std::replace(m_list.begin(), m_list.end(), p, static_cast<HandleImpl*>(nullptr));
                m_hasDroppedEntries = true;
                return;
            }
            RUV_ASSERT(RemoveAllByValue( m_list, p ) == 1);
            CountChangeNotify();
        }

        void DropRemovedEntries() const
        {
            if (!m_hasDroppedEntries)
            {
                return;
            }
            m_hasDroppedEntries = false;
            RemoveAllByValue(m_list, nullptr);
            CountChangeNotify();
        }

        mutable std::vector<HandleImpl*> m_list;
        CountChangeFn m_countChangeFn;
        mutable bool m_readOnlyMode;
        mutable bool m_hasDroppedEntries;
    };
}  // namespace Utils
