// core/host/app/present.cpp: the canonical, in-between and eager presents of the frame loop.
#include "core/host/app/present.h"
#include "core/host/app/intermediate_shots.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/app/present_thread.h"
#include "core/host/app/run_dumps.h"
#include "core/host/app/run_logs.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/identaudit.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/base/profiler.h"
#include "core/host/settings/cli.h"
#include "core/mods/mod_present.h"
#include "core/native/native_census.h"
#include "core/platform/clock.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/vbl.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs once per frame-loop pass and picks how a picture is made. A pending frame goes to
// canonical_present, which either plans a series of instants and fills them through produce, or
// draws one scene at once on this thread. Passes without a frame go to between_present, which
// carries on the plan or draws one in-between scene if the measured cost still fits before the
// next deadline. Both routes share s_p: costs measured in one pass decide what later passes can
// afford. present_setup has to run first for the planned route, because that route needs
// thread_started.
static const char TAG[] = "eager";
// PLAN_MAX bounds plan and slots_at and has to match the 128 entries of PresentStats::plan, which
// present_stats fills with one memcpy. The two sample counts say how many measurements are needed
// before an average is used for decisions.
enum { PLAN_MAX = 128, INLINE_SAMPLES = 16, EAGER_SAMPLES = 8 };

// Filled once by read_switches, with microsecond switches already converted to ns; a changed
// switch is seen only after present_reset clears the read flag.
struct PresentSwitches {
    int read;
    int eager, eager_shot, greedy, level_auto, level, afford, dbg, target_clock, audit_selftest;
    int64_t lag_fixed_ns, late_budget_ns;
    double shed_k;
};

struct PresentState {
    PresentSwitches sw;
    int captures_on_frames;     // a frame-keyed capture is requested
    const char *audit_template; // the identity audit's dump template (--screenshot-output) or null
    int offline_clock;          // --record-cfr: the pacer runs on its virtual clock
    int thread_started;
    // engaged follows the last engage or disengage; frame_pending stays set from the submission
    // until canonical_present takes the frame.
    int engaged, interp_off, canonical, frame_pending;
    int audit_tested;           // the self-test's render has run
    uint32_t tick;
    int64_t last_frame_ns;
    // inline present cost and the shedding
    int64_t inline_mean, inline_dev, slack;
    int inline_n, shed_streak;
    // eager scene cost
    int64_t eager_mean, eager_dev;
    // Stops counting at EAGER_SAMPLES, so it tells whether the averages have settled, not how many
    // scenes were made.
    int eager_n;
    // the plan
    int64_t plan[PLAN_MAX];
    // plan_next is the next index to produce and survives between passes. If it is still below
    // plan_len when the next plan is made, the old plan was cut short.
    int plan_len, plan_next, have_last, cut_prev, level, level_streak;
    int64_t last_instant;
    uint32_t plans;
    int64_t lag, lag_max;
    // fiber-time averages
    int64_t nonframe_avg, frame_avg, frame_dev, frame_max;
    // host_present_target_clock
    int64_t tc_prev_call, tc_prev_target, tc_avg;
    int tc_have_avg;
    // counters
    uint32_t spans, produced, skipped, refused, cut, down, up, reext_eager, reext_inline;
    uint32_t inline_presents, sheds, hook_calls, engages, disengages;
    // In-between inline presents: this thread's processor time, and its share inside the
    // window system's acquire and present.
    int64_t between_cpu_ns, between_window_ns;
};
static PresentState s_p;

static void read_switches(void)
{
    PresentSwitches &w = s_p.sw;
    if (w.read) return;
    w.eager = env_switch_on(ENV_EAGER);
    w.eager_shot = env_switch_on(ENV_EAGER_SHOT);
    const char *pol = env_switch_text(ENV_EAGER_POLICY);
    w.greedy = pol && strcmp(pol, "greedy") == 0;
    const int64_t lvl = env_switch_int(ENV_EAGER_LEVEL, 0);
    // Unset or 0 lets plan() adjust the level. A positive value fixes it, and a negative one fixes
    // it at 1.
    w.level_auto = lvl == 0;
    w.level = lvl > 0 ? (int)lvl : 1;
    const int64_t afford = env_switch_int(ENV_EAGER_AFFORD, 0);
    w.afford = afford > 0 ? (int)afford : 0;
    const int64_t lag = env_switch_int(ENV_EAGER_LAG_US, 0);
    w.lag_fixed_ns = lag > 0 ? lag * 1000 : 0;
    w.dbg = env_switch_on(ENV_EAGER_DBG);
    w.shed_k = env_switch_float(ENV_PACE_SHED_K, 0);
    int64_t budget = env_switch_int(ENV_PACE_LATE_BUDGET_US, 0);
    if (budget < 0) budget = 0;
    // Holds the budget to 0..2 ms: a setting of 5000 us becomes 2000 us, stored as 2000000 ns.
    if (budget > 2000) budget = 2000;
    w.late_budget_ns = budget * 1000;
    w.target_clock = env_switch_on(ENV_PRESENT_TARGET_CLOCK);
    w.audit_selftest = env_switch_on(ENV_GPU_AUDIT_SELFTEST);
    w.read = 1;
    s_p.level = w.level;
}

