/*
 * Keeps a mutex-guarded list of thread ids with their names and renders it, or the platform's
 * process snapshot, as text. A static object queues the creation of the registry with the deferred
 * initialisers, and the constructor enters the creating thread. Lookups are linear scans through
 * Find, which takes no lock, so its callers hold m_mutex. Info pairs the ids of the snapshot with
 * names looked up one at a time, so a thread that unregisters meanwhile can appear without its
 * name.
 */
#include "Utils/ThreadNames.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <QMutexLocker>

#include "Platform/PlatformProcessInfo.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"

namespace Utils
{
    namespace
    {
        // Constant-initialised, so it is already null if a static initialiser of another source
        // file calls InstancePtr.
        ThreadNames* g_pThreadNames = nullptr;

        // The lowest priority of the deferred initialisers: the main thread is named before anyone
        // else could start a thread or ask for a name.
        const int c_initPriority = -20;

        // Constructed during static initialisation to hand over the callback. If something asks
        // for the registry earlier, the callback finds it existing and changes nothing, and "main"
        // is then the thread that asked first.
        struct RegistryInit
        {
            RegistryInit()
            {
                DelayInitHost::Inst().Register([]() { ThreadNames::InstancePtr(); }, c_initPriority);
            }
        } g_registryInit;

        void WriteLine(std::ostringstream& out, ThreadNames::ThreadID id, const std::string& name,
                       const std::string& priority)
        {
            // The width pads only the next item: the id text "1234" gets four leading spaces,
            // while one longer than eight characters is written whole and shifts its line.
            out << std::setw(8) << std::setfill(' ') << Platform::Thread::ThreadIdToStr(id) << ": "
                << (name.empty() ? "<unnamed>" : name.c_str());
            if (!priority.empty())
            {
                out << " [" << priority << "]";
            }
            out << "\n";
        }
    }  // namespace

    ThreadNames* ThreadNames::InstancePtr()
    {
        if (g_pThreadNames == nullptr)
        {
            g_pThreadNames = new ThreadNames();
        }
        return g_pThreadNames;
    }

    ThreadNames& ThreadNames::Instance()
    {
        ThreadNames* p = InstancePtr();
        RUV_ASSERT(p != 0);
        return *p;
    }

    // Needs no lock, because g_pThreadNames is set only after the constructor has returned.
    ThreadNames::ThreadNames() { m_entries.emplace_back(Platform::Thread::GetCurrentThreadID(), "main"); }

    ThreadNames::Entries::iterator ThreadNames::Find(ThreadID id)
    {
        return std::find_if(m_entries.begin(), m_entries.end(),
                            [id](const Entries::value_type& entry) { return entry.first == id; });
    }

    void ThreadNames::Register(ThreadID id, const std::string& name)
    {
        QMutexLocker lock(&m_mutex);
        // Check and insertion share one lock, so two threads registering the same id at once
        // cannot both pass.
        RUV_ASSERT_MSG(Find(id) == m_entries.end(), "Duplicate thread ID " + Platform::Thread::ThreadIdToStr(id));
        m_entries.emplace_back(id, name);
    }

    void ThreadNames::Unregister(ThreadID id)
    {
        QMutexLocker lock(&m_mutex);
        auto it = Find(id);
        RUV_ASSERT_MSG(it != m_entries.end(), "No thread ID " + Platform::Thread::ThreadIdToStr(id));
        m_entries.erase(it);
    }

    std::string ThreadNames::ThreadName(ThreadID id)
    {
        std::string name;
        // The overload copies the name under the lock, so the result stays valid after the id is
        // unregistered.
        ThreadName(id, name);
        return name;
    }

    void ThreadNames::ThreadName(ThreadID id, std::string& out)
    {
        QMutexLocker lock(&m_mutex);
        auto it = Find(id);
        if (it != m_entries.end())
        {
            out = it->second;
        }
        else
        {
            // The caller may reuse the string; without this it would keep the name of an earlier
            // lookup.
            out.clear();
        }
    }

    std::string ThreadNames::CurrentThreadName() { return ThreadName(Platform::Thread::GetCurrentThreadID()); }

    size_t ThreadNames::GetThreadsCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries.size();
    }

    std::string ThreadNames::OwnInfo() const
    {
        std::ostringstream out;
        QMutexLocker lock(&m_mutex);
        for (const auto& entry : m_entries)
        {
            WriteLine(out, entry.first, entry.second, std::string());
        }
        return out.str();
    }

    std::string ThreadNames::Info(bool onlyNamed)
    {
        // The platform's snapshot where it offers one; else the registry's own entries.
        class Emul : public Platform::IProcSnapshot
        {
        public:
            // Owns a copy of the entries, so its indexes stay valid while threads register and
            // unregister during the loop in Info.
            explicit Emul(Entries entries) : m_entries(std::move(entries)) {}

            std::string ThreadPriority(ThreadID) override { return std::string(); }
            int ThreadCount() override { return static_cast<int>(m_entries.size()); }
            ThreadID ThreadAt(int index) override { return m_entries.at(static_cast<size_t>(index)).first; }

        private:
            Entries m_entries;
        };

        std::unique_ptr<Platform::IProcSnapshot> snapshot = Platform::CreateProcSnapshot();
        if (!snapshot)
        {
            // Held for the copy only; ThreadName takes the mutex again for each thread below.
            QMutexLocker lock(&m_mutex);
            snapshot.reset(new Emul(m_entries));
        }

        std::ostringstream out;
        for (int i = 0; i < snapshot->ThreadCount(); ++i)
        {
            const ThreadID id = snapshot->ThreadAt(i);
            const std::string name = ThreadName(id);
            if (!name.empty() || !onlyNamed)
            {
                WriteLine(out, id, name, snapshot->ThreadPriority(id));
            }
        }
        return out.str();
    }
}  // namespace Utils
