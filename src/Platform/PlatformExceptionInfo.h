#pragma once

// The catch-all that every thread body and entry function runs in.

#include <memory>

#include "Utils/AtomicInt.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/IExecutor.h"

namespace Platform
{
    enum OsTryCatchType
    {
        // Always catches.
        OsTryCatchAlways = 0,
        // Lets exceptions pass uncaught where the operating system's own crash diagnostics are
        // better (macOS from minor version 9 on); catches everywhere else, Linux included.
        OsTryCatchOsDiagnostic = 1,
    };

    // Runs executor.Execute() and describes an exception that escaped it (type: the encoded
    // run-time type name; message: WhatMsg() of the system's exceptions, what() of others);
    // null when none escaped. Anything thrown that is not a std::exception terminates the process.
    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& executor, OsTryCatchType type);

    // The same with the choice made: letThrough runs the executor with nothing around it.
    std::unique_ptr<Utils::ExceptionInfo> TryCatchShared(Utils::IExecutor& executor, bool letThrough);

    // Set by the first OsTryCatch: the system has been examined / it is macOS 10.9 or later.
    extern Utils::AtomicInt g_osxDetected;
    extern Utils::AtomicInt g_osxAllowMaxDiagnostic;
}  // namespace Platform