void present_setup(const HostOptions *o)
{
    read_switches();
    intermediate_shots_init(o);
    // Captures keyed to frames need each canonical scene drawn inline on this thread, so
    // canonical_present keeps eager presenting off while this is set. Screenshot frames do not
    // count when eager_shot is on.
    s_p.captures_on_frames = (o->record && *o->record) ||
                             (o->screenshot_frame_count > 0 && !s_p.sw.eager_shot) ||
                             o->intermediate_frame_count > 0 || o->screenshot_presents_start >= 0 ||
                             o->screenshot_freeze_backdrop;
    s_p.offline_clock = host_cfr_presents_per_tick(o->record_cfr) >= 1;
    s_p.audit_template = o->screenshot_output && *o->screenshot_output ? o->screenshot_output : nullptr;
    // The settings above are recorded even for headless runs; only the present thread and its
    // hooks depend on owning the display.
    if (!native_display()->owns_display() || o->headless) return;
    if (!present_thread_start()) return;
    s_p.thread_started = 1;
    // The callback runs on the present thread with that thread's lock released, hence the atomic
    // load of the VBL counter.
    present_thread_set_callback(
        [](void *, uint32_t, double, uint32_t) {
            run_logs_present(tindrel_vbl.load(std::memory_order_relaxed), pacer_now_ns());
        },
        nullptr);
    // A state restore empties the ring: its scenes belong to the abandoned timeline.
    discontinuity_subscribe([] { native_display()->ring_drop_published(); });
}

// Keeps separate averages for VBLs with and without a submitted frame: plan() reserves the
// non-frame average out of its budget and derives the lag from the frame average. A new sample
// weighs one eighth, so an average of 800 us and a sample of 1600 us give 900 us. Zero means no
// sample yet.
void present_note_fiber_time(int64_t ns, int frame_submitted, int64_t tick_period)
{
    if (!frame_submitted) {
        s_p.nonframe_avg = s_p.nonframe_avg ? (ns + 7 * s_p.nonframe_avg) / 8 : ns;
        return;
    }
    // A frame that took half a tick or longer is left out, so a single stall does not raise the
    // lag.
    if (ns >= tick_period / 2) return;
    if (!s_p.frame_avg) {
        s_p.frame_avg = ns;
    } else {
        // The deviation is updated first, so it measures the distance from the average before this
        // sample moves it.
        s_p.frame_dev = (llabs(ns - s_p.frame_avg) + 7 * s_p.frame_dev) / 8;
        s_p.frame_avg = (ns + 7 * s_p.frame_avg) / 8;
    }
    if (ns > s_p.frame_max) s_p.frame_max = ns;
}

int present_eager_engaged(void) { return s_p.engaged; }
int present_frame_pending(void) { return s_p.frame_pending; }
int present_toggle_interp(void)
{
    // Only flips the flag. A running present thread is drained by the next pass that reaches a
    // present, which finds the flag and disengages.
    s_p.interp_off = !s_p.interp_off;
    return !s_p.interp_off;
}
int present_canonical_flag(void) { return s_p.canonical; }

static void engage(void)
{
    if (s_p.engaged) return;
    s_p.engaged = 1;
    s_p.engages++;
    present_thread_set_enabled(1);
    tindrel_logf(TD_LOG_INFO, TAG, "engaged");
}

static void disengage(void)
{
    if (!s_p.engaged) return;
    s_p.engaged = 0;
    s_p.disengages++;
    // Blocks until the present thread has finished its current work, so after this returns the
    // caller can draw on its own thread without overlapping it.
    present_thread_set_enabled(0);
    tindrel_logf(TD_LOG_INFO, TAG, "disengaged (inline presents)");
}

