#pragma once

// LexicalCast: the one typed conversion between values and text.
//
//     int port = LexicalCast<int>(text);                    // throws BadLexicalCast on failure
//     int port = LexicalCast<int>(text, 8080);              // 8080 on failure
//     std::wstring w = LexicalCast<std::wstring>(42u);
//
// Routes, chosen from the two types:
// - text (std::string, std::wstring, C string) to a number: strict, as boost::lexical_cast reads it
//   in the classic locale: one optional sign, no blanks, no trailing characters; a value that does
//   not fit the target fails. An unsigned target takes "-n" as the two's complement of n.
//   `double` also reads "nan", "inf" and "infinity" in any case.
// - a number to text: integers in plain decimal; a double with 17 significant digits ("%.*g"),
//   always with '.' as the decimal point, "nan"/"inf" with a minus sign when the sign bit is set.
// - text to bool: exactly the words of Utils::BoolFromStr.
// - text to an enumeration and back: the enumerators' names, exact case (see
//   LexicalCastEnumNames.h); a value without a name gives an empty text.
//
// Every failure goes through the exception hooks (RUV::DoExceptionPayload), also when the caller's
// default is returned in the end. Thread-safe: no state.
//
// A value a person wrote (config.ini, a command line) is converted with LexicalCastInWords: the
// same conversion, whose failure names the two types in words instead of their raw run-time names:
//     Can't cast 'text' -> 'one of SharedMemory, Tcp (case-sensitive)', value 'tcp': bad string for enum

#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/BoolFromStr.h"
#include "Utils/LexicalCastEnumNames.h"

// A failed LexicalCast. The message is "Can't cast '<source type>' -> '<target type>', value
// '<value>': <reason>" with the types' raw (mangled) run-time names.
class BadLexicalCast : public RUV::Exception
{
public:
    using RUV::Exception::Exception;
};

namespace LexCastHelpers
{
    // The character type of a text type; void for anything that is not text.
    template <class T>
    struct TextChar
    {
        using Type = void;
    };
    template <class TChar>
    struct TextChar<std::basic_string<TChar>>
    {
        using Type = TChar;
    };
    template <class TChar>
    struct TextChar<TChar*>
    {
        using Type = std::remove_const_t<TChar>;
    };

    template <class T>
    constexpr bool c_isText = std::is_same<typename TextChar<T>::Type, char>::value ||
                              std::is_same<typename TextChar<T>::Type, wchar_t>::value;

    template <class T>
    constexpr bool c_isTextObject = c_isText<T> && !std::is_pointer<T>::value;

    // The whole text as a string; a null C string is an empty text.
    template <class TChar>
    const std::basic_string<TChar>& AsString(const std::basic_string<TChar>& text)
    {
        return text;
    }
    template <class TChar>
    std::basic_string<TChar> AsString(const TChar* text)
    {
        return text != nullptr ? std::basic_string<TChar>(text) : std::basic_string<TChar>();
    }

    // Narrow text widened one char at a time as a signed value: only ASCII keeps its meaning.
    std::wstring ToWStr(const std::string& text);
    std::wstring ToWStr(const std::wstring& text);

    // "Can't cast '{}' -> '{}', value '{}': {}" with the source type name, the target type name,
    // the value and the reason.
    std::wstring MakeMsg(const std::string& reason, const std::wstring& value, const std::string& srcType,
                         const std::string& dstType);

    // The value as it appears in a failure message.
    template <class T>
    std::wstring ValToStr(const T& value)
    {
        if constexpr (c_isText<T>)
        {
            return ToWStr(AsString(value));
        }
        else if constexpr (std::is_enum<T>::value)
        {
            // Unary plus promotes a character-sized underlying type to a number.
            return ValToStr(+static_cast<std::underlying_type_t<T>>(value));
        }
        else
        {
            std::wostringstream stream;
            stream << value;
            return stream.str();
        }
    }

