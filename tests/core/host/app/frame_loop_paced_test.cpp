// The frame loop's pacing on the pacer's virtual clock (which, once on, stays on for the
// process: its own executable): a forced-paced headless run keeps the exact NTSC schedule,
// stalls are caught up or dropped, unlocked frames do not sleep.
#include "core/host/app/frame_loop.h"
#include "core/host/base/pacer.h"
#include "core/runtime/vbl.h"
#include "tests/core/host/app/frame_loop_guest.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

constexpr int64_t NINE_HUNDRED_VBLS_NS = 15043600000; // 900 x 1e9 x 37,609 / 2,250,000

class Paced : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        setenv("TINDREL_FORCE_PACING", "1", 1);
        pacer_set_virtual(1000000000);
    }
    // Virtual nanoseconds a 900-frame run took.
    static int64_t run(HostOptions *o, LoopRun *r)
    {
        o->frame_limit = 900;
        const int64_t start = pacer_now_ns();
        *r = guest_run_loop(o);
        EXPECT_EQ(r->result, 0);
        EXPECT_EQ(tindrel_frame, 900u);
        return pacer_now_ns() - start;
    }
};

size_t count(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(Paced, ForcedPacingKeepsTheExactNtscRate)
{
    // A tick scale of 0 or below runs at 1.0.
    for (double scale : {1.0, 0.0, -2.0}) {
        SCOPED_TRACE(scale);
        HostOptions o;
        guest_prepare(&o, GUEST_GAME, {});
        o.tick_scale = scale;
        LoopRun r;
        EXPECT_EQ(run(&o, &r), NINE_HUNDRED_VBLS_NS);
        EXPECT_NE(r.err.find("legacy pacer: sim=16.715111 ms NTSC (59.826105 Hz VBL"),
                  std::string::npos) << r.err;
    }
}

// 36,000 VBLs on the virtual clock take exactly 36,000 x 1e9 x 37,609 / (2,250,000 x scale) ns:
// the scaled periods carry their fractions, so nothing drifts.
TEST_F(Paced, ScaledRunsKeepTheExactScheduleWithoutDrift)
{
    const struct {
        double scale;
        int64_t exact_ns;
    } cases[] = {
        {0.5, 1203488000000}, {1.0, 601744000000}, {2.0, 300872000000}, {8.0, 75218000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        HostOptions o;
        guest_prepare(&o, GUEST_GAME, {});
        o.tick_scale = c.scale;
        o.frame_limit = 36000;
        const int64_t start = pacer_now_ns();
        const LoopRun r = guest_run_loop(&o);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(tindrel_frame, 36000u);
        EXPECT_EQ(pacer_now_ns() - start - c.exact_ns, 0) << "drift in ns";
    }
}

TEST_F(Paced, StallsUpToFourPeriodsAreCaughtUpLongerOnesDropped)
{
    const struct {
        int64_t stall_ns;
        size_t slips;
        int64_t min_ns, max_ns;
    } cases[] = {
        {4 * 16715111LL, 0, NINE_HUNDRED_VBLS_NS, NINE_HUNDRED_VBLS_NS},
        {20 * 16715111LL, 1, NINE_HUNDRED_VBLS_NS + 15 * 16715111LL,
         NINE_HUNDRED_VBLS_NS + 20 * 16715111LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stall_ns);
        HostOptions o;
        guest_prepare(&o, GUEST_GAME, {0, 100, c.stall_ns});
        LoopRun r;
        const int64_t took = run(&o, &r);
        EXPECT_EQ(count(r.err, "sim slip: host stalled"), c.slips) << r.err;
        EXPECT_GE(took, c.min_ns);
        EXPECT_LE(took, c.max_ns);
    }
}

TEST_F(Paced, UnlockedFramesDoNotSleep)
{
    HostOptions o;
    guest_prepare(&o, GUEST_GAME, {});
    o.unlock_ranges[0] = {100, 399};
    o.unlock_range_count = 1;
    LoopRun r;
    const int64_t took = run(&o, &r);
    // 300 of the 900 frames ran unpaced; leaving the range starts the schedule from then.
    EXPECT_GE(took, 599 * 16715111LL);
    EXPECT_LE(took, 601 * 16715112LL);
}

} // namespace
