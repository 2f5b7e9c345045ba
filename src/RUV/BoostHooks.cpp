// Boost's own failures routed into the hard assertion:
// - BOOST_ASSERT / BOOST_ASSERT_MSG (BOOST_ENABLE_ASSERT_HANDLER is defined for the whole build)
//   call boost::assertion_failed / boost::assertion_failed_msg;
// - a call of an empty boost::function throws boost::wrapexcept<boost::bad_function_call> through
//   boost::throw_exception. Boost 1.74 has no hook there, so this module's own __cxa_throw sits in
//   front of the C++ runtime's: it shows every exception thrown by this module's code to
//   boost::throw_exception_hook and then hands the throw on unchanged.
//
// The __cxa_throw below has hidden visibility: it serves only the code linked into the same
// program or shared library, never the host process of a plug-in.

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <boost/function/function_base.hpp>
#include <boost/throw_exception.hpp>

#include "Platform/PlatformShared.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace boost
{
    void assertion_failed(char const* expr, char const* function, char const* file, long line)
    {
        RUV::DoAssert(Utils::LocaleStringToUnicode(expr), RUV::CppLocation(file, function, static_cast<int>(line)),
                      true);
    }

    void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
    {
        RUV::DoAssert(Utils::LocaleStringToUnicode(expr) + L": " + Utils::LocaleStringToUnicode(msg),
                      RUV::CppLocation(file, function, static_cast<int>(line)), true);
    }

    // Sees an exception of boost::throw_exception before it is thrown. A call of an empty
    // boost::function ends the process instead of throwing.
    void throw_exception_hook(const std::exception& e)
    {
        if (dynamic_cast<const boost::bad_function_call*>(&e) != nullptr)
        {
            RUV::DoAssert(L"boost::bad_function_call", RUV_LOCATION, true);
            std::abort();
        }
    }
}  // namespace boost

// The C++ runtime's entry points, declared as the compiler itself declares them (cxxabi.h types the
// second parameter differently and must not be seen here).
extern "C" void __cxa_free_exception(void* object) noexcept;

namespace
{
    using CxaThrowFn = void (*)(void*, void*, void (*)(void*));

    CxaThrowFn RuntimeCxaThrow()
    {
        // Ours is hidden, so neither look-up can find it again; the global one covers a plug-in
        // whose own scope does not reach the runtime that the host loaded first.
        static const CxaThrowFn s_fn = [] {
            void* fn = ::dlsym(RTLD_NEXT, "__cxa_throw");
            return reinterpret_cast<CxaThrowFn>(fn != nullptr ? fn : ::dlsym(RTLD_DEFAULT, "__cxa_throw"));
        }();
        return s_fn;
    }

    // The boost exception behind a thrown object, or null unless it is what boost::throw_exception
    // throws for an empty function call (only boost::throw_exception makes that wrapper).
    const std::exception* AsBoostFunctionError(void* object, const std::type_info* type)
    {
        if (type == nullptr)
        {
            return nullptr;
        }
        if (*type == typeid(boost::wrapexcept<boost::bad_function_call>))
        {
            return static_cast<const boost::bad_function_call*>(
                static_cast<boost::wrapexcept<boost::bad_function_call>*>(object));
        }
        return nullptr;
    }
}  // namespace

// The compiler declares __cxa_throw itself with default visibility, so the attribute would be
// ignored: the symbol is hidden at the assembler level instead.
asm(".hidden __cxa_throw");

// GCC declares the second parameter void* internally; clang takes cxxabi.h's declaration (which the
// boost headers bring in) and needs the definition to match it.
#if defined(__clang__)
using CxaThrowTypeInfo = std::type_info;
#else
using CxaThrowTypeInfo = void;
#endif

extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, CxaThrowTypeInfo* type, void (*destroy)(void*))
{
    if (const std::exception* boostError = AsBoostFunctionError(object, static_cast<const std::type_info*>(type)))
    {
        try
        {
            boost::throw_exception_hook(*boostError);
        }
        catch (...)
        {
            // A hook replaced the failure by its own exception: the object that was about to be
            // thrown is never thrown and must be released here.
            if (destroy != nullptr)
            {
                destroy(object);
            }
            __cxa_free_exception(object);
            throw;
        }
    }
    const CxaThrowFn runtimeThrow = RuntimeCxaThrow();
    if (runtimeThrow == nullptr)
    {
        Platform::PlatformShared::WriteStdErr("The C++ runtime's __cxa_throw was not found\n");
        std::abort();
    }
    runtimeThrow(object, type, destroy);
    std::abort();
}
