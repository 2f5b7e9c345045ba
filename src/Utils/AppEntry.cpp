/*
 * Keeps a map from entry names to handlers and runs one of them per dispatch. Static AppEntryItem
 * objects only queue their registration with DelayInitHost, and the map is filled when those
 * initialisers run, so dispatching earlier finds no entries. AppEntryRun takes the process
 * arguments, drops the program path and passes the rest to the single registry object, which picks
 * the entry, hides the console if needed and returns the handler's result.
 */
#include "Utils/AppEntry.h"

#include <iostream>
#include <map>

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>

#include "Platform/PlatformDesktop.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

namespace Utils
{
    const char* const c_entrySwitch = "/entry";

    namespace
    {
        const std::string c_helpItem = "entry_help";

        struct AppEntryInfo
        {
            AppEntryItem::RunFn fn;
            bool console;
        };

        class AppEntry
        {
        public:
            void AddItem(const std::string& name, const AppEntryItem::RunFn& fn, bool console)
            {
                // emplace leaves an existing entry untouched and reports false, which is how a
                // duplicate name is detected.
                const bool inserted = m_items.emplace(name, AppEntryInfo{fn, console}).second;
                RUV_ASSERT_MSG(inserted, "Duplicate AppEntry item: " + name);
            }

            int Run(ArgStringList args, std::string name, bool debug)
            {
                // Both the switch and a name must be present: in debug mode {"/entry", "LogDecr",
                // "a"} runs LogDecr with {"a"}, while a lone "/entry" stays in the list and the
                // caller's name is kept.
                if (args.size() >= 2 && args[0] == c_entrySwitch && debug)
                {
                    name = args[1];
                    args.pop_front();
                    args.pop_front();
                }
                if (name.empty())
                {
                    name = c_helpItem;
                }
                const auto it = m_items.find(name);
                if (it == m_items.end())
                {
                    Log("AppEntry: can't found item " + name);
                    LogAllItems();
                    return -1;
                }
                if (!debug && !it->second.console)
                {
                    detail::g_hideConsoleHook();
                }
                const AppEntryItem::RunFn fn = it->second.fn;
                int result = 0;
                RUV::TryCatchUnexpected([&]() { result = fn(args); }, RUV::TryCatchAlways,
                                        L"Utils::AppEntry::Run");
                return result;
            }

            int ListHelp(const ArgStringList&)
            {
                Log((boost::format("Use: application.exe %1% <item name> [item params]") % c_entrySwitch).str());
                LogAllItems();
                return 0;
            }

        private:
            static void Log(const std::string& text)
            {
                std::cout << text << std::endl;
            }

            void LogAllItems() const
            {
                Log("");
                Log("Registered items:");
                // The map is ordered by name, so the listing does not depend on registration
                // order.
                for (const auto& item : m_items)
                {
                    Log("    " + item.first);
                }
            }

            std::map<std::string, AppEntryInfo> m_items;
        };

        AppEntry g_appEntry;

        // Must stay below c_helpItem and g_appEntry: statics in one source file are constructed in
        // order of definition, and this one copies the name.
        AppEntryItem g_helpEntry(c_helpItem, boost::bind(&AppEntry::ListHelp, &g_appEntry, boost::placeholders::_1),
                                 true);
    }  // namespace

    namespace detail
    {
        void (*g_hideConsoleHook)() = &Platform::HideConsolWindow;

        int AppEntryDispatch(ArgStringList args, std::string name, bool debug)
        {
            return g_appEntry.Run(std::move(args), std::move(name), debug);
        }

        void AppEntryAdd(const std::string& name, const AppEntryItem::RunFn& fn, bool console)
        {
            g_appEntry.AddItem(name, fn, console);
        }
    }  // namespace detail

    AppEntryItem::AppEntryItem(const std::string& name, const RunFn& fn, bool console)
    {
        // The lambda captures copies because the constructor's arguments may be gone when it runs.
        DelayInitHost::Inst().Register([name, fn, console]() { g_appEntry.AddItem(name, fn, console); }, 0);
    }

    int AppEntryRun(const std::string& name, bool debug)
    {
        const ExeName::CmdLine& line = ExeName::Instance().main;
        ArgStringList args(line.argc, line.argv);
        // An empty argument list has no program path to remove.
        if (!args.empty())
        {
            args.pop_front();
        }
        return detail::AppEntryDispatch(std::move(args), name, debug);
    }
}  // namespace Utils
