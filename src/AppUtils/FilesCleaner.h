#pragma once
// Deletes the older files of a folder that match a name pattern, keeping the newest ones within a
// number of files and a total size.
//
//     AppUtils::CleanFilesData order;
//     order.DirPath = logFolder;
//     order.RemainFilesCnt = 20;
//     order.RxFileMask = AppUtils::MakeLogFileMask();
//     order.RxFileSkip = QRegExp(QRegExp::escape(currentLogName), Qt::CaseInsensitive);
//     const int deleted = AppUtils::CleanFiles(order);
//
// Only regular files are candidates: folders are never deleted, and symbolic links are neither
// followed nor deleted. The folder's own files are walked, and with IncludeSubFolders also the files
// one level down (the crash reports, which lie in versioned sub-folders); nothing deeper.
//
// No state; runs on the caller's thread. Nothing is thrown: failures become warning records on the
// root log node.

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <QRegExp>

namespace AppUtils
{
    struct CleanFilesData
    {
        boost::filesystem::path DirPath;
        // How many matching files to keep by count; 0: no limit by count.
        std::int32_t RemainFilesCnt = 0;
        // Total size in MB (1048576 bytes) that the kept files may take; 0: no limit by size.
        std::uint32_t MaxFilesSizeMb = 0;
        // Both searched for anywhere in a file's name, without regard to case; empty: every name
        // is a candidate / nothing is skipped.
        QRegExp RxFileMask;
        QRegExp RxFileSkip;
        // Also the files of the sub-folders, one level down (not deeper).
        bool IncludeSubFolders = false;

        bool IsValid() const;
        std::wstring ToString() const;
    };

    // An order from its JSON form (the configuration's "CleanFilesJson"):
    //     {"path": "<folder>", "max_cnt": 5, "max_size_mb": 100, "regexp_mask": "\\.dmp$", "regexp_skip": "keep"}
    // Only "path" is required. The order includes the sub-folders (IncludeSubFolders), so that an
    // order on the crash report folder reaches the reports of every build. None, silently, for an empty text or one that is not JSON. None, with
    // a warning record, when "path" is missing, a member has the wrong type ("path" and the patterns
    // strings, the numbers unsigned integers), "max_cnt" is above 2147483647, "max_size_mb" above
    // 4294967295, or the folder lies outside dataFolder (a relative "path" lies under dataFolder;
    // links and ".." are resolved first). Patterns are not checked here: CleanFiles refuses an
    // invalid one.
    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text,
                                                           const boost::filesystem::path& dataFolder);
    // The same with the data folder of the application's environment (AppEnvInstance; the
    // application set-up must exist).
    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text);

    // Carries the order out: the number of files deleted, or -1 when the order was refused (invalid,
    // or DirPath is not a folder). A folder that cannot be walked ends the order with the count so
    // far.
    int CleanFiles(const CleanFilesData& data);

    // Finds exactly the names of the files that the log outputs make, without regard to case:
    // - generated names: log_yyMMdd_hhmmss_pid<pid>.log and log_yyMMdd_hhmmss_pid<pid>(<n>).log;
    // - with configuredName (the file name of a log path that names a file, e.g. "app.txt"):
    //   app.txt_pid<pid>;
    // - the unscrambled copies of those, whose name is the stem followed by "_dc.log":
    //   log_yyMMdd_hhmmss_pid<pid>_dc.log, log_..._pid<pid>(<n>)_dc.log, app_dc.log.
    // The whole name must match, so look-alikes (x.log, log_1.log.old) are left alone.
    QRegExp MakeLogFileMask(const QString& configuredName = QString());
}  // namespace AppUtils
