/*
 * Turns the counts of a relay's end into one line of log text and reads such a line back into the
 * same structure. Text and Parse are two halves of one format: the pattern in Parse repeats Text's
 * wording literally, so a word, a separator or the order of the counts has to change in both. The
 * reasons behind a count go through a pair of helpers in the same way, one writing the parentheses
 * and the other splitting what stood between them. Parts that Text omits are optional in the
 * pattern and come back as zero, false or empty.
 */
#include "PelionVdi/Common/RelayEndRecord.h"

#include <cstdlib>
#include <regex>

namespace PelionVdi
{
    namespace Common
    {
        namespace
        {
            // " (<reason>)" for a count of one reason, " (<n> <reason>, ...)" for several, "" for none.
            std::string EndReasonsText(std::uint64_t count, const RelayEndCounts::Reasons& reasons)
            {
                if (reasons.empty())
                {
                    return std::string();
                }
                // The number is left out only when the single reason accounts for the whole count.
                // With count 5 and one reason "too large" of 3 the text stays " (3 too large)", so
                // the reader does not credit all 5 to it.
                if (reasons.size() == 1 && reasons[0].second == count)
                {
                    return " (" + reasons[0].first + ")";
                }
                std::string text;
                for (const auto& reason : reasons)
                {
                    // The empty text marks the first reason, which opens the parenthesis: reasons
                    // a of 2 and b of 1 give " (2 a, 1 b" before the closing one is added.
                    text += (text.empty() ? " (" : ", ") + std::to_string(reason.second) + " " + reason.first;
                }
                return text + ")";
            }

            // The reasons between the parentheses that EndReasonsText wrote for count.
            RelayEndCounts::Reasons EndReasonsOf(const std::string& text, std::uint64_t count)
            {
                RelayEndCounts::Reasons reasons;
                // An optional group that took no part in the match arrives here as an empty
                // string, so a count without reasons gives an empty list.
                if (text.empty())
                {
                    return reasons;
                }
                static const std::regex counted("([0-9]{1,19}) (.+)");
                std::size_t at = 0;
                for (;;)
                {
                    // The separator is a comma and a space, so a reason must not contain that pair
                    // itself. In "2 not connected, 1 too large" the comma is at 15: the first part
                    // is the 15 characters before it, and the next search starts at 17.
                    const std::size_t comma = text.find(", ", at);
                    const std::string part =
                        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                    std::smatch m;
                    if (std::regex_match(part, m, counted))
                    {
                        reasons.emplace_back(m[2], std::strtoull(m[1].str().c_str(), nullptr, 10));
                    }
                    else
                    {
                        reasons.emplace_back(part, count);  // the only reason of the whole count
                    }
                    if (comma == std::string::npos)
                    {
                        return reasons;
                    }
                    at = comma + 2;
                }
            }
        }  // namespace

        // The cause and the end's reason go in unescaped and must hold no line break, because
        // Parse reads only up to the first one. The link's part depends on its flag and not on its
        // numbers, so a link given up with nothing read after it is still recorded.
        std::string RelayEndCounts::Text() const
        {
            return "Relay ends (" + m_cause + "): " + std::to_string(m_taken) + " \"send\"s taken from the engine: " +
                   std::to_string(m_delivered) + " delivered, " + std::to_string(m_written) +
                   " written to the socket (unconfirmed), " + std::to_string(m_refused) + " refused by the link" +
                   EndReasonsText(m_refused, m_refusedWhy) + ", " + std::to_string(m_queued) +
                   " left queued in the link (lost), " + std::to_string(m_filtered) + " dropped by the filter; " +
                   std::to_string(m_afterEnd) + " not taken after the end request; " + std::to_string(m_recvTaken) +
                   " \"recv\"s for the engine: " + std::to_string(m_recvWritten) + " written to its socket, " +
                   std::to_string(m_recvUnwritten) + " left unwritten (lost), " + std::to_string(m_recvDropped) +
                   " dropped" + EndReasonsText(m_recvDropped, m_recvDroppedWhy) +
                   (m_recvGraceDropped == 0 ? std::string()
                                            : ", " + std::to_string(m_recvGraceDropped) +
                                                  " dropped at the reconnection grace's end") +
                   (m_notTaken == 0 ? std::string()
                                    : "; " + std::to_string(m_notTaken) + " texts from the engine not taken" +
                                          EndReasonsText(m_notTaken, m_notTakenWhy)) +
                   (!m_givenUp ? std::string()
                               : "; the link given up: " + std::to_string(m_givenUpPackets) + " packets (" +
                                     std::to_string(m_givenUpData) + " Data) and " + std::to_string(m_givenUpBytes) +
                                     " bytes read after it, dropped") +
                   (m_why.empty() ? std::string() : "; the end: " + m_why);
        }

