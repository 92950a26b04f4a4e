// The presents and the present thread's passes on the virtual display, in the harness (virtual
// clock, no second thread), and the present thread's lattice and lateness rules alone.
#include "core/host/app/native_display.h"
#include "core/host/app/native_host.h"
#include "core/host/app/present.h"
#include "core/host/app/present_thread.h"
#include "core/host/app/interp_ops.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_present.h"
#include "core/native/canon_curves.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/support/present_harness.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Environment switches for one test; the harness rereads them.
struct Env {
    std::vector<std::string> names;
    Env(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        for (auto &p : kv) {
            setenv(p.first, p.second, 1);
            names.push_back(p.first);
        }
        env_switches_reread();
    }
    ~Env()
    {
        for (auto &n : names) unsetenv(n.c_str());
        env_switches_reread();
    }
};

PresentHarnessConfig eager_config(double hz = 60)
{
    PresentHarnessConfig c;
    c.vd.refresh_hz = hz;
    c.vd.render_min_ns = 1000000;
    c.vd.render_max_ns = 2000000;
    c.vd.submit_min_ns = 100000;
    c.vd.submit_max_ns = 300000;
    c.vd.scene_min_ns = 300000;
    c.vd.scene_max_ns = 600000;
    c.render_fps = (int)hz;
    return c;
}

PresentStats stats(void)
{
    PresentStats s;
    present_stats(&s);
    return s;
}

PresentThreadStats thread_stats(void)
{
    PresentThreadStats s;
    present_thread_stats(&s);
    return s;
}

} // namespace

// Which runs engage eager presenting and which keep every present inline.
TEST(PresentEager, SwitchesAndCapturesDecideInlineOrEager)
{
    struct Case {
        const char *name;
        const char *eager, *shot;
        int screenshots;
        bool eager_on;
    } cases[] = {
        {"default", nullptr, nullptr, 0, true},
        {"TINDREL_EAGER=0", "0", nullptr, 0, false},
        {"screenshot target", nullptr, nullptr, 1, false},
        {"screenshot target, TINDREL_EAGER_SHOT", nullptr, "1", 1, true},
        {"TINDREL_EAGER=0 with TINDREL_EAGER_SHOT", "0", "1", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.eager) setenv("TINDREL_EAGER", c.eager, 1);
        if (c.shot) setenv("TINDREL_EAGER_SHOT", c.shot, 1);
        PresentHarnessConfig cfg = eager_config();
        cfg.screenshot_frames = c.screenshots;
        const PresentHarnessResult r = present_harness_run(cfg);
        unsetenv("TINDREL_EAGER");
        unsetenv("TINDREL_EAGER_SHOT");
        const PresentStats s = stats();
        EXPECT_EQ(s.engages > 0, c.eager_on);
        if (c.eager_on) {
            EXPECT_GT(r.eager_flips, 0u);
            EXPECT_EQ(r.inline_flips, 0u);
            EXPECT_GT(s.spans, 50u);
        } else {
            EXPECT_EQ(r.eager_flips, 0u);
            EXPECT_GT(r.inline_flips, 0u);
            EXPECT_EQ(s.spans, 0u);
            EXPECT_EQ(vd_counts().published, 0u);
        }
    }
    env_switches_reread();
}

