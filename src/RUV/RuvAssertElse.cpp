/*
 * Carries out a failed soft check: it looks up the process-wide policy and, as that decides,
 * raises a hard assertion, drops the failure, or hands over a description with a stack trace. The
 * checking templates come in through DoProcess, which guards DoProcessImpl so that a standard
 * exception from the policy or the text building halts the process. The description is built from
 * a producer callback only once the policy wants it. A single atomic pointer holds the installed
 * policy, and a built-in default serves while it is null. A self-test at the end drives these
 * paths.
 */
#include "RUV/RuvAssertElse.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <vector>

#include "Platform/PlatformStackTrace.h"
#include "Utils/DebugLogFile.h"
#include "Utils/ExceptionInfo.h"

namespace RUV
{
    namespace
    {
        // EnableAssertions() being true makes DoProcessImpl take the hard-assertion branch, so it
        // never asks this policy for NeedInformation.
        class DefaultAssertElseHook : public AssertElse::IHook
        {
        public:
            bool EnableAssertions() override { return true; }
            bool NeedInformation(const CppLocation& /*location*/) override { return false; }
            void PutInformation(const std::wstring& /*description*/) override
            {
                RUV_ASSERT_MSG(false, "Unimplemented!");
                std::abort();
            }
        };

        // Made during static initialisation and never destroyed, so that checks in static
        // destructors still find a policy.
        AssertElse::IHook* const g_pDefaultHook = new DefaultAssertElseHook();

        // Atomic only so that a reading thread sees a whole pointer; the contract is still "install
        // before other threads check".
        std::atomic<AssertElse::IHook*> g_pHook{nullptr};

        std::wstring WidenAssertText(const char* text)
        {
            return text != nullptr ? AssertElse::ToStr(text) : std::wstring();
        }

        std::wstring DescribeFailure(const char* expr, const CppLocation& location,
                              const boost::function<std::wstring()>& producer)
        {
            // The producer is tested first because calling an empty boost::function is itself a
            // hard assertion.
            const std::wstring info = producer ? producer() : std::wstring();
            // For example, expression "false" with information "42" gives "Assertion 'false'
            // failed at '<location>'; info '42'".
            return fmt::format(L"Assertion '{}' failed at '{}'; info '{}'", WidenAssertText(expr),
                               AssertElse::ToStr(location.ToString()), info);
        }
    }  // namespace

    AssertElse::IHook& AssertElse::GetHook()
    {
        // The acquire load pairs with the release store in SetHook, so a thread that sees the
        // pointer also sees what was written to the policy before it was installed.
        if (IHook* const installed = g_pHook.load(std::memory_order_acquire))
        {
            return *installed;
        }
        // The default is created by dynamic initialisation, so the pointer is still null for a
        // check that runs earlier, from another source file's static initialiser.
        RUV_ASSERT(g_pDefaultHook);
        return *g_pDefaultHook;
    }

    void AssertElse::SetHook(IHook& hook)
    {
        // RUV_ASSERT shows its condition as written, so joining the literal with && puts the
        // explanation into the message without changing the result.
        RUV_ASSERT((g_pHook == 0) && "you can set hook only once");
        g_pHook.store(&hook, std::memory_order_release);
    }

