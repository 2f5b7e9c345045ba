/*
 * Holds the state machine's non-template code: checks and names for special states and tables, and
 * default event texts. Both text forms build on TypeName(), so an event class that overrides
 * neither still shows its own class.
 */
#include "Utils/Fsm.h"

#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace FsmSpecState
    {
        bool VerifyFsmEnum(Enum val)
        {
            // The valid values run from 0 without gaps, so a new special state must raise this
            // bound.
            return static_cast<std::uint32_t>(val) < 3;
        }

        std::string FsmEnumToString(Enum val)
        {
            switch (val)
            {
            case _AnyState_:
                return "_AnyState_";
            case _DynamicState_:
                return "_DynamicState_";
            case _SameState_:
                return "_SameState_";
            }
            // Printed unsigned: the value is compared as unsigned, and a huge one must not read as
            // a negative number.
            RUV_ASSERT_MSG(false, std::to_string(static_cast<std::uint32_t>(val)));
            return std::string();
        }
    }  // namespace FsmSpecState

    std::int32_t FsmTable::Index() const
    {
        // DoEvent casts the result to std::size_t, where -1 would turn into a huge table position.
        RUV_ASSERT(m_index >= 0);
        return m_index;
    }

    std::wstring FsmBaseEvent::ToLogString() const
    {
        return TypeName();
    }

    std::wstring FsmBaseEvent::ToJson() const
    {
        return JsonWrite(JsonMembers{{L"typename", JsonValue(TypeName())}}, 0);
    }

    bool FsmBaseEvent::IsEvError() const
    {
        return false;
    }

    std::wstring FsmBaseEvent::TypeName() const
    {
        // Dereferencing a polymorphic object makes typeid yield the derived class, not
        // FsmBaseEvent.
        const std::string full = Platform::FormatTypeidName(typeid(*this).name());
        const std::size_t lastScope = full.rfind("::");
        // For "Utils::EvPing" lastScope is 5, so the text from 7 on, "EvPing", remains.
        return Utf8ToWstring(lastScope == std::string::npos ? full : full.substr(lastScope + 2));
    }
}  // namespace Utils
