#pragma once

// The JSON value of the system: object, array, string, boolean, integer, real or null. A string
// holds wide text, or UTF-8 bytes where the text came as bytes and goes on as bytes (a message's
// payload read from UTF-8 and written back as UTF-8: JsonReader.h, JsonWriter.h), so that it is
// never widened on its way. Objects keep their members in document (or adding) order and keep
// repeated names. Integers are stored as signed 64-bit values, or as unsigned 64-bit values when
// they do not fit the signed range; both are of kind Int.
//
// A value is a plain value type: copies are deep, no state is shared, no locking, except the bytes
// of a UTF-8 string, which are shared and never written (Utils::ByteArray).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"

namespace Utils
{
    // The JSON builder's and the value getters' error.
    class JsonError : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    enum class JsonValueType
    {
        Object,
        Array,
        String,
        Bool,
        Int,
        Real,
        Null,
    };

    // "object", "array", "string", "bool", "int", "real" or "null".
    const char* JsonValueTypeName(JsonValueType type);

    class JsonValue;
    struct JsonMember;

    using JsonArray = std::vector<JsonValue>;
    // The members of an object, in order; names may repeat.
    using JsonMembers = std::vector<JsonMember>;

    class JsonValue
    {
    public:
        JsonValue() noexcept : m_type(JsonValueType::Null), m_isUInt(false), m_int(0) {}
        JsonValue(const std::wstring& text);
        JsonValue(std::wstring&& text) noexcept;
        JsonValue(const wchar_t* text);
        // Narrow text has no implicit encoding here; convert it first (Utils::Utf8ToWstring), or
        // give UTF-8 bytes to Utf8.
        JsonValue(const char* text) = delete;
        // A string of these UTF-8 bytes (shared, not copied; a null array is the empty string).
        static JsonValue Utf8(const ByteArray& text);
        JsonValue(bool value) noexcept : m_type(JsonValueType::Bool), m_isUInt(false), m_bool(value) {}
        JsonValue(int value) noexcept : JsonValue(static_cast<std::int64_t>(value)) {}
        JsonValue(unsigned int value) noexcept : JsonValue(static_cast<std::int64_t>(value)) {}
        JsonValue(long value) noexcept : m_type(JsonValueType::Int), m_isUInt(false), m_int(value) {}
        JsonValue(long long value) noexcept : JsonValue(static_cast<long>(value)) {}
        // Kept unsigned only when it does not fit the signed range.
        JsonValue(unsigned long value) noexcept;
        JsonValue(unsigned long long value) noexcept : JsonValue(static_cast<unsigned long>(value)) {}
        JsonValue(double value) noexcept : m_type(JsonValueType::Real), m_isUInt(false), m_real(value) {}
        JsonValue(const JsonArray& array);
        JsonValue(JsonArray&& array) noexcept;
        JsonValue(const JsonMembers& members);
        JsonValue(JsonMembers&& members) noexcept;

        JsonValue(const JsonValue& other);
        JsonValue(JsonValue&& other) noexcept;
        JsonValue& operator=(const JsonValue& other);
        JsonValue& operator=(JsonValue&& other) noexcept;
        ~JsonValue();

        JsonValueType Type() const { return m_type; }
        bool IsNull() const { return m_type == JsonValueType::Null; }
        // An Int stored as unsigned because it is above the signed range.
        bool IsUInt64() const { return m_type == JsonValueType::Int && m_isUInt; }

        // A string held as UTF-8 bytes.
        bool IsUtf8() const { return m_type == JsonValueType::String && m_isUtf8; }

        // Typed access. A value of another kind throws JsonError "value type is <kind> not <kind>"
        // (kind names of JsonValueTypeName). GetInt64 and GetUInt64 reinterpret the other signedness
        // (two's complement); GetReal also takes an Int. GetStr is the wide string's text (a UTF-8
        // one throws "value type is UTF-8 string not string"), GetUtf8 the UTF-8 string's bytes (a
        // wide one throws "value type is string not UTF-8 string"); StrToWide and StrToUtf8 give
        // either in the other form too.
        const std::wstring& GetStr() const;
        const ByteArray& GetUtf8() const;
        std::wstring StrToWide() const;
        ByteArray StrToUtf8() const;
        bool GetBool() const;
        std::int64_t GetInt64() const;
        std::uint64_t GetUInt64() const;
        double GetReal() const;
        const JsonArray& GetArray() const;
        const JsonMembers& GetObject() const;

        // Structural equality: same kind and same contents, members compared in order. An Int
        // compares by its 64 bits and its signedness; strings by their text, whatever their form.
        bool operator==(const JsonValue& other) const;
        bool operator!=(const JsonValue& other) const { return !(*this == other); }

    private:
        void Destroy() noexcept;
        void CopyFrom(const JsonValue& other);
        void MoveFrom(JsonValue&& other) noexcept;
        void CopyScalar(const JsonValue& other) noexcept;
        [[noreturn]] void ThrowType(JsonValueType wanted) const;

        JsonValueType m_type;
        bool m_isUInt;
        bool m_isUtf8 = false;
        union
        {
            bool m_bool;
            std::int64_t m_int;
            std::uint64_t m_uint;
            double m_real;
            std::wstring m_str;
            ByteArray m_utf8;
            JsonArray m_array;
            JsonMembers m_object;
        };
    };

    struct JsonMember
    {
        std::wstring name;
        JsonValue value;

        bool operator==(const JsonMember& other) const { return name == other.name && value == other.value; }
    };
}  // namespace Utils
