#pragma once

// The process-wide log root: the root node "R", the output directions, the level-option lookup,
// the delivery of records, the message-trimming switch and the trace-once table.
//
// Everything runs under one recursive log mutex, held through LogLock. Lock order: the
// directions-change mutex, then the RUV mutex, then the log mutex. An exception hook may log, so
// nothing raises while the log mutex is held (see LogLock): the functions a caller hands in that
// may raise (a directions change, a trimmer maker) run without it, checks are made before it is
// taken, and the few failures found under it are raised once it is released. Formatters, outputs
// and the level lookup do run under it, and must not raise (LogDirections.h).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRecord.h"
#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/AtomicInt.h"

namespace OxLogV2
{
    // From a node path to its configured mask; no value when nothing is configured for it.
    using LevelMaskFn = boost::function<boost::optional<LogLevelMask>(const Path& path)>;

    class LogRoot : public ILogRoot
    {
    public:
        using ChangeFn = boost::function<void(LogDirections& dirs)>;
        // Shortens a message: out = the trimmed text.
        using TrimmFn = boost::function<void(const std::wstring& text, std::wstring& out)>;

        // Builds the default directions (DefaultLogConfig), then the root node "R". Use Instance().
        LogRoot();
        LogRoot(const LogRoot&) = delete;
        LogRoot& operator=(const LogRoot&) = delete;
        ~LogRoot() override;

        // ILogRoot
        // Delivers the record to every direction in order. A record written by a formatter or an
        // output during a delivery is marked " [OxLog recursive call]" and delivered right after
        // the current one. An exception of a formatter or output reaches the caller; the records
        // still pending are dropped and later records are delivered normally.
        void PutRecord(const LogRecord& record) override;
        Platform::Mutex& LogMutex() override { return m_mutex; }
        boost::optional<LogLevelMask> GetLevelMask(const Path& path) override;
        void TrimmAndCopy(const std::wstring& text, std::wstring& out) override;

        Log& RootNode();

        // The only way to change the directions: fn edits a copy, which then replaces the list. A
        // newly added output gets its formatter's header; the switch is logged through the new
        // list. Records written by fn itself still go to the old list.
        //
        // Changes run one at a time, fn without the log mutex: an exception of fn reaches the
        // caller and leaves the directions as they were. Never from a formatter, an output or
        // anything else that holds the log mutex (a hard assertion), nor from an exception hook.
        void ChangeDirections(const ChangeFn& fn);

        // A record on "R" with the tag's level, reaching every direction whatever the masks.
        void RootPutRecord(const Tag& tag, const std::wstring& text);

        // Parses the level-option string and installs it; false (and a LogError record) on a bad
        // string, which leaves everything unchanged.
        bool SetLogLevels(const std::string& options);
        // Installs a lookup function and recomputes every node's mask. fn runs under the log mutex,
        // here for every node and later for each new one: it must neither raise nor log.
        void SetLevelMask(const LevelMaskFn& fn);

        // Trimming on or off. The trimmer is made by makeTrimmer, without the log mutex, until one
        // call has made it; it is kept from then on. An exception of makeTrimmer reaches the
        // caller and leaves trimming as it was. Any thread that does not hold the log mutex.
        void SetTrimming(bool on, const boost::function<TrimmFn()>& makeTrimmer);
        bool TrimmingOn() const { return m_trimmSwitch.AtomicLoad() != 0; }

        // True only the first time a location is seen (an empty location: always false).
        bool CheckTraceOnce(const RUV::CppLocation& location, const Log& node);

        std::wstring DirectionsInfo() const;
        std::wstring TraceOnceInfo() const;
        std::wstring FullInfo() const;

        void SetDebugMode(bool on);
        bool DebugMode() const;

    private:
        void DeliverToDirections(const LogRecord& record);

        mutable Platform::MutexRecursive m_mutex;
        // Held by ChangeDirections from the copy to the replacement; recursive, so that fn may
        // change the directions itself.
        Platform::MutexRecursive m_changeMutex;
        LogDirections m_directions;
        std::unique_ptr<Log> m_rootNode;
        LevelMaskFn m_levelMaskFn;
        bool m_debugMode = false;
        bool m_inDelivery = false;
        boost::ptr_vector<LogRecord> m_pending;
        // A record's text as one direction formats it; kept between records (under the log mutex).
        std::wstring m_line;
        std::uint64_t m_emptyLocationCounter = 0;
        std::map<std::string, std::uint64_t> m_traceOnce;
        Utils::AtomicInt m_trimmSwitch;
        TrimmFn m_trimmer;
    };
}  // namespace OxLogV2