// The shedding rule: the first 16 presents, the late budget, the streak of 31.
TEST(PresentShed, Verdicts)
{
    const int64_t ms = 1000000, tick = 33430222;
    struct Case {
        const char *name;
        int samples;
        int64_t mean, dev, slack, left;
        double k;
        int64_t budget;
        int streak_before;
        int shed, streak_after;
    } cases[] = {
        {"first 16 always present", 15, 10 * ms, 0, 20 * ms, 1 * ms, 0, 0, 0, 0, 0},
        {"enough time: present, streak restarts", 16, 2 * ms, 0, 20 * ms, 10 * ms, 0, 0, 5, 0, 0},
        {"mean + mean/4 does not fit: shed", 16, 4 * ms, 0, 20 * ms, 4500000, 0, 0, 0, 1, 1},
        {"K deviations: fits, present", 16, 4 * ms, 100000, 20 * ms, 4500000, 2, 0, 0, 0, 0},
        {"late budget makes it reachable", 16, 4 * ms, 100000, 20 * ms, 3 * ms, 0, 2000 * 1000,
         0, 0, 0},
        {"late budget too small: shed", 16, 4 * ms, 100000, 20 * ms, 1 * ms, 0, 1000 * 1000, 0,
         1, 1},
        {"31st candidate still shed", 16, 4 * ms, 0, 2 * ms, 3 * ms, 0, 0, 30, 1, 31},
        {"32nd candidate presents", 16, 4 * ms, 0, 2 * ms, 3 * ms, 0, 0, 31, 0, 0},
        {"32nd candidate, under 3/4 of the slack: shed", 16, 4 * ms, 0, 8 * ms, 3 * ms, 0, 0, 31,
         1, 32},
        {"32nd candidate, slack above half a tick: half a tick bounds", 16, 20 * ms, 0, 40 * ms,
         17 * ms, 0, 0, 31, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t now = 5000 * ms;
        const PresentShedInput in = {c.samples, c.mean, c.dev, c.slack, now + c.left, now, tick,
                                     c.k,       c.budget};
        int streak = c.streak_before;
        EXPECT_EQ(present_shed_verdict(&in, &streak), c.shed);
        EXPECT_EQ(streak, c.streak_after);
    }
}

// Inline presents that cost more than a VBL: the first 16 are made before any is shed.
TEST(PresentShed, FirstSixteenInHarness)
{
    Env env({{"TINDREL_EAGER", "0"}});
    PresentHarnessConfig cfg = eager_config(240);
    cfg.render_fps = 240;
    cfg.vd.render_min_ns = cfg.vd.render_max_ns = 6000000;
    bool shed_early = false;
    cfg.on_pass = [&](uint64_t, int64_t) {
        const PresentStats s = stats();
        if (s.sheds && s.inline_presents < 16) shed_early = true;
    };
    present_harness_run(cfg);
    const PresentStats s = stats();
    EXPECT_FALSE(shed_early);
    EXPECT_GE(s.inline_presents, 16u);
    EXPECT_GT(s.sheds, 0u);
}

// A ring without room takes only each plan's canonical scene.
TEST(PresentEager, FullRingTakesOnlyCanonicalScenes)
{
    PresentHarnessConfig cfg = eager_config(144);
    cfg.vd.consume = 0;
    present_harness_run(cfg);
    int canonical_when_full = 0;
    for (const VirtualPublish &p : vd_publishes()) {
        if (p.free_before <= 1) {
            EXPECT_EQ(p.value, 1) << "a later instant published with " << p.free_before << " free";
            canonical_when_full++;
        }
    }
    EXPECT_GT(canonical_when_full, 0);
    EXPECT_GT(vd_counts().refused, 0u);
    EXPECT_GT(stats().refused, 0u);
}

// Instants that fell more than half a render period behind are skipped, never published late.
TEST(PresentEager, PassedInstantsAreSkipped)
{
    // Every slot planned at level 1, scenes too slow to produce them all before the next VBL,
    // and a VBL between frames that keeps the loop away for long.
    Env env({{"TINDREL_EAGER_AFFORD", "64"}, {"TINDREL_EAGER_LEVEL", "1"}});
    PresentHarnessConfig cfg = eager_config(240);
    cfg.vd.scene_min_ns = cfg.vd.scene_max_ns = 3000000;
    cfg.idle_guest_ns = 14000000;
    present_harness_run(cfg);
    const int64_t half = 1000000000 / 240 / 2;
    for (const VirtualPublish &p : vd_publishes()) {
        if (!p.value) {
            EXPECT_GE(p.target_ns, p.at_ns - half - 3000000);
        }
    }
    EXPECT_GT(stats().skipped, 0u);
}

// A present thread whose submits cost more than a tick (a slow driver, a shader compile): the
// spacing pushes each plan's first instant past the last one, but never past the plan's own
// window, so the published targets stay within a tick or two of the clock instead of running
// ahead of it by the spacing at every plan.
TEST(PresentEager, SlowPresentsKeepTheTargetsNearTheClock)
{
    PresentHarnessConfig cfg = eager_config(60);
    cfg.vd.submit_min_ns = cfg.vd.submit_max_ns = 400000000;
    cfg.duration_ns = 4000000000;
    present_harness_run(cfg);
    int64_t ahead_max = 0;
    int published = 0;
    for (const VirtualPublish &p : vd_publishes()) {
        ahead_max = std::max(ahead_max, p.target_ns - p.at_ns);
        published++;
    }
    EXPECT_GT(published, 100);
    EXPECT_GT(stats().spans, 100u);
    EXPECT_LE(ahead_max, 100000000) << "a target " << ahead_max / 1000000 << " ms ahead of its publish";
}

// Interpolation off (the capture or the toggle): presents go on, the hook is never called.
TEST(PresentInline, InterpolationOffNeverCallsTheHook)
{
    for (int toggle = 0; toggle < 2; toggle++) {
        SCOPED_TRACE(toggle ? "interp_toggle" : "capture off");
        PresentHarnessConfig cfg = eager_config();
        cfg.vd.interp = toggle;
        cfg.on_pass = [&](uint64_t pass, int64_t) {
            if (toggle && pass == 0) present_toggle_interp();
        };
        const PresentHarnessResult r = present_harness_run(cfg);
        EXPECT_EQ(vd_counts().hook_calls, 0u);
        EXPECT_GT(r.inline_flips, 0u);
        EXPECT_EQ(stats().engages, 0u);
    }
}

namespace {

// The mods' side of the presents: the display and the capture clock wrapped to log what the
// loop hands them, a present hook that notes its info and queues a text, and a text renderer
// that makes one vertex a text.
struct ModsProbe {
    struct Call {
        float alpha;
        int32_t tick;
        int64_t pin;
    };
    std::string events; // 'O' overlay handed over, 'P' scene published, 'R' inline render
    std::vector<Call> calls;
    int64_t pin = 0;
    const NativeDisplayOps *vd = nullptr;
    const InterpCaptureOps *vio = nullptr;
    NativeDisplayOps nd{};
    InterpCaptureOps io{};
};
ModsProbe *s_mods = nullptr;

// A capture alpha that differs at every instant and is never 0.
float probe_alpha(int64_t now) { return (float)(now % 1000000 + 1) / 1000001.0f; }

const ModHostOps MODS_HOST = [] {
    ModHostOps h{};
    h.native_is_active = [] { return 1; };
    h.native_set_mod_overlay_tris = [](const ModOverlayVertex *, int n) {
        if (n > 0) s_mods->events += 'O';
    };
    h.interp_now_ns = [] { return s_mods->pin ? s_mods->pin : pacer_now_ns(); };
    h.interp_pair_alpha = [](int64_t now, float *alpha) {
        *alpha = probe_alpha(now);
        return 1;
    };
    return h;
}();

void probe_install(void)
{
    s_mods->vd = native_display();
    s_mods->nd = *s_mods->vd;
    s_mods->nd.ring_publish = [](int64_t target, int value, double alpha, int interp) {
        s_mods->events += 'P';
        return s_mods->vd->ring_publish(target, value, alpha, interp);
    };
    s_mods->nd.render_live = [](int64_t now_us) {
        s_mods->events += 'R';
        s_mods->vd->render_live(now_us);
    };
    native_display_set_ops(&s_mods->nd);
    s_mods->vio = interp_ops();
    s_mods->io = *s_mods->vio;
    s_mods->io.set_fixed_now = [](int64_t ns) {
        s_mods->pin = ns;
        s_mods->vio->set_fixed_now(ns);
    };
    interp_ops_set(&s_mods->io);
    mods_set_host_ops(&MODS_HOST);
    mod_draw_set_text_renderer([](const char *, float, float, float, uint32_t, ModOverlayVertex *out, int room) {
        if (room < 1) return 0;
        out[0] = ModOverlayVertex{0, 0, 0, 0xFFFFFFFFu};
        return 1;
    });
    mod_present_hook_add(
        [](const PresentHookInfo *info) {
            int32_t tick = 0;
            mod_present_info(nullptr, nullptr, &tick);
            s_mods->calls.push_back({info->alpha, tick, s_mods->pin});
            draw_text(0, 0, 1, 0xFFFFFFFFu, "hook");
        },
        nullptr);
}

} // namespace

// The mods' present step runs once for every present, eager or inline, in-between ones too:
// each hook sees that present's alpha (the capture clock pinned at its instant; 0 on a tick),
// and the text it queues is handed over before that present is published or rendered.
TEST(PresentMods, HooksRunForEveryPresentWithItsAlphaAndTheirTextGoesWithIt)
{
    for (const char *eager : {"1", "0"}) {
        SCOPED_TRACE(std::string("TINDREL_EAGER=") + eager);
        Env env({{"TINDREL_EAGER", eager}});
        ModsProbe probe;
        s_mods = &probe;
        mod_present_reset();
        PresentHarnessConfig cfg = eager_config();
        cfg.on_pass = [](uint64_t pass, int64_t) {
            if (pass == 0) probe_install();
        };
        const PresentHarnessResult r = present_harness_run(cfg);
        mods_set_host_ops(nullptr);
        mod_present_reset();
        s_mods = nullptr;

        const size_t presents = std::count(probe.events.begin(), probe.events.end(), 'P') +
                                std::count(probe.events.begin(), probe.events.end(), 'R');
        EXPECT_EQ(probe.calls.size(), presents);
        std::string pairs_bad;
        for (size_t i = 0; i + 1 < probe.events.size() && pairs_bad.empty(); i += 2)
            if (probe.events[i] != 'O' || probe.events[i + 1] == 'O') pairs_bad = probe.events.substr(i, 8);
        EXPECT_EQ(pairs_bad, "") << "each present's own text goes out with it";
        size_t ticks = 0, between = 0;
        for (const ModsProbe::Call &c : probe.calls) {
            if (c.tick) {
                ticks++;
                EXPECT_EQ(c.alpha, 0.0f);
                continue;
            }
            between++;
            ASSERT_NE(c.pin, 0) << "an in-between present's step runs at its pinned instant";
            EXPECT_EQ(c.alpha, probe_alpha(c.pin));
        }
        EXPECT_GE(ticks + 1, r.frames);
        EXPECT_LE(ticks, r.frames);
        EXPECT_GT(between, ticks / 2) << "in-between presents run the hooks too";
    }
}

// During skip-to-level fast-forward nothing is presented and the frame stays pending; the first
// canonical present after it clears the flag.
TEST(PresentInline, FastForwardPresentsNothing)
{
    Env env({{"TINDREL_EAGER", "0"}});
    PresentHarnessConfig cfg = eager_config();
    int64_t ff_from = 0, ff_to = 0;
    bool pending_seen = false, pending_after = true;
    uint64_t live_at_start = 0, live_at_end = 0;
    cfg.edit_pass = [&](PresentPass *p) {
        const int64_t now = pacer_now_ns();
        if (!ff_from) {
            ff_from = now + 500000000;
            ff_to = ff_from + 500000000;
        }
        if (now >= ff_from && now < ff_to) {
            if (!live_at_start) live_at_start = vd_counts().live_renders;
            p->fast_forward = 1;
            if (present_frame_pending()) pending_seen = true;
            live_at_end = vd_counts().live_renders;
        } else if (now >= ff_to && pending_after && !p->submitted) {
            pending_after = present_frame_pending();
        }
    };
    present_harness_run(cfg);
    EXPECT_EQ(live_at_start, live_at_end);
    EXPECT_TRUE(pending_seen);
    EXPECT_FALSE(pending_after);
}

// TINDREL_PT_STAGED=0: every scene is rendered and presented in one step.
TEST(PresentThreadPass, UnstagedPresentsDirectly)
{
    Env env({{"TINDREL_PT_STAGED", "0"}});
    const PresentHarnessResult r = present_harness_run(eager_config());
    const VirtualDisplayCounts n = vd_counts();
    EXPECT_EQ(n.submits, 0u);
    EXPECT_GT(r.eager_flips, 50u);
    EXPECT_EQ(thread_stats().presented, n.presented);
}

// The eager run at each rate: scenes reach the display close to their targets, and the ring's
// counters and the thread's add up.
TEST(PresentThreadPass, EagerRunsAddUp)
{
    for (double hz : {60.0, 144.0, 240.0}) {
        SCOPED_TRACE(hz);
        const PresentHarnessResult r = present_harness_run(eager_config(hz));
        const VirtualDisplayCounts n = vd_counts();
        const PresentThreadStats t = thread_stats();
        EXPECT_GT(r.eager_flips, 50u);
        EXPECT_EQ(n.published, n.presented + n.superseded);
        EXPECT_EQ(n.presented,
                  t.presented + t.swapchain_refused + t.staged_discarded + t.dropped);
        EXPECT_EQ(t.presented, n.submits);
        EXPECT_EQ(stats().produced, n.published);
    }
}

// ---- the real frame loop with a test game ----

namespace {

struct LoopOutput {
    PresentHarnessResult r;
    std::string err;
};

LoopOutput run_loop(const PresentHarnessConfig &cfg)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoopOutput o;
    o.r = present_harness_run_loop(cfg);
    o.err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("tindrel-exit: reason=frame-limit ", 0), 0u) << out;
    EXPECT_EQ(o.r.result, 0);
    return o;
}

