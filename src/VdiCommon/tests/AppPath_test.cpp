// The module path of the code that holds the VDI-common layer (here: the test program), the
// argument vector built from it, and the loader look-up below them.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "TestSupport/ScratchDir.h"
#include "VdiCommon/AppPath.h"
#include "VdiCommon/Unx/DynamicLibraryPath.h"

namespace AppPathTests
{
    namespace fs = boost::filesystem;
    using VdiCommon::AppPath;

    // Resolves the link in /proc to the real file, which gives the tests an expected path that
    // does not come from the code under test.
    std::string ThisProgram()
    {
        return fs::canonical("/proc/self/exe").string();
    }

    TEST(AppPath, FirstCallsFromTwoThreadsShareOneCanonicalPath)
    {
        std::atomic<int> ready{0};
        const std::string* seen[2] = {nullptr, nullptr};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
        {
            threads.emplace_back([&, i]() {
                ++ready;
                // Both threads spin until the other has arrived, so that their first calls overlap
                // as closely as possible. Started one after the other, the first might be finished
                // before the second begins.
                while (ready.load() < 2)
                {
                }
                // Each thread writes only its own slot, and the slots are read after the joins, so
                // they need no lock.
                seen[i] = &AppPath::GetModulePath();
            });
        }
        for (std::thread& t : threads)
        {
            t.join();
        }
        ASSERT_NE(nullptr, seen[0]);
        // Compares addresses, not text: two equal strings built separately would fail here.
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[0], &AppPath::GetModulePath());
        EXPECT_EQ(ThisProgram(), AppPath::GetModulePath());
    }

    TEST(AppPath, TheArgumentVectorHoldsTheModulePathAndItsEndMark)
    {
        EXPECT_EQ(1, AppPath::GetArgc());
        char** argv = AppPath::GetArgv();
        ASSERT_NE(nullptr, argv);
        // Both sides are character pointers, which EXPECT_EQ compares by address, so argv[0] has
        // to be the module path's own buffer and not a copy.
        EXPECT_EQ(AppPath::GetModulePath().c_str(), argv[0]);
        EXPECT_EQ(nullptr, argv[1]);
        EXPECT_EQ(argv, AppPath::GetArgv());
        EXPECT_EQ(argv[0], AppPath::GetArgv()[0]);
    }

    TEST(AppPath, LoaderPathsAreMadeCanonicalOrKeptWhenThatFails)
    {
        const TestSupport::ScratchDir dir("apppath");
        fs::create_directories(dir.Path() / "lib" / "real");
        const fs::path real = dir.Path() / "lib" / "real" / "libplug.so";
        // The temporary stream closes the file at the end of the statement, so the file exists
        // before anything resolves it.
        std::ofstream(real.string()) << "x";
        fs::create_symlink(real, dir.Path() / "lib" / "link.so");

        EXPECT_EQ(real.string(), AppPath::CanonicalModulePath((dir.Path() / "lib" / "link.so").string()));
        // "lib/./real/../link.so" reduces to "lib/link.so", and the link then leads to
        // "lib/real/libplug.so".
        EXPECT_EQ(real.string(), AppPath::CanonicalModulePath((dir.Path() / "lib" / "." / "real" / ".." / "link.so").string()));
        {
            // Relative paths are resolved against the current directory, so these two need it to
            // be the scratch directory.
            const TestSupport::CurrentDirScope cwd(dir.Path());
            EXPECT_EQ(real.string(), AppPath::CanonicalModulePath("lib/real/libplug.so"));
            EXPECT_EQ(real.string(), AppPath::CanonicalModulePath("./lib/link.so"));
        }
        const std::string missing = (dir.Path() / "lib" / "gone.so").string();
        EXPECT_EQ(missing, AppPath::CanonicalModulePath(missing));
        // A relative path that cannot be resolved comes back as given and is not made absolute.
        EXPECT_EQ("relative/gone.so", AppPath::CanonicalModulePath("relative/gone.so"));
    }

    TEST(DynamicLibraryPath, NamesTheModuleThatHoldsTheAddress)
    {
        // A shared library: the path it was loaded by.
        const fs::path zlib = VdiCommon::Unx::GetDynamicLibraryPath(reinterpret_cast<const void*>(&zlibVersion));
        // Position 0 means the file name starts with "libz.so", so a version suffix such as in
        // "libz.so.1" is accepted.
        EXPECT_EQ(0u, zlib.filename().string().find("libz.so")) << zlib;
        EXPECT_TRUE(fs::exists(zlib)) << zlib;

        // Null: the module of the function itself, this program.
        const std::string self = VdiCommon::Unx::GetDynamicLibraryPath(nullptr);
        ASSERT_FALSE(self.empty());
        // The loader may name the program by the path it was started with, so the result is made
        // canonical before the comparison.
        EXPECT_EQ(ThisProgram(), fs::canonical(self).string());

        // No module holds the stack.
        int local = 0;
        EXPECT_EQ("", VdiCommon::Unx::GetDynamicLibraryPath(&local));
    }
}  // namespace AppPathTests
