#include "iCore/MsgBase.h"

#include <mutex>

#include "Platform/PlatformThread.h"
#include "Utils/AtomicInt.h"
#include "Utils/DelayInit.h"

namespace iCore
{
    namespace
    {
        Utils::AtomicInt Counter(0);
        Utils::AtomicInt GThreadCounter(0);
        // Created by a deferred initialiser at start-up and never destroyed.
        Platform::Mutex* GPLock = nullptr;
        Utils::DelayInit g_lockInit(GPLock, 0);

        MsgObjectBase* CheckedDestination(MsgObjectBase* pObject)
        {
            RUV_ASSERT(pObject);
            return pObject;
        }
    }  // namespace

    void ICheckObject::SignatureCheck(std::uint32_t signature) const
    {
        RUV_ASSERT_MSG(signature == m_checkSignature.load(std::memory_order_relaxed),
                       "signature == m_checkSignature.Get()");
    }

    MsgBase::MsgBase(MsgObjectBase* pObject)
        : m_destination(CheckedDestination(pObject)), m_signature(pObject->GetCheckSignature())
    {
    }

    MsgBase::~MsgBase() = default;

    void MsgBase::SignatureCheck() const
    {
        if (m_signature != 0)
        {
            m_destination->SignatureCheck(m_signature);
        }
    }

    void MsgBase::CheckDestination() const { RUV_ASSERT(!m_destination->getDestroyRequested()); }

    void MsgBase::CounterCheck() { RUV_ASSERT_MSG(Counter.AtomicLoad() == 0, "Counter.Get() == 0"); }

    MsgBase::MsgCounter::MsgCounter() { Counter.AtomicIncrement(); }
    MsgBase::MsgCounter::MsgCounter(const MsgCounter&) { Counter.AtomicIncrement(); }
    MsgBase::MsgCounter::~MsgCounter() { Counter.AtomicDecrement(); }

    namespace detail
    {
        void AssertNotNull(bool notNull) { RUV_ASSERT_MSG(notNull, "p != 0"); }
    }  // namespace detail

    ThreadMsgCounterChecker::ThreadMsgCounterChecker()
    {
        RUV_ASSERT(GPLock != 0);
        std::lock_guard<Platform::Mutex> lock(*GPLock);
        GThreadCounter.AtomicIncrement();
    }

    ThreadMsgCounterChecker::~ThreadMsgCounterChecker()
    {
        RUV_ASSERT(GPLock != 0);
        std::lock_guard<Platform::Mutex> lock(*GPLock);
        RUV_ASSERT_MSG(GThreadCounter.AtomicLoad() != 0, "GThreadCounter.Get()");
        if (GThreadCounter.AtomicDecrement() == 1)
        {
            MsgBase::CounterCheck();
        }
    }
}  // namespace iCore
