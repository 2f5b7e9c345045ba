/*
 * Writes objects to msgpack bytes and reads them back by letting DispatchMeta walk their fields
 * through a processor. On the way out a value is a type code item followed by the value itself; an
 * array starts with its code and count. Serialize first walks the object into a scratch writer on
 * the stack, and walks it a second time straight into the output when the scratch overflows. On
 * the way in, ParseItem steps a shared position over one item at a time, and the Deserialize
 * overloads check the code before converting the value. Nothing in the bytes names a field, so
 * reader and writer must visit the fields in the same order.
 */
#include "OxMeta/OxMetaMsgpackSerializer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include <msgpack.hpp>

#include "Utils/StringUtils.h"

namespace OxMeta
{
    namespace
    {
        // Stream of msgpack-cxx's packer over one of the writers below.
        template <class TSink>
        class SinkStream
        {
        public:
            explicit SinkStream(TSink& s) : m_s(s) {}

            // The packer requires this name and signature of its stream. The bytes go straight to
            // the sink, which the stream holds by reference and must not outlive.
            void write(const char* data, std::size_t n) { m_s.Write(data, n); }

        private:
            TSink& m_s;
        };

        // The packer picks the shortest form that holds the value: 127 is the single byte 7F, 128
        // becomes CC 80 and 256 becomes CD 01 00. The width of the C++ type therefore leaves no
        // trace in the bytes.
        template <class TSink>
        void PackUnsignedTo(TSink& s, std::uint64_t value)
        {
            SinkStream<TSink> stream(s);
            msgpack::packer<SinkStream<TSink>>(stream).pack_uint64(value);
        }

        // Values of 0 or more take the same unsigned forms as in PackUnsignedTo, so 200 is CC C8.
        // Negative ones take the shortest signed form: -32 is the single byte E0, while -33 needs
        // D0 DF. ToSigned has to accept both families for this reason.
        template <class TSink>
        void PackSignedTo(TSink& s, std::int64_t value)
        {
            SinkStream<TSink> stream(s);
            msgpack::packer<SinkStream<TSink>>(stream).pack_int64(value);
        }

        // Written by hand: msgpack-cxx's packer writes integral floats as integers, which the reader
        // (and every old peer) refuses for a float field.
        template <class TSink>
        void PackFloatTo(TSink& s, float value)
        {
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof(bits));
            // Shifting the bits out from the top gives big-endian order on any host: 1.0f has the
            // bits 3F800000 and is written as CA 3F 80 00 00.
            const char item[5] = {static_cast<char>(0xCA), static_cast<char>(bits >> 24),
                                  static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                                  static_cast<char>(bits)};
            s.Write(item, sizeof(item));
        }

