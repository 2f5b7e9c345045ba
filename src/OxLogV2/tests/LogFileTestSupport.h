#pragma once

#include <string>

#include <gtest/gtest.h>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"

namespace LogFileTestSupport
{
    // What a text log file starts with.
    const std::string c_bom = "\xEF\xBB\xBF";

    // Every test process builds the log root, and with it a temporary log file; the tests of the
    // file outputs do not need it and drop it (with the file) first. A fixture, not a global
    // environment: the tests of the default directions, in the same program, look at that file.
    class DropDefaultTmpFile : public testing::Test
    {
    protected:
        void SetUp() override { OxLogV2::DeleteDefaultTmpFile(); }
    };
}  // namespace LogFileTestSupport
