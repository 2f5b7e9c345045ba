#pragma once

// Utils::Pfr::ToString prints a plain aggregate structure (no constructors, no base classes) as
// readable text for diagnostics and tests: structures in braces, vectors in brackets, each value
// converted by its type.
//
//     struct Sample { std::string name; std::vector<int> ids; int count; };
//     Utils::Pfr::ToString(Sample{"a", {1, 2}, 3}, {});   // L"{ 'a', [ 1, 2 ], 3 }"
//
// Options::mode 1 gives one element per line, indented by four blanks per level (every line ends
// with "\n", and a separator ", " keeps its blank before the line end). Supported fields: nested
// aggregates, std::vector, integers (not bool or characters), enumerations with lexical-cast names
// (LexicalCastEnumNames.h; a value without a name prints as empty text), std::string (from the
// locale encoding), std::wstring, double and float. Anything else does not compile. Aggregates of
// up to 15 fields are walked; C arrays, std::array and reference members are not supported.
//
// Stateless; any thread.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "Utils/LexicalCastV2.h"

namespace Utils
{
    namespace Pfr
    {
        struct Options
        {
            // 1: multi-line with indentation; anything else: one line.
            int mode = 0;
            // An fmt format specification without the braces for floating-point values, such as
            // ":.1f"; empty: the lexical cast's 17 significant digits.
            std::wstring doubleFormat;
        };

        // The state of one printing; it is the options as well.
        class Context : public Options
        {
        public:
            explicit Context(const Options& options) : Options(options) {}

            void ScopeBegin(wchar_t c);
            // last: this scope is the last element of the enclosing one (no ", " after it). In
            // multi-line mode a closing without an opening is a hard assertion.
            void ScopeEnd(wchar_t c, bool last);
            void ValueAdd(const std::wstring& text, bool last);

            const std::wstring& Text() const { return m_text; }

        private:
            void AppendIndent();
            bool MultiLine() const { return mode == 1; }

            std::wstring m_text;
            std::size_t m_indentLevel = 0;
        };

        namespace details
        {
            std::wstring Conv(const std::string& value, const Options& options);
            std::wstring Conv(const std::wstring& value, const Options& options);
            // A format specification that fmt rejects throws fmt::format_error.
            std::wstring Conv(double value, const Options& options);

            template <class T>
            struct IsVector : std::false_type
            {
            };
            template <class T, class TAlloc>
            struct IsVector<std::vector<T, TAlloc>> : std::true_type
            {
            };

            template <class T>
            constexpr bool c_isCharacter = std::is_same<T, char>::value || std::is_same<T, wchar_t>::value ||
                                           std::is_same<T, char16_t>::value ||
                                           std::is_same<T, char32_t>::value;

            template <class T>
            constexpr bool c_isInteger =
                std::is_integral<T>::value && !std::is_same<T, bool>::value && !c_isCharacter<T>;

            template <class T>
            constexpr bool c_isStruct = std::is_class<T>::value && std::is_aggregate<T>::value && !IsVector<T>::value;

            // Stands for any field in a trial aggregate initialisation; converting to an lvalue
            // reference keeps overload resolution of the fields' own constructors out of play.
            struct AnyField
            {
                std::size_t index;
                template <class T>
                operator T&() const&&;
            };

            template <class T, class TIndices, class = void>
            struct InitsFrom : std::false_type
            {
            };
            template <class T, std::size_t... I>
            struct InitsFrom<T, std::index_sequence<I...>, std::void_t<decltype(T{AnyField{I}...})>>
                : std::true_type
            {
            };

            constexpr std::size_t c_maxFields = 16;

            // The number of fields: the most initialisers that the aggregate accepts.
            template <class T, std::size_t N = c_maxFields>
            constexpr std::size_t FieldCount()
            {
                if constexpr (N == 0)
                {
                    return 0;
                }
                else if constexpr (InitsFrom<T, std::make_index_sequence<N>>::value)
                {
                    return N;
                }
                else
                {
                    return FieldCount<T, N - 1>();
                }
            }

            template <class T>
            void ToStringImpl(Context& ctx, const T& value, bool last);

            template <class... TFields>
            void WriteFields(Context& ctx, const TFields&... fields)
            {
                std::size_t left = sizeof...(TFields);
                (ToStringImpl(ctx, fields, --left == 0), ...);
            }

