// The frame loop's side of the tick capture: the render-rate rule in whole millihertz, the
// smoothed capture time, the capture phase, the set-up's three ways to switch capture on, and
// the published tick time (the fixed-step stamp with intermediate screenshots).
#include "core/host/app/frame_interp.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/host_flags.h"
#include "core/host/settings/cli.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the rate, smoothing and phase helpers against tables of values, then drives set-up, one
// tick, the exit report and two rate changes against RECORDING, a capture table whose functions
// note their calls in s_c. The code under test finds that table through interp_ops, so it is
// installed before the first case and removed after the last. s_c starts afresh in each case, so
// its counts belong to that case alone.
const int64_t VBL = 16715111; // the console's NTSC VBL, rounded

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(FrameInterp, RenderAboveVblComparesWholeMillihertz)
{
    // The rates are cut to whole millihertz, not rounded: VBL - 200 is about 59,826.8 mHz and
    // still equals the VBL's 59,826, while VBL - 300 is about 59,827.2 and lies above. A period of
    // 0 is never above.
    const struct {
        int64_t render;
        int above;
    } cases[] = {
        {16666666, 1},          // 60 Hz
        {VBL, 0},               // the VBL itself
        {VBL - 200, 0},         // the same whole millihertz (59,826)
        {VBL - 300, 1},         // 59,827 mHz
        {16949152, 0},          // 59 Hz
        {0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.render);
        EXPECT_EQ(frame_interp_render_above_vbl(c.render, VBL), c.above);
    }
}

TEST(FrameInterp, SmoothedTimeFollowsTheVblStepsNearThePrediction)
{
    const int64_t prev = 1000000000;
    // The prediction is prev plus one VBL per frame step, and 1/32 of the distance to now is
    // added: 3200 ns late gives 100. A step of zero, nine or backwards returns now, as does a
    // distance over one VBL; exactly one VBL is still smoothed. The 64 ns offsets tell the two
    // apart, since smoothing would leave 2.
    const struct {
        const char *what;
        int have;
        uint32_t from, to;
        int64_t now, want;
    } cases[] = {
        {"no previous capture", 0, 10, 12, prev + 2 * VBL + 3200, prev + 2 * VBL + 3200},
        {"two VBLs on, 3200 ns late", 1, 10, 12, prev + 2 * VBL + 3200, prev + 2 * VBL + 100},
        {"one VBL on, 3200 ns early", 1, 10, 11, prev + VBL - 3200, prev + VBL - 100},
        {"eight VBLs on", 1, 10, 18, prev + 8 * VBL, prev + 8 * VBL},
        {"nine VBLs on: now", 1, 10, 19, prev + 9 * VBL + 64, prev + 9 * VBL + 64},
        {"no advance: now", 1, 10, 10, prev + 64, prev + 64},
        {"a VBL from the prediction", 1, 10, 12, prev + 3 * VBL, prev + 2 * VBL + VBL / 32},
        {"more than a VBL late: now", 1, 10, 12, prev + 3 * VBL + 1, prev + 3 * VBL + 1},
        {"frames back (a load): now", 1, 10, 4, prev + 5, prev + 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frame_interp_smooth_ns(c.have, prev, c.from, c.to, c.now, VBL), c.want);
    }
}