        template <class TSink>
        void PackDoubleTo(TSink& s, double value)
        {
            std::uint64_t bits;
            std::memcpy(&bits, &value, sizeof(bits));
            char item[9];
            item[0] = static_cast<char>(0xCB);
            // The shift runs from 56 down to 0, so the highest byte comes first: 1.0 becomes CB 3F
            // F0 and six zero bytes.
            for (int i = 0; i < 8; ++i)
            {
                item[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
            }
            s.Write(item, sizeof(item));
        }

        [[noreturn]] void ThrowTooLarge(std::size_t n)
        {
            RUV_THROW(RUV::Exception, L"Length " + std::to_wstring(n) + L" is too large to serialize");
        }

        // Lengths and counts have at most 32 bits in the format. Without this check the cast would
        // quietly drop the upper bits: a length of 4294967301 would be written as 5 and the reader
        // would lose its place.
        std::uint32_t CheckedLength(std::size_t n)
        {
            if (n > std::numeric_limits<std::uint32_t>::max())
            {
                ThrowTooLarge(n);
            }
            return static_cast<std::uint32_t>(n);
        }

        // The v4 raw header has forms for up to 31 bytes (A0 to BF), 16-bit lengths (DA) and
        // 32-bit lengths (DB), and never uses str8, which ParseItem refuses. So 40 bytes start
        // with DA 00 28. An empty item is the single byte A0, and data is not touched then, so it
        // may be null.
        template <class TSink>
        void PutTo(TSink& s, const Platform::byte* data, std::size_t n)
        {
            const std::uint32_t length = CheckedLength(n);
            SinkStream<TSink> stream(s);
            msgpack::packer<SinkStream<TSink>> packer(stream);
            packer.pack_v4raw(length);
            if (length > 0)
            {
                packer.pack_v4raw_body(reinterpret_cast<const char*>(data), length);
            }
        }

        // Goes through the sink's own PackUnsigned, so a small code takes one byte. It has to come
        // before the value, because the reader checks the code before it converts anything.
        template <class TSink>
        void PackCode(TSink& s, FieldType::Type code)
        {
            s.PackUnsigned(static_cast<std::uint64_t>(code));
        }

        [[noreturn]] void ThrowNarrow(const std::string& text)
        {
            RUV::DoException<RUV::Exception>(Utils::Utf8ToWstring(text), RUV_LOCATION);
        }

        [[noreturn]] void ThrowNotEnough(const char* what)
        {
            ThrowNarrow(std::string("Not enough byte to deserialize ") + what);
        }

        // One complete item of the old msgpack format, read in place.
        struct Item
        {
            enum Kind
            {
                Nil,
                Boolean,
                PositiveInteger,
                NegativeInteger,
                Float,
                Raw,
                Container
            };

            // Tells which of the members below holds the value; the others mean nothing for that
            // kind. Nil, Boolean and Container carry no value at all, and the conversions below
            // refuse them.
            Kind m_kind = Nil;
            std::uint64_t m_unsigned = 0;  // PositiveInteger
            std::int64_t m_signed = 0;     // NegativeInteger (always below 0)
            double m_float = 0;            // Float (0xCA widened, 0xCB)
            // Points into the input instead of owning a copy, so the input must stay in place for
            // as long as the item is used.
            const Platform::byte* m_raw = nullptr;
            std::uint32_t m_rawSize = 0;
        };

        // Containers may nest this deep; deeper input is a parse error.
        const std::size_t c_maxNesting = 32;

        // T has to be unsigned, and the caller must have checked that sizeof(T) bytes are there.
        // Reading byte by byte needs no alignment and works the same on any host: 01 2C gives 1 *
        // 256 + 44 = 300.
        template <class T>
        T ReadBigEndian(const Platform::byte* p)
        {
            T value = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
            {
                value = static_cast<T>((value << 8) | p[i]);
            }
            return value;
        }

        [[noreturn]] void ThrowParseError()
        {
            throw msgpack::unpack_error("parse error");
        }

        // Parses the item at *pos, stopping at end. False when the input ends inside it (the
        // position is then unspecified); a byte that starts no item is "parse error". Containers are
        // stepped over without allocation and reported as one Container item.
        bool ParseItem(const Platform::byte*& pos, const Platform::byte* end, Item& item)
        {
            // Items still to read in each open container.
            std::uint64_t pending[c_maxNesting];
            // The number of containers open now; pending[depth - 1] belongs to the innermost one.
            // Using this array instead of recursion keeps the stack use fixed, however the input
            // is nested.
            std::size_t depth = 0;
            const Platform::byte* p = pos;
            // True just for the first item, the one the caller asked for. Items nested inside it
            // are measured and skipped, and must not overwrite what is stored in item.
            bool top = true;
            for (;;)
            {
                if (p == end)
                {
                    return false;
                }
                const Platform::byte b = *p++;
                std::uint64_t containerCount = 0;
                bool isContainer = false;
                std::size_t need = 0;
                if (b <= 0x7F)
                {
                    if (top)
                    {
                        item.m_kind = Item::PositiveInteger;
                        item.m_unsigned = b;
                    }
                }
                else if (b >= 0xE0)
                {
                    if (top)
                    {
                        item.m_kind = Item::NegativeInteger;
                        // The byte itself is the value in two's complement: FF is -1 and E0 is
                        // -32.
                        item.m_signed = static_cast<std::int8_t>(b);
                    }
                }
                else if (b <= 0x8F)
                {
                    isContainer = true;
                    // A map entry is two items, key and value, so the count is doubled: 82
                    // announces four items.
                    containerCount = 2u * (b & 0x0Fu);
                }
                else if (b <= 0x9F)
                {
                    isContainer = true;
                    containerCount = b & 0x0Fu;
                }
                else if (b <= 0xBF)
                {
                    // The low five bits are the length, so A3 has three bytes behind it. The item
                    // is filled in before those bytes are known to be present, which is why its
                    // content counts only when the function returns true.
                    need = b & 0x1Fu;
                    if (top)
                    {
                        item.m_kind = Item::Raw;
                        item.m_rawSize = static_cast<std::uint32_t>(need);
                        item.m_raw = p;
                    }
                }
                else
                {
                    // The number of bytes after the leading byte that hold the value, or the
                    // length or count. It stays 0 for nil and the booleans, which are complete
                    // already.
                    std::size_t width = 0;
                    switch (b)
                    {
                    case 0xC0:
                        if (top)
                        {
                            item.m_kind = Item::Nil;
                        }
                        break;
                    case 0xC2:
                    case 0xC3:
                        if (top)
                        {
                            item.m_kind = Item::Boolean;
                        }
                        break;
                    case 0xCA: width = 4; break;
                    case 0xCB: width = 8; break;
                    case 0xCC: width = 1; break;
                    case 0xCD: width = 2; break;
                    case 0xCE: width = 4; break;
                    case 0xCF: width = 8; break;
                    case 0xD0: width = 1; break;
                    case 0xD1: width = 2; break;
                    case 0xD2: width = 4; break;
                    case 0xD3: width = 8; break;
                    case 0xDA: width = 2; break;
                    case 0xDB: width = 4; break;
                    case 0xDC: width = 2; break;
                    case 0xDD: width = 4; break;
                    case 0xDE: width = 2; break;
                    case 0xDF: width = 4; break;
                    default:
                        // 0xC1, bin (0xC4 to 0xC6), ext (0xC7 to 0xC9, 0xD4 to 0xD8) and str8 (0xD9).
                        ThrowParseError();
                    }
                    // The distance to the end is compared, not p + width, because forming a
                    // pointer beyond the end of the block is undefined. The check must precede the
                    // reads from v below.
                    if (static_cast<std::size_t>(end - p) < width)
                    {
                        return false;
                    }
                    const Platform::byte* const v = p;
                    p += width;
                    switch (b)
                    {
                    case 0xCA:
                        if (top)
                        {
                            const std::uint32_t bits = ReadBigEndian<std::uint32_t>(v);
                            float f;
                            std::memcpy(&f, &bits, sizeof(f));
                            item.m_kind = Item::Float;
                            item.m_float = f;
                        }
                        break;
                    case 0xCB:
                        if (top)
                        {
                            const std::uint64_t bits = ReadBigEndian<std::uint64_t>(v);
                            double d;
                            std::memcpy(&d, &bits, sizeof(d));
                            item.m_kind = Item::Float;
                            item.m_float = d;
                        }
                        break;
                    case 0xCC:
                    case 0xCD:
                    case 0xCE:
                    case 0xCF:
                        if (top)
                        {
                            item.m_kind = Item::PositiveInteger;
                            item.m_unsigned = width == 1   ? ReadBigEndian<std::uint8_t>(v)
                                              : width == 2 ? ReadBigEndian<std::uint16_t>(v)
                                              : width == 4 ? ReadBigEndian<std::uint32_t>(v)
                                                           : ReadBigEndian<std::uint64_t>(v);
                        }
                        break;
                    case 0xD0:
                    case 0xD1:
                    case 0xD2:
                    case 0xD3:
                        if (top)
                        {
                            // The value passes through the signed type of its own width so that
                            // the sign is extended: D0 FF is read as 255 and becomes -1. Going
                            // straight to 64 bits would leave it at 255.
                            const std::int64_t value =
                                width == 1   ? static_cast<std::int8_t>(ReadBigEndian<std::uint8_t>(v))
                                : width == 2 ? static_cast<std::int16_t>(ReadBigEndian<std::uint16_t>(v))
                                : width == 4 ? static_cast<std::int32_t>(ReadBigEndian<std::uint32_t>(v))
                                             : static_cast<std::int64_t>(ReadBigEndian<std::uint64_t>(v));
                            // A signed form holding 0 or more is an ordinary positive integer.
                            if (value >= 0)
                            {
                                item.m_kind = Item::PositiveInteger;
                                item.m_unsigned = static_cast<std::uint64_t>(value);
                            }
                            else
                            {
                                item.m_kind = Item::NegativeInteger;
                                item.m_signed = value;
                            }
                        }
                        break;
                    case 0xDA:
                    case 0xDB:
                        // Here p already stands behind the length bytes, so it is the start of the
                        // content. The common check below makes sure that need bytes follow.
                        need = width == 2 ? ReadBigEndian<std::uint16_t>(v) : ReadBigEndian<std::uint32_t>(v);
                        if (top)
                        {
                            item.m_kind = Item::Raw;
                            item.m_rawSize = static_cast<std::uint32_t>(need);
                            item.m_raw = p;
                        }
                        break;
                    case 0xDC:
                    case 0xDD:
                        isContainer = true;
                        containerCount = width == 2 ? ReadBigEndian<std::uint16_t>(v) : ReadBigEndian<std::uint32_t>(v);
                        break;
                    case 0xDE:
                    case 0xDF:
                        isContainer = true;
                        // Widened to 64 bits before doubling: a 32-bit count of 80000000 (hex)
                        // would otherwise wrap to 0 and the map would pass as empty.
                        containerCount =
                            2u * static_cast<std::uint64_t>(width == 2 ? ReadBigEndian<std::uint16_t>(v)
                                                                       : ReadBigEndian<std::uint32_t>(v));
                        break;
                    default: break;
                    }
                }

                if (need > 0)
                {
                    // Applies to nested raw items as well, since stepping over them must not leave
                    // the input either.
                    if (static_cast<std::size_t>(end - p) < need)
                    {
                        return false;
                    }
                    p += need;
                }
                if (top)
                {
                    top = false;
                    if (isContainer)
                    {
                        item.m_kind = Item::Container;
                    }
                }

                // A container with items is not complete until they are, so it is pushed and the
                // loop goes on. An empty one counts as a finished item and falls through. For 92
                // 01 91 02 the outer count is 2; 01 lowers it to 1, 91 opens an inner container
                // with one item, and 02 finishes the inner one and with it the outer one.
                if (isContainer && containerCount > 0)
                {
                    // Keeps the index below inside pending. 32 non-empty containers may be open at
                    // once; the next one inside them is refused, while an empty one at that depth
                    // still passes.
                    if (depth == c_maxNesting)
                    {
                        ThrowParseError();
                    }
                    pending[depth++] = containerCount;
                    continue;
                }
                // One item of the innermost open container is complete; close finished containers.
                while (depth > 0 && --pending[depth - 1] == 0)
                {
                    --depth;
                }
                if (depth == 0)
                {
                    pos = p;
                    return true;
                }
            }
        }

        // Decides by value, not by the width it was sent in: 5 sent in eight bytes still fits an
        // unsigned char, while 300 throws instead of being cut to 44. Negative numbers, floats and
        // booleans are refused.
        template <class T>
        T ToUnsigned(const Item& item)
        {
            if (item.m_kind != Item::PositiveInteger || item.m_unsigned > std::numeric_limits<T>::max())
            {
                throw msgpack::type_error();
            }
            return static_cast<T>(item.m_unsigned);
        }

        // Takes both integer kinds, since the writer sends 0 or more in unsigned forms. The upper
        // limit is compared as unsigned 64-bit, so a huge unsigned value cannot turn negative and
        // slip through: for short, 32767 passes and 32768 throws.
        template <class T>
        T ToSigned(const Item& item)
        {
            if (item.m_kind == Item::PositiveInteger &&
                item.m_unsigned <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            {
                return static_cast<T>(item.m_unsigned);
            }
            if (item.m_kind == Item::NegativeInteger && item.m_signed >= std::numeric_limits<T>::min())
            {
                return static_cast<T>(item.m_signed);
            }
            throw msgpack::type_error();
        }

        // Integers are refused, even those a double could hold exactly. PackFloatTo and
        // PackDoubleTo therefore have to write a float item for whole numbers too.
        double ToFloat(const Item& item)
        {
            if (item.m_kind != Item::Float)
            {
                throw msgpack::type_error();
            }
            return item.m_float;
        }
    }  // namespace

    // ---- writing

    MsgPackSerializer::MsgPackSerializer(Utils::ByteArray& out) : m_out(out)
    {
        // Starts behind the bytes the array already holds, so writing appends. A null array has no
        // block to ask about, and the members keep their initial values.
        if (!m_out.IsNull())
        {
            m_size = m_out.Size();
            m_capacity = m_out.Capacity();
            m_data = m_out.GetData();
        }
    }

    MsgPackSerializer::~MsgPackSerializer()
    {
        Flush();
    }

    // The count of written bytes is kept in m_size, and the array learns of it here. Until Flush
    // or the destructor has run, the size of the array may lag behind what was written. With no
    // block there is nothing to report, so a null array stays null.
    void MsgPackSerializer::Flush()
    {
        if (m_data != nullptr && m_out.Size() != m_size)
        {
            m_out.Resize(m_size);
        }
    }

    // Makes room for n more bytes in one exact step; writes that stay within n then need no
    // further growth. The size never exceeds the capacity, so the subtraction cannot wrap.
    void MsgPackSerializer::Reserve(std::size_t n)
    {
        if (m_capacity - m_size < n)
        {
            GrowTo(n, true);
        }
    }

    void MsgPackSerializer::Grow(std::size_t n)
    {
        GrowTo(n, false);
    }

    void MsgPackSerializer::GrowTo(std::size_t n, bool exact)
    {
        const std::size_t c_minCapacity = 256;
        const std::size_t maxCapacity = Utils::ByteArray::ByteArrayData::c_maxCapacity;
        // Comparing with the room left avoids forming m_size + n, which could overflow for a huge
        // n.
        if (n > maxCapacity - m_size)
        {
            throw std::bad_alloc();
        }
        // With 200 bytes in a block of 256 and 100 more to come, the exact target is 300. The
        // other mode at first gets 300 as well, and the doubling below raises it to 512, so that
        // many small writes do not copy the content each time.
        std::size_t target = exact ? m_size + n : std::max(m_size + n, c_minCapacity);
        // Above half the limit the capacity is no longer doubled, as that would pass the limit;
        // the target is then what is needed now.
        if (!exact && m_capacity <= maxCapacity / 2)
        {
            target = std::max(target, m_capacity * 2);
        }
        Utils::ByteArray grown(target);
        if (m_size > 0)
        {
            // The bytes must be copied before m_out is replaced, because m_data points into the
            // old block. Afterwards m_data and m_capacity have to be renewed together, or later
            // writes would go to the old place.
            grown.Append(m_data, m_size, false);
        }
        m_out = std::move(grown);
        m_data = m_out.GetData();
        m_capacity = target;
    }

    void MsgPackSerializer::PackUnsigned(std::uint64_t value)
    {
        PackUnsignedTo(*this, value);
    }

    void MsgPackSerializer::PackSigned(std::int64_t value)
    {
        PackSignedTo(*this, value);
    }

    void MsgPackSerializer::PackFloat(float value)
    {
        PackFloatTo(*this, value);
    }

    void MsgPackSerializer::PackDouble(double value)
    {
        PackDoubleTo(*this, value);
    }

    MsgPackSerializer& MsgPackSerializer::Put(const Platform::byte* data, std::size_t n)
    {
        PutTo(*this, data, n);
        return *this;
    }

    namespace
    {
        // bool and the integers: their code, then the value in its smallest form (bool as 0 or 1).
        template <class TSink, class T>
        void WriteRule(TSink& s, const T* value)
        {
            // The overloads below take the other value types because their pointer types match
            // more closely. A type that has neither an overload nor an integral form stops here at
            // compile time.
            static_assert(std::is_integral<T>::value, "no writing rule for this type");
            PackCode(s, FieldType::GetTypeEnumValue<T>());
            if (std::is_signed<T>::value)
            {
                s.PackSigned(static_cast<std::int64_t>(*value));
            }
            else
            {
                s.PackUnsigned(static_cast<std::uint64_t>(*value));
            }
        }

        template <class TSink>
        void WriteRule(TSink& s, const float* value)
        {
            PackCode(s, FieldType::tFloat);
            s.PackFloat(*value);
        }

        template <class TSink>
        void WriteRule(TSink& s, const double* value)
        {
            PackCode(s, FieldType::tDouble);
            s.PackDouble(*value);
        }

        template <class TSink>
        void WriteRule(TSink& s, const std::string* value)
        {
            PackCode(s, FieldType::tString);
            s.Put(reinterpret_cast<const Platform::byte*>(value->data()), value->size());
        }

        template <class TSink>
        void WriteRule(TSink& s, const std::wstring* value)
        {
            PackCode(s, FieldType::tWString);
            // The count stands before the units, so the text is walked twice. Both loops must use
            // the same test for a pair, or the count would disagree with what follows. The letter
            // a and U+1F600 together count as three units.
            std::size_t units = 0;
            for (const wchar_t c : *value)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(c);
                units += (cp > 0xFFFF && cp <= 0x10FFFF) ? 2 : 1;
            }
            s.PackUnsigned(CheckedLength(units));
            for (const wchar_t c : *value)
            {
                const std::uint32_t cp = static_cast<std::uint32_t>(c);
                if (cp > 0xFFFF && cp <= 0x10FFFF)
                {
                    // Splits the 20 bits above 10000 into two halves of ten. For U+1F600 v is
                    // F600, which gives D83D and DE00.
                    const std::uint32_t v = cp - 0x10000;
                    s.PackUnsigned(0xD800 + (v >> 10));
                    s.PackUnsigned(0xDC00 + (v & 0x3FF));
                }
                else
                {
                    // Values outside Unicode keep their low 16 bits.
                    s.PackUnsigned(cp & 0xFFFF);
                }
            }
        }

        template <class TSink>
        void WriteRule(TSink& s, const Utils::ByteArray* value)
        {
            PackCode(s, FieldType::tByteArray);
            const std::size_t n = value->Size();
            // The length is written twice, as an integer here and again in the header of the raw
            // item; three bytes become the code, 03, A3 and the bytes. For an empty array the raw
            // item is left out, and the reader returns on a zero count without looking for one.
            s.PackUnsigned(CheckedLength(n));
            if (n > 0)
            {
                s.Put(value->GetConstData(), n);
            }
        }

        template <class TSink>
        void WriteRule(TSink& s, const EnumValue* value)
        {
            PackCode(s, FieldType::tEnumValue);
            s.PackSigned(value->m_value);
        }

        template <class TSink>
        void WriteRule(TSink& s, const SmartEnum* value)
        {
            PackCode(s, FieldType::tSmartEnum);
            s.PackSigned(value->CastToInt());
        }

        // Writes just the head of the array; the items are the walk's work and must follow at
        // once, exactly count of them.
        template <class TSink>
        void WriteVectorRule(TSink& s, std::size_t count)
        {
            PackCode(s, FieldType::tVector);
            s.PackUnsigned(CheckedLength(count));
        }

        // Writes a body into a buffer on the stack, with the bytes of long raw items left where they
        // are (the object does not change during the call) and only counted once the buffer is full:
        // a body that fits is then copied to the output once, a larger one is known to its exact size.
        class MsgPackScratchWriter
        {
        public:
            void Write(const void* data, std::size_t n)
            {
                // Once a write has not fitted, nothing more is stored: the fill has passed the capacity.
                if (m_fill <= c_capacity && n <= c_capacity - m_fill)
                {
                    std::memcpy(m_buffer + m_fill, data, n);
                }
                // Both counters advance even when nothing was stored. With 2000 bytes held, a
                // write of 100 does not fit in 2048, and m_fill goes to 2100. That marks the body
                // as incomplete, while m_size goes on to the exact length for the second walk.
                m_fill += n;
                m_size += n;
            }

            void PackUnsigned(std::uint64_t value) { PackUnsignedTo(*this, value); }
            void PackSigned(std::int64_t value) { PackSignedTo(*this, value); }
            void PackFloat(float value) { PackFloatTo(*this, value); }
            void PackDouble(double value) { PackDoubleTo(*this, value); }

            // Short items, and long ones once the places are used up, are copied into the buffer.
            // Otherwise just the header is stored and the content is remembered by address. For
            // 200 bytes the buffer gains the three header bytes and the size grows by 203.
            MsgPackScratchWriter& Put(const Platform::byte* data, std::size_t n)
            {
                if (n < c_minReference || m_references == c_maxReferences)
                {
                    PutTo(*this, data, n);
                    return *this;
                }
                const std::uint32_t length = CheckedLength(n);
                SinkStream<MsgPackScratchWriter> stream(*this);
                msgpack::packer<SinkStream<MsgPackScratchWriter>>(stream).pack_v4raw(length);
                // Must come after the header is written: m_fill then marks the spot right behind
                // it, where CopyTo has to insert the bytes.
                m_refs[m_references++] = Reference{m_fill, data, n};
                m_size += n;
                return *this;
            }

            void Flush() {}

            // The whole body is held (in the buffer and the references).
            bool Complete() const { return m_fill <= c_capacity; }
            // The body's length, also when it was not held.
            std::size_t Size() const { return m_size; }

            // Writes the held body to out, as one exact-growth append would.
            void CopyTo(Utils::ByteArray& out) const
            {
                if (m_references == 0)
                {
                    out.Append(m_buffer, m_fill, true);
                    return;
                }
                MsgPackSerializer serializer(out);
                // Room for the whole body is made at once, so the writes below do not grow the
                // block again. The serializer's destructor then gives the array its new size.
                serializer.Reserve(m_size);
                std::size_t done = 0;
                for (std::size_t i = 0; i < m_references; ++i)
                {
                    const Reference& ref = m_refs[i];
                    // The references lie in rising order of m_at, as m_fill never shrinks. With
                    // ten bytes in the buffer and one 200-byte reference at 6, the output is bytes
                    // 0 to 5, the 200 bytes, then bytes 6 to 9, 210 in all.
                    serializer.Write(m_buffer + done, ref.m_at - done);
                    serializer.Write(ref.m_data, ref.m_size);
                    done = ref.m_at;
                }
                serializer.Write(m_buffer + done, m_fill - done);
            }

        private:
            static constexpr std::size_t c_capacity = 2048;
            // Raw items from this length on are referred to, not copied, ...
            static constexpr std::size_t c_minReference = 128;
            // ... as long as there are places for them.
            static constexpr std::size_t c_maxReferences = 8;

            struct Reference
            {
                std::size_t m_at;  // where in the buffer the bytes belong
                const Platform::byte* m_data;
                std::size_t m_size;
            };

            // Counts what was meant for the buffer, while m_size also includes the referenced
            // bytes. That is why a body with a very long raw item can still be complete.
            std::size_t m_fill = 0;
            std::size_t m_size = 0;
            std::size_t m_references = 0;
            Reference m_refs[c_maxReferences];
            // Left uninitialized; the first m_fill bytes are meaningful, and only while the body
            // is complete. The same holds for m_refs up to m_references.
            Platform::byte m_buffer[c_capacity];
        };
    }  // namespace