    // The boolean words of Utils::BoolFromStr as a person reads them: "1, T, ... or 0, F, ...".
    std::string BoolInWords();
    // "a whole number from <min> to <max>".
    std::string WholeNumberInWords(const std::string& min, const std::string& max);

    // The kind of value a type takes, in words for the person who wrote the value: "text",
    // "a boolean: ...", "a whole number from 0 to 65535", "a number", "one of SharedMemory, Tcp
    // (case-sensitive)".
    template <class T>
    std::string TypeInWords()
    {
        if constexpr (c_isText<T>)
        {
            return "text";
        }
        else if constexpr (std::is_same<T, bool>::value)
        {
            return BoolInWords();
        }
        else if constexpr (std::is_integral<T>::value)
        {
            // Unary plus prints a character-sized type as a number.
            return WholeNumberInWords(std::to_string(+std::numeric_limits<T>::min()),
                                      std::to_string(+std::numeric_limits<T>::max()));
        }
        else if constexpr (std::is_floating_point<T>::value)
        {
            return "a number";
        }
        else
        {
            static_assert(std::is_enum<T>::value, "a type without words");
            std::string names;
            for (const auto& item : EnumNames<T>::Items())
            {
                names += (names.empty() ? "" : ", ") + std::string(item.name);
            }
            return "one of " + names + " (case-sensitive)";
        }
    }

    // How a failure message names the two types: by their raw run-time names (the cast's own form)
    // or in words (LexicalCastInWords).
    struct RawTypeNames
    {
        template <class T>
        static std::string Of()
        {
            return typeid(T).name();
        }
    };
    struct TypeNamesInWords
    {
        template <class T>
        static std::string Of()
        {
            return TypeInWords<T>();
        }
    };

    template <class TDst, class TSrc, class TNames = RawTypeNames>
    std::wstring Msg(const std::string& reason, const TSrc& value)
    {
        return MakeMsg(reason, ValToStr(value), TNames::template Of<TSrc>(), TNames::template Of<TDst>());
    }

    template <class TChar>
    bool EqualsName(const std::basic_string<TChar>& text, const char* name)
    {
        std::size_t i = 0;
        for (; name[i] != '\0'; ++i)
        {
            if (i == text.size() || text[i] != static_cast<TChar>(name[i]))
            {
                return false;
            }
        }
        return i == text.size();
    }

    // The enumerator whose name is the whole text, case-sensitive; BadLexicalCast otherwise.
    template <class TEnum, class TStr, class TNames = RawTypeNames>
    TEnum StrToEnum(const TStr& text)
    {
        const auto& whole = AsString(text);
        for (const auto& item : EnumNames<TEnum>::Items())
        {
            if (EqualsName(whole, item.name))
            {
                return item.value;
            }
        }
        RUV::DoExceptionPayload<BadLexicalCast>(RUV_LOCATION, Msg<TEnum, TStr, TNames>("bad string for enum", text),
                                                boost::any());
    }

    // The name of the value's enumerator; empty when it has none.
    template <class TStr, class TEnum>
    TStr EnumToStr(TEnum value)
    {
        for (const auto& item : EnumNames<TEnum>::Items())
        {
            if (item.value == value)
            {
                TStr name;
                for (const char* c = item.name; *c != '\0'; ++c)
                {
                    name.push_back(static_cast<typename TStr::value_type>(*c));
                }
                return name;
            }
        }
        return TStr();
    }

    // "%.17g" of the classic locale: the decimal point stays '.' whatever C locale the process runs
    // in (Qt applications install the user's, whose separator may be ','), so the text reads back.
    void FormatDouble(double value, std::string& out);
    void FormatDouble(double value, std::wstring& out);

    struct DoubleToTextCast
    {
        template <class TDst, class TSrc>
        static TDst Cast(const TSrc& value)
        {
            TDst text;
            FormatDouble(value, text);
            return text;
        }
    };