bool has(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

} // namespace

// host_frame_loop on the virtual display: eager scenes reach the display through the present
// thread and every published scene is accounted for; TINDREL_EAGER=0 presents inline.
TEST(PresentLoop, EagerAndInlineRunsThroughTheFrameLoop)
{
    for (const char *eager : {"1", "0"}) {
        SCOPED_TRACE(eager);
        Env env({{"TINDREL_EAGER", eager}});
        PresentHarnessConfig cfg = eager_config(144);
        cfg.duration_ns = 3000000000;
        const LoopOutput o = run_loop(cfg);
        const VirtualDisplayCounts n = vd_counts();
        EXPECT_GT(o.r.frames, 80u);
        if (*eager == '1') {
            EXPECT_TRUE(has(o.err, "eager: engaged")) << o.err;
            EXPECT_TRUE(has(o.err, " scene(s) produced, ")) << o.err;
            EXPECT_GT(o.r.eager_flips, 200u);
            EXPECT_EQ(o.r.inline_flips, 0u);
            EXPECT_EQ(n.published, n.presented + n.superseded);
            EXPECT_EQ(stats().produced, n.published);
        } else {
            EXPECT_FALSE(has(o.err, "eager: engaged")) << o.err;
            EXPECT_EQ(n.published, 0u);
            EXPECT_GT(o.r.inline_flips, 200u);
        }
    }
}

