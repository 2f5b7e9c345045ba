// The server's segment as a peer's QSharedMemory finds it, and what its release leaves: nothing in
// the system or the temporary folder, whenever it happens, also while the process ends.

#include <dlfcn.h>
#include <sys/fsuid.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/ShmOwnedSegment.h"
#include "QtSharedMemTransp/tests/FtokStandIn.h"
#include "QtSharedMemTransp/tests/ShmTestKeys.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/SysvObjects.h"
#include "Utils/StringUtils.h"

namespace
{
    // What FtokStandIn's callers set, and what it records.
    struct StandInState
    {
        std::mutex mutex;
        std::string collidingPath;
        bool collidingPrefix = false;  // every path that begins with collidingPath
        key_t collidingKey = -1;
        int collisionsLeft = 0;
        bool recording = false;
        std::vector<std::string> asked;
    };

    StandInState& State()
    {
        static StandInState* const s_state = new StandInState;  // ftok may be called at exit
        return *s_state;
    }
}  // namespace

// Stands in for the C library's ftok in this program (FtokStandIn.h); visible to its shared
// libraries, so that Qt's calls come here too.
extern "C" __attribute__((visibility("default"))) key_t ftok(const char* path, int id)
{
    using Real = key_t (*)(const char*, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ftok"));
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.recording)
        {
            s.asked.emplace_back(path);
        }
        if (s.collisionsLeft > 0 &&
            (s.collidingPrefix ? std::string(path).rfind(s.collidingPath, 0) == 0 : path == s.collidingPath))
        {
            s.collisionsLeft -= s.collidingPrefix ? 0 : 1;
            return s.collidingKey;
        }
    }
    return real(path, id);
}

namespace FtokStandIn
{
    void Collide(const std::string& path, key_t key, int times)
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.collidingPath = path;
        s.collidingPrefix = false;
        s.collidingKey = key;
        s.collisionsLeft = times;
    }

    void CollideUnder(const std::string& prefix, key_t key)
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.collidingPath = prefix;
        s.collidingPrefix = true;
        s.collidingKey = key;
        s.collisionsLeft = 1;
    }

    bool Withdraw()
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        const bool left = s.collisionsLeft > 0;
        s.collisionsLeft = 0;
        return left;
    }

    void StartRecording()
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.recording = true;
        s.asked.clear();
    }

    std::vector<std::string> StopRecording()
    {
        StandInState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.recording = false;
        return std::move(s.asked);
    }
}  // namespace FtokStandIn

namespace
{
    namespace fs = boost::filesystem;
    using QtSharedMemTransp::KeyFiles;
    using QtSharedMemTransp::KeyFilesOf;
    using QtSharedMemTransp::OwnedSegment;

    using ShmTestKeys::NameOf;
    using ShmTestKeys::NamesIn;

    // A temporary folder of the test's own, and a name no other process uses.
    class OwnedSegmentTest : public ::testing::Test
    {
    protected:
        TestSupport::ScratchDir m_dir{"owned-segment"};
        // Beside the temporary folder, on the same file system: what a test keeps out of it.
        TestSupport::ScratchDir m_aside{"owned-segment-aside"};
        TestSupport::EnvVarScope m_tmp{"TMPDIR", m_dir.Path().string()};
        const std::wstring m_name = L"OwnedSegmentTest" + std::to_wstring(::getpid());

        // The key of a stranger's key file "stranger" in the folder, for a stranger's object of the
        // kind: one that no object of the kind has yet.
        key_t StrangerKey(TestSupport::Sysv::Kind kind) const
        {
            const fs::path file = m_dir.Path() / "stranger";
            EXPECT_TRUE(TestSupport::Sysv::MakeFreeKeyFile(file.string(), kind));
            return ::ftok(file.c_str(), 'Q');
        }

        // A peer's QSharedMemory of the name attaches and finds the segment's bytes.
        static void ExpectPeerFinds(const std::wstring& name, const char* bytes)
        {
            QSharedMemory peer(QString::fromStdWString(name));
            ASSERT_TRUE(peer.attach()) << peer.errorString().toStdString();
            EXPECT_EQ(0, std::memcmp(peer.constData(), bytes, std::strlen(bytes)));
            EXPECT_TRUE(peer.detach());
        }
    };

