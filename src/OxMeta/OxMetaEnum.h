#pragma once

// Smart enums: enumerations that know their names.
//
// A smart enum is a small value object holding the position of its current entry in a static table
// of names and integers. It converts to and from its name and its integer, and the reflection layer
// treats it as a field kind of its own. The names are part of the system's vocabulary: they appear
// verbatim in logs, configuration values and JSON messages, so renaming an entry changes a format.
//
// Declaring one (at namespace or class scope, up to 64 entries):
//
//     OX_SMART_ENUM(TranspState, Disconnected, Connected, FatalError);
//
//     TranspState s;                        // the first entry, Disconnected
//     s = TranspState::Connected;           // named constants are the nested enumeration `Value`
//     TranspState t(2);                     // by integer; an unknown one throws ConvertionException
//     s.ToString();                         // "Connected"
//     s.FromString(text, false);            // false (entry unchanged) when text names no entry
//     s == t; s < t;                        // by integer value, also against a named constant
//     LexicalCast<std::string>(s);          // "Connected"; LexicalCast<TranspState>("FatalError")
//
// Entries are numbered 0, 1, 2... unless given a value ("A = 4"); nothing here relies on index and
// value being equal. The first entry of equal values wins on lookup by integer.
//
// Thread-safety: a smart enum is a plain value; the tables are immutable after their first use and
// may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/ComparableT.h"
#include "Utils/LexicalCastEnumNames.h"

namespace OxMeta
{
    // The integer of a plain enumeration as the reflection layer carries it, and the argument of
    // SmartEnum::FromInt.
    struct EnumValue
    {
        EnumValue(std::int32_t value = 0) : m_value(value) {}

        std::int32_t m_value;
    };

    // The immutable table of one smart enum type: m_count names and values in declaration order.
    struct EnumRawInfo
    {
        const char* const* m_names;
        const std::int32_t* m_values;
        std::size_t m_count;

        bool IsValidIndex(std::size_t index) const { return index < m_count; }
    };

    // Base of every smart enum type. The current entry is only ever set through SetValueIndex, which
    // asserts the index, so a constructed smart enum always holds a valid entry.
    class SmartEnum
    {
    public:
        // An integer or a name that is not in the table.
        class ConvertionException : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        virtual void SetValueIndex(std::size_t val) = 0;
        virtual std::size_t GetValueIndex() const = 0;
        virtual ~SmartEnum() = default;
        virtual const EnumRawInfo& GetRawInfo() const = 0;

        // Makes the first entry whose value is `value` current and returns true. With no such entry:
        // false and the entry unchanged, or ConvertionException "Enum (<mangled type>) value <n> is
        // not valid." when throwOnFailure is set.
        bool FromInt(const EnumValue& value, bool throwOnFailure);

        // Makes the entry named exactly `name` (case and blanks count) current and returns true. With
        // no such entry: false and the entry unchanged, or ConvertionException "Enum (<mangled type>)
        // does not have value of <name>" when throwOnFailure is set.
        bool FromString(const std::string& name, bool throwOnFailure);

        // The current entry's name.
        std::string ToString() const;

        // The current entry's integer value (not its index).
        int CastToInt() const;

    protected:
        SmartEnum() = default;
        SmartEnum(const SmartEnum&) = default;
        SmartEnum& operator=(const SmartEnum&) = default;
    };

    // Every name of the type of `value`, in table order, whatever its current entry.
    std::vector<std::string> SmartEnumValues(const SmartEnum& value);

    // Writes the current entry's name.
    template <class TChar, class TTraits>
    std::basic_ostream<TChar, TTraits>& operator<<(std::basic_ostream<TChar, TTraits>& stream, const SmartEnum& value)
    {
        const std::string name = value.ToString();
        return stream << std::basic_string<TChar, TTraits>(name.begin(), name.end());
    }