// The frame loop's set-up hands the renderer its tick period: two VBLs, 33,430,222 ns.
TEST(PresentLoop, SetUpWritesTheCanonicalTickPeriod)
{
    canon_set_tick_period_ns(1);
    PresentHarnessConfig cfg = eager_config(60);
    cfg.duration_ns = 200000000;
    const LoopOutput o = run_loop(cfg);
    EXPECT_EQ(o.r.canon_tick_ns, 33430222.0);
    canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
}

// The offline capture clock (--record-cfr) through the frame loop: every present is inline,
// one at each render deadline, so each tick has its canonical present and n - 1 in-between
// ones, none shed; the present thread, which the run would otherwise engage, gets no scene.
TEST(PresentLoop, OfflineCaptureClockPresentsEveryTickInline)
{
    const struct {
        double fps;
        int per_tick;
    } cases[] = {{59.82610545348188, 2}, {119.65221090696376, 4}, {239.30442181392752, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.per_tick);
        PresentHarnessConfig cfg = eager_config(60);
        cfg.record_cfr = c.fps;
        cfg.duration_ns = 2000000000;
        int64_t before[PACE_STAT_COUNT], after[PACE_STAT_COUNT];
        pace_stats_copy(before);
        const LoopOutput o = run_loop(cfg);
        pace_stats_copy(after);
        const int64_t canonical = after[PACE_STAT_PRESENTS] - before[PACE_STAT_PRESENTS];
        const int64_t between = after[PACE_STAT_PRESENTS + 1] - before[PACE_STAT_PRESENTS + 1];
        const std::string line =
            " offline capture clock, " + std::to_string(c.per_tick) + " present(s) per tick";
        EXPECT_TRUE(has(o.err, line.c_str())) << o.err;
        EXPECT_FALSE(has(o.err, "eager: engaged")) << o.err;
        EXPECT_EQ(vd_counts().published, 0u);
        EXPECT_EQ(stats().sheds, 0u);
        EXPECT_EQ(after[PACE_STAT_SHEDS], before[PACE_STAT_SHEDS]);
        // A frame at every second VBL from the first; the run ends in the last tick.
        EXPECT_EQ(canonical, (int64_t)(o.r.vbls + 1) / 2);
        EXPECT_LE(between, (c.per_tick - 1) * canonical);
        EXPECT_GE(between, (c.per_tick - 1) * (canonical - 1)) << canonical << " canonical";
        // The exit's count of them, which the in-between bench reads, with their CPU.
        const size_t at = o.err.find(" in-between present(s) inline: ");
        ASSERT_NE(at, std::string::npos) << o.err;
        unsigned n = 0;
        double each = -1, window = -1;
        ASSERT_EQ(sscanf(o.err.c_str() + o.err.rfind(' ', at - 1) + 1,
                         "%u in-between present(s) inline: %lf ms CPU each, %lf ms of it in the "
                         "window system's acquire and present",
                         &n, &each, &window),
                  3)
            << o.err;
        EXPECT_EQ((int64_t)n, between);
        EXPECT_GE(each, window);
        EXPECT_GE(window, 0.0);
    }
}

