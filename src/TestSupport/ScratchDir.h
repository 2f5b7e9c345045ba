#pragma once

#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace TestSupport
{
    // A new, empty folder under the system's temporary folder (its canonical path, so tests can
    // compare it with resolved paths), removed with all it holds when the object dies.
    class ScratchDir
    {
    public:
        explicit ScratchDir(const std::string& prefix)
            : m_path(boost::filesystem::canonical(boost::filesystem::temp_directory_path()) /
                     boost::filesystem::unique_path(prefix + "-%%%%-%%%%"))
        {
            boost::filesystem::create_directories(m_path);
        }
        ~ScratchDir()
        {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(m_path, ignored);
        }
        ScratchDir(const ScratchDir&) = delete;
        ScratchDir& operator=(const ScratchDir&) = delete;

        const boost::filesystem::path& Path() const { return m_path; }

    private:
        const boost::filesystem::path m_path;
    };

    // Makes a folder the current directory for the life of the object.
    class CurrentDirScope
    {
    public:
        explicit CurrentDirScope(const boost::filesystem::path& dir) : m_saved(boost::filesystem::current_path())
        {
            boost::filesystem::current_path(dir);
        }
        ~CurrentDirScope()
        {
            boost::system::error_code ignored;
            boost::filesystem::current_path(m_saved, ignored);
        }
        CurrentDirScope(const CurrentDirScope&) = delete;
        CurrentDirScope& operator=(const CurrentDirScope&) = delete;

    private:
        const boost::filesystem::path m_saved;
    };
}  // namespace TestSupport