    // Passes to the same rules as the protocol of MsgPackSerializer, so both walks produce the
    // same bytes. Serialize depends on this when it reserves room for the second walk by the size
    // counted in the first.
    template <>
    struct SerializationProtocol<MsgPackScratchWriter>
    {
        template <class T>
        static void Serialize(MsgPackScratchWriter& s, const T* value)
        {
            WriteRule(s, value);
        }

        static void SerializeVector(MsgPackScratchWriter& s, std::size_t count) { WriteVectorRule(s, count); }
    };

#define OX_META_WRITE(T)                                                                        \
    void SerializationProtocol<MsgPackSerializer>::Serialize(MsgPackSerializer& s, const T* value) \
    {                                                                                           \
        WriteRule(s, value);                                                                    \
    }

    // Each line defines one overload for the output serializer. A new value type needs a line here
    // and, unless it is an integer, a writing rule of its own, plus a matching Deserialize.
    OX_META_WRITE(bool)
    OX_META_WRITE(unsigned char)
    OX_META_WRITE(short)
    OX_META_WRITE(int)
    OX_META_WRITE(long)
    OX_META_WRITE(unsigned short)
    OX_META_WRITE(unsigned int)
    OX_META_WRITE(unsigned long)
    OX_META_WRITE(float)
    OX_META_WRITE(double)
    OX_META_WRITE(std::string)
    OX_META_WRITE(std::wstring)
    OX_META_WRITE(Utils::ByteArray)
    OX_META_WRITE(EnumValue)
    OX_META_WRITE(SmartEnum)

#undef OX_META_WRITE

