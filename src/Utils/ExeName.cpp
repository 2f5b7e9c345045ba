/*
 * Works out which file the process is running and splits its command line into the main and the
 * marked arguments, then keeps the result as one process-wide record. Init builds the record and
 * Instance hands it out, so Init has to run first; Recorded tells whether it has. The argument
 * views in a record point into the two splitters that the same record owns, which is why a record
 * can't be copied.
 */
#include "Utils/ExeName.h"

#include <algorithm>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/PlatformUtils.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        namespace fs = boost::filesystem;

        ExeName* g_pExeName = nullptr;

        // A folder, or a name of nothing, is never the executable: argv[0] is whatever the
        // starting process chose ("" or "." lead to the current folder).
        bool IsFile(const fs::path& path)
        {
            boost::system::error_code ec;
            return fs::is_regular_file(path, ec);
        }

        // The view borrows the splitter's pointer array and is valid only while that splitter
        // lives and stays unchanged. The const_cast merely gives it the shape of main's argv.
        ExeName::CmdLine View(const CmdLineSplitter& splitter, bool left)
        {
            const auto& args = left ? splitter.leftArgs : splitter.rightArgs;
            const auto& argv = left ? splitter.leftArgv : splitter.rightArgv;
            ExeName::CmdLine line;
            line.argc = static_cast<int>(args.size());
            line.argv = const_cast<char**>(argv.data());
            return line;
        }

        // Asks the kernel through the /proc link, independent of argv[0] and the current
        // directory. An unreadable link gives an empty text, which IsFile then rejects.
        std::wstring ProcessImagePath()
        {
            boost::system::error_code error;
            const fs::path image = fs::read_symlink("/proc/self/exe", error);
            return error ? std::wstring() : PathToWstring(image);
        }

        // Tries the sources in turn: an absolute arg0 that is a file, the platform's own lookup,
        // arg0 resolved against the current directory, the /proc link, and last the platform's
        // patched path. If even that is no file, the assertion reports both the path and the
        // argument.
        std::wstring ExecutablePath(char* arg0)
        {
            const std::wstring arg = LocaleStringToUnicode(arg0);
            std::wstring candidate;
            if (PathFromWstring(arg).has_root_directory() && IsFile(PathFromWstring(arg)))
                candidate = arg;
            else
                candidate = Platform::OwnExeName(arg);

            if (candidate.empty())
            {
                fs::path trimmed = PathFromWstring(boost::algorithm::trim_copy(arg));
                const fs::path cwd = fs::current_path();
                if (trimmed.is_relative())
                    trimmed = fs::absolute(trimmed, cwd);
                boost::system::error_code error;
                // On error canonical returns an empty path, so candidate holds nothing useful
                // until the fallback below replaces it.
                candidate = PathToWstring(fs::canonical(trimmed, cwd, error));
                // A program started through PATH has a bare name that leads nowhere from the
                // current directory; the kernel still knows which file is running.
                if (error || !IsFile(PathFromWstring(candidate)))
                    candidate = ProcessImagePath();
            }

            if (!IsFile(PathFromWstring(candidate)))
            {
                candidate = Platform::PatchExecutivePath(arg0);
                if (!IsFile(PathFromWstring(candidate)))
                {
                    const std::string text =
                        fmt::format("ExeName, patched path doesn't exist path: {}, arg: {}",
                                    PathFromWstring(candidate).string(), arg0);
                    RUV::DoAssert(RUV::ToWide(text), RUV_LOCATION, true);
                }
            }
            return candidate;
        }

        void AppendLine(std::wstring& out, const wchar_t* title, const ExeName::CmdLine& line)
        {
            out += fmt::format(L"{}[{}]: ", title, line.argc);
            for (int i = 0; i < line.argc; ++i)
            {
                out += LocaleStringToUnicode(line.argv[i]);
                out += L' ';
            }
            out += L'\n';
        }
    }  // namespace

    void ExeName::Init(int argc, char** argv, const std::string& openMarker,
                       const std::string& closeMarker)
    {
        RUV_ASSERT(g_pExeName == 0);
        // The pointer is set only after the constructor has finished, so an exception from it
        // leaves Recorded() false. The record is not deleted at exit, which keeps references from
        // Instance valid during late clean-up.
        g_pExeName = new ExeName(argc, argv, openMarker, closeMarker);
    }

    const ExeName& ExeName::Instance()
    {
        RUV_ASSERT(g_pExeName != 0);
        return *g_pExeName;
    }

    bool ExeName::Recorded()
    {
        return g_pExeName != nullptr;
    }

    ExeName::ExeName(int argc, char** argv, const std::string& openMarker,
                     const std::string& closeMarker)
        : rawSplitter(argc, argv)
    {
        // Assigned here and not in the initialiser list because raw is declared before
        // rawSplitter: members are built in declaration order, so the splitter would not exist
        // yet.
        raw = View(rawSplitter, true);
        // Must come before the marker search, which starts at argv + 1 and needs that position to
        // lie within the array.
        RUV_ASSERT(argc >= 1);

        // argv[0] is the program path, never a marker (the splitter does not compare it either).
        const bool closeFound = std::find(argv + 1, argv + argc, closeMarker) != argv + argc;
        // The close marker takes precedence, and the side that counts as marked depends on which
        // one was used. With "{" and "}", "app a { b" gives main "app a" and splitted "app b";
        // "app a } b" has no open marker, so the left side is the marked one: splitted "app a",
        // main "app b".
        splitter.reset(new CmdLineSplitter(argc, argv, closeFound ? closeMarker : openMarker));
        main = View(*splitter, !closeFound);
        splitted = View(*splitter, closeFound);

        const fs::path exePath = PathFromWstring(ExecutablePath(argv[0]));
        m_exeName = exePath.string();
        // Goes from the file-system encoding through wide text to the locale's encoding, so the
        // two strings can differ in bytes for a path with non-ASCII characters.
        m_exeNameRaw = UnicodeToLocaleString(PathToWstring(fs::path(m_exeName)));
        RUV_ASSERT(!m_exeName.empty() && !m_exeNameRaw.empty());
    }

    std::wstring ExeName::Info() const
    {
        std::wstring out;
        AppendLine(out, L"    main", main);
        AppendLine(out, L"splitted", splitted);
        out += L"Binary: ";
        out += PathToWstring(fs::path(m_exeName));
        out += L"\n";
        return out;
    }

    namespace detail
    {
        std::unique_ptr<ExeName> ExchangeExeName(std::unique_ptr<ExeName> record)
        {
            // Takes ownership of the old record before the global pointer is overwritten. Passing
            // null leaves no record, after which Init may run again.
            std::unique_ptr<ExeName> previous(g_pExeName);
            g_pExeName = record.release();
            return previous;
        }
    }  // namespace detail
}  // namespace Utils