    // Reads one word and sets the entry of that name; a word that names no entry sets failbit and
    // leaves the entry unchanged.
    template <class TChar, class TTraits>
    std::basic_istream<TChar, TTraits>& operator>>(std::basic_istream<TChar, TTraits>& stream, SmartEnum& value)
    {
        std::basic_string<TChar, TTraits> word;
        if (!(stream >> word))
        {
            return stream;
        }
        std::string name;
        for (const TChar c : word)
        {
            // Names are ASCII identifiers; anything else cannot match one.
            if (c < 0 || c > 127)
            {
                stream.setstate(std::ios_base::failbit);
                return stream;
            }
            name.push_back(static_cast<char>(c));
        }
        if (!value.FromString(name, false))
        {
            stream.setstate(std::ios_base::failbit);
        }
        return stream;
    }

    namespace details
    {
        // Turns one declared entry ("A" or "A = 4") into its integer: the cast takes the enumerator,
        // the assignment of the initialiser is swallowed.
        struct EnumValueEater
        {
            template <class TEnum>
            explicit EnumValueEater(TEnum value) : m_value(static_cast<std::int32_t>(value))
            {
            }

            template <class T>
            EnumValueEater& operator=(const T&)
            {
                return *this;
            }

            std::int32_t m_value;
        };

        // The names of a table, cut from the declared entries ("A = 4" gives "A").
        class EnumNameTable
        {
        public:
            EnumNameTable(const char* const* declared, std::size_t count);
            EnumNameTable(const EnumNameTable&) = delete;
            EnumNameTable& operator=(const EnumNameTable&) = delete;

            const char* const* Names() const { return m_names.data(); }

        private:
            std::vector<std::string> m_cut;
            std::vector<const char*> m_names;
        };

        // Never defined or called: the argument of the look-up that finds a smart enum type from its
        // named-constant enumeration (see LexCastHelpers::EnumNames below).
        struct NotASmartEnum
        {
        };
    }  // namespace details
}  // namespace OxMeta

