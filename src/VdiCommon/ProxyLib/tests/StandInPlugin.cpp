// A stand-in for the virtual-channel plug-in, which the shim tests put beside the shim. It records
// each call of its entries (count, arguments, LD_LIBRARY_PATH at the call) for the test to read
// through the Ox... functions below. Its entries return the number in OX_STANDIN_RESULT (1 when
// unset) and throw when OX_STANDIN_THROW is set.

#include <cstdlib>
#include <stdexcept>
#include <string>

#define OX_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
    int g_calls = 0;
    int g_exCalls = 0;
    void* g_entryPoints = nullptr;
    void* g_initHandle = nullptr;
    std::string g_libraryPath;
    bool g_libraryPathSet = false;

    int Answer(void* entryPoints, void* initHandle)
    {
        g_entryPoints = entryPoints;
        g_initHandle = initHandle;
        const char* path = std::getenv("LD_LIBRARY_PATH");
        g_libraryPathSet = path != nullptr;
        g_libraryPath = path != nullptr ? path : "";
        if (std::getenv("OX_STANDIN_THROW") != nullptr)
            throw std::runtime_error("stand-in entry failed");
        const char* result = std::getenv("OX_STANDIN_RESULT");
        return result != nullptr ? std::atoi(result) : 1;
    }
}  // namespace

OX_STANDIN_EXPORT int VChEntry(void* entryPoints)
{
    ++g_calls;
    return Answer(entryPoints, nullptr);
}

#ifndef OX_STANDIN_WITHOUT_EX
OX_STANDIN_EXPORT int VChEntryEx(void* entryPoints, void* initHandle)
{
    ++g_exCalls;
    return Answer(entryPoints, initHandle);
}
#endif

OX_STANDIN_EXPORT int OxStandInCalls()
{
    return g_calls;
}

OX_STANDIN_EXPORT int OxStandInExCalls()
{
    return g_exCalls;
}

OX_STANDIN_EXPORT void* OxStandInEntryPoints()
{
    return g_entryPoints;
}

OX_STANDIN_EXPORT void* OxStandInInitHandle()
{
    return g_initHandle;
}

// LD_LIBRARY_PATH at the last call, or null when it was unset.
OX_STANDIN_EXPORT const char* OxStandInLibraryPath()
{
    return g_libraryPathSet ? g_libraryPath.c_str() : nullptr;
}
