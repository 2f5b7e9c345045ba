#pragma once

// What the process wrote to the start-up debug log (Utils::DebugLogFile) since the first call to
// Inst, for tests that check their lines. The redirect stays for the life of the process, so every
// test of a program that uses it sees the same capture; compare the text that a step added.
//     const std::size_t before = TestSupport::DebugLogCapture::Inst().Text().size();
//     ...
//     const std::wstring added = TestSupport::DebugLogCapture::Inst().Text().substr(before);

#include <mutex>
#include <string>

#include "Utils/DebugLogFile.h"

namespace TestSupport
{
    class DebugLogCapture
    {
    public:
        static DebugLogCapture& Inst()
        {
            static DebugLogCapture s_capture;
            return s_capture;
        }

        std::wstring Text()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_text;
        }

    private:
        DebugLogCapture()
        {
            Utils::DebugLogFile::SetRedirect([this](const std::wstring& text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text += text;
            });
        }

        std::mutex m_mutex;
        std::wstring m_text;
    };
}  // namespace TestSupport
