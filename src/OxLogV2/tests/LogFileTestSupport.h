#pragma once

#include <gtest/gtest.h>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"

namespace LogFileTestSupport
{
    // Every test process builds the log root, and with it a temporary log file; the tests of the
    // file outputs do not need it and drop it (with the file) before the first test.
    class DropDefaultTmpFile : public testing::Environment
    {
    public:
        void SetUp() override { OxLogV2::DeleteDefaultTmpFile(); }
    };

    inline testing::Environment* const g_dropTmpFile = testing::AddGlobalTestEnvironment(new DropDefaultTmpFile);
}  // namespace LogFileTestSupport
