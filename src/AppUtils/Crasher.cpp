#include "AppUtils/Crasher.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <QObject>
#include <QThread>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/AppPaths.h"
#include "CrashReporter/CrHook.h"
#include "CrashReporter/CrOtherPlatforms.h"
#include "CrashReporter/CrUtils.h"
#include "OxLogV2/Log.h"
#include "TamselAppSetup/AppSetup.h"
#include "Utils/ExceptionMsg.h"
#include "Utils/JsonNode.h"
#include "Utils/QtSignalToFunc.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadRunFn.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"


namespace AppUtils
{
    DoubleOutOfMemFn g_pDoubleOutOfMem = nullptr;

    namespace
    {
        // "Русский Winter is coming...": a message outside ASCII shows how reports carry text.
        const wchar_t* const c_crasherText = L"\u0420\u0443\u0441\u0441\u043A\u0438\u0439 Winter is coming...";

        const std::size_t c_crasherOutOfMemBlock = 1048576;
        // Head room left above the address space in use when the out-of-memory crash lowers the
        // limit: the allocation fails within a few dozen blocks.
        const std::uint64_t c_crasherAddressSpaceMargin = 64u * 1048576u;

        // Where the limit is not lowered (under AddressSanitizer, or when setrlimit fails) the
        // allocation stops after twice the head room as if the allocator had failed: the crash must
        // never take the machine's memory.
        const std::size_t c_crasherOutOfMemMaxBlocks =
            static_cast<std::size_t>(2 * c_crasherAddressSpaceMargin / c_crasherOutOfMemBlock);

        // The blocks of the out-of-memory crash, chained through their first bytes: all of them stay
        // reachable from here.
        void* g_crasherOutOfMemChain = nullptr;

        [[noreturn]] void CrasherTrap()
        {
            __builtin_trap();
        }

        // The process's mapped address space in bytes; 0 when it cannot be read.
        std::uint64_t CrasherAddressSpaceInUse()
        {
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            if (!(statm >> pages))
            {
                return 0;
            }
            return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        }

        // Lowers the address-space limit to a little above what the process maps now, so that the
        // allocations of the out-of-memory crash fail inside this process instead of making the
        // system's out-of-memory killer pick some other process. Restores the limit when destroyed,
        // so that the fatal stop that follows can still allocate and write its report.
        class CrasherAddressSpaceLimit
        {
        public:
            CrasherAddressSpaceLimit() : m_saved(), m_lowered(false)
            {
#if defined(OX_ASAN)
                // AddressSanitizer maps memory for itself while it reports a failed allocation and
                // hangs when it cannot: under it the block count alone bounds the crash.
                return;
#endif
                const std::uint64_t inUse = CrasherAddressSpaceInUse();
                if (inUse == 0 || ::getrlimit(RLIMIT_AS, &m_saved) != 0)
                {
                    return;
                }
                rlimit lowered = m_saved;
                const std::uint64_t wanted = inUse + c_crasherAddressSpaceMargin;
                if (lowered.rlim_cur == RLIM_INFINITY || wanted < lowered.rlim_cur)
                {
                    lowered.rlim_cur = static_cast<rlim_t>(wanted);
                }
                m_lowered = ::setrlimit(RLIMIT_AS, &lowered) == 0;
            }

            ~CrasherAddressSpaceLimit()
            {
                if (m_lowered)
                {
                    ::setrlimit(RLIMIT_AS, &m_saved);
                }
            }

            CrasherAddressSpaceLimit(const CrasherAddressSpaceLimit&) = delete;
            CrasherAddressSpaceLimit& operator=(const CrasherAddressSpaceLimit&) = delete;

        private:
            rlimit m_saved;
            bool m_lowered;
        };

        void CrasherStackOverflowStep(const Crasher::StackOverflow& self)
        {
            unsigned char buffer[7168] = {};
            // The buffer counts as read and written elsewhere: the compiler may neither drop it nor
            // turn the recursion into a loop.
            asm volatile("" : : "r"(buffer) : "memory");
            if (buffer[1] + buffer[3] < 2)
            {
                self();
            }
            else
            {
                RUV_THROW(RUV::Exception, L"RUV::Exception");
            }
            asm volatile("" : : "r"(buffer) : "memory");
        }

        // Writes through a node whose destructor has run; the node's liveness check ends the
        // process. The storage stays valid, so only the node's own check sees the misuse.
        void CrasherUseDeadLogNode()
        {
            alignas(OxLogV2::Log) unsigned char storage[sizeof(OxLogV2::Log)];
            OxLogV2::Log* node = new (storage) OxLogV2::Log(OxLogV2::RootNode(), "LogAliveAssetion");
            node->~Log();
            node->Put("Crash...", OxLogV2::g_info);
        }

        class CrasherRawThread : public QThread
        {
        public:
            explicit CrasherRawThread(CrashType type) : m_type(type) {}

