#include "CrashReporter/CrashFileSaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QFile>

#include "AppUtils/AppBuildInfo.h"
#include "Platform/OsVersion.h"
#include "Platform/PlatformProcessInfo.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FileSystem.h"
#include "Utils/PosixDateTime.h"
#include "Utils/StringUtils.h"
#include "Utils/TextFileWriter.h"

namespace CrashReporter
{
    namespace CrashFileSaver
    {
        namespace
        {
            [[noreturn]] void ThrowCantOpenReport(const QString& path)
            {
                RUV_THROW(Utils::TextFileWriter::Error, L"Can't open file " + path.toStdWString());
            }

            // A regular file of the report folder, ready for writing; `empty` tells whether it held
            // nothing before (a file just claimed by AllocateReportName, or just made here).
            int OpenReportFile(const QString& path, bool append, bool& empty)
            {
                const QByteArray name = QFile::encodeName(path);
                const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
                const int fd = ::open(name.constData(), flags, 0600);
                if (fd < 0)
                    return -1;
                struct stat st;
                const int fdFlags = ::fcntl(fd, F_GETFL);
                if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fdFlags == -1 ||
                    ::fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) == -1 || (!append && ::ftruncate(fd, 0) != 0))
                {
                    ::close(fd);
                    return -1;
                }
                empty = st.st_size == 0;
                return fd;
            }
        }  // namespace

        Writer::Writer(const QString& path, bool append)
        {
            bool empty = false;
            const int fd = OpenReportFile(path, append, empty);
            if (fd < 0)
                ThrowCantOpenReport(path);
            // The writer owns the descriptor from here on, also when it throws.
            m_writer = std::make_unique<Utils::TextFileWriter>(fd, empty, path, false, false, "utf-8");
        }

        Writer::~Writer() = default;

        void Writer::Add(const std::string& section, const std::wstring& value)
        {
            m_writer->Write(QString::fromStdString("[cr-section-" + section + "]"), true);
            m_writer->Write(QString::fromStdWString(value), true);
            m_writer->Write(QString(), true);
        }

        void Writer::Add(const std::string& section, const std::string& value)
        {
            Add(section, Utils::LocaleStringToUnicode(value));
        }

        void AddAttaches(Writer& writer, const std::vector<AttachedFile>& attaches)
        {
            for (const AttachedFile& attach : attaches)
                writer.Add("attach-" + attach.m_name, Utils::PathToWstring(attach.m_path));
        }

        void Save(const boost::filesystem::path& path, const std::vector<AttachedFile>& attaches,
                  const std::wstring& extraInfo, const Platform::ExitInformation& info, bool noExitTexts)
        {
            Writer writer(QString::fromStdWString(Utils::PathToWstring(path)), false);
            writer.Add("date-time", Utils::PosixDtFormat<std::string>("%Y-%m-%d %H:%M:%S",
                                                                      boost::posix_time::second_clock::local_time()));
            const AppUtils::AppBuildInfo build;
            writer.Add("build-info", build.GetFullBuildInfo(true));
            writer.Add("version", build.DevVersion());
            const std::string jenkins = build.JenkinsUrl();
            if (!jenkins.empty())
                writer.Add("jenkins", jenkins);
            writer.Add("os-version", Platform::OsVersion().m_versionText);
            writer.Add("thread", RUV::CurrentThreadInfo());
            if (!noExitTexts)
            {
                writer.Add("text-brief", info.m_briefText);
                writer.Add("text", info.m_text);
            }
            if (!extraInfo.empty())
                writer.Add("extra-info", extraInfo);
            writer.Add("user", Platform::GetComputerUserName(false) + L"@" + Platform::GetComputerName());
            AddAttaches(writer, attaches);
        }
    }  // namespace CrashFileSaver
}  // namespace CrashReporter
