#pragma once

// One kind of drop of the relay, counted for its end record and written to the log through a
// Utils::DropTally: a flood of drops costs the log the episode's first drop, at most one record a
// second with the counts since the last one, and the episode's end; never a record per drop, and
// never a stack trace (a peer's bad bytes are no error of ours).
//
//     TalliedDrops m_noEngine{m_log, DropKind{false, "Data", "no engine is connected"}};
//     m_noEngine.Drop(size, [&]() { return "Data " + std::to_string(id); });   // refused
//     m_noEngine.Pass();                                                        // one went through
//     m_noEngine.Finish();                                                      // the owner ends
//
// The records, "<items> dropped (<reason>): ...":
//   first   "...: <detail>; more are counted, in a record a second at most"
//   update  "...: <n> (<b> bytes) since the last record; <N> (<B> bytes) in <ms> ms so far"
//   end     "...: <N> (<B> bytes) in <ms> ms in all"
// An episode ends at the first Pass a second after its last drop, or at Finish.
//
// Thread-safety: none (the owner's thread); the log node outlives the object.

#include <cstdint>
#include <string>

#include "OxLogV2/Log.h"
#include "Utils/DropTally.h"
#include "Utils/SteadyMs.h"

namespace PelionVdi
{
    namespace Common
    {
        struct DropKind
        {
            // Every record of the kind is an Error (else a Warning).
            bool error;
            // What is dropped ("Data", "\"send\"s"), and why, in the words the end record uses too
            // (no parentheses, no commas: the end record lists reasons between them).
            const char* items;
            const char* reason;
        };

        class TalliedDrops
        {
        public:
            TalliedDrops(const OxLogV2::Log& log, const DropKind& kind, std::int64_t intervalMs = 1000)
                : m_log(log), m_kind(kind), m_tally(intervalMs)
            {
            }
            TalliedDrops(const TalliedDrops&) = delete;
            TalliedDrops& operator=(const TalliedDrops&) = delete;

            // One item of `bytes` dropped; detail() names it and is called only for the record of
            // an episode's first drop.
            template <class TDetail>
            void Drop(std::uint64_t bytes, const TDetail& detail)
            {
                ++m_count;
                if (const auto record = m_tally.Drop(Utils::SteadyNowMs(), bytes))
                {
                    Write(*record, record->kind == Utils::DropTally::Record::First ? detail() : std::string());
                }
            }

            // One item of the same path went through: the end of an episode a second old.
            void Pass()
            {
                if (m_tally.InEpisode())
                {
                    if (const auto record = m_tally.Pass(Utils::SteadyNowMs()))
                    {
                        Write(*record, std::string());
                    }
                }
            }

            // The end of an open episode (the owner ends, or writes its end record).
            void Finish()
            {
                if (const auto record = m_tally.Finish(Utils::SteadyNowMs()))
                {
                    Write(*record, std::string());
                }
            }

            // Every drop so far.
            std::uint64_t Count() const { return m_count; }
            const DropKind& Kind() const { return m_kind; }

        private:
            void Write(const Utils::DropTally::Record& record, const std::string& detail) const;

            const OxLogV2::Log& m_log;
            const DropKind m_kind;
            Utils::DropTally m_tally;
            std::uint64_t m_count = 0;
        };
    }  // namespace Common
}  // namespace PelionVdi
