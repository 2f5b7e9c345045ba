#include "Platform/PlatformWaitable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include <boost/core/noncopyable.hpp>

#include "Platform/NamedMutexEx.h"
#include "Platform/PlatformClock.h"

namespace Platform
{
    namespace detail
    {
        dword PollPeriod(const Interval& interval)
        {
            if (interval.m_ms > 3000)
            {
                return 300;
            }
            if (interval.m_ms < 51)
            {
                return 10;
            }
            return interval.m_ms / 3;
        }

        PollClock PollClock::System()
        {
            PollClock clock;
            clock.m_nowMs = [] {
                return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
            };
            clock.m_sleepMs = [](dword ms) { ThreadSleep(ms); };
            return clock;
        }

        bool PollUntil(const std::function<bool()>& condition, const Interval& interval,
                       const std::atomic<bool>& broken, const PollClock& clock)
        {
            const dword period = PollPeriod(interval);
            const std::uint64_t start = clock.m_nowMs();
            while (!broken.load())
            {
                if (condition())
                {
                    return true;
                }
                if (!interval.IsInfinite() && clock.m_nowMs() - start > interval.m_ms)
                {
                    return false;
                }
                clock.m_sleepMs(period);
            }
            return false;
        }
    }  // namespace detail

    namespace
    {
        // The longest single wait of the named-mutex waitable, so that a break or the end of the
        // interval is noticed within it.
        constexpr dword c_mutexWaitStepMs = 100;

        // A process that has ended but was not reaped yet still answers kill(); its state in
        // /proc says that it has ended (zombie, or dead and about to vanish). Without /proc the
        // answer is "not ended".
        bool IsZombie(pid_t pid)
        {
            const std::string path = "/proc/" + std::to_string(pid) + "/stat";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
            {
                return false;
            }
            char buffer[512];
            const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            if (size <= 0)
            {
                return false;
            }
            buffer[size] = '\0';
            // "pid (command) state ...": the command may hold any character, so the state follows
            // the last ')'.
            const char* commandEnd = std::strrchr(buffer, ')');
            if (commandEnd == nullptr || commandEnd[1] != ' ')
            {
                return false;
            }
            return commandEnd[2] == 'Z' || commandEnd[2] == 'X';
        }

        class WaitProc : public IBreakingWaitable, private boost::noncopyable
        {
        public:
            explicit WaitProc(pid_t pid) : m_pid(pid) {}

            // IWaitable
            bool Wait(const Interval& interval) override
            {
                return detail::PollUntil([this] { return Ended(); }, interval, m_broken);
            }

            // IBreakingWaitable
            void Break() override { m_broken.exchange(true); }
            bool BreakIsSupported() const override { return false; }

        private:
            bool Ended() const
            {
                if (::kill(m_pid, 0) != 0)
                {
                    // EPERM: it exists, but belongs to someone we may not signal.
                    return errno == ESRCH;
                }
                return IsZombie(m_pid);
            }

            const pid_t m_pid;
            std::atomic<bool> m_broken{false};
        };

        class WaitParentProc : public IBreakingWaitable, private boost::noncopyable
        {
        public:
            explicit WaitParentProc(std::int64_t parent) : m_parent(parent) {}

            // IWaitable
            bool Wait(const Interval& interval) override
            {
                return detail::PollUntil(
                    [this] {
                        const std::pair<std::int64_t, bool> now = GetParentPID();
                        return !now.second || now.first != m_parent;
                    },
                    interval, m_broken);
            }

            // IBreakingWaitable
            void Break() override { m_broken.exchange(true); }
            bool BreakIsSupported() const override { return false; }

        private:
            const std::int64_t m_parent;
            std::atomic<bool> m_broken{false};
        };

        class WaitKeyboard : public IBreakingWaitable, private boost::noncopyable
        {
        public:
            // IWaitable
            bool Wait(const Interval& interval) override
            {
                return detail::PollUntil([] { return KeyWasPressed() > 0; }, interval, m_broken);
            }

            // IBreakingWaitable
            void Break() override { m_broken.exchange(true); }
            bool BreakIsSupported() const override { return false; }

        private:
            std::atomic<bool> m_broken{false};
        };