        // The record may stand anywhere in the text, for example behind a log line's prefix; only
        // the first one is looked at. A line that departs from the format gives nullopt, never
        // partly filled counts.
        std::optional<RelayEndCounts> RelayEndCounts::Parse(const std::string& text)
        {
            const std::size_t at = text.find("Relay ends (");
            if (at == std::string::npos)
            {
                return std::nullopt;
            }
            const std::size_t lineEnd = text.find('\n', at);
            const std::string line = text.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
            // The cause and the end's reason are free text (they may hold parentheses); the counts'
            // words are fixed, and their reasons hold no parentheses.
            static const std::regex pattern(
                "Relay ends \\((.*)\\): ([0-9]{1,19}) \"send\"s taken from the engine: ([0-9]{1,19}) delivered, "
                "([0-9]{1,19}) written to the socket \\(unconfirmed\\), ([0-9]{1,19}) refused by the link"
                "(?: \\(([^()]*)\\))?, ([0-9]{1,19}) left queued in the link \\(lost\\), ([0-9]{1,19}) dropped by the "
                "filter; ([0-9]{1,19}) not taken after the end request; ([0-9]{1,19}) \"recv\"s for the engine: "
                "([0-9]{1,19}) written to its socket, ([0-9]{1,19}) left unwritten \\(lost\\), ([0-9]{1,19}) "
                "dropped(?: \\(([^()]*)\\))?(?:, ([0-9]{1,19}) dropped at the reconnection grace's end)?"
                "(?:; ([0-9]{1,19}) texts from the engine not taken(?: \\(([^()]*)\\))?)?"
                "(?:; the link given up: ([0-9]{1,19}) packets \\(([0-9]{1,19}) Data\\) and ([0-9]{1,19}) bytes read "
                "after it, dropped)?(?:; the end: (.*))?");
            // The match results point into the line's characters, so the line has to stay alive
            // and unchanged until the last group is read.
            std::smatch m;
            if (!std::regex_match(line, m, pattern))
            {
                return std::nullopt;
            }
            // At most 19 digits are accepted, which always fit into 64 unsigned bits. Groups are
            // numbered by their capturing parentheses, so a new one in the pattern shifts every
            // number after it.
            const auto number = [&m](std::size_t group) { return std::strtoull(m[group].str().c_str(), nullptr, 10); };
            RelayEndCounts counts;
            counts.m_cause = m[1];
            counts.m_taken = number(2);
            counts.m_delivered = number(3);
            counts.m_written = number(4);
            counts.m_refused = number(5);
            // The count must be read before its reasons, since a reason written without a number
            // takes it over: "3 refused by the link (too large)" gives "too large" with 3.
            counts.m_refusedWhy = EndReasonsOf(m[6], counts.m_refused);
            counts.m_queued = number(7);
            counts.m_filtered = number(8);
            counts.m_afterEnd = number(9);
            counts.m_recvTaken = number(10);
            counts.m_recvWritten = number(11);
            counts.m_recvUnwritten = number(12);
            counts.m_recvDropped = number(13);
            counts.m_recvDroppedWhy = EndReasonsOf(m[14], counts.m_recvDropped);
            // Text leaves this part out when the count is zero, so its absence means zero and not
            // a malformed record.
            counts.m_recvGraceDropped = m[15].matched ? number(15) : 0;
            counts.m_notTaken = m[16].matched ? number(16) : 0;
            counts.m_notTakenWhy = EndReasonsOf(m[17], counts.m_notTaken);
            // The presence of the part is what restores the flag; its three numbers may all be
            // zero.
            counts.m_givenUp = m[18].matched;
            counts.m_givenUpPackets = counts.m_givenUp ? number(18) : 0;
            counts.m_givenUpData = counts.m_givenUp ? number(19) : 0;
            counts.m_givenUpBytes = counts.m_givenUp ? number(20) : 0;
            counts.m_why = m[21];
            return counts;
        }
    }  // namespace Common
}  // namespace PelionVdi
