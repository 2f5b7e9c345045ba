#pragma once

// The log tree: named nodes under one process-wide root. Components own their nodes as members
// and write records on them:
//     OxLogV2::Log m_log(OxLogV2::RootNode(), "Net", false, OxLogV2::Forbid);
//     m_log.Add(OxLogV2::g_info, "connected to {} port {}", host, port);
//
// Every node has a dotted full name ("R.Net"), a level mask and an ordered list of children. A
// record whose tag level the node does not admit costs one liveness check and one mask test;
// nothing is formatted. Any thread may create, use and destroy nodes.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/format/format_fwd.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/xchar.h>

#include "OxLogV2/LogTag.h"
#include "Utils/IBasicInterface.h"

class QString;

namespace Platform
{
    class Mutex;
}

namespace RUV
{
    struct CppLocation;
}

namespace OxLogV2
{
    class Log;
    class LogRoot;
    struct LogRecord;

    // How a child's name is chosen.
    enum class CtorMode
    {
        Unique = 0,     // the given name must be free among the siblings
        Generator = 1,  // "name-<number>" from the parent's counter
    };

    // What the death of a node's owner while children of it live on means.
    enum ChildrenDetach
    {
        Forbid = 0,  // an error (in debug mode a hard assertion)
        Allow = 1,   // only noted
    };

    // A node's place in the tree; immutable.
    class Path
    {
    public:
        // A name that is empty, holds "." or a byte outside 0x20..0x7F is a hard assertion.
        Path(const boost::shared_ptr<const Path>& parent, const std::string& name);

        const boost::shared_ptr<const Path>& Parent() const { return m_parent; }
        const std::string& Name() const { return m_name; }
        const std::string& FullName() const { return m_fullName; }

    private:
        boost::shared_ptr<const Path> m_parent;
        std::string m_name;
        std::string m_fullName;
    };

    // What nodes and records need of the log root.
    class ILogRoot : public Utils::IBasicInterface
    {
    public:
        virtual void PutRecord(const LogRecord& record) = 0;
        // The recursive log mutex; held only through LogLock.
        virtual Platform::Mutex& LogMutex() = 0;
        // The configured mask for a node path, if any.
        virtual boost::optional<LogLevelMask> GetLevelMask(const Path& path) = 0;
        // out = text, shortened when trimming is on. Any thread, no lock.
        virtual void TrimmAndCopy(const std::wstring& text, std::wstring& out) = 0;
    };

    // A hold of the log mutex by the calling thread.
    //
    // Lock order: the RUV mutex first, then the log mutex. An exception hook runs with the RUV
    // mutex held and may log, so a thread that holds the log mutex must never wait for the RUV
    // mutex, that is, never raise or assert: raising shows the exception to the hooks, under the
    // RUV mutex. Checks are made before the lock is taken where they can be; a check that fails
    // while the thread holds the log mutex (OXLOG_ASSERT) is recorded, the code goes on safely,
    // and the release of the thread's outermost hold raises the first failure recorded.
    class LogLock
    {
    public:
        explicit LogLock(Platform::Mutex& logMutex);
        LogLock(const LogLock&) = delete;
        LogLock& operator=(const LogLock&) = delete;
        // The outermost release of a thread with a recorded failure raises it as a hard assertion,
        // which ends the process (only a test's rethrow hook makes it throw instead).
        ~LogLock() noexcept(false);

        // Whether the calling thread holds the log mutex through a LogLock.
        static bool HeldByThisThread();

        // The hard assertion of OXLOG_ASSERT: raised at once when the calling thread holds no log
        // lock (and then never returns), otherwise recorded for the outermost release; false then.
        static bool Fail(const std::wstring& message, const RUV::CppLocation& location);

    private:
        Platform::Mutex& m_mutex;
    };

    // Collects text written with << and writes it as one record when its last copy dies. Used by
    // one thread.
    class Stream
    {
    public:
        using PutFn = boost::function<void(const std::wstring&)>;

        // An empty fn gives a stream that ignores everything.
        explicit Stream(const PutFn& fn);
        Stream(const Stream&) = default;
        Stream& operator=(const Stream&) = default;
        // The last copy hands the collected text to the put function; an exception from it ends
        // the process.
        ~Stream();

