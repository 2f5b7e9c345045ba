#pragma once

// The simulated client's view of the processes it parents: the media host the plug-in starts
// inside it, the engine below the media host and whatever the engine starts. The client is a child
// subreaper, so processes whose parent ended come back to it; it reaps those itself, and leaves the
// media host (the plug-in's own child) to the plug-in.
//
// Also the checks that a finished run left nothing behind: shared-memory segments made by our
// processes, entries of /dev/shm that our processes made and no process holds any more, files in
// the temporary folder.
//
// /dev/shm is shared with every program of the machine, and a file there does not say who made it.
// Where the kernel lets this process watch the folder with the makers' process ids (fanotify, which
// needs CAP_SYS_ADMIN: root, as CI runs), each entry made or renamed into it is placed by its maker
// as the event comes, on a thread of its own: an entry is the chain's when its last maker was this
// process or a descendant, another program's when the maker was any other process, whether or not
// anyone ever held it open. Its limits: a maker that has already ended and been collected when its
// event is read (about a millisecond later) cannot be placed; nor can any maker where the watch is
// not allowed. Such entries fall back to the second rule: an entry is the chain's when a process of
// the chain was seen holding it open or mapped while the run went on (a look every 100 ms at most
// while a new entry is not yet placed), so a file that one of ours makes and closes between two
// looks is not seen then. New entries placed as neither are another program's, named in the
// journal and not checked. The journal says at the start which rule judges.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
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
        // Its wait status, when it was seen as a zombie (whoever then collected it).
        std::optional<int> m_waitStatus;
    };

    class ProcWatch
    {
    public:
        ProcWatch();
        ~ProcWatch();
        ProcWatch(const ProcWatch&) = delete;
        ProcWatch& operator=(const ProcWatch&) = delete;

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

        // The bytes the processes of the chain (not this one) have read and written so far, through
        // files, pipes and sockets alike (/proc/<pid>/io, rchar + wchar), an ended one's last figure
        // included: it grows while data crosses the media host and the engine.
        std::uint64_t ChainIoBytes();
        // The processor time the processes of the chain (not this one) have spent so far, user and
        // system, an ended one's last figure included: it grows while the media host or the engine
        // works on a message that crosses no file, pipe or socket yet (a large one it compresses,
        // a link of shared memory).
        std::uint64_t ChainCpuMs();

        // A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); pid 0 is this process. -1 when
        // the process or the figure is not there.
        static long StatusKb(pid_t pid, const std::string& name);

        // Hygiene after the run.
        std::vector<std::string> LeftoverSysvSegments() const;
        // Entries of /dev/shm the chain made that are still there and that no process holds, each
        // with its maker when known ("/dev/shm/NAME (made by process PID, ROLE COMM)").
        std::vector<std::string> LeftoverDevShm();
        // New entries of /dev/shm that are not the chain's by either rule: another program's. Call
        // after LeftoverDevShm.
        std::vector<std::string> StrangersInDevShm() const;
        static std::vector<std::string> FilesUnder(const std::string& dir);

    private:
        struct Stat
        {
            pid_t m_ppid = 0;
            char m_state = '?';
            std::string m_comm;
            // A zombie's wait status (the stat file's "exit_code").
            std::optional<int> m_waitStatus;
        };
        static bool ReadStat(pid_t pid, Stat& out);

        // Notes the new entries of /dev/shm that a live process of the chain holds (at most one
        // look at the processes per 100 ms, and none while every new entry is placed).
        void NoteDevShmHolders(bool now);
        // Whether the entry is the chain's: by its maker when that is known, else by its holders.
        bool DevShmOurs(const std::string& name) const;
        // "/dev/shm/NAME", and its maker when one was seen.
        std::string DevShmEntry(const std::string& name) const;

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
        // The last figure of ChainIoBytes of each process.
        std::map<pid_t, std::uint64_t> m_ioBytes;
        // The last figure of ChainCpuMs of each process.
        std::map<pid_t, std::uint64_t> m_cpuMs;
        std::set<std::string> m_devShmBefore;
        // New entries seen held by a process of the chain.
        std::set<std::string> m_devShmOurs;
        // The makers of the entries; their watch may be unavailable (Unwatched says why).
        class DevShmMakers;
        std::unique_ptr<DevShmMakers> m_devShmMakers;
        long long m_devShmLookedAtMs = -1;
        // System V segments (their ids) that existed when the watch began.
        std::set<std::string> m_sysvBefore;
    };
}  // namespace Sim
