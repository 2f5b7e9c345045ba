#pragma once

// What the tests of the segment's key files look at: the names in a folder, the System V objects
// keyed by a file that a test's own processes made, key files whose key no object has, and a guard
// that removes every object a test made, whatever the test's outcome. The system keeps every
// program's objects, and the key of a key file keeps 16 bits of its inode: another program's
// object may have it. A test judges only what its processes made (TestSupport/SysvObjects.h) and
// removes nothing else.

#include <sys/ipc.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "TestSupport/SysvObjects.h"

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

    // A System V object, told by its id and the key it was made under (an id of a removed object
    // may be given again, to an object under another key).
    struct Object
    {
        bool semaphore = false;
        int id = -1;
        key_t key = -1;

        TestSupport::Sysv::Object AsSysv() const
        {
            TestSupport::Sysv::Object o;
            o.kind = semaphore ? TestSupport::Sysv::Kind::Semaphore : TestSupport::Sysv::Kind::Segment;
            o.id = id;
            o.key = key;
            return o;
        }

        // The object is still there.
        bool Exists() const { return id != -1 && TestSupport::Sysv::Exists(AsSysv()); }
    };

    // The objects there now, of both kinds, as {semaphore, id}.
    using Ids = std::set<std::pair<bool, int>>;
    inline Ids IdsNow()
    {
        Ids ids;
        for (const bool semaphore : {false, true})
        {
            for (const TestSupport::Sysv::Object& o : TestSupport::Sysv::List(
                     semaphore ? TestSupport::Sysv::Kind::Semaphore : TestSupport::Sysv::Kind::Segment))
            {
                ids.insert({semaphore, o.id});
            }
        }
        return ids;
    }

    // The object keyed by a file now when one of makers made it after before was taken (a
    // segment's creator; a lock's last operator: for the locks of this system, the one that gave
    // it its value when it made it, or one that used it since, which is why an object already
    // there before does not count); id -1 otherwise, another program's object under the key
    // included.
    inline Object ObjectOf(const std::string& file, bool semaphore, const std::set<pid_t>& makers, const Ids& before = {})
    {
        Object object;
        object.semaphore = semaphore;
        const key_t key = ::ftok(file.c_str(), 'Q');
        const std::optional<TestSupport::Sysv::Object> found = TestSupport::Sysv::ByKey(
            semaphore ? TestSupport::Sysv::Kind::Semaphore : TestSupport::Sysv::Kind::Segment, key);
        if (found && makers.count(found->maker) != 0 && before.count({semaphore, found->id}) == 0)
        {
            object.id = found->id;
            object.key = found->key;
        }
        return object;
    }

    using TestSupport::Sysv::MakeFreeKeyFile;

    // Both key files of a QSharedMemory of the name, each with a key that no object of its kind
    // has: its create then makes its lock and its segment, rather than failing on another
    // program's segment under the key or waiting on its lock.
    inline bool MakeFreeKeyFiles(const std::wstring& name)
    {
        const QtSharedMemTransp::KeyFiles files = QtSharedMemTransp::KeyFilesOf(name);
        return MakeFreeKeyFile(files.segment, TestSupport::Sysv::Kind::Segment) &&
               MakeFreeKeyFile(files.semaphore, TestSupport::Sysv::Kind::Semaphore);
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
                if (o.id != -1)
                {
                    TestSupport::Sysv::Remove(o.AsSysv());
                }
            }
        }
        ObjectGuard(const ObjectGuard&) = delete;
        ObjectGuard& operator=(const ObjectGuard&) = delete;

        // Only objects the test made (ObjectOf's, or made by the test itself).
        Object Add(const Object& object)
        {
            m_objects.push_back(object);
            return object;
        }

    private:
        std::vector<Object> m_objects;
    };
}  // namespace ShmTestKeys