// A host stall of twelve VBLs: the simulation drops it with a slip either way; the render
// deadline counts a slip only while presents are inline (engaged, it moves on silently).
TEST(PresentLoop, RenderDeadlineSlipsCountOnlyInline)
{
    const struct {
        const char *eager;
        const char *slips;
    } cases[] = {
        {"1", " period(s) discarded; render 0 event(s) / 0 period(s)"},
        {"0", " period(s) discarded; render 1 event(s) / "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eager);
        Env env({{"TINDREL_EAGER", c.eager}});
        PresentHarnessConfig cfg = eager_config(60);
        cfg.duration_ns = 3000000000;
        cfg.stall_after_ns = 1500000000;
        cfg.stall_ns = 12 * 16715111LL;
        const LoopOutput o = run_loop(cfg);
        EXPECT_TRUE(has(o.err, "slip totals: sim 1 event(s) / ")) << o.err;
        EXPECT_TRUE(has(o.err, c.slips)) << o.err;
    }
}

// The present sequence of the native picture: canonical and in-between presents are captured
// (presents stay inline), never while the present thread runs; the headless terrain-cache step
// comes before each canonical capture.
TEST(PresentLoop, PresentSequenceTakesNativePictures)
{
    PresentHarnessConfig cfg = eager_config(144);
    cfg.duration_ns = 2000000000;
    cfg.presents_start = 60;
    cfg.presents_count = 12;
    const LoopOutput o = run_loop(cfg);
    const std::vector<VirtualCapture> caps = vd_captures();
    ASSERT_EQ(caps.size(), 12u);
    int canonical = 0, intermediate = 0;
    for (const VirtualCapture &c : caps) {
        canonical += c.label == "native-canonical";
        intermediate += c.label == "native-intermediate";
        EXPECT_EQ(c.thread_enabled, 0);
    }
    EXPECT_GT(canonical, 0);
    EXPECT_GT(intermediate, 0);
    EXPECT_EQ(canonical + intermediate, 12);
    // Each canonical present takes the renderer's terrain-cache step before its capture.
    uint32_t ticks = 0;
    for (const VirtualCapture &c : caps) {
        if (c.label != "native-canonical") continue;
        EXPECT_GT(c.tercache_ticks, ticks);
        ticks = c.tercache_ticks;
    }
    EXPECT_FALSE(has(o.err, "eager: engaged")) << o.err;
    EXPECT_TRUE(has(o.err, "kind=native-intermediate, extent=320x240)")) << o.err;
    EXPECT_FALSE(has(o.err, "kind=refcore-canonical")) << o.err;
    char line[128];
    snprintf(line, sizeof line, "present sequence: 12 captured, %d native-intermediate, extent "
             "320x240\n", intermediate);
    EXPECT_TRUE(has(o.err, line)) << o.err;
}

