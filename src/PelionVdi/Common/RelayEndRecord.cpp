#include "PelionVdi/Common/RelayEndRecord.h"

#include <cstdlib>
#include <regex>

namespace PelionVdi
{
    namespace Common
    {
        std::string RelayEndCounts::Text() const
        {
            return "Relay ends (" + m_cause + "): " + std::to_string(m_taken) + " \"send\"s taken from the engine: " +
                   std::to_string(m_delivered) + " delivered, " + std::to_string(m_written) +
                   " written to the socket (unconfirmed), " + std::to_string(m_refused) + " refused by the link, " +
                   std::to_string(m_queued) + " left queued in the link (lost), " + std::to_string(m_filtered) +
                   " dropped by the filter; " + std::to_string(m_afterEnd) + " not taken after the end request; " +
                   std::to_string(m_recvTaken) + " \"recv\"s for the engine: " + std::to_string(m_recvWritten) +
                   " written to its socket, " + std::to_string(m_recvUnwritten) + " left unwritten (lost), " +
                   std::to_string(m_recvDropped) + " dropped" + (m_why.empty() ? std::string() : ": " + m_why);
        }

        std::optional<RelayEndCounts> RelayEndCounts::Parse(const std::string& text)
        {
            const std::size_t at = text.find("Relay ends (");
            if (at == std::string::npos)
            {
                return std::nullopt;
            }
            const std::size_t lineEnd = text.find('\n', at);
            const std::string line = text.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
            // The cause is free text (it may hold parentheses); the counts' words are fixed.
            static const std::regex pattern(
                "Relay ends \\((.*)\\): ([0-9]{1,19}) \"send\"s taken from the engine: ([0-9]{1,19}) delivered, "
                "([0-9]{1,19}) written to the socket \\(unconfirmed\\), ([0-9]{1,19}) refused by the link, "
                "([0-9]{1,19}) left queued in the link \\(lost\\), ([0-9]{1,19}) dropped by the filter; "
                "([0-9]{1,19}) not taken after the end request; ([0-9]{1,19}) \"recv\"s for the engine: "
                "([0-9]{1,19}) written to its socket, ([0-9]{1,19}) left unwritten \\(lost\\), ([0-9]{1,19}) "
                "dropped(: (.*))?");
            std::smatch m;
            if (!std::regex_match(line, m, pattern))
            {
                return std::nullopt;
            }
            RelayEndCounts counts;
            counts.m_cause = m[1];
            std::uint64_t* const fields[] = {&counts.m_taken,     &counts.m_delivered,   &counts.m_written,
                                             &counts.m_refused,   &counts.m_queued,      &counts.m_filtered,
                                             &counts.m_afterEnd,  &counts.m_recvTaken,   &counts.m_recvWritten,
                                             &counts.m_recvUnwritten, &counts.m_recvDropped};
            constexpr std::size_t c_fields = sizeof fields / sizeof fields[0];
            for (std::size_t i = 0; i < c_fields; ++i)
            {
                *fields[i] = std::strtoull(m[i + 2].str().c_str(), nullptr, 10);
            }
            counts.m_why = m[c_fields + 3];
            return counts;
        }
    }  // namespace Common
}  // namespace PelionVdi
