/*
 * Turns a failed check into a report on two channels, followed by an exception carrying the same
 * text. Both reports go out before the throw, so they remain even when a caller swallows the
 * exception.
 */
#include "rassert.h"

#include <cstdio>
#include <stdexcept>

#include <syslog.h>

namespace Utils
{
    inline namespace ShimV1
    {
        void ErrorHandle::DoReleaseAssert(const std::string& expression, const std::string& file, int line)
        {
            const std::string text = "Assert failed: '" + expression + "' Source:\t\t" + SourcePath(file) + ", line " +
                                     std::to_string(line);
            ::syslog(LOG_ERR, "%s", (text + "\n").c_str());
            std::fprintf(stderr, "%s\n\n", text.c_str());
            std::fflush(stderr);
            throw std::runtime_error(text);
        }

        std::string ErrorHandle::SourcePath(const std::string& file)
        {
            const std::string marker = "/src/";
            // The last match counts: "/src/a/src/b.cpp" gives "b.cpp".
            const std::size_t at = file.rfind(marker);
            return at == std::string::npos ? file : file.substr(at + marker.size());
        }
    }  // namespace ShimV1
}  // namespace Utils
