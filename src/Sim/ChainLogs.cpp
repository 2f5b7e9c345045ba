/*
 * Finds the log files of a run by the pid in their names and reads them back as records to be
 * counted and judged. LogFiles() or LogFileOf() leads from the folder to a path, LogRecords()
 * turns the path into records, and the functions after it work on those texts alone. A missing
 * folder, file or pid gives an empty result that the next step accepts, so the calls can be
 * chained without checks between them. Reading a scrambled file writes its readable copy first, so
 * a read can add a file to the folder.
 */
#include "Sim/ChainLogs.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "OxLogV2/Output/LogEncFileOutputV2.h"

namespace Sim
{
    namespace ChainLogsDetail
    {
        constexpr const char* c_copyEnd = "_dc.log";
        constexpr const char* c_logEnd = ".log";
        constexpr const char* c_pidMark = "_pid";

        bool EndsWith(const std::string& text, const std::string& end)
        {
            // The size test has to come first: the subtraction is unsigned and would wrap for a
            // text shorter than the end.
            return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
        }

        // The pid of "log_<date>_<time>_pid<pid>.log"; 0 for any other name.
        pid_t PidOfName(const std::string& name)
        {
            // A copy's name ends in ".log" as well, so the first test alone would let it through.
            if (!EndsWith(name, c_logEnd) || EndsWith(name, c_copyEnd))
            {
                return 0;
            }
            const std::size_t mark = name.rfind(c_pidMark);
            if (mark == std::string::npos)
            {
                return 0;
            }
            // Leaves out the four characters of "_pid" and the four of ".log": in
            // "log_a_pid4711.log" the mark is at 5 and the size is 17, which leaves 17 - 5 - 8 = 4
            // characters, "4711".
            const std::string digits = name.substr(mark + 4, name.size() - mark - 4 - 4);
            // Nine digits at most keep the value within a 32-bit pid_t; a tenth could overflow it.
            if (digits.empty() || digits.size() > 9 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
            {
                return 0;
            }
            return static_cast<pid_t>(std::atol(digits.c_str()));
        }

        bool StartsRecord(const std::string& line)
        {
            // Only "hh:mm:" is compared. The nine characters asked for cover these indexes and the
            // first eight, which TroubleRecordsBusiestSecond() takes as the second.
            return line.size() >= 9 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                   std::isdigit(static_cast<unsigned char>(line[1])) && line[2] == ':' &&
                   std::isdigit(static_cast<unsigned char>(line[3])) &&
                   std::isdigit(static_cast<unsigned char>(line[4])) && line[5] == ':';
        }

        std::string Lower(std::string text)
        {
            for (char& c : text)
            {
                // The cast matters for bytes above 127: tolower() is undefined for the negative
                // values a plain char can give them.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return text;
        }
    }  // namespace ChainLogsDetail

    std::string ChainLogFolder()
    {
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        // An empty XDG_DATA_HOME counts as unset. With HOME unset too, the folder is relative to
        // the current one.
        const std::string base = data != nullptr && *data != '\0'
                                     ? std::string(data)
                                     : std::string(home != nullptr ? home : ".") + "/.local/share";
        return base + "/OxAppVdiModule/Universal/Logs";
    }

    std::map<pid_t, std::string> LogFiles(const std::string& folder)
    {
        std::map<pid_t, std::string> files;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
        {
            return files;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (const pid_t pid = ChainLogsDetail::PidOfName(name))
            {
                // Two files with the same pid leave one entry, the one readdir() gives last, and
                // that order follows neither name nor time.
                files[pid] = folder + "/" + name;
            }
        }
        ::closedir(dir);
        return files;
    }

    std::string LogFileOf(const std::string& folder, pid_t pid)
    {
        const std::map<pid_t, std::string> files = LogFiles(folder);
        const auto it = files.find(pid);
        return it == files.end() ? std::string() : it->second;
    }

    std::vector<std::string> LogRecords(const std::string& file)
    {
        namespace D = ChainLogsDetail;
        std::vector<std::string> records;
        if (file.empty())
        {
            return records;
        }
        std::string path = file;
        char magic[4] = {};
        // A file of fewer than four bytes fails the read and is taken as plain text; a missing one
        // ends up with no records.
        if (std::ifstream(file, std::ios::binary).read(magic, 4) && std::string(magic, 4) == "LOGZ")
        {
            // Cuts the last four characters without looking at them, so the name must end in
            // ".log": "a.log" becomes "a_dc.log".
            path = file.substr(0, file.size() - std::string(D::c_logEnd).size()) + D::c_copyEnd;
            // A text that is not empty is taken as a failure to unscramble.
            if (!OxLogV2::DecryptLogFile(file, path).empty())
            {
                return records;
            }
        }
        std::ifstream in(path, std::ios::binary);
        std::string line;
        bool first = true;
        while (std::getline(in, line))
        {
            // A byte order mark left in place would hide a time at the start of the first line
            // from StartsRecord().
            if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
            {
                line.erase(0, 3);
            }
            first = false;
            if (!line.empty() && line.back() == '\r')
            {
                line.pop_back();
            }
            if (D::StartsRecord(line))
            {
                records.push_back(line);
            }
            else if (!records.empty())
            {
                // Lines ahead of the first record have nothing to be attached to and are dropped.
                records.back() += "\n" + line;
            }
        }
        return records;
    }

    std::string RecordLevel(const std::string& record)
    {
        std::size_t at = 0;
        // Steps past three bars to the start of the fourth field. In "10:20:30.123 d|7| [p] |
        // [Warning] |text" the brackets of the path are then behind the search, and the result is
        // "Warning".
        for (int bar = 0; bar < 3; ++bar)
        {
            at = record.find('|', at);
            if (at == std::string::npos)
            {
                return std::string();
            }
            ++at;
        }
        const std::size_t end = record.find('|', at);
        const std::size_t open = record.find('[', at);
        const std::size_t close = open == std::string::npos ? open : record.find(']', open);
        // Brackets that close beyond the fourth bar belong to the record's text and name no level.
        if (end == std::string::npos || close == std::string::npos || close > end)
        {
            return std::string();
        }
        return record.substr(open + 1, close - open - 1);
    }

    bool TellsOfTrouble(const std::string& record)
    {
        const std::string level = RecordLevel(record);
        return level == "Warning" || level == "Error";
    }

    BusiestSecond TroubleRecordsBusiestSecond(const std::vector<std::string>& records, std::size_t from)
    {
        std::map<std::string, std::size_t> perSecond;
        BusiestSecond busiest;
        // A start at or beyond the end leaves the result at 0 and empty.
        for (std::size_t i = from; i < records.size(); ++i)
        {
            if (!TellsOfTrouble(records[i]))
            {
                continue;
            }
            const std::string second = records[i].substr(0, 8);
            const std::size_t count = ++perSecond[second];
            // Strictly greater, so of two seconds with equal counts the one that reached the count
            // first stays.
            if (count > busiest.records)
            {
                busiest = BusiestSecond{count, second};
            }
        }
        return busiest;
    }

    std::size_t CountRecords(const std::vector<std::string>& records, const std::string& text)
    {
        const std::string needle = ChainLogsDetail::Lower(text);
        std::size_t count = 0;
        for (const std::string& record : records)
        {
            // A record counts once however often it holds the text, and its further lines are
            // searched too. An empty text matches each record.
            count += ChainLogsDetail::Lower(record).find(needle) != std::string::npos ? 1 : 0;
        }
        return count;
    }
}  // namespace Sim
