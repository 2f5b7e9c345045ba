// The zip reader and the extraction on outside archives. The archive is written to a file of a
// scratch folder under $TMPDIR (the reader opens paths), made once per process.
//
// Input: byte 0 bit 0 picks the mode: 0 walks the archive (every entry read to its end or to
// 1 MiB, a lookup by the first entry's name, a second pass), 1 extracts it into a fresh folder
// (names decoded as IBM 866; bit 1 sets overwrite; entries claiming more than 1 MiB are skipped).
// The rest is the archive.
//
// Oracles besides the sanitizers: only the zip reader's and the extraction's exceptions leave;
// no entry gives more bytes than it claims, nor ends short of them without an error; the lookup
// finds the first entry; extraction writes nothing beside its destination and makes no symbolic
// link.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <QString>

#include "FuzzSupport.h"
#include "Utils/StringUtils.h"
#include "Utils/Unzip.h"
#include "Utils/ZipArchive.h"

namespace
{
    namespace fs = boost::filesystem;

    const std::uint64_t c_readCap = 1u << 20;

    fs::path g_dir;

    fs::path ArchivePath() { return g_dir / "archive.zip"; }
    fs::path DestPath() { return g_dir / "dest"; }

    void WalkArchive()
    {
        Utils::ZipArchive zip(ArchivePath().wstring());
        const std::string firstName = zip.Current().Name();
        std::vector<std::uint8_t> buff;
        for (; !zip.Eof(); zip.Next())
        {
            Utils::ZipItemBase& item = zip.Current();
            std::uint64_t total = 0;
            bool end = false;
            while (!end && total < c_readCap)
            {
                end = item.Read(buff, 65536);
                total += buff.size();
            }
            if (total > item.UnpackedSize())
            {
                OxFuzz::Fail("an entry gave more bytes than it claims");
            }
            if (end && total != item.UnpackedSize())
            {
                OxFuzz::Fail("an entry ended, without an error, before the size it claims");
            }
            item.FileBeginRead();
        }
        if (!zip.SetCurrent(firstName) || zip.Current().Name().size() != firstName.size())
        {
            OxFuzz::Fail("the lookup of the first entry's name failed");
        }
        zip.First();
        zip.Close();
    }

    class SizeFilter : public Utils::IUnzipFileFilter
    {
    public:
        bool ExtractItem(Utils::ZipItemBase& item, QString) override { return item.UnpackedSize() <= c_readCap; }
    };

    void CheckNothingOutside()
    {
        for (fs::directory_iterator it(g_dir), end; it != end; ++it)
        {
            if (it->path() != ArchivePath() && it->path() != DestPath())
            {
                OxFuzz::Fail("extraction wrote beside its destination: " + it->path().string());
            }
        }
        if (!fs::exists(DestPath()))
        {
            return;
        }
        for (fs::recursive_directory_iterator it(DestPath()), end; it != end; ++it)
        {
            if (fs::is_symlink(it->symlink_status()))
            {
                OxFuzz::Fail("extraction made a symbolic link: " + it->path().string());
            }
        }
    }

    void ExtractArchive(bool overwrite)
    {
        SizeFilter filter;
        try
        {
            Utils::Unzip::DoUnzip(QString::fromStdString(ArchivePath().string()),
                                  QString::fromStdString(DestPath().string()), overwrite, QStringLiteral("IBM 866"),
                                  &filter);
        }
        catch (...)
        {
            CheckNothingOutside();
            fs::remove_all(DestPath());
            throw;
        }
        CheckNothingOutside();
        fs::remove_all(DestPath());
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    g_dir = OxFuzz::MakeScratchFolder("zipfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    {
        std::ofstream out(ArchivePath().string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.Rest()), static_cast<std::streamsize>(input.RestSize()));
    }
    try
    {
        if (mode & 1)
        {
            ExtractArchive((mode & 2) != 0);
        }
        else
        {
            WalkArchive();
        }
    }
    catch (const Utils::ZipArchive::ZipException&)
    {
    }
    catch (const Utils::Unzip::UnzipErr&)
    {
    }
    return 0;
}
