#pragma once

// A mutex that processes share by name (a POSIX named semaphore of count 1).
//
// The creating side makes the semaphore, the others open it by the same name, and each locks and
// unlocks it around the work that must not overlap. The count never goes above one: an object
// unlocks only what it locked. The lock is not recursive, and a process that dies while holding it
// leaves it locked for every object still open on the name (they wait to their limits). When the
// last object of the name to be destroyed, in any process, was made in Create mode, it removes the
// name (an Open-mode object never does); so a name is never made afresh while anyone still uses
// the old one, and there are never two holders. Beside the
// semaphore ("/dev/shm/sem.<name>") lies the file "/dev/shm/ox-named-mutex-users.<name>", on which
// every object holds a shared lock for its life.
//
// Names: a leading "/" is optional ("a" and "/a" are the same mutex); a "/" after the first
// character is refused with an exception; an empty name is a hard assertion.
//
//     Platform::NamedMutexEx mutex("oxdemo", Platform::NamedMutexMode::Create);
//     if (mutex.lock()) { ...; mutex.unlock(); }

#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "Platform/PlatformTypes.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ThreadContext.h"

namespace Platform
{
    enum class NamedMutexMode
    {
        Create = 0,  // create the semaphore, or open it when it exists already
        Open = 1,    // open an existing one only
    };

    // Bound to the constructing thread: lock(), unlock() and the destructor assert that they run
    // there. lock() and unlock() are named as in a standard lockable, so lock guards take it.
    class NamedMutexEx : private boost::noncopyable
    {
    public:
        // The semaphore behind a NamedMutexEx, without the thread binding. Lock and Unlock may be
        // called from any thread, one call at a time; Unlock releases only a lock that this object
        // holds (anything else is a hard assertion, as is Lock while holding it). Destroying it
        // while it holds the lock releases the lock.
        class IMtxLock : public Utils::IBasicInterface
        {
        public:
            enum class TimedResult
            {
                Locked,
                TimedOut,
                Failed,
            };

            // Waits without limit. False when the wait failed (recorded in the debug log); the
            // lock is then not held.
            virtual bool Lock() = 0;
            // False when the release failed (recorded in the debug log).
            virtual bool Unlock() = 0;
            // Waits at most the given milliseconds (0: only tries).
            virtual TimedResult LockFor(dword milliseconds) = 0;
        };

        // Throws RUV::Exception when the semaphore cannot be created or opened, or the name breaks
        // the naming rule.
        NamedMutexEx(const std::string& name, NamedMutexMode mode);
        // Destroying a locked object is a hard assertion.
        ~NamedMutexEx();

        // Waits without limit. Locking twice is a hard assertion. False when the wait failed; the
        // object then holds nothing.
        bool lock();
        // Unlocking without a lock is a hard assertion. False when the release failed; the object
        // counts itself unlocked all the same.
        bool unlock();

        const std::string& Name() const { return m_name; }

        // The semaphore alone, for users that lock on one thread and unlock on another. Same
        // naming rules and failures as the constructor.
        static std::unique_ptr<IMtxLock> CreateNamedMutex(const std::string& name, NamedMutexMode mode);

    private:
        std::unique_ptr<IMtxLock> m_impl;
        std::string m_name;  // as the caller gave it
        Utils::ThreadContextChecker m_owner;
        bool m_isLockedByMe = false;
    };
}  // namespace Platform
