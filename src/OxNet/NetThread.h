#pragma once

// The process-wide network thread: one boost.asio I/O context on a named OS thread that runs all
// socket I/O of OxNet, and the means of moving work onto it.
//
// Every socket has a user half on its owner's message thread and an implementation half here:
//
//     OxNet::BlockedCreate<Impl> m_impl;                     // in the user half
//     m_impl.Reset([&]() { return new Impl(...); });         // built on the network thread, blocks
//     bool ok = m_impl.Run([&]() { return m_impl->Bind(ep); });
//     m_impl.Clear();                                         // destroyed there, blocks
//
// Lifetime: the thread is created on the first Instance and lives while anyone holds a reference.
// ManualShutdown refuses new uses (Instance throws) and lets the last reference delete the thread,
// so that an object still holding one (the UDP log output) never makes the shutdown fatal.
//
// Errors: an exception escaping a handler never ends the process. RunBlocked::Run hands it back to
// its caller; a socket's wrapped completions report it to the socket's owner; anything else is
// logged on the "NetThread" node and the loop goes on.
//
// Thread-safety: Instance, ManualShutdown, Run and the holders' Reset/Clear from any thread but the
// network thread itself (Run there would wait for work that can never start: hard assertion).

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/post.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "OxNet/HostAddr.h"
#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

namespace OxNet
{
    // Room for a TLS layer bound to the network thread's context; nothing in this program sets one.
    class ISslNetThread : public Utils::IBasicInterface
    {
    };

    class NetThread;
    using NetThreadRef = std::shared_ptr<NetThread>;

    class NetThread : public Platform::Thread
    {
    public:
        using SslFactory = std::function<std::unique_ptr<ISslNetThread>(std::function<boost::asio::io_context*()>)>;

        ~NetThread() override;

        // The running thread, created on first use. After ManualShutdown(false) it throws
        // RUV::Exception "g_service && \"Get NetThread instance after destroy\"".
        static NetThreadRef Instance();
        // Stops new uses; the thread ends when the last reference goes. With allowRecreate the next
        // Instance makes a fresh thread.
        static void ManualShutdown(bool allowRecreate);
        // Optional hook called at the creation of each thread; empty by default.
        static void SetSslFactory(SslFactory factory);

        boost::asio::io_context& GetIoService();
        boost::asio::io_context* GetIoServ();
        ISslNetThread& GetSslNetThread();
        const ISslNetThread& GetSslNetThread() const;

        // True on the network thread itself.
        bool IsCurrent() const;

        // Writes on the log node "NetThread" (made for the record: the thread may outlive the log
        // tree at process exit, so it keeps no node of its own).
        static void LogWarning(const std::wstring& text);
        static void LogError(const std::wstring& text);

    protected:
        void run() override;

    private:
        NetThread();
        void OnServiceStarted(boost::asio::io_context* context);

        mutable std::mutex m_mutex;
        boost::asio::io_context* m_pIoService = nullptr;
        std::promise<void> m_started;
        std::unique_ptr<ISslNetThread> m_sslThread;
    };

    // Text of an exception for logs and error records.
    std::wstring ExceptionText(const std::exception_ptr& e);

    // Runs functions on the network thread and waits for them. Holds a reference to the thread for
    // its whole life.
    class RunBlocked : private boost::noncopyable
    {
    public:
        RunBlocked() : m_thread(NetThread::Instance()) {}

        // Runs f there and returns its result; an exception thrown by f is rethrown here.
        template <class F>
        auto Run(F&& f) const -> decltype(f())
        {
            using R = decltype(f());
            RUV_ASSERT_MSG(!m_thread->IsCurrent(), "RunBlocked::Run on the network thread");
            auto promise = std::make_shared<std::promise<R>>();
            std::future<R> result = promise->get_future();
            boost::asio::post(m_thread->GetIoService(), [promise, &f]() {
                try
                {
                    if constexpr (std::is_void_v<R>)
                    {
                        f();
                        promise->set_value();
                    }
                    else
                    {
                        promise->set_value(f());
                    }
                }
                catch (...)
                {
                    promise->set_exception(std::current_exception());
                }
            });
            return result.get();
        }

        NetThread& Thread() const { return *m_thread; }
        const NetThreadRef& ThreadRef() const { return m_thread; }

