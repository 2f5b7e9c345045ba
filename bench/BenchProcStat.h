#pragma once

// A process's or thread's /proc stat line, for the benchmarks that read another process's CPU
// time: the fields after the parenthesised command name (which may hold blanks and parentheses),
// and the CPU time they give; and how many processes the machine has and its load, beside which
// such figures are read.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace BenchSupport
{
    // The fields after the command name of a stat file (/proc/<pid>/stat or
    // /proc/<pid>/task/<tid>/stat), the state first; empty when it cannot be read. name, when
    // given, gets the command name.
    inline std::vector<std::string> StatFields(const std::string& path, std::string* name = nullptr)
    {
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line))
        {
            return {};
        }
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
        {
            return {};
        }
        if (name != nullptr)
        {
            *name = line.substr(open + 1, close - open - 1);
        }
        std::istringstream rest(line.substr(close + 1));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field)
        {
            fields.push_back(field);
        }
        return fields;
    }

    // utime+stime of StatFields' fields, in ms; -1 when they are too few.
    inline double TicksToMs(const std::vector<std::string>& fields)
    {
        // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
        if (fields.size() < 13)
        {
            return -1;
        }
        static const double msPerTick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return static_cast<double>(std::strtoull(fields[11].c_str(), nullptr, 10) +
                                   std::strtoull(fields[12].c_str(), nullptr, 10)) *
               msPerTick;
    }

    // The processes on the machine: the numeric folders of /proc.
    inline std::size_t ProcessCount()
    {
        std::size_t count = 0;
        if (DIR* dir = ::opendir("/proc"))
        {
            while (const dirent* e = ::readdir(dir))
            {
                count += e->d_name[0] >= '1' && e->d_name[0] <= '9' ? 1 : 0;
            }
            ::closedir(dir);
        }
        return count;
    }

    // The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
    inline std::string LoadAverage()
    {
        std::ifstream in("/proc/loadavg");
        std::string a, b, c;
        in >> a >> b >> c;
        return a + " " + b + " " + c;
    }

    // utime+stime of a process (its ended threads included), in ms; -1 when it is gone.
    inline double ProcessCpuMs(pid_t pid) { return TicksToMs(StatFields("/proc/" + std::to_string(pid) + "/stat")); }
}  // namespace BenchSupport
