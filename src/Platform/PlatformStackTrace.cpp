/*
 * Builds a text stack trace of the calling thread. GetStackTrace first asks the hook whether
 * traces are wanted, then collects raw frame addresses, has them turned into text lines and passes
 * each line through demangle. The C library hands over malloc memory along the way, which
 * FreeOnExit gives back on every path out.
 */
#include "Platform/PlatformStackTrace.h"

#include "Platform/PlatformExit.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

#include <QRegularExpression>
#include <QString>

namespace Platform
{
    namespace
    {
        const int c_maxFrames = 32;

        // "<index> <module> <address> <symbol> + <offset>": the symbol is the first group. A plain
        // literal, so that traces taken during static initialisation already see it.
        const char* const c_backtraceLine = "^\\d+.+\\w+\\s+\\w+\\s(.+)\\s+\\+\\s+\\d+$";

        const QRegularExpression& BacktraceLineRegex()
        {
            // Allocated once and never deleted, so a trace taken during static destruction still
            // finds a live regex.
            static const QRegularExpression* const s_regex =
                new QRegularExpression(QString::fromLatin1(c_backtraceLine));
            return *s_regex;
        }

        // Owns one malloc block. Copying is deleted because two owners would free it twice; a null
        // pointer is fine, since free ignores it.
        class FreeOnExit
        {
        public:
            explicit FreeOnExit(void* p) : m_p(p) {}
            ~FreeOnExit() { std::free(m_p); }
            FreeOnExit(const FreeOnExit&) = delete;
            FreeOnExit& operator=(const FreeOnExit&) = delete;

        private:
            void* m_p;
        };
    }  // namespace

    namespace detail
    {
        int backtrace(void** frames, int capacity)
        {
            return ::backtrace(frames, capacity);
        }

        char** backtraceSymbols(void* const* frames, int count)
        {
            return ::backtrace_symbols(frames, count);
        }

        std::string demangle(const char* line)
        {
            std::string candidate = line;
            const QRegularExpressionMatch match = BacktraceLineRegex().match(QString::fromUtf8(line));
            // "3 app 0x00003f20 _ZN3Foo3barEv + 32" captures "_ZN3Foo3barEv", which demangles to
            // "Foo::bar()". A line of another shape goes to the demangler whole.
            if (match.hasMatch())
            {
                candidate = match.captured(1).toUtf8().toStdString();
            }

            std::size_t length = 1024;
            // Must come from malloc, because the demangler may realloc it when 1024 bytes are too
            // few.
            char* buffer = static_cast<char*>(std::malloc(length));
            int status = 0;
            char* demangled = abi::__cxa_demangle(candidate.c_str(), buffer, &length, &status);
            // On success the demangler may have grown the buffer: the result replaces it.
            FreeOnExit release(demangled != nullptr ? demangled : buffer);
            if (demangled == nullptr || status != 0)
            {
                return candidate;
            }
            return std::string(demangled);
        }
    }  // namespace detail

    void GetStackTrace(std::string& trace)
    {
        trace.clear();
        if (g_pStackTraceHook != nullptr && !g_pStackTraceHook->StackTraceEnabled())
        {
            return;
        }
        void* frames[c_maxFrames];
        const int count = detail::backtrace(frames, c_maxFrames);
        if (count <= 0)
        {
            return;
        }
        char** symbols = detail::backtraceSymbols(frames, count);
        // The texts live inside this one block, so it has to outlast the loop below.
        FreeOnExit release(symbols);
        std::string result;
        for (int i = 0; i < count; ++i)
        {
            result += std::to_string(i);
            result += ' ';
            // Without symbol texts the frame still gets its line, holding only the index and a
            // space.
            result += symbols != nullptr ? detail::demangle(symbols[i]) : std::string();
            result += '\n';
        }
        trace = result;
    }
}  // namespace Platform