    std::wstring AssertElse::ToStr(const std::string& text)
    {
        std::wstring wide;
        wide.reserve(text.size());
        for (const char c : text)
        {
            // Without the step through unsigned char, a platform with signed char would
            // sign-extend: byte 0xE9 would become -23 instead of 233.
            wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
        return wide;
    }

    bool AssertElse::DoProcess(const char* expr, const CppLocation& location,
                               const boost::function<std::wstring()>& producer)
    {
        // HookRethrow is itself a std::exception, so its handler must stay ahead of the general
        // one, or a replaced assertion would halt the process.
        try
        {
            return DoProcessImpl(expr, location, producer);
        }
        catch (const HookRethrow&)
        {
            // A hook's replacement of the hard assertion (a test turning assertions into
            // exceptions) is the caller's to see, not an unexpected failure.
            throw;
        }
        catch (const std::exception& e)
        {
            HaltOnUnexpected(Utils::ExceptionInfo(e), std::wstring());
        }
    }

    bool AssertElse::DoProcessImpl(const char* expr, const CppLocation& location,
                                   const boost::function<std::wstring()>& producer)
    {
        IHook& hook = GetHook();
        if (hook.EnableAssertions())
        {
            // RUV_LOCATION names this line; the place of the failed check travels inside the
            // description.
            DoAssert(DescribeFailure(expr, location, producer), RUV_LOCATION, true);
            std::abort();
        }
        // Leaving here means the producer is never called, so an ignored failure costs no
        // formatting and no stack capture.
        if (!hook.NeedInformation(location))
        {
            return false;
        }
        std::wstring description = DescribeFailure(expr, location, producer);
        std::string trace;
        Platform::GetStackTrace(trace);
        description += fmt::format(L"; stack:\n{}", ToStr(trace));
        hook.PutInformation(description);
        return false;
    }

    std::wstring AssertElse::FormatFailure(const char* format, std::size_t argCount)
    {
        // The widened temporary lives until the call returns, so its c_str() stays valid
        // throughout the wide overload.
        return FormatFailure(WidenAssertText(format).c_str(), argCount);
    }

    std::wstring AssertElse::FormatFailure(const wchar_t* format, std::size_t argCount)
    {
        // The faulty text is passed as an argument, so its braces are copied and not parsed again:
        // "{} {}" with one argument gives "Unable to format string '{} {}' for 1 args".
        const std::wstring text = fmt::format(L"Unable to format string '{}' for {} args", format, argCount);
        Utils::DebugLogFile::Write(text, true);
        return text;
    }

    namespace
    {
        // A one-element list read through the two kinds of soft-checked readers.
        class AssertElseSelfTestList
        {
        public:
            // Null for an index out of range, after the soft check.
            const std::wstring* GetAt(std::size_t index) const
            {
                if (index < m_list.size())
                {
                    return &m_list[index];
                }
                AssertElse::Process("index < m_list.size()", RUV_LOCATION, "bad index {} for size {}", index,
                                    m_list.size());
                return nullptr;
            }

            // RUV::Exception for an index out of range, after the soft check.
            const std::wstring& GetAtOrThrow(std::size_t index) const
            {
                if (index >= m_list.size())
                {
                    AssertElse::Process("index < m_list.size()", RUV_LOCATION, "");
                    // Does not return, so the element access below is reached only with an index
                    // in range.
                    DoExceptionPayload<Exception>(
                        RUV_LOCATION, fmt::format(L"bad index {} for size {}", index, m_list.size()), boost::any());
                }
                return m_list[index];
            }

        private:
            // Holds one empty string, so index 0 is valid and 1 is the first index out of range.
            std::vector<std::wstring> m_list{std::wstring()};
        };

        void ReportEveryInformationForm()
        {
            const CppLocation location = RUV_LOCATION;
            AssertElse::Process("false", location, "");
            AssertElse::Process("false", location, "42");
            AssertElse::Process("false", location, "{}", 42);
            // The temporary string outlives the lambda that refers to it, because the producer
            // runs before Process returns.
            AssertElse::Process("false", location, std::string("{}"), 42);
            AssertElse::Process("false", location, L"42");
            AssertElse::Process("false", location, L"{}", 42);
            AssertElse::Process("false", location, std::wstring(L"{}"), 42);
        }
    }  // namespace

    void RunRuvAssertElseTests()
    {
        // The log tree lies above this module; the debug log file is our way into it.
        Utils::DebugLogFile::Write(L"RunRuvAssertElseTests @ " + RUV_LOCATION.ToStringW(), true);

        const AssertElseSelfTestList list;
        RUV_ASSERT_MSG(list.GetAt(0) != nullptr, "GetAt(0) != 0");
        list.GetAt(1);
        list.GetAt(2);

        list.GetAtOrThrow(0);
        bool ok = false;
        try
        {
            list.GetAtOrThrow(1);
        }
        catch (const std::exception&)
        {
            ok = true;
        }
        RUV_ASSERT(ok);

        // With the three out-of-range reads above, two rounds of seven reports make 17 failed
        // checks under a policy that lets them return.
        for (int round = 0; round < 2; ++round)
        {
            ReportEveryInformationForm();
        }

        throw NoReturnException(L"No return!", RUV_LOCATION, boost::any());
    }

    namespace detail
    {
        void ResetAssertElseHook()
        {
            // Null makes GetHook fall back to the default and lets the check in SetHook pass
            // again; the former policy object is not destroyed, as it was never owned.
            g_pHook.store(nullptr, std::memory_order_release);
        }
    }  // namespace detail
}  // namespace RUV
