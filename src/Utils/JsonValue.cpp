/*
 * Keeps one JSON value in a tagged union: m_type, with m_isUtf8 for strings, says which union
 * member is alive, and each constructor, copy, move and destructor must keep the two in step.
 * Constructors build the non-trivial members with placement new, and Destroy ends them by hand and
 * leaves the value Null. Assignment takes the new contents out first, then runs Destroy, then
 * MoveFrom, because the helpers build over storage that must hold nothing needing destruction. The
 * getters check the tag before they touch the union and throw JsonError on a mismatch.
 */
#include "Utils/JsonValue.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "Utils/StringUtils.h"

namespace Utils
{
    const char* JsonValueTypeName(JsonValueType type)
    {
        // Null leaves the switch and shares the final return with a number that matches no
        // enumerator, so the result is never a null pointer.
        switch (type)
        {
        case JsonValueType::Object:
            return "object";
        case JsonValueType::Array:
            return "array";
        case JsonValueType::String:
            return "string";
        case JsonValueType::Bool:
            return "bool";
        case JsonValueType::Int:
            return "int";
        case JsonValueType::Real:
            return "real";
        case JsonValueType::Null:
            break;
        }
        return "null";
    }

    JsonValue::JsonValue(const std::wstring& text) : m_type(JsonValueType::String), m_isUInt(false)
    {
        // The union does not construct its members, so the string is built in place. If this
        // throws, the destructor does not run for the unfinished object, so the tag already set to
        // String does no harm.
        new (&m_str) std::wstring(text);
    }

    JsonValue::JsonValue(std::wstring&& text) noexcept : m_type(JsonValueType::String), m_isUInt(false)
    {
        new (&m_str) std::wstring(std::move(text));
    }

    // The text must be non-null and end in a zero character, as std::wstring requires.
    JsonValue::JsonValue(const wchar_t* text) : m_type(JsonValueType::String), m_isUInt(false)
    {
        new (&m_str) std::wstring(text);
    }

    JsonValue JsonValue::Utf8(const ByteArray& text)
    {
        JsonValue value;
        // The default value is Null with only m_int in the union, which needs no destruction, so
        // the byte array can be built straight over it. The two tags follow once it exists.
        new (&value.m_utf8) ByteArray(text);
        value.m_type = JsonValueType::String;
        value.m_isUtf8 = true;
        return value;
    }

    // With a 64-bit long, 9223372036854775807 still counts as signed, and 9223372036854775808 is
    // the first value to set m_isUInt. Below that limit m_uint and m_int have the same bits, so
    // either getter reads the same number.
    JsonValue::JsonValue(unsigned long value) noexcept
        : m_type(JsonValueType::Int), m_isUInt(value > static_cast<unsigned long>(std::numeric_limits<long>::max())),
          m_uint(value)
    {
    }

    JsonValue::JsonValue(const JsonArray& array) : m_type(JsonValueType::Array), m_isUInt(false)
    {
        new (&m_array) JsonArray(array);
    }

    JsonValue::JsonValue(JsonArray&& array) noexcept : m_type(JsonValueType::Array), m_isUInt(false)
    {
        new (&m_array) JsonArray(std::move(array));
    }

    JsonValue::JsonValue(const JsonMembers& members) : m_type(JsonValueType::Object), m_isUInt(false)
    {
        new (&m_object) JsonMembers(members);
    }

    JsonValue::JsonValue(JsonMembers&& members) noexcept : m_type(JsonValueType::Object), m_isUInt(false)
    {
        new (&m_object) JsonMembers(std::move(members));
    }

    // Starts as Null because CopyFrom builds into storage that must have nothing to destroy.
    JsonValue::JsonValue(const JsonValue& other) : m_type(JsonValueType::Null), m_isUInt(false), m_int(0)
    {
        CopyFrom(other);
    }

    // Being noexcept lets std::vector move elements when it grows, instead of deep-copying whole
    // subtrees. The source is left Null.
    JsonValue::JsonValue(JsonValue&& other) noexcept : m_type(JsonValueType::Null), m_isUInt(false), m_int(0)
    {
        MoveFrom(std::move(other));
    }

