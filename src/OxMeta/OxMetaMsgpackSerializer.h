#pragma once

// The msgpack body of a reflected message: a flat run of items in the old msgpack format (raw
// strings only; never str8, bin or ext), with no map, no array around the object and no field
// names. Each field is its kind code as a positive fixint, then its value; nested objects write
// their fields inline, arrays their count and items. The registration order of the fields is the
// contract between writer and reader.
//
//     Utils::ByteArray body;
//     OxMeta::OxMetaMsgpackSerializer::Serialize(msg, body);       // appends behind body's bytes
//     Msg copy;                                                    // cleared by its constructor
//     OxMeta::OxMetaMsgpackSerializer::Deserialize(copy, body);    // throws on any fault
//
// Reading trusts nothing: every fault of the input is an exception (RUV::Exception with the texts
// below, msgpack::type_error for an item of the wrong kind or range, msgpack::unpack_error "parse
// error" for a byte that starts no item), lengths and counts are checked against the bytes left
// before anything is allocated, arrays grow as their items arrive (a claimed count reserves
// nothing), and bytes left after the last field are an error too. Items are
// parsed in place; msgpack arrays and maps, which no body holds, are stepped over without
// allocation to tell an incomplete item from a wrong one, and may nest at most 32 deep.
//
// Thread-safety: each call runs on its caller's thread; the object and the bytes must not change
// during it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "OxMeta/OxMetaSerializationProcessor.h"
#include "Platform/PlatformTypes.h"
#include "Utils/ByteArray.h"

namespace OxMeta
{
    // Appends msgpack items to a byte array (msgpack-cxx's packer, smallest integer forms). Items are
    // written straight into the array's block, which grows geometrically; the array's length
    // catches up at Flush(), at the end of every walked object (the processor's End) and in the
    // destructor. The array must not be copied or changed by others while the serialiser lives.
    class MsgPackSerializer
    {
    public:
        explicit MsgPackSerializer(Utils::ByteArray& out);
        ~MsgPackSerializer();

        MsgPackSerializer(const MsgPackSerializer&) = delete;
        MsgPackSerializer& operator=(const MsgPackSerializer&) = delete;

        void PackUnsigned(std::uint64_t value);
        void PackSigned(std::int64_t value);
        void PackFloat(float value);
        void PackDouble(double value);

        // A raw header for n, then the n bytes.
        MsgPackSerializer& Put(const Platform::byte* data, std::size_t n);

        // Appends n bytes as they are.
        void Write(const void* data, std::size_t n)
        {
            if (m_capacity - m_size < n)
            {
                Grow(n);
            }
            if (n > 0)
            {
                std::memcpy(m_data + m_size, data, n);
                m_size += n;
            }
        }

        // Sets the array's length to everything written so far.
        void Flush();

        // Makes room for n more bytes in one block of exactly that much more.
        void Reserve(std::size_t n);

    private:
        void Grow(std::size_t n);
        void GrowTo(std::size_t n, bool exact);

        Utils::ByteArray& m_out;
        Platform::byte* m_data = nullptr;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;
    };

    template <>
    struct SerializationProtocol<MsgPackSerializer>
    {
        static void Serialize(MsgPackSerializer& s, const bool* value);
        static void Serialize(MsgPackSerializer& s, const unsigned char* value);
        static void Serialize(MsgPackSerializer& s, const short* value);
        static void Serialize(MsgPackSerializer& s, const int* value);
        static void Serialize(MsgPackSerializer& s, const long* value);
        static void Serialize(MsgPackSerializer& s, const unsigned short* value);
        static void Serialize(MsgPackSerializer& s, const unsigned int* value);
        static void Serialize(MsgPackSerializer& s, const unsigned long* value);
        static void Serialize(MsgPackSerializer& s, const float* value);
        static void Serialize(MsgPackSerializer& s, const double* value);
        static void Serialize(MsgPackSerializer& s, const std::string* value);
        // Characters above U+FFFF are written as UTF-16 surrogate pairs (the count counts units).
        static void Serialize(MsgPackSerializer& s, const std::wstring* value);
        static void Serialize(MsgPackSerializer& s, const Utils::ByteArray* value);
        static void Serialize(MsgPackSerializer& s, const EnumValue* value);
        // Code 14, then the entry's integer value (not its index).
        static void Serialize(MsgPackSerializer& s, const SmartEnum* value);
        static void SerializeVector(MsgPackSerializer& s, std::size_t count);
    };

