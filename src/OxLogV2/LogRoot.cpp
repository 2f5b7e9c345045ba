#include "OxLogV2/LogRoot.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <boost/make_shared.hpp>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/LogLevelOptions.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/LockGuard.h"

namespace OxLogV2
{
    namespace
    {
        // Published by the root's constructor, before the default configuration runs, so that a
        // record written while the root is being built finds it. Never destroyed.
        LogRoot* g_pRoot = nullptr;

        void CreateRoot()
        {
            InitStandartTags();
            new LogRoot();
            // From now on the start-up debug log goes into the tree.
            const auto node = std::make_shared<Log>(g_pRoot->RootNode(), "UtilsDebugLog", false, Forbid);
            Utils::DebugLogFile::SetRedirect(
                [node](const std::wstring& text) { node->PutRecord(g_info, text, Log::PutMode::CheckLevel); });
        }

        struct RootInit
        {
            RootInit()
            {
                Utils::DelayInitHost::Inst().Register([]() { Instance(); }, -10);
            }
        };
        RootInit g_rootInit;

        // Set in a child forked after SilenceForkedChildren.
        std::atomic<bool> g_forkedChild{false};

        void MarkForkedChild()
        {
            g_forkedChild.store(true, std::memory_order_relaxed);
        }

        // Plain data: readable whatever the process has destroyed already.
        std::atomic<bool> g_silencedForGood{false};

        const wchar_t* const c_recursiveMark = L" [OxLog recursive call]";
        const int c_maxPendingPerCall = 32;
        constexpr std::size_t c_keptLineChars = 16 * 1024;
    }  // namespace

    LogRoot& Instance()
    {
        if (g_pRoot == nullptr)
        {
            CreateRoot();
        }
        return *g_pRoot;
    }

    Log& RootNode()
    {
        return Instance().RootNode();
    }

    void SilenceForkedChildren()
    {
        static std::once_flag s_once;
        std::call_once(s_once, []() { ::pthread_atfork(nullptr, nullptr, &MarkForkedChild); });
    }

    void SilenceForGood()
    {
        g_silencedForGood.store(true);
    }

    bool SilencedForGood()
    {
        return g_silencedForGood.load(std::memory_order_relaxed);
    }

    LogRoot::LogRoot() : m_mutex()
    {
        g_pRoot = this;
        DefaultLogConfig(*this);
        m_rootNode.reset(new Log(*this, "R"));
    }

    LogRoot::~LogRoot()
    {
        m_rootNode.reset();
    }

    Log& LogRoot::RootNode()
    {
        RUV_ASSERT(m_rootNode);
        return *m_rootNode;
    }

    void LogRoot::DeliverToDirections(const LogRecord& record)
    {
        // By index with local references: a formatter or output may change the directions.
        for (size_t i = 0; i < m_directions.Size(); ++i)
        {
            const boost::shared_ptr<IFormatter> formatter = m_directions.List()[i].m_formatter;
            const boost::shared_ptr<IOutputDevice> output = m_directions.List()[i].m_output;
            formatter->FormatTo(record, m_line);
            output->Write(m_line);
        }
        // A line that grew for one large record gives its storage back.
        if (m_line.capacity() > c_keptLineChars)
        {
            std::wstring().swap(m_line);
        }
    }

    void LogRoot::PutRecord(const LogRecord& record)
    {
        if (g_forkedChild.load(std::memory_order_relaxed) || SilencedForGood())
        {
            return;  // before the lock, which the fork may have copied held
        }
        LogLock lock(m_mutex);
        if (m_inDelivery)
        {
            LogRecord* pCopy = new LogRecord(record);
            pCopy->m_message += c_recursiveMark;
            m_pending.push_back(pCopy);
            return;
        }
        m_inDelivery = true;
        try
        {
            DeliverToDirections(record);
            int maxCounter = c_maxPendingPerCall;
            while (!m_pending.empty())
            {
                const auto pending = m_pending.release(m_pending.begin());
                DeliverToDirections(*pending);
                if (maxCounter <= 0)
                {
                    // A formatter or output that answers every record with one of its own. The
                    // state is made whole first: the assertion's hooks log through this root.
                    m_pending.clear();
                    m_inDelivery = false;
                    OXLOG_ASSERT(maxCounter > 0);
                    return;
                }
                --maxCounter;
            }
        }
        catch (...)
        {
            // Records of a failed delivery are dropped; the next record is delivered normally.
            m_pending.clear();
            m_inDelivery = false;
            throw;
        }
        m_inDelivery = false;
    }

    boost::optional<LogLevelMask> LogRoot::GetLevelMask(const Path& path)
    {
        LogLock lock(m_mutex);
        if (!m_levelMaskFn)
        {
            return boost::none;
        }
        return m_levelMaskFn(path);
    }

    void LogRoot::TrimmAndCopy(const std::wstring& text, std::wstring& out)
    {
        if (m_trimmSwitch.AtomicLoad() == 0)
        {
            out = text;
            return;
        }
        // Set once, before the switch first went on, and never replaced.
        m_trimmer(text, out);
    }