// Smooths the jitter of the call times. The target advances from the previous target by the
// average call interval plus one sixteenth of the remaining error. With a previous target of 100
// ms, an average of 16 ms and now at 118 ms, the error is 2 ms and the target is 116.125 ms.
void host_present_target_clock(void)
{
    if (!s_p.sw.target_clock) return;
    const int64_t now = pacer_now_ns();
    if (s_p.tc_prev_call) {
        const int64_t iv = now - s_p.tc_prev_call;
        if (!s_p.tc_have_avg) {
            // The average starts only from an interval of at most 100 ms, so a long pause cannot
            // become the first estimate.
            if (iv >= 0 && iv <= 100000000) {
                s_p.tc_avg = iv;
                s_p.tc_have_avg = 1;
            }
        } else {
            s_p.tc_avg += (iv - s_p.tc_avg) / 20;
        }
    }
    s_p.tc_prev_call = now;
    int64_t target = now;
    const int64_t prev = s_p.tc_prev_target;
    // When now is more than 50 ms from the previous target, the chain is broken and the target
    // restarts at now.
    if (s_p.tc_have_avg && prev && llabs(now - prev) <= 50000000) {
        target = prev + s_p.tc_avg + (now - prev - s_p.tc_avg) / 16;
        // The target may stray at most 6 ms from the real time on either side.
        if (target < now - 6000000) target = now - 6000000;
        if (target > now + 6000000) target = now + 6000000;
    }
    s_p.tc_prev_target = target;
    interp_ops()->set_fixed_now(target);
}

// The present hook with the canonical flag; its time in ns (0 without a hook).
static int64_t run_hook(CPUState *cpu, int canonical)
{
    const NativeDisplayOps *nd = native_display();
    NativePresentHook hook = nd->present_hook();
    if (!hook) return 0;
    // The flags hold only while the hook and the signature log run; both are put back before
    // returning, so code outside sees no scene under construction.
    s_p.canonical = canonical;
    host_set_in_between_present(!canonical);
    const int64_t t0 = pacer_now_ns();
    hook(cpu);
    const int64_t t = pacer_now_ns() - t0;
    s_p.hook_calls++;
    nd->scene_log_signature(canonical);
    s_p.canonical = 0;
    // This phase time also covers the signature log, while the returned t covers the hook alone.
    if (native_timers_enabled()) native_phase_add_us(0, (uint32_t)((pacer_now_ns() - t0) / 1000));
    host_set_in_between_present(0);
    host_set_ra_rebase_present(0);
    return t;
}

static void render_live(void) { native_display()->render_live(pacer_now_ns() / 1000); }

static void note_present(int category, int64_t start, int64_t hook_ns, const PresentPass *p)
{
    // The end is taken before the logging below, so that work is not counted in the recorded scene
    // time.
    const int64_t end = pacer_now_ns();
    run_logs_present(p->vbl, end);
    bool interp = false;
    const double alpha = pace_interp_sample(&interp);
    pace_note_scene_present(category, alpha, interp ? 1 : 0);
    pace_note_scene_timing(category, start, end, hook_ns);
    td_prof_frame_end(s_p.tick, category);
}

// A cautious cost for one scene: mean plus three deviations, or 0.25 ms until eight scenes have
// been measured.
static int64_t eager_tail(void)
{
    return s_p.eager_n >= EAGER_SAMPLES ? s_p.eager_mean + 3 * s_p.eager_dev : 250000;
}

// The mean moves by one eighth and the deviation by one thirty-second per scene. From a mean of
// 800 us with no deviation, a 1120 us scene gives a deviation of 10 us and a mean of 840 us, so
// eager_tail becomes 870 us.
static void eager_cost(int64_t x)
{
    if (!s_p.eager_n) {
        s_p.eager_mean = x;
    } else {
        s_p.eager_dev = (llabs(x - s_p.eager_mean) + 31 * s_p.eager_dev) / 32;
        s_p.eager_mean = (x + 7 * s_p.eager_mean) / 8;
    }
    if (s_p.eager_n < EAGER_SAMPLES) s_p.eager_n++;
}

static int frames_flowing(const PresentPass *p, int64_t now)
{
    // Zero means no canonical present has happened yet. After six VBL periods without one, no
    // further in-between scenes are built.
    return s_p.last_frame_ns && now - s_p.last_frame_ns <= 6 * p->vbl_period;
}

