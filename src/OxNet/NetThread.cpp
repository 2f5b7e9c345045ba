/*
 * Runs one I/O context on a dedicated thread and shares that thread by counted reference. Instance
 * builds it under g_mutex, and the constructor blocks until the loop's first handler has published
 * the context pointer, so a caller gets a thread that already takes work. The destructor stops the
 * loop and joins. AliveCallbackExt is separate: its wrapped handlers share a State whose flag
 * decides whether they still run.
 */
#include "OxNet/NetThread.h"

#include <typeinfo>

#include <boost/asio/executor_work_guard.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "Platform/PlatformTypeName.h"
#include "Utils/StringUtils.h"

namespace OxNet
{
    namespace
    {
        std::mutex g_mutex;
        NetThreadRef g_service;
        // Tells "not yet created" from "shut down": g_service is null in both cases, but Instance
        // creates a thread only while this is false.
        bool g_onceCreated = false;
        NetThread::SslFactory g_createSsl;
    }  // namespace

    std::wstring ExceptionText(const std::exception_ptr& e)
    {
        try
        {
            // Rethrown so that the catch clauses can select by type; e must not be null.
            std::rethrow_exception(e);
        }
        catch (const RUV::BaseException& ex)
        {
            return ex.Message();
        }
        catch (const std::exception& ex)
        {
            return L"Type=" + Utils::LocaleStringToUnicode(Platform::FormatTypeidName(typeid(ex).name())) + L" " +
                   Utils::LocaleStringToUnicode(ex.what());
        }
        catch (...)
        {
            return L"Unknown exception";
        }
    }

    NetThread::NetThread() : Platform::Thread("NetThread")
    {
        if (g_createSsl)
        {
            // The factory gets a getter, not the pointer, because the context does not exist until
            // run starts. It runs with g_mutex held by Instance, so it must not call Instance or
            // SetSslFactory.
            m_sslThread = g_createSsl([this]() { return GetIoServ(); });
        }
        std::future<void> started = m_started.get_future();
        m_thread.start(Platform::Thread::InheritPriority);
        started.wait();
        RUV_ASSERT(m_pIoService != nullptr && "m_pIoService != 0");
    }

    NetThread::~NetThread()
    {
        // A thread cannot join itself, so the last reference must not be dropped inside a handler.
        RUV_ASSERT_MSG(!IsCurrent(), "NetThread destroyed on itself");
        {
            // run clears the pointer under this mutex before its local context dies, so stop
            // cannot reach a destroyed context.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pIoService != nullptr)
            {
                m_pIoService->stop();
            }
        }
        m_thread.wait();
        m_sslThread.reset();
    }

    void NetThread::run()
    {
        boost::asio::io_context context(1);
        // Without the guard, run would return as soon as no handler was left.
        auto work = boost::asio::make_work_guard(context);
        boost::asio::post(context, [this, &context]() { OnServiceStarted(&context); });
        for (;;)
        {
            try
            {
                // An exception leaves the context unstopped, so run can be called again directly;
                // a normal return means stop was called.
                context.run();
                break;
            }
            catch (...)
            {
                // The handler that threw is gone; the others are still queued.
                LogError(L"exception in handler: " + ExceptionText(std::current_exception()));
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pIoService = nullptr;
    }

    void NetThread::OnServiceStarted(boost::asio::io_context* context)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pIoService = context;
        }
        // Signalled after the pointer is set, so the waiting constructor wakes to a non-null one.
        m_started.set_value();
    }

    void NetThread::LogWarning(const std::wstring& text)
    {
        OxLogV2::Log(OxLogV2::RootNode(), "NetThread").Add(OxLogV2::g_warning, text.c_str());
    }

    void NetThread::LogError(const std::wstring& text)
    {
        OxLogV2::Log(OxLogV2::RootNode(), "NetThread").Add(OxLogV2::g_error, text.c_str());
    }

    bool NetThread::IsCurrent() const
    {
        return Platform::Thread::GetCurrentThreadID() == getID();
    }

    NetThreadRef NetThread::Instance()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_service && !g_onceCreated)
        {
            g_service.reset(new NetThread());
            // Set after construction: if the constructor throws, the next call tries again.
            g_onceCreated = true;
        }
        if (!g_service)
        {
            // The plug-in shuts the thread down while its objects go; one that still asks for it
            // then is refused rather than ending the host's process.
            RUV_THROW(RUV::Exception, L"g_service && \"Get NetThread instance after destroy\"");
        }
        return g_service;
    }

    void NetThread::ManualShutdown(bool allowRecreate)
    {
        // Declared outside the lock's scope so that a join in the destructor happens with g_mutex
        // released; a handler calling Instance meanwhile would otherwise deadlock.
        NetThreadRef last;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            last.swap(g_service);
            if (allowRecreate)
            {
                g_onceCreated = false;
            }
        }
        // Deleted here when nobody else holds it, else when the last holder lets go.
    }

    void NetThread::SetSslFactory(SslFactory factory)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_createSsl = std::move(factory);
    }

    boost::asio::io_context& NetThread::GetIoService()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        RUV_ASSERT(m_pIoService && "m_pIoService");
        return *m_pIoService;
    }

    boost::asio::io_context* NetThread::GetIoServ()
    {
        RUV_ASSERT(m_pIoService && "m_pIoService");
        return m_pIoService;
    }

    ISslNetThread& NetThread::GetSslNetThread()
    {
        RUV_ASSERT(m_sslThread && "m_sslThread");
        return *m_sslThread;
    }

    const ISslNetThread& NetThread::GetSslNetThread() const
    {
        RUV_ASSERT(m_sslThread && "m_sslThread");
        return *m_sslThread;
    }

    AliveCallbackExt::AliveCallbackExt(ExceptionSink sink) : m_state(std::make_shared<State>())
    {
        m_state->m_threadId = Platform::Thread::GetCurrentThreadID();
        m_state->m_sink = std::move(sink);
    }

    AliveCallbackExt::~AliveCallbackExt()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state->m_alive = false;
    }

    void AliveCallbackExt::ResetCallbacks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() == m_state->m_threadId, "Not in thread context");
        // Older handlers hold the old State, so a new one is needed; raising the old flag again
        // would revive them.
        auto fresh = std::make_shared<State>();
        fresh->m_threadId = m_state->m_threadId;
        fresh->m_sink = m_state->m_sink;
        m_state->m_alive = false;
        m_state = fresh;
    }
}  // namespace OxNet
