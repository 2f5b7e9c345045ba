#pragma once

// Safe references: counted, non-owning references to an object that must outlive all of them.
//
// The target derives SafeRefServer; holders keep a SafeRef<T>. A reference never keeps its target
// alive and never learns that it is gone. Instead the target checks, when it is destroyed, that no
// reference is left: a server destroyed with references outstanding is a hard assertion naming the
// count, the type that first took a reference and the server's name ("~SafeRefServer 1 TYPE
// {N5iCore9MsgThreadE}"). Given a clean flag, the server only sets the flag to false instead.
//
// Counting is one atomic operation, so references to one target may be taken and released on any
// thread. A single SafeRef object is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <string>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicInt.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class BaseSafeRef;

    // The face of a target as references see it.
    class ISafeRefOwner : public IBasicInterface
    {
    public:
        virtual void IncSafeRef(BaseSafeRef* ref) const = 0;
        virtual void DecSafeRef(BaseSafeRef* ref) const = 0;
    };

    // Debug record of a server; this system never creates one (SafeRefDebugModeEnabled is false).
    class SafeRefServerDebug
    {
    };

    bool SafeRefDebugModeEnabled();

    // Base of every object that hands out safe references. A virtual base of ISafeRefOwner, so a
    // class reaching the owner face along several paths has exactly one.
    class SafeRefServer : public virtual ISafeRefOwner
    {
    public:
        explicit SafeRefServer(bool* cleanFlag = nullptr);
        explicit SafeRefServer(const std::string& name, bool* cleanFlag = nullptr);
        SafeRefServer(const SafeRefServer&) = delete;
        SafeRefServer& operator=(const SafeRefServer&) = delete;
        // With references outstanding: sets the clean flag to false when one was given, otherwise
        // a hard assertion that ends the process. Never throws.
        ~SafeRefServer() override;

        // Stores the clean flag and sets it to true when it is not null.
        void Init(bool* cleanFlag);

        void IncSafeRef(BaseSafeRef* ref) const override;
        // Releasing a reference that the count does not hold is the hard assertion "prevVal > 0".
        void DecSafeRef(BaseSafeRef* ref) const override;

    private:
        mutable AtomicInt m_refCount;
        std::shared_ptr<SafeRefServerDebug> m_debug;
        // Written once, by the thread whose increment moved the count from 0 to 1.
        mutable std::string m_firstReferrerType;
        std::string m_name;
        bool* m_cleanFlag;
    };

    // Polymorphic base of every safe reference; its address identifies the referrer.
    class BaseSafeRef
    {
    public:
        virtual std::string GetTypeInfo() const = 0;
        virtual ~BaseSafeRef() = default;
    };

    // A counted reference to a T whose object is a SafeRefServer (or otherwise an ISafeRefOwner).
    // Empty or bound to exactly one target.
    template <class T>
    class SafeRef : public BaseSafeRef
    {
    public:
        SafeRef() : m_owner(nullptr), m_pIntf(nullptr) {}
        SafeRef(std::nullptr_t) : SafeRef() {}

        // p must be both a T and an ISafeRefOwner; null gives an empty reference.
        template <class TObj>
        SafeRef(TObj* p)
            : m_owner(p != nullptr ? static_cast<const ISafeRefOwner*>(p) : nullptr),
              m_pIntf(p != nullptr ? static_cast<T*>(p) : nullptr)
        {
            if (m_owner != nullptr)
            {
                m_owner->IncSafeRef(this);
            }
        }

        SafeRef(const SafeRef& other) : BaseSafeRef(), m_owner(other.m_owner), m_pIntf(other.m_pIntf)
        {
            if (m_owner != nullptr)
            {
                m_owner->IncSafeRef(this);
            }
        }

        // Releases the current target first, then takes the other's; assigning a reference to
        // itself therefore drops the count by one and restores it.
        SafeRef& operator=(const SafeRef& other)
        {
            if (m_owner != nullptr)
            {
                m_owner->DecSafeRef(this);
            }
            m_owner = other.m_owner;
            m_pIntf = other.m_pIntf;
            if (m_owner != nullptr)
            {
                m_owner->IncSafeRef(this);
            }
            return *this;
        }

        ~SafeRef() override
        {
            if (m_owner != nullptr)
            {
                m_owner->DecSafeRef(this);
            }
        }

        bool IsEmpty() const { return m_owner == nullptr; }

        // The target, or null when the reference is empty (for identity checks; use -> to reach it).
        T* Get() const { return m_pIntf; }

        // An empty reference is the hard assertion "m_pIntf".
        T* operator->()
        {
            RUV_ASSERT(m_pIntf);
            return m_pIntf;
        }

        T* operator->() const
        {
            RUV_ASSERT(m_pIntf);
            return m_pIntf;
        }

        T& operator*() const
        {
            RUV_ASSERT(m_pIntf);
            return *m_pIntf;
        }

        std::string GetTypeInfo() const override { return "<unsupported>"; }

    private:
        const ISafeRefOwner* m_owner;
        T* m_pIntf;
    };
}  // namespace Utils
