#pragma once

// Deferred start-up initialisers and the process-wide recursive mutex.
//
// A module that owns a process-wide object which must exist before the program proper runs, but
// cannot be built during static initialisation, registers an initialiser from a static object:
//     namespace { Utils::DelayInit g_init(g_pRegistry, -20); }
// The process start-up calls DelayInitHost::Inst().DoInit() once, right after Utils::ExeName::Init,
// which runs every initialiser in ascending priority. Initialisers of the same priority run in no
// defined order and must not depend on each other.
//
// Priorities in use: -20 thread names, -10 log root, 0 everything else.

#include <utility>
#include <vector>

#include <boost/function.hpp>

namespace Utils
{
    class DelayInitHost
    {
    public:
        DelayInitHost() = default;
        DelayInitHost(const DelayInitHost&) = delete;
        DelayInitHost& operator=(const DelayInitHost&) = delete;

        // The process-wide host, created by the first registration and destroyed at exit.
        static DelayInitHost& Inst();

        // Main thread only (static initialisation). An empty function is a hard assertion.
        // A registration after DoInit is kept but never run; one made by a running initialiser
        // is a hard assertion.
        void Register(const boost::function<void()>& f, int priority);

        // Runs every registered initialiser once, ascending priority, then empties the list.
        // Main thread only, before other threads exist; a second call is a hard assertion.
        // An initialiser that throws leaves the exception through here: the ones after it do not
        // run, the list keeps all entries and the host stays not initialised.
        void DoInit();

        bool InitDone() const { return m_initDone; }

    private:
        bool m_initDone = false;
        std::vector<std::pair<boost::function<void()>, int>> m_list;
        bool m_running = false;
    };

    // Static registration object: with priority P, DoInit stores `new T()` into the referenced
    // pointer. The object is never deleted (process-wide singletons live until the process ends).
    class DelayInit
    {
    public:
        template <class T>
        DelayInit(T*& pObject, int priority)
        {
            T** ppObject = &pObject;
            DelayInitHost::Inst().Register([ppObject]() { *ppObject = new T(); }, priority);
        }
    };

    // The process-wide recursive mutex guarding a few modules' lazily created process-wide state
    // (Qt message dispatch among them). The owning thread may lock it again and must unlock it as
    // often. Any thread.
    void GlobalMutextLock();
    void GlobalMutextUnlock();

    // Scope guard over the global mutex.
    class GlobalMutexLocker
    {
    public:
        GlobalMutexLocker() { GlobalMutextLock(); }
        ~GlobalMutexLocker() { GlobalMutextUnlock(); }
        GlobalMutexLocker(const GlobalMutexLocker&) = delete;
        GlobalMutexLocker& operator=(const GlobalMutexLocker&) = delete;
    };
}  // namespace Utils
