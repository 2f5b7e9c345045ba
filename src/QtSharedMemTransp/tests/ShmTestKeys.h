#pragma once

// What the tests of the segment's key files look at: the names in a folder, the System V objects
// keyed by a file, and a guard that removes every object a test made or found, whatever the test's
// outcome.

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

namespace ShmTestKeys
{
    inline std::set<std::string> NamesIn(const boost::filesystem::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(folder))
        {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    inline std::string NameOf(const std::string& path)
    {
        return boost::filesystem::path(path).filename().string();
    }

    // Whether the system has a System V object of the key ("shm" or "sem").
    inline bool KeyInUse(const char* kind, key_t key)
    {
        std::ifstream in(std::string("/proc/sysvipc/") + kind);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            long long k = 0;
            if (fields >> k && static_cast<key_t>(k) == key)
            {
                return true;
            }
        }
        return false;
    }

    // A System V object, told by its id and the key it was made under (an id of a removed object
    // may be given again, to an object under another key).
    struct Object
    {
        bool semaphore = false;
        int id = -1;
        key_t key = -1;

        // The object is still there.
        bool Exists() const
        {
            if (semaphore)
            {
                semid_ds info{};
                union
                {
                    int val;
                    semid_ds* buf;
                } arg;
                arg.buf = &info;
                return ::semctl(id, 0, IPC_STAT, arg) == 0 && info.sem_perm.__key == key;
            }
            shmid_ds info{};
            return ::shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.__key == key;
        }
    };

    // The object keyed by a file now, if any (id -1 otherwise).
    inline Object ObjectOf(const std::string& file, bool semaphore)
    {
        Object object;
        object.semaphore = semaphore;
        object.key = ::ftok(file.c_str(), 'Q');
        if (object.key != -1)
        {
            object.id = semaphore ? ::semget(object.key, 0, 0) : ::shmget(object.key, 0, 0);
        }
        return object;
    }

    // Removes at its end every object it was given that is still there.
    class ObjectGuard
    {
    public:
        ObjectGuard() = default;
        ~ObjectGuard()
        {
            for (const Object& o : m_objects)
            {
                if (o.id != -1 && o.Exists())
                {
                    if (o.semaphore)
                    {
                        ::semctl(o.id, 0, IPC_RMID);
                    }
                    else
                    {
                        ::shmctl(o.id, IPC_RMID, nullptr);
                    }
                }
            }
        }
        ObjectGuard(const ObjectGuard&) = delete;
        ObjectGuard& operator=(const ObjectGuard&) = delete;

        Object Add(const Object& object)
        {
            m_objects.push_back(object);
            return object;
        }

    private:
        std::vector<Object> m_objects;
    };
}  // namespace ShmTestKeys