        Stream& operator<<(const QString& text);
        // Locale encoding.
        Stream& operator<<(const std::string& text);
        // Locale encoding; null is a hard assertion.
        Stream& operator<<(const char* p);
        Stream& operator<<(const boost::wformat& text);

        bool HasBody() const { return static_cast<bool>(m_body); }

        class Body;

    private:
        std::shared_ptr<Body> m_body;
    };

    namespace detail
    {
        template <class T>
        struct IsNarrowText : std::false_type
        {
        };
        template <>
        struct IsNarrowText<std::string> : std::true_type
        {
        };
        template <>
        struct IsNarrowText<const char*> : std::true_type
        {
        };
        template <>
        struct IsNarrowText<char*> : std::true_type
        {
        };
        template <std::size_t N>
        struct IsNarrowText<char[N]> : std::true_type
        {
        };

        // Narrow text in a wide format: widened character by character, without decoding.
        std::wstring WidenChars(const std::string& text);
        std::wstring WidenChars(const char* text);

        template <class TChar, class T>
        decltype(auto) FmtArg(const T& value)
        {
            if constexpr (std::is_same<TChar, wchar_t>::value && IsNarrowText<T>::value)
            {
                return WidenChars(value);
            }
            else if constexpr (std::is_array<T>::value || fmt::is_formattable<T, TChar>::value)
            {
                return (value);
            }
            else
            {
                return fmt::streamed(value);
            }
        }

        // Appends to out; throws what the formatting library throws.
        template <class... TArgs>
        void VFormatTo(fmt::memory_buffer& out, const char* pFmt, const TArgs&... args)
        {
            fmt::vformat_to(fmt::appender(out), fmt::string_view(pFmt), fmt::make_format_args(args...));
        }
        template <class... TArgs>
        void VFormatTo(fmt::wmemory_buffer& out, const wchar_t* pFmt, const TArgs&... args)
        {
            fmt::vformat_to(std::back_inserter(out), fmt::wstring_view(pFmt), fmt::make_wformat_args(args...));
        }

        // The buffers one record's text is made in: the calling thread's own, kept from record to
        // record, so that a record allocates nothing once they have grown to its size. A record
        // begun on a thread while another is being made there (an argument whose output operator
        // logs) gets a set of its own. A set that grew past a bound for one large record gives its
        // storage back when released. Used by one thread, within one call.
        class TextScratch
        {
        public:
            struct Set;

            TextScratch();
            TextScratch(const TextScratch&) = delete;
            TextScratch& operator=(const TextScratch&) = delete;
            ~TextScratch();

            // Empty when borrowed.
            fmt::memory_buffer& Format(char);
            fmt::wmemory_buffer& Format(wchar_t);
            // The record's wide text; empty when borrowed.
            std::wstring& Text();

        private:
            std::unique_ptr<Set> m_own;  // at a thread's end only
            Set& m_set;
        };
    }  // namespace detail

    class Log
    {
    public:
        class Impl;

        enum class PutMode
        {
            NoCheck = 0,     // the caller has checked the level
            CheckLevel = 1,  // check the node's level first
        };

        // A child of parent. With generator the name gets a number ("Bench-3"); otherwise it must
        // be free among the siblings (a taken name gives "<name>_err-<n>" and an error record on
        // the parent).
        Log(const Log& parent, const std::string& name, bool generator = false, ChildrenDetach detach = Forbid);
        // A node without parent; only the root's "R".
        Log(LogRoot& root, const std::string& name);
        Log(const Log&) = delete;
        Log& operator=(const Log&) = delete;
        ~Log();

        // Hard assertion "Log node(<address>) is dead" once the node's destructor has run.
        void AssertAlive() const;

        // Bit level-1 of the mask; a level below 1 is a hard assertion.
        bool Active(LogLevel level) const;
        std::string FullName() const;
        Platform::Mutex& LogMutex() const;
        // The node and its subtree, one "<label, 20 wide> = <mask text>" line per node.
        std::string ListTree(bool indented) const;

        void PutRecord(const Tag& tag, const std::wstring& text, PutMode mode) const;
        // A stream writing one record with this tag; a stream without body when the node does not
        // admit the tag's level.
        Stream Output(const Tag& tag) const;

