// tests/support/present_harness.cpp: the loop and the present thread in time order.
#include "tests/support/present_harness.h"
#include "core/host/app/display.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/game_host.h"
#include "core/host/app/present.h"
#include "core/host/app/present_thread.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/cli.h"
#include "core/native/canon_curves.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <algorithm>
#include <climits>
#include <map>
#include <random>

// Plays the loop and the present thread on one real thread with two virtual clocks. The loop's
// time is the pacer's, the present thread's is s_h.clock, and run_thread_until runs the passes
// that are due up to the loop's time. Between passes the thread is parked until s_h.next; a
// publish, or the thread becoming enabled, brings that time nearer through h_wake_at. One entry
// point drives present_pass from a simple schedule, the other runs host_frame_loop with a small
// test game and steps the thread from the pacer's sleep hook. Both end in collect, which turns the
// display's logs into counts.
struct Harness {
    int64_t clock;            // the present thread's
    int64_t next;             // its next pass
    int waiting;
    int64_t wait_until;
};
static Harness s_h;

static int64_t h_now(void) { return s_h.clock; }
static void h_sleep(int64_t t)
{
    if (t > s_h.clock) s_h.clock = t;
}
static void h_wait(int64_t until)
{
    // Only notes the request and returns; run_thread_until turns it into the time of the next pass
    // once the current one is over.
    s_h.waiting = 1;
    s_h.wait_until = until;
}
static const PresentThreadClock HARNESS_CLOCK = {h_now, h_sleep, h_wait};

static void h_wake_at(int64_t w)
{
    // A thread that did not wait already has its next pass at its own clock, so a wake has nothing
    // to bring forward.
    if (!s_h.waiting) return;
    // The thread's clock can be ahead of the loop's, and a pass cannot start in its past. With the
    // clock at 120 and a wake at 100 the pass starts at 120.
    const int64_t t = std::max(w, s_h.clock);
    if (t < s_h.next) s_h.next = t;
}
static void h_on_publish(void) { h_wake_at(pacer_now_ns()); }

// The thread's passes up to the loop's now.
static void run_thread_until(int64_t t)
{
    int idle_passes = 0;
    while (s_h.next <= t) {
        const int64_t before = s_h.clock;
        s_h.clock = std::max(s_h.clock, s_h.next);
        s_h.waiting = 0;
        vd_set_actor(1);
        present_thread_pass();
        vd_set_actor(0);
        s_h.next = s_h.waiting ? std::max(s_h.wait_until, s_h.clock) : s_h.clock;
        // A pass that neither waits nor moves the clock would spin: count it.
        if (!s_h.waiting && s_h.clock == before) {
            // The 65th idle pass in a row puts the next one 100000 ns later. That jump moves the
            // clock, so the count then starts again from 0.
            if (++idle_passes > 64) s_h.next = s_h.clock + 100000;
        } else {
            idle_passes = 0;
        }
    }
}

static void collect(PresentHarnessResult *out, int64_t end)
{
    PresentHarnessResult &r = *out;
    // The flip log after the first second.
    const int64_t settled = r.start_ns + 1000000000;
    std::vector<VirtualFlip> flips = vd_flips();
    std::vector<int64_t> errs;
    std::map<int64_t, int> shown;
    int64_t prev_vblank = -1;
    for (const VirtualFlip &f : flips) {
        // Counted before the settling check, so a scene due after the first second but flipped
        // just before it is not taken for dropped.
        if (f.target_ns) shown[f.target_ns]++;
        if (f.time_ns < settled) {
            prev_vblank = f.vblank;
            continue;
        }
        if (f.target_ns) {
            r.eager_flips++;
            errs.push_back(llabs(f.time_ns - f.target_ns));
        } else {
            r.inline_flips++;
        }
        // A vblank skipped between two flips showed the older picture again: flips at vblanks 10
        // and 13 add 2.
        if (prev_vblank >= 0 && f.vblank > prev_vblank + 1)
            r.repeated += (uint64_t)(f.vblank - prev_vblank - 1);
        prev_vblank = f.vblank;
    }
    if (!errs.empty()) {
        // With 200 errors the index is 19800 / 100 = 198, the second largest. Without eager flips
        // p99_abs_ns stays 0.
        std::sort(errs.begin(), errs.end());
        r.p99_abs_ns = errs[(errs.size() * 99) / 100 < errs.size() ? (errs.size() * 99) / 100
                                                                    : errs.size() - 1];
    }
    // Scenes published for the settled stretch (not its last 100 ms) that never showed.
    for (const VirtualPublish &pub : vd_publishes()) {
        const int64_t t = pub.target_ns;
        if (t < settled || t > end - 100000000) continue;
        // Each publish uses up one flip of its target: two publishes for one time with a single
        // flip leave one dropped.
        auto it = shown.find(t);
        if (it == shown.end() || it->second == 0)
            r.dropped++;
        else
            it->second--;
    }
}

