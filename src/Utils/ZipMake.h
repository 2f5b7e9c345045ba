#pragma once

// Writing a new zip archive from files on disk: one deflated entry per file, in list order.
//
//     Utils::ZipNameMap names;
//     names[dir / "readme.txt"] = L"README";
//     Utils::ZipMake(dir / "out.zip", {dir / "readme.txt", dir / "img/a.png"}, dir, names);
//     // entries "README" and "img/a.png"
//
// An entry's name is the file's name in `names` when one is given (an empty name counts as none),
// else its path relative to `root` when the root is not empty, else its file name. Names are
// stored as UTF-8, with the language-encoding flag set when they are not plain ASCII. Entries say
// they were made on Unix, as regular files of mode 0644; no time is recorded.
//
// The archive is written to a temporary file beside it and replaces an existing one only when
// complete: a failure leaves the old archive (or none) as it was. Every failure is a
// ZipMakeException; an empty archive path is a hard assertion. Runs on the caller's thread.

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    using ZipNameMap = std::map<boost::filesystem::path, std::wstring>;

    // A file that cannot be read, an entry or archive that cannot be written, an entry name that
    // is absolute or has a ".." component (readers would put it outside their destination).
    class ZipMakeException : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    void ZipMake(const boost::filesystem::path& archive, const std::vector<boost::filesystem::path>& files,
                 const boost::filesystem::path& root, const ZipNameMap& names);
}  // namespace Utils
