#pragma once

// For targets whose code logs what it reads or refuses: kept, those records would fill the memory
// of a long run. Links OxLogV2 (FuzzSupport does not).

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"

namespace OxFuzz
{
    // Removes the log root's early file and every direction of the log tree. Once, at start-up,
    // after the deferred initialisers when the target runs them.
    inline void DropLogRecords()
    {
        OxLogV2::DeleteDefaultTmpFile();
        OxLogV2::Instance().ChangeDirections([](OxLogV2::LogDirections& dirs) { dirs.Clear(); });
    }
}  // namespace OxFuzz
