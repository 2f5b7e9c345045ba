#pragma once

// Named entries: the jobs a process of this system can run. A module registers each of its
// entries with one static object:
//     namespace { Utils::AppEntryItem g_entry("LogDecr", &LogDecrEntry, true); }
// The registration reaches the registry when the deferred initialisers run (priority 0); the
// start-up then calls AppEntryRun once on the main thread. The registry is written only by the
// deferred initialisers and read without locks afterwards.
//
// A static object in a static library is dropped by the linker unless something references its
// object file: programs link the modules whole.

#include <string>

#include <boost/function.hpp>

#include "Utils/ArgStringList.h"

namespace Utils
{
    // The switch that, in debug mode, selects another entry: "/entry <name> <entry's arguments>".
    extern const char* const c_entrySwitch;

    class AppEntryItem
    {
    public:
        using RunFn = boost::function<int(const ArgStringList&)>;

        // Schedules the registration of the entry (name, handler, needs-console flag). A name
        // registered twice ends the process at start-up: "Duplicate AppEntry item: <name>".
        AppEntryItem(const std::string& name, const RunFn& fn, bool console);
    };

    // Runs the entry `name` with the program's own arguments (Utils::ExeName) less the program
    // path; in debug mode "/entry <other name>" in front selects another entry and is taken off the
    // list. An empty name runs "entry_help". An unknown name prints "AppEntry: can't found item
    // <name>" and the list of entries on standard output and returns -1. An exception escaping
    // the handler halts the process. Main thread.
    int AppEntryRun(const std::string& name, bool debug);

    namespace detail
    {
        // AppEntryRun on an argument list without the program path.
        int AppEntryDispatch(ArgStringList args, std::string name, bool debug);
        // Adds an entry to the registry at once (what a registration does during start-up).
        void AppEntryAdd(const std::string& name, const AppEntryItem::RunFn& fn, bool console);
        // The hook called where the console window is hidden (an entry without console run outside
        // debug mode); Platform::HideConsolWindow unless replaced. Set before dispatching.
        extern void (*g_hideConsoleHook)();
    }  // namespace detail
}  // namespace Utils
