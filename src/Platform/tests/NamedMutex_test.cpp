// The named mutex: naming rules, create and open, who removes the name, misuse, and exclusion
// between objects of one process and between two processes (a holder process is this program
// again, running the disabled helper case NamedMutexHelper.DISABLED_Holder).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Platform/NamedMutexEx.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    namespace fs = boost::filesystem;
    using Platform::NamedMutexEx;
    using Platform::NamedMutexMode;
    using TimedResult = Platform::NamedMutexEx::IMtxLock::TimedResult;

    // Inherited by death-test children and helper processes, so that they make the same names as
    // the test that started them, and that test removes whatever they leave.
    const char* const c_nmPrefixVar = "OX_TEST_NAMED_MUTEX_PREFIX";
    // These two tell the holder process which mutex to lock and which file to wait for before
    // unlocking it.
    const char* const c_nmHolderNameVar = "OX_TEST_NAMED_MUTEX_HOLD";
    const char* const c_nmHolderGoVar = "OX_TEST_NAMED_MUTEX_GO";

    // The first call stores the prefix in the environment. With process id 4711 it is
    // "oxnmtest-4711", and a child process that inherits it returns the same text instead of
    // building one from its own id.
    std::string NmPrefix()
    {
        if (const char* inherited = std::getenv(c_nmPrefixVar))
        {
            return inherited;
        }
        const std::string prefix = "oxnmtest-" + std::to_string(::getpid());
        ::setenv(c_nmPrefixVar, prefix.c_str(), 1);
        return prefix;
    }

    // On Linux a named semaphore appears as a file in /dev/shm with "sem." before its name. The
    // name must come without its leading slash here.
    bool SemaphoreFileExists(const std::string& name)
    {
        return fs::exists("/dev/shm/sem." + name);
    }

    std::string UsersFile(const std::string& name) { return "/dev/shm/ox-named-mutex-users." + name; }

    // Whether any descriptor of this process refers to the semaphore's file.
    bool DescriptorOpenOn(const std::string& name)
    {
        const std::string file = "/dev/shm/sem." + name;
        boost::system::error_code ec;
        for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        {
            // A descriptor may be closed between listing and reading its link. The error then
            // gives an empty path, which doesn't match, instead of an exception.
            boost::system::error_code linkError;
            // Compares only the start, because Linux adds " (deleted)" to the link of a file that
            // has been unlinked but is still open.
            if (fs::read_symlink(it->path(), linkError).string().find(file) == 0)
            {
                return true;
            }
        }
        return false;
    }

    // Turns the expected exception into its text, so that callers can search it. When nothing is
    // thrown, the fixed answer matches no expected message, and the caller's check fails with it
    // on display. Exceptions of other types pass through to the test framework.
    std::string ThrownText(const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const RUV::Exception& e)
        {
            return e.what();
        }
        return "<nothing thrown>";
    }

    // Whether another holder keeps the mutex right now.
    bool HeldElsewhere(const std::string& name)
    {
        // The probe is an object of its own, so a lock held by the calling thread through another
        // object counts too. It opens the name without creating it, so the name must exist. The
        // answer holds only for the moment of the call.
        const auto probe = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Open);
        if (probe->LockFor(0) == TimedResult::TimedOut)
        {
            return true;
        }
        // The attempt took the lock, so it has to be given back before reporting that the mutex
        // was free.
        probe->Unlock();
        return false;
    }

    class NamedMutexTest : public testing::Test
    {
    protected:
        // Runs even when an ASSERT ends the test early. It also clears what a killed death-test
        // child left behind, since both use the same names. Names already gone make the calls
        // fail, which is ignored.
        ~NamedMutexTest() override
        {
            for (const std::string& name : m_names)
            {
                ::sem_unlink(("/" + name).c_str());
                ::unlink(UsersFile(name).c_str());
            }
        }

        // A name no other run uses, removed when the test ends whatever happened.
        std::string NewName()
        {
            // The first name of a test ends in "-0", the next in "-1". Every test gets a new
            // fixture and counts from 0 again, so it relies on the previous one having removed its
            // names.
            m_names.push_back(NmPrefix() + "-" + std::to_string(m_names.size()));
            return m_names.back();
        }

    private:
        std::vector<std::string> m_names;
    };

    using NamedMutexDeathTest = NamedMutexTest;

    TEST_F(NamedMutexTest, LeadingSlashIsOptional)
    {
        const std::string name = NewName();
        NamedMutexEx creator(name, NamedMutexMode::Create);
        EXPECT_EQ(name, creator.Name());
        EXPECT_TRUE(SemaphoreFileExists(name));
        NamedMutexEx opener("/" + name, NamedMutexMode::Open);
        // Name() returns the text as it was passed in, not the form with the slash added.
        EXPECT_EQ("/" + name, opener.Name());

        // Locking through one spelling and probing through both proves that they reach the same
        // semaphore.
        ASSERT_TRUE(opener.lock());
        EXPECT_TRUE(HeldElsewhere("/" + name));
        EXPECT_TRUE(HeldElsewhere(name));
        EXPECT_TRUE(opener.unlock());
        EXPECT_FALSE(HeldElsewhere(name));
    }

    TEST_F(NamedMutexTest, SlashAfterTheFirstCharacterIsRefused)
    {
        for (const std::string name : {"a/b", "/a/b", "ab/", "//ab", "/"})
        {
            SCOPED_TRACE(name);
            for (const NamedMutexMode mode : {NamedMutexMode::Create, NamedMutexMode::Open})
            {
                const std::string text = ThrownText([&] { NamedMutexEx mutex(name, mode); });
                // A lone slash has no second one, so it passes the naming rule and fails only at
                // the system call, with a different message.
                if (name == "/")
                {
                    // Nothing after the slash: the system refuses it.
                    EXPECT_NE(std::string::npos, text.find("Error in NamedMutexEx '/' ")) << text;
                    continue;
                }
                // The message quotes the name after the slash was added: "a/b" is reported as
                // "/a/b", while "//ab" stays as it is and is refused for its second slash.
                const std::string prepared = name[0] == '/' ? name : "/" + name;
                EXPECT_NE(std::string::npos, text.find("Error in NamedMutexEx '" + prepared +
                                                       "' Name mustn't contain '/' character after leading one: " +
                                                       std::strerror(EINVAL)))
                    << text;
            }
        }
    }

    TEST_F(NamedMutexDeathTest, EmptyNameIsAHardAssertion)
    {
        // The pattern is a regular expression, hence the escaped parentheses. The assertion ends
        // the process, so it has to happen in a child.
        EXPECT_EXIT(NamedMutexEx("", NamedMutexMode::Create), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText("!name.empty\\(\\)"));
    }

    TEST_F(NamedMutexTest, OpenOfAMissingNameThrowsAndCreatesNothing)
    {
        const std::string name = NewName();
        const std::string text = ThrownText([&] { NamedMutexEx mutex(name, NamedMutexMode::Open); });
        EXPECT_NE(std::string::npos,
                  text.find("Error in NamedMutexEx '/" + name + "' can't open: " + std::strerror(ENOENT)))
            << text;
        EXPECT_FALSE(SemaphoreFileExists(name));
    }

    TEST_F(NamedMutexTest, OnlyTheLastUserRemovesTheName)
    {
        const std::string name = NewName();
        auto creator = std::make_unique<NamedMutexEx>(name, NamedMutexMode::Create);
        ASSERT_TRUE(creator->lock());

        // A second create finds it and leaves its count alone: the lock stays held.
        auto lateCreator = std::make_unique<NamedMutexEx>(name, NamedMutexMode::Create);
        auto opener = std::make_unique<NamedMutexEx>(name, NamedMutexMode::Open);
        EXPECT_TRUE(HeldElsewhere(name));

        // This object was made in Create mode, yet it must not remove the name while the first
        // creator still uses it.
        lateCreator.reset();
        opener.reset();
        EXPECT_TRUE(SemaphoreFileExists(name));
        EXPECT_TRUE(HeldElsewhere(name));

        // Has to come before the reset, because destroying a NamedMutexEx that is still locked is
        // a hard assertion.
        EXPECT_TRUE(creator->unlock());
        creator.reset();
        EXPECT_FALSE(SemaphoreFileExists(name));
        EXPECT_FALSE(fs::exists(UsersFile(name)));

        // The creator going first leaves the name to the one still using it; an object that only
        // opened never removes the semaphore (it may be another program's), only the users' file.
        creator = std::make_unique<NamedMutexEx>(name, NamedMutexMode::Create);
        opener = std::make_unique<NamedMutexEx>(name, NamedMutexMode::Open);
        creator.reset();
        EXPECT_TRUE(SemaphoreFileExists(name));
        opener.reset();
        EXPECT_TRUE(SemaphoreFileExists(name));
        EXPECT_FALSE(fs::exists(UsersFile(name)));
        // A temporary that is gone at the end of the statement. It finds the semaphore left over
        // from above, is its last user and was made in Create mode, so it removes the name.
        NamedMutexEx(name, NamedMutexMode::Create);
        EXPECT_FALSE(SemaphoreFileExists(name));
    }

    // The users' file lies in a folder that every user may write to: one that somebody keeps locked
    // makes the constructor fail after a short wait, never hang.
    TEST_F(NamedMutexTest, UsersFileLockedForGoodFailsTheConstructor)
    {
        const std::string name = NewName();
        // flock locks belong to the open file description, not to the process. A second open of
        // the same file therefore conflicts with this one, and the test can play the other party
        // without starting a process. Read-only access is enough for an exclusive flock.
        const int squatter = ::open(UsersFile(name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(squatter, 0);
        ASSERT_EQ(0, ::flock(squatter, LOCK_EX));
        const std::string text = ThrownText([&] { NamedMutexEx mutex(name, NamedMutexMode::Create); });
        EXPECT_NE(std::string::npos, text.find("Error in NamedMutexEx '/" + name + "' can't lock its users' file"))
            << text;
        // The failed constructor must not leave a semaphore behind, as no object exists that would
        // remove it later.
        EXPECT_FALSE(SemaphoreFileExists(name));
        ::close(squatter);
    }

    // Owners that come and go while others hold or wait: A creates and holds, B waits, A goes, B
    // takes the lock, C comes. C must find B's lock, whoever made the name and whoever went.
    TEST_F(NamedMutexTest, OverlappingOwnersNeverHoldAtOnce)
    {
        // B takes part once as a second creator and once as a mere opener, as the outcome must not
        // depend on which mode the surviving user had.
        for (const NamedMutexMode bMode : {NamedMutexMode::Create, NamedMutexMode::Open})
        {
            const std::string name = NewName();
            auto a = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Create);
            ASSERT_TRUE(a->Lock());
            auto b = NamedMutexEx::CreateNamedMutex(name, bMode);
            // The wait needs its own thread, since this one still has to unlock A. Whether B is
            // already waiting when the unlock comes makes no difference: it gets the lock either
            // way, within 30 seconds.
            std::future<TimedResult> bWaits = std::async(std::launch::async, [&]() { return b->LockFor(30000); });
            EXPECT_TRUE(a->Unlock());
            a.reset();
            ASSERT_EQ(TimedResult::Locked, bWaits.get());

            auto c = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Create);
            // Fails if the departure of A had removed the name: C would then have made a fresh,
            // free semaphore and held it together with B.
            EXPECT_EQ(TimedResult::TimedOut, c->LockFor(0));
            EXPECT_TRUE(b->Unlock());
            EXPECT_EQ(TimedResult::Locked, c->LockFor(0));
            b.reset();
            // The same check one step later: B has left while C holds the lock, so D must find it
            // taken.
            auto d = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Create);
            EXPECT_EQ(TimedResult::TimedOut, d->LockFor(0));
            EXPECT_TRUE(c->Unlock());
        }
    }

    TEST_F(NamedMutexTest, NoDescriptorStaysOpen)
    {
        const std::string name = NewName();
        NamedMutexEx creator(name, NamedMutexMode::Create);
        NamedMutexEx opener(name, NamedMutexMode::Open);
        ASSERT_TRUE(SemaphoreFileExists(name));
        // A mapped semaphore stays usable after its descriptor is closed, so neither object needs
        // to keep one open.
        EXPECT_FALSE(DescriptorOpenOn(name));
        // The users' file stays open, and no child program inherits it.
        boost::system::error_code ec;
        for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        {
            boost::system::error_code linkError;
            if (fs::read_symlink(it->path(), linkError).string() == UsersFile(name))
            {
                // The entries of this folder are named after the descriptor numbers, so the file
                // name can be passed to fcntl.
                const int flags = ::fcntl(std::stoi(it->path().filename().string()), F_GETFD);
                EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << it->path();
            }
        }
    }

    TEST_F(NamedMutexTest, TwoObjectsOfOneProcessExcludeEachOther)
    {
        const std::string name = NewName();
        NamedMutexEx first(name, NamedMutexMode::Create);
        ASSERT_TRUE(first.lock());

        std::atomic<bool> taken{false};
        // Keeps the second thread holding the lock until this one has probed it.
        std::promise<void> mayRelease;
        auto other = std::async(std::launch::async, [&] {
            // Built inside the thread that uses it, because a NamedMutexEx may only be locked on
            // the thread that made it.
            NamedMutexEx second(name, NamedMutexMode::Open);
            const bool locked = second.lock();
            taken = true;
            mayRelease.get_future().wait();
            return locked && second.unlock();
        });
        // Gives the other thread time to reach its lock call. Should it start later than that, the
        // check still holds, so a slow machine can't make it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(taken);

        EXPECT_TRUE(first.unlock());
        // Polls for up to 2000 times 10 ms, about 20 seconds, and stops as soon as the lock has
        // been taken.
        for (int i = 0; i < 2000 && !taken; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(taken);
        EXPECT_TRUE(HeldElsewhere(name));
        // Must come before waiting for the result, as the other thread doesn't unlock or finish
        // until this is set.
        mayRelease.set_value();
        ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(20)));
        EXPECT_TRUE(other.get());
        EXPECT_FALSE(HeldElsewhere(name));
    }

    TEST_F(NamedMutexTest, TimedLockGivesUpWhileHeldAndTakesItOnceFree)
    {
        const std::string name = NewName();
        NamedMutexEx holder(name, NamedMutexMode::Create);
        const auto raw = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Open);
        ASSERT_TRUE(holder.lock());
        // A timeout of 0 makes one attempt without waiting, while the next line also covers a real
        // wait that runs out.
        EXPECT_EQ(TimedResult::TimedOut, raw->LockFor(0));
        EXPECT_EQ(TimedResult::TimedOut, raw->LockFor(50));
        EXPECT_TRUE(holder.unlock());
        EXPECT_EQ(TimedResult::Locked, raw->LockFor(0));
        EXPECT_TRUE(HeldElsewhere(name));
        // Unlocked on another thread than the one that locked: the raw lock is not thread bound.
        std::thread([&] { EXPECT_TRUE(raw->Unlock()); }).join();
        EXPECT_EQ(TimedResult::Locked, raw->LockFor(10000));
        EXPECT_TRUE(raw->Unlock());
        EXPECT_FALSE(HeldElsewhere(name));
    }

    // The raw lock differs here from NamedMutexEx, whose destruction while locked is a hard
    // assertion: this one releases the semaphore, so others aren't shut out for good.
    TEST_F(NamedMutexTest, RawLockHeldAtItsDestructionIsReleased)
    {
        const std::string name = NewName();
        NamedMutexEx creator(name, NamedMutexMode::Create);
        auto raw = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Open);
        ASSERT_TRUE(raw->Lock());
        EXPECT_TRUE(HeldElsewhere(name));
        raw.reset();
        EXPECT_FALSE(HeldElsewhere(name));
    }

    TEST_F(NamedMutexDeathTest, MisuseIsAHardAssertion)
    {
        // Each misuse runs in a child process and must end it with the text of the failed
        // condition. The conditions are regular expressions, so their parentheses are escaped.
        const struct
        {
            const char* what;
            std::function<void(const std::string& name)> misuse;
            std::string assertion;
        } cases[] = {
            {"lock twice",
             [](const std::string& name) {
                 NamedMutexEx mutex(name, NamedMutexMode::Create);
                 mutex.lock();
                 mutex.lock();
             },
             "!m_isLockedByMe"},
            {"unlock without lock",
             [](const std::string& name) {
                 NamedMutexEx mutex(name, NamedMutexMode::Create);
                 mutex.unlock();
             },
             "m_isLockedByMe"},
            {"destroy while locked",
             [](const std::string& name) {
                 NamedMutexEx mutex(name, NamedMutexMode::Create);
                 // No unlock follows, so the destructor at the end of this function meets a locked
                 // mutex.
                 mutex.lock();
             },
             "!m_isLockedByMe"},
            {"lock on another thread",
             [](const std::string& name) {
                 NamedMutexEx mutex(name, NamedMutexMode::Create);
                 // The object belongs to the thread that built it, so a lock from the new thread
                 // fails the thread check before the semaphore matters.
                 std::thread([&] { mutex.lock(); }).join();
             },
             "Current\\(\\)"},
            {"raw unlock without lock",
             [](const std::string& name) { NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Create)->Unlock(); },
             "m_held.load\\(\\)"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            // A name of its own per case: a case that dies holding the lock leaves it locked.
            const std::string name = NewName();
            EXPECT_EXIT(c.misuse(name), testing::KilledBySignal(SIGTERM), TestSupport::AssertionText(c.assertion));
        }
    }

    // A mutex locked from two processes, each in turn excluding the other.
    TEST_F(NamedMutexTest, ExcludesAnotherProcess)
    {
        const std::string name = NewName();
        TestSupport::ScratchDir scratch("nmtwoproc");
        const fs::path go = scratch.Path() / "go";  // a second "go" file each further step
        // Never locked itself. It makes the name exist before the holder opens it and keeps it in
        // use until the test ends.
        NamedMutexEx creator(name, NamedMutexMode::Create);

        ::setenv(c_nmHolderNameVar, name.c_str(), 1);
        ::setenv(c_nmHolderGoVar, go.c_str(), 1);
        // Starts this same program with only the helper case selected. The variables are set just
        // around the start, so that the holder inherits them and later children don't.
        TestSupport::ChildProcess holder({fs::read_symlink("/proc/self/exe").string(),
                                          "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=NamedMutexHelper.DISABLED_Holder"});
        ::unsetenv(c_nmHolderNameVar);
        ::unsetenv(c_nmHolderGoVar);
        ASSERT_TRUE(holder.Started());
        // Its lines are marked with "@@", apart from the test program's own report.
        ASSERT_EQ(std::optional<std::string>("@@locked"), holder.ReadLineStartingWith("@@", 30000));
        EXPECT_TRUE(HeldElsewhere(name));

        const auto mine = NamedMutexEx::CreateNamedMutex(name, NamedMutexMode::Open);
        TestSupport::WriteFile(go, "go");
        // Waits until the holder has seen the file and unlocked. Taking the lock before reading
        // the "@@unlocked" line is fine, as the holder prints it only after its unlock.
        ASSERT_EQ(TimedResult::Locked, mine->LockFor(30000));
        ASSERT_EQ(std::optional<std::string>("@@unlocked"), holder.ReadLineStartingWith("@@", 30000));

        // The helper now waits for the lock that this process holds.
        TestSupport::WriteFile(go.string() + "2", "go");
        // Silence for 300 ms is the expected result: the holder prints its next line only once it
        // has the lock.
        EXPECT_EQ(std::nullopt, holder.ReadLineStartingWith("@@", 300));
        EXPECT_TRUE(mine->Unlock());
        EXPECT_EQ(std::optional<std::string>("@@locked-again"), holder.ReadLineStartingWith("@@", 30000));
        const std::optional<int> status = holder.WaitExit(30000);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(HeldElsewhere(name));
    }

    // Run by ExcludesAnotherProcess as a process of its own.
    TEST(NamedMutexHelper, DISABLED_Holder)
    {
        const char* name = std::getenv(c_nmHolderNameVar);
        const char* go = std::getenv(c_nmHolderGoVar);
        // Without the variables, as when somebody runs the disabled cases by hand, the helper
        // fails here instead of using a null name.
        ASSERT_TRUE(name != nullptr && go != nullptr);
        NamedMutexEx mutex(name, NamedMutexMode::Open);
        ASSERT_TRUE(mutex.lock());
        std::printf("@@locked\n");
        // Output to a pipe is buffered in full, so without the flush the parent would wait for a
        // line that is still in this process.
        std::fflush(stdout);
        // Waits at most 6000 times 10 ms, about a minute, and then returns even without the file,
        // so a parent that died can't keep this loop running.
        const auto waitFor = [](const std::string& file) {
            for (int i = 0; i < 6000 && !fs::exists(file); ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        waitFor(go);
        ASSERT_TRUE(mutex.unlock());
        std::printf("@@unlocked\n");
        std::fflush(stdout);
        // A second file marks the second step, because the first one still exists and would end
        // the wait at once.
        waitFor(std::string(go) + "2");
        ASSERT_TRUE(mutex.lock());
        std::printf("@@locked-again\n");
        std::fflush(stdout);
        ASSERT_TRUE(mutex.unlock());
    }
}  // namespace
