#pragma once

// Reading crash reports back in tests: the report files of a folder and the sections of one report.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Utils/FileSystem.h"

namespace CrReportTest
{
    struct Section
    {
        std::string name;   // without "cr-section-"
        std::string value;  // the lines between the header and the empty line, without the last break
    };

    struct Report
    {
        bool hasBom = false;
        bool wellFormed = false;  // every section a header, a value and an empty line
        std::vector<Section> sections;

        std::vector<std::string> Names() const
        {
            std::vector<std::string> names;
            for (const Section& s : sections)
                names.push_back(s.name);
            return names;
        }
        // The first section of that name; "<missing>" without one.
        std::string Value(const std::string& name) const
        {
            for (const Section& s : sections)
                if (s.name == name)
                    return s.value;
            return "<missing>";
        }
    };

    inline Report ReadReport(const boost::filesystem::path& path)
    {
        Report report;
        std::string text = Utils::ReadWholeFile(path);
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        {
            report.hasBom = true;
            text.erase(0, 3);
        }
        const std::string header = "[cr-section-";
        const std::string next = "\n\n" + header;
        std::size_t pos = 0;
        report.wellFormed = text.compare(0, header.size(), header) == 0;
        while (report.wellFormed && pos < text.size())
        {
            const std::size_t nameEnd = text.find("]\n", pos);
            if (nameEnd == std::string::npos)
            {
                report.wellFormed = false;
                break;
            }
            Section section;
            section.name = text.substr(pos + header.size(), nameEnd - pos - header.size());
            const std::size_t valueBegin = nameEnd + 2;
            std::size_t valueEnd = text.find(next, valueBegin);
            if (valueEnd == std::string::npos)
            {
                // The last section ends the file with its value's break and the empty line.
                report.wellFormed = text.size() >= valueBegin + 2 && text.compare(text.size() - 2, 2, "\n\n") == 0;
                valueEnd = text.size() - 2;
                pos = text.size();
            }
            else
            {
                pos = valueEnd + 2;
            }
            section.value = text.substr(valueBegin, valueEnd - valueBegin);
            report.sections.push_back(section);
        }
        return report;
    }

    // Every entry of the folder whose name ends in ".crash", sorted; none when the folder is missing.
    inline std::vector<boost::filesystem::path> ReportFiles(const boost::filesystem::path& folder)
    {
        std::vector<boost::filesystem::path> files;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        {
            if (it->path().extension() == ".crash")
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
}  // namespace CrReportTest