// clang-format off
// OX_SMART_ENUM_MAP(m, a, b, ...) expands to m(a), m(b), ... for up to 64 arguments.
#define OX_SMART_ENUM_COUNT(...) OX_SMART_ENUM_COUNT_I(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
#define OX_SMART_ENUM_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, N, ...) N
#define OX_SMART_ENUM_CAT(a, b) OX_SMART_ENUM_CAT_I(a, b)
#define OX_SMART_ENUM_CAT_I(a, b) a##b
#define OX_SMART_ENUM_MAP(m, ...) OX_SMART_ENUM_CAT(OX_SMART_ENUM_MAP_, OX_SMART_ENUM_COUNT(__VA_ARGS__))(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_1(m, x) m(x)
#define OX_SMART_ENUM_MAP_2(m, x, ...) m(x), OX_SMART_ENUM_MAP_1(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_3(m, x, ...) m(x), OX_SMART_ENUM_MAP_2(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_4(m, x, ...) m(x), OX_SMART_ENUM_MAP_3(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_5(m, x, ...) m(x), OX_SMART_ENUM_MAP_4(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_6(m, x, ...) m(x), OX_SMART_ENUM_MAP_5(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_7(m, x, ...) m(x), OX_SMART_ENUM_MAP_6(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_8(m, x, ...) m(x), OX_SMART_ENUM_MAP_7(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_9(m, x, ...) m(x), OX_SMART_ENUM_MAP_8(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_10(m, x, ...) m(x), OX_SMART_ENUM_MAP_9(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_11(m, x, ...) m(x), OX_SMART_ENUM_MAP_10(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_12(m, x, ...) m(x), OX_SMART_ENUM_MAP_11(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_13(m, x, ...) m(x), OX_SMART_ENUM_MAP_12(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_14(m, x, ...) m(x), OX_SMART_ENUM_MAP_13(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_15(m, x, ...) m(x), OX_SMART_ENUM_MAP_14(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_16(m, x, ...) m(x), OX_SMART_ENUM_MAP_15(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_17(m, x, ...) m(x), OX_SMART_ENUM_MAP_16(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_18(m, x, ...) m(x), OX_SMART_ENUM_MAP_17(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_19(m, x, ...) m(x), OX_SMART_ENUM_MAP_18(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_20(m, x, ...) m(x), OX_SMART_ENUM_MAP_19(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_21(m, x, ...) m(x), OX_SMART_ENUM_MAP_20(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_22(m, x, ...) m(x), OX_SMART_ENUM_MAP_21(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_23(m, x, ...) m(x), OX_SMART_ENUM_MAP_22(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_24(m, x, ...) m(x), OX_SMART_ENUM_MAP_23(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_25(m, x, ...) m(x), OX_SMART_ENUM_MAP_24(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_26(m, x, ...) m(x), OX_SMART_ENUM_MAP_25(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_27(m, x, ...) m(x), OX_SMART_ENUM_MAP_26(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_28(m, x, ...) m(x), OX_SMART_ENUM_MAP_27(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_29(m, x, ...) m(x), OX_SMART_ENUM_MAP_28(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_30(m, x, ...) m(x), OX_SMART_ENUM_MAP_29(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_31(m, x, ...) m(x), OX_SMART_ENUM_MAP_30(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_32(m, x, ...) m(x), OX_SMART_ENUM_MAP_31(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_33(m, x, ...) m(x), OX_SMART_ENUM_MAP_32(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_34(m, x, ...) m(x), OX_SMART_ENUM_MAP_33(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_35(m, x, ...) m(x), OX_SMART_ENUM_MAP_34(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_36(m, x, ...) m(x), OX_SMART_ENUM_MAP_35(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_37(m, x, ...) m(x), OX_SMART_ENUM_MAP_36(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_38(m, x, ...) m(x), OX_SMART_ENUM_MAP_37(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_39(m, x, ...) m(x), OX_SMART_ENUM_MAP_38(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_40(m, x, ...) m(x), OX_SMART_ENUM_MAP_39(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_41(m, x, ...) m(x), OX_SMART_ENUM_MAP_40(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_42(m, x, ...) m(x), OX_SMART_ENUM_MAP_41(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_43(m, x, ...) m(x), OX_SMART_ENUM_MAP_42(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_44(m, x, ...) m(x), OX_SMART_ENUM_MAP_43(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_45(m, x, ...) m(x), OX_SMART_ENUM_MAP_44(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_46(m, x, ...) m(x), OX_SMART_ENUM_MAP_45(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_47(m, x, ...) m(x), OX_SMART_ENUM_MAP_46(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_48(m, x, ...) m(x), OX_SMART_ENUM_MAP_47(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_49(m, x, ...) m(x), OX_SMART_ENUM_MAP_48(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_50(m, x, ...) m(x), OX_SMART_ENUM_MAP_49(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_51(m, x, ...) m(x), OX_SMART_ENUM_MAP_50(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_52(m, x, ...) m(x), OX_SMART_ENUM_MAP_51(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_53(m, x, ...) m(x), OX_SMART_ENUM_MAP_52(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_54(m, x, ...) m(x), OX_SMART_ENUM_MAP_53(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_55(m, x, ...) m(x), OX_SMART_ENUM_MAP_54(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_56(m, x, ...) m(x), OX_SMART_ENUM_MAP_55(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_57(m, x, ...) m(x), OX_SMART_ENUM_MAP_56(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_58(m, x, ...) m(x), OX_SMART_ENUM_MAP_57(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_59(m, x, ...) m(x), OX_SMART_ENUM_MAP_58(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_60(m, x, ...) m(x), OX_SMART_ENUM_MAP_59(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_61(m, x, ...) m(x), OX_SMART_ENUM_MAP_60(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_62(m, x, ...) m(x), OX_SMART_ENUM_MAP_61(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_63(m, x, ...) m(x), OX_SMART_ENUM_MAP_62(m, __VA_ARGS__)
#define OX_SMART_ENUM_MAP_64(m, x, ...) m(x), OX_SMART_ENUM_MAP_63(m, __VA_ARGS__)
// clang-format on

