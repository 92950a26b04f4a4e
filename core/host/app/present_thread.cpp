// core/host/app/present_thread.cpp: "tindrel-present": picks published scenes, renders and
// presents them at their targets, and fits the vsync lattice from present waits.
#include "core/host/app/present_thread.h"
#include "core/host/app/native_display.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include <SDL.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes scenes from the ring one step per pass: choose a scene, render it into a stage, then
// submit it at its target, or do both at once when staging is off. State lives in s_pt under one
// lock, which is dropped around slow display work while busy is set; a drain waits for busy to
// clear before the frame loop takes the display back. Waits for finished presents feed a fitted
// line of flip times, and that line in turn sets which scene is picked and when it is submitted.
// Enabling has no effect until present_thread_start or present_thread_attach has succeeded.
static const char TAG[] = "present-thread";
// The lattice is fitted to the latest 128 flips; debug output stops after 60000 lines.
enum { LATTICE_SAMPLES = 128, DBG_LINES_MAX = 60000 };
// Passed as a wait bound it means to sleep until signalled.
static const int64_t NO_BOUND = INT64_MAX;

struct LatticeSample {
    int64_t d, n;                  // offset from the base, flip number
};

// Shared by the present thread and its callers. With a real thread, mu guards the changing fields;
// attached without one, the lock calls do nothing and passes run on the caller's thread.
struct PtState {
    SDL_Thread *thread;
    SDL_mutex *mu;                 // null when attached without a thread
    SDL_cond *wake, *idle;
    // enabled is what the frame loop asks for, and active is what the passes have acted on. busy
    // marks work going on with the lock released.
    int started, enabled, stop, busy, active;
    const PresentThreadClock *clock;
    PresentCallback callback;
    void *callback_user;
    // staged frame
    int staged, stage, staged_value, staged_interp;
    // The swapchain generation the staged frame was rendered for; a different one at submit time
    // makes the frame unusable.
    uint64_t staged_gen;
    int64_t staged_target;
    double staged_alpha;
    uint32_t rotation;
    // late_score gains 2 for a late frame and loses 1 for a punctual one; grace is the number of
    // late frames still forgiven after a drop.
    int late_score, grace;
    // wait_mode asks the next idle stretch to wait for a flip; wait_skip is how many presents pass
    // before asking again.
    int wait_mode, wait_skip;
    // vsync lattice
    int64_t base;
    // Flip n is expected at base + intercept + n * period. The intercept is kept relative to base,
    // so the fit works with small numbers.
    double intercept, period;
    int locked, count, index, outlier_run, good_run;
    uint64_t last_id;
    LatticeSample ring[LATTICE_SAMPLES];
    // statistics
    uint32_t presented, swapchain_refused, renders_refused, staged_discarded, late, dropped;
    int64_t late_total, late_max, render_ema, present_ema;
    uint32_t drains;
    int64_t drain_total, drain_max;
    uint32_t flips, waits_timed_out, outliers, resets;
    int64_t overrun_total, overrun_max;
    uint64_t dbg_lines;
    // settings, read once
    int settings_read, eager, lattice_on, staged_on, dbg;
    int64_t guard_ns;
};
static PtState s_pt;

static void read_settings(void)
{
    if (s_pt.settings_read) return;
    s_pt.eager = env_switch_on(ENV_EAGER);
    s_pt.lattice_on = env_switch_on(ENV_EAGER_LATTICE);
    s_pt.staged_on = env_switch_on(ENV_PT_STAGED);
    s_pt.dbg = env_switch_on(ENV_PT_DBG);
    s_pt.guard_ns = env_switch_int(ENV_PT_GUARD_US, 900) * 1000;
    s_pt.settings_read = 1;
}

static void lock(void)
{
    if (s_pt.mu) SDL_LockMutex(s_pt.mu);
}
static void unlock(void)
{
    if (s_pt.mu) SDL_UnlockMutex(s_pt.mu);
}
static void signal_idle(void)
{
    if (s_pt.idle) SDL_CondBroadcast(s_pt.idle);
}
static void signal_wake(void)
{
    if (s_pt.wake) SDL_CondSignal(s_pt.wake);
}

