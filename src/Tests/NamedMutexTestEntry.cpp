// The entry "NamedMutexTest": the named mutex shared between processes. Without arguments it is the
// owner: it creates (or opens) the mutex, takes and releases it once, prints "lock...", holds it
// for OX_DIAG_NAMEDMUTEX_HOLD_MS (60000 ms) and releases it. With any argument it is a contender:
// it opens the existing mutex, prints "try lock...", waits for it and prints "got it!". Both end
// with "Ticks: <microseconds since 1970, local clock>". Every wait for the mutex lasts at most
// OX_DIAG_NAMEDMUTEX_WAIT_MS (120000 ms); a mutex that cannot be made, opened or taken in time is
// reported on standard output and ends the run with exit code 1. The mutex's name is
// OX_DIAG_NAMEDMUTEX_NAME, "OxNamedMutex" by default. No configuration is read.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Platform/NamedMutexEx.h"
#include "Platform/PlatformClock.h"
#include "RUV/ErrorsSubsystem.h"
#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"

namespace DiagEntries
{
    namespace NamedMutexEntry
    {
        namespace
        {
            using IMtxLock = Platform::NamedMutexEx::IMtxLock;

            std::int64_t EpochMcs()
            {
                static const boost::posix_time::ptime c_epoch(boost::gregorian::date(1970, 1, 1));
                return (boost::posix_time::microsec_clock::local_time() - c_epoch).total_microseconds();
            }

            void PrintTicks() { ConsoleLine("Ticks: " + std::to_string(EpochMcs())); }

            // Takes the mutex within the wait limit; false, with the reason printed, otherwise.
            bool Lock(IMtxLock& mutex)
            {
                const int waitMs = DurationMs("OX_DIAG_NAMEDMUTEX_WAIT_MS", 120000);
                switch (mutex.LockFor(static_cast<Platform::dword>(waitMs)))
                {
                case IMtxLock::TimedResult::Locked:
                    return true;
                case IMtxLock::TimedResult::TimedOut:
                    ConsoleLine("lock timeout after " + std::to_string(waitMs) + " ms");
                    return false;
                case IMtxLock::TimedResult::Failed:
                    break;
                }
                ConsoleLine("lock failed");
                return false;
            }

            int RunOwner(IMtxLock& mutex)
            {
                if (!Lock(mutex))
                {
                    return c_exitFailed;
                }
                mutex.Unlock();
                ConsoleLine("lock...");
                if (!Lock(mutex))
                {
                    return c_exitFailed;
                }
                Platform::ThreadSleep(static_cast<unsigned>(DurationMs("OX_DIAG_NAMEDMUTEX_HOLD_MS", 60000)));
                mutex.Unlock();
                return c_exitPassed;
            }

            int RunContender(IMtxLock& mutex)
            {
                ConsoleLine("try lock...");
                if (!Lock(mutex))
                {
                    return c_exitFailed;
                }
                ConsoleLine("got it!");
                mutex.Unlock();
                return c_exitPassed;
            }

            int RunTest(const Utils::ArgStringList& args)
            {
                const bool owner = args.empty();
                const std::string name = EnvText("OX_DIAG_NAMEDMUTEX_NAME", "OxNamedMutex");
                int result = c_exitFailed;
                {
                    std::unique_ptr<IMtxLock> mutex;
                    try
                    {
                        mutex = Platform::NamedMutexEx::CreateNamedMutex(
                            name, owner ? Platform::NamedMutexMode::Create : Platform::NamedMutexMode::Open);
                    }
                    catch (const std::exception& e)
                    {
                        ConsoleLine("no mutex: " + RUV::MessageOf(e));
                        return c_exitFailed;
                    }
                    result = owner ? RunOwner(*mutex) : RunContender(*mutex);
                }
                PrintTicks();
                return result;
            }

            Utils::AppEntryItem g_entry("NamedMutexTest", &RunTest, true);
        }  // namespace
    }  // namespace NamedMutexEntry
}  // namespace DiagEntries
