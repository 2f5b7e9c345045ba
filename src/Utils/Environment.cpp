/*
 * Reads the process environment as wide text and builds a child process's environment with extra
 * library directories. The readers go straight to the C library's data: one variable through
 * getenv, the whole block through environ, and each text is converted from the locale's encoding.
 * UpdateEnvByLaunchPath does not touch that block. It works on the QProcessEnvironment it is given
 * and returns a changed copy, or the same contents when there is nothing to add.
 */
#include "Utils/Environment.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

extern char** environ;

namespace Utils
{
    namespace
    {
        namespace fs = boost::filesystem;

        // A name that no variable can have: the C library would read "A=B" as a variable "A"
        // whose value starts with "B=".
        bool IsVariableName(const std::string& name)
        {
            return !name.empty() && name.find('=') == std::string::npos;
        }

        // Links are resolved first, so the result is the folder that really holds the file: if
        // /opt/app links to /srv/v2/app, the answer is /srv/v2. When the current directory or the
        // canonical path can't be had, the parent of the path as given is used.
        std::wstring ParentOfCanonical(const fs::path& file)
        {
            boost::system::error_code ec;
            fs::path resolved = file;
            const fs::path cwd = fs::current_path(ec);
            if (!ec)
            {
                fs::path canonical = fs::canonical(file, cwd, ec);
                if (!ec)
                    resolved = canonical;
            }
            return PathToWstring(resolved.parent_path());
        }
    }  // namespace

    EnvVariable GetEnv(const std::string& name)
    {
        const char* value = IsVariableName(name) ? std::getenv(name.c_str()) : nullptr;
        return EnvVariable(LocaleStringToUnicode(name),
                           value ? LocaleStringToUnicode(value) : std::wstring());
    }

    EnvVariable GetEnv(const std::wstring& name)
    {
        return GetEnv(UnicodeToLocaleString(name));
    }

    EnvMap GetEnv()
    {
        EnvMap result;
        for (char** entry = environ; entry && *entry; ++entry)
        {
            // The first "=" ends the name, so "A=B=C" gives the name "A" and the value "B=C". An
            // entry without one is skipped.
            const char* separator = std::strchr(*entry, '=');
            if (!separator)
                continue;
            result[LocaleStringToUnicode(std::string(*entry, static_cast<std::string::size_type>(separator - *entry)))] =
                LocaleStringToUnicode(separator + 1);
        }
        return result;
    }

    std::wstring GetEnvDump(bool raw)
    {
        if (raw)
        {
            // The entries are joined as bytes and converted once at the end, without being split
            // at "=", so entries without one and repeated names stay visible.
            std::string dump;
            for (char** entry = environ; entry && *entry; ++entry)
            {
                dump += *entry;
                dump += '\n';
            }
            return LocaleStringToUnicode(dump);
        }
        std::wstring dump;
        for (const auto& variable : GetEnv())
            dump += variable.first + L"=" + variable.second + L"\n";
        return dump;
    }

    QProcessEnvironment UpdateEnvByLaunchPath(const std::string& name,
                                              const std::vector<boost::filesystem::path>& files,
                                              const QProcessEnvironment& env)
    {
        if (!IsVariableName(name))
            return env;
        const QString qName = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
        std::wstring value = env.value(qName).toStdWString();
        if (value.empty())
            return env;

        // The set drops duplicates among the files' folders and gives the sorted order in which
        // they are appended.
        std::set<std::wstring> directories;
        for (const auto& file : files)
        {
            // A bare file name that does not exist has no parent; an empty item would make the
            // child search its current directory.
            std::wstring directory = ParentOfCanonical(file);
            if (!directory.empty())
                directories.insert(std::move(directory));
        }

        // Strikes out the folders the variable already names. With "/a:/b" and files in /b and /c,
        // only /c is left and the result is "/a:/b:/c". Empty items are passed over.
        std::wstring::size_type begin = 0;
        while (begin <= value.size())
        {
            std::wstring::size_type end = value.find(L':', begin);
            if (end == std::wstring::npos)
                end = value.size();
            if (end > begin)
                directories.erase(value.substr(begin, end - begin));
            begin = end + 1;
        }
        if (directories.empty())
            return env;

        // Read once before value grows. A list ending in ":" keeps that form: "/a:" plus /c
        // becomes "/a:/c:", with no empty item in the middle.
        const bool endsWithSeparator = value.back() == L':';
        for (const auto& directory : directories)
            value += endsWithSeparator ? directory + L":" : L":" + directory;

        QProcessEnvironment result(env);
        result.insert(qName, QString::fromStdWString(value));
        return result;
    }
}  // namespace Utils
