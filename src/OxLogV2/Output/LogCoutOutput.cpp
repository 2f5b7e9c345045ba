/*
 * Builds the whole line in a buffer first, so that the text and its line feed reach std::cout in
 * one write.
 */
#include "OxLogV2/Output/LogCoutOutput.h"

#include <iostream>

#include "OxLogV2/Output/LogFileOutputV2.h"

namespace OxLogV2
{
    void LogCoutOutput::Write(const std::wstring& text)
    {
        std::string line;
        line.reserve(text.size() + 1);
        detail::AppendUtf8(text, line);
        line += '\n';
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
    }
}  // namespace OxLogV2
