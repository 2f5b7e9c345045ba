#pragma once

// In debug mode, a text file beside the executable that tells why the process last ended
// abnormally (a hard assertion or another fatal exit):
//
//     static AppUtils::LogAbnormalExit* const s_record = new AppUtils::LogAbnormalExit("last_abnormal_exit.txt");
//
// On each abnormal exit the file is created or truncated and gets the local time "d.MM hh:mm:ss",
// ": " and the exit text (which may span several lines), in UTF-8; a new file starts with the
// byte-order mark. A normal end of the process leaves it as it is. Outside debug mode the object
// does nothing.
//
// Make it on the start-up thread (exit callbacks are registered without a lock) and keep it as
// long as the process can end abnormally.

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace Platform
{
    struct ExitInformation;
}

namespace AppUtils
{
    class LogAbnormalExit : private boost::noncopyable
    {
    public:
        // fileName: the record file's name inside the executable's folder.
        explicit LogAbnormalExit(const std::string& fileName);

        // The exit callback: writes the record on the first notice of an exit (code 0). Nothing
        // leaves it: a failure goes to Err.
        void Handle(const Platform::ExitInformation& info);
        // "\nLogAbnormalExit: " + text + line break on standard error, flushed.
        static void Err(const std::string& text);

        // Empty outside debug mode.
        const boost::filesystem::path& RecordFile() const { return m_recordFile; }

    private:
        void WriteRecord(const Platform::ExitInformation& info);

        boost::filesystem::path m_recordFile;
        // Last: the callback is unregistered before the rest of the object goes.
        boost::shared_ptr<Utils::IVirtualDestroy> m_exitHandle;
    };
}  // namespace AppUtils
