#pragma once

// The meta walk: visits every field of a reflected object in registration order (a base type's
// fields first) and reports each one to a processor, descending into nested objects and arrays.
// Clearing, printing, serialising and deserialising all run on this one walk, so a body is read
// back in exactly the order it was written.
//
// A processor P offers these callbacks (no-ops where it has nothing to do):
//     void RootBegin(ObjectBase* obj, const boost::shared_ptr<const Info>& info);  // once, first
//     void Begin();                     // before a base type's fields, before each object item
//     void End(const std::wstring& suffix);  // after a base type, a walked nested object, the walk
//     template <class T> void FieldSimple(const DispatchedField& f, T* value);     // codes 0..14
//     bool FieldComplex(const DispatchedField& f, ObjectBase* nested);  // code 16; false skips it
//     std::size_t VectorBegin(const DispatchedVector& v);    // code 15, before the items; see below
//     template <class T> void VectorItemSimple(const DispatchedVector& v, std::size_t i, T* item);
//     void VectorItemComplexEnd(const DispatchedVector& v, std::size_t i);
//     void VectorEnd(const DispatchedVector& v);
// For code 14 T is SmartEnum. VectorBegin returns how many items the walk visits: the array's Size()
// for a processor that reads the object, the count from the body for one that fills it. An array
// that holds fewer grows by one default item as each index is reached, so a reader never has the
// array made ahead of the items it actually reads.
// Exceptions of a callback leave the walk at once; the object is then partly processed.
//
// The walk runs on the caller's thread and holds no lock but the meta-info cache's.

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "OxMeta/TypedCall.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxMeta
{
    // A field of kind 0 to 14 or 16 as a processor sees it.
    struct DispatchedField
    {
        ObjectBase* m_obj;
        const Field& m_field;
    };

    // An array field as a processor sees it, with the view made for this walk.
    struct DispatchedVector
    {
        ObjectBase* m_obj;
        const Field& m_field;
        boost::shared_ptr<IArray> m_vector;
    };

    template <class P>
    class MetaDispatcher
    {
    public:
        struct CallForField
        {
            P& m_proc;
            DispatchedField m_field;

            template <class T>
            void Call(T* p)
            {
                m_proc.FieldSimple(m_field, p);
            }
        };

        struct CallForArrItem
        {
            P& m_proc;
            const DispatchedVector& m_vector;
            std::size_t m_index;

            template <class T>
            void Call(T* p)
            {
                m_proc.VectorItemSimple(m_vector, m_index, p);
            }
        };

        struct TypedCallContext
        {
            TypedCall<TypedCallField, CallForField> m_field;
            TypedCall<TypedCallArr, CallForArrItem> m_arr;
        };

        static void Do(ObjectBase* pObj, const boost::shared_ptr<const Info>& info, P& proc, bool withBase)
        {
            const TypedCallContext context;
            DoImpl(pObj, info, proc, withBase, context);
        }

        static void DoImpl(ObjectBase* pObj, const boost::shared_ptr<const Info>& info, P& proc, bool withBase,
                           const TypedCallContext& context)
        {
            RUV_ASSERT(pObj && info);
            if (withBase && info->m_base)
            {
                proc.Begin();
                DoImpl(pObj, info->m_base, proc, true, context);
                proc.End(std::wstring());
            }

            char* const base = reinterpret_cast<char*>(pObj);
            for (const Field& field : info->m_fields)
            {
                void* const member = base + field.m_offset;
                const FieldType& type = field.m_type;
                const FieldType::Type code = type.m_type;
                if (code >= FieldType::tBool && code <= FieldType::tEnumValue)
                {
                    CallForField call{proc, DispatchedField{pObj, field}};
                    context.m_field.Dispatch(code, member, call);
                }
                else if (code == FieldType::tSmartEnum)
                {
                    CallForField call{proc, DispatchedField{pObj, field}};
                    context.m_field.Dispatch(code, type.m_enumInfo->m_cast(member), call);
                }
                else if (code == FieldType::tVector)
                {
                    WalkArray(pObj, field, type.m_makeArray(member), proc, context);
                }
                else if (code == FieldType::tComplexType)
                {
                    ObjectBase* const nested = type.m_objExtract(member);
                    if (proc.FieldComplex(DispatchedField{pObj, field}, nested))
                    {
                        boost::shared_ptr<const Info> holder;
                        DoImpl(nested, nested->MetaInfoRef(holder), proc, true, context);
                        proc.End(std::wstring());
                    }
                }
                else
                {
                    RUV_ASSERT(false && "Bad type");
                }
            }
        }

    private:
        static void WalkArray(ObjectBase* pObj, const Field& field, const boost::shared_ptr<IArray>& arr, P& proc,
                              const TypedCallContext& context)
        {
            RUV_ASSERT(arr != 0);
            const FieldType::Type itemCode = field.m_type.m_itemType->m_type;
            const DispatchedVector vector{pObj, field, arr};
            const std::size_t size = proc.VectorBegin(vector);
            for (std::size_t i = 0; i < size; ++i)
            {
                if (arr->Size() <= i)
                {
                    arr->Resize(i + 1);
                }
                if (itemCode >= FieldType::tBool && itemCode <= FieldType::tEnumValue)
                {
                    CallForArrItem call{proc, vector, i};
                    context.m_arr.Dispatch(itemCode, arr->At(i), call);
                }
                else
                {
                    ObjectBase* const item = arr->AtObj(i);
                    proc.Begin();
                    boost::shared_ptr<const Info> holder;
                    DoImpl(item, item->MetaInfoRef(holder), proc, true, context);
                    proc.VectorItemComplexEnd(vector, i);
                }
            }
            proc.VectorEnd(vector);
        }
    };

    // Walks obj with proc: RootBegin, the fields, then End with an empty suffix. Every caller of the
    // system passes withBase true.
    template <class P>
    void DispatchMeta(ObjectBase* pObj, P& proc, bool withBase)
    {
        RUV_ASSERT(pObj != 0);
        boost::shared_ptr<const Info> holder;
        const boost::shared_ptr<const Info>& info = pObj->MetaInfoRef(holder);
        RUV_ASSERT(info);
        proc.RootBegin(pObj, info);
        MetaDispatcher<P>::Do(pObj, info, proc, withBase);
        proc.End(std::wstring());
    }
}  // namespace OxMeta