// TINDREL_GPU_AUDIT_SELFTEST: the first inline render is made with the in-guest flag up (so
// the audit reports it), no other.
TEST(PresentLoop, GpuAuditSelfTestFlagsTheFirstRender)
{
    for (const char *selftest : {"1", "0"}) {
        SCOPED_TRACE(selftest);
        Env env({{"TINDREL_EAGER", "0"}, {"TINDREL_GPU_AUDIT_SELFTEST", selftest}});
        PresentHarnessConfig cfg = eager_config(60);
        cfg.duration_ns = 1000000000;
        run_loop(cfg);
        EXPECT_GT(vd_counts().live_renders, 30u);
        EXPECT_EQ(vd_counts().live_renders_in_guest, *selftest == '1' ? 1u : 0u);
    }
}

// ---- the present thread's rules, pass by pass on a clock of the test's own ----

namespace {

int64_t s_clock;
int s_waited;
int64_t t_now(void) { return s_clock; }
void t_sleep(int64_t t)
{
    if (t > s_clock) s_clock = t;
}
void t_wait(int64_t) { s_waited = 1; }
const PresentThreadClock TEST_CLOCK = {t_now, t_sleep, t_wait};

class PresentThreadRules : public testing::Test {
  protected:
    void SetUp() override
    {
        present_thread_reset();
        env_switches_reread();
        VirtualDisplayConfig c;
        c.present_wait = 1;
        vd_install(c);
        s_clock = 2000000000;
        vd_set_virtual_actors(&s_clock);
        vd_set_actor(1);
        ASSERT_EQ(present_thread_attach(&TEST_CLOCK), 1);
        present_thread_set_enabled(1);
        present_thread_pass(); // claims the display; nothing published yet
    }
    void TearDown() override
    {
        present_thread_stop();
        vd_uninstall();
    }
    // Publishes a scene for target and runs the pass that stages it.
    void stage(int64_t target)
    {
        ASSERT_GE(native_display()->ring_publish(target, 0, 0.5, 1), 0);
        present_thread_pass();
    }
};

} // namespace

