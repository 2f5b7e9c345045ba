// The shim's log "proxy_lib.log" in debug mode, through the test build of the shim, whose temporary
// folder lies in the test's scratch folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include "ShimTestSupport.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using namespace ProxyLibTests;

    // A scratch root standing for the file system: the shim and the stand-in plug-in in
    // <root>/module, the log at <root>/tmp/proxy_lib.log.
    struct ShimLogFolder
    {
        // State of "debug.mode" in the module folder before the shim is loaded: absent, an empty
        // file, or a folder of that name.
        enum class Marker
        {
            None,
            File,
            Folder
        };

        // The members are initialised in the order of their declaration, so OX_SHIM_TEST_ROOT is
        // set as soon as the scratch folder exists. Construct this before the LoadedShim, because
        // the shim looks for its marker and opens its log while it is being loaded.
        explicit ShimLogFolder(Marker marker = Marker::File)
            : scratch("shimlogs"),
              root("OX_SHIM_TEST_ROOT", scratch.Path().string()),
              module(scratch.Path() / "module"),
              shim(module / c_shimName),
              plugin(module / c_pluginName),
              log(scratch.Path() / "tmp" / "proxy_lib.log")
        {
            CopyFile(OX_SHIM_SEAM_FILE, shim);
            CopyFile(OX_STANDIN_PLUGIN_FILE, plugin);
            // Makes just the folder of the log and not the log itself, so a test can tell from the
            // file's existence whether the shim opened one.
            fs::create_directories(log.parent_path());
            if (marker == Marker::File)
                TestSupport::WriteFile(module / "debug.mode", "");
            if (marker == Marker::Folder)
                fs::create_directory(module / "debug.mode");
        }

        // Puts the module folder's path in place of each "<M>". With the module at /t/module,
        // '<M>:<M>' becomes '/t/module:/t/module'.
        std::string M(const std::string& text) const
        {
            std::string result = text;
            const std::string mark = "<M>";
            // The search goes on behind the inserted path, so inserted text is not searched again.
            for (std::string::size_type at = 0; (at = result.find(mark, at)) != std::string::npos; at += module.size())
                result.replace(at, mark.size(), module.string());
            return result;
        }

        // Must stay the first member: the initialisers of the others read its path. It is also
        // destroyed last, after root has put the environment variable back.
        TestSupport::ScratchDir scratch;
        EnvScope root;
        fs::path module;
        fs::path shim;
        fs::path plugin;
        fs::path log;
    };

    // The existence of "debug.mode" switches the log on, whatever its kind: a folder of that name
    // works as well as a file.
    TEST(ShimLog, DebugModeTable)
    {
        struct ModeCase
        {
            const char* what;
            ShimLogFolder::Marker marker;
            bool logged;
        };
        for (const ModeCase& c : {ModeCase{"no marker", ShimLogFolder::Marker::None, false},
                                  ModeCase{"marker file", ShimLogFolder::Marker::File, true},
                                  ModeCase{"marker folder", ShimLogFolder::Marker::Folder, true}})
        {
            SCOPED_TRACE(c.what);
            ShimLogFolder folder(c.marker);
            EnvScope path("LD_LIBRARY_PATH", std::string("/a"));
            // Throws away earlier records, so that those taken below stem from this load, call and
            // unload alone.
            TakeSyslog();
            {
                // The inner block unloads the shim before the log is read, because the last two
                // expected lines, "LocalVars dtor" and the dlclose of the plug-in, are written at
                // unload.
                LoadedShim shim(folder.shim);
                EXPECT_EQ(shim.Entry(), 1);
            }
            const auto records = TakeSyslog();
            if (!c.logged)
            {
                EXPECT_FALSE(fs::exists(folder.log));
                EXPECT_TRUE(records.empty());
                continue;
            }
            // The module folder is appended behind the value that was there: '/a' becomes
            // '/a:<M>', and it is set before the plug-in is loaded.
            EXPECT_EQ(LogMessages(folder.log),
                      (std::vector<std::string>{folder.M("FlowHandler isThinOS 'false', the module dir path '<M>'"),
                                                "GetEnvVar 'LD_LIBRARY_PATH' : '/a'",
                                                folder.M("AppendPathsSeparatedByColons '/a:<M>'"),
                                                folder.M("SetEnvVar 'LD_LIBRARY_PATH' : '/a:<M>'"),
                                                "Current lib name: libvchbridge.ld.so",
                                                folder.M("SoLoader success '<M>/libvchbridge.so'"),
                                                "Sequential call",
                                                "LocalVars dtor",
                                                folder.M("SoLoader dlclose '<M>/libvchbridge.so'")}));
            // Opening the log is the one thing told to the system log in a successful run.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].priority, LOG_INFO);
            EXPECT_EQ(records[0].text, "Logger opened file: '" + folder.log.string() + "'");
        }
    }

    // The marker is looked up at load. One written between the load and the first call comes too
    // late, and the call works without a log.
    TEST(ShimLog, AMarkerMadeAfterLoadingChangesNothing)
    {
        ShimLogFolder folder(ShimLogFolder::Marker::None);
        LoadedShim shim(folder.shim);
        TestSupport::WriteFile(folder.module / "debug.mode", "");
        EXPECT_EQ(shim.Entry(), 1);
        shim.Unload();
        EXPECT_FALSE(fs::exists(folder.log));
    }

    // A repeated call opens the plug-in again before it lets the earlier handle go.
    TEST(ShimLog, RepeatedAndFailedCalls)
    {
        ShimLogFolder folder;
        // Set but empty, which differs from unset: the shim logs the empty value it read. The
        // module folder is then added without a leading colon.
        EnvScope path("LD_LIBRARY_PATH", std::string(""));
        LoadedShim shim(folder.shim);
        EXPECT_EQ(shim.Entry(), 1);
        EXPECT_EQ(shim.EntryEx(), 1);
        // The plug-in is still loaded from the second call, but the shim checks the path on disk
        // each time, so the third call returns 0.
        fs::remove(folder.plugin);
        TakeSyslog();
        EXPECT_EQ(shim.Entry(), 0);
        EXPECT_EQ(SyslogTexts(LOG_WARNING),
                  std::vector<std::string>{folder.M("ProxyLib err 'LoadModule path doesn't exist '<M>/libvchbridge.so''")});
        // Each call appends the module folder again, without a check for duplicates: one, two,
        // then three times. The failing call has already changed the variable when it finds the
        // plug-in missing. The shim is still loaded here, so the lines of the unload are absent.
        EXPECT_EQ(LogMessages(folder.log),
                  (std::vector<std::string>{folder.M("FlowHandler isThinOS 'false', the module dir path '<M>'"),
                                            "GetEnvVar 'LD_LIBRARY_PATH' : ''",
                                            folder.M("AppendPathsSeparatedByColons '<M>'"),
                                            folder.M("SetEnvVar 'LD_LIBRARY_PATH' : '<M>'"),
                                            "Current lib name: libvchbridge.ld.so",
                                            folder.M("SoLoader success '<M>/libvchbridge.so'"),
                                            "Sequential call",
                                            folder.M("GetEnvVar 'LD_LIBRARY_PATH' : '<M>'"),
                                            folder.M("AppendPathsSeparatedByColons '<M>:<M>'"),
                                            folder.M("SetEnvVar 'LD_LIBRARY_PATH' : '<M>:<M>'"),
                                            "Current lib name: libvchbridge.ld.so",
                                            folder.M("SoLoader success '<M>/libvchbridge.so'"),
                                            folder.M("SoLoader dlclose '<M>/libvchbridge.so'"),
                                            "Sequential call ex",
                                            folder.M("GetEnvVar 'LD_LIBRARY_PATH' : '<M>:<M>'"),
                                            folder.M("AppendPathsSeparatedByColons '<M>:<M>:<M>'"),
                                            folder.M("SetEnvVar 'LD_LIBRARY_PATH' : '<M>:<M>:<M>'"),
                                            "Current lib name: libvchbridge.ld.so",
                                            folder.M("Failed: LoadModule path doesn't exist '<M>/libvchbridge.so'")}));
    }

    // Looks for the path among the link targets in /proc/self/fd, which has one link for each open
    // descriptor. The path must be spelt as the kernel reports it, absolute and resolved.
    // closeOnExec is written only when true is returned.
    bool HasOpenDescriptor(const fs::path& path, bool* closeOnExec)
    {
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        {
            // With an error code, a link that can't be read yields an empty path and is passed
            // over instead of throwing.
            boost::system::error_code ec;
            if (fs::read_symlink(entry.path(), ec) != path)
                continue;
            // The link's name is the descriptor's number: /proc/self/fd/7 stands for 7.
            const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            *closeOnExec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
            return true;
        }
        return false;
    }

    // The log is created (or emptied) at every load, private to the user, not inherited by children,
    // and closed at unload.
    TEST(ShimLog, FileIsPrivateCloseOnExecAndEmptiedAtLoad)
    {
        // The old content and the wider mode 0644 are there so that the load has something to
        // empty and to tighten.
        ShimLogFolder folder;
        TestSupport::WriteFile(folder.log, "line of an earlier run\n");
        ::chmod(folder.log.c_str(), 0644);
        LoadedShim shim(folder.shim);
        struct stat info{};
        ASSERT_EQ(::stat(folder.log.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        bool closeOnExec = false;
        ASSERT_TRUE(HasOpenDescriptor(folder.log, &closeOnExec));
        EXPECT_TRUE(closeOnExec);
        // No entry point has been called yet, so this one line was written by the load itself.
        EXPECT_EQ(LogMessages(folder.log),
                  std::vector<std::string>{folder.M("FlowHandler isThinOS 'false', the module dir path '<M>'")});
        shim.Unload();
        EXPECT_FALSE(HasOpenDescriptor(folder.log, &closeOnExec));
        TakeSyslog();
    }

    // A link planted at the log's place by someone else is not followed: the file it names stays as
    // it was, and the shim works on without its log.
    TEST(ShimLog, PlantedLinkIsNotFollowed)
    {
        ShimLogFolder folder;
        const fs::path victim = folder.scratch.Path() / "victim";
        TestSupport::WriteFile(victim, "precious\n");
        fs::create_symlink(victim, folder.log);
        TakeSyslog();
        {
            LoadedShim shim(folder.shim);
            EXPECT_EQ(shim.Entry(), 1);
            // The second call shows that a failed write is reported once and not for each line or
            // call: two warnings are expected in all, one for the open and one for the write.
            EXPECT_EQ(shim.Entry(), 1);
        }
        EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"precious"});
        // The link must still be there as well; the shim may not replace it with a file of its
        // own.
        EXPECT_TRUE(fs::is_symlink(folder.log));
        EXPECT_EQ(SyslogTexts(LOG_WARNING),
                  (std::vector<std::string>{"Logger cannot open file: '" + folder.log.string() + "'",
                                            "Logger cannot write to file " + folder.log.string()}));
        // The shim is unloaded by now, yet ReadStandIn finds the plug-in without loading it, so
        // the plug-in has stayed in the process with its count of both calls.
        EXPECT_EQ(ReadStandIn(folder.plugin).calls, 2);
    }
}  // namespace
