#pragma once

// The meta info of a reflected type: its fields in registration order, each with its name, kind and
// position inside the object. One meta info serves every object of its type; it never changes once
// built and is read without locks.
//
// The kind codes below are written into msgpack bodies and must never change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "OxMeta/OxMetaObject.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace OxMeta
{
    class Info;
    class IArray;

    // The descriptor of one smart-enum field.
    struct EnumMetaInfo
    {
        using CastFn = boost::function<SmartEnum*(void*)>;

        const EnumRawInfo* m_rawInfo = nullptr;
        std::string m_typeIdName;
        // Turns the member's address into the member as a smart enum; walkers reach smart-enum
        // members only through it.
        CastFn m_cast;
    };

    // The kind of a field. Copies share the sub-descriptors.
    class FieldType
    {
    public:
        enum Type : std::int32_t
        {
            tBool = 0,
            tUInt8 = 1,
            tInt16 = 2,
            tInt32 = 3,
            tInt64 = 4,
            tUInt16 = 5,
            tUInt32 = 6,
            tUInt64 = 7,
            tFloat = 8,
            tDouble = 9,
            tString = 10,
            tWString = 11,
            tByteArray = 12,
            tEnumValue = 13,
            tSmartEnum = 14,
            tVector = 15,
            tComplexType = 16,
        };

        using MakeArrayFn = boost::function<boost::shared_ptr<IArray>(void*)>;
        using ObjectExtractFn = boost::function<ObjectBase*(void*)>;

        // A simple kind (codes 0 to 13).
        explicit FieldType(Type t) : m_type(t) {}
        // A nested object (code 16).
        FieldType(Type t, ObjectExtractFn fn, boost::shared_ptr<const Info> info);
        // A smart enum (code 14).
        FieldType(Type t, boost::shared_ptr<const EnumMetaInfo> enumInfo);
        // An array (code 15) of items of the kind itemType.
        FieldType(Type t, const FieldType& itemType, MakeArrayFn fn);

        // The code of a value type, for the 16 types from bool to IArray.
        template <class T>
        static Type GetTypeEnumValue();

        Type m_type;
        boost::shared_ptr<const FieldType> m_itemType;
        MakeArrayFn m_makeArray;
        boost::shared_ptr<const Info> m_complexType;
        ObjectExtractFn m_objExtract;
        boost::shared_ptr<const EnumMetaInfo> m_enumInfo;
    };

    namespace details
    {
        template <class T>
        struct TypeCode
        {
            static_assert(sizeof(T) == 0, "no reflected field kind for this member type");
        };

#define OX_META_TYPE_CODE(T, code)                                 \
    template <>                                                    \
    struct TypeCode<T>                                             \
    {                                                              \
        static constexpr FieldType::Type c_value = FieldType::code; \
    }

        OX_META_TYPE_CODE(bool, tBool);
        OX_META_TYPE_CODE(unsigned char, tUInt8);
        OX_META_TYPE_CODE(short, tInt16);
        OX_META_TYPE_CODE(int, tInt32);
        OX_META_TYPE_CODE(long, tInt64);
        OX_META_TYPE_CODE(unsigned short, tUInt16);
        OX_META_TYPE_CODE(unsigned int, tUInt32);
        OX_META_TYPE_CODE(unsigned long, tUInt64);
        OX_META_TYPE_CODE(float, tFloat);
        OX_META_TYPE_CODE(double, tDouble);
        OX_META_TYPE_CODE(std::string, tString);
        OX_META_TYPE_CODE(std::wstring, tWString);
        OX_META_TYPE_CODE(Utils::ByteArray, tByteArray);
        OX_META_TYPE_CODE(EnumValue, tEnumValue);
        OX_META_TYPE_CODE(SmartEnum, tSmartEnum);
        OX_META_TYPE_CODE(IArray, tVector);

#undef OX_META_TYPE_CODE
    }  // namespace details

    template <class T>
    FieldType::Type FieldType::GetTypeEnumValue()
    {
        return details::TypeCode<T>::c_value;
    }

    // One registered field.
    struct Field
    {
        Field(const std::string& name, const FieldType& type, std::ptrdiff_t offset)
            : m_name(name), m_type(type), m_offset(offset)
        {
        }

        // The member's name in the source, "m_" prefix included.
        std::string m_name;
        FieldType m_type;
        // The member's byte distance from the object's ObjectBase part; may be negative when a type
        // has other bases in front of it.
        std::ptrdiff_t m_offset;
    };

    // A view of one vector member, made for one walk of one field.
    class IArray : public Utils::IBasicInterface
    {
    public:
        virtual std::size_t Size() = 0;
        // New items are default-constructed; a reflected item's constructor clears it.
        virtual void Resize(std::size_t n) = 0;
        virtual void* At(std::size_t index) = 0;
        virtual ObjectBase* AtObj(std::size_t index) = 0;
    };

    template <class T>
    class ArrayT : public IArray
    {
    public:
        static constexpr bool c_isObj = std::is_base_of<ObjectBase, T>::value;

        explicit ArrayT(void* p) : m_vec(static_cast<std::vector<T>*>(p)) { RUV_ASSERT(p != 0); }

        std::size_t Size() override { return m_vec->size(); }
        void Resize(std::size_t n) override { m_vec->resize(n); }

        void* At(std::size_t index) override
        {
            RUV_ASSERT_MSG(index < m_vec->size(), "index < m_vec.size()");
            return &(*m_vec)[index];
        }

        ObjectBase* AtObj(std::size_t index) override { return AtObjImpl(index, std::integral_constant<bool, c_isObj>()); }

    private:
        ObjectBase* AtObjImpl(std::size_t index, std::true_type)
        {
            ObjectBase* pRes = static_cast<T*>(At(index));
            RUV_ASSERT(pRes != 0);
            return pRes;
        }

        ObjectBase* AtObjImpl(std::size_t, std::false_type)
        {
            RUV_ASSERT(c_isObj);
            return nullptr;
        }

        std::vector<T>* m_vec;
    };

    // The builders of field kinds that Info::Add uses.
    struct InfoTypeExtractor
    {
        struct ObjType
        {
            // The nested meta info is taken now, from the member object (built first when needed).
            template <class T>
            static FieldType Get(T* p)
            {
                static_assert(std::is_base_of<ObjectBase, T>::value, "not a reflected object type");
                RUV_ASSERT(p != 0);
                return FieldType(FieldType::tComplexType, FieldType::ObjectExtractFn(&Extract<T>), ExtractMetaInfo(*p));
            }

        private:
            template <class T>
            static ObjectBase* Extract(void* a)
            {
                return static_cast<T*>(a);
            }
        };

        struct SmartEnumType
        {
            template <class T>
            static FieldType Get(T*)
            {
                static_assert(std::is_base_of<SmartEnum, T>::value, "not a smart enum type");
                auto info = boost::make_shared<EnumMetaInfo>();
                info->m_rawInfo = &T::RawInfo();
                info->m_typeIdName = typeid(T).name();
                info->m_cast = &Cast<T>;
                return FieldType(FieldType::tSmartEnum, boost::shared_ptr<const EnumMetaInfo>(info));
            }

        private:
            template <class T>
            static SmartEnum* Cast(void* a)
            {
                return static_cast<T*>(a);
            }
        };

        // The kind of an array item type, with no member at hand.
        template <class T>
        static FieldType GetT()
        {
            return GetTImpl<T>(std::integral_constant<bool, std::is_base_of<ObjectBase, T>::value>());
        }

    private:
        template <class T>
        static FieldType GetTImpl(std::true_type)
        {
            T temp;
            return ObjType::Get(&temp);
        }

        template <class T>
        static FieldType GetTImpl(std::false_type)
        {
            return FieldType(FieldType::GetTypeEnumValue<T>());
        }
    };

    // The meta info of one type.
    class Info
    {
    public:
        template <class T>
        explicit Info(T* pObj)
        {
            static_assert(std::is_base_of<ObjectBase, T>::value, "not a reflected object type");
            RUV_ASSERT(pObj != 0);
            m_obj = static_cast<ObjectBase*>(pObj);
            m_typeIdName = typeid(T).name();
            m_typeName = FormatTypeName(m_typeIdName);
        }

        Info(const Info&) = delete;
        Info& operator=(const Info&) = delete;

        // Appends one field of the kind of T: a reflected object, a smart enum or a simple value.
        template <class T>
        void Add(const std::string& name, T* member)
        {
            AddField(name, KindOf(member, Selector<T>()), member);
        }

        // Appends one array field over a vector of simple values or of reflected objects.
        template <class T>
        void Add(const std::string& name, std::vector<T>* member)
        {
            static_assert(!std::is_base_of<SmartEnum, T>::value, "arrays of smart enums are not supported");
            static_assert(!std::is_same<T, bool>::value, "std::vector<bool> has no addressable items");
            AddField(name,
                     FieldType(FieldType::tVector, InfoTypeExtractor::GetT<T>(), FieldType::MakeArrayFn(&MakeArray<T>)),
                     member);
        }

        std::string m_typeIdName;
        std::string m_typeName;
        boost::shared_ptr<const Info> m_base;
        std::vector<Field> m_fields;
        // The object that built this meta info (its ObjectBase part); only used for the offsets while
        // fields are added.
        const void* m_obj = nullptr;

    private:
        template <class T>
        static boost::shared_ptr<IArray> MakeArray(void* a)
        {
            return boost::make_shared<ArrayT<T>>(a);
        }

        enum class Kind
        {
            Object,
            Enum,
            Simple
        };

        template <class T>
        using Selector = std::integral_constant<
            Kind, std::is_base_of<ObjectBase, T>::value
                      ? Kind::Object
                      : (std::is_base_of<SmartEnum, T>::value ? Kind::Enum : Kind::Simple)>;

        template <class T>
        static FieldType KindOf(T* member, std::integral_constant<Kind, Kind::Object>)
        {
            return InfoTypeExtractor::ObjType::Get(member);
        }

        template <class T>
        static FieldType KindOf(T* member, std::integral_constant<Kind, Kind::Enum>)
        {
            return InfoTypeExtractor::SmartEnumType::Get(member);
        }

        template <class T>
        static FieldType KindOf(T*, std::integral_constant<Kind, Kind::Simple>)
        {
            return FieldType(FieldType::GetTypeEnumValue<T>());
        }

        void AddField(const std::string& name, const FieldType& type, const void* member)
        {
            const std::ptrdiff_t offset = static_cast<const char*>(member) - static_cast<const char*>(m_obj);
            m_fields.emplace_back(name, type, offset);
        }

        static std::string FormatTypeName(const std::string& typeIdName);
    };
}  // namespace OxMeta
