#pragma once

// The processor of the meta walk that writes or reads a message body, over a front that knows the
// encoding: OxSerializer writes, OxDeserializer reads. Both hand every value to the encoding's
// SerializationProtocol (see OxMetaMsgpackSerializer.h for the msgpack one).

#include <cstddef>
#include <string>

#include "OxMeta/OxMetaDispatcher.h"

namespace OxMeta
{
    // The rules of one encoding: specialised per serialiser or deserialiser type.
    template <class TCoder>
    struct SerializationProtocol;

    // The writing front: operator& writes one value (its code item, then the value).
    template <class TSerializer>
    class OxSerializer
    {
    public:
        explicit OxSerializer(TSerializer& serializer) : m_serializer(serializer) {}

        template <class T>
        OxSerializer& operator&(T* value)
        {
            SerializationProtocol<TSerializer>::Serialize(m_serializer, value);
            return *this;
        }

        // The array header: code 15 and the item count, which it returns.
        std::size_t Vector(IArray& arr, const FieldType&)
        {
            const std::size_t count = arr.Size();
            SerializationProtocol<TSerializer>::SerializeVector(m_serializer, count);
            return count;
        }

        // Makes everything written so far visible in the output.
        void Flush() { m_serializer.Flush(); }

    private:
        TSerializer& m_serializer;
    };

    // The reading front: operator& reads one value into its target after checking its code item.
    template <class TDeserializer>
    class OxDeserializer
    {
    public:
        explicit OxDeserializer(TDeserializer& deserializer) : m_deserializer(deserializer) {}

        template <class T>
        OxDeserializer& operator&(T* value)
        {
            SerializationProtocol<TDeserializer>::Deserialize(m_deserializer, value);
            return *this;
        }

        // Reads the array header of items of the kind itemType and returns its count; the array is
        // cut to the count when longer, and left to grow as the items are read.
        std::size_t Vector(IArray& arr, const FieldType& itemType)
        {
            return SerializationProtocol<TDeserializer>::DeserializeVector(m_deserializer, arr, itemType);
        }

        void Flush() {}

    private:
        TDeserializer& m_deserializer;
    };

    template <class TFront>
    class OxMetaSerializationProcessor
    {
    public:
        explicit OxMetaSerializationProcessor(TFront& front) : m_front(front) {}

        void RootBegin(ObjectBase*, const boost::shared_ptr<const Info>&) {}
        void Begin() {}

        // The last End of a walk leaves the whole body in the output.
        void End(const std::wstring&) { m_front.Flush(); }

        template <class T>
        void FieldSimple(const DispatchedField&, T* value)
        {
            m_front & value;
        }

        // Nested objects have no item of their own: their fields follow inline.
        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        std::size_t VectorBegin(const DispatchedVector& v)
        {
            RUV_ASSERT(v.m_vector);
            return m_front.Vector(*v.m_vector, *v.m_field.m_type.m_itemType);
        }

        // An item is coded exactly like a field of its type; its index is not.
        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::size_t, T* item)
        {
            m_front & item;
        }

        void VectorItemComplexEnd(const DispatchedVector&, std::size_t) {}
        void VectorEnd(const DispatchedVector&) {}

    private:
        TFront& m_front;
    };
}  // namespace OxMeta
