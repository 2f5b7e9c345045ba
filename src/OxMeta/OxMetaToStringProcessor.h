#pragma once

// The processor behind ObjectBase::ToString(): indented, human-readable wide text for logs. Serves
// logs only; no data path calls it. Nothing is escaped.

#include <cstddef>
#include <sstream>
#include <string>

#include "OxMeta/OxMetaDispatcher.h"

namespace OxMeta
{
    // The text of one value as the listing shows it (bool is handled by the processor).
    template <class T>
    struct ValueConvertor
    {
        static std::wstring Convert(const T* value);
    };

    // Integers in decimal, float and double in the stream's general 6-digit form, narrow text with
    // each byte widened as a signed byte, byte arrays as "[n] \"hex...\"" with at most 20 bytes, smart
    // enums by name.
    template <>
    std::wstring ValueConvertor<bool>::Convert(const bool* value);
    template <>
    std::wstring ValueConvertor<unsigned char>::Convert(const unsigned char* value);
    template <>
    std::wstring ValueConvertor<short>::Convert(const short* value);
    template <>
    std::wstring ValueConvertor<int>::Convert(const int* value);
    template <>
    std::wstring ValueConvertor<long>::Convert(const long* value);
    template <>
    std::wstring ValueConvertor<unsigned short>::Convert(const unsigned short* value);
    template <>
    std::wstring ValueConvertor<unsigned int>::Convert(const unsigned int* value);
    template <>
    std::wstring ValueConvertor<unsigned long>::Convert(const unsigned long* value);
    template <>
    std::wstring ValueConvertor<float>::Convert(const float* value);
    template <>
    std::wstring ValueConvertor<double>::Convert(const double* value);
    template <>
    std::wstring ValueConvertor<std::string>::Convert(const std::string* value);
    template <>
    std::wstring ValueConvertor<std::wstring>::Convert(const std::wstring* value);
    template <>
    std::wstring ValueConvertor<Utils::ByteArray>::Convert(const Utils::ByteArray* value);
    template <>
    std::wstring ValueConvertor<EnumValue>::Convert(const EnumValue* value);
    template <>
    std::wstring ValueConvertor<SmartEnum>::Convert(const SmartEnum* value);

    class OxMetaToStringProcessor
    {
    public:
        OxMetaToStringProcessor();

        void RootBegin(ObjectBase* obj, const boost::shared_ptr<const Info>& info);
        void Begin();
        void End(const std::wstring& suffix);

        template <class T>
        void FieldSimple(const DispatchedField& f, T* value)
        {
            m_stream << Offset() << Widen(f.m_field.m_name) << L": " << Text(value) << std::endl;
        }

        bool FieldComplex(const DispatchedField& f, ObjectBase* nested);
        std::size_t VectorBegin(const DispatchedVector& v);

        template <class T>
        void VectorItemSimple(const DispatchedVector& v, std::size_t index, T* item)
        {
            m_stream << Offset() << Text(item);
            RUV_ASSERT(v.m_vector);
            if (index + 1 < v.m_vector->Size())
            {
                m_stream << L",";
            }
            m_stream << std::endl;
        }

        void VectorItemComplexEnd(const DispatchedVector& v, std::size_t index);
        void VectorEnd(const DispatchedVector& v);

        // Everything written so far.
        std::wstring Result() const { return m_stream.str(); }

    private:
        std::wstring Offset() const;
        static std::wstring Widen(const std::string& text);

        template <class T>
        static std::wstring Text(const T* value)
        {
            return ValueConvertor<T>::Convert(value);
        }

        static std::wstring Text(const bool* value) { return *value ? L"true" : L"false"; }

        std::wostringstream m_stream;
        std::size_t m_level = 0;
        const std::wstring m_offsetUnit;
    };
}  // namespace OxMeta
