#pragma once

// The processor behind ObjectBase::Clear(): every simple field gets its empty value, every array is
// emptied (so its items are never visited) and nested objects are cleared field by field.

#include <cstddef>
#include <string>

#include "OxMeta/OxMetaDispatcher.h"

namespace OxMeta
{
    class OxMetaObjectClearProcessor
    {
    public:
        void RootBegin(ObjectBase*, const boost::shared_ptr<const Info>&) {}
        void Begin() {}
        void End(const std::wstring&) {}

        template <class T>
        void FieldSimple(const DispatchedField&, T* value)
        {
            ClearValue(value);
        }

        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        std::size_t VectorBegin(const DispatchedVector& v)
        {
            RUV_ASSERT(v.m_vector);
            v.m_vector->Resize(0);
            return 0;
        }

        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::size_t, T*)
        {
        }

        void VectorItemComplexEnd(const DispatchedVector&, std::size_t) {}
        void VectorEnd(const DispatchedVector&) {}

    private:
        template <class T>
        static void ClearValue(T* value)
        {
            *value = T();
        }

        static void ClearValue(std::string* value) { value->clear(); }
        static void ClearValue(std::wstring* value) { value->clear(); }

        // The block stays allocated for the next fill.
        static void ClearValue(Utils::ByteArray* value)
        {
            if (!value->IsNull())
            {
                value->Resize(0);
            }
        }

        static void ClearValue(EnumValue* value) { value->m_value = 0; }
        static void ClearValue(SmartEnum* value) { value->FromInt(EnumValue(0), true); }
    };
}  // namespace OxMeta
