/*
 * Turns a walk over an object into an indented wide-text listing. The ValueConvertor
 * specialisations give the text of single values, while the processor's callbacks write names,
 * brackets and line ends into one shared stream. The indentation hangs on m_level: an opening
 * bracket raises it and the matching closing one lowers it, so openings and closings must come in
 * pairs. RootBegin and FieldComplex open a brace through Begin, End closes it, and VectorBegin
 * pairs with VectorEnd.
 */
#include "OxMeta/OxMetaToStringProcessor.h"

#include <locale>

namespace OxMeta
{
    namespace
    {
        template <class T>
        std::wstring StreamText(const T& value)
        {
            // A fresh stream has precision 6, so 0.1 gives "0.1" and 1234567.0 gives
            // "1.23457e+06"; digits beyond that are lost in the listing.
            std::wostringstream stream;
            // Must come before the value is written: a new stream takes the global locale, which
            // could bring a decimal comma or digit grouping.
            stream.imbue(std::locale::classic());
            stream << value;
            return stream.str();
        }

        // One wide character per byte, the byte taken as a signed 8-bit number (no UTF-8 decoding).
        std::wstring WidenBytes(const std::string& text)
        {
            std::wstring result;
            result.reserve(text.size());
            for (const char c : text)
            {
                // Going through signed char gives the same result where plain char is unsigned:
                // byte 0xE9 becomes -23 before it is widened, and ASCII stays as it is.
                result.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
            }
            return result;
        }

        // Bytes shown of a byte array; more are cut with "...".
        const std::size_t c_maxShownBytes = 20;
    }  // namespace

    template <>
    std::wstring ValueConvertor<bool>::Convert(const bool* value)
    {
        return *value ? L"true" : L"false";
    }

    template <>
    std::wstring ValueConvertor<unsigned char>::Convert(const unsigned char* value)
    {
        return std::to_wstring(static_cast<unsigned int>(*value));
    }

    template <>
    std::wstring ValueConvertor<short>::Convert(const short* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<int>::Convert(const int* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<long>::Convert(const long* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<unsigned short>::Convert(const unsigned short* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<unsigned int>::Convert(const unsigned int* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<unsigned long>::Convert(const unsigned long* value)
    {
        return std::to_wstring(*value);
    }

    template <>
    std::wstring ValueConvertor<float>::Convert(const float* value)
    {
        return StreamText(*value);
    }

    template <>
    std::wstring ValueConvertor<double>::Convert(const double* value)
    {
        return StreamText(*value);
    }

    template <>
    std::wstring ValueConvertor<std::string>::Convert(const std::string* value)
    {
        return L"\"" + WidenBytes(*value) + L"\"";
    }

    template <>
    std::wstring ValueConvertor<std::wstring>::Convert(const std::wstring* value)
    {
        return L"\"" + *value + L"\"";
    }

    template <>
    std::wstring ValueConvertor<Utils::ByteArray>::Convert(const Utils::ByteArray* value)
    {
        static const wchar_t c_digits[] = L"0123456789abcdef";
        const std::size_t size = value->Size();
        // The count in front is the full size, also when fewer bytes follow.
        std::wstring result = L"[" + std::to_wstring(size) + L"] \"";
        const std::size_t shown = size < c_maxShownBytes ? size : c_maxShownBytes;
        for (std::size_t i = 0; i < shown; ++i)
        {
            const Platform::byte b = (*value)[i];
            result.push_back(c_digits[b >> 4]);
            result.push_back(c_digits[b & 0x0F]);
            // The space follows the last byte too, so the bytes 01 02 give [2] "01 02 " with a
            // space before the closing quote.
            result.push_back(L' ');
        }
        // Exactly 20 bytes are shown whole; 21 bytes give 20 pairs and then the dots.
        if (size > c_maxShownBytes)
        {
            result += L"...";
        }
        result += L"\"";
        return result;
    }

    template <>
    std::wstring ValueConvertor<EnumValue>::Convert(const EnumValue* value)
    {
        return std::to_wstring(value->m_value);
    }

    template <>
    std::wstring ValueConvertor<SmartEnum>::Convert(const SmartEnum* value)
    {
        // Left without quotes, which tells an enum name from a string value in the listing.
        return WidenBytes(value->ToString());
    }

    OxMetaToStringProcessor::OxMetaToStringProcessor() : m_offsetUnit(L"   ")
    {
        // Item counts go into this stream directly, so without the classic locale 1000 could come
        // out with a grouping character.
        m_stream.imbue(std::locale::classic());
    }

    void OxMetaToStringProcessor::RootBegin(ObjectBase*, const boost::shared_ptr<const Info>& info)
    {
        RUV_ASSERT(info);
        m_stream << Offset() << L"type = " << Widen(info->m_typeName) << L": ";
        // No line end is written before this call, so the brace stands on the same line as the
        // type name.
        Begin();
    }

    void OxMetaToStringProcessor::Begin()
    {
        m_stream << Offset() << L"{" << std::endl;
        ++m_level;
    }

    void OxMetaToStringProcessor::End(const std::wstring& suffix)
    {
        // m_level is unsigned: lowering it at 0 would wrap to a huge value and Offset would loop
        // accordingly.
        RUV_ASSERT(m_level > 0);
        // Lowered before Offset is taken, so the closing brace is indented one unit less than the
        // fields above it.
        --m_level;
        m_stream << Offset() << L"}" << suffix << std::endl;
    }

    bool OxMetaToStringProcessor::FieldComplex(const DispatchedField& f, ObjectBase* nested)
    {
        RUV_ASSERT(f.m_field.m_type.m_complexType);
        m_stream << Offset() << Widen(f.m_field.m_name) << L": ";
        const boost::optional<std::wstring> custom = nested->CustomToString();
        if (custom)
        {
            m_stream << *custom << std::endl;
            // Begin has not run on this path, so m_level is unchanged and no End is due for this
            // field.
            return false;
        }
        Begin();
        return true;
    }

    std::size_t OxMetaToStringProcessor::VectorBegin(const DispatchedVector& v)
    {
        RUV_ASSERT(v.m_vector);
        m_stream << Offset() << Widen(v.m_field.m_name) << L"[" << v.m_vector->Size() << L"]: [" << std::endl;
        ++m_level;
        return v.m_vector->Size();
    }

    void OxMetaToStringProcessor::VectorItemComplexEnd(const DispatchedVector& v, std::size_t index)
    {
        RUV_ASSERT(v.m_vector);
        // In an array of 3, indexes 0 and 1 get a comma and index 2 gets none. Adding 1 to the
        // index avoids subtracting from an unsigned size.
        End(index + 1 < v.m_vector->Size() ? L"," : L"");
    }

    void OxMetaToStringProcessor::VectorEnd(const DispatchedVector&)
    {
        --m_level;
        m_stream << Offset() << L"]" << std::endl;
    }

    std::wstring OxMetaToStringProcessor::Offset() const
    {
        std::wstring result;
        // One unit of three spaces per level: level 2 gives six spaces, level 0 an empty string.
        for (std::size_t i = 0; i < m_level; ++i)
        {
            result += m_offsetUnit;
        }
        return result;
    }

    std::wstring OxMetaToStringProcessor::Widen(const std::string& text)
    {
        return WidenBytes(text);
    }
}  // namespace OxMeta