#define OX_SMART_ENUM_VALUE_OF(entry) (((::OxMeta::details::EnumValueEater)entry).m_value)
#define OX_SMART_ENUM_NAME_OF(entry) #entry

// Declares the smart enum class TypeName with the given entries (see the top of this file).
#define OX_SMART_ENUM(TypeName, ...)                                                                      \
    class TypeName : public ::Utils::ComparableT<TypeName>, public ::OxMeta::SmartEnum                    \
    {                                                                                                     \
    public:                                                                                               \
        enum Value : ::std::int32_t                                                                       \
        {                                                                                                 \
            __VA_ARGS__                                                                                   \
        };                                                                                                \
                                                                                                          \
        TypeName() { FromInt(RawInfo().m_values[0], true); }                                              \
        TypeName(Value value) { FromInt(static_cast<::std::int32_t>(value), true); }                      \
        explicit TypeName(::std::int32_t value) { FromInt(value, true); }                                 \
                                                                                                          \
        static const ::OxMeta::EnumRawInfo& RawInfo()                                                     \
        {                                                                                                 \
            static const ::std::int32_t g_values[] = {OX_SMART_ENUM_MAP(OX_SMART_ENUM_VALUE_OF, __VA_ARGS__)}; \
            static const char* const g_declared[] = {OX_SMART_ENUM_MAP(OX_SMART_ENUM_NAME_OF, __VA_ARGS__)}; \
            static const ::OxMeta::details::EnumNameTable g_names(g_declared,                             \
                                                                 sizeof(g_values) / sizeof(g_values[0])); \
            static const ::OxMeta::EnumRawInfo g_info{g_names.Names(), g_values,                          \
                                                      sizeof(g_values) / sizeof(g_values[0])};            \
            return g_info;                                                                                \
        }                                                                                                 \
                                                                                                          \
        void SetValueIndex(::std::size_t val) override                                                    \
        {                                                                                                 \
            RUV_ASSERT(RawInfo().IsValidIndex(val));                                                      \
            m_valueIndex = val;                                                                           \
        }                                                                                                 \
        ::std::size_t GetValueIndex() const override { return m_valueIndex; }                             \
        const ::OxMeta::EnumRawInfo& GetRawInfo() const override { return RawInfo(); }                    \
                                                                                                          \
        friend TypeName OxMetaSmartEnumOf(Value);                                                         \
                                                                                                          \
    private:                                                                                              \
        ::std::size_t m_valueIndex = 0;                                                                   \
    }

namespace LexCastHelpers
{
    void OxMetaSmartEnumOf(OxMeta::details::NotASmartEnum);

    // LexicalCast between text and the named constants of a smart enum (TypeName::Value), from the
    // smart enum's own table. The smart enum object itself converts through its stream operators.
    template <class TEnum>
    struct EnumNames<TEnum, std::enable_if_t<std::is_base_of<
                                OxMeta::SmartEnum, decltype(OxMetaSmartEnumOf(std::declval<TEnum>()))>::value>>
    {
        static const std::vector<EnumNameItem<TEnum>>& Items()
        {
            static const std::vector<EnumNameItem<TEnum>> items = [] {
                const OxMeta::EnumRawInfo& info = decltype(OxMetaSmartEnumOf(std::declval<TEnum>()))::RawInfo();
                std::vector<EnumNameItem<TEnum>> result;
                for (std::size_t i = 0; i < info.m_count; ++i)
                {
                    result.push_back({static_cast<TEnum>(info.m_values[i]), info.m_names[i]});
                }
                return result;
            }();
            return items;
        }
    };
}  // namespace LexCastHelpers