// Produces the planned scenes from the next index until the deadline or the ring stops it.
static void produce(const PresentPass *p, int64_t deadline)
{
    const NativeDisplayOps *nd = native_display();
    const int64_t P = p->render_period;
    // Returning early leaves plan_next in place, so a later pass resumes with the same scene. A
    // refused publish still advances, so that scene is given up.
    for (; s_p.plan_next < s_p.plan_len; s_p.plan_next++) {
        const int i = s_p.plan_next;
        const int64_t instant = s_p.plan[i];
        const int64_t now = pacer_now_ns();
        // The first scene is exempt from the checks below: the tick's canonical scene is built
        // however late it is or however full the ring.
        if (i > 0) {
            // An instant more than half a render period in the past is dropped. With a period of 4
            // ms and now at 10 ms, instants before 8 ms are skipped.
            if (instant < now - P / 2) {
                s_p.skipped++;
                continue;
            }
            // Keeps one ring slot back from in-between scenes, so the next plan's canonical scene
            // can still find room.
            if (nd->ring_free() <= 1) return;
            if (now + eager_tail() > deadline) {
                if (s_p.sw.dbg)
                    fprintf(stderr, "[eager f=%u] stop: %d/%d produced, deadline in %.2fms, tail %.3fms\n",
                            tindrel_frame, i, s_p.plan_len, (double)(deadline - now) / 1e6,
                            (double)eager_tail() / 1e6);
                return;
            }
        }
        const int canonical = i == 0;
        // Marked before the sync: the upload entry carries this scene's ring id, which the
        // ring render of an older slot holds back.
        nd->mark_scene_id();
        nd->vram_sync_locked();
        // Interpolation is evaluated lag ns before the instant of display, and the pin stays
        // through the mods' step so both see the same time.
        interp_ops()->set_fixed_now(instant - s_p.lag);
        const int64_t hook_ns = run_hook(p->cpu, canonical);
        // The mods' present step for this scene, at its instant: their texts go out with it.
        mods_present_step(p->cpu, canonical);
        interp_ops()->set_fixed_now(0);
        bool interp = false;
        const double alpha = pace_interp_sample(&interp);
        if (nd->ring_publish(instant, canonical, alpha, interp ? 1 : 0) < 0) {
            s_p.refused++;
        } else {
            // The present thread may be sleeping on an empty ring; the wake lets it take the new
            // scene at once.
            present_thread_wake();
            s_p.produced++;
            if (!canonical) s_p.reext_eager++;
        }
        const int64_t end = pacer_now_ns();
        td_prof_frame_end(s_p.tick, canonical);
        pace_note_scene_timing(canonical ? 0 : 1, now, end, hook_ns);
        // The measured cost runs from before the sync to after the publish, mods' step included,
        // because all of it uses up the budget.
        eager_cost(end - now);
    }
}

