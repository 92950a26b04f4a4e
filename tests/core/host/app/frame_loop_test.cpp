// The frame loop's VBL schedule (rational periods, deadlines, slips, live bounds) and its runs
// against a test game: exit reasons, the exit line, the game fiber's end, and the frames the
// loop hands its display (a recording display, alone or in front of the reference renderer).
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/refcore_host.h"
#include "core/host/app/session.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include "core/runtime/vbl.h"
#include "tests/core/host/app/frame_loop_guest.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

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
        {2.0, 60, 8357556, 16715111, 8333333},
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
    const HostPeriod half = host_vbl_period(2.0);
    EXPECT_EQ(half.whole, 8357555);
    EXPECT_EQ(half.num * 18, 10 * half.den) << "half a VBL: 8,357,555 + 5/9 ns";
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

// With a VBL due, the VBLs due are that one and the whole periods the sim deadline lies behind;
// a rewind step that covered them moves the deadline past now, with no slip counted however far
// behind it was. At a twentieth of the speed a VBL is 334 ms: the moments between setting a
// deadline and reading it change no count.
TEST(HostDeadline, VblsDueCountThePeriodsBehindAndCoveringThemCatchesUp)
{
    HostSchedule s;
    host_schedule_init(&s, 60, 0.05, 0);
    const int64_t period = host_period_rounded(s.vbl);
    const struct { double behind; int64_t due; } cases[] = {
        {-0.5, 1}, {0.5, 1}, {1.5, 2}, {3.5, 4}, {40.5, 41},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behind);
        s.sim = {pacer_now_ns() - (int64_t)(c.behind * (double)period), 0};
        EXPECT_EQ(host_schedule_vbls_due(&s, 0), c.due);
        EXPECT_EQ(host_schedule_vbls_due(&s, 1), 1) << "unpaced, each pass is one VBL";
        host_schedule_vbls_covered(&s, c.due);
        EXPECT_GT(s.sim.ns, pacer_now_ns());
        EXPECT_FALSE(host_schedule_vbl_due(&s, 0)) << "caught up: the next VBL is not due yet";
    }
    EXPECT_EQ(s.sim_slip_events, 0u);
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

