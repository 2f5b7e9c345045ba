// What processes of ours leave in the temporary folder when they end without the segment's release
// (killed, or _exit), and its reclaim: the key files of the plug-in's naming and the System V
// objects keyed by them go; a live process's, a stranger's and anything that only looks like them
// stay. The processes are this program again (the disabled helper case
// ShmReclaimPeer.DISABLED_LeavesItsLink).

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "QtSharedMemTransp/tests/ShmTestKeys.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ScratchDir.h"
#include "Utils/StringUtils.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace ShmReclaimTest
{
    namespace fs = boost::filesystem;
    using QtSharedMemTransp::KeyFiles;
    using QtSharedMemTransp::KeyFilesOf;
    using QtSharedMemTransp::OwnedSegment;
    using QtSharedMemTransp::ReclaimStaleKeyFiles;
    using ShmTestKeys::NameOf;
    using ShmTestKeys::NamesIn;
    using ShmTestKeys::Object;
    using ShmTestKeys::ObjectOf;

    const char* const c_peerVar = "OX_SHM_RECLAIM_PEER";

    // A link name of the plug-in's naming, of this process's own.
    std::wstring LinkName(int n)
    {
        return Utils::Utf8ToWstring(std::string(QtSharedMemTransp::c_linkNameLetters) + std::to_string(::getpid()) +
                                    "0" + std::to_string(n));
    }

    // This process's start time in clock ticks.
    unsigned long long OwnStart()
    {
        return TestSupport::Sysv::ProcessStart(::getpid()).value_or(0);
    }

    std::string Identity(pid_t pid, unsigned long long start)
    {
        return "pid " + std::to_string(pid) + " start " + std::to_string(start) + "\n";
    }

    // A number that no process has: that of a child of ours that has been reaped.
    pid_t GonePid()
    {
        TestSupport::ChildProcess child({"/bin/true"});
        const pid_t pid = child.Pid();
        child.WaitExit(30000);
        return pid;
    }

    // The entry itself (a link, not its target) changed last secondsAgo.
    void Backdate(const fs::path& path, int secondsAgo)
    {
        const timespec times[2] = {{std::time(nullptr) - secondsAgo, 0}, {std::time(nullptr) - secondsAgo, 0}};
        EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
    }

    // A key file as a maker writes it, changed last secondsAgo. Its key is no object's of the kind
    // its name says yet (a semaphore's, but for a segment's key file): what the reclaim finds under
    // it is the test's.
    void WriteKeyFile(const fs::path& path, const std::string& content, int secondsAgo = 0)
    {
        const TestSupport::Sysv::Kind kind = NameOf(path.string()).rfind("qipc_sharedmemory_", 0) == 0
                                                 ? TestSupport::Sysv::Kind::Segment
                                                 : TestSupport::Sysv::Kind::Semaphore;
        ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFile(path.string(), kind)) << path;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(-1, fd) << path << ": " << std::strerror(errno);
        EXPECT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
        ::close(fd);
        if (secondsAgo != 0)
        {
            Backdate(path, secondsAgo);
        }
    }

    bool EntryExists(const fs::path& path)
    {
        struct stat info{};
        return ::lstat(path.c_str(), &info) == 0;
    }

    union SemArg
    {
        int val;
        semid_ds* buf;
    };

    // Changes the owner or mode of the semaphore set of that id; whether the change took.
    bool ChangeLock(int id, const std::function<void(ipc_perm&)>& change)
    {
        semid_ds info{};
        SemArg arg;
        arg.buf = &info;
        if (::semctl(id, 0, IPC_STAT, arg) != 0)
        {
            return false;
        }
        change(info.sem_perm);
        return ::semctl(id, 0, IPC_SET, arg) == 0;
    }

    // One entry the reclaim judges, and what must become of it (its object goes or stays with it).
    struct Expect
    {
        fs::path file;
        Object object;
        bool kept = true;
        // Kept because its object is not proven the one its maker made: counted as left.
        bool unproven = false;
    };

    class ShmReclaimTest : public ::testing::Test
    {
    protected:
        ~ShmReclaimTest() override
        {
            for (const void* address : m_attached)
            {
                ::shmdt(address);
            }
        }

        // This program as a peer that makes the set of name in folder, then ends or waits as how
        // says (see the helper case below); returned once the set is made.
        TestSupport::ChildProcess& StartPeer(const std::string& how, const std::wstring& name, const fs::path& folder)
        {
            const TestSupport::EnvVarScope tmp("TMPDIR", folder.string());
            const TestSupport::EnvVarScope what(c_peerVar, how + " " + Utils::WstringToUtf8(name));
            m_peers.push_back(std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
                fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                "--gtest_filter=ShmReclaimPeer.DISABLED_LeavesItsLink"}));
            TestSupport::ChildProcess& peer = *m_peers.back();
            EXPECT_TRUE(peer.Started());
            m_peerPids.insert(peer.Pid());
            EXPECT_EQ(std::optional<std::string>("@@made"), peer.ReadLineStartingWith("@@", 30000)) << how;
            return peer;
        }

        // A peer that ends once its set is made; its wait status.
        int RunPeer(const std::string& how, const std::wstring& name, const fs::path& folder)
        {
            const std::optional<int> status = StartPeer(how, name, folder).WaitExit(30000);
            EXPECT_TRUE(status.has_value()) << how;
            return status.value_or(-1);
        }

        // The file of name in folder, with its object when this process or a peer made it (since
        // m_before); that object is removed at the test's end.
        Expect Entry(const std::wstring& name, bool semaphore, const fs::path& folder, bool kept)
        {
            const KeyFiles files = KeyFilesOf(name);
            Expect e;
            e.file = folder / NameOf(semaphore ? files.semaphore : files.segment);
            std::set<pid_t> makers = m_peerPids;
            makers.insert(::getpid());
            e.object = m_guard.Add(ObjectOf(e.file.string(), semaphore, makers, m_before));
            e.kept = kept;
            return e;
        }

        static Expect Unproven(Expect e)
        {
            e.unproven = true;
            return e;
        }

        // A lock made here under the file (the last to operate on it: this process).
        Object MakeLock(const fs::path& file)
        {
            Object lock;
            lock.semaphore = true;
            lock.key = ::ftok(file.c_str(), 'Q');
            lock.id = ::semget(lock.key, 1, 0600 | IPC_CREAT | IPC_EXCL);
            EXPECT_NE(-1, lock.id) << std::strerror(errno);
            SemArg value;
            value.val = 1;
            EXPECT_EQ(0, ::semctl(lock.id, 0, SETVAL, value));
            return m_guard.Add(lock);
        }

        TestSupport::ScratchDir m_dir{"shm-reclaim"};
        TestSupport::EnvVarScope m_tmp{"TMPDIR", m_dir.Path().string()};
        ShmTestKeys::ObjectGuard m_guard;
        // The objects there before the test's (or its case's) own.
        ShmTestKeys::Ids m_before = ShmTestKeys::IdsNow();
        // Killed and reaped first, then the objects go.
        std::vector<std::unique_ptr<TestSupport::ChildProcess>> m_peers;
        // Theirs, kept past their end (a peer forgets it once reaped): what they made is looked
        // for right after.
        std::set<pid_t> m_peerPids;
        std::vector<const void*> m_attached;
    };

    TEST_F(ShmReclaimTest, ALinkWhoseProcessEndedWithoutItsReleaseGoesAtTheNextCreate)
    {
        struct Case
        {
            const char* how;
            bool killed;
            bool reaped;  // else its end is left uncollected (a zombie) until after the Create
        };
        int n = 0;
        for (const Case& c : {Case{"killed", true, true}, Case{"exited", false, true}, Case{"killed", true, false}})
        {
            SCOPED_TRACE(std::string(c.how) + (c.reaped ? "" : ", not reaped"));
            const std::wstring left = LinkName(++n);
            TestSupport::ChildProcess& peer = StartPeer(c.how, left, m_dir.Path());
            if (c.reaped)
            {
                const std::optional<int> status = peer.WaitExit(30000);
                ASSERT_TRUE(status.has_value());
                EXPECT_TRUE(c.killed ? WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL
                                     : WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                    << *status;
            }
            else
            {
                ASSERT_TRUE(iCoreTest::WaitFor([&]() { return peer.Describe().find("ended") != std::string::npos; }))
                    << peer.Describe();
            }
            const Expect semaphore = Entry(left, true, m_dir.Path(), false);
            const Expect segment = Entry(left, false, m_dir.Path(), false);
            ASSERT_TRUE(semaphore.object.Exists());
            ASSERT_TRUE(segment.object.Exists());

            const std::wstring next = LinkName(++n);
            std::wstring error;
            std::unique_ptr<OwnedSegment> own = OwnedSegment::Create(next, 4096, error);
            ASSERT_TRUE(own) << Utils::WstringToUtf8(error);
            const KeyFiles ownFiles = KeyFilesOf(next);
            const std::set<std::string> ownNames = {NameOf(ownFiles.semaphore), NameOf(ownFiles.segment)};
            EXPECT_EQ(ownNames, NamesIn(m_dir.Path()));
            EXPECT_FALSE(semaphore.object.Exists());
            EXPECT_FALSE(segment.object.Exists());
            own.reset();
            EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
        }
    }

    // The key files say who made them, and a Create of another process leaves a live maker's link
    // whole (its key files, lock and segment); once its maker is killed the next Create takes it.
    TEST_F(ShmReclaimTest, TheLinkOfALiveProcessIsLeftAloneUntilItEnds)
    {
        const std::wstring live = LinkName(1);
        TestSupport::ChildProcess& peer = StartPeer("waits", live, m_dir.Path());
        const Expect peerSemaphore = Entry(live, true, m_dir.Path(), true);
        const Expect peerSegment = Entry(live, false, m_dir.Path(), true);
        ASSERT_TRUE(peerSemaphore.object.Exists());
        ASSERT_TRUE(peerSegment.object.Exists());

        std::wstring error;
        std::unique_ptr<OwnedSegment> own = OwnedSegment::Create(LinkName(2), 4096, error);
        ASSERT_TRUE(own) << Utils::WstringToUtf8(error);
        const KeyFiles ownFiles = KeyFilesOf(LinkName(2));
        for (const std::string& file : {ownFiles.semaphore, ownFiles.segment})
        {
            std::ifstream in(file);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(Identity(::getpid(), OwnStart()), content) << file;
            struct stat info{};
            ASSERT_EQ(0, ::stat(file.c_str(), &info));
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(0640 & ~mask, info.st_mode & 0777) << file;
        }
        {
            std::ifstream in(peerSemaphore.file.string());
            std::string line;
            std::getline(in, line);
            EXPECT_EQ(0u, line.find("pid " + std::to_string(peer.Pid()) + " start ")) << line;
        }
        own.reset();
        EXPECT_TRUE(EntryExists(peerSemaphore.file));
        EXPECT_TRUE(EntryExists(peerSegment.file));
        EXPECT_TRUE(peerSemaphore.object.Exists());
        EXPECT_TRUE(peerSegment.object.Exists());

        ASSERT_TRUE(peer.Signal(SIGKILL));
        ASSERT_TRUE(peer.WaitExit(30000).has_value());
        own = OwnedSegment::Create(LinkName(3), 4096, error);
        ASSERT_TRUE(own) << Utils::WstringToUtf8(error);
        EXPECT_FALSE(EntryExists(peerSemaphore.file));
        EXPECT_FALSE(EntryExists(peerSegment.file));
        EXPECT_FALSE(peerSemaphore.object.Exists());
        EXPECT_FALSE(peerSegment.object.Exists());
    }

    // One folder per case, judged by one reclaim: what only a gone maker can have left goes; a live
    // maker's, a maker's that may be under way, a stranger's and what only looks like a key file
    // stay.
    TEST_F(ShmReclaimTest, EachEntryIsJudgedByItsMakerItsObjectAndItsName)
    {
        const pid_t gone = GonePid();
        const std::string goneMaker = Identity(gone, 1);
        const std::string reusedPid = Identity(::getpid(), OwnStart() + 1);
        const std::string liveMaker = Identity(::getpid(), OwnStart());
        const int twoMinutes = 120;
        using Setup = std::function<std::vector<Expect>(const fs::path& folder, const std::wstring& name)>;
        struct Case
        {
            const char* name;
            Setup setup;
        };
        // An entry of the name form, not of the plug-in's (a key file of gone maker, old, without
        // an object otherwise): each of them would go if its name were the form's.
        const auto lookalike = [&](const std::string& entry) -> Setup {
            return [&, entry](const fs::path& folder, const std::wstring&) {
                WriteKeyFile(folder / entry, goneMaker, twoMinutes);
                return std::vector<Expect>{{folder / entry, Object(), true}};
            };
        };
        // A key file of a gone maker, and under its key an object of the kind that another process
        // of this user's made and left when it ended: the maker's by its key alone.
        const auto othersUnder = [&](bool semaphore) -> Setup {
            return [&, semaphore](const fs::path& folder, const std::wstring& name) {
                const KeyFiles files = KeyFilesOf(name);
                WriteKeyFile(folder / NameOf(semaphore ? files.semaphore : files.segment), goneMaker, twoMinutes);
                RunPeer(semaphore ? "lock-under-exited" : "segment-under-exited", name, folder);
                return std::vector<Expect>{Unproven(Entry(name, semaphore, folder, true))};
            };
        };
        const std::string form = NameOf(KeyFilesOf(LinkName(0)).semaphore);
        const std::string formSegment = NameOf(KeyFilesOf(LinkName(0)).segment);
        std::string upper = form;
        upper.back() = 'F';
        std::string otherLetters = form;
        otherLetters.replace(otherLetters.find(QtSharedMemTransp::c_linkNameLetters), 3, "Xyz");

        const Case cases[] = {
            // Gone.
            {"a maker no process is, without an object (killed before its lock)",
             [&](const fs::path& folder, const std::wstring& name) {
                 const Expect e = Entry(name, true, folder, false);
                 WriteKeyFile(e.file, goneMaker);
                 return std::vector<Expect>{e};
             }},
            {"a maker whose number another process has now, without an object",
             [&](const fs::path& folder, const std::wstring& name) {
                 const Expect e = Entry(name, false, folder, false);
                 WriteKeyFile(e.file, reusedPid);
                 return std::vector<Expect>{e};
             }},
            {"no maker, no object, unchanged for two minutes",
             [&](const fs::path& folder, const std::wstring& name) {
                 const Expect e = Entry(name, true, folder, false);
                 WriteKeyFile(e.file, "", twoMinutes);
                 return std::vector<Expect>{e};
             }},
            // Live, or under way.
            {"a live maker, no object yet (its Create under way)",
             [&](const fs::path& folder, const std::wstring& name) {
                 const Expect e = Entry(name, true, folder, true);
                 WriteKeyFile(e.file, liveMaker, twoMinutes);
                 return std::vector<Expect>{e};
             }},
            {"no maker, no object, new (a maker between its file and its object)",
             [&](const fs::path& folder, const std::wstring& name) {
                 const Expect e = Entry(name, false, folder, true);
                 WriteKeyFile(e.file, "");
                 return std::vector<Expect>{e};
             }},
            {"no maker, a lock whose last user lives",
             [&](const fs::path& folder, const std::wstring& name) {
                 Expect e = Entry(name, true, folder, true);
                 WriteKeyFile(e.file, "", twoMinutes);
                 e.object = MakeLock(e.file);
                 return std::vector<Expect>{Unproven(e)};
             }},
            {"a gone maker, and under its key a lock whose last user lives (a live session's)",
             [&](const fs::path& folder, const std::wstring& name) {
                 Expect e = Entry(name, true, folder, true);
                 WriteKeyFile(e.file, goneMaker, twoMinutes);
                 e.object = MakeLock(e.file);
                 return std::vector<Expect>{Unproven(e)};
             }},
            {"a gone maker, and under its key a segment whose maker lives, nobody attached",
             [&](const fs::path& folder, const std::wstring& name) {
                 Expect e = Entry(name, false, folder, true);
                 WriteKeyFile(e.file, goneMaker, twoMinutes);
                 e.object.key = ::ftok(e.file.c_str(), 'Q');
                 e.object.id = ::shmget(e.object.key, 4096, 0600 | IPC_CREAT | IPC_EXCL);
                 EXPECT_NE(-1, e.object.id) << std::strerror(errno);
                 m_guard.Add(e.object);
                 return std::vector<Expect>{Unproven(e)};
             }},
            {"a killed server's segment that a live client still has attached (and a gone one last)",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 const Expect segment = Entry(name, false, folder, true);
                 const void* const address = ::shmat(segment.object.id, nullptr, SHM_RDONLY);
                 EXPECT_NE(reinterpret_cast<const void*>(-1), address) << std::strerror(errno);
                 m_attached.push_back(address);
                 RunPeer("qt-attach-exited", name, folder);
                 return std::vector<Expect>{segment, Entry(name, true, folder, false)};
             }},
            {"a killed server's segment that a live process used last (its detach under way)",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 const Expect segment = Entry(name, false, folder, true);
                 void* const address = ::shmat(segment.object.id, nullptr, SHM_RDONLY);
                 EXPECT_NE(reinterpret_cast<void*>(-1), address) << std::strerror(errno);
                 EXPECT_EQ(0, ::shmdt(address));
                 return std::vector<Expect>{segment, Entry(name, true, folder, false)};
             }},
            // Not proven the maker's: another program's under the key, whoever used it last.
            {"Qt's lock of a killed process",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("qt-lock-killed", name, folder);
                 return std::vector<Expect>{Unproven(Entry(name, true, folder, true))};
             }},
            {"a lock without a maker whose last user is gone",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("lock-exited", name, folder);
                 return std::vector<Expect>{Unproven(Entry(name, true, folder, true))};
             }},
            {"a gone maker, and under its key a lock of another process of this user's that ended",
             othersUnder(true)},
            {"a gone maker, and under its key a segment of another process of this user's that ended",
             othersUnder(false)},
            {"a killed server's objects under key files that name another gone process",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 const std::vector<Expect> both = {Unproven(Entry(name, true, folder, true)),
                                                   Unproven(Entry(name, false, folder, true))};
                 for (const Expect& e : both)
                 {
                     std::ofstream(e.file.string(), std::ios::trunc) << goneMaker;
                 }
                 return both;
             }},
            // A stranger's.
            {"a killed server's lock, of another mode since",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 const Expect e = Entry(name, true, folder, true);
                 EXPECT_TRUE(ChangeLock(e.object.id, [](ipc_perm& perm) { perm.mode = 0644; }));
                 return std::vector<Expect>{Unproven(e), Entry(name, false, folder, false)};
             }},
            {"a killed server's lock, of another user since",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 Expect e = Entry(name, true, folder, true);
                 // Only a privileged user can give it away; else it is ours, and goes.
                 e.kept = ChangeLock(e.object.id, [](ipc_perm& perm) { perm.uid = ::geteuid() + 1; });
                 return std::vector<Expect>{e.kept ? Unproven(e) : e, Entry(name, false, folder, false)};
             }},
            {"a segment of another user whose maker is gone",
             [&](const fs::path& folder, const std::wstring& name) {
                 RunPeer("killed", name, folder);
                 Expect e = Entry(name, false, folder, true);
                 shmid_ds info{};
                 EXPECT_EQ(0, ::shmctl(e.object.id, IPC_STAT, &info));
                 info.shm_perm.uid = ::geteuid() + 1;
                 e.kept = ::shmctl(e.object.id, IPC_SET, &info) == 0;
                 return std::vector<Expect>{e.kept ? Unproven(e) : e, Entry(name, true, folder, false)};
             }},
            {"a key file of another user",
             [&](const fs::path& folder, const std::wstring& name) {
                 Expect e = Entry(name, true, folder, true);
                 WriteKeyFile(e.file, goneMaker, twoMinutes);
                 // As above: given away only by a privileged user.
                 e.kept = ::chown(e.file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
                 return std::vector<Expect>{e};
             }},
            // Not a key file of the plug-in's.
            {"39 hex digits", lookalike(form.substr(0, form.size() - 1))},
            {"41 hex digits", lookalike(formSegment + "0")},
            {"uppercase hex digits", lookalike(upper)},
            {"other letters", lookalike(otherLetters)},
            {"a renewal's temporary name", lookalike(form + ".AbC123")},
            {"a renewal's hidden temporary name", lookalike("." + form + ".AbC123")},
            {"another prefix", lookalike("qipc_shm_" + form.substr(std::strlen("qipc_systemsem_")))},
            {"a link of the name form to a stale key file",
             [&](const fs::path& folder, const std::wstring&) {
                 WriteKeyFile(folder / "target", goneMaker, twoMinutes);
                 EXPECT_EQ(0, ::symlink("target", (folder / form).c_str()));
                 Backdate(folder / form, twoMinutes);
                 return std::vector<Expect>{{folder / form, Object(), true}, {folder / "target", Object(), true}};
             }},
            {"a folder of the name form",
             [&](const fs::path& folder, const std::wstring&) {
                 EXPECT_EQ(0, ::mkdir((folder / form).c_str(), 0700));
                 Backdate(folder / form, twoMinutes);
                 return std::vector<Expect>{{folder / form, Object(), true}};
             }},
            {"a FIFO of the name form",
             [&](const fs::path& folder, const std::wstring&) {
                 EXPECT_EQ(0, ::mkfifo((folder / formSegment).c_str(), 0600));
                 Backdate(folder / formSegment, twoMinutes);
                 return std::vector<Expect>{{folder / formSegment, Object(), true}};
             }},
        };
        int n = 0;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const fs::path folder = m_dir.Path() / ("case" + std::to_string(++n));
            fs::create_directory(folder);
            m_before = ShmTestKeys::IdsNow();
            const std::vector<Expect> expects = c.setup(folder, LinkName(n));
            const QtSharedMemTransp::Reclaimed reclaimed = ReclaimStaleKeyFiles(folder.string());
            int unproven = 0;
            bool firstLeftNamed = false;
            for (const Expect& e : expects)
            {
                unproven += e.unproven ? 1 : 0;
                firstLeftNamed = firstLeftNamed || (e.unproven && e.file.string() == reclaimed.firstLeft);
                EXPECT_EQ(e.kept, EntryExists(e.file)) << e.file;
                if (e.object.id != -1)
                {
                    EXPECT_EQ(e.kept, e.object.Exists()) << e.file << " (its object)";
                }
            }
            EXPECT_EQ(unproven, reclaimed.left);
            EXPECT_TRUE(unproven == 0 ? reclaimed.firstLeft.empty() : firstLeftNamed) << reclaimed.firstLeft;
        }
    }

    // What the reclaim leaves because it cannot prove it ours is said to the owner's log once in a
    // process, with how many and one of them; the Create goes on.
    TEST_F(ShmReclaimTest, WhatIsLeftUnprovenIsSaidOnceInAProcess)
    {
        const std::wstring left = LinkName(1);
        WriteKeyFile(m_dir.Path() / NameOf(KeyFilesOf(left).semaphore), Identity(GonePid(), 1), 120);
        RunPeer("lock-under-exited", left, m_dir.Path());
        const Expect entry = Entry(left, true, m_dir.Path(), true);
        ASSERT_TRUE(entry.object.Exists());

        TestSupport::ChildProcess& peer = StartPeer("says-left", LinkName(2), m_dir.Path());
        EXPECT_EQ("@@notices 1", peer.ReadLineStartingWith("@@notices", 30000).value_or("none"));
        const std::string notice = peer.ReadLineStartingWith("@@notice ", 30000).value_or("none");
        EXPECT_EQ(0u, notice.find("@@notice the temporary folder '" + m_dir.Path().string() + "' holds 1 key file(s) "))
            << notice;
        EXPECT_NE(std::string::npos, notice.find("left as they are, for one '" + entry.file.string() + "'")) << notice;
        const std::optional<int> status = peer.WaitExit(30000);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << peer.Describe();
        EXPECT_TRUE(EntryExists(entry.file));
        EXPECT_TRUE(entry.object.Exists());
    }

    TEST_F(ShmReclaimTest, AReclaimJudgesABoundedNumberOfEntries)
    {
        // New files without a maker: each is judged and kept.
        for (int i = 0; i < 300; ++i)
        {
            ASSERT_NO_FATAL_FAILURE(WriteKeyFile(KeyFilesOf(LinkName(i)).segment, ""));
        }
        const QtSharedMemTransp::Reclaimed reclaimed = ReclaimStaleKeyFiles(m_dir.Path().string());
        EXPECT_EQ(256, reclaimed.judged);
        EXPECT_EQ(0, reclaimed.files);
        EXPECT_EQ(300u, NamesIn(m_dir.Path()).size());
        EXPECT_EQ(0, ReclaimStaleKeyFiles((m_dir.Path() / "none").string()).judged);
    }

    // Run by the tests above as a process of its own (the temporary folder and the link's name from
    // the environment): makes a link's key files and objects, says "@@made", then ends without any
    // release or waits to be killed (a minute at most).
    //   killed, exited, waits: the server's segment (OwnedSegment), then SIGKILL, _exit or a wait;
    //   qt-lock-killed: a QSystemSemaphore of the name, taken and given once, then SIGKILL;
    //   lock-exited: a key file without a maker and a lock under it, given its value, then _exit;
    //   lock-under-exited, segment-under-exited: a lock (given its value) or a segment under the
    //     key of the name's key file that is there, then _exit;
    //   says-left: two servers' segments (OwnedSegment), of the name and the name and "1", each
    //     released at once; after "@@made", "@@notices <n>" and "@@notice <text>" for each notice,
    //     then _exit;
    //   qt-attach-exited: a QSharedMemory of the name attached and detached, then _exit.
    TEST(ShmReclaimPeer, DISABLED_LeavesItsLink)
    {
        const char* what = std::getenv(c_peerVar);
        ASSERT_TRUE(what != nullptr);
        std::istringstream fields(what);
        std::string how;
        std::string name;
        fields >> how >> name;
        const std::wstring key = Utils::Utf8ToWstring(name);
        std::unique_ptr<OwnedSegment> segment;
        std::unique_ptr<QSystemSemaphore> qtLock;
        std::vector<std::string> notices;
        if (how == "qt-lock-killed")
        {
            // Its key file first, with a key no object has: Qt's lock takes over one it finds.
            ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFile(KeyFilesOf(key).semaphore, TestSupport::Sysv::Kind::Semaphore));
            qtLock = std::make_unique<QSystemSemaphore>(QString::fromStdWString(key), 1, QSystemSemaphore::Create);
            ASSERT_TRUE(qtLock->acquire());
            ASSERT_TRUE(qtLock->release());
        }
        else if (how == "qt-attach-exited")
        {
            QSharedMemory client(QString::fromStdWString(key));
            ASSERT_TRUE(client.attach()) << client.errorString().toStdString();
            ASSERT_TRUE(client.detach());
        }
        else if (how == "lock-exited")
        {
            const std::string file = KeyFilesOf(key).semaphore;
            ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFile(file, TestSupport::Sysv::Kind::Semaphore));
            const int id = ::semget(::ftok(file.c_str(), 'Q'), 1, 0600 | IPC_CREAT | IPC_EXCL);
            ASSERT_NE(-1, id);
            SemArg value;
            value.val = 1;
            ASSERT_EQ(0, ::semctl(id, 0, SETVAL, value));
        }
        else if (how == "says-left")
        {
            // Two Creates: what each had to say, after "@@made".
            OwnedSegment::Settings settings;
            settings.notice = [&notices](const std::wstring& text) { notices.push_back(Utils::WstringToUtf8(text)); };
            for (const std::wstring& name : {key, key + L"1"})
            {
                std::wstring error;
                ASSERT_TRUE(OwnedSegment::Create(name, 4096, error, settings)) << Utils::WstringToUtf8(error);
            }
        }
        else if (how == "lock-under-exited")
        {
            const int id = ::semget(::ftok(KeyFilesOf(key).semaphore.c_str(), 'Q'), 1, 0600 | IPC_CREAT | IPC_EXCL);
            ASSERT_NE(-1, id);
            SemArg value;
            value.val = 1;
            ASSERT_EQ(0, ::semctl(id, 0, SETVAL, value));
        }
        else if (how == "segment-under-exited")
        {
            ASSERT_NE(-1, ::shmget(::ftok(KeyFilesOf(key).segment.c_str(), 'Q'), 4096, 0600 | IPC_CREAT | IPC_EXCL));
        }
        else
        {
            std::wstring error;
            segment = OwnedSegment::Create(key, 4096, error);
            ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        }
        std::printf("@@made\n");
        if (how == "says-left")
        {
            std::printf("@@notices %zu\n", notices.size());
            for (const std::string& notice : notices)
            {
                std::printf("@@notice %s\n", notice.c_str());
            }
        }
        std::fflush(stdout);
        if (how == "waits")
        {
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        if (how != "killed" && how != "qt-lock-killed")
        {
            ::_exit(0);
        }
        ::raise(SIGKILL);
    }
}  // namespace ShmReclaimTest
