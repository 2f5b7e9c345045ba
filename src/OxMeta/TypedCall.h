#pragma once

// The typed dispatch of the meta walk: a field's kind code (0 to 14) selects the value type under
// which an untyped member address is handed to a call object. A switch over the codes: no table is
// built or allocated per walk.

#include <string>

#include "OxMeta/OxMetaInfo.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxMeta
{
    // Tags of the two dispatch tables of a walk.
    struct TypedCallField
    {
    };

    struct TypedCallArr
    {
    };

    // TContext is the call object: its template Call(T*) receives the typed address.
    template <class TDispatcher, class TContext>
    class TypedCall
    {
    public:
        // Hands p to call.Call as a pointer to the value type of code t (SmartEnum for 14). A code
        // without an entry (15, 16 or outside the table) is the hard assertion "Can't dispatch type "
        // and the code.
        void Dispatch(FieldType::Type t, void* p, TContext& call) const
        {
            switch (t)
            {
            case FieldType::tBool: return Handle<bool>(p, call);
            case FieldType::tUInt8: return Handle<unsigned char>(p, call);
            case FieldType::tInt16: return Handle<short>(p, call);
            case FieldType::tInt32: return Handle<int>(p, call);
            case FieldType::tInt64: return Handle<long>(p, call);
            case FieldType::tUInt16: return Handle<unsigned short>(p, call);
            case FieldType::tUInt32: return Handle<unsigned int>(p, call);
            case FieldType::tUInt64: return Handle<unsigned long>(p, call);
            case FieldType::tFloat: return Handle<float>(p, call);
            case FieldType::tDouble: return Handle<double>(p, call);
            case FieldType::tString: return Handle<std::string>(p, call);
            case FieldType::tWString: return Handle<std::wstring>(p, call);
            case FieldType::tByteArray: return Handle<Utils::ByteArray>(p, call);
            case FieldType::tEnumValue: return Handle<EnumValue>(p, call);
            case FieldType::tSmartEnum: return Handle<SmartEnum>(p, call);
            default:
                RUV::DoAssert(RUV::ToWide("Can't dispatch type " + std::to_string(static_cast<int>(t))),
                              RUV_LOCATION, true);
            }
        }

        template <class T>
        static void Handle(void* p, TContext& call)
        {
            call.Call(static_cast<T*>(p));
        }
    };
}  // namespace OxMeta
