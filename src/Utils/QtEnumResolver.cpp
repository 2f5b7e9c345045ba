/*
 * Translates between enumeration values and key names by asking QMetaEnum or scanning its keys in
 * index order.
 */
#include "Utils/QtEnumResolver.h"

#include <cstring>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    const char* QtEnumResolverImpl::Resolve(const QMetaEnum& meta, int value)
    {
        return meta.valueToKey(value);
    }

    bool QtEnumResolverImpl::Resolve(const QMetaEnum& meta, const char* inValue, int& value)
    {
        RUV_ASSERT(inValue != 0);
        for (int i = 0; i < meta.keyCount(); ++i)
        {
            const char* pCurrKey = meta.key(i);
            RUV_ASSERT(pCurrKey != 0);
            // The first match ends the scan.
            if (std::strcmp(pCurrKey, inValue) == 0)
            {
                value = meta.value(i);
                return true;
            }
        }
        value = -1;
        return false;
    }

    std::string QtEnumResolverImpl::ResolveSet(const QMetaEnum& meta, int value)
    {
        std::string result;
        for (int i = 0; i < meta.keyCount(); ++i)
        {
            // Any shared bit is enough, so combined keys show up as well: with keys of values 1, 2
            // and 3, the value 2 lists those of 2 and 3.
            if ((meta.value(i) & value) == 0)
                continue;
            if (!result.empty())
                result += " | ";
            result += meta.key(i);
        }
        return result;
    }
}  // namespace Utils
