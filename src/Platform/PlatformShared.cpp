#include "Platform/PlatformShared.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        // Set by the first exit that got as far as its final notice; never cleared.
        bool g_inRecursion = false;

        // True while the exit observers are being told. An observer that fails fatally starts a
        // nested exit, which must not start a second pass over the frozen list.
        std::atomic<bool> g_observersRunning{false};

        class ObserverPass
        {
        public:
            ObserverPass() { g_observersRunning.store(true); }
            ~ObserverPass() { g_observersRunning.store(false); }
            ObserverPass(const ObserverPass&) = delete;
            ObserverPass& operator=(const ObserverPass&) = delete;
        };

        // An observer that throws ends its pass (the observers after it are not told) but never the
        // exit itself: a fatal exit must end the process whatever its observers do.
        void NotifyObservers(const ExitInformation& info)
        {
            ObserverPass pass;
            try
            {
                NotifyExitHandles(info);
            }
            catch (const std::exception& e)
            {
                PlatformShared::WriteStdErr(std::string("\nExit observer failed: ") + e.what() + "\n");
            }
            catch (...)
            {
                PlatformShared::WriteStdErr("\nExit observer failed\n");
            }
        }

        void WriteAborted(const std::wstring& text)
        {
            const std::string now =
                boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
            PlatformShared::WriteStdErr("\n\nAborted! " + now + "\n" + PlatformShared::ToString(text) + "\n");
        }

        void WriteRecursiveExit()
        {
            PlatformShared::WriteStdErr("\nRecursive exit!\n");
        }

        // Ends the process by SIGTERM whatever the dispositions it inherited or was given (an
        // ignored or blocked SIGTERM, a host's handler that returns): the default action is put
        // back and the signal unblocked on this thread, so that raise() delivers it here and now.
        // Only something outside our reach (another thread installing a handler at this very
        // moment) lets the process live past it: then it ends without the signal.
        [[noreturn]] void EndProcess()
        {
            struct sigaction defaultAction = {};
            defaultAction.sa_handler = SIG_DFL;
            ::sigemptyset(&defaultAction.sa_mask);
            ::sigaction(SIGTERM, &defaultAction, nullptr);

            sigset_t term;
            ::sigemptyset(&term);
            ::sigaddset(&term, SIGTERM);
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

            ::raise(SIGTERM);
            std::_Exit(128 + SIGTERM);
        }
    }  // namespace

    void PlatformShared::WriteStdErr(const std::string& bytes)
    {
        std::size_t written = 0;
        while (written < bytes.size())
        {
            const ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, bytes.size() - written);
            if (n <= 0)
            {
                return;
            }
            written += static_cast<std::size_t>(n);
        }
    }

    std::string PlatformShared::ToString(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    void PlatformShared::ExitWithMessage(const std::wstring& text, const std::wstring& briefText,
                                         const SysExceptionInfoBase* sysException)
    {
        const std::wstring fullText = text.empty() ? std::wstring(L"<no description>") : text;

        if (g_observersRunning.load())
        {
            // A nested exit from inside an observer (or one racing the running exit on another
            // thread): nobody is told again, and the process ends here whatever the signal does.
            WriteAborted(fullText);
            WriteRecursiveExit();
            EndProcess();
        }

        ExitInformation info;
        info.m_code = 0;
        info.m_text = fullText;
        info.m_briefText = briefText;
        info.m_sysException = sysException;
        NotifyObservers(info);

        WriteAborted(fullText);

        if (g_inRecursion)
        {
            WriteRecursiveExit();
        }
        else
        {
            g_inRecursion = true;
            info.m_code = 1;
            NotifyObservers(info);
        }

        // A hard assertion must never return to the code that failed it: that code would go on
        // past a broken invariant (writing past a block, say) inside whatever process hosts us.
        EndProcess();
    }

    void ExitWithMessage(const std::wstring& text, const std::wstring& briefText,
                         const SysExceptionInfoBase* sysException)
    {
        PlatformShared::ExitWithMessage(text, briefText, sysException);
    }

    void AppAbort(const std::wstring& /*message*/)
    {
        EndProcess();
    }

    void AppExit()
    {
        EndProcess();
    }
}  // namespace Platform
