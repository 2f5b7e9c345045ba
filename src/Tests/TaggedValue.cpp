// The entry "TaggedValueTest": builds, copies and assigns tagged texts. Prints nothing when every
// value is as it should be (exit code 0); otherwise one line and exit code 1. Its arguments are
// not read, and it needs no set-up.

#include "Tests/TaggedValue.h"

#include <string>

#include "Tests/DiagCommon.h"
#include "Utils/AppEntry.h"

namespace DiagEntries
{
    namespace TaggedValueEntry
    {
        namespace
        {
            struct IdTag;

            int Run(const Utils::ArgStringList&)
            {
                if (CheckTaggedText<TaggedValue<IdTag, std::string>>())
                {
                    return c_exitPassed;
                }
                ConsoleLine("TaggedValueTest: a tagged value lost its text");
                return c_exitFailed;
            }

            Utils::AppEntryItem g_taggedValueEntry("TaggedValueTest", &Run, true);
        }  // namespace
    }  // namespace TaggedValueEntry
}  // namespace DiagEntries
