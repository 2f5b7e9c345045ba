// The built shim, loaded as the client loads it: the search path it prepares, the plug-in it finds
// beside itself, the forwarded entries, its failures, its unload, and what the file exports.

#include <elf.h>
#include <syslog.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ShimTestSupport.h"
#include "TestSupport/ScratchDir.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using namespace ProxyLibTests;

    // A module folder with the production shim and, unless told otherwise, the stand-in plug-in.
    struct ShimLoadFolder
    {
        explicit ShimLoadFolder(const char* pluginFile = OX_STANDIN_PLUGIN_FILE, const std::string& shimName = c_shimName)
            : scratch("shimload"), module(scratch.Path() / "module"), shim(module / shimName), plugin(module / c_pluginName)
        {
            CopyFile(OX_SHIM_FILE, shim);
            if (pluginFile != nullptr)
                CopyFile(pluginFile, plugin);
        }

        TestSupport::ScratchDir scratch;
        fs::path module;
        fs::path shim;
        fs::path plugin;
    };

    struct LibraryPathCase
    {
        std::optional<std::string> before;
        std::string afterFirst;   // <M> stands for the module folder
        std::string afterSecond;
    };

    // The text with each "<M>" replaced by the module folder.
    std::string WithModule(std::string text, const fs::path& module)
    {
        const std::string mark = "<M>";
        for (std::string::size_type at = 0; (at = text.find(mark, at)) != std::string::npos; at += module.size())
            text.replace(at, mark.size(), module.string());
        return text;
    }

    TEST(ShimLoad, LibraryPathTable)
    {
        const std::vector<LibraryPathCase> cases = {
            {std::nullopt, "<M>", "<M>:<M>"},
            {std::string(""), "<M>", "<M>:<M>"},
            {std::string("/a"), "/a:<M>", "/a:<M>:<M>"},
            {std::string("/a:"), "/a:<M>:", "/a:<M>:<M>:"},
            {std::string("/a:/b"), "/a:/b:<M>", "/a:/b:<M>:<M>"},
            {std::string("/a::/b"), "/a::/b:<M>", "/a::/b:<M>:<M>"},
        };
        for (const LibraryPathCase& c : cases)
        {
            SCOPED_TRACE("before: " + c.before.value_or("(unset)"));
            ShimLoadFolder folder;
            EnvScope path("LD_LIBRARY_PATH", c.before);
            LoadedShim shim(folder.shim);
            ASSERT_EQ(shim.Entry(), 1);
            EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), WithModule(c.afterFirst, folder.module));
            // The plug-in's entry already sees the extended path.
            EXPECT_EQ(ReadStandIn(folder.plugin).libraryPath, WithModule(c.afterFirst, folder.module));
            ASSERT_EQ(shim.EntryEx(), 1);
            EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), WithModule(c.afterSecond, folder.module));
        }
    }

    TEST(ShimLoad, ForwardsEachEntryWithTheCallersArgumentsAndResult)
    {
        ShimLoadFolder folder;
        EnvScope result("OX_STANDIN_RESULT", std::string("7"));
        LoadedShim shim(folder.shim);

        char table[40];
        EXPECT_EQ(shim.Entry(table), 7);
        StandInRecord record = ReadStandIn(folder.plugin);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.exCalls, 0);
        EXPECT_EQ(record.entryPoints, table);

        char tableEx[48];
        int handle = 0;
        EXPECT_EQ(shim.EntryEx(tableEx, &handle), 7);
        record = ReadStandIn(folder.plugin);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.exCalls, 1);
        EXPECT_EQ(record.entryPoints, tableEx);
        EXPECT_EQ(record.initHandle, &handle);

        // A FALSE of the plug-in is handed back as it is, and is no failure of the shim.
        TakeSyslog();
        EnvScope falseResult("OX_STANDIN_RESULT", std::string("0"));
        EXPECT_EQ(shim.Entry(table), 0);
        EXPECT_EQ(ReadStandIn(folder.plugin).calls, 2);
        EXPECT_TRUE(TakeSyslog().empty());
    }

    // The shim finds the plug-in beside its own file, also when the client loads it through a link
    // that lies in another folder.
    TEST(ShimLoad, FindsThePlugInBesideItsRealFile)
    {
        for (const bool throughLink : {false, true})
        {
            SCOPED_TRACE(throughLink ? "through a link" : "real file");
            ShimLoadFolder folder;
            const fs::path linkFolder = folder.scratch.Path() / "linked";
            fs::create_directories(linkFolder);
            const fs::path link = linkFolder / c_shimName;
            fs::create_symlink(folder.shim, link);
            // A plug-in beside the link must not be taken.
            CopyFile(OX_STANDIN_PLUGIN_FILE, linkFolder / c_pluginName);

            EnvScope path("LD_LIBRARY_PATH", std::nullopt);
            LoadedShim shim(throughLink ? link : folder.shim);
            EXPECT_EQ(shim.Entry(), 1);
            EXPECT_EQ(ReadStandIn(folder.plugin).calls, 1);
            EXPECT_FALSE(ReadStandIn(linkFolder / c_pluginName).loaded);
            EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), folder.module.string());
        }
    }

    TEST(ShimLoad, PlugInNameIsTheShimsNameWithoutItsFirstLd)
    {
        struct NameCase
        {
            const char* shim;
            const char* plugin;
        };
        for (const NameCase& c : {NameCase{"libvchbridge.ld.so", "libvchbridge.so"}, NameCase{"x.ld.ld.so", "x.ld.so"},
                                  NameCase{"libx.ldy.so", "libxy.so"}})
        {
            SCOPED_TRACE(c.shim);
            ShimLoadFolder folder(nullptr, c.shim);
            CopyFile(OX_STANDIN_PLUGIN_FILE, folder.module / c.plugin);
            LoadedShim shim(folder.shim);
            EXPECT_EQ(shim.Entry(), 1);
            EXPECT_EQ(ReadStandIn(folder.module / c.plugin).calls, 1);
        }
    }

    // Every failure is a FALSE for the client and one warning in the system log; the plug-in's
    // entry is not called unless the failure came out of it.
    TEST(ShimLoad, FailuresTable)
    {
        struct FailureCase
        {
            const char* what;
            const char* pluginFile;
            std::string shimName;
            bool ex;
            bool garbagePlugin;
            bool throwing;
            std::string expected;  // <M> stands for the module folder
        };
        const std::vector<FailureCase> cases = {
            {"missing plug-in", nullptr, c_shimName, false, false, false, "LoadModule path doesn't exist '<M>/libvchbridge.so'"},
            {"missing Ex entry", OX_STANDIN_PLUGIN_NO_EX_FILE, c_shimName, true, false, false,
             "operator[] cannot get method 'VChEntryEx' from the library '<M>/libvchbridge.so'"},
            {"plug-in that is no library", nullptr, c_shimName, false, true, false,
             "SoLoader cannot load library by path: '<M>/libvchbridge.so', error: "},
            {"shim name without .ld", OX_STANDIN_PLUGIN_FILE, "vchbridge_shim.so", false, false, false,
             "SoLoader cannot load library by path: '<M>', error: "},
            {"throwing entry", OX_STANDIN_PLUGIN_FILE, c_shimName, false, false, true, "stand-in entry failed"},
        };
        for (const FailureCase& c : cases)
        {
            SCOPED_TRACE(c.what);
            ShimLoadFolder folder(c.pluginFile, c.shimName);
            if (c.garbagePlugin)
                TestSupport::WriteFile(folder.plugin, "not an ELF file\n");
            EnvScope throwing("OX_STANDIN_THROW", c.throwing ? std::optional<std::string>("1") : std::nullopt);
            LoadedShim shim(folder.shim);
            TakeSyslog();
            EXPECT_EQ(c.ex ? shim.EntryEx() : shim.Entry(), 0);
            const auto records = TakeSyslog();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].priority, LOG_WARNING);
            const std::string expected = "ProxyLib err '" + WithModule(c.expected, folder.module);
            EXPECT_EQ(records[0].text.substr(0, expected.size()), expected) << records[0].text;
            EXPECT_EQ(records[0].text.back(), '\'');
            const StandInRecord record = ReadStandIn(folder.plugin);
            EXPECT_EQ(record.calls + record.exCalls, c.throwing ? 1 : 0);
        }
    }

    TEST(ShimLoad, ACallAfterAFailedOneStartsAgain)
    {
        ShimLoadFolder folder(nullptr);
        EnvScope path("LD_LIBRARY_PATH", std::string("/a"));
        LoadedShim shim(folder.shim);
        EXPECT_EQ(shim.Entry(), 0);
        // The search path was extended before the plug-in was looked for, and stays so.
        EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), "/a:" + folder.module.string());

        CopyFile(OX_STANDIN_PLUGIN_FILE, folder.plugin);
        EXPECT_EQ(shim.EntryEx(), 1);
        EXPECT_EQ(ReadStandIn(folder.plugin).exCalls, 1);
        TakeSyslog();
    }

    // The client may unload the shim while the plug-in's threads and callbacks still run: the shim
    // leaves memory, the plug-in stays.
    TEST(ShimLoad, UnloadingTheShimLeavesThePlugInLoaded)
    {
        ShimLoadFolder folder;
        LoadedShim shim(folder.shim);
        ASSERT_EQ(shim.Entry(), 1);
        ASSERT_EQ(shim.EntryEx(), 1);
        ASSERT_TRUE(IsLoaded(folder.shim));
        shim.Unload();
        EXPECT_FALSE(IsLoaded(folder.shim));
        const StandInRecord record = ReadStandIn(folder.plugin);
        EXPECT_TRUE(record.loaded);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.exCalls, 1);
    }

    // The client may call the entries from several threads: the calls are taken one at a time, each
    // extending the search path once and reaching the plug-in once.
    TEST(ShimLoad, ConcurrentCallsAreTakenOneAtATime)
    {
        ShimLoadFolder folder;
        EnvScope path("LD_LIBRARY_PATH", std::string("/a"));
        LoadedShim shim(folder.shim);
        constexpr int c_threads = 4;
        constexpr int c_callsEach = 25;
        std::vector<int> failures(c_threads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back([&shim, &failures, t] {
                for (int i = 0; i < c_callsEach; ++i)
                {
                    if ((i % 2 == 0 ? shim.Entry() : shim.EntryEx()) != 1)
                        ++failures[t];
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(failures, std::vector<int>(c_threads, 0));
        const StandInRecord record = ReadStandIn(folder.plugin);
        EXPECT_EQ(record.calls + record.exCalls, c_threads * c_callsEach);
        std::string expected = "/a";
        for (int i = 0; i < c_threads * c_callsEach; ++i)
            expected += ":" + folder.module.string();
        EXPECT_EQ(GetEnv("LD_LIBRARY_PATH"), expected);
    }

    // What the dynamic section of an ELF file says: its defined exported symbols, its soname and the
    // libraries it needs.
    struct ShimElfFacts
    {
        std::set<std::string> exported;
        std::string soname;
        std::vector<std::string> needed;
    };

    ShimElfFacts ReadElfFacts(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ShimElfFacts facts;
        if (bytes.size() < sizeof(Elf64_Ehdr))
            throw std::runtime_error("short file");
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof(header));
        auto section = [&](std::size_t index) {
            Elf64_Shdr s;
            const std::size_t at = header.e_shoff + index * header.e_shentsize;
            if (at + sizeof(s) > bytes.size())
                throw std::runtime_error("section outside the file");
            std::memcpy(&s, bytes.data() + at, sizeof(s));
            return s;
        };
        auto text = [&](const Elf64_Shdr& table, std::size_t offset) {
            return std::string(bytes.c_str() + table.sh_offset + offset);
        };
        for (std::size_t i = 0; i < header.e_shnum; ++i)
        {
            const Elf64_Shdr s = section(i);
            if (s.sh_type == SHT_DYNSYM)
            {
                const Elf64_Shdr names = section(s.sh_link);
                for (std::size_t at = s.sh_offset; at + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; at += sizeof(Elf64_Sym))
                {
                    Elf64_Sym symbol;
                    std::memcpy(&symbol, bytes.data() + at, sizeof(symbol));
                    const int binding = ELF64_ST_BIND(symbol.st_info);
                    if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK))
                        facts.exported.insert(text(names, symbol.st_name));
                }
            }
            if (s.sh_type == SHT_DYNAMIC)
            {
                const Elf64_Shdr names = section(s.sh_link);
                for (std::size_t at = s.sh_offset; at + sizeof(Elf64_Dyn) <= s.sh_offset + s.sh_size; at += sizeof(Elf64_Dyn))
                {
                    Elf64_Dyn entry;
                    std::memcpy(&entry, bytes.data() + at, sizeof(entry));
                    if (entry.d_tag == DT_SONAME)
                        facts.soname = text(names, entry.d_un.d_val);
                    if (entry.d_tag == DT_NEEDED)
                        facts.needed.push_back(text(names, entry.d_un.d_val));
                }
            }
        }
        return facts;
    }

    TEST(ShimLoad, ExportsItsTwoEntriesOnlyAndNeedsNoModuleOfTheTree)
    {
        const ShimElfFacts facts = ReadElfFacts(OX_SHIM_FILE);
        EXPECT_EQ(fs::path(OX_SHIM_FILE).filename(), c_shimName);
        EXPECT_EQ(facts.exported, (std::set<std::string>{"VirtualChannelEntry", "VirtualChannelEntryEx"}));
        EXPECT_EQ(facts.soname, "libvchbridge.ld.so.1");
        // The system's C and C++ runtime and loader, and the sanitizers' runtimes in their build.
        const std::set<std::string> system = {"libc",     "libm",    "libdl",   "libpthread",     "libstdc++",
                                              "libgcc_s", "libasan", "libubsan", "ld-linux-x86-64"};
        for (const std::string& library : facts.needed)
            EXPECT_EQ(system.count(library.substr(0, library.find(".so."))), 1u) << library;
    }
}  // namespace
