#include "AppUtils/FilesCleaner.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/function.hpp>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/Log.h"
#include "Utils/FileSystem.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        namespace fs = boost::filesystem;

        using CleanerFilter = boost::function<bool(const fs::path&)>;

        // The cleaner's own records: level User, named "User".
        const OxLogV2::UserTag g_filesCleanerTag;

        const std::int64_t c_cleanerBytesPerMb = 1048576;

        std::wstring CleanerPathText(const fs::path& path)
        {
            return Utils::PathToWstring(path);
        }

        struct CollectedFile
        {
            fs::path m_path;
            std::time_t m_time;
        };

        // Adds the accepted regular files among the folder's entries; with subFolderLevels > 0 the
        // sub-folders' files as well. Symbolic links and folders are never candidates. False when
        // the folder could not be walked to its end.
        bool CollectFilesFrom(const fs::path& folder, const CleanerFilter& filter, int subFolderLevels,
                              std::vector<CollectedFile>& out)
        {
            boost::system::error_code ec;
            fs::directory_iterator it(folder, ec);
            if (ec)
            {
                OxLogV2::RootNode().Add(OxLogV2::g_warning, L"CleanFiles: cannot list {}: {}", CleanerPathText(folder),
                                        Utils::LocaleStringToUnicode(ec.message()));
                return false;
            }
            for (; it != fs::directory_iterator(); it.increment(ec))
            {
                const fs::path& entry = it->path();
                const fs::file_status status = fs::symlink_status(entry, ec);
                if (ec)
                {
                    // Gone meanwhile, or unreadable: not a candidate.
                    ec.clear();
                    continue;
                }
                if (fs::is_directory(status) && subFolderLevels > 0)
                {
                    if (!CollectFilesFrom(entry, filter, subFolderLevels - 1, out))
                    {
                        return false;
                    }
                    continue;
                }
                if (!fs::is_regular_file(status) || !filter(entry))
                {
                    OxLogV2::RootNode().Add(g_filesCleanerTag, L"Skip file: {}", CleanerPathText(entry));
                    continue;
                }
                const std::time_t time = fs::last_write_time(entry, ec);
                if (ec)
                {
                    ec.clear();
                    continue;
                }
                out.push_back(CollectedFile{entry, time});
            }
            if (ec)
            {
                OxLogV2::RootNode().Add(OxLogV2::g_warning, L"CleanFiles: cannot list {}: {}", CleanerPathText(folder),
                                        Utils::LocaleStringToUnicode(ec.message()));
                return false;
            }
            return true;
        }

        // The accepted files, newest first (equal times in the order found); none when the folder
        // could not be walked to its end.
        boost::optional<std::vector<fs::path>> CollectFiles(const fs::path& folder, const CleanerFilter& filter,
                                                            bool includeSubFolders)
        {
            std::vector<CollectedFile> found;
            if (!CollectFilesFrom(folder, filter, includeSubFolders ? 1 : 0, found))
            {
                return boost::none;
            }
            std::stable_sort(found.begin(), found.end(), [](const CollectedFile& a, const CollectedFile& b) {
                return a.m_time > b.m_time;
            });
            std::vector<fs::path> result;
            result.reserve(found.size());
            for (CollectedFile& file : found)
            {
                result.push_back(std::move(file.m_path));
            }
            return result;
        }

        bool PatternFound(const QRegExp& pattern, const fs::path& path)
        {
            QRegExp rx(pattern);  // indexIn keeps match state in the object: work on a copy
            return rx.indexIn(QString::fromStdWString(Utils::PathToWstring(path.filename()))) >= 0;
        }

        bool CleanerAccepts(const CleanFilesData& data, const fs::path& path)
        {
            if (!data.RxFileSkip.isEmpty() && PatternFound(data.RxFileSkip, path))
            {
                return false;
            }
            return data.RxFileMask.isEmpty() || PatternFound(data.RxFileMask, path);
        }

        bool RemoveCleanerFile(const fs::path& path)
        {
            boost::system::error_code ec;
            return fs::remove(path, ec) && !ec;
        }

        // The folder as it is on disk: links and ".." resolved (as far as it exists), no trailing ".".
        boost::optional<fs::path> ResolvedFolder(const fs::path& folder)
        {
            boost::system::error_code ec;
            fs::path resolved = fs::weakly_canonical(folder, ec);
            if (ec)
            {
                return boost::none;
            }
            resolved = resolved.lexically_normal();
            while (resolved.filename() == "." && resolved.has_parent_path())
            {
                resolved = resolved.parent_path();
            }
            // The file-system library leaves ".." after some names of two characters that begin with
            // a dot (".M/.."); a ".." left over cannot be judged lexically, so the folder is refused.
            for (const fs::path& element : resolved)
            {
                if (element == "..")
                {
                    return boost::none;
                }
            }
            return resolved;
        }

        void RefuseJsonOrder(const std::wstring& reason, const std::wstring& text)
        {
            OxLogV2::RootNode().Add(OxLogV2::g_warning, L"CleanFilesJson refused: {}: {}", reason, text);
        }

        // The member as an unsigned integer not above limit; none (with the refusal written) when
        // it is of another type or too big. A missing member gives 0.
        boost::optional<std::uint64_t> JsonCount(const Utils::JsonNode& root, const wchar_t* name, std::uint64_t limit,
                                                 const std::wstring& text)
        {
            const Utils::JsonNode::Ptr node = root.FindNode(name);
            if (!node)
            {
                return std::uint64_t(0);
            }
            // AsInt reads a number above the signed range as negative: refused like a negative one.
            if (!node->IsInteger() || node->AsInt() < 0 || static_cast<std::uint64_t>(node->AsInt()) > limit)
            {
                RefuseJsonOrder(fmt::format(L"\"{}\" is not an unsigned integer up to {}", name, limit), text);
                return boost::none;
            }
            return static_cast<std::uint64_t>(node->AsInt());
        }

        // The member's text; none (with the refusal written) when it is not a string; empty when
        // the member is missing.
        boost::optional<std::wstring> JsonText(const Utils::JsonNode& root, const wchar_t* name, const std::wstring& text)
        {
            const Utils::JsonNode::Ptr node = root.FindNode(name);
            if (!node)
            {
                return std::wstring();
            }
            if (!node->IsString())
            {
                RefuseJsonOrder(fmt::format(L"\"{}\" is not a string", name), text);
                return boost::none;
            }
            return node->AsString();
        }
    }  // namespace

    bool CleanFilesData::IsValid() const
    {
        return !DirPath.empty() && (RxFileMask.isEmpty() || RxFileMask.isValid()) &&
               (RxFileSkip.isEmpty() || RxFileSkip.isValid());
    }

    std::wstring CleanFilesData::ToString() const
    {
        return fmt::format(L"DirPath: {}\nRemainFilesCnt: {}\nMaxFilesSizeMb: {}\nRxFileMask: {}\nRxFileSkip: {}",
                           Utils::PathToWstring(DirPath),
                           RemainFilesCnt == 0 ? std::wstring(L"all") : std::to_wstring(RemainFilesCnt),
                           MaxFilesSizeMb == 0 ? std::wstring(L"no limit") : std::to_wstring(MaxFilesSizeMb),
                           RxFileMask.pattern().toStdWString(), RxFileSkip.pattern().toStdWString());
    }

    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text, const fs::path& dataFolder)
    {
        if (text.empty() || !Utils::JsonNode::IsValidJson(text))
        {
            return boost::none;
        }
        std::unique_ptr<Utils::JsonNode> root;
        try
        {
            root = std::make_unique<Utils::JsonNode>(text);
        }
        catch (const Utils::JsonNode::Error&)
        {
            // Valid JSON, but a scalar: it has no "path" either.
        }
        if (!root || !root->IsObject() || !root->FindNode(L"path"))
        {
            OxLogV2::RootNode().Add(OxLogV2::g_warning, L"There is no path in JSON: {}", text);
            return boost::none;
        }

        const boost::optional<std::wstring> path = JsonText(*root, L"path", text);
        const boost::optional<std::uint64_t> count =
            path ? JsonCount(*root, L"max_cnt", std::numeric_limits<std::int32_t>::max(), text) : boost::none;
        const boost::optional<std::uint64_t> sizeMb =
            count ? JsonCount(*root, L"max_size_mb", std::numeric_limits<std::uint32_t>::max(), text) : boost::none;
        const boost::optional<std::wstring> mask = sizeMb ? JsonText(*root, L"regexp_mask", text) : boost::none;
        const boost::optional<std::wstring> skip = mask ? JsonText(*root, L"regexp_skip", text) : boost::none;
        if (!skip)
        {
            return boost::none;
        }

        CleanFilesData data;
        // An empty "path" stays empty: CleanFiles refuses the order as invalid.
        if (!path->empty())
        {
            // The order comes from a configuration file: it may clean only the application's own
            // data.
            fs::path folder = Utils::PathFromWstring(*path);
            if (folder.is_relative())
            {
                folder = dataFolder / folder;
            }
            const boost::optional<fs::path> resolvedData =
                dataFolder.empty() ? boost::none : ResolvedFolder(dataFolder);
            const boost::optional<fs::path> resolvedFolder = ResolvedFolder(folder);
            if (!resolvedData || !resolvedFolder || !Utils::IsSubpath(*resolvedData, *resolvedFolder))
            {
                RefuseJsonOrder(L"the path lies outside the data folder " + Utils::PathToWstring(dataFolder), text);
                return boost::none;
            }
            data.DirPath = *resolvedFolder;
        }
        data.RemainFilesCnt = static_cast<std::int32_t>(*count);
        data.MaxFilesSizeMb = static_cast<std::uint32_t>(*sizeMb);
        data.RxFileMask = QRegExp(QString::fromStdWString(*mask), Qt::CaseInsensitive);
        data.RxFileSkip = QRegExp(QString::fromStdWString(*skip), Qt::CaseInsensitive);
        // An order on the crash report folder must reach the reports, which lie one level down in
        // a folder per build.
        data.IncludeSubFolders = true;
        return data;
    }

    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text)
    {
        return CleanFilesDataFromJson(text, AppEnvInstance().m_dataPath);
    }

    int CleanFiles(const CleanFilesData& data)
    {
        const OxLogV2::Log& log = OxLogV2::RootNode();
        log.Add(g_filesCleanerTag, "CleanFiles");
        log.Add(g_filesCleanerTag, data.ToString().c_str());
        if (!data.IsValid())
        {
            log.Add(OxLogV2::g_warning, "CleanFiles: Invalid data");
            return -1;
        }
        boost::system::error_code ec;
        if (!fs::is_directory(data.DirPath, ec))
        {
            log.Add(OxLogV2::g_warning, L"CleanFiles: path doesn't exist or it isn't directory: {}",
                    CleanerPathText(data.DirPath));
            return -1;
        }

        const boost::optional<std::vector<fs::path>> files = CollectFiles(
            data.DirPath, [&data](const fs::path& path) { return CleanerAccepts(data, path); }, data.IncludeSubFolders);
        if (!files)
        {
            return 0;
        }

        std::int64_t countBudget = data.RemainFilesCnt;
        std::int64_t sizeBudget = static_cast<std::int64_t>(data.MaxFilesSizeMb) * c_cleanerBytesPerMb;
        int deleted = 0;
        for (const fs::path& file : *files)
        {
            // Looked at again: the folder may have changed since it was listed.
            const fs::file_status status = fs::symlink_status(file, ec);
            if (ec || !fs::is_regular_file(status))
            {
                log.Add(OxLogV2::g_warning, L"File doesn'e exist: {}", CleanerPathText(file));
                continue;
            }
            if (data.RemainFilesCnt != 0 && countBudget <= 0)
            {
                log.Add(g_filesCleanerTag, L"Removing by cnt: {}", CleanerPathText(file));
                if (RemoveCleanerFile(file))
                {
                    ++deleted;
                    --countBudget;
                    continue;
                }
                log.Add(OxLogV2::g_warning, L"Cannot remove the file by cnt: {}", CleanerPathText(file));
            }
            if (data.MaxFilesSizeMb != 0)
            {
                const std::uintmax_t size = fs::file_size(file, ec);
                if (ec)
                {
                    log.Add(OxLogV2::g_warning, L"File doesn'e exist: {}", CleanerPathText(file));
                    continue;
                }
                sizeBudget -= static_cast<std::int64_t>(std::min<std::uintmax_t>(size, std::numeric_limits<std::int64_t>::max()));
                if (sizeBudget < 0)
                {
                    log.Add(g_filesCleanerTag, L"Removing by size: {}", CleanerPathText(file));
                    if (RemoveCleanerFile(file))
                    {
                        ++deleted;
                    }
                    else
                    {
                        log.Add(OxLogV2::g_warning, L"Cannot remove the file by size: {}", CleanerPathText(file));
                    }
                    // Once negative the budget stays so: every older file goes as well.
                    sizeBudget = -1;
                }
            }
            --countBudget;
        }
        return deleted;
    }

    QRegExp MakeLogFileMask(const QString& configuredName)
    {
        // log_yyMMdd_hhmmss_pid<pid>, with "(<n>)" when the name was taken.
        QString stems = QStringLiteral("log_\\d{6}_\\d{6}_pid\\d+(\\(\\d+\\))?");
        QString alternatives = QStringLiteral("(%1)(_dc)?\\.log").arg(stems);
        if (!configuredName.isEmpty())
        {
            // "app.txt" gives app.txt_pid<pid>; the unscrambled copy takes the part before the last
            // dot: app_dc.log.
            const int dot = configuredName.lastIndexOf(QLatin1Char('.'));
            const QString stem = dot > 0 ? configuredName.left(dot) : configuredName;
            alternatives += QStringLiteral("|%1_pid\\d+|%2_dc\\.log")
                                .arg(QRegExp::escape(configuredName), QRegExp::escape(stem));
        }
        return QRegExp(QStringLiteral("^(%1)$").arg(alternatives), Qt::CaseInsensitive);
    }
}  // namespace AppUtils
