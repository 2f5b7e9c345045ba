#pragma once

// The simulated client's view of the processes it parents: the media host the plug-in starts
// inside it, the engine below the media host and whatever the engine starts. The client is a child
// subreaper, so processes whose parent ended come back to it; it reaps those itself, and leaves the
// media host (the plug-in's own child) to the plug-in.
//
// Also the checks that a finished run left nothing behind: shared-memory segments made by our
// processes, new entries of /dev/shm that no process holds, files in the temporary folder.

#include <sys/types.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Sim
{
    struct WatchedProc
    {
        pid_t m_pid = 0;
        std::string m_comm;
        // "mediahost", "engine" (a child of a media host) or "helper" (anything further down).
        std::string m_role;
        // The parent when first seen (an orphan's parent changes to us later).
        pid_t m_parent = 0;
        bool m_ended = false;
        bool m_announced = false;
        long long m_endedAtMs = -1;
        // Wall-clock second at which it was seen ended: its pid may then be another process's.
        std::time_t m_endedAtWall = 0;
    };

    class ProcWatch
    {
    public:
        ProcWatch();

        // Scans /proc: records new descendants, notes the ones that ended, reaps zombie children
        // that are not media hosts. Returns the number of zombies reaped.
        int Scan();

        const std::map<pid_t, WatchedProc>& Procs() const { return m_procs; }
        std::vector<WatchedProc> Alive() const;
        // Zombie children of this process (ended, not yet collected).
        std::vector<pid_t> ZombieChildren() const;
        // The media hosts seen so far that the plug-in started (children of this process), ended
        // ones included. A media host's own child bears its name until it runs the engine: it is
        // not among them.
        std::set<pid_t> MediaHosts() const;

        // A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0 is this process. -1 when
        // the process or the figure is not there.
        static long StatusKb(pid_t pid, const std::string& name);

        // Hygiene after the run.
        std::vector<std::string> LeftoverSysvSegments() const;
        std::vector<std::string> LeftoverDevShm() const;
        static std::vector<std::string> FilesUnder(const std::string& dir);

    private:
        struct Stat
        {
            pid_t m_ppid = 0;
            char m_state = '?';
            std::string m_comm;
        };
        static bool ReadStat(pid_t pid, Stat& out);

        // One line of /proc/sysvipc/shm.
        struct SysvSegment
        {
            std::string key;
            std::string shmid;
            long cpid = 0;
            std::time_t ctime = 0;  // made (or last changed), wall-clock seconds
        };
        static std::vector<SysvSegment> SysvSegments();

        pid_t m_self;
        std::map<pid_t, WatchedProc> m_procs;
        std::set<std::string> m_devShmBefore;
        // System V segments (their ids) that existed when the watch began.
        std::set<std::string> m_sysvBefore;
    };
}  // namespace Sim
