/*
 * Writes a list of files into one new zip archive through minizip. ZipMake logs the request, opens
 * a ZipHandle, then for each file works out the entry name, checks it and lets AddFile copy the
 * contents through one shared buffer. ZipHandle and ZipFile pair minizip's open and close calls:
 * the normal path calls their Close, which reports errors, while an exception leaves the cleanup
 * to their destructors. The entry lives inside AddFile and the handle in ZipMake, so an entry is
 * closed before its archive.
 */
#include "Utils/ZipMake.h"

#include <algorithm>

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <zip.h>

#include "Utils/ByteArray.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"
#include "Utils/ZipIoDevice.h"

namespace Utils
{
    namespace ZipMakeImpl
    {
        [[noreturn]] void Fail(const std::string& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<ZipMakeException>(location, Utf8ToWstring(message), boost::any());
        }

        const std::size_t c_copyBytes = 16384;
        // The language-encoding flag of an entry: its name is UTF-8.
        const uLong c_utf8NameFlag = 1u << 11;
        // "Made by" Unix, format version 2.0. Readers take the host to choose how to read names and
        // attributes: a DOS host makes some of them decode UTF-8 names as a DOS code page.
        const uLong c_versionMadeBy = (3u << 8) | 20u;
        // A regular file, rw-r--r--, in the high half of the external attributes (the Unix host's
        // place for the mode; readers that apply it must not get mode 0).
        const uLong c_unixFileAttributes = static_cast<uLong>(0100644) << 16;

        // The archive being written: minizip's handle over a QSaveFile. Close completes it and puts
        // it in place; without Close (a failure on the way) the temporary file is dropped.
        class ZipHandle
        {
        public:
            explicit ZipHandle(const std::string& archiveName) : m_file(QString::fromStdString(archiveName)), m_io(m_file)
            {
                RUV_ASSERT(!archiveName.empty());
                if (m_file.open(QIODevice::WriteOnly))
                {
                    m_h = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, m_io.Functions());
                }
                // m_h is still null if the file did not open or if minizip refused it, so one
                // check covers both.
                if (m_h == nullptr)
                {
                    Fail("Can't open zip " + archiveName, RUV_LOCATION);
                }
                m_name = archiveName;
            }

            ~ZipHandle()
            {
                if (m_h != nullptr)
                {
                    // Reached only when Close was not called. zipClose is still needed to free
                    // minizip's data and may write through m_io, so the file is cancelled first
                    // and its content is discarded whatever zipClose adds.
                    m_file.cancelWriting();
                    zipClose(m_h, nullptr);
                }
            }

            ZipHandle(const ZipHandle&) = delete;
            ZipHandle& operator=(const ZipHandle&) = delete;

            void Close()
            {
                zipFile h = m_h;
                // Cleared before anything can throw; otherwise the destructor would call zipClose
                // on the same handle again after a failure.
                m_h = nullptr;
                // zipClose writes the central directory; a write that failed on the way shows in
                // the device as well as in minizip's result, and commit fails after a failed write.
                const int err = zipClose(h, nullptr);
                // The order matters: commit, which puts the temporary file in the archive's place,
                // is reached only after minizip and the device have both reported success. commit
                // needs the file still open, which holds because the device's Close callback
                // leaves it alone.
                if (err != ZIP_OK || m_io.Failed() || !m_file.commit())
                {
                    m_file.cancelWriting();
                    Fail("Can't write zip " + m_name, RUV_LOCATION);
                }
            }

            zipFile Get() const { return m_h; }

        private:
            // Declaration order matters: m_io refers to m_file, so it is built after it and
            // destroyed before it.
            QSaveFile m_file;
            detail::ZipIoDevice m_io;
            zipFile m_h = nullptr;
            std::string m_name;
        };

        // One entry open for writing. Close completes it; the destructor closes it quietly.
        class ZipFile
        {
        public:
            ZipFile(ZipHandle& zip, const std::string& entryName) : m_zip(zip)
            {
                // UTF-8 uses bytes from 0x80 up only for characters outside ASCII, so "a.txt" gets
                // flag 0 and a name with an accented letter gets 0x800.
                const bool ascii = std::all_of(entryName.begin(), entryName.end(),
                                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                zip_fileinfo info{};
                info.external_fa = c_unixFileAttributes;
                // The negative window size asks for raw deflate data without a zlib header, the
                // form zip entries hold.
                const int res = zipOpenNewFileInZip4_64(zip.Get(), entryName.c_str(), &info, nullptr, 0, nullptr, 0,
                                                        nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                                        8, Z_DEFAULT_STRATEGY, nullptr, 0, c_versionMadeBy,
                                                        ascii ? 0 : c_utf8NameFlag, 0);
                if (res != ZIP_OK)
                {
                    Fail("Can't add file to zip " + entryName, RUV_LOCATION);
                }
                m_open = true;
            }

            ~ZipFile()
            {
                if (m_open)
                {
                    zipCloseFileInZip(m_zip.Get());
                }
            }

            ZipFile(const ZipFile&) = delete;
            ZipFile& operator=(const ZipFile&) = delete;

            void Write(const ByteArray& data)
            {
                if (zipWriteInFileInZip(m_zip.Get(), data.GetConstData(), static_cast<unsigned>(data.Size())) < 0)
                {
                    Fail("Can't write data", RUV_LOCATION);
                }
            }

            void Close()
            {
                // Cleared first, so that the destructor does not close the entry a second time
                // when Fail throws. The result has to be checked: closing flushes the last
                // compressed bytes and goes back to fill in the entry's checksum and sizes.
                m_open = false;
                if (zipCloseFileInZip(m_zip.Get()) != ZIP_OK)
                {
                    Fail("Can't write data", RUV_LOCATION);
                }
            }

        private:
            ZipHandle& m_zip;
            bool m_open = false;
        };

