// The server's segment as a peer's QSharedMemory finds it, and what its release leaves: nothing in
// the system or the temporary folder, whenever it happens, also while the process ends.

#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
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
#include "Utils/StringUtils.h"

namespace
{
    // What FtokStandIn's callers set, and what it records.
    struct StandInState
    {
        std::mutex mutex;
        std::string collidingPath;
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
        if (s.collisionsLeft > 0 && path == s.collidingPath)
        {
            --s.collisionsLeft;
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
        s.collidingKey = key;
        s.collisionsLeft = times;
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
        TestSupport::EnvVarScope m_tmp{"TMPDIR", m_dir.Path().string()};
        const std::wstring m_name = L"OwnedSegmentTest" + std::to_wstring(::getpid());

        // The key of a stranger's key file "stranger" in the folder, for a stranger's object.
        key_t StrangerKey() const
        {
            const fs::path file = m_dir.Path() / "stranger";
            std::ofstream(file.string()) << "x";
            return ::ftok(file.c_str(), 'Q');
        }
    };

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
    // that cannot take the key files.
    TEST_F(OwnedSegmentTest, WhatCannotBeMadeIsAnErrorThatLeavesEverythingAsItWas)
    {
        QSharedMemory other(QString::fromStdWString(m_name));
        ASSERT_TRUE(other.create(100));
        const std::set<std::string> before = NamesIn(m_dir.Path());
        std::wstring error;
        EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
        EXPECT_EQ(L"the segment: File exists", error);
        EXPECT_EQ(before, NamesIn(m_dir.Path()));
        EXPECT_TRUE(other.lock());
        EXPECT_TRUE(other.unlock());
        EXPECT_TRUE(other.detach());

        error.clear();
        EXPECT_FALSE(OwnedSegment::Create(L"", 4096, error));
        EXPECT_EQ(L"the name is empty", error);

        // A temporary folder that is a plain file.
        const fs::path notAFolder = m_dir.Path() / "not-a-folder";
        std::ofstream(notAFolder.string()) << "x";
        const TestSupport::EnvVarScope plainFile("TMPDIR", notAFolder.string());
        error.clear();
        EXPECT_FALSE(OwnedSegment::Create(m_name, 4096, error));
        EXPECT_EQ(L"the lock's key file: Not a directory", error);
    }

    // The key of the segment's key file, made here, is taken by a stranger's segment: the key file
    // gets a new inode and so a new key, the peer finds this segment under the name, and the
    // stranger's is left as it is.
    TEST_F(OwnedSegmentTest, AKeyTakenByAStrangersSegmentIsLeftForANewOne)
    {
        const key_t strangerKey = StrangerKey();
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
        const key_t strangerKey = StrangerKey();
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
