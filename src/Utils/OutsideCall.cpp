/*
 * Keeps a per-thread record of when its outermost host call began, which other threads read
 * through a shared probe, and a process-wide flag that the end has begun.
 */
#include "Utils/OutsideCall.h"

#include <unistd.h>

#include "Utils/SteadyMs.h"

namespace Utils
{
    namespace
    {
        // Made on the thread's first use; a watcher's copy keeps it once the thread has ended.
        std::shared_ptr<OutsideCall::Probe>& ThreadProbe()
        {
            thread_local std::shared_ptr<OutsideCall::Probe> t_probe = std::make_shared<OutsideCall::Probe>();
            return t_probe;
        }

        std::atomic<bool> g_processEnding{false};
    }  // namespace

    void OutsideCall::MarkProcessEnding() { g_processEnding.store(true); }

    bool OutsideCall::ProcessEnding() { return g_processEnding.load(); }

    void OutsideCall::ParkUntilTheProcessEnds() const
    {
        // pause returns after a signal handler has run, hence the loop.
        for (;;)
        {
            ::pause();
        }
    }

    std::shared_ptr<const OutsideCall::Probe> OutsideCall::OfThisThread() { return ThreadProbe(); }

    OutsideCall::OutsideCall() : m_probe(*ThreadProbe())
    {
        // Only the step from 0 to 1 stores the time, so a nested mark keeps the outer start.
        if (m_probe.m_depth++ == 0)
        {
            m_probe.m_sinceMs.store(SteadyNowMs());
        }
    }

    OutsideCall::~OutsideCall()
    {
        // Must run on the constructing thread, since the depth is not atomic.
        if (--m_probe.m_depth == 0)
        {
            m_probe.m_sinceMs.store(Probe::c_none);
        }
    }
}  // namespace Utils