// Rounds up for a non-negative a and a positive b: 10 over 4 gives 3.
static int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Lays out the scenes for the span up to the next tick. It finds a grid of display instants,
// spaces them by what a scene costs, estimates how many the remaining time affords, thins the grid
// to that number and starts producing. Scenes left over are picked up by between_present.
static void plan(const PresentPass *p)
{
    const NativeDisplayOps *nd = native_display();
    const int64_t now = pacer_now_ns();
    const int64_t P = p->render_period > 0 ? p->render_period : p->vbl_period;
    const int64_t cap = interp_ops()->latest_capture_time();
    // The span is anchored at the latest capture unless that is missing or at least two ticks old;
    // then it starts from now.
    const int64_t A = cap && now - cap < 2 * p->tick_period ? cap : now;
    int64_t R = p->render_deadline;
    // Moves a passed deadline forward by whole periods to keep its phase: with R at 10, now at 25
    // and P of 10, two periods are added and R becomes 30.
    if (R < now) R += ceil_div(now - R, P) * P;
    const int64_t H = p->sim_deadline + 2 * p->vbl_period;

    const int cut_now = s_p.plan_len > 0 && s_p.plan_next < s_p.plan_len;
    if (cut_now) s_p.cut++;
    s_p.plans++;
    if (s_p.sw.lag_fixed_ns) {
        s_p.lag = s_p.sw.lag_fixed_ns;
    } else {
        // lag_max closes one thirty-second of its gap to the average frame time at each plan.
        s_p.lag_max -= (s_p.lag_max - s_p.frame_avg) / 32;
        // The lag rises as soon as it falls below lag_max but can drop only at each thirtieth
        // plan, which keeps the interpolation time from shifting at every plan. With lag_max at 2
        // ms it is set to 2.3 ms.
        if (s_p.lag < s_p.lag_max || s_p.plans % 30 == 0) s_p.lag = s_p.lag_max + 300000;
    }

    // The grid of instants.
    int64_t F = R, step = P, O = 0;
    double V = 0;
    int aligned = 0;
    const int vsync = nd->is_vsync();
    const double hz = nd->refresh_hz();
    if (vsync && present_thread_lattice(&O, &V) && V > 0) {
        const int64_t Vr = llround(V);
        // The render period becomes the nearest whole number of refreshes, at least one. A 16.67
        // ms period on a 6.94 ms display gives 2, a step of about 13.9 ms.
        int64_t n = (Vr / 2 + P) / Vr;
        if (n < 1) n = 1;
        const int64_t from = R > now + 2000000 ? R : now + 2000000;
        // The first lattice point at or after the start. With O at 0, V of 10 and a start of 25
        // this gives 30; the 1e-6 keeps a point that lies exactly on the start from being rounded
        // up to the next one.
        F = llround((double)O + ceil((double)(from - O) / V - 1e-6) * V);
        step = llround((double)n * V);
        aligned = 1;
    } else if (vsync && hz > 1) {
        const int64_t Q = (int64_t)(1e9 / hz);
        // Without a fitted lattice, rendering clearly faster than the refresh is slowed to a
        // multiple of its own period. With P of 4 ms and Q of 16.67 ms the multiple is 4 and the
        // step 16 ms.
        if (P + P / 8 < Q) {
            const int64_t mult = (Q + P / 2) / P;
            step = mult >= 2 ? P * mult : P;
        }
    }
    // Instants are never closer than the grid step, the present thread's average cost or the
    // cautious scene cost, whichever is largest.
    int64_t S = present_thread_cost_ns();
    if (eager_tail() > S) S = eager_tail();
    if (step > S) S = step;
    const int64_t grid_first = F;
    if (s_p.have_last) {
        int64_t N = s_p.last_instant + S;
        if (F < N) {
            // To the nearest whole step from F: the lattice is refitted between plans, so
            // N - F drifts by some ns around a multiple of S, and rounding down would plan
            // the previous plan's last instant again.
            if (S < N - F) N = F + S * ((N - F + S / 2) / S);
            // On the lattice the start is the first point at or after N - S / 2; the half spacing
            // absorbs small shifts of a refitted lattice.
            if (aligned)
                F = llround((double)O + ceil((double)(N - S / 2 - O) / V - 1e-6) * V);
            else
                F = N;
        }
    }
    const int64_t E = s_p.lag + (R > A + p->tick_period ? R : A + p->tick_period);
    // The spacing never moves the first instant past the plan's last one (nor past the grid's
    // first, when that lies beyond it already): with a spacing longer than a tick, spacing every
    // plan from the previous plan's last instant would run the targets ahead of the clock by
    // the spacing at each plan, and the present thread would wait for them.
    if (F > E && F > grid_first)
        F = grid_first >= E ? grid_first : grid_first + (E - grid_first) / step * step;
    int64_t slots_at[PLAN_MAX];
    int slots = 0;
    // An empty range still yields one slot, so a plan always holds the canonical scene and
    // plan_len - 1 is a valid index.
    if (E < F) {
        slots_at[slots++] = F;
    } else {
        for (int64_t t = F; t <= E && slots < PLAN_MAX; t += S) slots_at[slots++] = t;
    }

    // The time left before H after setting aside an average VBL without a frame and a 1 ms margin.
    int64_t B = H - (now + s_p.nonframe_avg + 1000000);
    if (B < 0) B = 0;
    int64_t afford = slots;
    if (s_p.eager_n >= EAGER_SAMPLES) {
        const int64_t m = s_p.eager_mean, d = s_p.eager_dev;
        if (m < 1)
            afford = m + 3 * d < 1 ? slots : B / (m + 3 * d);
        else
            afford = 8 * d < B ? (B - 8 * d) / m : 0;
    }
    if (s_p.sw.afford > 0) afford = s_p.sw.afford;
    // At least one, for the canonical scene and because afford is a divisor just below.
    if (afford < 1) afford = 1;

    const int level_before = s_p.level;
    // The level is a divisor: each level-th slot is kept. Eight slots with three affordable need
    // level 3. A plan that was cut short raises the level by at least one, even when the estimate
    // says it would fit.
    if (s_p.sw.level_auto) {
        const int need = (int)(ceil_div(slots, afford) > 1 ? ceil_div(slots, afford) : 1);
        if (cut_now) {
            s_p.level = need > s_p.level ? need : s_p.level + 1;
            s_p.up++;
            s_p.level_streak = 0;
        } else if (s_p.level < need) {
            s_p.level = need;
            s_p.up++;
            s_p.level_streak = 0;
        } else if (s_p.level > 1 && 4 * afford >= 5 * ceil_div(slots, s_p.level - 1)) {
            // Going down takes eight plans in a row with a quarter to spare, so the level does not
            // swing back and forth. At level 3 with 8 slots, level 2 would need 4 scenes, so at
            // least 5 have to be affordable.
            if (++s_p.level_streak >= 8) {
                s_p.level--;
                s_p.down++;
                s_p.level_streak = 0;
            }
        } else {
            s_p.level_streak = 0;
        }
    }
    if (s_p.sw.dbg && (cut_now || s_p.level != level_before))
        fprintf(stderr,
                "[eager f=%u] plan: slots=%d budget=%.2fms tail=%.3fms afford=%d level=%d cut=%d "
                "lag=%.2fms vbl=%.2fms\n",
                tindrel_frame, slots, (double)B / 1e6, (double)eager_tail() / 1e6, (int)afford,
                s_p.level, cut_now, (double)s_p.lag / 1e6, (double)s_p.frame_avg / 1e6);

    s_p.plan_len = 0;
    if (s_p.sw.greedy) {
        // Greedy ignores the level and spreads k scenes evenly from F, leaving out E itself: F at
        // 0, E at 12 and k of 3 give 0, 4 and 8.
        const int k = slots < afford ? slots : (int)afford;
        for (int i = 0; i < k; i++) s_p.plan[s_p.plan_len++] = F + (int64_t)i * (E - F) / k;
    } else {
        // Seven slots at level 3 keep indices 0, 3 and 6; index 0, the canonical one, survives at
        // any level.
        for (int i = 0; i < slots; i += s_p.level) s_p.plan[s_p.plan_len++] = slots_at[i];
    }
    s_p.plan_next = 0;
    s_p.cut_prev = cut_now;
    // The last planned instant, produced or not, is what the next plan spaces itself from.
    s_p.last_instant = s_p.plan[s_p.plan_len - 1];
    s_p.have_last = 1;
    s_p.spans++;
    produce(p, H - p->vbl_period - 500000);
}