    void SerializationProtocol<MsgPackSerializer>::SerializeVector(MsgPackSerializer& s, std::size_t count)
    {
        WriteVectorRule(s, count);
    }

    // Appends the body to what out already holds. Because long raw items are only referred to, an
    // object with one big byte array and a few small fields usually needs a single walk; the
    // second happens when the bytes kept in the buffer pass its capacity.
    void OxMetaMsgpackSerializer::Serialize(const ObjectBase& obj, Utils::ByteArray& out)
    {
        // The walk only reads the object.
        ObjectBase* const target = const_cast<ObjectBase*>(&obj);
        MsgPackScratchWriter scratch;
        {
            OxSerializer<MsgPackScratchWriter> front(scratch);
            OxMetaSerializationProcessor<OxSerializer<MsgPackScratchWriter>> processor(front);
            DispatchMeta(target, processor, true);
        }
        // Either way the array ends as an exact-growth append leaves it: the body in the spare room
        // behind its bytes when it fits there, else in one block of exactly the needed size.
        if (scratch.Complete())
        {
            // An object that writes no bytes leaves the array untouched.
            if (scratch.Size() > 0)
            {
                scratch.CopyTo(out);
            }
            return;
        }
        MsgPackSerializer serializer(out);
        // The size is exact because the first walk went on counting after its buffer was full, so
        // the second walk fills one block without growing it.
        serializer.Reserve(scratch.Size());
        OxSerializer<MsgPackSerializer> front(serializer);
        OxMetaSerializationProcessor<OxSerializer<MsgPackSerializer>> processor(front);
        DispatchMeta(target, processor, true);
    }

