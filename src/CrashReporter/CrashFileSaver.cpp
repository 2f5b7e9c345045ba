/*
 * Turns the facts about a failing process into text sections and passes them to a
 * Utils::TextFileWriter. Both Save overloads build a Writer, one from a path and one from a file
 * that is already open, and hand it to WriteReport, which fixes the order of the sections. Every
 * value ends up in the wide Add, so the section layout is defined in one place.
 */
#include "CrashReporter/CrashFileSaver.h"

#include <utility>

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
        // A failed open reaches the other constructor as an empty OwnFile and becomes the
        // exception there.
        Writer::Writer(const QString& path, bool append)
            : Writer(Platform::OpenOwnRegularFile(QFile::encodeName(path).constData(),
                                                  append ? Platform::OwnFileOpen::Append : Platform::OwnFileOpen::Truncate),
                     path)
        {
        }

        Writer::Writer(Platform::OwnFile file, const QString& path)
        {
            if (!file)
                RUV_THROW(Utils::TextFileWriter::Error, L"Can't open file " + path.toStdWString());
            // Asked in its own statement: as arguments of one call, HeldNothing and Release could
            // run in either order, and after Release file no longer owns the descriptor.
            const bool empty = file.HeldNothing();
            // The writer owns the descriptor from here on, also when it throws.
            m_writer = std::make_unique<Utils::TextFileWriter>(file.Release(), empty, path, false, false, "utf-8");
        }

        // Defined here because unique_ptr needs the complete TextFileWriter to delete it, and the
        // header only declares that class.
        Writer::~Writer() = default;

        // A value may hold line breaks: "first\nsecond" fills two lines between its header and the
        // empty line.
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
            WriteReport(writer, attaches, extraInfo, info, noExitTexts);
        }

        // Takes report by value because its descriptor moves into the writer; m_path is not moved,
        // so it can still name the file in errors.
        void Save(CrUtils::ClaimedReport report, const std::vector<AttachedFile>& attaches,
                  const std::wstring& extraInfo, const Platform::ExitInformation& info, bool noExitTexts)
        {
            Writer writer(std::move(report.m_file), QString::fromStdWString(Utils::PathToWstring(report.m_path)));
            WriteReport(writer, attaches, extraInfo, info, noExitTexts);
        }

        void WriteReport(Writer& writer, const std::vector<AttachedFile>& attaches, const std::wstring& extraInfo,
                         const Platform::ExitInformation& info, bool noExitTexts)
        {
            writer.Add("date-time", Utils::PosixDtFormat<std::string>("%Y-%m-%d %H:%M:%S",
                                                                      boost::posix_time::second_clock::local_time()));
            const AppUtils::AppBuildInfo build;
            writer.Add("build-info", build.GetFullBuildInfo(true));
            writer.Add("version", build.DevVersion());
            // Left out rather than written empty, so a reader has to find sections by name, not by
            // position.
            const std::string jenkins = build.JenkinsUrl();
            if (!jenkins.empty())
                writer.Add("jenkins", jenkins);
            writer.Add("os-version", Platform::OsVersion().m_versionText);
            // Describes the calling thread: if a helper thread wrote the report, the helper would
            // be named here.
            writer.Add("thread", RUV::CurrentThreadInfo());
            // With noExitTexts set, info is not read at all.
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
