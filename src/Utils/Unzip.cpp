/*
 * Extracts a zip archive entry by entry into a folder, refusing what would land outside it or
 * exceed a byte limit. DoUnzip moves the archive's cursor: an entry's name is decoded, offered to
 * the filter and checked before ProcessItem gets it, which makes folders and passes files on to
 * ExtractFile. The read buffer and the last folder made travel as arguments, so no state outlives
 * a call. RunUnzipTest takes the same path with a JPEG filter and compares the sizes on disk with
 * the declared ones.
 */
#include "Utils/Unzip.h"

#include <cstring>
#include <map>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextCodec>

#include "Utils/ZipArchive.h"

namespace Utils
{
    namespace
    {
        template <class T>
        [[noreturn]] void ThrowUnzip(const std::wstring& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<T>(location, message, boost::any());
        }

        // The caller passes its own location, so the exception points at the check that refused
        // the name and not at this helper.
        [[noreturn]] void ThrowUnsafeName(const QString& name, const QString& why, const RUV::CppLocation& location)
        {
            ThrowUnzip<Unzip::UnsafeEntryName>((QStringLiteral("Unsafe entry name '") + name + QStringLiteral("': ") + why)
                                                   .toStdWString(),
                                               location);
        }

        // The choice is made for each entry, so an archive that mixes flagged and unflagged names
        // is still decoded correctly.
        QString DecodeEntryName(const ZipItemBase& item, QTextCodec& codec)
        {
            const std::string& stored = item.Name();
            if (item.NameIsUtf8())
            {
                return QString::fromUtf8(stored.data(), static_cast<int>(stored.size()));
            }
            return codec.toUnicode(stored.c_str());
        }

        // Refuses a name that would put anything outside `destination` (which ends in a separator
        // or is empty): absolute names and ".." components, with "\" taken as a separator as well
        // so that no reading of the name climbs out, and any existing symbolic link on the path
        // below the destination, the target included, since writing there would follow it.
        void CheckEntryName(const QString& destination, const QString& name)
        {
            // Tested on the whole name, because after splitting a leading separator is just an
            // empty first part, which the walk below skips.
            if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
            {
                ThrowUnsafeName(name, QStringLiteral("absolute path"), RUV_LOCATION);
            }
            // Both separators are folded to "/" in a copy, so "a\..\b" splits into "a", ".." and
            // "b" and is refused. Whole parts are compared, so "a..b" passes.
            const QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
            if (parts.contains(QStringLiteral("..")))
            {
                ThrowUnsafeName(name, QStringLiteral("'..' component"), RUV_LOCATION);
            }
            QString path = destination;
            // Goes down one part at a time: for "out/" and "a/b.txt" it tests "out/a", then
            // "out/a/b.txt". The destination itself is not tested.
            for (const QString& part : name.split(QLatin1Char('/')))
            {
                if (part.isEmpty() || part == QLatin1String("."))
                {
                    continue;
                }
                path += part;
                if (QFileInfo(path).isSymLink())
                {
                    ThrowUnsafeName(name, QStringLiteral("passes through the symbolic link ") + path, RUV_LOCATION);
                }
                path += QLatin1Char('/');
            }
        }
    }  // namespace

    // Looks at the text alone, not at the disk, so it also answers for folders that do not exist
    // yet.
    bool Unzip::IsDir(const QString& path)
    {
        return path.endsWith(QLatin1Char('\\')) || path.endsWith(QLatin1Char('/'));
    }

    void Unzip::DoUnzip(const QString& archivePath, QString destination, bool overwrite, QString codecName,
                        IUnzipFileFilter* filter, std::uint64_t maxTotalBytes)
    {
        // Names are appended directly, so without the separator "out" and "a.txt" would give
        // "outa.txt". An empty destination stays empty, since a lone "/" would mean the root.
        if (!destination.isEmpty() && !IsDir(destination))
        {
            destination += QLatin1Char('/');
        }
        std::vector<std::uint8_t> buffer(c_chunkBytes, 0);
        QString lastFolder;

        // Resolved before the archive is opened, so a wrong codec name fails before anything is
        // read or written.
        QTextCodec* codec = QTextCodec::codecForName(codecName.toUtf8());
        if (codec == nullptr)
        {
            ThrowUnzip<BadCodecName>(L"BadCodecName", RUV_LOCATION);
        }

        // Counts down, because comparing a size with the rest cannot overflow, while adding a huge
        // declared size to a sum could. With a limit of 100 and 60 written, 40 are left and an
        // entry of 50 is refused.
        std::uint64_t bytesLeft = maxTotalBytes;
        ZipArchive archive(archivePath.toStdWString());
        while (!archive.Eof())
        {
            ZipItemBase& item = archive.Current();
            const QString name = DecodeEntryName(item, *codec);
            // The filter is asked first, so a rejected entry is neither checked for its name nor
            // counted against the limit.
            if (filter == nullptr || filter->ExtractItem(item, name))
            {
                // Must come before ProcessItem, which creates folders and files at the joined path
                // without looking at the name again.
                CheckEntryName(destination, name);
                const bool file = !IsDir(name);
                if (file && item.UnpackedSize() > bytesLeft)
                {
                    ThrowUnzip<TooLarge>(QStringLiteral("Entry '%1' of %2 bytes would take the extraction past its "
                                                        "limit of %3 bytes")
                                             .arg(name)
                                             .arg(item.UnpackedSize())
                                             .arg(maxTotalBytes)
                                             .toStdWString(),
                                         RUV_LOCATION);
                }
                ProcessItem(item, destination + name, lastFolder, buffer, overwrite);
                // The size was found to be at most bytesLeft, so this unsigned subtraction cannot
                // wrap. Folder entries count nothing.
                if (file)
                {
                    bytesLeft -= item.UnpackedSize();
                }
            }
            archive.Next();
        }
        archive.Close();
    }

