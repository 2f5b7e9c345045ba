#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformExit.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxFuzz
{
    namespace
    {
        // Most fuzz inputs are refused with an exception, and the stack trace that every exception
        // records (backtrace and symbol names, independent of the input) costs more than reading
        // the input: without it the targets run several times faster.
        class NoStackTrace : public RUV::IExceptionStackTrace
        {
        public:
            std::string GetStackTrace(const RUV::BaseException&) override { return std::string(); }
        };
    }  // namespace

    void InitProcess()
    {
        static NoStackTrace s_noStackTrace;
        RUV::g_pExceptionStackTraceHook = &s_noStackTrace;

        // Registered for the life of the process; notice 1 comes after the message was written.
        static const boost::shared_ptr<Utils::IVirtualDestroy> s_exitTrap =
            Platform::SetExitHandle([](const Platform::ExitInformation& info) {
                if (info.m_code == 1)
                {
                    std::fputs("fuzz: hard assertion, aborting so that the input is kept\n", stderr);
                    std::abort();
                }
            });
    }

    std::vector<std::size_t> PieceLengths(std::size_t size, std::uint8_t seed)
    {
        std::vector<std::size_t> pieces;
        std::uint32_t state = seed * 2654435761u + 1;
        for (std::size_t at = 0; at < size;)
        {
            std::size_t n = size - at;
            if (seed != 0)
            {
                state = state * 1103515245u + 12345u;
                n = std::min<std::size_t>(n, 1 + (state >> 16) % seed);
            }
            pieces.push_back(n);
            at += n;
        }
        return pieces;
    }

    void Fail(const std::string& message)
    {
        std::fprintf(stderr, "fuzz: %s\n", message.c_str());
        std::abort();
    }

    std::string MakeScratchFolder(const std::string& prefix)
    {
        // Read by the exit handler, which takes no argument.
        static std::string s_dir;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
        {
            Fail("no scratch folder under " + pattern);
        }
        s_dir = pattern;
        std::atexit([] {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(s_dir, ignored);
        });
        return s_dir;
    }
}  // namespace OxFuzz