PresentHarnessResult present_harness_run(const PresentHarnessConfig &cfg)
{
    present_reset();
    present_thread_reset();
    env_switches_reread();
    pacer_set_virtual(cfg.vd.origin_ns - 5000000);
    vd_install(cfg.vd);
    // Starts parked with no pass planned: only a wake can bring next down from INT64_MAX. The
    // clock is read after pacer_set_virtual so that both clocks begin together.
    s_h = Harness{pacer_now_ns(), INT64_MAX, 1, INT64_MAX};
    vd_set_virtual_actors(&s_h.clock);
    vd_on_publish(h_on_publish);
    if (cfg.attach_thread) present_thread_attach(&HARNESS_CLOCK);

    HostOptions o{};
    o.headless = (uint8_t)cfg.headless;
    o.screenshot_frame_count = cfg.screenshot_frames;
    o.screenshot_presents_start = -1;
    present_setup(&o);

    HostSchedule s;
    host_schedule_init(&s, cfg.render_fps, 1.0, 0);
    host_schedule_start(&s);
    std::mt19937_64 rng(cfg.vd.seed * 7919 + 1);
    PresentHarnessResult r{};
    r.start_ns = pacer_now_ns();
    const int64_t end = r.start_ns + cfg.duration_ns;
    int enabled_before = 0;
    while (pacer_now_ns() < end) {
        if (cfg.on_pass) cfg.on_pass(r.passes, pacer_now_ns());
        const bool due = host_schedule_vbl_due(&s, 0);
        bool submitted = false;
        if (due) {
            r.vbls++;
            submitted = r.vbls % 2 == 0;
            const int64_t lo = submitted ? cfg.guest_min_ns : cfg.idle_guest_ns;
            const int64_t hi = submitted ? cfg.guest_max_ns : cfg.idle_guest_ns;
            // With the default limits a submitting VBL costs 1000000 to 2999999 ns. An idle one
            // has equal limits, costs exactly 300000 and draws no random number.
            const int64_t cost = hi > lo ? lo + (int64_t)(rng() % (uint64_t)(hi - lo)) : lo;
            const int64_t t0 = pacer_now_ns();
            pacer_sleep_until(t0 + cost);
            present_note_fiber_time(cost, submitted, host_period_rounded(s.tick));
            r.frames += submitted;
        }
        PresentPass pp = {nullptr, cfg.headless, 0, submitted, 0, due, s.sim.ns,
                          s.render_dl.ns, host_period_rounded(s.vbl), host_period_rounded(s.tick),
                          host_period_rounded(s.render), (uint32_t)r.vbls};
        if (cfg.edit_pass) cfg.edit_pass(&pp);
        present_pass(&pp);
        const int enabled = present_thread_enabled();
        // Nothing may have been published yet when the thread becomes enabled, so its first pass
        // has to be started from here.
        if (enabled && !enabled_before) h_wake_at(pacer_now_ns());
        enabled_before = enabled;
        host_schedule_step(&s, 0, due);
        run_thread_until(pacer_now_ns());
        r.passes++;
    }
    present_stop();
    collect(&r, end);
    return r;
}

// ---- the real frame loop with a test game ----