    JsonValue& JsonValue::operator=(const JsonValue& other)
    {
        // The copy is the only step here that can throw, and it comes before Destroy, so a failed
        // assignment leaves this value as it was.
        if (this != &other)
        {
            // The source may live inside this value: copy it out before this value is destroyed.
            JsonValue copy(other);
            Destroy();
            MoveFrom(std::move(copy));
        }
        return *this;
    }

    JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
    {
        // Without this test, moving a value onto itself would destroy its contents before reading
        // them.
        if (this == &other)
        {
            return *this;
        }
        // Only arrays and objects hold other values, so only they can contain the source; the
        // other kinds skip the extra move.
        if (m_type == JsonValueType::Array || m_type == JsonValueType::Object)
        {
            // The source may live inside this value: take it out before this value is destroyed.
            JsonValue taken(std::move(other));
            Destroy();
            MoveFrom(std::move(taken));
        }
        else
        {
            Destroy();
            MoveFrom(std::move(other));
        }
        return *this;
    }

    JsonValue::~JsonValue()
    {
        Destroy();
    }

    void JsonValue::Destroy() noexcept
    {
        // The union cannot tell which member is alive, so the tags choose the destructor to call.
        // Scalars and Null need none.
        switch (m_type)
        {
        case JsonValueType::String:
            if (m_isUtf8)
            {
                m_utf8.~ByteArray();
            }
            else
            {
                m_str.~basic_string();
            }
            break;
        case JsonValueType::Array:
            m_array.~JsonArray();
            break;
        case JsonValueType::Object:
            m_object.~JsonMembers();
            break;
        default:
            break;
        }
        // Back to Null, so a second call does nothing and a new member may be built in the same
        // storage.
        m_type = JsonValueType::Null;
        m_isUInt = false;
        m_isUtf8 = false;
        m_int = 0;
    }

    // Both helpers expect this value to be Null (nothing to destroy).
    void JsonValue::CopyFrom(const JsonValue& other)
    {
        switch (other.m_type)
        {
        case JsonValueType::String:
            if (other.m_isUtf8)
            {
                new (&m_utf8) ByteArray(other.m_utf8);
            }
            else
            {
                new (&m_str) std::wstring(other.m_str);
            }
            break;
        case JsonValueType::Array:
            new (&m_array) JsonArray(other.m_array);
            break;
        case JsonValueType::Object:
            new (&m_object) JsonMembers(other.m_object);
            break;
        default:
            CopyScalar(other);
            break;
        }
        // The tags are set last: if a copy above throws, this value is still Null and no
        // half-built member gets destroyed.
        m_type = other.m_type;
        m_isUInt = other.m_isUInt;
        m_isUtf8 = other.m_isUtf8;
    }

    // Copies the bits only; the callers set the tags. Int and Null both go through m_int, which
    // also carries an unsigned Int, as it shares the same 64 bits.
    void JsonValue::CopyScalar(const JsonValue& other) noexcept
    {
        switch (other.m_type)
        {
        case JsonValueType::Bool:
            m_bool = other.m_bool;
            break;
        case JsonValueType::Real:
            m_real = other.m_real;
            break;
        default:
            m_int = other.m_int;
            break;
        }
    }

    void JsonValue::MoveFrom(JsonValue&& other) noexcept
    {
        switch (other.m_type)
        {
        case JsonValueType::String:
            if (other.m_isUtf8)
            {
                new (&m_utf8) ByteArray(std::move(other.m_utf8));
            }
            else
            {
                new (&m_str) std::wstring(std::move(other.m_str));
            }
            break;
        case JsonValueType::Array:
            new (&m_array) JsonArray(std::move(other.m_array));
            break;
        case JsonValueType::Object:
            new (&m_object) JsonMembers(std::move(other.m_object));
            break;
        default:
            CopyScalar(other);
            break;
        }
        m_type = other.m_type;
        m_isUInt = other.m_isUInt;
        m_isUtf8 = other.m_isUtf8;
        // A moved-from string or vector is still a live object, so it must be destroyed here; the
        // source ends as Null.
        other.Destroy();
    }

    void JsonValue::ThrowType(JsonValueType wanted) const
    {
        // Asking an Int for its string gives "value type is int not string". It never returns, so
        // the getters need no path after it.
        RUV::DoExceptionPayload<JsonError>(RUV_LOCATION,
                                           RUV::ToWide(std::string("value type is ") + JsonValueTypeName(m_type) +
                                                       " not " + JsonValueTypeName(wanted)),
                                           boost::any());
    }

