/*
 * Runs a Thread's body on a QThread and keeps its display name registered meanwhile. Starting
 * m_thread leads through ThreadImpl::run to ThreadBodyInternalImpl, which stores the id, registers
 * the name and calls the subclass's run(). Names are looked up by thread id, which is how a new
 * thread picks up its creator's name.
 */
#include "Platform/PlatformThread.h"

#include <cstdint>
#include <sstream>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/ThreadNames.h"

namespace Platform
{
    Mutex::Mutex(bool recursive) : QMutex(recursive ? QMutex::Recursive : QMutex::NonRecursive) {}

    MutexRecursive::MutexRecursive() : Mutex(true) {}

    namespace detail
    {
        ThreadImpl::ThreadImpl(Thread* owner) : QThread(nullptr), m_owner(owner) {}

        ThreadImpl::~ThreadImpl() { wait(); }

        void ThreadImpl::run() { m_owner->ThreadBodyInternalImpl(); }
    }  // namespace detail

    // The name is composed here because the constructor still runs on the creating thread, whose
    // registered name becomes the suffix.
    Thread::Thread(const std::string& name, unsigned int stackSize)
        : m_name(MakeThreadName(name)), m_thread(this), m_id(nullptr)
    {
        if (stackSize != 0)
        {
            m_thread.setStackSize(stackSize);
        }
    }

    // Waits before any member goes: m_id is declared after m_thread and would otherwise be
    // destroyed while the body could still write it.
    Thread::~Thread() { m_thread.wait(); }

    void Thread::ThreadBodyInternalImpl()
    {
        const ThreadID id = QThread::currentThreadId();
        // Stored before run() is entered, so the body can call getID().
        m_id = id;
        Utils::ThreadNames::Instance().Register(id, m_name);
        Utils::FuncRAII unregister([id]() { Utils::ThreadNames::Instance().Unregister(id); });
        // Halts on an escaping exception, with the name still registered for the exit report.
        RUV::TryCatchUnexpected([this]() { run(); }, RUV::TryCatchPreferOsDiagnostic, L"Platform::Thread");
    }

    Thread::ThreadID Thread::getID() const
    {
        // The id is not reset when the body ends, so a non-null id does not prove that the thread
        // is still running.
        RUV_ASSERT(m_id != 0);
        return m_id;
    }

    std::string Thread::MakeThreadName(const std::string& name) { return ThreadUtils::MakeThreadName(name); }

    std::string Thread::ThreadIdToStr(void* id) { return ThreadUtils::ThreadIdToStr(id); }

    std::string Thread::GetCurrentThreadName()
    {
        Utils::ThreadNames* names = Utils::ThreadNames::InstancePtr();
        return names != nullptr ? names->ThreadName(QThread::currentThreadId()) : std::string();
    }

    Thread::ThreadID GetCurrentThreadID() { return QThread::currentThreadId(); }

    namespace ThreadUtils
    {
        std::string MakeThreadName(const std::string& name)
        {
            return name + "/" + Thread::GetCurrentThreadName();
        }

        std::string ThreadIdToStr(void* id)
        {
            std::ostringstream text;
            // Converted to an integer first, since streaming the pointer itself would not give
            // plain decimal.
            text << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
            return text.str();
        }
    }  // namespace ThreadUtils
}  // namespace Platform
