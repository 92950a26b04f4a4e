// The frame loop's VBL schedule (rational periods, deadlines, slips, live bounds) and its runs
// against a test game: exit reasons, the exit line and the game fiber's end.
#include "core/host/app/frame_loop.h"
#include "core/runtime/vbl.h"
#include "tests/core/host/app/frame_loop_guest.h"
#include <gtest/gtest.h>

namespace {

constexpr int64_t VBL_NS = 16715111; // the NTSC VBL, rounded

TEST(HostPeriod, NtscVblStepsEightShortAndOneLongInEveryNine)
{
    const HostPeriod p = host_vbl_period(1.0);
    EXPECT_EQ(host_period_rounded(p), VBL_NS);
    HostDeadline d = {0, 0};
    int64_t prev = 0, shorts = 0, longs = 0;
    for (int i = 0; i < 900; i++) {
        host_deadline_advance(&d, p, 1);
        const int64_t step = d.ns - prev;
        prev = d.ns;
        shorts += step == VBL_NS;
        longs += step == VBL_NS + 1;
    }
    EXPECT_EQ(shorts, 800);
    EXPECT_EQ(longs, 100);
    EXPECT_EQ(d.ns, 15043600000) << "900 VBLs are exactly 900 x 1e9 x 37,609 / 2,250,000 ns";
    HostDeadline many = {0, 0};
    host_deadline_advance(&many, p, 900);
    EXPECT_EQ(many.ns, d.ns);
    EXPECT_EQ(many.rem, d.rem);
}

TEST(HostPeriod, TickScaleAndRenderRate)
{
    const struct {
        double scale;
        int fps;
        int64_t vbl, tick, render;
    } cases[] = {
        {1.0, 0, VBL_NS, 33430222, VBL_NS},     // legacy pacer: render = VBL period
        {1.0, 60, VBL_NS, 33430222, 16666666},
        {2.0, 60, 8357556, 16715112, 8333333},
        {8.0, 1000, 2089389, 4178778, 125000},  // the fastest: no period reaches 0
        {100.0, 5000, 2089389, 4178778, 125000}, // clamped to 8.0 and 1000 fps
        {0.05, 1, 334302222, 668604444, 20000000000},
        {0.0, 1, 334302222, 668604444, 20000000000}, // clamped to 0.05
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " fps " << c.fps);
        const HostPeriod vbl = host_vbl_period(c.scale);
        EXPECT_EQ(host_period_rounded(vbl), c.vbl);
        EXPECT_EQ(host_period_rounded(host_tick_period(vbl)), c.tick);
        EXPECT_EQ(host_period_rounded(host_render_period(c.fps, c.scale, vbl)), c.render);
    }
    const HostPeriod tick = host_tick_period(host_vbl_period(1.0));
    EXPECT_EQ(tick.whole, 33430222);
    EXPECT_EQ(tick.num * 9, 2 * tick.den) << "two VBLs: 33,430,222 + 2/9 ns";
}

TEST(HostPeriod, LiveSettersKeepTheBounds)
{
    host_frame_loop_reset();
    EXPECT_EQ(host_set_tick_scale(100.0), 8.0);
    EXPECT_EQ(host_set_tick_scale(0.01), 0.05);
    EXPECT_EQ(host_set_tick_scale(-3.0), 0.05);
    host_set_render_fps(-5);
    EXPECT_EQ(host_render_fps(), 0);
    host_set_render_fps(5000);
    EXPECT_EQ(host_render_fps(), HOST_RENDER_FPS_MAX);
    host_frame_loop_reset();
}

TEST(HostDeadline, StallsOfUpToFourPeriodsAreKeptLongerOnesDropped)
{
    const HostPeriod p = host_vbl_period(1.0);
    const int64_t threshold = 4 * VBL_NS;
    const struct { int64_t lag_ns, dropped; } cases[] = {
        {0, 0}, {4 * VBL_NS, 0}, {4 * VBL_NS + 1, 4}, {10 * VBL_NS + 5, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lag_ns);
        HostDeadline d = {1000, 0};
        EXPECT_EQ(host_deadline_drop_slip(&d, p, 1000 + c.lag_ns, threshold), c.dropped);
        EXPECT_LE(1000 + c.lag_ns - d.ns, threshold) << "what is left is caught up";
    }
}

// ---- runs against the test game (headless: unpaced) ----

TEST(FrameLoop, HeadlessRunStopsAtTheFrameLimitWithTheExitLine)
{
    HostOptions o;
    guest_prepare(&o, GUEST_GAME, {});
    o.frame_limit = 600;
    const LoopRun r = guest_run_loop(&o);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(tindrel_frame, 600u);
    EXPECT_EQ(r.out.rfind("tindrel-exit: reason=frame-limit frames=600 ms=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" code=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("fast-boot ended at vbl=0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame=577 prims_last=2"), std::string::npos) << "progress every 64th";
}

TEST(FrameLoop, ExitReasons)
{
    const struct {
        const char *what;
        uint32_t entry;
        GuestPlan plan;
        int frame_limit;
        const char *line, *log;
        int code; // an entry that never ran is a failed boot, not a game end
    } cases[] = {
        {"the game's boot function returns", GUEST_RETURNS, {}, 100,
         "tindrel-exit: reason=game-returned frames=0 ", "dispatched function returned (v0=0x00001234)", 0},
        {"no compiled body at the entry", GUEST_NO_BODY, {}, 100,
         "tindrel-exit: reason=game-returned frames=0 ", "no compiled body at 0x80010300", 1},
        {"a quit in the frame-limit pass wins", GUEST_GAME, {100, 0, 0}, 100,
         "tindrel-exit: reason=user-quit frames=100 ", "dispatch_ok=0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostOptions o;
        guest_prepare(&o, c.entry, c.plan);
        o.frame_limit = c.frame_limit;
        const LoopRun r = guest_run_loop(&o);
        EXPECT_EQ(r.result, c.code);
        EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    }
}

TEST(FrameLoop, MaxRuntimeSecondsEndsAnEndlessRun)
{
    HostOptions o;
    guest_prepare(&o, GUEST_GAME, {});
    o.max_runtime_seconds = 1;
    const LoopRun r = guest_run_loop(&o);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out.rfind("tindrel-exit: reason=max-runtime-seconds ", 0), 0u) << r.out;
}

} // namespace