namespace {

constexpr uint32_t GAME_ENTRY = 0x80010000u, OT = 0x80030000u;

struct LoopGame {          // the game fiber's plan
    int64_t frame_min_ns, frame_max_ns, idle_ns;
    int64_t stall_at_ns, stall_ns;
    std::mt19937_64 rng;
    int enabled_before, in_hook;
    double canon_tick_ns;  // the renderer's tick period as the game's first VBL found it
};
LoopGame s_game;

void spend(int64_t lo, int64_t hi)
{
    const int64_t c = hi > lo ? lo + (int64_t)(s_game.rng() % (uint64_t)(hi - lo)) : lo;
    pacer_sleep_until(pacer_now_ns() + c);
}

// Draws a two-primitive frame, spends the frame's guest time, waits a VBL, spends an idle VBL's
// and waits another: a frame every two VBLs.
void game_loop(CPUState *cpu)
{
    // Terminator, a flat triangle (4 words) and a tile (3 words), head at OT + 4.
    psx_write32(cpu, OT, 0x00FFFFFFu);
    // Each packet starts with its length in words in the top byte and the next packet's address in
    // the low 24 bits. The list runs from OT + 4 to OT + 24 and ends at OT.
    psx_write32(cpu, OT + 4, (4u << 24) | ((OT + 24) & 0xFFFFFFu));
    psx_write32(cpu, OT + 8, 0x20u << 24);
    psx_write32(cpu, OT + 24, (3u << 24) | (OT & 0xFFFFFFu));
    psx_write32(cpu, OT + 28, 0x60u << 24);
    const int64_t t = pacer_now_ns();
    s_game.canon_tick_ns = canon_period_ns(t, t);
    for (;;) {
        // Register 4 is a0, the first argument, which a call may overwrite, so it is set again
        // before each one. VSync with 0 waits for the next vertical blank.
        cpu->gpr[4] = OT + 4;
        psyq_DrawOTag(cpu);
        spend(s_game.frame_min_ns, s_game.frame_max_ns);
        cpu->gpr[4] = 0;
        psyq_VSync(cpu);
        spend(s_game.idle_ns, s_game.idle_ns);
        if (s_game.stall_ns && pacer_now_ns() >= s_game.stall_at_ns) {
            spend(s_game.stall_ns, s_game.stall_ns);
            // Cleared, so the stall happens once; 0 in the configuration means none.
            s_game.stall_ns = 0;
        }
        cpu->gpr[4] = 0;
        psyq_VSync(cpu);
    }
}

int dispatch(CPUState *cpu, uint32_t addr)
{
    if (addr != GAME_ENTRY) return 0;
    game_loop(cpu);
    return 1;
}
const RecompModuleDescriptor MODULE = {TINDREL_RECOMP_ABI_VERSION, "present-harness", "",
                                       dispatch};

// Before the loop's clock moves on: the present thread's passes due meanwhile.
void meanwhile(int64_t target)
{
    // run_thread_until must not be entered again from a sleep made inside one of its own passes.
    if (s_game.in_hook) return;
    s_game.in_hook = 1;
    const int enabled = present_thread_enabled();
    if (enabled && !s_game.enabled_before) h_wake_at(pacer_now_ns());
    s_game.enabled_before = enabled;
    // A pass due exactly at target is left for the next call, as the loop has not reached that
    // time yet.
    run_thread_until(target - 1);
    s_game.in_hook = 0;
}

} // namespace

PresentHarnessResult present_harness_run_loop(const PresentHarnessConfig &cfg)
{
    present_reset();
    present_thread_reset();
    pacer_set_virtual(cfg.vd.origin_ns - 5000000);
    HostOptions o;
    cli_options_init(&o);
    o.headless = (uint8_t)cfg.headless;
    o.render_fps = cfg.render_fps;
    o.screenshot_frame_count = cfg.screenshot_frames;
    // Targets far past the end of the run: 2000000000 ns gives a frame_limit of 119, so frame
    // 1073741824 is not reached.
    for (int i = 0; i < cfg.screenshot_frames && i < CLI_MAX_FRAMES; i++)
        o.screenshot_frames[i] = 1 << 30;
    o.screenshot_presents_start = cfg.presents_start;
    o.screenshot_presents_count = cfg.presents_count;
    o.record_cfr = cfg.record_cfr;
    // The frame counter counts VBLs.
    o.frame_limit = (int32_t)(cfg.duration_ns / 16715111);
    psx_cpu_reset(psx_cpu_context());
    psx_vbl_reset();
    host_frame_loop_reset();
    display_set_ops(nullptr);
    kelto_skip_reset();
    if (tindrel_recomp_register(&MODULE) != 0) return PresentHarnessResult{};
    host_set_boot_entry(GAME_ENTRY, 0, 0);

    vd_install(cfg.vd);
    s_h = Harness{pacer_now_ns(), INT64_MAX, 1, INT64_MAX};
    vd_set_virtual_actors(&s_h.clock);
    vd_on_publish(h_on_publish);
    if (cfg.attach_thread) present_thread_attach(&HARNESS_CLOCK);
    s_game = LoopGame{cfg.guest_min_ns,
                      cfg.guest_max_ns,
                      cfg.idle_guest_ns,
                      pacer_now_ns() + cfg.stall_after_ns,
                      cfg.stall_ns,
                      std::mt19937_64(cfg.vd.seed * 7919 + 1),
                      0,
                      0,
                      0};
    pacer_set_virtual_sleep_hook(meanwhile);

    PresentHarnessResult r{};
    r.start_ns = pacer_now_ns();
    r.result = host_frame_loop(&o);
    pacer_set_virtual_sleep_hook(nullptr);
    // The game submits on every second VBL, so 119 VBLs count as 59 frames.
    r.frames = tindrel_frame / 2;
    r.vbls = tindrel_frame;
    r.canon_tick_ns = s_game.canon_tick_ns;
    collect(&r, pacer_now_ns());
    return r;
}
