#pragma once

// The start-up diary of the process: one line per call to "debug_log_<executable stem>.txt" in
// the temporary directory (UTF-8, appended to over all runs), until the log tree takes the lines
// over with SetRedirect.
//
// The file is opened by the first Write after the executable is recorded (Utils::ExeName), once
// per process; if that fails, later writes do nothing. Lines written before the record exists
// (static initialisation, a host process that never runs our start-up) go nowhere. When the
// temporary directory cannot be resolved (TMPDIR names a folder that does not exist), the log is
// written nowhere, never to the current folder. Because the temporary directory is shared, the
// file is opened without following a symbolic link, created readable by its owner only, and
// refused when it is not a regular file of ours with a single name.

#include <string>

#include <boost/function.hpp>

namespace Utils
{
    class DebugLogFile
    {
    public:
        using TLogFn = boost::function<void(const std::wstring&)>;

        // Any thread. With withTime the line starts with the local time
        // ("2025-03-07 14:05:09.123 03/07/2025: "). Never fails on the file's account (an
        // exception of the redirect function passes through). A call made on a thread that is
        // already inside Write (from the redirect function, or from a fatal stop raised there)
        // is dropped.
        static void Write(const std::wstring& text, bool withTime);
        // The same for narrow text, widened one byte at a time: each byte, taken as a signed char,
        // becomes one wide character. Nothing is decoded, so only ASCII text arrives unchanged.
        static void Write(const std::string& text, bool withTime);

        // Any thread. Every later Write hands its text, without a time stamp, to fn instead of
        // the file. fn runs under the debug log's non-recursive lock: it must not call
        // SetRedirect, and what it passes to Write is dropped.
        // An empty fn is a hard assertion.
        static void SetRedirect(const TLogFn& fn);
    };

    namespace detail
    {
        // Closes the file and forgets the redirect: the next Write opens the file again (tests
        // only, with no other thread writing).
        void ResetDebugLogFile();
    }  // namespace detail
}  // namespace Utils