    // A QSharedMemory peer that comes after the release makes its lock's key file anew, on an
    // inode the folder gives back, under whose key another program may hold a semaphore: Qt's lock
    // would wait on a held one for good (why the link's client takes no lock). While this lives,
    // Qt's lock key file of the name has a key that no semaphore has (FtokStandIn), that of a file
    // kept in folder.
    class FreeKeyForQtsLock
    {
    public:
        FreeKeyForQtsLock(const fs::path& folder, const std::string& lockFile)
        {
            const fs::path holder = folder / "qt-lock-key";
            EXPECT_TRUE(TestSupport::Sysv::MakeFreeKeyFile(holder.string(), TestSupport::Sysv::Kind::Semaphore));
            FtokStandIn::CollideUnder(lockFile, ::ftok(holder.c_str(), 'Q'));
        }
        ~FreeKeyForQtsLock()
        {
            FtokStandIn::Withdraw();
        }
        FreeKeyForQtsLock(const FreeKeyForQtsLock&) = delete;
        FreeKeyForQtsLock& operator=(const FreeKeyForQtsLock&) = delete;
    };

    // Another program's objects, removed at the end.
    struct StrangersObjects
    {
        std::vector<TestSupport::Sysv::Object> objects;
        ~StrangersObjects()
        {
            for (const TestSupport::Sysv::Object& o : objects)
            {
                TestSupport::Sysv::Remove(o);
            }
        }
        // Those gone or changed since they were made, described.
        std::string Lost() const
        {
            std::string lost;
            for (const TestSupport::Sysv::Object& o : objects)
            {
                const std::optional<TestSupport::Sysv::Object> now = TestSupport::Sysv::Stat(o.kind, o.id);
                if (!now || now->key != o.key || now->count != o.count)
                {
                    lost += " " + o.Describe();
                }
            }
            return lost;
        }
    };

    // An object of the kind, exclusively under the key (a semaphore of that value); nothing when
    // the key has one already.
    std::optional<TestSupport::Sysv::Object> MakeStrangers(TestSupport::Sysv::Kind kind, key_t key, int value)
    {
        if (kind == TestSupport::Sysv::Kind::Segment)
        {
            const int id = ::shmget(key, 4096, 0600 | IPC_CREAT | IPC_EXCL);
            return id == -1 ? std::nullopt : TestSupport::Sysv::Stat(kind, id);
        }
        const int id = ::semget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
        if (id == -1)
        {
            return std::nullopt;
        }
        union
        {
            int val;
            semid_ds* buf;
        } arg;
        arg.val = value;
        ::semctl(id, 0, SETVAL, arg);
        return TestSupport::Sysv::Stat(kind, id);
    }

    TEST_F(OwnedSegmentTest, KeyFilesAreThoseOfAQSharedMemoryOfTheName)
    {
        for (const std::wstring& key : {m_name, std::wstring(L"Ru-Dod_Uv 4 \u00e4\u4e2d"), std::wstring(L"7")})
        {
            const KeyFiles files = KeyFilesOf(key);
            const std::string native =
                QFile::encodeName(QSharedMemory(QString::fromStdWString(key)).nativeKey()).toStdString();
            EXPECT_EQ(native, files.segment);
            EXPECT_EQ(m_dir.Path().string(), fs::path(files.segment).parent_path().string());
            const std::string suffix = NameOf(native).substr(std::strlen("qipc_sharedmemory_"));
            EXPECT_EQ("qipc_systemsem_" + suffix, NameOf(files.semaphore));
        }
        EXPECT_TRUE(KeyFilesOf(L"").segment.empty());
        EXPECT_TRUE(KeyFilesOf(L"").semaphore.empty());
    }

