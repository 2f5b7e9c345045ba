// Linked into every program of the GCC sanitizer build (see OX_SANITIZE in CMakeLists.txt): applies
// the log_path of UBSAN_OPTIONS to UBSan's report writer, which UBSan's own start-up misses (see
// SanitizerReports.h). Without it a child's UBSan report would reach only its standard error.

#include <cstdlib>
#include <cstring>

#include "TestSupport/SanitizerReports.h"

namespace
{
    bool UbsanOptionSeparator(char c)
    {
        return c == ' ' || c == ',' || c == ':' || c == '\n' || c == '\t' || c == '\r';
    }

    // The value of the last log_path in the options, read as the sanitizers read them (options
    // separated by blanks, commas or colons; a value may stand in single or double quotes) into the
    // buffer; false when there is none or it does not fit.
    bool LastUbsanLogPath(const char* options, char* out, std::size_t size)
    {
        static const char c_name[] = "log_path=";
        bool found = false;
        const char* at = options;
        while (*at != '\0')
        {
            if (UbsanOptionSeparator(*at))
            {
                ++at;
                continue;
            }
            const bool isLogPath = std::strncmp(at, c_name, sizeof c_name - 1) == 0;
            const char* const equals = std::strchr(at, '=');
            if (equals == nullptr)
                return found;
            const char* value = equals + 1;
            const char quote = *value == '\'' || *value == '"' ? *value : '\0';
            const char* end = nullptr;
            if (quote != '\0')
            {
                end = std::strchr(++value, quote);
                if (end == nullptr)
                    return found;
            }
            else
            {
                for (end = value; *end != '\0' && !UbsanOptionSeparator(*end); ++end)
                {
                }
            }
            if (isLogPath)
            {
                const std::size_t length = static_cast<std::size_t>(end - value);
                found = length < size;
                if (found)
                {
                    std::memcpy(out, value, length);
                    out[length] = '\0';
                }
            }
            at = quote != '\0' ? end + 1 : end;
        }
        return found;
    }

    struct UbsanLogPath
    {
        UbsanLogPath()
        {
            const char* const options = std::getenv("UBSAN_OPTIONS");
            char path[4096];
            if (options != nullptr && LastUbsanLogPath(options, path, sizeof path))
                TestSupport::SetUbsanReportPath(path);  // the writer copies the path
        }
    } g_ubsanLogPath;
}  // namespace
