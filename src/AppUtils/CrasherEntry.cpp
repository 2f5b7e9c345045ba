#include <iostream>

#include "AppUtils/Crasher.h"
#include "Utils/AppEntry.h"

namespace AppUtils
{
    int CrasherEntryMain(const Utils::ArgStringList& args)
    {
        RUV_ASSERT(AppUtils::IntallCrashReporter());
        Crasher crasher;
        crasher.AddMsgThread();
        if (args.empty() || args.size() > 2)
        {
            std::cout << "Extra args: crash_type [thread_name]" << "\n"
                      << "\n"
                      << crasher.Info() << "\n";
            std::cout.flush();
            return -1;
        }
        CrashType type;
        type.FromString(args[0], true);
        const std::string threadName = args.size() > 1 ? args[1] : std::string();
        crasher.Crash(threadName, type);
        return 0;
    }

    namespace
    {
        Utils::AppEntryItem g_crasherEntry("CrasherEntry", &CrasherEntryMain, true);
    }  // namespace
}  // namespace AppUtils
