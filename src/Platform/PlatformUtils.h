#pragma once

// Standard folders, the executable-path hooks, the system date and byte-order reversal.
// Any thread.

#include <string>

#include <boost/filesystem/path.hpp>

class QDateTime;
class QString;

namespace Platform
{
    // Qt's writable generic data folder.
    boost::filesystem::path GetRootAppDataDirectory();
    // Qt's writable temporary folder.
    boost::filesystem::path GetTempDirectory();
    // $HOME when the variable is set (even to an empty value), else the home folder of the real
    // user in the password database, else empty.
    boost::filesystem::path GetUserDirectory();

    char PathSeparator();

    // The UTF-8 program path of the command line as wide text, as a path to try when the command
    // line path does not lead to the executable.
    std::wstring PatchExecutivePath(const std::string& utf8Path);
    // The executable's full path where the system can tell it; always empty on this platform, which
    // makes the caller fall back on the command line.
    std::wstring OwnExeName(const std::wstring& commandLinePath);

    // Sets the system date and time by running the script "ChangeDate.sh" in the executable's
    // folder with the argument MMddhhmmyyyy. The script's result is not checked. Throws
    // RUV::Exception when the script does not exist; a null date-time is a hard assertion.
    void ChangeSystemDateTime(const QDateTime& dt);

    unsigned int RevertBytesInDword(unsigned int value);
    unsigned short RevertBytesInWord(unsigned short value);

    namespace detail
    {
        // ChangeSystemDateTime with the script looked for in the given folder.
        void ChangeSystemDateTimeIn(const QString& folder, const QDateTime& dt);
    }  // namespace detail
}  // namespace Platform
