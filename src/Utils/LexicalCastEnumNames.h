#pragma once

// Names of enumerators for the lexical casts between enumerations and text.
//
// An enumeration becomes castable by specialising EnumNames for it, next to its declaration:
//
//     namespace LexCastHelpers
//     {
//         template <>
//         struct EnumNames<Net::Mode>
//         {
//             static constexpr EnumNameItem<Net::Mode> c_items[] = {{Net::Mode::Fast, "Fast"}, ...};
//             static const auto& Items() { return c_items; }
//         };
//     }
//
// Items() returns anything iterable whose elements have `value` (the enumerator) and `name` (a
// null-terminated ASCII text, the enumerator's name exactly as declared). The second template
// parameter lets a whole family of enumerations (for example generated ones) share one partial
// specialisation. Casting an enumeration without names does not compile.

namespace LexCastHelpers
{
    template <class TEnum>
    struct EnumNameItem
    {
        TEnum value;
        const char* name;
    };

    template <class TEnum, class TEnable = void>
    struct EnumNames;
}  // namespace LexCastHelpers
