#pragma once

#include <set>
#include <string>

#include <boost/filesystem.hpp>

namespace TestSupport
{
    // The threads of this process, by id.
    inline std::set<std::string> ThreadIds()
    {
        std::set<std::string> ids;
        for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it)
        {
            ids.insert(it->path().filename().string());
        }
        return ids;
    }

    // The threads of this process that were not among before. A thread of before may end in the
    // meantime (an earlier test's last thread may trail it, and in the sanitizer build every test
    // of a program shares one process), so threads are told apart by id, not counted: what a test
    // checks is that the threads it started end.
    inline std::set<std::string> ThreadsNotIn(const std::set<std::string>& before)
    {
        std::set<std::string> added;
        for (const std::string& tid : ThreadIds())
        {
            if (before.count(tid) == 0)
            {
                added.insert(tid);
            }
        }
        return added;
    }
}  // namespace TestSupport