        // Sets this node's mask (and with recursive its subtree's) by hand, whatever the
        // configuration says.
        void SetLevel(LogLevelMask mask, bool recursive);
        // With fromConfig the configured mask replaces the given one; true when it did.
        bool DoSetLevel(LogLevelMask mask, bool recursive, bool fromConfig) const;

        // The text unchanged (braces stay). Null text is a hard assertion.
        void Add(const Tag& tag, const char* pMsg) const;
        void Add(const Tag& tag, const wchar_t* pMsg) const;

        // "{}" formatting with the format text taken at run time. A format that does not fit its
        // arguments is replaced by the LogError record "Unable to format string '<fmt>' for <n>
        // args"; it never throws to the caller.
        template <class TChar, class TArg, class... TArgs>
        void Add(const Tag& tag, const TChar* pFmt, const TArg& arg, const TArgs&... args) const
        {
            static_assert(std::is_same<TChar, char>::value || std::is_same<TChar, wchar_t>::value,
                          "narrow or wide format text");
            if (!AddCheck(tag, pFmt))
            {
                return;
            }
            detail::TextScratch scratch;
            auto& formatted = scratch.Format(TChar());
            try
            {
                detail::VFormatTo(formatted, pFmt, detail::FmtArg<TChar>(arg), detail::FmtArg<TChar>(args)...);
            }
            catch (const std::exception&)
            {
                ReportFormatFailure(pFmt, 1 + sizeof...(TArgs));
                return;
            }
            PutText(tag, formatted.data(), formatted.size(), scratch);
        }

        // A narrow text unchanged; null is a hard assertion "pData != 0".
        void Put(const char* pData, const Tag& tag) const;

        // The node's implementation (for safe references of streams and lazy nodes).
        const std::shared_ptr<Impl>& GetImpl() const { return m_impl; }

    private:
        // The check of AssertAlive; false (the failure deferred) when it failed under the log mutex.
        bool Alive() const;
        // Null text assertion, liveness, activity.
        bool AddCheck(const Tag& tag, const void* pMsg) const;
        // The text (narrow: in the locale encoding) as a record, made in scratch's wide text.
        void PutText(const Tag& tag, const char* text, std::size_t size, detail::TextScratch& scratch) const;
        void PutText(const Tag& tag, const wchar_t* text, std::size_t size, detail::TextScratch& scratch) const;
        void ReportFormatFailure(const char* pFmt, std::uint64_t argCount) const;
        void ReportFormatFailure(const wchar_t* pFmt, std::uint64_t argCount) const;

        static constexpr std::uint32_t c_aliveMarker = 0xC10A9901;

        std::uint32_t m_alive;
        std::shared_ptr<Impl> m_impl;
    };

    // The process-wide root, created on first use or by its deferred initialiser; never destroyed.
    LogRoot& Instance();
    // The root node "R".
    Log& RootNode();

    // For a library that lives in another program's process: from the call on, a child that the
    // process forks delivers no record (the log's files and console are its parent's, and a
    // thread of the parent may have held the log's lock at the fork). Registers a fork handler
    // once; any thread. A child that execs a program is not affected.
    void SilenceForkedChildren();

    // For a library that lives in another program's process, once that process has begun to end:
    // from the call on no record is made or delivered, on any thread (the C++ run-time may have
    // destroyed what the formatting, the outputs and the per-thread buffers use). For good; any
    // thread, also after the process's static objects are gone.
    void SilenceForGood();
    // Whether SilenceForGood was called.
    bool SilencedForGood();
}  // namespace OxLogV2

// RUV_ASSERT for the log's own code, safe while the log mutex is held (see LogLock): the code after
// a failed check must stay safe until the failure is raised. Needs RUV/ErrorsSubsystem.h.
#define OXLOG_ASSERT(cond) \
    (static_cast<bool>(cond) ? true : ::OxLogV2::LogLock::Fail(::RUV::ToWide(#cond), RUV_LOCATION))
#define OXLOG_ASSERT_MSG(cond, msg) \
    (static_cast<bool>(cond) ? true : ::OxLogV2::LogLock::Fail(::RUV::ToWide(msg), RUV_LOCATION))
