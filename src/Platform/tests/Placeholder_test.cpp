/*
 * Holds Platform::dword to a size of exactly four bytes.
 */
#include <gtest/gtest.h>
#include "Platform/PlatformTypes.h"
TEST(Placeholder, Types) { EXPECT_EQ(sizeof(Platform::dword), 4u); }