    // ---- reading

    namespace
    {
        // Moves the caller's position past the item when it is complete. The name serves only the
        // error text; callers mostly pass typeid names, whose spelling depends on the compiler.
        Item Next(const Platform::byte*& pos, const Platform::byte* end, const char* typeName)
        {
            Item item;
            if (!ParseItem(pos, end, item))
            {
                ThrowNotEnough(typeName);
            }
            return item;
        }
    }  // namespace

    // m_end is computed from m_pos, so the class has to declare m_pos first. The deserializer
    // keeps pointers into the array and not a copy, so the array must outlive it and stay
    // unchanged.
    MsgPackDeserializer::MsgPackDeserializer(const Utils::ByteArray& in)
        : m_pos(in.IsNull() ? nullptr : in.GetConstData()), m_end(m_pos + in.Size())
    {
    }

// The value is assigned after parsing and range check have both succeeded, so a failed read leaves
// it as it was. The position has moved past the item by then if the conversion was what failed.
#define OX_META_READ_UNSIGNED(T)                                                  \
    MsgPackDeserializer& MsgPackDeserializer::operator>>(T& value)                \
    {                                                                             \
        value = ToUnsigned<T>(Next(m_pos, m_end, typeid(T).name()));       \
        return *this;                                                             \
    }
#define OX_META_READ_SIGNED(T)                                                    \
    MsgPackDeserializer& MsgPackDeserializer::operator>>(T& value)                \
    {                                                                             \
        value = ToSigned<T>(Next(m_pos, m_end, typeid(T).name()));         \
        return *this;                                                             \
    }

