#pragma once

// Soft assertion: a check whose failure the caller survives with a fallback.
//
//     if (index >= m_list.size() &&
//         !RUV::AssertElse::Process("index < m_list.size()", RUV_LOCATION, "bad index {} for size {}",
//                                   index, m_list.size()))
//     {
//         return nullptr;
//     }
//
// What else a failure does is up to the one process-wide policy (IHook). The default policy turns
// every failure into a hard assertion; a policy installed with SetHook may ignore failures or take
// their description ("Assertion '<expr>' failed at '<location>'; info '<info>'; stack:\n<trace>").
// The information text is formatted (fmt, "{}" placeholders) only when the policy asks for it; a
// format text without arguments is taken as it is. A format text that does not fit its arguments
// never ends the process on its own: the information becomes "Unable to format string '<format>'
// for <n> args", which also goes to the debug log file.
//
// Narrow texts (expression, location, narrow information) are widened byte by byte, each byte as
// an unsigned value: nothing is decoded, so only ASCII keeps its meaning.
//
// Any thread. The policy is the one installed before the first check (install it during start-up,
// before other threads run); its methods run on the thread whose check failed.

#include <string>
#include <utility>

#include <boost/function.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

namespace RUV
{
    class AssertElse
    {
    public:
        // The policy for failed soft assertions. Called on the failing thread, not under any lock
        // of ours.
        class IHook : public Utils::IBasicInterface
        {
        public:
            // True: every failure is a hard assertion with the description.
            virtual bool EnableAssertions() = 0;
            // Asked only when EnableAssertions() is false: whether to build the description of a
            // failure at this location and hand it to PutInformation.
            virtual bool NeedInformation(const CppLocation& location) = 0;
            virtual void PutInformation(const std::wstring& description) = 0;
        };

        // The installed policy, else the default one.
        static IHook& GetHook();
        // Installs the policy for the rest of the process (not owned). A second call is a hard
        // assertion.
        static void SetHook(IHook& hook);

        // Reports a failed check of the expression text at the location. Returns false whenever it
        // returns; an exception out of the formatting or the policy halts the process (only an
        // exception hook's RUV::HookRethrow leaves through here).
        template <class... TArgs>
        static bool Process(const char* expr, const CppLocation& location, const char* format, TArgs&&... args)
        {
            return DoProcess(expr, location, [&]() { return MakeInfo<char>(format, args...); });
        }

        template <class... TArgs>
        static bool Process(const char* expr, const CppLocation& location, const std::string& format,
                            TArgs&&... args)
        {
            return DoProcess(expr, location, [&]() { return MakeInfo<char>(format.c_str(), args...); });
        }

        template <class... TArgs>
        static bool Process(const char* expr, const CppLocation& location, const wchar_t* format,
                            TArgs&&... args)
        {
            return DoProcess(expr, location, [&]() { return MakeInfo<wchar_t>(format, args...); });
        }

        template <class... TArgs>
        static bool Process(const char* expr, const CppLocation& location, const std::wstring& format,
                            TArgs&&... args)
        {
            return DoProcess(expr, location, [&]() { return MakeInfo<wchar_t>(format.c_str(), args...); });
        }

        // The producer gives the information text; it is called at most once, before the return.
        // An empty producer means no information.
        static bool DoProcess(const char* expr, const CppLocation& location,
                              const boost::function<std::wstring()>& producer);

        // Each byte becomes one wide character of the same (unsigned) value.
        static std::wstring ToStr(const std::string& text);

    private:
        static bool DoProcessImpl(const char* expr, const CppLocation& location,
                                  const boost::function<std::wstring()>& producer);

        // Logs the failure to the debug log file and returns its text.
        static std::wstring FormatFailure(const char* format, std::size_t argCount);
        static std::wstring FormatFailure(const wchar_t* format, std::size_t argCount);

        static std::wstring Widen(const std::string& text) { return ToStr(text); }
        static const std::wstring& Widen(const std::wstring& text) { return text; }

        template <class TChar, class... TArgs>
        static std::wstring MakeInfo(const TChar* format, const TArgs&... args)
        {
            const std::basic_string<TChar> text = format != nullptr ? format : std::basic_string<TChar>();
            if constexpr (sizeof...(TArgs) == 0)
            {
                return Widen(text);
            }
            else
            {
                try
                {
                    return Widen(fmt::format(fmt::runtime(text), args...));
                }
                catch (const fmt::format_error&)
                {
                    return FormatFailure(text.c_str(), sizeof...(TArgs));
                }
            }
        }
    };

    // Self-test of the soft assertions: reads a one-element list in and out of range through
    // soft-checked and throwing readers and reports every form of information, twice. Ends with
    // RUV::NoReturnException "No return!" under a policy that enables no assertions; the default
    // policy ends the process at its first failing check.
    [[noreturn]] void RunRuvAssertElseTests();

    namespace detail
    {
        // Uninstalls the policy of SetHook: the default one applies again and SetHook may be
        // called once more (tests only, with no other thread checking).
        void ResetAssertElseHook();
    }  // namespace detail
}  // namespace RUV