    private:
        NetThreadRef m_thread;
    };

    // Owns one T that is built and destroyed on the network thread.
    template <class T>
    class BlockedCreate : public RunBlocked
    {
    public:
        BlockedCreate() = default;
        ~BlockedCreate() { Clear(); }

        // Destroys the current object, then builds one from the factory there; a null result is
        // our misuse ("m_pObj != 0"). An exception of the factory passes to the caller and leaves
        // the holder empty.
        template <class F>
        void Reset(F&& factory)
        {
            Clear();
            T* obj = Run([&]() -> T* { return factory(); });
            RUV_ASSERT(obj != nullptr && "m_pObj != 0");
            m_pObj = obj;
        }

        void Clear()
        {
            if (m_pObj == nullptr)
            {
                return;
            }
            T* obj = m_pObj;
            m_pObj = nullptr;
            Run([obj]() { delete obj; });
        }

        bool IsEmpty() const { return m_pObj == nullptr; }

        T& operator*() { return *Get(); }
        const T& operator*() const { return *Get(); }
        T* operator->() { return Get(); }
        const T* operator->() const { return Get(); }

    private:
        T* Get() const
        {
            RUV_ASSERT(m_pObj != nullptr && "m_pObj != 0");
            return m_pObj;
        }

        T* m_pObj = nullptr;
    };

    // Wraps completion handlers so that they do nothing once the owner reset them or is gone. Made
    // and destroyed on the network thread; wrapping may happen on any thread.
    //
    // A wrapped handler that throws: the exception goes to the sink given at construction (a
    // socket reports it to its owner); without a sink it reaches the loop, which logs it.
    class AliveCallbackExt : private boost::noncopyable
    {
    public:
        using ExceptionSink = std::function<void(const std::wstring& text)>;

        explicit AliveCallbackExt(ExceptionSink sink = ExceptionSink());
        ~AliveCallbackExt();

        template <class F>
        auto operator()(F handler) const
        {
            std::shared_ptr<State> state;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                state = m_state;
            }
            return [state, handler = std::move(handler)](auto&&... args) mutable {
                RUV_ASSERT_MSG(Platform::Thread::GetCurrentThreadID() == state->m_threadId,
                               "Not in thread context");
                if (!state->m_alive.load())
                {
                    return;
                }
                if (!state->m_sink)
                {
                    handler(std::forward<decltype(args)>(args)...);
                    return;
                }
                try
                {
                    handler(std::forward<decltype(args)>(args)...);
                }
                catch (...)
                {
                    const std::wstring text = ExceptionText(std::current_exception());
                    if (state->m_alive.load())
                    {
                        state->m_sink(text);
                    }
                }
            };
        }

        // Every handler wrapped before becomes a no-op; later ones work. On the creating thread.
        void ResetCallbacks();

    private:
        struct State
        {
            Platform::Thread::ThreadID m_threadId;
            std::atomic<bool> m_alive{true};
            ExceptionSink m_sink;
        };

        mutable std::mutex m_mutex;
        std::shared_ptr<State> m_state;
    };

    // Asynchronous name resolution on the network thread; a pending result is dropped when the
    // resolver is destroyed.
    template <class Protocol>
    class InternalDnsResolver : private boost::noncopyable
    {
    public:
        using Resolver = boost::asio::ip::basic_resolver<Protocol>;
        using Results = typename Resolver::results_type;
        using Handler = std::function<void(const boost::system::error_code&, const Results&)>;

        explicit InternalDnsResolver(boost::asio::io_context& context) : m_resolver(context) {}
        ~InternalDnsResolver() { m_alive.ResetCallbacks(); }

        // Host text, and the service text or else the port in decimal.
        static std::string ServiceText(const HostAddr& addr)
        {
            return addr.Service().empty() ? std::to_string(addr.Port()) : addr.Service();
        }

        void Resolve(const HostAddr& addr, Handler handler)
        {
            m_resolver.async_resolve(addr.Host(), ServiceText(addr),
                                     m_alive([handler](const boost::system::error_code& ec, Results results) {
                                         handler(ec, results);
                                     }));
        }

    private:
        AliveCallbackExt m_alive;
        Resolver m_resolver;
    };
}  // namespace OxNet