// Asks only whether interpolated scenes can be shown at all. The eager switch and the thread are
// checked separately, since this also admits the inline canonical scene.
static int eager_possible(const PresentPass *p)
{
    const NativeDisplayOps *nd = native_display();
    return nd->present_hook() && !p->headless && nd->owns_display() && !s_p.interp_off &&
           interp_ops()->enabled() && !p->paused;
}

// Takes the pending frame by one of three routes: eager (plan and publish), inline (build the
// scene and draw it here), or no scene hook, where only the live render runs. Dumps, screenshots
// and the audit follow in each case.
static void canonical_present(const PresentPass *p)
{
    const NativeDisplayOps *nd = native_display();
    s_p.tick++;
    s_p.frame_pending = 0;
    const int64_t start = pacer_now_ns();
    s_p.last_frame_ns = start;
    nd->frame_end();
    nd->latch_frame_words();

    int inline_present = 0;
    if (eager_possible(p) && s_p.sw.eager && s_p.thread_started) {
        // The audit self-test's render is the first inline one. On the offline capture clock
        // every present is inline, one at each render deadline: the present thread would aim
        // at targets that the virtual clock runs past without waiting for the display, and
        // shows some scenes late, two in one tick, or none.
        if (s_p.captures_on_frames || s_p.offline_clock ||
            (s_p.sw.audit_selftest && !s_p.audit_tested)) {
            disengage();
            inline_present = 1;
        } else {
            // Enabling comes before planning, because plan() publishes its first scene straight
            // away.
            engage();
            nd->canon_carry_apply();
            plan(p);
        }
    } else if (eager_possible(p)) {
        disengage();
        inline_present = 1;
    } else {
        disengage();
        if (nd->owns_display()) nd->canon_carry_apply();
    }

    int64_t hook_ns = 0;
    if (inline_present) {
        nd->canon_carry_apply();
        // Keeps the steadied clock's averages running through canonical presents; its time is used
        // only when there is no capture time to override it below.
        host_present_target_clock();
        // The canonical scene is built at the tick's own capture time (alpha exactly 0), not at
        // the moment the present happens to run: the picture of a tick is the same every run.
        const int64_t cap = interp_ops()->latest_capture_time();
        if (cap) interp_ops()->set_fixed_now(cap);
        hook_ns = run_hook(p->cpu, 1);
        interp_ops()->set_fixed_now(0);
    }
    // Eager presents run the mods' step with each scene they produce, the canonical one first.
    if (!s_p.engaged) {
        mods_present_step(p->cpu, 1);
        if (s_p.sw.audit_selftest && !s_p.audit_tested) {
            // The self-test: a render made as if the guest ran, which the audit must report.
            s_p.audit_tested = 1;
            rhi_audit_set_thread();
            rhi_audit_flag.store(1);
            render_live();
            rhi_audit_flag.store(0);
        } else {
            render_live();
        }
    }
    nd->headless_tercache_tick();
    run_dumps_native_present(tindrel_frame, 0);
    nd->target_screenshots(tindrel_frame);
    if (identaudit_enabled()) {
        // The audit runs with the present thread drained; the thread is enabled again only if it
        // was enabled before.
        const int paused = present_thread_capture_begin();
        identaudit_run(p->cpu, tindrel_frame, s_p.tick, s_p.audit_template);
        present_thread_capture_end(paused);
    }
    intermediate_shots_step(p->cpu, tindrel_frame, p->tick_period);
    // With eager presenting, produce and the present thread have logged the scenes already, so
    // noting one here would count it twice.
    if (s_p.engaged) return;
    note_present(0, start, hook_ns, p);
}

