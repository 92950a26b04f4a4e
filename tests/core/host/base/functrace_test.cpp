// The function trace: nesting charges callees to inclusive time only, unknown keys, a stack
// deeper than 512, pauses, and the report.
#include "core/host/base/functrace.h"
#include "core/platform/clock.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// A key, an address and a name per row. Key 99 is left out on purpose, for the test of unknown
// keys.
const FuncTraceEntry TABLE[] = {
    {1, 0x80023AC4u, "hero_draw"},
    {2, 0x80010000u, "main"},
    {3, 0x80011000u, "deep"},
};

// Spins on the clock until at least ns have passed, so the tests can rely on a lower bound; how
// much longer it takes is open.
void spin_ns(int64_t ns)
{
    const int64_t end = plat_now_ns() + ns;
    while (plat_now_ns() < end) {
    }
}

// The trace's state outlives a test, so it is cleared on both sides: no table or count leaks in
// from an earlier test or out to a later one.
class FuncTrace : public testing::Test {
  protected:
    void SetUp() override { functrace_reset(); }
    void TearDown() override { functrace_reset(); }
};

TEST_F(FuncTrace, WithoutATableNothingRunsAndTheReportIsSilent)
{
    functrace_enter(1);
    functrace_leave();
    EXPECT_FALSE(functrace_active());
    EXPECT_EQ(test_capture_stderr([] { functrace_report(); }), "");
}

TEST_F(FuncTrace, CalleesCountInInclusiveTimeOnly)
{
    functrace_set_table(TABLE, 3);
    functrace_enter(2);
    spin_ns(200000);
    functrace_enter(1);
    spin_ns(2000000);
    functrace_leave();
    functrace_enter(99); // not in the table: timed but not kept
    spin_ns(100000);
    functrace_leave();
    functrace_leave();
    ASSERT_TRUE(functrace_active());
    uint64_t calls;
    int64_t self, total, hero_self, hero_total;
    ASSERT_EQ(functrace_stats(1, &calls, &hero_self, &hero_total), 0);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(hero_self, hero_total) << "a leaf's self time is its whole time";
    ASSERT_EQ(functrace_stats(2, &calls, &self, &total), 0);
    EXPECT_EQ(calls, 1u);
    // main runs for about 2.3 ms, of which 0.2 are its own. The difference of about 2.1 ms covers
    // hero_draw's 2 ms and the unknown key's 0.1, so a key that is not kept must still be taken
    // off its caller's self time.
    EXPECT_GE(total - self, hero_total) << "callees (hero_draw and the unknown key) are not self";
    EXPECT_EQ(functrace_stats(99, &calls, &self, &total), -1);

    // Another thread is not traced.
    std::thread([] {
        functrace_enter(1);
        functrace_leave();
    }).join();
    ASSERT_EQ(functrace_stats(1, &calls, &self, &total), 0);
    EXPECT_EQ(calls, 1u);
}

TEST_F(FuncTrace, PausedTimeIsNotCharged)
{
    functrace_set_table(TABLE, 3);
    // Read before the enter and again after the leave, so wall encloses the whole call and the
    // bound below holds however slow the machine is.
    const int64_t before = plat_now_ns();
    functrace_enter(1);
    functrace_pause();
    spin_ns(20000000);
    functrace_resume();
    functrace_leave();
    const int64_t wall = plat_now_ns() - before;
    uint64_t calls;
    int64_t self, total;
    ASSERT_EQ(functrace_stats(1, &calls, &self, &total), 0);
    EXPECT_LE(total, wall - 20000000) << "at least 20 ms were spent paused";
}

TEST_F(FuncTrace, A513DeepStackCountsOneOverflowAndStaysBalanced)
{
    functrace_set_table(TABLE, 3);
    // The 513th enter finds the stack full and is not counted, but its leave still comes. That
    // first leave has to be matched to it, or the 512 real frames would be closed one step out.
    for (int i = 0; i < 513; i++) functrace_enter(3);
    for (int i = 0; i < 513; i++) functrace_leave();
    uint64_t calls;
    int64_t self, total;
    ASSERT_EQ(functrace_stats(3, &calls, &self, &total), 0);
    EXPECT_EQ(calls, 512u);
    // Balanced: the next call is a top-level one again.
    functrace_enter(2);
    functrace_leave();
    ASSERT_EQ(functrace_stats(2, &calls, &self, &total), 0);
    EXPECT_EQ(calls, 1u);
    // main calls nothing here, so equal times show that no leftover frame was charged to it.
    EXPECT_EQ(self, total);
    const std::string err = test_capture_stderr([] { functrace_report(); });
    EXPECT_NE(err.find("[func-trace] 2 functions called; top by self-time (us total):\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  0x80011000 deep                         calls=512 self="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  0x80010000 main "), std::string::npos) << err;
    EXPECT_EQ(err.find("hero_draw"), std::string::npos) << "never called: " << err;
    EXPECT_NE(err.find("[func-trace] note: stack exceeded 512 frames 1 times\n"),
              std::string::npos)
        << err;
    // deep has the self time of 512 calls against a single empty call of main, which puts it
    // first.
    EXPECT_LT(err.find("deep"), err.find("main")) << "sorted by self time: " << err;
}

} // namespace