    void LogRoot::ChangeDirections(const ChangeFn& fn)
    {
        // Under the log mutex this change could wait for another one whose fn logs, while that
        // one waits for the log mutex.
        if (!OXLOG_ASSERT_MSG(!LogLock::HeldByThisThread(), "Log directions changed under the log mutex") ||
            !OXLOG_ASSERT(fn))
        {
            return;
        }
        const Utils::LockGuard changing(m_changeMutex);
        LogDirections work;
        std::wstring before;
        {
            LogLock lock(m_mutex);
            work = m_directions;
            before = work.Info();
        }
        // fn may raise, or assert on a bad direction: without the log mutex, and on the copy.
        fn(work);
        LogLock lock(m_mutex);
        const LogDirections old = m_directions;
        m_directions = work;
        for (const LogDirections::Direction& dir : work.List())
        {
            bool known = false;
            for (const LogDirections::Direction& oldDir : old.List())
            {
                known = known || (oldDir.m_output == dir.m_output);
            }
            if (!known)
            {
                const std::wstring header = dir.m_formatter->Header();
                if (!header.empty())
                {
                    dir.m_output->Write(header);
                }
            }
        }
        RootPutRecord(g_logInfo,
                      fmt::format(L"Log directins switch\nbefore:\n{}\nafter:\n{}", before, m_directions.Info()));
    }

    void LogRoot::RootPutRecord(const Tag& tag, const std::wstring& text)
    {
        if (SilencedForGood())
        {
            return;  // not even made: the process is ending
        }
        const char* tagName = tag.Name(m_mutex);
        const LogRecord record(*this, tag.Level(), tagName, tag.NoTrim(), "R", text);
        PutRecord(record);
    }

    bool LogRoot::SetLogLevels(const std::string& options)
    {
        try
        {
            const LevelParseResult result = ParseLogLevelOptions(options);
            SetLevelMask(result.m_function);
            RootPutRecord(g_logInfo, L"New log levels set:\n" + StringToWString(result.m_description));
            return true;
        }
        catch (const std::exception& e)
        {
            const auto* pRuv = dynamic_cast<const RUV::BaseException*>(&e);
            const std::wstring message = pRuv != nullptr ? pRuv->Message() : StringToWString(e.what());
            RootPutRecord(g_logError, fmt::format(L"Failed to set log level options '{}'; exception:\n{}",
                                                  StringToWString(options), message));
            return false;
        }
    }

    void LogRoot::SetLevelMask(const LevelMaskFn& fn)
    {
        LogLock lock(m_mutex);
        m_levelMaskFn = fn;
        if (m_rootNode)
        {
            m_rootNode->DoSetLevel(0xFFFFFFFFu, true, true);
        }
    }

    void LogRoot::SetTrimming(bool on, const boost::function<TrimmFn()>& makeTrimmer)
    {
        if (!OXLOG_ASSERT_MSG(!LogLock::HeldByThisThread(), "Log trimming set under the log mutex"))
        {
            return;
        }
        bool made = false;
        {
            LogLock lock(m_mutex);
            made = static_cast<bool>(m_trimmer);
        }
        if (!made)
        {
            // The maker may raise (a bad lengths text): without the log mutex, before anything
            // changes.
            RUV_ASSERT(makeTrimmer);
            const TrimmFn trimmer = makeTrimmer();
            RUV_ASSERT(trimmer);
            LogLock lock(m_mutex);
            // A racing first call may have got here first; the trimmer is never replaced, as
            // TrimmAndCopy reads it without the lock.
            if (!m_trimmer)
            {
                m_trimmer = trimmer;
            }
        }
        m_trimmSwitch.AtomicStore(on ? 1 : 0);
    }

    bool LogRoot::CheckTraceOnce(const RUV::CppLocation& location, const Log& /*node*/)
    {
        bool firstEmpty = false;
        {
            LogLock lock(m_mutex);
            if (location.file != nullptr)
            {
                const auto inserted = m_traceOnce.insert(std::make_pair(location.ToString(), std::uint64_t(1)));
                if (!inserted.second)
                {
                    ++inserted.first->second;
                }
                return inserted.second;
            }
            firstEmpty = ++m_emptyLocationCounter == 1 && m_rootNode;
        }
        if (firstEmpty)
        {
            m_rootNode->Add(g_logError, "Empty location for 'trace once', stack:\n{}", std::string());
        }
        return false;
    }

    std::wstring LogRoot::DirectionsInfo() const
    {
        LogLock lock(m_mutex);
        return m_directions.Info();
    }

    std::wstring LogRoot::TraceOnceInfo() const
    {
        LogLock lock(m_mutex);
        std::string text;
        bool first = true;
        for (const auto& entry : m_traceOnce)
        {
            text += fmt::format("{}{} = {}", first ? "" : "\n", entry.first, entry.second);
            first = false;
        }
        return StringToWString(text);
    }

    std::wstring LogRoot::FullInfo() const
    {
        LogLock lock(m_mutex);
        const std::string nodes = m_rootNode ? m_rootNode->ListTree(false) : std::string();
        return fmt::format(L"* Directions *\n{}\n* TraceOnce *\n{}\n* Nodes *\n{}\n", DirectionsInfo(), TraceOnceInfo(),
                           StringToWString(nodes));
    }

    void LogRoot::SetDebugMode(bool on)
    {
        LogLock lock(m_mutex);
        m_debugMode = on;
    }

    bool LogRoot::DebugMode() const
    {
        LogLock lock(m_mutex);
        return m_debugMode;
    }
}  // namespace OxLogV2
