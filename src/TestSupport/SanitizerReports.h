#pragma once

// Where the sanitizers of the sanitizer build write their reports.
//
// Every test program of that build points the sanitizers of the processes it starts (and of theirs)
// at a report folder of its own and fails the running test when a report appears there
// (TestMain.cpp): a child's report would otherwise go to its standard error, which most tests never
// read, and its exit code alone may pass for an expected failure.
//
// GCC links AddressSanitizer and UndefinedBehaviorSanitizer as two libraries, each with its own copy
// of the report writer. Both export the call that sets the report path, and every caller, UBSan's
// own start-up included, reaches AddressSanitizer's copy: UBSan's log_path option has no effect and
// its reports go to standard error. UBSan's copy is reached by name in its own library; where there
// is no such library (a plain build, or clang's runtime, which is one library) the call does nothing.

#include <dlfcn.h>

namespace TestSupport
{
    // The exit code of a process that a sanitizer ends (exitcode= of ASAN_OPTIONS and UBSAN_OPTIONS,
    // set by scripts/test.sh and by the test programs for their children): no test expects it of a
    // process, so a finding never passes for an expected failure.
    constexpr int c_sanitizerExitCode = 86;

    // Sets the report path of UBSan's own report writer: a path prefix (the writer adds the
    // program's name and process id), "stderr" or "stdout".
    inline void SetUbsanReportPath(const char* path)
    {
        void* const library = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr)
            return;
        using SetPathFn = void (*)(const char*);
        if (const auto set = reinterpret_cast<SetPathFn>(::dlsym(library, "__sanitizer_set_report_path")))
            set(path);
        ::dlclose(library);
    }
}  // namespace TestSupport