        protected:
            void run() override { Crasher::DoCrash(m_type); }

        private:
            CrashType m_type;
        };

        iCore::ThreadRunnerFuncProfile CrasherThreadProfile()
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_waitThreadEnd = 0;
            profile.m_name = "iCoreCrasherThread";
            profile.m_priority = Platform::Thread::LowPriority;
            profile.m_createTimeoutMs = 0;
            profile.m_joinTimeoutMs = 0;
            profile.m_noWaitThreadCheck = false;
            return profile;
        }

        // Any value but an object, an array or null has a text.
        bool CrasherHasText(const Utils::JsonNode& node)
        {
            return !node.IsObject() && !node.IsArray() && !node.IsNull();
        }
    }  // namespace

    // The context is the last member: it refers to the thread and goes before the runner stops it.
    class Crasher::iCoreThread
    {
    public:
        iCoreThread()
            : m_msgThread(nullptr),
              m_runner(CrasherThreadProfile(), [this](iCore::MsgThread& thread) { m_msgThread = &thread; }),
              m_context(m_msgThread->CreateContext())
        {
        }

        const Utils::ThreadContext& Context() const { return m_context; }

    private:
        iCore::MsgThread* m_msgThread;
        iCore::ThreadRunnerFunc m_runner;
        Utils::ThreadContext m_context;
    };

    void Crasher::StackOverflow::Do()
    {
        const StackOverflow step;
        step();
    }

    void Crasher::StackOverflow::operator()() const
    {
        CrasherStackOverflowStep(*this);
    }

    Crasher::Crasher() = default;

    Crasher::~Crasher()
    {
        // Every context holds a checked reference to its thread: they must go before the thread.
        m_threads.clear();
        m_thread.reset();
    }

    void Crasher::DoCrash(CrashType type)
    {
        OxLogV2::RootNode().Add(OxLogV2::g_info, "OS crash mode before crash {}",
                                CrashReporter::CurrOsCrashHandlingMode());
        switch (static_cast<CrashType::Value>(type.CastToInt()))
        {
        case CrashType::Assert:
            RUV::DoAssert(c_crasherText, RUV_LOCATION, true);
            std::abort();
        case CrashType::AV:
            CrasherTrap();
        case CrashType::std:
            throw Utils::ExceptionMsg(Utils::WstringToUtf8(c_crasherText));
        case CrashType::RUV:
            RUV::DoExceptionPayload<CustomException>(RUV_LOCATION, c_crasherText, boost::any());
        case CrashType::UDT:
            throw UserDefinedType();
        case CrashType::InsideQt:
            InsideQtCrash();
            break;
        case CrashType::StackOverflow:
            StackOverflow::Do();
            break;
        case CrashType::LogAlive:
            CrasherUseDeadLogNode();
            CrasherTrap();
        case CrashType::OutOfMem:
            SimulateOutOfMem();
            break;
        case CrashType::DoubleOutOfMem:
            TestDoubleOutOfMem();
            break;
        }
        throw RUV::NoReturnException(L"No return!", RUV_LOCATION, boost::any());
    }

    void Crasher::Crash(const std::string& threadName, CrashType type)
    {
        if (threadName.empty())
        {
            DoCrash(type);
        }
        else if (threadName == "+u")
        {
            CrashInPlatformThread(type, false);
        }
        else if (threadName == "+p")
        {
            CrashInPlatformThread(type, true);
        }
        else if (threadName == "+r")
        {
            CrashInRawThread(type);
        }
        const auto i = m_threads.find(threadName);
        RUV_ASSERT(i != m_threads.end());
        i->second->RunSync(boost::bind(&Crasher::DoCrash, type), 0xFFFFFFFFu);
    }

    void Crasher::CrashInPlatformThread(CrashType type, bool protect)
    {
        const auto body = [type, protect]() {
            if (protect)
            {
                RUV::TryCatchUnexpected([type]() { DoCrash(type); }, RUV::TryCatchAlways, L"Crasher");
            }
            else
            {
                DoCrash(type);
            }
        };
        // Released at once: waits for the thread, which ends the process.
        Utils::CreateThreadRunFn(body, "CrashInRawThread", boost::function<void()>()).reset();
    }

    void Crasher::CrashInRawThread(CrashType type)
    {
        CrasherRawThread thread(type);
        thread.start(QThread::InheritPriority);
        thread.wait();
    }

    void Crasher::AddMsgThread()
    {
        RUV_ASSERT_MSG(!m_thread, "m_thread == 0");
        m_thread.reset(new iCoreThread());
        Add("iCore", m_thread->Context());
    }

    void Crasher::Add(const std::string& name, const Utils::ThreadContext& context)
    {
        RUV_ASSERT(m_threads.find(name) == m_threads.end());
        m_threads[name] = boost::make_shared<Utils::ThreadContext>(context);
    }

    std::string Crasher::Info() const
    {
        std::string text = "threads:\n";
        text += "  ''   -- for current thread\n";
        text += "  '+u' -- for start new unprotected thread\n";
        text += "  '+p' -- for start new protected   thread\n";
        text += "  '+r' -- for start new raw thread (QThread)\n";
        for (const auto& thread : m_threads)
        {
            text += "  '" + thread.first + "'\n";
        }
        text += "\ncrash types:\n";
        const OxMeta::EnumRawInfo& types = CrashType::RawInfo();
        for (std::size_t i = 0; i < types.m_count; ++i)
        {
            text += std::string("  ") + types.m_names[i] + "\n";
        }
        return text;
    }

    void Crasher::SimulateOutOfMem()
    {
        const CrasherAddressSpaceLimit limit;
        for (std::size_t count = 0;; ++count)
        {
            if (count == c_crasherOutOfMemMaxBlocks)
            {
                throw std::bad_alloc();
            }
            void* const block = ::operator new(c_crasherOutOfMemBlock);
            *static_cast<void**>(block) = g_crasherOutOfMemChain;
            g_crasherOutOfMemChain = block;
        }
    }

    void Crasher::TestDoubleOutOfMem()
    {
        if (g_pDoubleOutOfMem != nullptr)
        {
            g_pDoubleOutOfMem();
            return;
        }
        SimulateOutOfMem();
    }

    void Crasher::InsideQtCrash()
    {
        QObject object;
        const Utils::QtSignalToFunc toFunc(object, "objectNameChanged", [] {});
        // The signal is emitted from inside Qt's property code.
        object.setObjectName("123");
    }

    bool IntallCrashReporter()
    {
        // The hook exists once per process; reports of an earlier installation go to its folder.
        if (CrashReporter::IsHookSet())
        {
            return true;
        }
        if (!TamselAppSetup::AppSetupInstanceInitialized())
        {
            return false;
        }
        CrashReporter::HookParams params;
        params.m_firstValue = 0;
        params.m_reportFolder =
            CrashReporter::CrUtils::GetVersionedPath(TamselAppSetup::AppSetupInstance().Paths().MainAppReportPath());
        params.m_fullDump = false;
        params.m_crashCount = 0;
        params.m_disableOsDialog = false;
        params.m_mode = CrashReporter::WinHookMode::Procdump;
        CrashReporter::InstallHook(params);
        return true;
    }

    CrashFromConfig::CrashFromConfig()
        : iCore::MsgTimerEx(iCore::CurrentMsgThread()), m_config(&AppConfigInstance())
    {
        const std::wstring json = m_config->m_doCrashJSON.Value();
        if (json.empty() || !Utils::JsonNode::IsValidJson(json))
        {
            return;
        }
        std::unique_ptr<Utils::JsonNode> node;
        try
        {
            node.reset(new Utils::JsonNode(json));
        }
        catch (const Utils::JsonNode::Error&)
        {
            // A lone value, not an object: nothing to arm.
            return;
        }
        if (CheckCrash(*node))
        {
            OxLogV2::RootNode().Add(OxLogV2::g_warning, "DoCrashJSON setup. Going to crash in time");
        }
    }

    bool CrashFromConfig::CheckCrash(const Utils::JsonNode& node)
    {
        const Utils::JsonNode::Ptr time = node.FindNode(L"time_ms");
        if (!time || !time->IsInteger())
        {
            return false;
        }
        // Above the timer's longest interval Start would throw; such a value is ignored as well.
        const std::int64_t ms = time->AsInt();
        if (ms < 1 || ms > static_cast<std::int64_t>(iCore::detail::c_maxTimerIntervalMs))
        {
            return false;
        }

        const Utils::JsonNode::Ptr typeNode = node.FindNode(L"crash_type");
        if (!typeNode || !CrasherHasText(*typeNode))
        {
            return false;
        }
        CrashType type;
        if (!type.FromString(Utils::UnicodeToLocaleString(typeNode->AsString()), false))
        {
            return false;
        }

        std::string threadName;
        if (const Utils::JsonNode::Ptr threadNode = node.FindNode(L"thread_name"))
        {
            if (!CrasherHasText(*threadNode))
            {
                return false;
            }
            for (const wchar_t c : threadNode->AsString())
            {
                threadName.push_back(static_cast<char>(static_cast<std::uint32_t>(c) & 0xFFu));
            }
        }
        DoCrash(threadName, type, static_cast<int>(ms));
        return true;
    }

    void CrashFromConfig::DoCrash(const std::string& threadName, CrashType type, int ms)
    {
        Start(
            [threadName, type]() {
                Crasher crasher;
                crasher.Crash(threadName, type);
            },
            ms, false);
    }
}  // namespace AppUtils
