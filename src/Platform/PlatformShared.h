#pragma once

#include <string>

#include "Platform/PlatformExit.h"

namespace Platform
{
    class PlatformShared
    {
    public:
        // See Platform::ExitWithMessage.
        [[noreturn]] static void ExitWithMessage(const std::wstring& text, const std::wstring& briefText,
                                                 const SysExceptionInfoBase* sysException);

        // Writes the bytes straight to the standard error descriptor, whatever the orientation of
        // the stdio stream; best effort.
        static void WriteStdErr(const std::string& bytes);

        // Each character cut to its low 8 bits.
        static std::string ToString(const std::wstring& text);
    };
}  // namespace Platform
