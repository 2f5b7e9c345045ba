#pragma once

// The crash tester: makes the process crash in a chosen way on a chosen thread, to exercise the
// crash report, the abnormal-exit record and the fatal stops.
//
//     AppUtils::Crasher crasher;
//     crasher.AddMsgThread();                                  // registers "iCore"
//     crasher.Crash("iCore", AppUtils::CrashType::RUV);        // does not come back
//
// Each crash is meant to end the process: by a fatal stop, by a signal, or by an exception that the
// guarded caller (an entry, a thread body) turns into the fatal stop "Halt on unexpected
// exception". No crash returns normally: one whose action does come back (InsideQt always does)
// raises RUV::NoReturnException "No return!".
//
// Driven from the command line by the named entry "CrasherEntry" ("crash_type [thread_name]",
// debug mode) and from the configuration option DoCrashJSON by CrashFromConfig.

#include <map>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ArgStringList.h"
#include "Utils/ThreadContext.h"
#include "iCore/MsgTimer.h"

namespace Utils
{
    class JsonNode;
}

namespace AppUtils
{
    class AppConfig;

    // The names are the words of the command line and of DoCrashJSON.
    OX_SMART_ENUM(CrashType, Assert, AV, std, RUV, UDT, InsideQt, StackOverflow, LogAlive, OutOfMem, DoubleOutOfMem);

    // The handler of the crash DoubleOutOfMem; nothing in the system sets it, so that crash runs as
    // OutOfMem.
    using DoubleOutOfMemFn = void (*)();
    extern DoubleOutOfMemFn g_pDoubleOutOfMem;

    // One crash request. Not thread-safe: made, filled and used on one thread.
    class Crasher : private boost::noncopyable
    {
    public:
        // The exception of the crash RUV.
        class CustomException : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };

        // The exception of the crash UDT: no standard exception at all.
        class UserDefinedType
        {
        };

        // The tester's own message thread "iCoreCrasherThread".
        class iCoreThread;

        // Endless recursion, each step holding 7 KiB of stack.
        class StackOverflow
        {
        public:
            static void Do();
            void operator()() const;
        };

        Crasher();
        // Stops the tester's message thread, after dropping every context of it.
        ~Crasher();

        // Crashes on the calling thread.
        static void DoCrash(CrashType type);

        // Crashes on the named thread: "" the calling one, "+u" / "+p" a new platform thread
        // without / with the guard that halts on an escaping exception, "+r" a new QThread, or a
        // registered name (waiting for it without limit). An unregistered name is the hard assertion
        // "i != m_threads.end()".
        void Crash(const std::string& threadName, CrashType type);

        static void CrashInPlatformThread(CrashType type, bool protect);
        static void CrashInRawThread(CrashType type);

        // Once (hard assertion "m_thread == 0"): starts the tester's message thread and registers
        // it as "iCore".
        void AddMsgThread();
        // A name registered already is the hard assertion "m_threads.find(name) == m_threads.end()".
        void Add(const std::string& name, const Utils::ThreadContext& context);

        // The help: the thread names and the crash types.
        std::string Info() const;

        // Allocates 1 MiB blocks, keeping them all, until the allocator fails (std::bad_alloc) under
        // an address-space limit lowered to a little above the use of the moment; restores the limit
        // before the failure leaves.
        static void SimulateOutOfMem();
        static void TestDoubleOutOfMem();
        // Emits a Qt signal from inside Qt into a function; returns.
        static void InsideQtCrash();

    private:
        std::map<std::string, boost::shared_ptr<Utils::ThreadContext>> m_threads;
        boost::scoped_ptr<iCoreThread> m_thread;
    };

    // Installs the crash hook for the entry "CrasherEntry", reporting into the versioned main
    // report folder of the application set-up. True when a hook is installed (also one installed
    // before); false without an application set-up.
    bool IntallCrashReporter();

    // The entry "CrasherEntry" (registered under that name): "crash_type [thread_name]". A process
    // without an application set-up gets the media host's (config.ini beside the executable) and
    // its logging; a configuration that does not load is one line on standard error and the exit
    // code 3. Prints the help and returns -1 for a wrong number of arguments; otherwise crashes.
    int CrasherEntryMain(const Utils::ArgStringList& args);

    // Crashes the process a while after start-up as DoCrashJSON asks:
    //     DoCrashJSON={"time_ms": 5000, "thread_name": "", "crash_type": "Assert"}
    // Made on a message thread and bound to it (destroyed there too); must live until the crash.
    // A value that is empty, not JSON or incomplete is ignored.
    class CrashFromConfig : public iCore::MsgTimerEx
    {
    public:
        // On a message thread, once the configuration exists.
        CrashFromConfig();

        // Arms the crash when the node holds a delay ("time_ms", 1 to 1296000000) and a crash type
        // ("crash_type", exact name); "thread_name" is optional. False, nothing armed, otherwise.
        bool CheckCrash(const Utils::JsonNode& node);
        // After ms, on this object's thread: Crasher().Crash(threadName, type).
        void DoCrash(const std::string& threadName, CrashType type, int ms);

    private:
        const AppConfig* m_config;
    };
}  // namespace AppUtils