    // Numbers from and to text, and text to text of the same kind.
    struct BoostCast
    {
        template <class TDst, class TSrc>
        static TDst Cast(const TSrc& value)
        {
            if constexpr (std::is_same<TDst, TSrc>::value)
            {
                return value;
            }
            else
            {
                if constexpr (std::is_pointer<TSrc>::value)
                {
                    if (value == nullptr)
                    {
                        throw boost::bad_lexical_cast();
                    }
                }
                return boost::lexical_cast<TDst>(value);
            }
        }
    };

    struct BoolCast
    {
        template <class TDst, class TSrc>
        static bool Cast(const TSrc& value)
        {
            const boost::optional<bool> result = Utils::BoolFromStr(AsString(value));
            if (!result)
            {
                throw boost::bad_lexical_cast();
            }
            return *result;
        }
    };

    template <class TNames>
    struct StrToEnumCast
    {
        template <class TDst, class TSrc>
        static TDst Cast(const TSrc& value)
        {
            return StrToEnum<TDst, TSrc, TNames>(value);
        }
    };

    struct EnumToStrCast
    {
        template <class TDst, class TSrc>
        static TDst Cast(const TSrc& value)
        {
            return EnumToStr<TDst>(value);
        }
    };

    template <class TDst, class TSrc, class TNames>
    using Route = std::conditional_t<
        std::is_same<TDst, bool>::value && c_isText<TSrc>, BoolCast,
        std::conditional_t<std::is_enum<TDst>::value && c_isText<TSrc>, StrToEnumCast<TNames>,
                           std::conditional_t<std::is_enum<TSrc>::value && c_isTextObject<TDst>, EnumToStrCast,
                                              std::conditional_t<std::is_same<TSrc, double>::value &&
                                                                     c_isTextObject<TDst>,
                                                                 DoubleToTextCast, BoostCast>>>>;
}  // namespace LexCastHelpers

// Runs the route of the two types; a failed conversion becomes BadLexicalCast, raised through the
// exception hooks, its message naming the types as TNames does.
template <class TDst, class TSrc, class TNames = LexCastHelpers::RawTypeNames>
TDst LexicalCastImpl(const TSrc& value)
{
    try
    {
        return LexCastHelpers::Route<TDst, TSrc, TNames>::template Cast<TDst>(value);
    }
    catch (const boost::bad_lexical_cast& e)
    {
        RUV::DoExceptionPayload<BadLexicalCast>(RUV_LOCATION, LexCastHelpers::Msg<TDst, TSrc, TNames>(e.what(), value),
                                                boost::any());
    }
}

namespace LexCastHelpers
{
    template <class TDst, class TNames, class TSrc>
    TDst CastOrDefault(const TSrc& value, const boost::optional<TDst>& defaultValue)
    {
        // A character array (a literal) is read as the C string it decays to.
        using Src = std::decay_t<const TSrc>;
        try
        {
            return LexicalCastImpl<TDst, Src, TNames>(value);
        }
        catch (const BadLexicalCast&)
        {
            if (defaultValue)
            {
                return *defaultValue;
            }
            throw;
        }
    }
}  // namespace LexCastHelpers

// `value` converted to TDst. On failure: `defaultValue` when it is set, else BadLexicalCast.
// Exceptions other than BadLexicalCast (running out of memory) always pass.
template <class TDst, class TSrc>
TDst LexicalCast(const TSrc& value, const boost::optional<TDst>& defaultValue = boost::none)
{
    return LexCastHelpers::CastOrDefault<TDst, LexCastHelpers::RawTypeNames>(value, defaultValue);
}

// LexicalCast of a value a person wrote: the message of its BadLexicalCast names the two types in
// words (LexCastHelpers::TypeInWords), for whoever reads it to mend the value.
template <class TDst, class TSrc>
TDst LexicalCastInWords(const TSrc& value, const boost::optional<TDst>& defaultValue = boost::none)
{
    return LexCastHelpers::CastOrDefault<TDst, LexCastHelpers::TypeNamesInWords>(value, defaultValue);
}