    void Unzip::ProcessItem(ZipItemBase& item, QString targetPath, QString& lastFolder,
                            std::vector<std::uint8_t>& buffer, bool overwrite)
    {
        if (IsDir(targetPath))
        {
            if (!QDir().mkpath(targetPath))
            {
                ThrowUnzip<CantCreatePath>(targetPath.toStdWString(), RUV_LOCATION);
            }
            return;
        }
        const QString folder = QFileInfo(targetPath).absolutePath();
        // Spares repeated mkpath calls for neighbouring files. Returning to an earlier folder
        // costs one more call, which succeeds on an existing folder.
        if (folder != lastFolder)
        {
            // A folder that could not be made fails the file's open below.
            QDir().mkpath(folder);
            lastFolder = folder;
        }
        if (!ExtractFile(targetPath, item, buffer, overwrite))
        {
            ThrowUnzip<CantSaveFile>(targetPath.toStdWString(), RUV_LOCATION);
        }
    }

    bool Unzip::ExtractFile(QString targetPath, ZipItemBase& item, std::vector<std::uint8_t>& buffer, bool overwrite)
    {
        // Earlier entries are already in place, so a second entry of the same name also ends here
        // when overwriting is off.
        if (!overwrite && QFileInfo::exists(targetPath))
        {
            ThrowUnzip<FileExists>(L"FileExists", RUV_LOCATION);
        }
        // Until commit the bytes go to a temporary file beside the target; an exception (a CRC
        // error among them) or a failed write drops it and leaves the target as it was.
        QSaveFile file(targetPath);
        if (!file.open(QIODevice::WriteOnly))
        {
            return false;
        }
        // A filter may have read from the entry.
        item.FileBeginRead();
        // Goes on as long as Read returns false, and writes buffer.size() bytes and not
        // c_chunkBytes, since a chunk may be shorter.
        while (!item.Read(buffer, c_chunkBytes))
        {
            const qint64 size = static_cast<qint64>(buffer.size());
            if (file.write(reinterpret_cast<const char*>(buffer.data()), size) != size)
            {
                return false;
            }
        }
        // Moving the finished file into place can itself fail, so its result is the method's
        // result.
        return file.commit();
    }

    namespace
    {
        // Accepts folders and JPEG pictures, and remembers the files it accepted with their sizes.
        class JpegFilter : public IUnzipFileFilter
        {
        public:
            bool ExtractItem(ZipItemBase& item, QString decodedName) override
            {
                // Folders are accepted but not recorded, as they have no size to compare later.
                if (Unzip::IsDir(decodedName))
                {
                    return true;
                }
                const QString upper = decodedName.toUpper();
                // The name is tested first; the entry's content is read only when the extension
                // does not decide.
                const bool jpeg = upper.endsWith(QLatin1String(".JPG")) || upper.endsWith(QLatin1String(".JPEG")) ||
                                  HasJfifMark(item);
                if (jpeg)
                {
                    m_files[decodedName] = item.UnpackedSize();
                }
                return jpeg;
            }

            std::map<QString, std::uint64_t> m_files;

        private:
            static bool HasJfifMark(ZipItemBase& item)
            {
                item.FileBeginRead();
                std::vector<std::uint8_t> head;
                item.Read(head, 16);
                // The length is tested first, so memcmp stays inside the data; an entry shorter
                // than 16 bytes has no mark.
                return head.size() == 16 && std::memcmp(head.data() + 6, "JFIF", 4) == 0;
            }
        };
    }  // namespace

    void RunUnzipTest(const QString& archivePath)
    {
        // Removes the folder with its content on leaving, also when the extraction or a check
        // throws.
        QTemporaryDir folder;
        if (!folder.isValid())
        {
            RUV::DoException<RUV::TutException>(L"no temporary folder for the extraction", RUV_LOCATION);
        }
        JpegFilter filter;
        Unzip::DoUnzip(QFileInfo(archivePath).absoluteFilePath(), folder.path() + QStringLiteral("/ext"), false,
                       QStringLiteral("IBM 866"), &filter);
        for (const auto& file : filter.m_files)
        {
            const QFileInfo extracted(folder.path() + QStringLiteral("/ext/") + file.first);
            // A missing file reports size 0 and would pass for an empty entry, hence the isFile
            // test.
            if (!extracted.isFile() || static_cast<std::uint64_t>(extracted.size()) != file.second)
            {
                RUV::DoException<RUV::TutException>(
                    (QStringLiteral("extracted file differs from its entry: ") + file.first).toStdWString(),
                    RUV_LOCATION);
            }
        }
    }
}  // namespace Utils