    const std::wstring& JsonValue::GetStr() const
    {
        if (m_type != JsonValueType::String)
        {
            ThrowType(JsonValueType::String);
        }
        if (m_isUtf8)
        {
            RUV::DoExceptionPayload<JsonError>(RUV_LOCATION, L"value type is UTF-8 string not string", boost::any());
        }
        return m_str;
    }

    const ByteArray& JsonValue::GetUtf8() const
    {
        if (m_type != JsonValueType::String)
        {
            ThrowType(JsonValueType::String);
        }
        if (!m_isUtf8)
        {
            RUV::DoExceptionPayload<JsonError>(RUV_LOCATION, L"value type is string not UTF-8 string", boost::any());
        }
        return m_utf8;
    }

    std::wstring JsonValue::StrToWide() const
    {
        // IsUtf8 is also false for values that are not strings; those reach GetStr, which throws
        // for them.
        if (IsUtf8())
        {
            return Utf8BytesToWstring(m_utf8);
        }
        return GetStr();
    }

    ByteArray JsonValue::StrToUtf8() const
    {
        if (IsUtf8())
        {
            return m_utf8;
        }
        return WstringToUtf8Bytes(GetStr());
    }

    bool JsonValue::GetBool() const
    {
        if (m_type != JsonValueType::Bool)
        {
            ThrowType(JsonValueType::Bool);
        }
        return m_bool;
    }

    std::int64_t JsonValue::GetInt64() const
    {
        if (m_type != JsonValueType::Int)
        {
            ThrowType(JsonValueType::Int);
        }
        // An Int above the signed range comes out negative: 18446744073709551615 is returned as
        // -1.
        return m_int;
    }

    std::uint64_t JsonValue::GetUInt64() const
    {
        if (m_type != JsonValueType::Int)
        {
            ThrowType(JsonValueType::Int);
        }
        return m_uint;
    }

    double JsonValue::GetReal() const
    {
        if (m_type == JsonValueType::Int)
        {
            // The flag picks the reading, or 18446744073709551615 would become -1.0. Integers
            // beyond 2^53 in magnitude may be rounded to the nearest double.
            return m_isUInt ? static_cast<double>(m_uint) : static_cast<double>(m_int);
        }
        if (m_type != JsonValueType::Real)
        {
            ThrowType(JsonValueType::Real);
        }
        return m_real;
    }

    const JsonArray& JsonValue::GetArray() const
    {
        if (m_type != JsonValueType::Array)
        {
            ThrowType(JsonValueType::Array);
        }
        // The reference points into this value and ends when the value is assigned to or
        // destroyed.
        return m_array;
    }

    const JsonMembers& JsonValue::GetObject() const
    {
        if (m_type != JsonValueType::Object)
        {
            ThrowType(JsonValueType::Object);
        }
        return m_object;
    }

    bool JsonValue::operator==(const JsonValue& other) const
    {
        // Kinds are not converted, so the Int 1 and the Real 1.0 differ.
        if (m_type != other.m_type)
        {
            return false;
        }
        switch (m_type)
        {
        case JsonValueType::String:
            // Two UTF-8 strings are compared byte by byte without widening. The size test keeps
            // memcmp away from the data pointer of an empty array.
            if (m_isUtf8 && other.m_isUtf8)
            {
                return m_utf8.Size() == other.m_utf8.Size() &&
                       (m_utf8.Size() == 0 || std::memcmp(m_utf8.GetConstData(), other.m_utf8.GetConstData(),
                                                          m_utf8.Size()) == 0);
            }
            // At least one side is wide here, so both are compared as wide text.
            return StrToWide() == other.StrToWide();
        case JsonValueType::Array:
            return m_array == other.m_array;
        case JsonValueType::Object:
            return m_object == other.m_object;
        case JsonValueType::Bool:
            return m_bool == other.m_bool;
        case JsonValueType::Int:
            // -1 and 18446744073709551615 have the same 64 bits; the flag tells them apart.
            return m_int == other.m_int && m_isUInt == other.m_isUInt;
        case JsonValueType::Real:
            // Follows floating-point rules: a NaN differs even from itself, while 0.0 equals -0.0.
            return m_real == other.m_real;
        case JsonValueType::Null:
            break;
        }
        return true;
    }
}  // namespace Utils
