#pragma once

// Extracting a whole zip archive into a folder.
//
//     Utils::Unzip::DoUnzip(archive, destination, false, "IBM 866", nullptr);
//
// Entry names are decoded with the named codec, or as UTF-8 when the entry sets the
// language-encoding flag. A name ending in "/" or "\" is a folder (created even when empty); any
// other is a file, whose folders are created as needed. Files are written in chunks of 64 KiB to
// a temporary file beside the target, which replaces the target only once the entry has been read
// whole and its CRC-32 matched: a failure leaves no partial file and an existing file unchanged.
//
// Nothing is written outside the destination: an absolute name, a name with a ".." component
// ("/" and "\" both count as separators here), and a name whose path below the destination passes
// through an existing symbolic link (the target itself included) stop the extraction with
// UnsafeEntryName before anything of that entry is written.
//
// The bytes written in all are limited (4 GiB unless the caller gives another limit): an archive
// whose entries overlap or compress extremely must not fill the disk. A file entry whose size
// would take the total past the limit stops the extraction with TooLarge before anything of it is
// written. The reader ensures that an entry yields exactly its declared size, so the declared sizes
// are what is written.
//
// Extraction stops at the first failure and throws it; what was extracted before stays. Runs on
// the caller's thread; concurrent extractions into one folder are the callers' business.

#include <cstdint>
#include <vector>

#include <QString>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class ZipItemBase;

    // Chooses the entries to extract.
    class IUnzipFileFilter : public IBasicInterface
    {
    public:
        // `item` is under the archive's cursor and may be read (extraction rewinds it afterwards);
        // `decodedName` is its name as extraction would use it. True extracts the entry.
        virtual bool ExtractItem(ZipItemBase& item, QString decodedName) = 0;
    };

    class Unzip
    {
    public:
        class UnzipErr : public RUV::Exception
        {
        public:
            using RUV::Exception::Exception;
        };
        // No codec of that name.
        class BadCodecName : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // A folder entry's folder cannot be created; the message is its path.
        class CantCreatePath : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The target file exists and overwriting was not asked for.
        class FileExists : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The target file cannot be written; the message is its path.
        class CantSaveFile : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The entry's name points outside the destination; the message names the entry and why.
        class UnsafeEntryName : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The entry would take the bytes extracted past the limit; the message names the entry, its
        // size and the limit.
        class TooLarge : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };

        static constexpr std::uint64_t c_defaultMaxTotalBytes = 4ull << 30;

        // Extracts the entries of the archive that `filter` (may be null: all) accepts into
        // `destination` (empty: the working folder), writing at most `maxTotalBytes` of file
        // content in all. Archive faults are ZipArchive's exceptions.
        static void DoUnzip(const QString& archivePath, QString destination, bool overwrite, QString codecName,
                            IUnzipFileFilter* filter, std::uint64_t maxTotalBytes = c_defaultMaxTotalBytes);

        // The text ends with "\" or "/".
        static bool IsDir(const QString& path);

        // One accepted entry at `targetPath` (already checked to lie inside the destination).
        // `lastFolder` is the folder of the previous file, so that it is created once.
        static void ProcessItem(ZipItemBase& item, QString targetPath, QString& lastFolder,
                                std::vector<std::uint8_t>& buffer, bool overwrite);

        // Writes the entry to `targetPath` through a temporary file; false when that file cannot be
        // created, written or put in place. FileExists when the target exists and !overwrite.
        static bool ExtractFile(QString targetPath, ZipItemBase& item, std::vector<std::uint8_t>& buffer,
                                bool overwrite);

        static const std::int32_t c_chunkBytes = 65536;
    };

    // Self-test: extracts the folders and JPEG pictures of an archive (names decoded as "IBM 866";
    // a picture is a name ending in ".jpg" or ".jpeg" in any case, or an entry with "JFIF" at bytes
    // 6 to 9) into a temporary folder of its own, checks that every extracted file has its entry's
    // size, and removes the folder. A failed check throws RUV::TutException; faults of the archive
    // throw as DoUnzip does.
    void RunUnzipTest(const QString& archivePath);
}  // namespace Utils
