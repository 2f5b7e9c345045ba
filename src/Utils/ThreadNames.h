#pragma once

// Process-wide registry of display names of running threads, keyed by the operating-system thread
// id. Platform::Thread and the Qt thread runner enter their thread for the time its body runs; the
// main thread is entered as "main" when the registry is created (a deferred initialiser creates it
// on the main thread at start-up, before any other thread exists).
//
// Ids are reused by the system once a thread has ended, so an entry must be removed before its
// thread ends. The thread that creates the registry is entered as "main" for good: creating it
// from a thread that later ends would leave its id behind and make the next thread that gets the
// same id fail to register.
//
// Every operation is safe from any thread.

#include <string>
#include <utility>
#include <vector>

#include "Platform/PlatformThread.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class ThreadNames
    {
    public:
        using ThreadID = Platform::Thread::ThreadID;

        // Created on first call and never destroyed. The creation takes no lock: it happens on the
        // main thread at start-up, before other threads run.
        static ThreadNames* InstancePtr();
        static ThreadNames& Instance();

        // Registering an id twice or removing an unknown id is a hard assertion.
        void Register(ThreadID id, const std::string& name);
        void Unregister(ThreadID id);

        // Empty when the id is not registered.
        std::string ThreadName(ThreadID id);
        // The same into out, reusing its storage (a log record takes the name of its thread).
        void ThreadName(ThreadID id, std::string& out);
        std::string CurrentThreadName();

        size_t GetThreadsCount() const;

        // One line per entry, in order of registration: "<id, width 8>: <name or <unnamed>>\n".
        std::string OwnInfo() const;
        // One line per thread of the platform's process snapshot (the registry's own entries
        // where the platform offers none), with " [priority]" where the snapshot knows it.
        // With onlyNamed set, threads without a name are left out.
        std::string Info(bool onlyNamed);

    private:
        ThreadNames();
        ThreadNames(const ThreadNames&) = delete;
        ThreadNames& operator=(const ThreadNames&) = delete;

        using Entries = std::vector<std::pair<ThreadID, std::string>>;

        Entries::iterator Find(ThreadID id);

        Entries m_entries;
        mutable Platform::MutexRecursive m_mutex;
    };
}  // namespace Utils
