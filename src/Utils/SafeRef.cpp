/*
 * Counts the references taken on a server and checks in its destructor that all were given back.
 * IncSafeRef and DecSafeRef move one atomic counter and ignore their argument, so what is left
 * over is known only as a number.
 */
#include "Utils/SafeRef.h"

#include <cstdlib>
#include <typeinfo>

namespace Utils
{
    bool SafeRefDebugModeEnabled() { return false; }

    SafeRefServer::SafeRefServer(bool* cleanFlag) : m_cleanFlag(nullptr) { Init(cleanFlag); }

    SafeRefServer::SafeRefServer(const std::string& name, bool* cleanFlag) : m_name(name), m_cleanFlag(nullptr)
    {
        Init(cleanFlag);
    }

    void SafeRefServer::Init(bool* cleanFlag)
    {
        m_cleanFlag = cleanFlag;
        if (m_cleanFlag != nullptr)
        {
            *m_cleanFlag = true;
        }
    }

    void SafeRefServer::IncSafeRef(BaseSafeRef* /*ref*/) const
    {
        const int prevVal = m_refCount.AtomicExchangeAdd(1);
        if (prevVal == 0 && m_firstReferrerType.empty())
        {
            // This is the dynamic type of the server itself; it is kept when the count later
            // returns to 0.
            m_firstReferrerType = typeid(*this).name();
        }
    }

    void SafeRefServer::DecSafeRef(BaseSafeRef* /*ref*/) const
    {
        const int prevVal = m_refCount.AtomicExchangeAdd(-1);
        if (prevVal > 0)
        {
            return;
        }
        RUV_ASSERT(prevVal > 0);
    }

    SafeRefServer::~SafeRefServer()
    {
        // Members of derived classes are already destroyed here, so references they held are no
        // longer counted.
        const int count = m_refCount.AtomicLoad();
        if (count == 0)
        {
            return;
        }
        if (m_cleanFlag != nullptr)
        {
            *m_cleanFlag = false;
            return;
        }
        std::string text = "~SafeRefServer " + std::to_string(count);
        if (!m_firstReferrerType.empty())
        {
            text += " TYPE {" + m_firstReferrerType + "}";
        }
        if (!m_name.empty())
        {
            text += " NAME " + m_name;
        }
        try
        {
            RUV::DoAssert(RUV::ToWide(text), RUV_LOCATION, true);
        }
        catch (...)
        {
            // A hook may turn the assertion into an exception; it cannot leave a destructor.
        }
        // Still ends the process when a hook's exception was swallowed above.
        std::abort();
    }
}  // namespace Utils
