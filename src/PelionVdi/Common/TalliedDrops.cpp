/*
 * Words the log lines for one kind of drop: the header's Drop, Pass and Finish call Write only
 * when the tally hands them a record, and Write takes the level from the drop's kind and the
 * wording from the record's kind.
 */
#include "PelionVdi/Common/TalliedDrops.h"

namespace PelionVdi
{
    namespace Common
    {
        void TalliedDrops::Write(const Utils::DropTally::Record& record, const std::string& detail) const
        {
            const OxLogV2::Tag& level = m_kind.error ? OxLogV2::g_error : OxLogV2::g_warning;
            switch (record.kind)
            {
            case Utils::DropTally::Record::First:
                // The one wording that uses detail: for the other record kinds the callers pass an
                // empty string, so naming it there would print nothing.
                m_log.Add(level, "{} dropped ({}): {}; more are counted, in a record a second at most",
                          m_kind.items, m_kind.reason, detail);
                break;
            case Utils::DropTally::Record::Update:
                m_log.Add(level, "{} dropped ({}): {} ({} bytes) since the last record; {} ({} bytes) in {} ms so far",
                          m_kind.items, m_kind.reason, record.items, record.bytes, record.episodeItems,
                          record.episodeBytes, record.episodeMs);
                break;
            case Utils::DropTally::Record::End:
                m_log.Add(level, "{} dropped ({}): {} ({} bytes) in {} ms in all", m_kind.items, m_kind.reason,
                          record.episodeItems, record.episodeBytes, record.episodeMs);
                break;
            }
        }
    }  // namespace Common
}  // namespace PelionVdi