        std::wstring EntryName(const boost::filesystem::path& file, const boost::filesystem::path& root,
                               const ZipNameMap& names)
        {
            // The lookup compares paths as spelled: "dir/./a" in the map does not match "dir/a" in
            // the list.
            const auto mapped = names.find(file);
            if (mapped != names.end() && !mapped->second.empty())
            {
                return mapped->second;
            }
            if (!root.empty())
            {
                boost::system::error_code ec;
                // relative consults the file system to resolve both paths, so it can fail. A file
                // outside the root yields a leading "..": /a/c.txt against /a/b gives "../c.txt",
                // which UnsafeName then rejects.
                const boost::filesystem::path relative = boost::filesystem::relative(file, root, ec);
                if (ec)
                {
                    Fail("Can't read file " + file.string() + ": " + ec.message(), RUV_LOCATION);
                }
                return relative.wstring();
            }
            return file.filename().wstring();
        }

        // A name that our reader, and other tools, would place outside their destination.
        bool UnsafeName(const std::wstring& name)
        {
            if (name.empty() || name[0] == L'/' || name[0] == L'\\')
            {
                return true;
            }
            // Both slashes count as separators, and only a whole component equal to ".." is
            // refused: "a/../b" is rejected, "a..b" passes.
            const QStringList parts =
                QString::fromStdWString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
            return parts.contains(QStringLiteral(".."));
        }

        // Copies one file into one entry. The source is opened before the entry, so an unreadable
        // file does not start one. A failure throws and ends the whole archive rather than
        // skipping the file.
        void AddFile(ZipHandle& zip, ByteArray& buff, const boost::filesystem::path& path, const std::wstring& name)
        {
            QFile file(QString::fromStdWString(path.wstring()));
            if (!file.open(QIODevice::ReadOnly))
            {
                Fail("Can't read file " + path.string(), RUV_LOCATION);
            }
            const std::string utf8Name = WstringToUtf8(name);
            ZipFile entry(zip, utf8Name);
            qint64 total = 0;
            while (!file.atEnd())
            {
                const qint64 res = file.read(reinterpret_cast<char*>(buff.GetData()), static_cast<qint64>(buff.Capacity()));
                if (res < 0)
                {
                    Fail("Can't read file " + path.string(), RUV_LOCATION);
                }
                if (res == 0)
                {
                    break;
                }
                // Write sends Size() bytes, so the buffer is cut to what was read. With a capacity
                // of 16384, a 40000-byte file can go in as 16384, 16384 and 7232 bytes.
                buff.Resize(static_cast<std::size_t>(res));
                entry.Write(buff);
                total += res;
            }
            // Catches a file whose size changed during the copy and a loop that stopped early. An
            // empty file passes with 0 on both sides and gives an empty entry.
            if (total != file.size())
            {
                Fail("Bad file size!", RUV_LOCATION);
            }
            entry.Close();
        }
    }  // namespace ZipMakeImpl

    void ZipMake(const boost::filesystem::path& archive, const std::vector<boost::filesystem::path>& files,
                 const boost::filesystem::path& root, const ZipNameMap& names)
    {
        using namespace ZipMakeImpl;

        std::wstring log = fmt::format(L"ZipMake to {}\nrootPath: {}\n", archive.wstring(), root.wstring());
        for (const boost::filesystem::path& file : files)
        {
            log += fmt::format(L"File to add: {}\n", file.wstring());
        }
        log += L"namesMap:\n";
        for (const auto& entry : names)
        {
            log += fmt::format(L"Path {} mapped to {}\n", entry.first.wstring(), entry.second);
        }
        DebugLogFile::Write(log, true);

        ZipHandle zip(WstringToUtf8(archive.wstring()));
        ByteArray buff(c_copyBytes);
        for (const boost::filesystem::path& file : files)
        {
            const std::wstring name = EntryName(file, root, names);
            // Checked before AddFile opens the source. One refused name fails the whole call, and
            // zip's destructor drops the entries already written. Names are not compared with each
            // other, so a file listed twice gives two entries.
            if (UnsafeName(name))
            {
                Fail("Unsafe entry name '" + WstringToUtf8(name) + "' for " + file.string(), RUV_LOCATION);
            }
            DebugLogFile::Write(fmt::format(L"Adding to zip {} as {}\n", file.wstring(), name), true);
            AddFile(zip, buff, file, name);
        }
        // Without this call the archive would be discarded. An empty file list also gets here and
        // gives an archive without entries.
        zip.Close();
    }
}  // namespace Utils