// Sheds when the expected cost does not fit before the target, yet lets a present through now and
// then so a slow machine does not lose all in-between pictures.
int present_shed_verdict(const PresentShedInput *in, int *streak)
{
    if (in->samples < INLINE_SAMPLES) return 0;
    const int64_t mean = in->mean_ns, dev = in->dev_ns, left = in->target_ns - in->now_ns;
    // Presents anyway if even a slow run, mean plus three deviations, would end within the allowed
    // lateness.
    if (in->late_budget_ns > 0 && in->target_ns + in->late_budget_ns >= in->now_ns + mean + 3 * dev)
        return 0;
    // Without shed_k a quarter of the mean is the margin: a 4 ms mean needs 5 ms.
    const int64_t need = in->shed_k > 0 ? (int64_t)(in->shed_k * (double)dev) + mean
                                        : mean + mean / 4;
    if (in->target_ns < in->now_ns + need) {
        ++*streak;
        const int64_t quarter_off = in->slack_ns - in->slack_ns / 4;
        const int64_t floor_left =
            quarter_off < in->tick_period_ns / 2 ? quarter_off : in->tick_period_ns / 2;
        // The first 31 candidates in a row are shed. After that one is presented if enough time is
        // left: at least three quarters of the slack or half a tick, whichever is less. With a
        // slack of 8 ms and a 16 ms tick that floor is 6 ms, so the 32nd candidate with 6.5 ms
        // left goes through.
        if (left < floor_left || *streak <= 31) return 1;
    }
    *streak = 0;
    return 0;
}

static void between_present(const PresentPass *p)
{
    const NativeDisplayOps *nd = native_display();
    if (p->headless) return;
    if (s_p.engaged && (s_p.interp_off || !interp_ops()->enabled() || p->paused)) disengage();
    const int64_t now = pacer_now_ns();
    // The next time the simulation must run; a VBL run in this pass moves it one period on.
    const int64_t T = p->sim_deadline + (p->vbl_ran ? p->vbl_period : 0);
    if (s_p.engaged) {
        // Continues the plan where the last pass stopped, keeping 0.5 ms before the deadline free.
        if (frames_flowing(p, now)) produce(p, T - 500000);
        return;
    }
    if (s_p.interp_off || !interp_ops()->enabled() || !nd->present_hook() || !nd->owns_display() ||
        p->paused)
        return;
    const int64_t left = T - now;
    // A slowly falling peak of the time left: it loses one sixty-fourth per call and jumps up to
    // any larger value. From 6.4 ms with 3 ms left it becomes 6.3 ms.
    s_p.slack = s_p.slack - s_p.slack / 64 > left ? s_p.slack - s_p.slack / 64 : left;
    const PresentShedInput in = {s_p.inline_n, s_p.inline_mean, s_p.inline_dev, s_p.slack,
                                 T,           now,           p->tick_period, s_p.sw.shed_k,
                                 s_p.sw.late_budget_ns};
    if (present_shed_verdict(&in, &s_p.shed_streak)) {
        s_p.sheds++;
        pace_note_shed(1, PACE_SKIP_SHED, s_p.inline_mean, left);
        return;
    }
    // The present.
    const int64_t start = pacer_now_ns();
    const int64_t cpu0 = plat_thread_cpu_ns();
    const uint64_t window0 = rhi_window_cpu_ns();
    int64_t hook_ns = 0;
    // Pinned for the scene and the mods' step alike, so the hooks get this present's alpha.
    if (!s_p.sw.target_clock) interp_ops()->set_fixed_now(start);
    // When the game has stopped submitting, no new scene is built; the mods' step and the live
    // render still run and hook_ns stays 0.
    if (frames_flowing(p, start)) {
        host_present_target_clock();
        hook_ns = run_hook(p->cpu, 0);
        s_p.reext_inline++;
    }
    mods_present_step(p->cpu, 0);
    interp_ops()->set_fixed_now(0);
    render_live();
    s_p.inline_presents++;
    s_p.between_cpu_ns += plat_thread_cpu_ns() - cpu0;
    s_p.between_window_ns += (int64_t)(rhi_window_cpu_ns() - window0);
    note_present(1, start, hook_ns, p);
    // Taken after note_present, so the logging counts toward the cost that the shedding compares
    // with the time left.
    const int64_t x = pacer_now_ns() - start;
    if (!s_p.inline_n) {
        s_p.inline_mean = x;
    } else {
        s_p.inline_dev = (llabs(x - s_p.inline_mean) + 7 * s_p.inline_dev) / 8;
        s_p.inline_mean = (x + 7 * s_p.inline_mean) / 8;
    }
    if (s_p.inline_n < INLINE_SAMPLES) s_p.inline_n++;
    run_dumps_native_present(tindrel_frame, 1);
}

