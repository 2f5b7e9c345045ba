/*
 * Gathers configuration items from registered section callbacks, caching them until Unbind, and
 * forwards raw-key lookups to the bound reader.
 */
#include "AppUtils/CfgExtensions.h"

namespace AppUtils
{
    void CfgExtensions::Register(const ExtFn& fn)
    {
        RUV_ASSERT(fn);
        m_sectFns.push_back(fn);
    }

    void CfgExtensions::Init(const GetRawValueFn& fn)
    {
        RUV_ASSERT(fn && !m_rawValueFn);
        m_rawValueFn = fn;
    }

    std::vector<AppConfigItem> CfgExtensions::Get()
    {
        // A second run would give each CfgExtSect a new record, detached from the items already
        // handed out.
        if (!m_items)
        {
            std::vector<AppConfigItem> items;
            for (const ExtFn& fn : m_sectFns)
            {
                SectInfo info = fn();
                for (AppConfigItem& item : info.items)
                {
                    items.push_back(std::move(item));
                }
            }
            m_items = std::move(items);
        }
        return *m_items;
    }

    boost::optional<std::string> CfgExtensions::GetRawValue(const std::string& key) const
    {
        RUV_ASSERT(m_rawValueFn);
        return m_rawValueFn(key);
    }

    void CfgExtensions::Unbind()
    {
        m_rawValueFn.clear();
        m_items.reset();
    }

    CfgExtensions& GetGlobalCfgExt()
    {
        // Being function-local, the registry is constructed in time even for a static CfgExtSect
        // in another file that registers during static initialisation.
        static CfgExtensions s_registry;
        return s_registry;
    }
}  // namespace AppUtils
