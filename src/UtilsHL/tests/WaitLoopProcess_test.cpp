// The wait loop over the platform's own waitables: each cause that ends it, with the processes,
// named semaphores and terminals those causes need.

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Utils/FuncRAII.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "UtilsHL/tests/WaitTestSupport.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

// These tests run the wait loop against a real parent process, a pseudo-terminal and named
// semaphores. The parent and keyboard tests start this executable again with an environment
// variable that makes one test case run the loop there; its lines come back through a pipe on
// standard output and are read in order: pid, start line, cause, end, followed by the exit status.
// The remaining loop tests use a message thread of this process, whose printed lines and events
// are recorded under a lock, and a forked process holds the semaphore where it must be taken
// elsewhere.
extern char** environ;

using UtilsHL::WaitEventType;
using WaitTest::WaitLoopHolder;

namespace
{
    // ------------------------------------------------------------------ the loop in a process

    // A copy of this program started with this variable runs WaitLoopScenarioRun: "parent" or
    // "keyboard" names the one item its loop watches.
    const char* const c_waitLoopScenarioVar = "OX_WAITLOOP_SCENARIO";
    // The lines of the scenario on standard output begin with this; the test framework's own lines
    // share the stream.
    const std::string c_waitLoopLinePrefix = "loop: ";

