// tests/core/host/app/inputlog_test.cpp: the pad staging and the per-tick input log.
#include "core/host/app/inputlog.h"
#include "core/host/app/padstate.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>

namespace {

// Checks the staged pad records and the log that copies them. A set call stages one port, and an
// append stores the staged ports as the next entry and returns its index. Both keep state shared
// by the whole process, so the log tests begin with inputlog_reset(), which also clears the
// staging and the tick.
TEST(PadState, StagedRecordsAndPortsOutsideTheFour)
{
    padstate_reset(7);
    EXPECT_EQ(padstate_tick(), 7u);
    const uint8_t sticks[4] = {1, 2, 3, 4};
    // Buttons are active low: a cleared bit is a pressed button, so 0xFFFF below means a released
    // port.
    padstate_set(2, 0xBFFF, sticks);
    padstate_set_port0(0x7FFF, nullptr);
    padstate_set(4, 0x0000, sticks);  // ignored
    padstate_set(-1, 0x0000, sticks); // ignored
    const PsxPadRecord *r = padstate_records();
    EXPECT_EQ(r[0].buttons, 0x7FFF);
    EXPECT_EQ(r[0].sticks[0], 0x80) << "no sticks given: centred";
    EXPECT_EQ(r[0].valid, 1);
    EXPECT_EQ(r[2].buttons, 0xBFFF);
    EXPECT_EQ(r[2].sticks[3], 4);
    EXPECT_EQ(r[1].buttons, 0xFFFF);
    EXPECT_EQ(r[1].valid, 0);
    EXPECT_EQ(r[3].valid, 0);

    PsxPadRecord out;
    EXPECT_EQ(padstate_get(2, &out), 1);
    EXPECT_EQ(out.buttons, 0xBFFF);
    for (int port : {4, 5, -1}) {
        SCOPED_TRACE(port);
        // Filled with the opposite of the expected defaults, so the checks fail if a refused port
        // leaves the caller's record untouched.
        out = PsxPadRecord{0, {0, 0, 0, 0}, 1, 0};
        EXPECT_EQ(padstate_get(port, &out), 0);
        EXPECT_EQ(out.buttons, 0xFFFF);
        EXPECT_EQ(out.sticks[0], 0x80);
        EXPECT_EQ(out.sticks[3], 0x80);
        EXPECT_EQ(out.valid, 0);
    }
    padstate_reset(8);
    EXPECT_EQ(padstate_records()[2].valid, 0) << "a reset releases every port";
}

TEST(InputLog, GrowsOnceAt16384AndTruncatesBack)
{
    inputlog_reset();
    EXPECT_EQ(inputlog_count(), 0);
    EXPECT_EQ(inputlog_entry(0), nullptr);
    // Staged once before the loop; the record stays in place across appends, so entry 16384 still
    // carries 0x1234.
    padstate_set(1, 0x1234, nullptr);
    for (int i = 0; i < 16384; i++) ASSERT_EQ(inputlog_append(), i);
    EXPECT_EQ(inputlog_capacity(), 16384);
    EXPECT_EQ(inputlog_append(), 16384);
    EXPECT_EQ(inputlog_capacity(), 32768) << "the 16385th append grows the log once";
    ASSERT_NE(inputlog_entry(16384), nullptr);
    EXPECT_EQ(inputlog_entry(16384)->port[1].buttons, 0x1234);
    EXPECT_EQ(inputlog_entry(16385), nullptr);
    EXPECT_EQ(inputlog_entry(-1), nullptr);

    inputlog_truncate(20000);
    EXPECT_EQ(inputlog_count(), 16385) << "a larger count changes nothing";
    inputlog_truncate(10);
    EXPECT_EQ(inputlog_count(), 10);
    // Entry 10 was logged with 0x1234 before the truncation, so reading 0x4321 proves that the
    // append overwrote it.
    padstate_set(1, 0x4321, nullptr);
    EXPECT_EQ(inputlog_append(), 10);
    EXPECT_EQ(inputlog_entry(10)->port[1].buttons, 0x4321);
    inputlog_truncate(-5);
    EXPECT_EQ(inputlog_count(), 0) << "a negative count counts as 0";

    inputlog_reset();
    EXPECT_EQ(inputlog_capacity(), 0);
    EXPECT_EQ(padstate_tick(), 0u);
    EXPECT_EQ(padstate_records()[1].valid, 0) << "the reset releases the staging";
}

TEST(InputLog, AFailedGrowthFreezesTheLogUntilReset)
{
    inputlog_reset();
    for (int i = 0; i < 16384; i++) ASSERT_EQ(inputlog_append(), i);
    // Arms a single failure. The second append below also returns -1, which therefore comes from
    // the frozen state and not from another failed allocation.
    inputlog_fail_growth_for_test(1);
    const std::string err = test_capture_stderr([] { EXPECT_EQ(inputlog_append(), -1); });
    EXPECT_NE(err.find("realloc failed at 16384 entries; log frozen"), std::string::npos) << err;
    EXPECT_EQ(inputlog_count(), 16384) << "the entries it had stay";
    EXPECT_EQ(inputlog_append(), -1) << "frozen: a later growth is not tried";
    EXPECT_NE(inputlog_entry(16383), nullptr);
    inputlog_reset();
    EXPECT_EQ(inputlog_append(), 0) << "the reset thaws it";
    inputlog_reset();
}

TEST(InputLog, TheFirstGrowthCanFailToo)
{
    inputlog_reset();
    // The reset dropped the capacity to 0, so the very first append already has to grow.
    inputlog_fail_growth_for_test(1);
    EXPECT_EQ(inputlog_append(), -1);
    EXPECT_EQ(inputlog_count(), 0);
    EXPECT_EQ(inputlog_entry(0), nullptr);
    inputlog_reset();
}

} // namespace