void present_pass(const PresentPass *p)
{
    // Covers callers that run passes without present_setup; after the first read it returns at
    // once.
    read_switches();
    // Recorded ahead of the fast-forward return, so the frame is still known when presenting
    // resumes.
    if (p->submitted) s_p.frame_pending = 1;
    if (p->fast_forward) return;
    if (s_p.frame_pending)
        canonical_present(p);
    else
        between_present(p);
}

void present_stop(void)
{
    // thread_started stays set here so that present_report can still print the thread's figures
    // afterwards.
    if (s_p.thread_started) present_thread_stop();
}

void present_report(void)
{
    if (s_p.thread_started) {
        present_thread_report();
        s_p.thread_started = 0;
    }
    if (s_p.spans)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "%u span(s): %u scene(s) produced, %u skipped (instant passed), %u refused "
                     "(ring full), %u cut short; level now %s%d (%u down, %u up); scene cost "
                     "%.3f ms ema, %.3f ms dev; lag %.3f ms (tick %.3f ms ema, %.3f dev); policy "
                     "%s",
                     s_p.spans, s_p.produced, s_p.skipped, s_p.refused, s_p.cut,
                     s_p.sw.level_auto ? "" : "n/a ", s_p.level, s_p.down, s_p.up,
                     (double)s_p.eager_mean / 1e6, (double)s_p.eager_dev / 1e6,
                     (double)s_p.lag / 1e6, (double)s_p.frame_avg / 1e6,
                     (double)s_p.frame_dev / 1e6, s_p.sw.greedy ? "greedy" : "divisor");
    if (s_p.reext_eager || s_p.reext_inline)
        tindrel_logf(TD_LOG_INFO, "sub-tick", "%u re-extract(s) presented: %u eager, %u inline",
                     s_p.reext_eager + s_p.reext_inline, s_p.reext_eager, s_p.reext_inline);
    // Nothing is printed without an inline present, which also keeps the averages from dividing by
    // zero.
    if (s_p.inline_presents)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "%u in-between present(s) inline: %.3f ms CPU each, %.3f ms of it in the "
                     "window system's acquire and present",
                     s_p.inline_presents, (double)s_p.between_cpu_ns / 1e6 / s_p.inline_presents,
                     (double)s_p.between_window_ns / 1e6 / s_p.inline_presents);
    intermediate_shots_report();
}

void present_stats(PresentStats *o)
{
    *o = PresentStats{};
    o->spans = s_p.spans;
    o->produced = s_p.produced;
    o->skipped = s_p.skipped;
    o->refused = s_p.refused;
    o->cut = s_p.cut;
    o->down = s_p.down;
    o->up = s_p.up;
    o->reext_eager = s_p.reext_eager;
    o->reext_inline = s_p.reext_inline;
    o->inline_presents = s_p.inline_presents;
    o->sheds = s_p.sheds;
    o->hook_calls = s_p.hook_calls;
    o->engages = s_p.engages;
    o->disengages = s_p.disengages;
    o->level = s_p.level;
    o->plan_len = s_p.plan_len;
    // Copies the whole array; entries from plan_len on are left over from longer earlier plans.
    memcpy(o->plan, s_p.plan, sizeof o->plan);
    o->lag_ns = s_p.lag;
    o->inline_mean_ns = s_p.inline_mean;
    o->inline_dev_ns = s_p.inline_dev;
    o->inline_samples = s_p.inline_n;
}

// Clears thread_started without stopping anything, so a running thread has to be stopped first.
void present_reset(void) { s_p = PresentState{}; }
