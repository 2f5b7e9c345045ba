/*
 * Supplies small reflected classes for tests to clear, print and walk, and two helpers that turn
 * hex text into bytes and back. Each class describes itself in MakeMetaInfo, which makes an Info
 * for this and adds its fields, if it has any. The default constructors of the classes with fields
 * call Clear, so a new object starts with empty values. They call it themselves because a virtual
 * call made in a base constructor would not reach their MakeMetaInfo.
 */
#pragma once

// Reflected types and byte helpers shared by the reflection tests.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "Utils/ByteArray.h"

namespace OxMetaTest
{
    OX_SMART_ENUM(Colour, Red, Green = 5, Blue);

    // One field of type T named "m_v".
    template <class T>
    class One : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        One() { Clear(); }
        // Keeps v as given, without a Clear. It also serves types whose Clear throws, such as an
        // enum with no entry for 0.
        explicit One(const T& v) : m_v(v) {}

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_v", &m_v);
            return info;
        }

        T m_v{};
    };

    class Empty : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // An info with no fields: a walk over it gives the root's begin and end and nothing
        // between.
        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override { return boost::make_shared<OxMeta::Info>(this); }
    };

    class Inner : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        Inner() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_x", &m_x);
            return info;
        }

        std::string m_x;
    };

    // Every field kind, registered in an order that differs from the declaration order.
    class AllKinds : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // The plain members have no initializers, so before this call their values are
        // indeterminate.
        AllKinds() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // Tests refer to fields by their place in this list, from 0 for m_b to 17 for
            // m_inners; a new field in the middle shifts the later ones.
            info->Add("m_b", &m_b);
            info->Add("m_u8", &m_u8);
            info->Add("m_i16", &m_i16);
            info->Add("m_i32", &m_i32);
            info->Add("m_i64", &m_i64);
            info->Add("m_u16", &m_u16);
            info->Add("m_u32", &m_u32);
            info->Add("m_u64", &m_u64);
            info->Add("m_f", &m_f);
            info->Add("m_d", &m_d);
            info->Add("m_s", &m_s);
            info->Add("m_w", &m_w);
            info->Add("m_bytes", &m_bytes);
            info->Add("m_ev", &m_ev);
            info->Add("m_colour", &m_colour);
            info->Add("m_ints", &m_ints);
            info->Add("m_inner", &m_inner);
            info->Add("m_inners", &m_inners);
            return info;
        }

        // Declared in the reverse of the registration order, so offsets fall as the field index
        // rises; a test compares the first and last offsets.
        std::vector<Inner> m_inners;
        Inner m_inner;
        std::vector<int> m_ints;
        Colour m_colour;
        OxMeta::EnumValue m_ev;
        Utils::ByteArray m_bytes;
        std::wstring m_w;
        std::string m_s;
        double m_d;
        float m_f;
        unsigned long m_u64;
        unsigned int m_u32;
        unsigned short m_u16;
        long m_i64;
        int m_i32;
        short m_i16;
        unsigned char m_u8;
        bool m_b;
    };

    // "01 ab" -> bytes; an empty text gives a null array.
    inline Utils::ByteArray FromHex(const std::string& hex)
    {
        Utils::ByteArray result;
        std::string digits;
        for (const char c : hex)
        {
            // Blanks are dropped before pairing, so their places don't matter: "0 1ab" also gives
            // 01 ab.
            if (c != ' ')
            {
                digits.push_back(c);
            }
        }
        // i + 1 stays below the size, so a last single digit is left out: "01 a" gives the one
        // byte 01.
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        {
            const Platform::byte b = static_cast<Platform::byte>(std::stoul(digits.substr(i, 2), nullptr, 16));
            result.Append(&b, 1, true);
        }
        return result;
    }

    // Bytes from `offset` on as upper-case hex pairs separated by blanks.
    inline std::string ToHex(const Utils::ByteArray& bytes, std::size_t offset = 0)
    {
        static const char c_digits[] = "0123456789ABCDEF";
        std::string result;
        // An offset at or past the end gives an empty text.
        for (std::size_t i = offset; i < bytes.Size(); ++i)
        {
            if (!result.empty())
            {
                result.push_back(' ');
            }
            // High half first: 0x1F gives 1 from the shift and F from the mask.
            result.push_back(c_digits[bytes[i] >> 4]);
            result.push_back(c_digits[bytes[i] & 0x0F]);
        }
        return result;
    }
}  // namespace OxMetaTest
