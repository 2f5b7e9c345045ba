/*
 * Runs an executor and turns an exception that escapes it into a returned description. OsTryCatch
 * first settles whether to catch at all, from the requested type and two process-wide flags that
 * stay set once detected. TryCatchShared then does the run, either bare or inside the handlers.
 */
#include "Platform/PlatformExceptionInfo.h"

#include <cxxabi.h>

#include <exception>
#include <typeinfo>

#include "Platform/OsVersion.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    Utils::AtomicInt g_osxDetected;
    Utils::AtomicInt g_osxAllowMaxDiagnostic;

    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor, OsTryCatchType type)
    {
        if (g_osxDetected.AtomicLoad() == 0)
        {
            // Several threads may get here at once; they all store the same values.
            const OsVersion os;
            if (os.Kind() == OsVersionInfo::c_kindMacOs && os.Minor() >= 9)
            {
                g_osxAllowMaxDiagnostic.AtomicStore(1);
            }
            // Stored after the diagnostic flag: in the reverse order another thread could skip
            // detection and still read 0 there.
            g_osxDetected.AtomicStore(1);
        }
        if (type == OsTryCatchOsDiagnostic)
        {
            // On Linux the flag stays 0, so OsTryCatchOsDiagnostic becomes OsTryCatchAlways and
            // letThrough is false below.
            type = g_osxAllowMaxDiagnostic.AtomicLoad() != 0 ? OsTryCatchOsDiagnostic : OsTryCatchAlways;
        }
        return TryCatchShared(executor, type == OsTryCatchOsDiagnostic);
    }

    std::unique_ptr<Utils::ExceptionInfo> TryCatchShared(Utils::IExecutor& executor, bool letThrough)
    {
        if (letThrough)
        {
            executor.Execute();
            return nullptr;
        }
        try
        {
            executor.Execute();
        }
        catch (const RUV::BaseException& e)
        {
            // typeid of a reference gives the dynamic type, so a derived exception is reported
            // under its own name.
            return std::make_unique<Utils::ExceptionInfo>(typeid(e).name(), e.WhatMsg());
        }
        catch (const std::exception& e)
        {
            return std::make_unique<Utils::ExceptionInfo>(typeid(e).name(), Utils::LocaleStringToUnicode(e.what()));
        }
        catch (const abi::__forced_unwind&)
        {
            // Thread cancellation unwinds through here and must go on.
            throw;
        }
        catch (...)
        {
            std::terminate();
        }
        return nullptr;
    }
}  // namespace Platform