// A game that never reaches its first frame keeps the fast boot on, where the VBL tick does not
// yield: a quit request or the time limit still ends the run.
TEST(FrameLoop, AGameThatNeverDrawsCanBeStopped)
{
    const struct {
        const char *what;
        uint32_t quit_at_vsync;
        int max_seconds;
        const char *line;
    } cases[] = {
        {"a quit request", 5000, 0, "tindrel-exit: reason=user-quit "},
        {"the time limit", 0, 1, "tindrel-exit: reason=max-runtime-seconds "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostOptions o;
        GuestPlan plan = {};
        plan.quit_at_vsync = c.quit_at_vsync;
        guest_prepare(&o, GUEST_NO_FRAME, plan);
        o.max_runtime_seconds = c.max_seconds;
        const LoopRun r = guest_run_loop(&o);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
        EXPECT_EQ(r.err.find("fast-boot ended"), std::string::npos);
    }
}

// VBLs without a frame present nothing either: the stall watch stops the fast boot that never
// ends (the test game would give up only after 20 s), with the hang watchdog's result.
TEST(FrameLoop, TheStallWatchSeesVblsButNoFrame)
{
    test_setenv("TINDREL_STALL_SECONDS", "1");
    env_switches_reread();
    HostOptions o;
    guest_prepare(&o, GUEST_NO_FRAME, {});
    const LoopRun r = guest_run_loop(&o);
    test_setenv("TINDREL_STALL_SECONDS", nullptr);
    env_switches_reread();
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.out.rfind("tindrel-exit: reason=guest-stall ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(" VBL(s) but no frame (the game never draws its first one)"), std::string::npos)
        << r.err;
}

// ---- the display seam ----

// Records what the loop hands the display; forwards to `inner` when one is set.
struct Recorder {
    std::vector<DisplayFrame> frames;
    std::vector<uint32_t> inputs;
    int starts, shutdowns;
    const DisplayOps *inner;
};
Recorder s_rec;

int rec_start(const HostOptions *o)
{
    s_rec.starts++;
    return s_rec.inner ? s_rec.inner->start(o) : 0;
}
void rec_input(uint32_t frame)
{
    s_rec.inputs.push_back(frame);
    if (s_rec.inner) s_rec.inner->input(frame);
}
void rec_event(const SDL_Event *ev)
{
    if (s_rec.inner) s_rec.inner->event(ev);
}
void rec_present(const DisplayFrame *f)
{
    s_rec.frames.push_back(*f);
    if (s_rec.inner) s_rec.inner->present(f);
}
void rec_shutdown(void)
{
    s_rec.shutdowns++;
    if (s_rec.inner) s_rec.inner->shutdown();
}
int rec_refresh_hz(void) { return s_rec.inner ? s_rec.inner->refresh_hz() : 0; }
void rec_unshown(const DisplayFrame *f)
{
    if (s_rec.inner) s_rec.inner->unshown(f);
}
void rec_toggle_fullscreen(void)
{
    if (s_rec.inner) s_rec.inner->toggle_fullscreen();
}
void rec_window_requests(void)
{
    if (s_rec.inner) s_rec.inner->apply_window_requests();
}
const DisplayOps RECORDER = {"recorder",     rec_start,    rec_input,      rec_event,
                             rec_present,    rec_shutdown, rec_refresh_hz, rec_unshown,
                             rec_toggle_fullscreen, rec_window_requests};

void install_recorder(const DisplayOps *inner)
{
    s_rec = Recorder{};
    s_rec.inner = inner;
    display_set_ops(&RECORDER);
}

TEST(FrameLoopDisplay, EveryVblReachesTheDisplayAsOneFrameRecord)
{
    const struct {
        int vsyncs_per_frame;
        int submitted_every; // a submitted frame on every n-th VBL
    } cases[] = {{1, 1}, {2, 2}, {3, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vsyncs_per_frame);
        HostOptions o;
        guest_prepare(&o, GUEST_GAME, {0, 0, 0, c.vsyncs_per_frame});
        install_recorder(nullptr);
        o.frame_limit = 120;
        const LoopRun r = guest_run_loop(&o);
        ASSERT_EQ(r.result, 0) << r.err;
        ASSERT_EQ(s_rec.frames.size(), 120u);
        ASSERT_EQ(s_rec.inputs.size(), 120u) << "one input step per VBL";
        for (size_t i = 0; i < s_rec.frames.size(); i++) {
            SCOPED_TRACE(i);
            const DisplayFrame &f = s_rec.frames[i];
            EXPECT_EQ(f.frame, i + 1) << "frame numbers rise by one";
            EXPECT_EQ(s_rec.inputs[i], i) << "the input step sees the frame before the VBL";
            EXPECT_EQ(f.moved, 1);
            EXPECT_EQ(f.submitted, i % c.submitted_every == 0 ? 1 : 0)
                << "the frame is submitted in the VBL after its DrawOTag";
            EXPECT_EQ(f.prims, f.submitted ? 2u : 0u);
        }
        EXPECT_EQ(s_rec.starts, 0) << "the boot starts the display, not the loop";
    }
    display_set_ops(nullptr);
}

TEST(FrameLoopDisplay, TheGameRunsOnTheReferenceRendererThroughTheTable)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    const std::string dir = test_make_dir("refcore-display");
    HostOptions o;
    guest_prepare(&o, GUEST_GAME, {0, 0, 0, 2});
    install_recorder(&host_refcore_display);
    const std::string shots = dir + "/frame-{n}.png";
    o.screenshot_output = shots.c_str();
    o.screenshot_frames[0] = 20;
    o.screenshot_frame_count = 1;
    testing::internal::CaptureStdout();
    const int started = display_ops()->start(&o);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(host_refcore_started());
    o.frame_limit = 40;
    const LoopRun r = guest_run_loop(&o);
    display_ops()->shutdown();
    display_set_ops(nullptr);
    EXPECT_EQ(r.result, 0) << r.err;
    ASSERT_EQ(s_rec.frames.size(), 40u);
    EXPECT_EQ(host_refcore_ticks(), 20u) << "one reference frame per two VSyncs";
    EXPECT_FALSE(host_refcore_started()) << "the display's shutdown ends it";
    EXPECT_EQ(s_rec.shutdowns, 1);
    // The screenshot at frame 20, written by the reference renderer at its next frame.
    EXPECT_TRUE(std::filesystem::exists(dir + "/frame-20-og.png")) << r.err;
}

} // namespace