    // Reads msgpack items from a byte array, in place; the array is never changed.
    class MsgPackDeserializer
    {
    public:
        explicit MsgPackDeserializer(const Utils::ByteArray& in);

        // The next item as the type: any integer form whose value fits, float items only for float
        // and double, raw items only for text. No item left: RUV::Exception "Not enough byte to
        // deserialize " and the type's run-time name.
        MsgPackDeserializer& operator>>(unsigned char& value);
        MsgPackDeserializer& operator>>(short& value);
        MsgPackDeserializer& operator>>(int& value);
        MsgPackDeserializer& operator>>(long& value);
        MsgPackDeserializer& operator>>(unsigned short& value);
        MsgPackDeserializer& operator>>(unsigned int& value);
        MsgPackDeserializer& operator>>(unsigned long& value);
        MsgPackDeserializer& operator>>(float& value);
        MsgPackDeserializer& operator>>(double& value);
        MsgPackDeserializer& operator>>(std::string& value);

        // The next item, which must be a raw item of exactly n bytes, into destination.
        MsgPackDeserializer& Get(Platform::byte* destination, std::size_t n);

        // Input bytes after the last item read.
        std::size_t Left() const { return static_cast<std::size_t>(m_end - m_pos); }

    private:
        friend struct SerializationProtocol<MsgPackDeserializer>;

        const Platform::byte* m_pos;
        const Platform::byte* m_end;
    };

    // Passes when code is the kind code of T; else RUV::Exception "Another type expected: expected: "
    // code ", actual: " code.
    template <class T>
    void TypeCheckup(int code);

    void ThrowTypeMismatch(int expected, int actual);

    template <class T>
    void TypeCheckup(int code)
    {
        const int expected = FieldType::GetTypeEnumValue<T>();
        if (code != expected)
        {
            ThrowTypeMismatch(expected, code);
        }
    }

    template <>
    struct SerializationProtocol<MsgPackDeserializer>
    {
        static void Deserialize(MsgPackDeserializer& d, bool* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned char* value);
        static void Deserialize(MsgPackDeserializer& d, short* value);
        static void Deserialize(MsgPackDeserializer& d, int* value);
        static void Deserialize(MsgPackDeserializer& d, long* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned short* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned int* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned long* value);
        static void Deserialize(MsgPackDeserializer& d, float* value);
        static void Deserialize(MsgPackDeserializer& d, double* value);
        static void Deserialize(MsgPackDeserializer& d, std::string* value);
        static void Deserialize(MsgPackDeserializer& d, std::wstring* value);
        // n = 0 drops the target's block; otherwise the target gets a new block of exactly n bytes.
        static void Deserialize(MsgPackDeserializer& d, Utils::ByteArray* value);
        static void Deserialize(MsgPackDeserializer& d, EnumValue* value);
        // An integer not in the enum's table throws SmartEnum::ConvertionException.
        static void Deserialize(MsgPackDeserializer& d, SmartEnum* value);
        // Reads code 15 and the count of items of the kind itemType, cuts arr to the count when it
        // is longer and returns the count; the walk grows arr as the items are read. A count whose
        // items cannot fit the bytes left, at the smallest form of the kind (a code item and the
        // shortest value; an object the sum of its fields), is RUV::Exception "Not enough byte to
        // deserialize array of " n " items".
        static std::size_t DeserializeVector(MsgPackDeserializer& d, IArray& arr, const FieldType& itemType);
    };

    class OxMetaMsgpackSerializer
    {
    public:
        // Appends obj's body to out; nothing in front of it is touched. out ends as one growing Append
        // of the body would leave it: the body in its spare room when it fits there, else in one new
        // block of exactly the needed size. Lengths and counts above 4294967295 are RUV::Exception.
        static void Serialize(const ObjectBase& obj, Utils::ByteArray& out);

        // Fills obj (normally freshly cleared) from body. Throws on any fault, bytes left over
        // included; the fields before the failing one then hold decoded values.
        template <class T>
        static void Deserialize(T& obj, const Utils::ByteArray& body)
        {
            DeserializeObject(obj, body);
        }

    private:
        static void DeserializeObject(ObjectBase& obj, const Utils::ByteArray& body);
    };
}  // namespace OxMeta