    OX_META_READ_UNSIGNED(unsigned char)
    OX_META_READ_UNSIGNED(unsigned short)
    OX_META_READ_UNSIGNED(unsigned int)
    OX_META_READ_UNSIGNED(unsigned long)
    OX_META_READ_SIGNED(short)
    OX_META_READ_SIGNED(int)
    OX_META_READ_SIGNED(long)

#undef OX_META_READ_UNSIGNED
#undef OX_META_READ_SIGNED

    MsgPackDeserializer& MsgPackDeserializer::operator>>(float& value)
    {
        // A double item is accepted for a float field too and is narrowed here, which may lose
        // precision.
        value = static_cast<float>(ToFloat(Next(m_pos, m_end, typeid(float).name())));
        return *this;
    }

    MsgPackDeserializer& MsgPackDeserializer::operator>>(double& value)
    {
        value = ToFloat(Next(m_pos, m_end, typeid(double).name()));
        return *this;
    }

    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::string& value)
    {
        const Item item = Next(m_pos, m_end, typeid(std::string).name());
        if (item.m_kind != Item::Raw)
        {
            throw msgpack::type_error();
        }
        // Copies the bytes by length, so zero bytes inside the text survive and the string no
        // longer depends on the input.
        value.assign(reinterpret_cast<const char*>(item.m_raw), item.m_rawSize);
        return *this;
    }

    // The destination must have room for n bytes. The item has to be exactly that long, and this
    // is checked before the copy, so on a mismatch nothing is written to it.
    MsgPackDeserializer& MsgPackDeserializer::Get(Platform::byte* destination, std::size_t n)
    {
        const Item item = Next(m_pos, m_end, "raw bytes array");
        if (item.m_kind != Item::Raw)
        {
            throw msgpack::type_error();
        }
        if (item.m_rawSize != n)
        {
            ThrowNarrow("Wrong size");
        }
        if (n > 0)
        {
            std::memcpy(destination, item.m_raw, n);
        }
        return *this;
    }

    void ThrowTypeMismatch(int expected, int actual)
    {
        ThrowNarrow("Another type expected: expected: " + std::to_string(expected) + ", actual: " +
                    std::to_string(actual));
    }

    namespace
    {
        // Code items of the kinds whose code was historically read as a signed 32-bit integer.
        template <class T>
        void ReadCodeInt(MsgPackDeserializer& d)
        {
            // The wide type lets an odd code such as 300 reach TypeCheckup, where ReadCodeByte
            // would already fail with a type_error. The choice between the two thus decides which
            // exception a bad code causes.
            int code = 0;
            d >> code;
            TypeCheckup<T>(code);
        }

        // ... and of those read as an unsigned 8-bit integer.
        template <class T>
        void ReadCodeByte(MsgPackDeserializer& d)
        {
            unsigned char code = 0;
            d >> code;
            TypeCheckup<T>(code);
        }

        template <class T>
        void ReadIntField(MsgPackDeserializer& d, T* value)
        {
            ReadCodeInt<T>(d);
            d >> *value;
        }
    }  // namespace

    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, bool* value)
    {
        // The writer sends a bool as the integer 0 or 1, and the value is read as such: anything
        // from 1 to 255 is true. The msgpack booleans C2 and C3 are refused by the integer
        // conversion.
        ReadCodeByte<bool>(d);
        unsigned char v = 0;
        d >> v;
        *value = v != 0;
    }

