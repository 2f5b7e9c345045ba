/*
 * Builds the text form of structures: Context appends brackets, values, separators and indentation
 * to one string, while the Conv overloads turn single values into text. A sample structure shows
 * the result in two layouts, printed through FmtCout, which writes UTF-8 lines to standard output.
 */
#include "Utils/PfrToString.h"

#include <iostream>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace PfrSample
    {
        enum class TagMode
        {
            None,
            Short,
            Full,
        };

        struct Point
        {
            int x;
            int y;
        };

        struct Tag
        {
            std::wstring label;
            TagMode mode;
            double weight;
        };

        // Combines a list of structures with a nested one holding an enum and a double, so one
        // print covers nesting as well as plain values. Initialisation is positional, so member
        // order matters.
        struct Sample
        {
            std::string name;
            int id;
            std::vector<Point> points;
            Tag tag;
            int count;
        };
    }  // namespace PfrSample
}  // namespace Utils

namespace LexCastHelpers
{
    // A specialization has to be declared in a namespace enclosing its template, so Utils is
    // closed around it, and before the first use that would instantiate EnumNames for this type.
    template <>
    struct EnumNames<Utils::PfrSample::TagMode>
    {
        static constexpr EnumNameItem<Utils::PfrSample::TagMode> c_items[] = {
            {Utils::PfrSample::TagMode::None, "None"},
            {Utils::PfrSample::TagMode::Short, "Short"},
            {Utils::PfrSample::TagMode::Full, "Full"},
        };
        static const auto& Items() { return c_items; }
    };
}  // namespace LexCastHelpers

namespace Utils
{
    FmtCout g_fmtCout;

    namespace Pfr
    {
        void Context::AppendIndent()
        {
            // The level rises only in multi-line mode, so this adds nothing in single-line mode;
            // at level 2 it adds 8 blanks.
            m_text.append(4 * m_indentLevel, L' ');
        }

        // The bracket is indented at the outer level; only what follows it goes one level deeper.
        // Each call needs a matching ScopeEnd.
        void Context::ScopeBegin(wchar_t c)
        {
            AppendIndent();
            m_text += c;
            if (MultiLine())
            {
                m_text += L'\n';
                ++m_indentLevel;
            }
            else
            {
                m_text += L' ';
            }
        }

        void Context::ScopeEnd(wchar_t c, bool last)
        {
            if (MultiLine())
            {
                // When the assertion yields false, the call leaves both text and level as they
                // were.
                if (!RUV_ASSERT(m_indentLevel > 0))
                {
                    return;
                }
                // Lowered before the indent is written, so the closing bracket lines up with its
                // opening one.
                --m_indentLevel;
            }
            else
            {
                m_text += L' ';
            }
            AppendIndent();
            m_text += c;
            if (!last)
            {
                m_text += L", ";
            }
            if (MultiLine())
            {
                m_text += L'\n';
            }
        }

        void Context::ValueAdd(const std::wstring& text, bool last)
        {
            AppendIndent();
            m_text += text;
            if (!last)
            {
                m_text += L", ";
            }
            if (MultiLine())
            {
                m_text += L'\n';
            }
        }

        namespace details
        {
            // Quotes inside the text are not escaped, so the output is for reading, not for
            // parsing back.
            std::wstring Conv(const std::string& value, const Options& /*options*/)
            {
                return L"'" + LocaleStringToUnicode(value) + L"'";
            }

            std::wstring Conv(const std::wstring& value, const Options& /*options*/)
            {
                return L"'" + value + L"'";
            }

            std::wstring Conv(double value, const Options& options)
            {
                if (options.doubleFormat.empty())
                {
                    return LexicalCast<std::wstring>(value);
                }
                // The option holds the part between the braces, colon included: ":.1f" becomes
                // "{:.1f}" and prints 0.125 as 0.1. The format is known only at run time, hence
                // fmt::runtime; fmt throws if it is malformed.
                return fmt::format(fmt::runtime(L"{" + options.doubleFormat + L"}"), value);
            }
        }  // namespace details

        void UsageExample()
        {
            const PfrSample::Sample sample{
                "sample", 7, {{1, 2}, {3, 4}}, {L"tag", PfrSample::TagMode::Full, 0.125}, 42};

            g_fmtCout.Output(ToString(sample, Options()));
            // An empty string still prints its line break, leaving a blank line between the
            // samples.
            g_fmtCout.Output(std::wstring());

            Options multiLine;
            multiLine.mode = 1;
            multiLine.doubleFormat = L":.1f";
            g_fmtCout.Output(ToString(sample, multiLine));
            g_fmtCout.Output(std::wstring());
        }
    }  // namespace Pfr

    void FmtCout::Output(const std::string& text)
    {
        // Narrow text is taken to be in the locale's encoding and goes through wide text, so both
        // overloads end up writing UTF-8.
        Output(LocaleStringToUnicode(text));
    }

    void FmtCout::Output(const std::wstring& text)
    {
        std::cout << WstringToUtf8(text) << '\n' << std::flush;
    }
}  // namespace Utils