static int64_t now_ns(void) { return s_pt.clock->now(); }

// The busy stretch around work done without the lock.
static void begin_busy(void)
{
    // Set before the lock is released, so a drain that gets the lock next knows it has to wait.
    s_pt.busy = 1;
    unlock();
}
static void end_busy(void)
{
    lock();
    // Cleared with the lock held again, then announced to a drain waiting on idle.
    s_pt.busy = 0;
    signal_idle();
}

static void dbg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void dbg(const char *fmt, ...)
{
    if (!s_pt.dbg || s_pt.dbg_lines >= DBG_LINES_MAX) return;
    s_pt.dbg_lines++;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

static double rel_us(int64_t t) { return (double)(t - s_pt.base) / 1000.0; }

// An old value of zero counts as no sample yet, so the first measurement is taken whole; later
// ones weigh one eighth.
static int64_t ema(int64_t old, int64_t x) { return old ? (7 * old + x) / 8 : x; }

// ---- the vsync lattice ----

static void lattice_reset(const char *why, int keep_id)
{
    if (s_pt.count > 0) {
        s_pt.resets++;
        dbg("[pt] lattice RESET (%s) id=%llu last=%llu cnt=%d period=%.2f\n", why,
            (unsigned long long)s_pt.last_id, (unsigned long long)s_pt.last_id, s_pt.count,
            s_pt.period);
    }
    // A count of zero makes the next flip seed the lattice afresh, so base and period need no
    // clearing.
    s_pt.count = s_pt.index = s_pt.locked = s_pt.outlier_run = s_pt.good_run = 0;
    if (!keep_id) s_pt.last_id = 0;
}

static void lattice_seed(int64_t t, double nominal)
{
    // Without a nominal period nothing is seeded, and the lattice stays empty.
    if (nominal <= 0) return;
    s_pt.base = t;
    s_pt.intercept = 0;
    s_pt.ring[0] = LatticeSample{0, 0};
    s_pt.count = 1;
    s_pt.index = 1;
    s_pt.period = nominal;
}

// Adds one observed flip to the line fit. The flip's number is worked out from its time, not
// counted, so flips that were never observed do not upset the fit.
void present_thread_lattice_update(int64_t t, uint64_t id, double nominal)
{
    if (s_pt.count == 0) {
        s_pt.last_id = id;
        lattice_seed(t, nominal);
        return;
    }
    // Present ids have to rise. One that repeats or goes back belongs to another sequence, so the
    // fit starts again from this flip.
    if (id <= s_pt.last_id) {
        const uint64_t last = s_pt.last_id;
        s_pt.resets++;
        dbg("[pt] lattice RESET (%s) id=%llu last=%llu cnt=%d period=%.2f\n", "id",
            (unsigned long long)id, (unsigned long long)last, s_pt.count, s_pt.period);
        s_pt.count = s_pt.index = s_pt.locked = s_pt.outlier_run = s_pt.good_run = 0;
        s_pt.last_id = id;
        lattice_seed(t, nominal);
        return;
    }
    s_pt.last_id = id;
    const int64_t d = t - s_pt.base;
    // Rounds to the nearest flip: an offset of 33.4 ms with a period of 16.67 ms is flip 2, with a
    // residual of about 0.06 ms.
    const int64_t n = (int64_t)floor(((double)d - s_pt.intercept) / s_pt.period + 0.5);
    const double resid = (double)d - ((double)n * s_pt.period + s_pt.intercept);
    // With 32 samples in hand, a flip more than a quarter period off the line is ignored: over 4
    // ms at a 16 ms period. The eighth in a row means the line itself is wrong, and the fit is
    // dropped.
    if (s_pt.count > 31 && fabs(resid) > 0.25 * s_pt.period) {
        s_pt.outliers++;
        if (++s_pt.outlier_run > 7) lattice_reset("outliers", 0);
        return;
    }
    s_pt.outlier_run = 0;
    // Counts flips in a row within an eighth of a period, 2 ms at 16 ms; locking depends on it.
    s_pt.good_run = fabs(resid) < 0.125 * s_pt.period ? s_pt.good_run + 1 : 0;
    s_pt.ring[s_pt.index] = LatticeSample{d, n};
    // Once the ring is full the oldest sample is overwritten, so the fit follows slow drift.
    s_pt.index = (s_pt.index + 1) % LATTICE_SAMPLES;
    if (s_pt.count < LATTICE_SAMPLES) s_pt.count++;

    double md = 0, mn = 0;
    for (int i = 0; i < s_pt.count; i++) {
        md += (double)s_pt.ring[i].d;
        mn += (double)s_pt.ring[i].n;
    }
    md /= s_pt.count;
    mn /= s_pt.count;
    // From 32 samples on, the period is the least-squares slope of offset against flip number.
    // Before that the nominal period is kept and only the intercept is fitted, since a slope from
    // a few points would be unsteady.
    if (s_pt.count >= 32) {
        double num = 0, den = 0;
        for (int i = 0; i < s_pt.count; i++) {
            const double dn = (double)s_pt.ring[i].n - mn;
            num += dn * ((double)s_pt.ring[i].d - md);
            den += dn * dn;
        }
        const double slope = den != 0 ? num / den : s_pt.period;
        // A slope more than 1 percent from nominal is refused and the fit restarted: at 16.67 ms
        // nominal, roughly 16.50 to 16.84 ms is accepted.
        if (slope < 0.99 * nominal || slope > 1.01 * nominal) {
            lattice_reset("period", 0);
            return;
        }
        s_pt.period = slope;
        s_pt.intercept = md - mn * s_pt.period;
        // Locks after 24 good flips in a row and at least 48 samples. It then stays locked until a
        // reset, even if single flips stray.
        if (!s_pt.locked && s_pt.good_run > 23 && s_pt.count > 47) s_pt.locked = 1;
    } else {
        s_pt.intercept = md - mn * s_pt.period;
    }
    dbg("[pt] lattice id=%llu n=%lld resid=%.0f period=%.2f base=%.0f cnt=%d locked=%d\n",
        (unsigned long long)id, (long long)n, resid, s_pt.period, (double)s_pt.base / 1000.0,
        s_pt.count, s_pt.locked);
}

// ---- the pass ----

// After a successful present: a countdown of skipped waits, else waits from now on.
static void present_wait_rule(void)
{
    // After a timeout sets wait_skip to 3, three presents count it down and the fourth asks for a
    // wait again.
    if (s_pt.wait_skip > 0)
        s_pt.wait_skip--;
    else
        s_pt.wait_mode = 1;
}

// Uses idle time to learn when a present reached the display, without going past the bound. Called
// with the lock held, which is released for the wait itself.
static void present_wait(int64_t bound, double nominal)
{
    const NativeDisplayOps *nd = native_display();
    const int64_t from = now_ns();
    // No time is left; wait_mode stays set, so a later pass can still do the wait.
    if (from >= bound) return;
    begin_busy();
    uint64_t id = 0;
    int64_t waited = 0;
    const int r = nd->present_wait(bound - from, &id, &waited);
    const int64_t t = now_ns();
    const int outstanding = nd->present_ids_outstanding();
    end_busy();
    dbg("[pt] wait id=%llu r=%d from=%.0f bound=%.0f ret=%.0f waited=%.0f outstanding=%d\n",
        (unsigned long long)id, r, rel_us(from), rel_us(bound), rel_us(t), (double)waited / 1000.0,
        outstanding);
    // Zero is a timeout. Waits pause for the next three presents, so a display that reports no
    // flips does not cost a full wait each time.
    if (r == 0) {
        s_pt.waits_timed_out++;
        const int64_t over = t - bound;
        if (over > 0) {
            s_pt.overrun_total += over;
            if (over > s_pt.overrun_max) s_pt.overrun_max = over;
        }
        s_pt.wait_mode = 0;
        s_pt.wait_skip = 3;
    } else if (r < 0) {
        // A failed wait only clears the request; the next successful present asks again.
        s_pt.wait_mode = 0;
    } else {
        s_pt.flips++;
        s_pt.wait_mode = 0;
        present_thread_lattice_update(t, id, nominal);
        pace_note_flip(id, t, waited);
    }
}

static void discard_staged(void)
{
    if (!s_pt.staged) return;
    s_pt.staged = 0;
    s_pt.staged_discarded++;
}

// The inactive state: forget the lattice and the waits, drop a staged frame.
static void go_inactive(void)
{
    // Passes keep coming here while disabled; active makes the clearing happen once.
    if (s_pt.active) {
        lattice_reset("inactive", 0);
        s_pt.wait_mode = s_pt.wait_skip = 0;
        discard_staged();
        s_pt.active = 0;
    }
}

static int64_t lead_ns(double nominal)
{
    if (nominal <= 0) return 0;
    // A frame is submitted one period less the guard before its target. With 16.67 ms and the
    // default guard of 0.9 ms that is 15.77 ms ahead, just after the flip that precedes the
    // target.
    return llround(s_pt.locked ? s_pt.period : nominal) - s_pt.guard_ns;
}

static void write_present(int value, double alpha, int interp)
{
    // The ring's value is nonzero for a canonical scene, which the pacing log knows as category 0.
    pace_note_scene_present(value ? 0 : 1, alpha, interp);
}

static void run_callback(int value, double alpha, int interp)
{
    if (s_pt.callback) s_pt.callback(s_pt.callback_user, (uint32_t)value, alpha, (uint32_t)interp);
}

// A due staged frame: the late rule, then the submit.
static void submit_staged(int64_t now, int64_t submit_at)
{
    const NativeDisplayOps *nd = native_display();
    const int64_t late = now - submit_at;
    // Up to 1 ms late counts as on time and works the score down.
    if (late <= 1000000) {
        if (s_pt.late_score > 0) s_pt.late_score--;
    } else {
        s_pt.late++;
        s_pt.late_total += late;
        if (late > s_pt.late_max) s_pt.late_max = late;
        // After a drop, the next sixteen late frames are presented without adding to the score,
        // giving the queue time to recover.
        if (s_pt.grace > 0) {
            s_pt.grace--;
        } else {
            s_pt.late_score += 2;
            const int64_t oldest = nd->ring_oldest();
            // Eight late frames in a row bring the score to 16. The frame is dropped only if a
            // scene with a later target is already waiting, so the display is never left without a
            // successor.
            if (s_pt.late_score > 15 && oldest != 0 && oldest > s_pt.staged_target) {
                s_pt.staged = 0;
                s_pt.dropped++;
                s_pt.late_score = 0;
                s_pt.grace = 16;
                return;
            }
        }
    }
    // Cleared before the submit releases the lock, so a drain in the meantime does not also count
    // this frame as discarded.
    s_pt.staged = 0;
    if (nd->swapchain_generation() != s_pt.staged_gen) {
        s_pt.staged_discarded++;
        return;
    }
    // Copied while the lock is held, since the submit and the logging run without it.
    const int stage = s_pt.stage, value = s_pt.staged_value, interp = s_pt.staged_interp;
    const double alpha = s_pt.staged_alpha;
    dbg("[pt] present target=%.0f at=%.0f now=%.0f stage=%d\n", rel_us(s_pt.staged_target),
        rel_us(submit_at), rel_us(now), stage);
    begin_busy();
    const int64_t t0 = now_ns();
    const int ok = nd->stage_submit(stage);
    const int64_t cost = now_ns() - t0;
    write_present(value, alpha, interp);
    if (ok) run_callback(value, alpha, interp);
    lock();
    if (ok) {
        s_pt.presented++;
        s_pt.present_ema = ema(s_pt.present_ema, cost);
        present_wait_rule();
    } else {
        s_pt.swapchain_refused++;
    }
    // busy ends only after the result is recorded, so a drain that wakes finds the counters up to
    // date.
    s_pt.busy = 0;
    signal_idle();
}

static void wait_for_wake(int64_t until)
{
    // Checked again before sleeping: a stop or disable signalled while nobody was waiting would
    // otherwise be missed.
    if (s_pt.stop || !s_pt.enabled) return;
    s_pt.clock->wait(until);
}

// One step of the state machine, entered and left with the lock held. It returns after each wait
// or action, so stop, enabled and the ring are looked at afresh before the next one.
static void pass_locked(void)
{
    const NativeDisplayOps *nd = native_display();
    if (!s_pt.enabled) {
        go_inactive();
        // Disabled, the thread sleeps without a limit until enabling or stopping signals it.
        if (!s_pt.stop) s_pt.clock->wait(NO_BOUND);
        return;
    }
    if (!s_pt.active) {
        s_pt.active = 1;
        // The first pass after enabling takes the display for this thread; drain_locked claims it
        // back for the caller.
        nd->claim_display();
    }
    const double hz = nd->refresh_hz();
    // Zero turns off all lattice work: the switch is off, the refresh rate is unknown or presents
    // do not follow vsync.
    const double nominal = s_pt.lattice_on && hz > 1 && nd->is_vsync() ? 1e9 / hz : 0;
    const int64_t now = now_ns();

    if (s_pt.staged) {
        const int64_t submit_at = s_pt.staged_target - lead_ns(nominal);
        if (submit_at > now) {
            if (s_pt.wait_mode) {
                // Waits at most one refresh plus 0.9 ms, and not beyond the time this frame has to
                // be submitted.
                const int64_t b = now + (nominal > 0 ? (int64_t)nominal : 4000000) + 900000;
                present_wait(b < submit_at ? b : submit_at, nominal);
            } else if (!s_pt.stop && s_pt.enabled) {
                // Long gaps use the wakeable wait and stop 3 ms short; the last stretch uses the
                // precise sleep with the lock released. A frame due in 10 ms waits about 7 ms
                // first.
                if (submit_at - now > 4000000) {
                    wait_for_wake(submit_at - 3000000);
                } else {
                    unlock();
                    s_pt.clock->sleep_until(submit_at);
                    lock();
                }
            }
            return;
        }
        submit_staged(now, submit_at);
        return;
    }

    const int64_t oldest = nd->ring_oldest();
    int64_t pick_target = now;
    if (nominal > 0 && s_pt.locked && oldest != 0) {
        // The earliest moment a scene started now could be shown: its render time and one period
        // ahead, with 0.1 ms to spare, less the guard.
        const int64_t aim = now + s_pt.render_ema + llround(s_pt.period) + 100000 - s_pt.guard_ns;
        const double k =
            ceil(((double)(aim - s_pt.base) - s_pt.intercept) / s_pt.period - 0.000001);
        // The first flip at or after the aim. With flips at 0, 16 and 32 ms, now at 0, a 1 ms
        // render and a 0.9 ms guard, the aim is 16.2 ms and the target 32 ms.
        pick_target = s_pt.base + llround(k * s_pt.period + s_pt.intercept);
    }
    // Nothing is queued: the time goes to an outstanding flip wait, or to a sleep of up to 4 ms
    // that a publish can end early.
    if (oldest == 0) {
        if (s_pt.wait_mode)
            present_wait(now + 4000000, nominal);
        else
            wait_for_wake(now + 4000000);
        return;
    }
    const int slot = nd->ring_pick(pick_target);
    if (slot < 0) return;
    int64_t target = 0;
    double alpha = 0;
    int interp = 0, value = 0;
    nd->ring_slot_info(slot, &target, &alpha, &interp, &value);
    const int stages = nd->stage_count();
    int stage = -1;
    // Stages are used in turn. -1 selects the direct path, which renders and presents in a single
    // call.
    if (s_pt.staged_on && stages > 0) stage = (int)(s_pt.rotation++ % (uint32_t)stages);
    dbg("[pt] render target=%.0f now=%.0f stage=%d\n", rel_us(target), rel_us(now), stage);

    if (stage < 0) {
        const int64_t at = target - lead_ns(nominal);
        begin_busy();
        // A late scene goes ahead at once; an early one is held until its submit time, because
        // this path presents as soon as it has rendered.
        if (at > now_ns()) s_pt.clock->sleep_until(at);
        const int ok = nd->render_ring_slot_checked(slot, now_ns() / 1000);
        if (ok) {
            write_present(value, alpha, interp);
            run_callback(value, alpha, interp);
        }
        end_busy();
        if (ok) {
            s_pt.presented++;
            present_wait_rule();
        } else {
            s_pt.renders_refused++;
        }
        return;
    }

    begin_busy();
    // Read before rendering, so a swapchain replaced during or after the render is noticed when
    // the frame is submitted.
    const uint64_t gen = nd->swapchain_generation();
    const int64_t t0 = now_ns();
    const int ok = nd->render_ring_slot_staged(slot, stage, t0 / 1000);
    const int64_t cost = now_ns() - t0;
    end_busy();
    if (!ok) {
        s_pt.renders_refused++;
        return;
    }
    // Feeds both the aim above and the cost that plan() uses to space its instants.
    s_pt.render_ema = ema(s_pt.render_ema, cost);
    begin_busy();
    nd->stage_acquire();
    end_busy();
    // Written in one go with the lock held, so other threads see either no staged frame or a
    // complete one; a later pass submits it.
    s_pt.staged = 1;
    s_pt.stage = stage;
    s_pt.staged_target = target;
    s_pt.staged_gen = gen;
    s_pt.staged_value = value;
    s_pt.staged_alpha = alpha;
    s_pt.staged_interp = interp;
}

// ---- the thread and its clock ----

static void cond_wait(int64_t until)
{
    if (until == NO_BOUND) {
        SDL_CondWait(s_pt.wake, s_pt.mu);
        return;
    }
    const int64_t left = until - pacer_now_ns();
    if (left <= 0) return;
    // Rounded up to whole milliseconds, since a remainder of 0.2 ms would otherwise become a zero
    // timeout and the pass would spin.
    SDL_CondWaitTimeout(s_pt.wake, s_pt.mu, (Uint32)((left + 999999) / 1000000));
}

static const PresentThreadClock THREAD_CLOCK = {pacer_now_ns, pacer_sleep_until, cond_wait};

static int present_thread_main(void *)
{
    lock();
    while (!s_pt.stop) pass_locked();
    // A stopped thread leaves no staged frame or lattice behind.
    go_inactive();
    unlock();
    return 0;
}

int present_thread_start(void)
{
    read_settings();
    if (!s_pt.eager) return 0;
    // A second start keeps the running thread and reports success.
    if (s_pt.started) return 1;
    s_pt.mu = SDL_CreateMutex();
    s_pt.wake = SDL_CreateCond();
    s_pt.idle = SDL_CreateCond();
    // On failure the handles that exist are destroyed and all are nulled, so the lock calls do
    // nothing again and a later start can try afresh.
    if (!s_pt.mu || !s_pt.wake || !s_pt.idle) {
        tindrel_logf(TD_LOG_WARN, TAG, "SDL_CreateMutex failed: %s", SDL_GetError());
        if (s_pt.idle) SDL_DestroyCond(s_pt.idle);
        if (s_pt.wake) SDL_DestroyCond(s_pt.wake);
        if (s_pt.mu) SDL_DestroyMutex(s_pt.mu);
        s_pt.mu = nullptr;
        s_pt.wake = s_pt.idle = nullptr;
        return 0;
    }
    s_pt.clock = &THREAD_CLOCK;
    // Set before the thread exists, so its first pass finds itself disabled and sleeps until it is
    // enabled.
    s_pt.enabled = s_pt.stop = s_pt.busy = s_pt.active = 0;
    s_pt.thread = SDL_CreateThread(present_thread_main, "tindrel-present", nullptr);
    if (!s_pt.thread) {
        tindrel_logf(TD_LOG_WARN, TAG, "SDL_CreateThread failed: %s", SDL_GetError());
        SDL_DestroyCond(s_pt.idle);
        SDL_DestroyCond(s_pt.wake);
        SDL_DestroyMutex(s_pt.mu);
        s_pt.mu = nullptr;
        s_pt.wake = s_pt.idle = nullptr;
        return 0;
    }
    s_pt.started = 1;
    tindrel_logf(TD_LOG_INFO, TAG, "started: eager scenes present on their own targets");
    return 1;
}

// Lets a caller drive the passes on its own clock: there is no mutex and no thread, and each
// present_thread_pass does one step.
int present_thread_attach(const PresentThreadClock *clock)
{
    read_settings();
    if (!s_pt.eager) return 0;
    s_pt.clock = clock;
    s_pt.started = 1;
    return 1;
}

void present_thread_pass(void)
{
    // Refuses when a real thread runs, since two drivers would step the same state.
    if (!s_pt.started || s_pt.thread) return;
    pass_locked();
}

// Lock held on entry; released on return.
static void drain_locked(void)
{
    if (s_pt.enabled) {
        s_pt.enabled = 0;
        signal_wake();
        s_pt.drains++;
        // Empties the ring before waiting, so the thread has no published scene left to begin once
        // its current work ends.
        native_display()->ring_drop_published();
        const int64_t t0 = pacer_now_ns();
        while (s_pt.busy) SDL_CondWait(s_pt.idle, s_pt.mu);
        const int64_t waited = pacer_now_ns() - t0;
        s_pt.drain_total += waited;
        if (waited > s_pt.drain_max) s_pt.drain_max = waited;
        discard_staged();
        // The lock is released before the display changes hands; by then the thread is disabled
        // and no longer busy.
        unlock();
        native_display()->claim_display();
        native_display()->stage_release();
        return;
    }
    unlock();
}

void present_thread_set_enabled(int on)
{
    if (!s_pt.started) return;
    lock();
    if (!on) {
        // drain_locked gives up the lock itself, so this path returns without unlocking.
        drain_locked();
        return;
    }
    if (!s_pt.enabled) {
        s_pt.enabled = 1;
        signal_wake();
    }
    unlock();
}

int present_thread_enabled(void)
{
    lock();
    const int on = s_pt.started && s_pt.enabled;
    unlock();
    return on;
}

int present_thread_capture_begin(void)
{
    if (!present_thread_enabled()) return 0;
    // Disabling drains, so published scenes and a staged frame are lost to the capture, not shown
    // after it.
    present_thread_set_enabled(0);
    return 1;
}

void present_thread_capture_end(int paused)
{
    if (paused) present_thread_set_enabled(1);
}

void present_thread_wake(void)
{
    lock();
    signal_wake();
    unlock();
}

void present_thread_set_callback(PresentCallback fn, void *user)
{
    lock();
    s_pt.callback = fn;
    s_pt.callback_user = user;
    unlock();
}

int present_thread_lattice(int64_t *base_ns, double *period_ns)
{
    if (!s_pt.started) return 0;
    lock();
    const int locked = s_pt.locked;
    if (locked) {
        // The intercept is folded into the base, so the caller gets a point on the fitted line.
        // Unlocked, the outputs are left untouched.
        if (base_ns) *base_ns = s_pt.base + llround(s_pt.intercept);
        if (period_ns) *period_ns = s_pt.period;
    }
    unlock();
    return locked;
}

int64_t present_thread_cost_ns(void)
{
    lock();
    // The two averages are zero until their first samples, so the cost starts at zero and the
    // planner relies on its own figures.
    const int64_t c = s_pt.render_ema + s_pt.present_ema;
    unlock();
    return c;
}

int present_thread_eager_enabled(void)
{
    read_settings();
    return s_pt.eager;
}

int present_thread_lattice_enabled(void)
{
    read_settings();
    return s_pt.lattice_on;
}

void present_thread_stop(void)
{
    if (!s_pt.started) return;
    lock();
    drain_locked();
    // drain_locked has released the lock, so it is taken again to set stop and signal the sleeping
    // thread.
    lock();
    s_pt.stop = 1;
    signal_wake();
    unlock();
    if (s_pt.thread) {
        // The thread has to be joined before the mutex and conditions it uses are destroyed.
        SDL_WaitThread(s_pt.thread, nullptr);
        s_pt.thread = nullptr;
        SDL_DestroyCond(s_pt.idle);
        SDL_DestroyCond(s_pt.wake);
        SDL_DestroyMutex(s_pt.mu);
        s_pt.mu = nullptr;
        s_pt.wake = s_pt.idle = nullptr;
    } else {
        go_inactive();
    }
    s_pt.started = 0;
}

static double ms(int64_t ns) { return (double)ns / 1e6; }

void present_thread_report(void)
{
    // The thread may still be running (disabled, not stopped): report a copy taken under
    // its lock.
    lock();
    const PtState st = s_pt;
    unlock();
    // The averages mean nothing before the first present; the ring's own report follows either
    // way.
    if (st.presented) {
        tindrel_logf(TD_LOG_INFO, TAG,
                     "%u scene(s) presented, %u refused by the swapchain, %u render(s) refused, "
                     "%u staged frame(s) discarded; %u presented late (%.3f ms mean, %.3f ms "
                     "max), %u dropped to drain the queue; render %.3f ms ema, present step "
                     "%.3f ms ema; %u drain(s), %.3f ms waited total, %.3f ms max",
                     st.presented, st.swapchain_refused, st.renders_refused,
                     st.staged_discarded, st.late,
                     st.late ? ms(st.late_total) / st.late : 0.0, ms(st.late_max),
                     st.dropped, ms(st.render_ema), ms(st.present_ema), st.drains,
                     ms(st.drain_total), ms(st.drain_max));
        if (st.flips)
            tindrel_logf(TD_LOG_INFO, TAG,
                         "display: %u flip(s) observed, %u wait(s) ran to their bound (overrun "
                         "%.3f ms mean, %.3f ms max); lattice %s, period %.4f ms (%.3f Hz), %u "
                         "outlier(s), %u reset(s)",
                         st.flips, st.waits_timed_out,
                         st.waits_timed_out ? ms(st.overrun_total) / st.waits_timed_out
                                              : 0.0,
                         ms(st.overrun_max), st.locked ? "locked" : "unlocked",
                         ms((int64_t)st.period), st.period > 0 ? 1e9 / st.period : 0.0,
                         st.outliers, st.resets);
    }
    native_display()->ring_report();
}

void present_thread_stats(PresentThreadStats *o)
{
    // Copied under the lock, so all the figures come from the same moment between passes.
    lock();
    *o = PresentThreadStats{};
    o->presented = s_pt.presented;
    o->swapchain_refused = s_pt.swapchain_refused;
    o->renders_refused = s_pt.renders_refused;
    o->staged_discarded = s_pt.staged_discarded;
    o->late = s_pt.late;
    o->dropped = s_pt.dropped;
    o->late_total_ns = s_pt.late_total;
    o->late_max_ns = s_pt.late_max;
    o->render_ema_ns = s_pt.render_ema;
    o->present_ema_ns = s_pt.present_ema;
    o->drains = s_pt.drains;
    o->drain_total_ns = s_pt.drain_total;
    o->drain_max_ns = s_pt.drain_max;
    o->flips = s_pt.flips;
    o->waits_timed_out = s_pt.waits_timed_out;
    o->overrun_total_ns = s_pt.overrun_total;
    o->overrun_max_ns = s_pt.overrun_max;
    o->outliers = s_pt.outliers;
    o->resets = s_pt.resets;
    o->late_score = s_pt.late_score;
    o->grace = s_pt.grace;
    o->wait_mode = s_pt.wait_mode;
    o->wait_skip = s_pt.wait_skip;
    o->lattice_count = s_pt.count;
    o->lattice_good = s_pt.good_run;
    o->dbg_lines = s_pt.dbg_lines;
    unlock();
}

// Overwrites the handles without destroying them, so present_thread_stop has to come first.
void present_thread_reset(void) { s_pt = PtState{}; }
