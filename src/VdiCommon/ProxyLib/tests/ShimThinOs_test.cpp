// The Dell ThinOS branches of the shim, through its test build: the "/compat/linux" layer lies in
// the test's scratch folder, with stand-ins for the C++ runtime libraries in a "lib" folder.

#include <syslog.h>

#include <set>

#include <gtest/gtest.h>

#include "ShimTestSupport.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using namespace ProxyLibTests;

    // <root>/compat/linux stands for the ThinOS layer; the module folder lies seven levels below its
    // layer folder, in folders none of which is named "lib".
    struct ThinOsFolder
    {
        // The module folder lies under <root>/<moduleLayer>; the layer the shim knows is always
        // <root>/compat/linux.
        explicit ThinOsFolder(const std::string& moduleLayer = "compat/linux")
            : scratch("shimthin"),
              root("OX_SHIM_TEST_ROOT", scratch.Path().string()),
              layer(scratch.Path() / "compat" / "linux"),
              module(scratch.Path() / moduleLayer / "opt" / "a" / "b" / "c" / "d" / "e" / "vdp"),
              shim(module / c_shimName),
              plugin(module / c_pluginName),
              log(layer / "var" / "volatile" / "log" / "diravaraze" / "proxy_lib.log")
        {
            // CopyFile makes the missing parent folders, so the module folder comes into being
            // here. The "lib" and log folders do not; MakeLib and DebugMode make them for the
            // tests that need them.
            CopyFile(OX_SHIM_SEAM_FILE, shim);
            CopyFile(OX_STANDIN_PLUGIN_FILE, plugin);
        }

        // The "lib" folder `levels` folders above the module folder.
        fs::path LibAt(int levels) const
        {
            // Level 0 is vdp/lib inside the module folder itself, level 1 is e/lib, level 5 is
            // a/lib and level 6 is opt/lib.
            fs::path folder = module;
            for (int i = 0; i < levels; ++i)
                folder = folder.parent_path();
            return folder / "lib";
        }

        fs::path MakeLib(int levels, bool withLibcxx = true) const
        {
            const fs::path lib = LibAt(levels);
            CopyFile(OX_STANDIN_RUNTIME_FILE, lib / "libc++abi.so.1.0");
            if (withLibcxx)
                CopyFile(OX_STANDIN_RUNTIME_FILE, lib / "libc++.so.1.0");
            return lib;
        }

        // Call this before the shim is loaded, since the marker is read at load. The log's folder
        // is made here too, so that the log can be opened in it.
        void DebugMode() const
        {
            TestSupport::WriteFile(module / "debug.mode", "");
            fs::create_directories(log.parent_path());
        }

        // Replaces "<M>" with the module folder and "<L>" with lib. An empty lib just removes the
        // "<L>" marks; the loop still ends, because each round takes one mark out of the text.
        std::string Fill(const std::string& text, const fs::path& lib = {}) const
        {
            std::string result = text;
            for (const auto& [mark, value] : {std::make_pair(std::string("<M>"), module.string()),
                                              std::make_pair(std::string("<L>"), lib.string())})
            {
                for (std::string::size_type at = 0; (at = result.find(mark, at)) != std::string::npos; at += value.size())
                    result.replace(at, mark.size(), value);
            }
            return result;
        }

        // Must stay the first member, as root and all the paths are built from it.
        TestSupport::ScratchDir scratch;
        EnvScope root;
        fs::path layer;
        fs::path module;
        fs::path shim;
        fs::path plugin;
        fs::path log;
    };

    // The nearest "lib" folder at zero to five levels above the module folder is taken.
    TEST(ShimThinOs, LibFolderTable)
    {
        // The levels that get a "lib" folder, and the one the shim should choose.
        struct LibCase
        {
            std::set<int> present;
            int expected;  // -1: none found, the call fails
        };
        // Where two folders are present the lower level wins: {0, 2} gives 0 and {1, 4} gives 1.
        // Level 5 is the last one searched, so a folder at level 6 alone counts as none.
        for (const LibCase& c : {LibCase{{0, 2}, 0}, LibCase{{1, 4}, 1}, LibCase{{3}, 3}, LibCase{{5}, 5},
                                 LibCase{{6}, -1}, LibCase{{}, -1}})
        {
            SCOPED_TRACE("expected level " + std::to_string(c.expected));
            ThinOsFolder folder;
            for (int level : c.present)
                folder.MakeLib(level);
            EnvScope path("LD_LIBRARY_PATH", std::nullopt);
            LoadedShim shim(folder.shim);
            TakeSyslog();
            if (c.expected < 0)
            {
                EXPECT_EQ(shim.Entry(), 0);
                // With no folder found, the path in the message is empty, hence the three quotes
                // in a row.
                EXPECT_EQ(SyslogTexts(LOG_WARNING), std::vector<std::string>{"ProxyLib err 'AdditionalPaths path doesn't exist '''"});
                // The search fails before the environment is touched, so the variable stays unset
                // instead of getting the module folder alone.
                EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), std::nullopt);
                EXPECT_FALSE(ReadStandIn(folder.plugin).loaded);
                continue;
            }
            const fs::path lib = folder.LibAt(c.expected);
            EXPECT_EQ(shim.Entry(), 1);
            // Without the debug marker a successful call leaves nothing in the system log.
            EXPECT_TRUE(TakeSyslog().empty());
            EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), folder.Fill("<M>:<L>", lib));
            EXPECT_TRUE(IsLoaded(lib / "libc++abi.so.1.0"));
            EXPECT_TRUE(IsLoaded(lib / "libc++.so.1.0"));
            // Each case copies the plug-in into its own folder, so the count starts from zero and
            // one call gives 1.
            EXPECT_EQ(ReadStandIn(folder.plugin).calls, 1);
        }
    }

    TEST(ShimThinOs, LibraryPathTable)
    {
        struct PathCase
        {
            std::optional<std::string> before;
            std::string after;
        };
        // Unset and empty give the same result, without a leading colon. For "/a:" the new folders
        // go before the empty last element, which the loader reads as the current folder, so that
        // it keeps the lowest rank: "/a:<M>:<L>:".
        for (const PathCase& c : {PathCase{std::nullopt, "<M>:<L>"}, PathCase{std::string(""), "<M>:<L>"},
                                  PathCase{std::string("/a"), "/a:<M>:<L>"}, PathCase{std::string("/a:"), "/a:<M>:<L>:"}})
        {
            SCOPED_TRACE("before: " + c.before.value_or("(unset)"));
            ThinOsFolder folder;
            const fs::path lib = folder.MakeLib(2);
            EnvScope path("LD_LIBRARY_PATH", c.before);
            LoadedShim shim(folder.shim);
            // This table goes through the Ex entry point while the folder table uses the plain
            // one, so both are seen to prepare the path.
            EXPECT_EQ(shim.EntryEx(), 1);
            EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), folder.Fill(c.after, lib));
            // The plug-in's own record shows that the variable was already changed when the
            // plug-in read it.
            EXPECT_EQ(ReadStandIn(folder.plugin).libraryPath, folder.Fill(c.after, lib));
        }
    }

    // The runtime libraries are loaded before the plug-in and released after it; the log lies in
    // the ThinOS log folder.
    TEST(ShimThinOs, LogShowsTheLoadAndReleaseOrder)
    {
        ThinOsFolder folder;
        folder.DebugMode();
        const fs::path lib = folder.MakeLib(0);
        // A second folder farther up. Its libraries must not turn up in the log, because the one
        // at level 0 is nearer.
        folder.MakeLib(3);
        EnvScope path("LD_LIBRARY_PATH", std::nullopt);
        {
            LoadedShim shim(folder.shim);
            EXPECT_EQ(shim.Entry(), 1);
        }
        EXPECT_FALSE(fs::exists(folder.scratch.Path() / "tmp" / "proxy_lib.log"));
        // The plug-in needs its runtime for as long as it stays, which is to the end of the process.
        EXPECT_TRUE(IsLoaded(lib / "libc++abi.so.1.0"));
        // IsLoaded asks with RTLD_NOLOAD and so cannot load the library itself. The libraries are
        // still there although the shim has logged a dlclose for each.
        EXPECT_TRUE(IsLoaded(lib / "libc++.so.1.0"));
        EXPECT_TRUE(ReadStandIn(folder.plugin).loaded);
        // The releases run in the reverse order of the loads: plug-in, libc++, libc++abi. There is
        // no GetEnvVar line, because the variable was unset.
        const std::vector<std::string> expected = {
            "FlowHandler isThinOS 'true', the module dir path '<M>'",
            "AppendPathsSeparatedByColons '<M>:<L>'",
            "SetEnvVar 'LD_LIBRARY_PATH' : '<M>:<L>'",
            "SoLoader success '<L>/libc++abi.so.1.0'",
            "SoLoader success '<L>/libc++.so.1.0'",
            "Current lib name: libvchbridge.ld.so",
            "SoLoader success '<M>/libvchbridge.so'",
            "Sequential call",
            "LocalVars dtor",
            "SoLoader dlclose '<M>/libvchbridge.so'",
            "SoLoader dlclose '<L>/libc++.so.1.0'",
            "SoLoader dlclose '<L>/libc++abi.so.1.0'",
        };
        std::vector<std::string> filled;
        for (const std::string& line : expected)
            filled.push_back(folder.Fill(line, lib));
        EXPECT_EQ(LogMessages(folder.log), filled);
        TakeSyslog();
    }

    TEST(ShimThinOs, MissingRuntimeLibraryFailsBeforeThePlugIn)
    {
        ThinOsFolder folder;
        // The folder is found by its own existence and not by its content, so the search stops
        // here and the call fails at the missing library, before the plug-in's turn.
        const fs::path lib = folder.MakeLib(1, false);
        LoadedShim shim(folder.shim);
        TakeSyslog();
        EXPECT_EQ(shim.Entry(), 0);
        EXPECT_EQ(SyslogTexts(LOG_WARNING),
                  std::vector<std::string>{folder.Fill("ProxyLib err 'SoLoader so path doesn't exists: '<L>/libc++.so.1.0''", lib)});
        EXPECT_FALSE(ReadStandIn(folder.plugin).loaded);
    }

    // Only the start of the shim's resolved path counts: a layer folder whose name merely begins
    // with the layer's name counts too, one that is shorter does not.
    TEST(ShimThinOs, LayerIsRecognisedByThePathPrefix)
    {
        // The layer folder the module is put under, and whether the shim should take it for
        // ThinOS.
        struct PrefixCase
        {
            const char* layer;
            bool thinOs;
        };
        // "compat/linuxfoo" starts with the known layer's path and counts. "compat/linu" is one
        // letter short, and "other/compat/linux" holds the name but not at the start.
        for (const PrefixCase& c : {PrefixCase{"compat/linux", true}, PrefixCase{"compat/linuxfoo", true},
                                    PrefixCase{"compat/linu", false}, PrefixCase{"other/compat/linux", false}})
        {
            SCOPED_TRACE(c.layer);
            ThinOsFolder folder(c.layer);
            folder.DebugMode();
            const fs::path plainLog = folder.scratch.Path() / "tmp" / "proxy_lib.log";
            // Both log folders exist in each case, so the file that appears shows which place the
            // shim chose, not which one was possible.
            fs::create_directories(plainLog.parent_path());
            // The runtime libraries are put beside the module in the plain cases too. That they
            // are not loaded there then shows that the shim ignored them, not that they were
            // missing.
            const fs::path lib = folder.MakeLib(0);
            EnvScope path("LD_LIBRARY_PATH", std::nullopt);
            {
                LoadedShim shim(folder.shim);
                EXPECT_EQ(shim.Entry(), 1);
            }
            const fs::path log = c.thinOs ? folder.log : plainLog;
            EXPECT_FALSE(fs::exists(c.thinOs ? plainLog : folder.log));
            const std::vector<std::string> lines = LogMessages(log);
            // Stops the test here when lines are missing, as the checks below read the first two
            // by index.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0], folder.Fill(std::string("FlowHandler isThinOS '") + (c.thinOs ? "true" : "false") +
                                            "', the module dir path '<M>'"));
            // The second line is already the append, because nothing is logged for reading an
            // unset variable.
            EXPECT_EQ(lines[1], folder.Fill(c.thinOs ? "AppendPathsSeparatedByColons '<M>:<L>'"
                                                     : "AppendPathsSeparatedByColons '<M>'",
                                            lib));
            EXPECT_EQ(IsLoaded(lib / "libc++abi.so.1.0"), c.thinOs);
            TakeSyslog();
        }
    }
}  // namespace
