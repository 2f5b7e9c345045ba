/*
 * Builds the descriptors of the composite field kinds, asserting that the kind code matches the
 * constructor used, and formats typeid names through the platform layer.
 */
#include "OxMeta/OxMetaInfo.h"

#include "Platform/PlatformTypeName.h"

namespace OxMeta
{
    FieldType::FieldType(Type t, ObjectExtractFn fn, boost::shared_ptr<const Info> info)
        : m_type(t), m_complexType(std::move(info)), m_objExtract(std::move(fn))
    {
        RUV_ASSERT(t == tComplexType);
        // Tests the members because the parameters were already moved from in the initialiser
        // list.
        RUV_ASSERT(m_complexType && m_objExtract);
    }

    FieldType::FieldType(Type t, boost::shared_ptr<const EnumMetaInfo> enumInfo)
        : m_type(t), m_enumInfo(std::move(enumInfo))
    {
        RUV_ASSERT(m_type == tSmartEnum);
    }

    // The item kind is copied to the heap, so the descriptor outlives the caller's itemType and
    // copies of this one share it.
    FieldType::FieldType(Type t, const FieldType& itemType, MakeArrayFn fn)
        : m_type(t), m_itemType(boost::make_shared<const FieldType>(itemType)), m_makeArray(std::move(fn))
    {
        RUV_ASSERT(t == tVector);
        RUV_ASSERT_MSG(m_makeArray, "fn");
    }

    std::string Info::FormatTypeName(const std::string& typeIdName)
    {
        return Platform::FormatTypeidName(typeIdName.c_str());
    }
}  // namespace OxMeta