TEST_F(PresentThreadRules, LateScoreAndGrace)
{
    // On time: no score.
    stage(s_clock + 5000000);
    s_clock += 5000000;
    present_thread_pass();
    EXPECT_EQ(thread_stats().late_score, 0);
    EXPECT_EQ(thread_stats().presented, 1u);
    // Each frame 2 ms late raises the score by 2; once it passes 15 with a newer scene waiting,
    // the staged frame is dropped and the next 16 late frames are forgiven.
    int drops_at = -1;
    for (int i = 0; i < 10 && drops_at < 0; i++) {
        const int64_t target = s_clock + 1000000;
        stage(target);
        ASSERT_GE(native_display()->ring_publish(target + 10000000, 0, 0.5, 1), 0);
        s_clock = target + 2000000;
        present_thread_pass();
        if (thread_stats().dropped) drops_at = i;
        native_display()->ring_drop_published();
    }
    EXPECT_EQ(drops_at, 7);
    PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.late_score, 0);
    EXPECT_EQ(t.grace, 16);
    stage(s_clock + 1000000);
    s_clock += 3000000;
    present_thread_pass();
    t = thread_stats();
    EXPECT_EQ(t.grace, 15);
    EXPECT_EQ(t.late_score, 0);
}

TEST_F(PresentThreadRules, RecreatedSwapchainDiscardsTheStagedFrame)
{
    stage(s_clock + 5000000);
    vd_recreate_swapchain();
    s_clock += 5000000;
    present_thread_pass();
    const PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.staged_discarded, 1u);
    EXPECT_EQ(t.presented, 0u);
    EXPECT_EQ(vd_counts().submits, 0u);
}

TEST_F(PresentThreadRules, TimedOutWaitSkipsThreePresents)
{
    auto present_one = [&] {
        stage(s_clock + 1000000);
        s_clock += 1000000;
        present_thread_pass();
    };
    present_one();
    EXPECT_EQ(thread_stats().wait_mode, 1);
    vd_set_wait_times_out(1);
    present_thread_pass(); // nothing published: the wait runs to its bound
    PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.waits_timed_out, 1u);
    EXPECT_EQ(t.wait_mode, 0);
    EXPECT_EQ(t.wait_skip, 3);
    vd_set_wait_times_out(0);
    for (int i = 0; i < 3; i++) {
        present_one();
        EXPECT_EQ(thread_stats().wait_mode, 0) << i;
    }
    present_one();
    EXPECT_EQ(thread_stats().wait_mode, 1);
}

TEST_F(PresentThreadRules, DrainHandsTheDisplayBack)
{
    stage(s_clock + 5000000);
    vd_set_actor(0);
    present_thread_set_enabled(0);
    const PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.drains, 1u);
    EXPECT_EQ(t.staged_discarded, 1u);
    EXPECT_FALSE(vd_counts().claimed_by_thread);
    EXPECT_EQ(vd_counts().releases, 1u);
}

// With a display period known, a staged frame is submitted one period less the guard before its
// target: not a pass earlier, and on the pass that reaches that instant.
TEST(PresentThreadStaged, SubmitsOnePeriodLessTheGuardBeforeTheTarget)
{
    Env env({{"TINDREL_EAGER_LATTICE", "1"}, {"TINDREL_PT_GUARD_US", "700"}});
    present_thread_reset();
    VirtualDisplayConfig c;
    c.present_wait = 0;
    vd_install(c);
    s_clock = 2000000000;
    vd_set_virtual_actors(&s_clock);
    vd_set_actor(1);
    ASSERT_EQ(present_thread_attach(&TEST_CLOCK), 1);
    present_thread_set_enabled(1);
    present_thread_pass();
    const int64_t target = s_clock + 40000000;
    ASSERT_GE(native_display()->ring_publish(target, 0, 0.5, 1), 0);
    present_thread_pass();
    const int64_t submit_at = target - (llround(1e9 / 60) - 700000);

    s_clock = submit_at - 5000000;
    s_waited = 0;
    present_thread_pass();
    EXPECT_EQ(s_waited, 1) << "far from the submit: a wait for a wake";
    EXPECT_EQ(s_clock, submit_at - 5000000);
    s_clock = submit_at - 2000000;
    present_thread_pass();
    EXPECT_EQ(s_clock, submit_at) << "near it: a sleep to the submit instant";
    EXPECT_EQ(thread_stats().presented, 0u);
    EXPECT_EQ(vd_counts().submits, 0u);
    present_thread_pass();
    EXPECT_EQ(thread_stats().presented, 1u);
    EXPECT_EQ(vd_counts().submits, 1u);
    EXPECT_EQ(thread_stats().late, 0u);
    present_thread_stop();
    vd_uninstall();
}