TEST(FrameInterp, PhaseIsZeroToSixteenMilliseconds)
{
    // The text is in milliseconds and may have a fraction. Unset, empty, negative or non-numeric
    // text gives 0, and 40 is held to 16 ms.
    const struct {
        const char *text;
        int64_t ns;
    } cases[] = {{nullptr, 0},  {"", 0},         {"-3", 0},        {"0", 0}, {"abc", 0},
                 {"2", 2000000}, {"2.5", 2500000}, {"16", 16000000}, {"40", 16000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(frame_interp_phase_ns(c.text), c.ns);
    }
}

// A capture table that records what the loop asks of it.
struct Calls {
    // -1 means the function was never called, which differs from 0, a call that switched capture
    // off.
    int init_result = 0, enabled = -1, fixed = -1, ticks = 0, object_ticks = 0;
    int64_t step = 0, tick_time = 0, latest = 0;
    // Expected back in the exit line as captured=5 and dedupe-skipped=2.
    uint64_t captured = 5, held = 2;
};
// Global because the table holds plain function pointers, which cannot carry a test's own state.
Calls s_c;
int c_init() { return s_c.init_result; }
void c_enable(int on) { s_c.enabled = on; }
void c_step(int on, int64_t ns)
{
    s_c.fixed = on;
    s_c.step = ns;
}
void c_none() {}
void c_tick(uint32_t, int64_t t)
{
    s_c.ticks++;
    s_c.tick_time = t;
}
void c_object_tick() { s_c.object_ticks++; }
void c_time(int64_t) {}
int64_t c_latest() { return s_c.latest; }
// The never-called -1 counts as off too.
int c_enabled() { return s_c.enabled > 0; }
int c_pair() { return 0; }
void c_counts(uint64_t *captured, uint64_t *held)
{
    *captured = s_c.captured;
    *held = s_c.held;
}
const InterpCaptureOps RECORDING = {"recording", c_init,  c_enable, c_step,   c_none,   c_tick,
                                    c_object_tick, c_none,  c_time,   c_latest, c_enabled,
                                    c_pair,        c_latest, c_counts};

TEST(FrameInterp, SetupSwitchesCaptureOnAndPublishesTheTickTime)
{
    interp_ops_set(&RECORDING);
    const struct {
        const char *what;
        int render_fps, shots, init_result;
        // -1 here demands that set-up makes no call at all, not that it switches capture off.
        int enabled, fixed;
        const char *line;
    } cases[] = {
        {"60 fps", 60, 0, 0, 1, -1, "interp: capture enabled (render-fps=60 > sim ~30 Hz)"},
        {"the legacy pacer", 0, 0, 0, -1, -1, nullptr},
        {"59 fps", 59, 0, 0, -1, -1, nullptr},
        {"intermediate screenshots", 0, 2, 0, 1, 1,
         "interp: deterministic capture enabled (2 intermediate screenshot target(s), "
         "tick=33430222 ns)"},
        {"not initialised", 60, 0, 1, -1, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_c = Calls{};
        s_c.init_result = c.init_result;
        // A value the clock will not plausibly give, so the published time shows whether it came
        // from the stamp or from the tick.
        s_c.latest = 777;
        HostOptions o;
        cli_options_init(&o);
        o.intermediate_frame_count = c.shots;
        HostSchedule s;
        host_schedule_init(&s, c.render_fps, 1.0, 0);
        const std::string out = test_capture_stderr([&] { frame_interp_setup(&o, &s); });
        EXPECT_EQ(s_c.enabled, c.enabled);
        EXPECT_EQ(s_c.fixed, c.fixed);
        if (c.line) {
            EXPECT_TRUE(has(out, c.line)) << out;
        } else {
            // Both enabling messages contain these words, so one search rules out either.
            EXPECT_FALSE(has(out, "capture enabled")) << out;
        }
        if (c.fixed == 1) {
            // Two rounded VBLs: 2 x 16,715,111 ns.
            EXPECT_EQ(s_c.step, 33430222);
        }
        // The tick: the capture, the published time (the fixed-step stamp), the objects.
        frame_interp_capture(10);
        // Expected in every case: the tick reaches the table even while capture is off.
        EXPECT_EQ(s_c.ticks, 1);
        EXPECT_EQ(s_c.object_ticks, 1);
        EXPECT_EQ(host_tick_capture_ns(), c.fixed == 1 ? 777 : s_c.tick_time);
        // The exit line, only while capture is on.
        const std::string report = test_capture_stderr([] { frame_interp_report(); });
        EXPECT_EQ(has(report, "interp: captured=5, dedupe-skipped=2"), c.enabled == 1) << report;
        // A render-rate change decides again from the rate alone.
        host_schedule_set_render_fps(&s, 120);
        frame_interp_render_rate(&s);
        // Holds in the row whose init failed as well. The rate of 0 below then switches capture
        // off even where screenshots had turned it on.
        EXPECT_EQ(s_c.enabled, 1);
        host_schedule_set_render_fps(&s, 0);
        frame_interp_render_rate(&s);
        EXPECT_EQ(s_c.enabled, 0);
        // Pairs with cli_options_init, once per case.
        cli_options_release(&o);
    }
    frame_interp_reset_state();
    interp_ops_set(nullptr);
    // With no table set, interp_ops still returns one that can be called, so callers need no null
    // check.
    EXPECT_EQ(interp_ops()->init(), -1) << "the idle table never initialises";
    EXPECT_EQ(interp_ops()->enabled(), 0);
}

} // namespace
