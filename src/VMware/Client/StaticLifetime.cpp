// No static object of the plug-in's own code is ever destroyed.
//
// The plug-in lives in the client's process, whose exit() destroys static objects in the reverse
// order of their construction, interleaved with the exit handlers. A static object of ours made
// after the plug-in's exit handler was registered (a name table built on first use by one of our
// threads, a service id of the network thread, a log tag) would go before that handler has stopped
// the threads that read it, and a thread the client keeps inside its function is never stopped at
// all. So the plug-in is linked with every registration of a static object's destructor routed
// here (--wrap=__cxa_atexit, src/VMware/CMakeLists.txt), whatever code made it (ours, Boost's
// headers, the standard library's templates), and it is dropped: the object lives until the
// process is gone, its memory with it. Passed on to the C++ run-time are the plug-in's own exit
// handlers (Platform::RegisterExitHandler) and the standard streams' initialisers
// (std::ios_base::Init), whose count decides when the streams are flushed for the whole process.

#include <dlfcn.h>

#include <cstring>

#include "Platform/PlatformExit.h"

extern "C"
{
    int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

    __attribute__((visibility("hidden"))) int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso)
    {
        if (Platform::RegisteringExitHandler())
        {
            return __real___cxa_atexit(fn, arg, dso);
        }
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(fn), &info) != 0 && info.dli_sname != nullptr &&
            std::strcmp(info.dli_sname, "_ZNSt8ios_base4InitD1Ev") == 0)
        {
            return __real___cxa_atexit(fn, arg, dso);
        }
        return 0;
    }
}
