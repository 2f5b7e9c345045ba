/*
 * Converts a smart enum between its current entry, an integer and a name by scanning the type's
 * static table from the front. The conversions reach the table through the virtual GetRawInfo and
 * the entry through GetValueIndex or SetValueIndex, so this one copy of the code serves every
 * declared type. The table's names are also prepared here, by cutting the declared entry texts
 * before any lookup reads them.
 */
#include "OxMeta/OxMetaEnum.h"

#include <typeinfo>

#include "Utils/StringUtils.h"

namespace OxMeta
{
    namespace
    {
        [[noreturn]] void ThrowConvertion(const SmartEnum& value, const std::string& detail)
        {
            // SmartEnum is polymorphic, so typeid looks through the reference and names the
            // concrete enum type rather than the base.
            const std::string text = std::string("Enum (") + typeid(value).name() + ") " + detail;
            RUV::DoExceptionPayload<SmartEnum::ConvertionException>(RUV_LOCATION, Utils::Utf8ToWstring(text),
                                                                    boost::any());
        }

        bool IsNameChar(char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        }
    }  // namespace

    bool SmartEnum::FromInt(const EnumValue& value, bool throwOnFailure)
    {
        const EnumRawInfo& info = GetRawInfo();
        for (std::size_t i = 0; i < info.m_count; ++i)
        {
            // With entries A = 4, B = 4 the scan stops at index 0, so even an object built from
            // the constant B reports the name A.
            if (info.m_values[i] == value.m_value)
            {
                SetValueIndex(i);
                return true;
            }
        }
        if (throwOnFailure)
        {
            ThrowConvertion(*this, "value " + std::to_string(value.m_value) + " is not valid.");
        }
        return false;
    }

    bool SmartEnum::FromString(const std::string& name, bool throwOnFailure)
    {
        const EnumRawInfo& info = GetRawInfo();
        for (std::size_t i = 0; i < info.m_count; ++i)
        {
            // Unlike the integer lookup, this reaches an entry that repeats an earlier value: for
            // A = 4, B = 4, "B" selects index 1.
            if (name == info.m_names[i])
            {
                SetValueIndex(i);
                return true;
            }
        }
        if (throwOnFailure)
        {
            ThrowConvertion(*this, "does not have value of " + name);
        }
        return false;
    }

    std::string SmartEnum::ToString() const
    {
        const EnumRawInfo& info = GetRawInfo();
        const std::size_t index = GetValueIndex();
        RUV_ASSERT(info.IsValidIndex(index));
        return info.m_names[index];
    }

    int SmartEnum::CastToInt() const
    {
        const EnumRawInfo& info = GetRawInfo();
        const std::size_t index = GetValueIndex();
        RUV_ASSERT(info.IsValidIndex(index));
        return info.m_values[index];
    }

    std::vector<std::string> SmartEnumValues(const SmartEnum& value)
    {
        const EnumRawInfo& info = value.GetRawInfo();
        // Builds a std::string from each table pointer, so the result stays independent of the
        // static table.
        return std::vector<std::string>(info.m_names, info.m_names + info.m_count);
    }

    namespace details
    {
        EnumNameTable::EnumNameTable(const char* const* declared, std::size_t count)
        {
            // Cut copies first: pointers into m_cut are taken only once it no longer grows.
            m_cut.reserve(count);
            for (std::size_t i = 0; i < count; ++i)
            {
                std::string name(declared[i]);
                std::size_t length = 0;
                // For "A = 4" the scan stops at the blank, so length is 1 and "A" remains.
                while (length < name.size() && IsNameChar(name[length]))
                {
                    ++length;
                }
                name.resize(length);
                m_cut.push_back(std::move(name));
            }
            m_names.reserve(count);
            for (const std::string& name : m_cut)
            {
                // A short string may keep its characters inside the std::string object, so m_cut
                // must stay untouched while these pointers are in use.
                m_names.push_back(name.c_str());
            }
        }
    }  // namespace details
}  // namespace OxMeta