// ---- the vsync lattice ----

namespace {

const double P60 = 1e9 / 60;

class PresentLattice : public testing::Test {
  protected:
    void SetUp() override
    {
        present_thread_reset();
        env_switches_reread();
        VirtualDisplayConfig c;
        vd_install(c);
        s_clock = 0;
        present_thread_attach(&TEST_CLOCK);
    }
    void TearDown() override
    {
        present_thread_stop();
        vd_uninstall();
    }
    uint64_t id = 0;
    int64_t t0 = 5000000000;
    // A flip at vblank n, off the lattice by resid periods.
    void flip(int64_t n, double resid = 0)
    {
        present_thread_lattice_update(t0 + llround(((double)n + resid) * P60), ++id, P60);
    }
    bool locked()
    {
        return present_thread_lattice(nullptr, nullptr) == 1;
    }
};

} // namespace

TEST_F(PresentLattice, LocksAtTheFortyEighthSampleAfterTwentyFourGood)
{
    struct Case {
        const char *name;
        int rough;          // first samples a fifth of a period off, alternating
        int locks_at;       // the sample count at which it locks
    } cases[] = {
        {"all good", 0, 48},
        {"30 rough first", 30, 54},
        {"40 rough first", 40, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        present_thread_reset();
        present_thread_attach(&TEST_CLOCK);
        id = 0;
        int at = 0;
        for (int i = 0; i < 100 && !at; i++) {
            flip(i, i < c.rough ? (i % 2 ? 0.2 : -0.2) : 0);
            if (locked()) at = i + 1;
        }
        EXPECT_EQ(at, c.locks_at);
    }
    double period = 0;
    ASSERT_EQ(present_thread_lattice(nullptr, &period), 1);
    EXPECT_NEAR(period, P60, P60 * 0.0005);
}

TEST_F(PresentLattice, OutliersResetAfterEight)
{
    for (int outliers : {7, 8}) {
        SCOPED_TRACE(outliers);
        present_thread_reset();
        present_thread_attach(&TEST_CLOCK);
        id = 0;
        for (int i = 0; i < 40; i++) flip(i);
        for (int i = 0; i < outliers; i++) flip(40 + i, 0.4);
        const PresentThreadStats t = thread_stats();
        EXPECT_EQ(t.outliers, (uint32_t)outliers);
        if (outliers == 8) {
            EXPECT_EQ(t.lattice_count, 0);
            EXPECT_EQ(t.resets, 1u);
        } else {
            EXPECT_EQ(t.lattice_count, 40);
            EXPECT_EQ(t.resets, 0u);
        }
    }
}

TEST_F(PresentLattice, NonIncreasingIdReseeds)
{
    for (int i = 0; i < 10; i++) flip(i);
    EXPECT_EQ(thread_stats().lattice_count, 10);
    id = 3;
    flip(10);
    const PresentThreadStats t = thread_stats();
    EXPECT_EQ(t.resets, 1u);
    EXPECT_EQ(t.lattice_count, 1);
}

// The player's screenshot reads the render target: the running thread is paused around it
// (its published scenes dropped) and runs again after; without a native display it warns.
TEST_F(PresentThreadRules, PlayerScreenshotPausesTheThread)
{
    ASSERT_GE(native_display()->ring_publish(s_clock + 5000000, 0, 0.5, 1), 0);
    EXPECT_EQ(host_native_player_screenshot(), 0);
    const std::vector<VirtualCapture> caps = vd_captures();
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].label, "player");
    EXPECT_EQ(caps[0].thread_enabled, 0);
    EXPECT_EQ(present_thread_enabled(), 1);
    EXPECT_EQ(vd_counts().superseded, 1u);

    vd_uninstall();
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_native_player_screenshot(), -1);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "no native renderer: nothing to capture"));
}
