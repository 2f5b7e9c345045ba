#pragma once

// Runs a call at the worst moment for the lock order (the RUV mutex, then the log mutex): another
// thread is raising, and its exception hook holds the RUV mutex and is about to log, while a third
// thread logs all the time. A call that raises or asserts with the log mutex held then waits for
// the RUV mutex while the hook waits for the log mutex.
//
// For a death-test child only: an alarm ends a child that deadlocks (SIGALRM), so that a
// regression fails the test instead of hanging it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxLogV2Test
{
    // As the media host's hook: the text of every exception into the log. On the partner thread it
    // first pauses, with the RUV mutex held, to let the call under test take the log mutex.
    class LoggingHook : public RUV::ExceptionHook
    {
    public:
        explicit LoggingHook(const OxLogV2::Log& node) : m_node(node) {}

        void Hook(const RUV::BaseException* e) override
        {
            if (std::this_thread::get_id() == m_partner.load() && !m_partnerPaused.exchange(true))
            {
                m_partnerHolds.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            m_node.Add(OxLogV2::g_error, e->WhatMsg().c_str());
        }

        std::atomic<std::thread::id> m_partner{std::thread::id()};
        std::atomic<bool> m_partnerPaused{false};
        std::promise<void> m_partnerHolds;

    private:
        const OxLogV2::Log& m_node;
    };

    class NullOutput : public OxLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring&) override {}
    };

    inline void RunAgainstALoggingHook(const std::function<void()>& call)
    {
        ::alarm(20);
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("null", boost::make_shared<LineFormatter>(), boost::make_shared<NullOutput>());
        });
        const OxLogV2::Log node(OxLogV2::RootNode(), "LockOrder");
        RUV::ScopedHook<LoggingHook> hook(node);
        std::future<void> partnerHolds = hook->m_partnerHolds.get_future();

        std::atomic<bool> stop{false};
        std::thread logger([&node, &stop] {
            while (!stop.load())
            {
                node.Add(OxLogV2::g_info, "tick");
                std::this_thread::yield();
            }
        });
        std::thread partner([&hook] {
            hook->m_partner.store(std::this_thread::get_id());
            try
            {
                RUV_THROW(RUV::Exception, L"partner");
            }
            catch (const RUV::Exception&)
            {
            }
        });
        partnerHolds.wait();
        call();
        stop.store(true);
        logger.join();
        partner.join();
    }
}  // namespace OxLogV2Test