    // The peer attaches through the lock the segment made (it makes no file of its own), and the
    // release takes everything along: the name and the lock, before the owner detaches.
    TEST_F(OwnedSegmentTest, AQSharedMemoryAttachesAndTheReleaseLeavesNothing)
    {
        const ShmTestKeys::Ids before = ShmTestKeys::IdsNow();
        std::wstring error;
        std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(m_name, 4096, error);
        ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        const KeyFiles files = KeyFilesOf(m_name);
        const std::set<std::string> both = {NameOf(files.segment), NameOf(files.semaphore)};
        EXPECT_EQ(both, NamesIn(m_dir.Path()));
        // This process's (another program's object may have a key of these files too).
        const ShmTestKeys::Object madeSegment = ShmTestKeys::ObjectOf(files.segment, false, {::getpid()}, before);
        const ShmTestKeys::Object madeLock = ShmTestKeys::ObjectOf(files.semaphore, true, {::getpid()}, before);
        EXPECT_TRUE(madeSegment.Exists());
        EXPECT_TRUE(madeLock.Exists());
        ASSERT_EQ(4096u, segment->Size());
        for (std::size_t i = 0; i < segment->Size(); ++i)
        {
            ASSERT_EQ(0, segment->Data()[i]) << i;
        }
        std::memcpy(segment->Data(), "owned", 5);

        {
            QSharedMemory peer(QString::fromStdWString(m_name));
            ASSERT_TRUE(peer.attach()) << peer.errorString().toStdString();
            EXPECT_EQ(4096, peer.size());
            EXPECT_EQ(0, std::memcmp(peer.constData(), "owned", 5));
            EXPECT_EQ(both, NamesIn(m_dir.Path()));
            EXPECT_TRUE(peer.detach());
        }
        EXPECT_EQ(both, NamesIn(m_dir.Path()));

        segment->ReleaseName();
        segment->ReleaseName();
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
        EXPECT_FALSE(madeSegment.Exists()) << "marked for removal";
        EXPECT_FALSE(madeLock.Exists());
        EXPECT_EQ(0, std::memcmp(segment->Data(), "owned", 5)) << "still mapped until destroyed";
        {
            const FreeKeyForQtsLock qtsLock(m_aside.Path(), files.semaphore);
            QSharedMemory late(QString::fromStdWString(m_name));
            EXPECT_FALSE(late.attach());
            EXPECT_EQ(QSharedMemory::NotFound, late.error()) << late.errorString().toStdString();
        }
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty()) << "a refused peer leaves nothing";
        segment.reset();
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
    }

    // A QSharedMemory peer still attached at the release finds its lock gone when it detaches: Qt's
    // semaphore makes a new one, key file included, and removes both when the QSharedMemory goes. So
    // such a peer that ends normally leaves nothing, after a server that released early.
    TEST_F(OwnedSegmentTest, AQSharedMemoryThatDetachesAfterTheReleaseLeavesNothing)
    {
        std::wstring error;
        std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(m_name, 4096, error);
        ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        const KeyFiles files = KeyFilesOf(m_name);
        const key_t segmentKey = ::ftok(files.segment.c_str(), 'Q');
        ShmTestKeys::ObjectGuard guard;
        auto peer = std::make_unique<QSharedMemory>(QString::fromStdWString(m_name));
        ASSERT_TRUE(peer->attach()) << peer->errorString().toStdString();
        const int segmentId = ::shmget(segmentKey, 0, 0);
        // The key files' inodes are kept from any new file until the peer is gone: Qt's detach
        // removes whatever segment has its segment's key then, which a lock key file made on the
        // segment file's inode could give to another program's segment. Qt's new lock gets a free
        // key (FreeKeyForQtsLock).
        ASSERT_EQ(0, ::link(files.segment.c_str(), (m_aside.Path() / "segment").c_str()));
        ASSERT_EQ(0, ::link(files.semaphore.c_str(), (m_aside.Path() / "lock").c_str()));
        const FreeKeyForQtsLock qtsLock(m_aside.Path(), files.semaphore);

        segment->ReleaseName();
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
        std::memcpy(segment->Data(), "after", 5);
        EXPECT_EQ(0, std::memcmp(peer->constData(), "after", 5)) << "the release leaves the mapping";

        const ShmTestKeys::Ids beforeDetach = ShmTestKeys::IdsNow();
        EXPECT_TRUE(peer->detach()) << peer->errorString().toStdString();
        // The lock the peer made for its detach, as long as its QSharedMemory lives.
        const std::set<std::string> peersLock = {NameOf(files.semaphore)};
        EXPECT_EQ(peersLock, NamesIn(m_dir.Path()));
        const ShmTestKeys::Object lock = guard.Add(ShmTestKeys::ObjectOf(files.semaphore, true, {::getpid()}, beforeDetach));
        EXPECT_NE(-1, lock.id);
        segment.reset();
        shmid_ds info{};
        EXPECT_EQ(-1, ::shmctl(segmentId, IPC_STAT, &info)) << "the segment went with its last user";

        peer.reset();
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
        EXPECT_FALSE(lock.Exists());
    }

    // Another's segment of the name (and its lock) is refused and left as it is; so is a folder
    // that cannot take the key files, whose path the reason names with what the link needs.
    TEST_F(OwnedSegmentTest, WhatCannotBeMadeIsAnErrorThatLeavesEverythingAsItWas)
    {
        ASSERT_TRUE(ShmTestKeys::MakeFreeKeyFiles(m_name));
        QSharedMemory other(QString::fromStdWString(m_name));
        ASSERT_TRUE(other.create(100));
        const std::set<std::string> before = NamesIn(m_dir.Path());
        std::wstring error;
        EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
        const std::wstring taken = L"the lock's key file '" + Utils::Utf8ToWstring(KeyFilesOf(m_name).semaphore) +
                                   L"' is there already (this user's";
        EXPECT_EQ(taken, error.substr(0, taken.size())) << Utils::WstringToUtf8(error);
        EXPECT_EQ(before, NamesIn(m_dir.Path()));
        EXPECT_TRUE(other.lock());
        EXPECT_TRUE(other.unlock());
        EXPECT_TRUE(other.detach());

        error.clear();
        EXPECT_FALSE(OwnedSegment::Create(L"", 4096, error));
        EXPECT_EQ(L"the name is empty", error);

        const std::wstring needs = L"; the shared-memory link needs a temporary folder this user can write (TMPDIR, else /tmp)";
        {
            // A temporary folder that is a plain file.
            const fs::path notAFolder = m_dir.Path() / "not-a-folder";
            std::ofstream(notAFolder.string()) << "x";
            const TestSupport::EnvVarScope plainFile("TMPDIR", notAFolder.string());
            error.clear();
            EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
            EXPECT_EQ(L"the lock's key file '" + Utils::Utf8ToWstring(KeyFilesOf(m_name).semaphore) +
                          L"': Not a directory" + needs,
                      error);
        }
        {
            // One this user cannot write: made by the process's user, used by a thread whose
            // file-system user is another (uid 65534, nobody) when the process may change it.
            const fs::path readOnly = m_dir.Path() / "read-only";
            fs::create_directory(readOnly);
            ASSERT_EQ(0, ::chmod(readOnly.c_str(), 0555));
            const TestSupport::EnvVarScope unwritable("TMPDIR", readOnly.string());
            error.clear();
            std::thread([&]() {
                if (::geteuid() == 0)
                {
                    ::setfsuid(65534);
                }
                EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
            }).join();
            EXPECT_EQ(L"the lock's key file '" + Utils::Utf8ToWstring(KeyFilesOf(m_name).semaphore) +
                          L"': Permission denied" + needs,
                      error);
            EXPECT_TRUE(fs::is_empty(readOnly));
        }
    }

    // The name's key files are another's when either is there before the Create: a file of
    // another user's (in a shared temporary folder anybody may make the files of the names to
    // come), of another process of this user's, or any other entry. None is taken over or touched:
    // the Create fails and says whose it is, or, asked to, takes another name of the same form
    // whose files it makes itself, and says so.
    TEST_F(OwnedSegmentTest, ANameWhoseKeyFilesAreAnothersIsNeverTaken)
    {
        const bool root = ::geteuid() == 0;
        struct Case
        {
            const char* name;
            bool segmentsFile;  // else the lock's
            // Makes the entry at path; what the reason says of it.
            std::function<void(const fs::path&)> make;
            std::string whose;
        };
        const auto file = [](const fs::path& path) { std::ofstream(path.string()) << "pid 1 start 1\n"; };
        const Case cases[] = {
            {"another user's lock key file", false,
             [&](const fs::path& path) {
                 file(path);
                 // Only a privileged user can give it away; else it is this user's.
                 EXPECT_EQ(root ? 0 : -1, ::chown(path.c_str(), 65534, 65534));
             },
             root ? "another user's, uid 65534" : "this user's"},
            {"another user's segment key file", true,
             [&](const fs::path& path) {
                 file(path);
                 EXPECT_EQ(root ? 0 : -1, ::chown(path.c_str(), 65534, 65534));
             },
             root ? "another user's, uid 65534" : "this user's"},
            {"another process's lock key file", false, file, "this user's"},
            {"a link under the lock key file's name", false,
             [](const fs::path& path) { EXPECT_EQ(0, ::symlink("elsewhere", path.c_str())); },
             "this user's, not a regular file"},
            {"a folder under the segment key file's name", true,
             [](const fs::path& path) { EXPECT_EQ(0, ::mkdir(path.c_str(), 0700)); }, "this user's, not a regular file"},
        };
        int n = 0;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::wstring name = m_name + L"0" + std::to_wstring(++n);
            const KeyFiles files = KeyFilesOf(name);
            const fs::path planted = c.segmentsFile ? files.segment : files.semaphore;
            c.make(planted);
            struct stat was{};
            ASSERT_EQ(0, ::lstat(planted.c_str(), &was));
            const std::set<std::string> before = NamesIn(m_dir.Path());

            std::wstring error;
            EXPECT_FALSE(OwnedSegment::Create(name, 4096, error));
            const std::wstring reason = (c.segmentsFile ? L"the segment's key file '" : L"the lock's key file '") +
                                        Utils::Utf8ToWstring(planted.string()) + L"' is there already (" +
                                        Utils::Utf8ToWstring(c.whose);
            EXPECT_EQ(reason, error.substr(0, reason.size())) << Utils::WstringToUtf8(error);
            EXPECT_EQ(before, NamesIn(m_dir.Path())) << "nothing of the Create's is left";

            OwnedSegment::Settings settings;
            settings.otherNameWhenTaken = true;
            std::vector<std::wstring> notices;
            settings.notice = [&](const std::wstring& text) { notices.push_back(text); };
            std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(name, 4096, error, settings);
            ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
            // The name less its last digits, and a number.
            const std::wstring other = segment->Name();
            const std::wstring letters = L"OwnedSegmentTest";
            EXPECT_NE(name, other);
            EXPECT_EQ(letters, other.substr(0, letters.size()));
            EXPECT_TRUE(other.size() > letters.size() &&
                        other.find_first_not_of(L"0123456789", letters.size()) == std::wstring::npos)
                << Utils::WstringToUtf8(other);
            ASSERT_EQ(1u, notices.size());
            const std::wstring said = L"the name '" + name + L"' is another's: " + reason;
            EXPECT_EQ(said, notices[0].substr(0, said.size())) << Utils::WstringToUtf8(notices[0]);
            const std::wstring takes = L"; the link takes the name '" + other + L"'";
            EXPECT_EQ(takes, notices[0].substr(notices[0].size() - std::min(notices[0].size(), takes.size())));
            std::memcpy(segment->Data(), "other", 5);
            ExpectPeerFinds(other, "other");
            segment.reset();
            EXPECT_EQ(before, NamesIn(m_dir.Path()));
            struct stat is{};
            ASSERT_EQ(0, ::lstat(planted.c_str(), &is));
            EXPECT_TRUE(was.st_ino == is.st_ino && was.st_uid == is.st_uid && was.st_mtime == is.st_mtime &&
                        was.st_size == is.st_size)
                << "the planted entry is as it was";
            fs::remove(planted);
        }
    }

    // A program holds objects of both kinds (locks held and idle, segments) under the keys of the
    // inodes the folder gives first: those of files just removed, which it gives straight back.
    // Each attempt gets an inode, so a key, that no attempt had before: the Create gets past them
    // all, and every object of the program's stays as it was.
    TEST_F(OwnedSegmentTest, ProgramsHoldingTheKeysOfTheNextInodesAreGotPast)
    {
        constexpr int c_inodes = 48;
        StrangersObjects strangers;
        std::vector<ino_t> freed;
        for (int i = 0; i < c_inodes; ++i)
        {
            const fs::path file = m_dir.Path() / ("stranger" + std::to_string(i));
            std::ofstream(file.string()) << "x";
            struct stat info{};
            ASSERT_EQ(0, ::stat(file.c_str(), &info));
            freed.push_back(info.st_ino);
            const key_t key = ::ftok(file.c_str(), 'Q');
            for (const auto& [kind, value] : {std::make_pair(TestSupport::Sysv::Kind::Semaphore, i % 2),
                                              std::make_pair(TestSupport::Sysv::Kind::Segment, 0)})
            {
                // A key another program holds already is held all the same.
                if (const std::optional<TestSupport::Sysv::Object> made = MakeStrangers(kind, key, value))
                {
                    strangers.objects.push_back(*made);
                }
            }
        }
        for (int i = 0; i < c_inodes; ++i)
        {
            fs::remove(m_dir.Path() / ("stranger" + std::to_string(i)));
        }
        // Whether this folder gives a freed inode back (tmpfs never does: then nothing is in the
        // way here). The probe's goes back again.
        {
            const fs::path probe = m_dir.Path() / "probe";
            std::ofstream(probe.string()) << "x";
            struct stat info{};
            ASSERT_EQ(0, ::stat(probe.c_str(), &info));
            std::cout << "a new file here gets " << (std::find(freed.begin(), freed.end(), info.st_ino) == freed.end()
                                                         ? "a new inode: nothing is in the way\n"
                                                         : "an inode just freed\n");
            fs::remove(probe);
        }

        std::wstring error;
        std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(m_name, 4096, error);
        ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        const KeyFiles files = KeyFilesOf(m_name);
        std::memcpy(segment->Data(), "past", 4);
        ExpectPeerFinds(m_name, "past");
        const std::set<std::string> both = {NameOf(files.segment), NameOf(files.semaphore)};
        EXPECT_EQ(both, NamesIn(m_dir.Path())) << "the files kept aside are gone";
        segment.reset();
        EXPECT_TRUE(NamesIn(m_dir.Path()).empty());
        EXPECT_EQ("", strangers.Lost());
    }

    // Every key tried is taken: the Create gives up within its bound, says what it tried, and
    // leaves nothing, the other program's lock as it was.
    TEST_F(OwnedSegmentTest, WhenEveryKeyIsTakenTheCreateSaysWhatItTriedWithinItsBound)
    {
        const key_t strangerKey = StrangerKey(TestSupport::Sysv::Kind::Semaphore);
        StrangersObjects strangers;
        const std::optional<TestSupport::Sysv::Object> held =
            MakeStrangers(TestSupport::Sysv::Kind::Semaphore, strangerKey, 0);
        ASSERT_TRUE(held);
        strangers.objects.push_back(*held);
        const KeyFiles files = KeyFilesOf(m_name);
        // Every file of the folder: the key file and those made beside it.
        FtokStandIn::CollideUnder(m_dir.Path().string() + "/", strangerKey);
        std::wstring error;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
        const auto took = std::chrono::steady_clock::now() - began;
        FtokStandIn::Withdraw();
        std::cout << Utils::WstringToUtf8(error) << "\n";
        const std::wstring said = L"the lock: File exists, under each of the ";
        EXPECT_EQ(said, error.substr(0, said.size())) << Utils::WstringToUtf8(error);
        const std::wstring beside = L" ms (new key files beside '" + Utils::Utf8ToWstring(files.semaphore) +
                                    L"'): another program's semaphore has each";
        EXPECT_NE(std::wstring::npos, error.find(beside)) << Utils::WstringToUtf8(error);
        // Within its bound (2 s), or once every key there is was tried; here the bound of a step
        // that has not come back.
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_EQ(std::set<std::string>{"stranger"}, NamesIn(m_dir.Path()));
        EXPECT_EQ("", strangers.Lost());
    }

    // The key of the segment's key file, made here, is taken by a stranger's segment: the key file
    // gets a new inode and so a new key, the peer finds this segment under the name, and the
    // stranger's is left as it is.
    TEST_F(OwnedSegmentTest, AKeyTakenByAStrangersSegmentIsLeftForANewOne)
    {
        const key_t strangerKey = StrangerKey(TestSupport::Sysv::Kind::Segment);
        const int stranger = ::shmget(strangerKey, 100, 0600 | IPC_CREAT | IPC_EXCL);
        ASSERT_NE(-1, stranger) << std::strerror(errno);
        struct Removal
        {
            int id;
            ~Removal() { ::shmctl(id, IPC_RMID, nullptr); }
        } const removal{stranger};

        const KeyFiles files = KeyFilesOf(m_name);
        FtokStandIn::Collide(files.segment, strangerKey);
        std::wstring error;
        std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(m_name, 4096, error);
        EXPECT_FALSE(FtokStandIn::Withdraw()) << "the key file's key was never asked for";
        ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        std::memcpy(segment->Data(), "owned", 5);
        const std::set<std::string> three = {"stranger", NameOf(files.segment), NameOf(files.semaphore)};
        EXPECT_EQ(three, NamesIn(m_dir.Path()));
        {
            QSharedMemory peer(QString::fromStdWString(m_name));
            ASSERT_TRUE(peer.attach()) << peer.errorString().toStdString();
            EXPECT_EQ(4096, peer.size());
            EXPECT_EQ(0, std::memcmp(peer.constData(), "owned", 5));
            EXPECT_TRUE(peer.detach());
        }
        segment.reset();
        EXPECT_EQ(std::set<std::string>{"stranger"}, NamesIn(m_dir.Path()));
        shmid_ds stat{};
        ASSERT_EQ(0, ::shmctl(stranger, IPC_STAT, &stat)) << std::strerror(errno);
        EXPECT_EQ(100u, stat.shm_segsz);
    }

    // A lock key file made here whose key already names a stranger's semaphore, held for good:
    // the server makes a key file of its own rather than wait on the stranger's lock, and its
    // release leaves that lock as it was.
    TEST_F(OwnedSegmentTest, ALockKeyTakenByAStrangersHeldSemaphoreIsLeftForANewOne)
    {
        const key_t strangerKey = StrangerKey(TestSupport::Sysv::Kind::Semaphore);
        const int stranger = ::semget(strangerKey, 1, 0600 | IPC_CREAT | IPC_EXCL);
        ASSERT_NE(-1, stranger) << std::strerror(errno);
        struct Removal
        {
            int id;
            ~Removal() { ::semctl(id, 0, IPC_RMID); }
        } const removal{stranger};
        ASSERT_EQ(0, ::semctl(stranger, 0, GETVAL)) << "a new semaphore is held";

        const KeyFiles files = KeyFilesOf(m_name);
        FtokStandIn::Collide(files.semaphore, strangerKey);
        std::wstring error;
        std::unique_ptr<OwnedSegment> segment = OwnedSegment::Create(m_name, 4096, error);
        EXPECT_FALSE(FtokStandIn::Withdraw()) << "the lock key file's key was never asked for";
        ASSERT_TRUE(segment) << Utils::WstringToUtf8(error);
        {
            QSharedMemory peer(QString::fromStdWString(m_name));
            ASSERT_TRUE(peer.attach()) << peer.errorString().toStdString();
            EXPECT_TRUE(peer.detach());
        }
        segment.reset();
        EXPECT_EQ(std::set<std::string>{"stranger"}, NamesIn(m_dir.Path()));
        EXPECT_EQ(0, ::semctl(stranger, 0, GETVAL)) << "the stranger's lock is still there, still held: "
                                                    << std::strerror(errno);
    }

    std::unique_ptr<OwnedSegment>* g_segmentAtExit = nullptr;
    std::string g_folderAtExit;

    // The first exit handler registered, so the last to run: after Qt's objects made since are gone.
    void ReleaseAtExit()
    {
        g_segmentAtExit->reset();
        ::_exit(fs::is_empty(g_folderAtExit) ? 0 : 3);
    }

    TEST_F(OwnedSegmentTest, ReleasedWhileTheProcessEndsLeavesNothing)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                std::atexit(&ReleaseAtExit);
                g_folderAtExit = m_dir.Path().string();
                std::wstring error;
                g_segmentAtExit = new std::unique_ptr<OwnedSegment>(OwnedSegment::Create(m_name, 4096, error));
                // Qt's static objects first used now are destroyed before the release.
                QRegularExpression(QStringLiteral("^q(i)pc")).match(QStringLiteral("qipc_x"));
                QDir::tempPath();
                std::exit(*g_segmentAtExit ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
    }
}  // namespace
