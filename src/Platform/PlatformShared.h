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

        // The text as UTF-8, which terminals and logs read; a value that is no character (a
        // surrogate, beyond U+10FFFF) becomes U+FFFD.
        static std::string ToString(const std::wstring& text);
    };
}  // namespace Platform