            // Hands every field of the aggregate, in declaration order, to WriteFields.
            template <class T>
            void WalkFields(Context& ctx, const T& v)
            {
                constexpr std::size_t n = FieldCount<T>();
                static_assert(n < c_maxFields, "aggregate with too many fields to print");
                // clang-format off
                if constexpr (n == 0) {}
                else if constexpr (n == 1) { const auto& [a] = v; WriteFields(ctx, a); }
                else if constexpr (n == 2) { const auto& [a, b] = v; WriteFields(ctx, a, b); }
                else if constexpr (n == 3) { const auto& [a, b, c] = v; WriteFields(ctx, a, b, c); }
                else if constexpr (n == 4) { const auto& [a, b, c, d] = v; WriteFields(ctx, a, b, c, d); }
                else if constexpr (n == 5) { const auto& [a, b, c, d, e] = v; WriteFields(ctx, a, b, c, d, e); }
                else if constexpr (n == 6) { const auto& [a, b, c, d, e, f] = v; WriteFields(ctx, a, b, c, d, e, f); }
                else if constexpr (n == 7) { const auto& [a, b, c, d, e, f, g] = v; WriteFields(ctx, a, b, c, d, e, f, g); }
                else if constexpr (n == 8) { const auto& [a, b, c, d, e, f, g, h] = v; WriteFields(ctx, a, b, c, d, e, f, g, h); }
                else if constexpr (n == 9) { const auto& [a, b, c, d, e, f, g, h, i] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i); }
                else if constexpr (n == 10) { const auto& [a, b, c, d, e, f, g, h, i, j] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j); }
                else if constexpr (n == 11) { const auto& [a, b, c, d, e, f, g, h, i, j, k] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j, k); }
                else if constexpr (n == 12) { const auto& [a, b, c, d, e, f, g, h, i, j, k, l] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j, k, l); }
                else if constexpr (n == 13) { const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j, k, l, m); }
                else if constexpr (n == 14) { const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, o] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j, k, l, m, o); }
                else { const auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, o, p] = v; WriteFields(ctx, a, b, c, d, e, f, g, h, i, j, k, l, m, o, p); }
                // clang-format on
            }

            template <class T>
            void ToStringImpl(Context& ctx, const T& value, bool last)
            {
                if constexpr (c_isStruct<T>)
                {
                    ctx.ScopeBegin(L'{');
                    WalkFields(ctx, value);
                    ctx.ScopeEnd(L'}', last);
                }
                else if constexpr (IsVector<T>::value)
                {
                    ctx.ScopeBegin(L'[');
                    for (std::size_t i = 0; i < value.size(); ++i)
                    {
                        ToStringImpl(ctx, value[i], i + 1 == value.size());
                    }
                    ctx.ScopeEnd(L']', last);
                }
                else if constexpr (c_isInteger<T>)
                {
                    // Unary plus: a byte-sized integer prints as a number, not as a character.
                    ctx.ValueAdd(LexicalCast<std::wstring>(+value), last);
                }
                else if constexpr (std::is_enum<T>::value)
                {
                    ctx.ValueAdd(LexicalCast<std::wstring>(value), last);
                }
                else if constexpr (std::is_same<T, std::string>::value || std::is_same<T, std::wstring>::value ||
                                   std::is_same<T, double>::value)
                {
                    ctx.ValueAdd(Conv(value, ctx), last);
                }
                else if constexpr (std::is_same<T, float>::value)
                {
                    ctx.ValueAdd(Conv(static_cast<double>(value), ctx), last);
                }
                else
                {
                    static_assert(sizeof(T) == 0, "no printing for this field type");
                }
            }
        }  // namespace details

        template <class T>
        std::wstring ToString(const T& value, const Options& options)
        {
            Context ctx(options);
            details::ToStringImpl(ctx, value, true);
            return ctx.Text();
        }

        // Prints a sample structure to g_fmtCout, once on one line and once in multi-line mode
        // with ":.1f", each followed by an empty line.
        void UsageExample();
    }  // namespace Pfr

    // A sink for diagnostic texts, one text per call.
    class FmtOutput : private boost::noncopyable
    {
    public:
        constexpr FmtOutput() = default;
        virtual void Output(const std::string& text) = 0;
        virtual void Output(const std::wstring& text) = 0;
        virtual ~FmtOutput() = default;
    };

    // Writes each text as one line to standard output. Narrow text is taken in the locale encoding
    // and reaches the wide Output (a derived sink sees every text in its wide form). Wide text is
    // written as UTF-8 to the narrow stream, never to the wide one: a stream that once took wide
    // text drops later narrow output, and the wide stream mangles non-ASCII text in the C locale.
    // Flushed after every line.
    class FmtCout : public FmtOutput
    {
    public:
        constexpr FmtCout() = default;
        void Output(const std::string& text) override;
        void Output(const std::wstring& text) override;
    };

    extern FmtCout g_fmtCout;
}  // namespace Utils
