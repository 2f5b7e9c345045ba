// The text of the remote-session description, and the plain console lines.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport/ScratchDir.h"
#include "VdiCommon/ConsoleLog.h"
#include "VdiCommon/VdiInfo.h"

namespace SessionInfoTests
{
    using TamselAppSetup::VdiMode;

    VdiCommon::VdiInfo Info(VdiMode mode, const std::wstring& version, const std::wstring& name, bool rdp)
    {
        VdiCommon::VdiInfo info;
        info.m_mode = mode;
        info.m_version = version;
        info.m_name = name;
        info.m_isRdp = rdp;
        return info;
    }

    TEST(VdiInfo, TextNamesTheKindVersionAndName)
    {
        struct Case
        {
            VdiCommon::VdiInfo info;
            std::wstring text;
        };
        // The RDP flag replaces the product name for VMware and Citrix alike. An empty version
        // drops the "ver." part and an empty name drops the quotes, while NonActive gives N/A
        // whatever else is set.
        const Case cases[] = {
            {Info(VdiMode::VMware, L"8.9", L"desk1", false), L"VMware ver. 8.9 'desk1'"},
            {Info(VdiMode::VMware, L"8.9", L"desk1", true), L"MS-RDP ver. 8.9 'desk1'"},
            {Info(VdiMode::VMware, L"", L"", false), L"VMware"},
            {Info(VdiMode::Citrix, L"", L"farm 2", false), L"Citrix 'farm 2'"},
            {Info(VdiMode::Citrix, L"7.15", L"", true), L"MS-RDP ver. 7.15"},
            {Info(VdiMode::NonActive, L"8.9", L"desk1", true), L"N/A"},
            {Info(VdiMode::NonActive, L"", L"", false), L"N/A"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.text, c.info.ToString());
        }
        const VdiCommon::VdiInfo copy = cases[0].info;
        EXPECT_EQ(L"VMware ver. 8.9 'desk1'", copy.ToString());
    }

    // Standard error goes to a file for the life of the object.
    class StderrToFile
    {
    public:
        explicit StderrToFile(const std::string& path)
        {
            // Text buffered before this point belongs to the old target, so it is written out
            // before descriptor 2 changes.
            std::cerr.flush();
            std::fflush(stderr);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // The old target is kept under a new descriptor of at least 3, clear of the standard
            // streams' numbers. It has to be taken before dup2 replaces descriptor 2.
            m_saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ~StderrToFile()
        {
            // Flushing first sends the last buffered text to the file; after dup2 it would go to
            // the restored target.
            std::cerr.flush();
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
        }
        // A copy would restore and close the saved descriptor a second time.
        StderrToFile(const StderrToFile&) = delete;
        StderrToFile& operator=(const StderrToFile&) = delete;

    private:
        int m_saved;
    };

    std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    TEST(ConsoleLog, WritesWholePrefixedLinesAndLeavesTheStreamByteOriented)
    {
        const TestSupport::ScratchDir dir("consolelog");
        const std::string file = (dir.Path() / "stderr.txt").string();
        {
            // The inner block ends the redirection, and with it flushes the streams, before the
            // file is read.
            const StderrToFile redirect(file);
            VdiCommon::Log(L"Start", L"plug-in loaded");
            // LogError puts its text after ", err ", so 5 gives "Init: , err 5".
            VdiCommon::LogError(L"Init", L"5");
            // The host's own narrow writes still reach the stream afterwards.
            std::fputs("narrow\n", stderr);
            std::cerr << "cerr" << std::endl;
        }
        EXPECT_EQ("OxSharedUtils Start: plug-in loaded\nOxSharedUtils Init: , err 5\nnarrow\ncerr\n", ReadAll(file));
        // A mode of 0 only asks for the orientation. A positive answer would mean the stream had
        // gone wide, which does not mix with narrow writes such as the fputs above.
        EXPECT_LT(std::fwide(stderr, 0), 1);
    }
}  // namespace SessionInfoTests
