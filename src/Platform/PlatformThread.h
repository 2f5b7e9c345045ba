#pragma once

// Named operating-system threads, the platform's mutexes and thread ids.
//
// A thread's display name is its given name, "/" and the name of the thread that created it
// ("VChPlugin/main"). The name is registered in Utils::ThreadNames exactly while the body runs;
// no operating-system thread name is set.

#include <atomic>
#include <string>

#include <boost/noncopyable.hpp>

#include <QMutex>
#include <QThread>

#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"

namespace Platform
{
    // QMutex in the recursion mode chosen at construction (non-recursive unless asked). A
    // non-recursive mutex locked twice by one thread deadlocks, as QMutex does.
    class Mutex : public QMutex
    {
    public:
        explicit Mutex(bool recursive = false);
    };

    // Always recursive: the owning thread may lock it again and must unlock it as often.
    class MutexRecursive : public Mutex
    {
    public:
        MutexRecursive();
    };

    class Thread;

    namespace detail
    {
        class IThreadBody : public Utils::IBasicInterface
        {
        public:
            virtual void ThreadBodyInternalImpl() = 0;
            virtual void run() = 0;
        };

        // The QThread that carries a Platform::Thread; its run() enters the owner's body.
        class ThreadImpl : public QThread
        {
        public:
            explicit ThreadImpl(Thread* owner);
            // Waits without limit for the thread to end.
            ~ThreadImpl() override;

        protected:
            void run() override;

        private:
            Thread* m_owner;
        };
    }  // namespace detail

    // Base of the system's long-lived threads. The subclass implements run() and starts, tests and
    // waits for the thread through m_thread with QThread's own operations (start(priority),
    // isRunning(), wait(), setPriority() from inside the body).
    //
    // The body runs inside the platform catch-all; an exception escaping run() halts the process.
    // The destructor waits without limit for the thread to end, so a subclass must make its body
    // return (set its break flag, wake it) before the base part is destroyed.
    class Thread : public detail::IThreadBody, private boost::noncopyable
    {
    public:
        // QThread::currentThreadId() taken on the thread itself; null means "no thread".
        using ThreadID = Qt::HANDLE;

        // Handed to QThread unchanged.
        using Priority = QThread::Priority;
        static constexpr Priority IdlePriority = QThread::IdlePriority;
        static constexpr Priority LowestPriority = QThread::LowestPriority;
        static constexpr Priority LowPriority = QThread::LowPriority;
        static constexpr Priority NormalPriority = QThread::NormalPriority;
        static constexpr Priority HighPriority = QThread::HighPriority;
        static constexpr Priority HighestPriority = QThread::HighestPriority;
        static constexpr Priority TimeCriticalPriority = QThread::TimeCriticalPriority;
        static constexpr Priority InheritPriority = QThread::InheritPriority;

        // Fixes the display name on the creating thread; does not start the thread. A stack size
        // of 0 keeps Qt's default.
        explicit Thread(const std::string& name, unsigned int stackSize = 0);
        ~Thread() override;

        // Runs on the new thread: registers the name, runs run() inside the catch-all, unregisters.
        void ThreadBodyInternalImpl() override;

        // Id of the running thread; calling it before the body has started is fatal. Other
        // threads must know that the body has started (for example through a start event).
        ThreadID getID() const;

        const std::string& Name() const { return m_name; }

        static std::string MakeThreadName(const std::string& name);
        static std::string ThreadIdToStr(void* id);
        // Name registered for the calling thread; empty when it has none.
        static std::string GetCurrentThreadName();
        static ThreadID GetCurrentThreadID() { return QThread::currentThreadId(); }

    private:
        std::string m_name;

    protected:
        detail::ThreadImpl m_thread;

    private:
        // Written once by the new thread, read by others without a lock.
        std::atomic<ThreadID> m_id;
    };

    Thread::ThreadID GetCurrentThreadID();

    namespace ThreadUtils
    {
        // name + "/" + the calling thread's registered name (the separator is always written).
        std::string MakeThreadName(const std::string& name);
        // The id as unsigned decimal without prefix; the null id gives "0".
        std::string ThreadIdToStr(void* id);
    }  // namespace ThreadUtils
}  // namespace Platform