    // Calls write directly, so the line is in the pipe when this returns and does not sit in a
    // stdio buffer while the test waits for it.
    void WaitLoopWriteLine(const std::string& text)
    {
        const std::string line = c_waitLoopLinePrefix + text + "\n";
        std::size_t done = 0;
        while (done < line.size())
        {
            const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
            if (n <= 0 && errno != EINTR)
            {
                return;
            }
            // A short write moves on by what was taken and the rest follows in the next round; an
            // interrupted write adds 0 and is repeated from the same place.
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    // The media host's use: print, break the thread, no callback. Returns once the loop has broken
    // its thread.
    void WaitLoopScenarioRun(const std::string& scenario)
    {
        WaitLoopWriteLine("pid " + std::to_string(::getpid()));
        UtilsHL::WaitItems what;
        what.m_parent = scenario == "parent";
        what.m_keyboard = scenario == "keyboard";
        UtilsHL::WaitParams params;
        params.m_print = &WaitLoopWriteLine;
        params.m_breakThread = true;

        iCore::MsgThread thread("VChPlugin", Platform::Thread::NormalPriority, true, true, 0);
        auto destroyed = std::make_shared<int>(0);
        // The thread owns the holder, so nothing here deletes it; its destructor adds one to the
        // shared count.
        WaitLoopHolder* holder = iCoreTest::CreateOn<WaitLoopHolder>(thread, params, destroyed);
        iCoreTest::RunOn(thread, [&]() {
            UtilsHL::WaitItemsList items = UtilsHL::GetWaitItems(what);
            holder->loop->Wait(items);
        });
        thread.Wait(false);
        // Exactly 1 is required. With 0 the holder would have outlived its thread, and the
        // different text makes the test's comparison with "ended" fail.
        WaitLoopWriteLine(*destroyed == 1 ? "ended" : "ended without destroying the loop");
    }

    // In an ordinary run the variable is unset and this case skips itself. It does its work only
    // in a process started through WaitLoopScenarioCommand, whose filter selects just this case.
    TEST(WaitLoopScenario, Child)
    {
        const char* scenario = std::getenv(c_waitLoopScenarioVar);
        if (scenario == nullptr)
        {
            GTEST_SKIP() << "a process of the WaitLoopProcess tests";
        }
        WaitLoopScenarioRun(scenario);
    }

    // The command line and environment of a scenario process, made before any fork.
    class WaitLoopScenarioCommand
    {
    public:
        // All strings and pointer arrays are built here, because allocating memory between fork
        // and exec could block on a lock that another thread held at the moment of the fork.
        explicit WaitLoopScenarioCommand(const std::string& scenario)
            : m_exe(boost::filesystem::read_symlink("/proc/self/exe").string()),
              m_filter("--gtest_filter=WaitLoopScenario.Child")
        {
            for (char** var = environ; *var != nullptr; ++var)
            {
                const std::string text(*var);
                // Drops a value of the variable that this process inherited, so the new one is its
                // only entry. The comparison covers the 20 characters of the name and the "=", so
                // a variable whose longer name merely begins the same way is kept.
                if (text.compare(0, std::strlen(c_waitLoopScenarioVar) + 1, std::string(c_waitLoopScenarioVar) + "=") != 0)
                {
                    m_env.push_back(text);
                }
            }
            m_env.push_back(std::string(c_waitLoopScenarioVar) + "=" + scenario);
            // Pointers are taken only once m_env is complete: a later push_back could move the
            // strings and leave earlier pointers dangling.
            for (std::string& text : m_env)
            {
                m_envp.push_back(&text[0]);
            }
            // execve finds the end of both arrays by their null pointer.
            m_envp.push_back(nullptr);
            m_argv = {&m_exe[0], &m_filter[0], nullptr};
        }

        // In a forked child: only async-signal-safe calls.
        [[noreturn]] void Exec() const
        {
            ::execve(m_argv[0], m_argv.data(), m_envp.data());
            ::_exit(127);
        }

    private:
        std::string m_exe;
        std::string m_filter;
        std::vector<std::string> m_env;
        // These pointers lead into m_env, as those of m_argv lead into m_exe and m_filter. The
        // strings must not change after the constructor, and a copy of the object would still
        // point into the first one.
        std::vector<char*> m_envp;
        std::vector<char*> m_argv;
    };

    // Reads the scenario's lines from the read end of its output pipe.
    class WaitLoopLineReader
    {
    public:
        // Takes over the descriptor, which the destructor closes; the caller must not close it as
        // well.
        explicit WaitLoopLineReader(int fd) : m_fd(fd) {}
        ~WaitLoopLineReader() { ::close(m_fd); }
        WaitLoopLineReader(const WaitLoopLineReader&) = delete;
        WaitLoopLineReader& operator=(const WaitLoopLineReader&) = delete;

        // The next scenario line without its prefix; nothing when the output ends or no such line
        // comes within the limit.
        std::optional<std::string> Next(int limitMs = 20000)
        {
            // The deadline is fixed once, so foreign lines and interrupted polls use up the limit
            // instead of starting it anew.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            for (;;)
            {
                // Lines already received are used before waiting for more, since one read may
                // bring several. With "[ RUN ] x\nloop: pid 42\nloop: St" in the buffer, the first
                // line is dropped, "pid 42" is returned, and "loop: St" stays until its newline
                // arrives.
                for (std::size_t end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n'))
                {
                    const std::string line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                    if (line.compare(0, c_waitLoopLinePrefix.size(), c_waitLoopLinePrefix) == 0)
                    {
                        return line.substr(c_waitLoopLinePrefix.size());
                    }
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // The cast drops fractions, so less than a millisecond counts as expired. The
                // check also keeps a negative timeout from poll, which would take it as no limit.
                if (left.count() <= 0)
                {
                    return std::nullopt;
                }
                // Poll reports a hang-up even though only POLLIN is asked for, so the end of the
                // output wakes this wait too.
                pollfd pfd{m_fd, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR)
                {
                    continue;
                }
                if (ready <= 0)
                {
                    return std::nullopt;
                }
                char chunk[512];
                const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
                // Zero means that every write end is closed, which is why the tests close their
                // own copy after the fork. An unfinished last line is not returned.
                if (n <= 0)
                {
                    return std::nullopt;
                }
                m_buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }

        // The scenario's "pid <n>" line.
        pid_t NextPid()
        {
            const std::optional<std::string> line = Next();
            // For "pid 4321" the text after the first four characters gives 4321. A missing or
            // different line gives -1, which the callers' assertions reject.
            return line && line->compare(0, 4, "pid ") == 0 ? static_cast<pid_t>(std::stol(line->substr(4))) : -1;
        }

    private:
        const int m_fd;
        std::string m_buffer;
    };

    // Ends and reaps a process when the test leaves, whatever happened meanwhile.
    class WaitLoopReaper
    {
    public:
        WaitLoopReaper() = default;
        ~WaitLoopReaper()
        {
            // The check matters because kill with -1 would signal every process this one may
            // signal. Reap resets the pid to -1, so a process already reaped is not signalled
            // again.
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                Reap();
            }
        }
        WaitLoopReaper(const WaitLoopReaper&) = delete;
        WaitLoopReaper& operator=(const WaitLoopReaper&) = delete;

        // Takes a fork's result as it is: with -1 from a failed fork the destructor does nothing.
        void Set(pid_t pid) { m_pid = pid; }

        // The wait status; nothing when the process is not (or no longer) our child.
        std::optional<int> Reap()
        {
            int status = 0;
            pid_t r;
            do
            {
                // Blocks until the process ends, and starts again when a signal interrupts the
                // wait.
                r = ::waitpid(m_pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            // Once reaped, the number may be given to an unrelated process, so it is forgotten
            // here.
            m_pid = -1;
            return r > 0 ? std::optional<int>(status) : std::nullopt;
        }

    private:
        pid_t m_pid = -1;
    };

    // False for a missing status, for an end by signal and for a non-zero code, which includes the
    // 127 of a failed exec and the 1 with which the test framework reports a failed case.
    bool ExitedCleanly(const std::optional<int>& status)
    {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // The scenario sets no callback and does break its thread, hence 'empty' and 'true'. The tests
    // append the type names of the items.
    const char* const c_mediaHostStart = "Start waiting iCoreWaitLoop, breakThread 'true' callback 'empty', Items: ";

    // This process adopts orphaned descendants while the object lives, so that a scenario whose
    // parent was killed is reaped here.
    class WaitLoopSubreaper
    {
    public:
        WaitLoopSubreaper() : m_set(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
        ~WaitLoopSubreaper()
        {
            if (m_set)
            {
                ::prctl(PR_SET_CHILD_SUBREAPER, 0);
            }
        }
        bool Set() const { return m_set; }

    private:
        const bool m_set;
    };

    TEST(WaitLoopProcess, ParentThatEndsStopsTheLoop)
    {
        // Must be in force before the middle process is killed; otherwise the orphan would go to
        // another ancestor or to init and could not be waited for here.
        WaitLoopSubreaper subreaper;
        ASSERT_TRUE(subreaper.Set());
        const WaitLoopScenarioCommand command("parent");
        int out[2];
        // The close-on-exec flag removes both pipe ends from the scenario at exec, while the copy
        // that dup2 makes as standard output lacks the flag and stays open.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // When an assertion leaves the test early, the middle process must die first, so that the
        // scenario has become a child of this process by the time it is reaped.
        WaitLoopReaper scenario;  // declared first: it goes after the middle process
        WaitLoopReaper middle;
        const pid_t middlePid = ::fork();
        if (middlePid == 0)
        {
            // The scenario's parent: starts it, then waits to be killed.
            const pid_t child = ::fork();
            if (child == 0)
            {
                ::dup2(out[1], STDOUT_FILENO);
                command.Exec();
            }
            ::close(out[0]);
            ::close(out[1]);
            // Never returns, since otherwise this forked copy would go on running the rest of the
            // test program.
            for (;;)
            {
                ::pause();
            }
        }
        ::close(out[1]);
        ASSERT_GT(middlePid, 0);
        middle.Set(middlePid);
        WaitLoopLineReader reader(out[0]);
        const pid_t scenarioPid = reader.NextPid();
        ASSERT_GT(scenarioPid, 0);
        scenario.Set(scenarioPid);
        // The items are made before the loop prints this line, so the kill below comes after the
        // loop took the middle process as the parent to watch.
        ASSERT_EQ(reader.Next(), std::string(c_mediaHostStart) + "Parent");

        // The scenario's parent goes; this process adopts it.
        ::kill(middlePid, SIGKILL);
        middle.Reap();

        EXPECT_EQ(reader.Next(), std::string("Break by 'Parent' event"));
        EXPECT_EQ(reader.Next(), std::string("ended"));
        // The scenario began as a grandchild; waiting for it works only because this process has
        // adopted it.
        EXPECT_TRUE(ExitedCleanly(scenario.Reap()));
    }

    TEST(WaitLoopProcess, KeyPressOnTheControllingTerminalStopsTheLoop)
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process
        // itself.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 && (errno == ENOENT || errno == ENODEV))
        {
            GTEST_SKIP() << "no pseudo-terminals on this machine";
        }
        ASSERT_GE(master, 0);
        // Declared before the reaper, so the master closes after the scenario is gone. Closing it
        // earlier would hang up the scenario's terminal.
        const Utils::FuncRAII closeMaster([master]() { ::close(master); });
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        char slaveName[128];
        // The name is fetched before the fork, leaving the child only to open it.
        ASSERT_EQ(::ptsname_r(master, slaveName, sizeof slaveName), 0);
        const WaitLoopScenarioCommand command("keyboard");
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);

        WaitLoopReaper scenario;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            // A session of its own whose controlling terminal, in the foreground, is the slave.
            ::setsid();
            const int slave = ::open(slaveName, O_RDWR | O_CLOEXEC);
            // Code 126 tells a failed terminal set-up from the 127 of a failed exec. The test sees
            // the output end without a pid line.
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
            {
                ::_exit(126);
            }
            ::dup2(slave, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            command.Exec();
        }
        ::close(out[1]);
        ASSERT_GT(pid, 0);
        scenario.Set(pid);
        WaitLoopLineReader reader(out[0]);
        // Exec keeps the process number, so the reported pid must be the forked one.
        ASSERT_EQ(reader.NextPid(), pid);
        ASSERT_EQ(reader.Next(), std::string(c_mediaHostStart) + "Keyboard");

        // A whole line, so that it can be read whether or not line mode is already off.
        ASSERT_EQ(::write(master, "x\n", 2), 2);

        EXPECT_EQ(reader.Next(), std::string("Break by 'Keyboard' event"));
        EXPECT_EQ(reader.Next(), std::string("ended"));
        EXPECT_TRUE(ExitedCleanly(scenario.Reap()));
    }

    // ------------------------------------------------------------------ the loop in this process

    // A named semaphore made for the test (the form a named mutex takes) and removed afterwards.
    class WaitLoopSemaphore
    {
    public:
        // The process id and the counter keep names apart between processes and within one, and
        // O_EXCL refuses a semaphore that already exists. The count starts at 1, which means free.
        WaitLoopSemaphore()
            : m_name("oxwaitloop-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter)),
              m_sem(::sem_open(("/" + m_name).c_str(), O_CREAT | O_EXCL, 0600, 1))
        {
        }
        ~WaitLoopSemaphore()
        {
            if (m_sem != SEM_FAILED)
            {
                ::sem_close(m_sem);
                ::sem_unlink(("/" + m_name).c_str());
            }
        }
        WaitLoopSemaphore(const WaitLoopSemaphore&) = delete;
        WaitLoopSemaphore& operator=(const WaitLoopSemaphore&) = delete;

        bool Made() const { return m_sem != SEM_FAILED; }
        const std::string& Name() const { return m_name; }
        sem_t* Sem() const { return m_sem; }

        // Whether nobody holds it (checked by taking it for a moment).
        bool Free() const
        {
            // A free semaphore goes from 1 to 0 here and back to 1 by the post below. At 0 the
            // call fails at once instead of blocking.
            if (::sem_trywait(m_sem) != 0)
            {
                return false;
            }
            ::sem_post(m_sem);
            return true;
        }

    private:
        static std::atomic<int> s_counter;
        // Must stay declared before m_sem, whose initializer uses the name.
        const std::string m_name;
        sem_t* const m_sem;
    };
    std::atomic<int> WaitLoopSemaphore::s_counter{0};

    // Another process that holds the semaphore until told to release it.
    class WaitLoopMutexHolder
    {
    public:
        // Returns once the child has taken the semaphore or has failed to, so Holding needs no
        // further waiting. The object must be made while the semaphore can be taken, or the
        // constructor blocks.
        explicit WaitLoopMutexHolder(const WaitLoopSemaphore& sem)
        {
            int toHolder[2];
            int fromHolder[2];
            if (::pipe2(toHolder, O_CLOEXEC) != 0 || ::pipe2(fromHolder, O_CLOEXEC) != 0)
            {
                return;
            }
            const pid_t pid = ::fork();
            if (pid == 0)
            {
                // Its own copy of the test's end would keep the release from ever arriving.
                ::close(toHolder[1]);
                ::close(fromHolder[0]);
                char c = 0;
                if (::sem_wait(sem.Sem()) != 0 || ::write(fromHolder[1], "h", 1) != 1)
                {
                    ::_exit(1);
                }
                // No byte is ever sent: read returns 0 when the test closes its end, and that is
                // the signal to release.
                while (::read(toHolder[0], &c, 1) < 0 && errno == EINTR)
                {
                }
                ::sem_post(sem.Sem());
                ::_exit(0);
            }
            ::close(toHolder[0]);
            ::close(fromHolder[1]);
            m_release = toHolder[1];
            char c = 0;
            // Waits for the child's "h", sent only after sem_wait succeeded. If the child exits
            // without it, its end closes and the read gives 0, so m_holding stays false.
            m_holding = pid > 0 && ::read(fromHolder[0], &c, 1) == 1;
            ::close(fromHolder[0]);
            m_process.Set(pid);
        }
        ~WaitLoopMutexHolder()
        {
            if (m_release >= 0)
            {
                ::close(m_release);
            }
        }

        bool Holding() const { return m_holding; }

        // Closing the pipe lets the child post and exit, and waiting for that exit means the
        // semaphore has been given back when this returns true.
        bool Release()
        {
            ::close(m_release);
            m_release = -1;
            return ExitedCleanly(m_process.Reap());
        }

    private:
        WaitLoopReaper m_process;
        int m_release = -1;
        bool m_holding = false;
    };

    // A loop with the media host's settings plus a callback, on a message thread of this process.
    class WaitLoopRealTest : public ::testing::Test, protected WaitTest::WaitLoopRecord
    {
    protected:
        WaitLoopRealTest() : thread("Loop", Platform::Thread::NormalPriority, true, true, 0)
        {
            UtilsHL::WaitParams params;
            // Both functions lock because they fill the record from the loop's side while the test
            // reads it through Printed and Events.
            params.m_print = [this](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                printed.push_back(text);
            };
            params.m_breakThread = true;
            params.m_callback = [this](WaitEventType type) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(type.ToString());
            };
            holder = iCoreTest::CreateOn<WaitLoopHolder>(thread, params, holderDestroyed);
        }
        ~WaitLoopRealTest() override
        {
            // When the loop has broken its thread, the holder is already destroyed and the pointer
            // is stale, so the shared count decides whether anything is left to destroy.
            if (*holderDestroyed == 0 && thread.IsRunning())
            {
                iCoreTest::DestroyOn(thread, holder);
            }
        }

        void Wait(const UtilsHL::WaitItems& what)
        {
            iCoreTest::RunOn(thread, [&]() {
                UtilsHL::WaitItemsList items = UtilsHL::GetWaitItems(what);
                holder->loop->Wait(items);
            });
        }

        // Kept apart from the holder, so that it can still be read after the holder is gone.
        const std::shared_ptr<int> holderDestroyed = std::make_shared<int>(0);
        iCore::MsgThread thread;
        WaitLoopHolder* holder = nullptr;
    };

    std::vector<std::string> WaitItemTypes(const UtilsHL::WaitItemsList& items)
    {
        std::vector<std::string> types;
        for (const UtilsHL::WaitItem& item : items)
        {
            // An item without a waitable gets a text that matches no expected type, so the
            // comparison fails instead of passing on the type alone.
            types.push_back(item.m_wait ? item.m_type.ToString() : "(no waitable)");
        }
        return types;
    }

    TEST(WaitLoopItems, ListHoldsTheItemsAskedForInParentKeyboardMutexOrder)
    {
        WaitLoopSemaphore sem;
        ASSERT_TRUE(sem.Made());
        struct Case
        {
            bool parent;
            bool keyboard;
            bool mutex;
            std::vector<std::string> types;
        };
        const Case cases[] = {
            {true, true, true, {"Parent", "Keyboard", "Mutex"}},
            {false, false, true, {"Mutex"}},
            {true, false, false, {"Parent"}},
            {false, true, false, {"Keyboard"}},
            {false, false, false, {}},
        };
        for (const Case& c : cases)
        {
            UtilsHL::WaitItems what;
            what.m_parent = c.parent;
            what.m_keyboard = c.keyboard;
            what.m_mutexName = c.mutex ? sem.Name() : std::string();
            EXPECT_EQ(WaitItemTypes(UtilsHL::GetWaitItems(what)), c.types);
        }
        // Making the items takes nothing.
        EXPECT_TRUE(sem.Free());
    }

    TEST(WaitLoopItems, MutexThatDoesNotExistThrows)
    {
        UtilsHL::WaitItems what;
        // A valid item is asked for as well, so the missing mutex must fail the whole request
        // rather than be left out of the list.
        what.m_parent = true;
        what.m_mutexName = "oxwaitloop-missing-" + std::to_string(::getpid());
        EXPECT_THROW(UtilsHL::GetWaitItems(what), std::exception);
    }

    TEST_F(WaitLoopRealTest, MutexReleasedByAnotherProcessStopsTheLoopAndIsGivenBack)
    {
        WaitLoopSemaphore sem;
        ASSERT_TRUE(sem.Made());
        WaitLoopMutexHolder other(sem);
        ASSERT_TRUE(other.Holding());
        UtilsHL::WaitItems what;
        what.m_mutexName = sem.Name();
        Wait(what);
        // Several of the waiter's steps pass while the other process holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // The semaphore is still held, so an event by now would mean that the loop ended without
        // getting it.
        EXPECT_TRUE(Events().empty());

        ASSERT_TRUE(other.Release());
        // The checks below need the finished thread: only then has the thread-owned holder been
        // destroyed and its count settled.
        ASSERT_TRUE(WaitTest::LoopEnds(thread));

        EXPECT_EQ(Events(), std::vector<std::string>{"Mutex"});
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        EXPECT_EQ(Printed(), (std::vector<std::string>{"Start waiting iCoreWaitLoop, breakThread 'true' callback "
                                                       "'not empty', Items: Mutex",
                                                       "Break by 'Mutex' event"}));
        // The loop went with its thread and gave the mutex back.
        EXPECT_EQ(*holderDestroyed, 1);
        EXPECT_TRUE(sem.Free());
    }

    TEST_F(WaitLoopRealTest, LoopWaitingForAMutexHeldElsewhereCanBeDestroyed)
    {
        WaitLoopSemaphore sem;
        ASSERT_TRUE(sem.Made());
        WaitLoopMutexHolder other(sem);
        ASSERT_TRUE(other.Holding());
        UtilsHL::WaitItems what;
        what.m_mutexName = sem.Name();
        Wait(what);
        // Makes sure the waiter thread is running, so the destruction below meets a wait in
        // progress.
        ASSERT_TRUE(iCoreTest::WaitFor([]() { return WaitTest::RunningThreadsNamed("AsyncWaitable") == 1; }));

        iCoreTest::DestroyOn(thread, holder);

        // Checked without polling: destroying the loop must have ended its waiter thread by the
        // time DestroyOn returns.
        EXPECT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), 0);
        EXPECT_TRUE(Events().empty());
        // Released only after the loop is gone; a leftover waiter would now take the semaphore and
        // the check below would find it held.
        ASSERT_TRUE(other.Release());
        // The loop took nothing after the release.
        EXPECT_TRUE(sem.Free());
    }

    TEST_F(WaitLoopRealTest, RequestExitStopsALoopThatWatchesTheParent)
    {
        UtilsHL::WaitItems what;
        what.m_parent = true;
        Wait(what);
        ASSERT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), 1);

        // The event is raised on the loop's own thread, where the holder lives. The parent stays
        // alive throughout, so this request is what ends the loop.
        iCore::MsgThreadFn(thread, [this]() { holder->loop->Event(WaitEventType::RequestExit); });
        ASSERT_TRUE(WaitTest::LoopEnds(thread));

        EXPECT_EQ(Events(), std::vector<std::string>{"RequestExit"});
        EXPECT_EQ(Printed(), (std::vector<std::string>{"Start waiting iCoreWaitLoop, breakThread 'true' callback "
                                                       "'not empty', Items: Parent",
                                                       "Break by 'RequestExit' event"}));
        EXPECT_EQ(*holderDestroyed, 1);
        // The wait on the parent was still pending, so its thread must have been stopped along
        // with the loop.
        EXPECT_EQ(WaitTest::RunningThreadsNamed("AsyncWaitable"), 0);
    }
}  // namespace