// The value types whose code item is read as a signed 32-bit integer and whose value is one item.
#define OX_META_READ(T)                                                                   \
    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, T* value) \
    {                                                                                     \
        ReadIntField(d, value);                                                           \
    }

    OX_META_READ(unsigned char)
    OX_META_READ(short)
    OX_META_READ(int)
    OX_META_READ(long)
    OX_META_READ(unsigned short)
    OX_META_READ(unsigned int)
    OX_META_READ(unsigned long)
    OX_META_READ(float)
    OX_META_READ(double)
    OX_META_READ(std::string)

#undef OX_META_READ

    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, std::wstring* value)
    {
        ReadCodeByte<std::wstring>(d);
        // Counts UTF-16 units, not characters, so the finished text can be shorter than this
        // number.
        unsigned int count = 0;
        d >> count;
        std::wstring text;
        // Each unit takes at least one byte: never reserve more than the input can hold.
        text.reserve(std::min<std::size_t>(count, d.Left()));
        // The units are UTF-16, as the writer makes them: a high surrogate followed by a low one is
        // one character beyond U+FFFF (a wide character holds it whole). A lone surrogate stays as
        // it came.
        bool highPending = false;
        // A count larger than the input can supply ends with an exception from the read below. The
        // target is assigned only after the loop, so it keeps its old text in that case.
        for (unsigned int i = 0; i < count; ++i)
        {
            unsigned short unit = 0;
            d >> unit;
            if (highPending && unit >= 0xDC00 && unit <= 0xDFFF)
            {
                // Undoes the split made by the writer. For D83D and DE00 high is 3D, and 10000 +
                // F400 + 200 gives 1F600, which replaces the high surrogate stored on the previous
                // turn.
                const std::uint32_t high = static_cast<std::uint32_t>(text.back()) - 0xD800;
                text.back() = static_cast<wchar_t>(0x10000 + (high << 10) + (unit - 0xDC00u));
                // The pair is used up; without this reset, a second low surrogate would be joined
                // to the finished character.
                highPending = false;
                continue;
            }
            text.push_back(static_cast<wchar_t>(unit));
            highPending = unit >= 0xD800 && unit <= 0xDBFF;
        }
        *value = std::move(text);
    }

    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, Utils::ByteArray* value)
    {
        ReadCodeByte<Utils::ByteArray>(d);
        unsigned int n = 0;
        d >> n;
        // The writer puts no raw item behind a zero length, so reading one here would swallow the
        // next field.
        if (n == 0)
        {
            *value = Utils::ByteArray();
            return;
        }
        // The raw item is checked in place before its block is made, so a length the input cannot
        // hold allocates nothing. A failed read leaves the target empty.
        const std::size_t left = d.Left();
        Item item;
        // Parses directly instead of calling Get, which would need a destination of n bytes before
        // the item is known to be there.
        const bool complete = ParseItem(d.m_pos, d.m_end, item);
        if (!complete || item.m_kind != Item::Raw || item.m_rawSize != n)
        {
            *value = n < left ? Utils::ByteArray(n) : Utils::ByteArray();
            // Must be asked first: when the input ends early, the item may already be marked as
            // Raw with its size although its bytes are missing.
            if (!complete)
            {
                ThrowNotEnough("raw bytes array");
            }
            if (item.m_kind != Item::Raw)
            {
                throw msgpack::type_error();
            }
            ThrowNarrow("Wrong size");
        }
        *value = Utils::ByteArray(item.m_raw, n);
    }

    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, EnumValue* value)
    {
        ReadCodeByte<EnumValue>(d);
        int v = 0;
        d >> v;
        value->m_value = v;
    }

    void SerializationProtocol<MsgPackDeserializer>::Deserialize(MsgPackDeserializer& d, SmartEnum* value)
    {
        ReadCodeByte<SmartEnum>(d);
        int v = 0;
        d >> v;
        value->FromInt(EnumValue(v), true);
    }

    namespace
    {
        // Declared ahead because the two overloads call each other: an object asks for its fields,
        // and a field of object type asks for its object.
        std::size_t SmallestItemSize(const FieldType& type);

        std::size_t SmallestItemSize(const Info& info)
        {
            // The fields of the base class are part of the body too, so the whole chain of bases
            // is added up. An object with an int and a float field needs at least 2 + 6 = 8 bytes.
            std::size_t size = info.m_base ? SmallestItemSize(*info.m_base) : 0;
            for (const Field& field : info.m_fields)
            {
                size += SmallestItemSize(field.m_type);
            }
            return size;
        }

        // The fewest bytes an item of the kind takes in a body: a one-byte code item and the
        // shortest value the reader accepts (one byte for an integer, a count or an empty text, five
        // for a float), or for an object the sum of its fields, which follow inline. An array field
        // is its code and count, whatever its items, so the recursion ends.
        std::size_t SmallestItemSize(const FieldType& type)
        {
            switch (type.m_type)
            {
            case FieldType::tFloat:
            case FieldType::tDouble:
                // This holds for a double as well, since the reader also accepts the five-byte
                // float item for it. Counting the nine bytes of a double item would refuse arrays
                // that can be read.
                return 6;
            case FieldType::tComplexType:
                return type.m_complexType ? SmallestItemSize(*type.m_complexType) : 0;
            default:
                return 2;
            }
        }
    }  // namespace

    std::size_t SerializationProtocol<MsgPackDeserializer>::DeserializeVector(MsgPackDeserializer& d, IArray& arr,
                                                                              const FieldType& itemType)
    {
        ReadCodeByte<IArray>(d);
        unsigned int count = 0;
        d >> count;
        // A count whose items cannot fit the bytes left can only come from a damaged body. Objects
        // without fields take no bytes; they are still held to one each, so their number stays
        // bounded by the body.
        const std::size_t itemSize = std::max<std::size_t>(1, SmallestItemSize(itemType));
        // Dividing the bytes left avoids the overflow that count * itemSize could have. With 20
        // bytes left and items of at least 2, a count of 10 passes and 11 is refused.
        if (count > d.Left() / itemSize)
        {
            ThrowNarrow("Not enough byte to deserialize array of " + std::to_string(count) + " items");
        }
        // Even a count that fits may claim items far larger in memory than in the body (a device is
        // four bytes here and a hundred in memory): nothing is made ahead, the walk adds each item as
        // it is read.
        if (arr.Size() > count)
        {
            // An array that held more items than were sent is cut to the count, so no old items
            // remain at its end: five items and a count of 3 leave three. A shorter one is not
            // extended here.
            arr.Resize(count);
        }
        return count;
    }

    // The body must hold exactly one object and nothing else. Fields are filled as the walk
    // reaches them and nothing is rolled back here, so after an exception obj may be partly
    // overwritten.
    void OxMetaMsgpackSerializer::DeserializeObject(ObjectBase& obj, const Utils::ByteArray& body)
    {
        MsgPackDeserializer deserializer(body);
        OxDeserializer<MsgPackDeserializer> front(deserializer);
        OxMetaSerializationProcessor<OxDeserializer<MsgPackDeserializer>> processor(front);
        DispatchMeta(&obj, processor, true);
        // The walk stops when the object has no more fields, whether or not the input is used up.
        // Bytes left over suggest that writer and reader disagree about the fields, so they count
        // as an error even though the values read so far were accepted.
        const std::size_t left = deserializer.Left();
        if (left > 0)
        {
            ThrowNarrow("After deserialization " + std::to_string(left) +
                        " bytes left unused. Possibly wrong input data.");
        }
    }
}  // namespace OxMeta
