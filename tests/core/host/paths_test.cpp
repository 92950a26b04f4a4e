/*
 * Pins the exact text tindrel_version() returns, its leading "v" included.
 */
#include "core/host/paths.h"
#include <gtest/gtest.h>

TEST(Version, Text) { EXPECT_STREQ(tindrel_version(), "v0.4.1"); }