        // Takes the mutex once another holder releases it, and keeps it until Break or its
        // destruction. Wait runs on one thread at a time; Break may come from any thread, also
        // while Wait runs, and releases the mutex when this waitable holds it.
        class WaitNamedMutex : public IBreakingWaitable, private boost::noncopyable
        {
        public:
            explicit WaitNamedMutex(std::unique_ptr<NamedMutexEx::IMtxLock> mutex) : m_mutex(std::move(mutex)) {}

            ~WaitNamedMutex() override { Release(); }

            // IWaitable
            bool Wait(const Interval& interval) override
            {
                {
                    std::lock_guard<std::mutex> guard(m_state);
                    if (m_locked)
                    {
                        return true;
                    }
                }
                const std::uint64_t start = NowMs();
                while (!m_broken.load())
                {
                    dword step = c_mutexWaitStepMs;
                    if (!interval.IsInfinite())
                    {
                        const std::uint64_t elapsed = NowMs() - start;
                        const std::uint64_t left = elapsed < interval.m_ms ? interval.m_ms - elapsed : 0;
                        step = static_cast<dword>(std::min<std::uint64_t>(step, left));
                    }
                    switch (m_mutex->LockFor(step))
                    {
                        case NamedMutexEx::IMtxLock::TimedResult::Locked:
                            return Taken();
                        case NamedMutexEx::IMtxLock::TimedResult::Failed:
                            return false;
                        case NamedMutexEx::IMtxLock::TimedResult::TimedOut:
                            break;
                    }
                    if (step == 0)
                    {
                        return false;
                    }
                }
                return false;
            }

            // IBreakingWaitable
            void Break() override
            {
                m_broken.exchange(true);
                Release();
            }

            bool BreakIsSupported() const override { return false; }

        private:
            static std::uint64_t NowMs() { return detail::PollClock::System().m_nowMs(); }

            // After a successful lock: keeps it, unless a break came meanwhile.
            bool Taken()
            {
                std::lock_guard<std::mutex> guard(m_state);
                if (m_broken.load())
                {
                    m_mutex->Unlock();
                    return false;
                }
                m_locked = true;
                return true;
            }

            void Release()
            {
                std::lock_guard<std::mutex> guard(m_state);
                if (m_locked)
                {
                    m_locked = false;
                    m_mutex->Unlock();
                }
            }

            const std::unique_ptr<NamedMutexEx::IMtxLock> m_mutex;
            std::mutex m_state;           // guards m_locked and the lock and unlock that change it
            bool m_locked = false;        // this waitable holds the mutex
            std::atomic<bool> m_broken{false};
        };

        WaitableResult WaitableFailure(const wchar_t* text)
        {
            WaitableResult result;
            result.m_error = text;
            return result;
        }

        WaitableResult WaitableMade(std::unique_ptr<IBreakingWaitable> waitable)
        {
            WaitableResult result;
            result.m_waitable = std::move(waitable);
            return result;
        }
    }  // namespace

    WaitableResult WaitableProcess(std::int64_t pid)
    {
        // kill() reads 0 and negative identifiers as process groups (-1: every process we may
        // signal), and pid_t holds 32 bits: none of those names one process.
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        {
            return WaitableFailure(L"Invalid PID");
        }
        return WaitableMade(std::make_unique<WaitProc>(static_cast<pid_t>(pid)));
    }

    WaitableResult WaitableParentProcess()
    {
        if (!GetParentPID().second)
        {
            return WaitableFailure(L"Can't get parent PID");
        }
        return WaitableMade(std::make_unique<WaitParentProc>(GetStartParentPID()));
    }

    WaitableResult WaitableKeyboard()
    {
        return WaitableMade(std::make_unique<WaitKeyboard>());
    }

    WaitableResult WaitableNamedMutex(const std::string& name)
    {
        if (name.empty())
        {
            return WaitableFailure(L"Name must be not empty");
        }
        return WaitableMade(
            std::make_unique<WaitNamedMutex>(NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Open)));
    }

    WaitableResult WaitableThread(void* /*thread*/)
    {
        return WaitableFailure(L"Not implemented");
    }
}  // namespace Platform
