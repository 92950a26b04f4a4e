// core/host/app/vbl_schedule.cpp: rational VBL periods, deadlines and slips, and the frame
// loop's schedule with its sleeps.
#include "core/host/app/vbl_schedule.h"
#include "core/host/app/native_display.h"
#include "core/host/app/present.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include <cmath>
#include <numeric>

// Keeps the frame loop on the console's VBL rate by sleeping to absolute deadlines. A HostPeriod
// is whole + num/den nanoseconds and a HostDeadline carries the fraction in rem, so repeated
// advances do not drift. host_schedule_init derives the periods, host_schedule_start sets both
// deadlines to the current time, and host_schedule_step then moves them on, drops lateness too
// large to make up, and sleeps. The nearer of the simulation and render deadlines decides the
// wake-up, unless eager presenting or render_fps 0 leaves only the simulation's.
static const char TAG[] = "pacer";

// 1e9 x 37,609 / 2,250,000 ns: the console's NTSC VBL (2,250,000/37,609 Hz).
static const HostPeriod NTSC_VBL = {16715111, 1, 9};
// Presents per tick of the offline capture clock are counted against the tick rate in Hz.
static const double TICK_HZ = 29.91305272674094;

// ---- periods and deadlines ----

double host_clamp_tick_scale(double s)
{
    // Comparisons with NaN are false, so the negated test catches it where a plain s < minimum
    // would let it through.
    if (!(s >= HOST_TICK_SCALE_MIN)) return HOST_TICK_SCALE_MIN; // also NaN
    return s > HOST_TICK_SCALE_MAX ? HOST_TICK_SCALE_MAX : s;
}

// Tick scales are taken to a millionth: finer than any scale a user types, so 0.5, 2 or 1.25 are
// exact.
static const int64_t SCALE_UNIT = 1000000;

HostPeriod host_vbl_period(double tick_scale)
{
    if (tick_scale == 1.0) return NTSC_VBL;
    const double s = host_clamp_tick_scale(tick_scale);
    // The NTSC period (whole x den + num)/den divided by the scale m/SCALE_UNIT, kept as a fraction
    // so that no rounding adds up over a run.
    const int64_t m = llround(s * (double)SCALE_UNIT);
    // At scale 2 this is 150436000 x 1000000 over 18000000, which reduces to 75218000/9 and
    // returns {8357555, 5, 9}.
    int64_t num = (NTSC_VBL.whole * NTSC_VBL.den + NTSC_VBL.num) * SCALE_UNIT;
    int64_t den = NTSC_VBL.den * m;
    // Reducing the fraction keeps the products formed when a deadline advances by many periods
    // small.
    const int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    return {num / den, num % den, den};
}

HostPeriod host_tick_period(HostPeriod vbl)
{
    // A tick is two VBLs. Doubling the fraction may carry into whole nanoseconds; the NTSC period
    // gives {33430222, 2, 9}.
    const int64_t twice = 2 * vbl.num;
    return {2 * vbl.whole + twice / vbl.den, twice % vbl.den, vbl.den};
}

HostPeriod host_render_period(int fps, double tick_scale, HostPeriod vbl)
{
    // Without a render rate of its own, the loop presents once per VBL period.
    if (fps <= 0) return vbl;
    if (fps > HOST_RENDER_FPS_MAX) fps = HOST_RENDER_FPS_MAX;
    const double s = host_clamp_tick_scale(tick_scale);
    // Whole nanoseconds only, unlike the VBL period: 60 fps gives 16666666, and 8333333 at tick
    // scale 2.
    return {(int64_t)((double)(1000000000LL / fps) / s), 0, 1};
}

// Half a nanosecond or more rounds up: 5/9 adds one, 1/9 does not. Used for thresholds and
// divisions, while deadlines advance by the exact fraction.
int64_t host_period_rounded(HostPeriod p) { return p.whole + (2 * p.num >= p.den ? 1 : 0); }

void host_deadline_advance(HostDeadline *d, HostPeriod p, int64_t k)
{
    d->ns += p.whole * k;
    // rem counts in units of 1/den of the period. Nine single NTSC advances collect 9/9, which
    // carries one nanosecond into ns.
    d->rem += p.num * k;
    if (d->rem >= p.den) {
        d->ns += d->rem / p.den;
        d->rem %= p.den;
    }
}

int64_t host_deadline_drop_slip(HostDeadline *d, HostPeriod p, int64_t now_ns,
                                int64_t threshold_ns)
{
    const int64_t lag = now_ns - d->ns;
    if (lag <= threshold_ns) return 0;
    // Only whole periods are dropped, so the deadline keeps its phase. A lag of 70 ms at the NTSC
    // rate drops 4 periods and leaves about 3.1 ms to make up.
    const int64_t k = lag / host_period_rounded(p);
    host_deadline_advance(d, p, k);
    return k;
}

// ---- the loop's schedule ----

static double period_hz(HostPeriod p)
{
    return (double)p.den * 1e9 / (double)(p.whole * p.den + p.num);
}

static double period_ms(HostPeriod p) { return ((double)p.whole + (double)p.num / p.den) / 1e6; }

static void set_periods(HostSchedule *s)
{
    s->vbl = host_vbl_period(s->tick_scale);
    s->tick = host_tick_period(s->vbl);
    // Four VBL periods, about 66.9 ms at scale 1. A shorter lag is kept and caught up; a longer
    // one is discarded as a slip.
    s->slip_threshold_ns = 4 * host_period_rounded(s->vbl);
}

int host_cfr_presents_per_tick(double record_cfr)
{
    // Rounded to the nearest whole number: 60 fps gives 2, 30 gives 1, and 10 gives 0, which
    // leaves the capture clock off.
    return record_cfr > 0 ? (int)(record_cfr / TICK_HZ + 0.5) : 0;
}

// The offline capture clock: presents at X fps as a whole number of presents per tick, on
// virtual time.
static void offline_capture_clock(HostSchedule *s, double fps)
{
    const int n = host_cfr_presents_per_tick(fps);
    if (n < 1) return;
    if (n == 1) {
        // render_fps 0 makes host_schedule_step sleep to the simulation deadline alone.
        s->render_fps = 0;
        s->render = s->vbl;
    } else {
        s->render_fps = (int)(fps + 0.5);
        // Dividing the tick as a fraction makes n presents add up to exactly one tick. For n = 4
        // the NTSC tick gives 300872000/36, or {8357555, 5, 9} once reduced.
        const int64_t den = s->tick.den * n;
        const int64_t total = s->tick.whole * s->tick.den + s->tick.num;
        int64_t num = total % den, d = den;
        const int64_t g = std::gcd(num, d);
        if (g > 1) {
            num /= g;
            d /= g;
        }
        s->render = {total / den, num, d};
    }
    // From here on the pacer runs on virtual time instead of the wall clock.
    pacer_set_virtual(1000000000);
    tindrel_logf(TD_LOG_INFO, TAG,
                 "--record-cfr %.5f: offline capture clock, %d present(s) per tick (%.4f ms), sim "
                 "%.4f ms",
                 fps, n, period_ms(s->render), period_ms(s->tick));
}

void host_schedule_init(HostSchedule *s, int render_fps, double tick_scale, double record_cfr)
{
    *s = HostSchedule{};
    s->render_fps = render_fps > HOST_RENDER_FPS_MAX ? HOST_RENDER_FPS_MAX : render_fps;
    // Zero, a negative scale and NaN all fall back to normal speed instead of being clamped to the
    // minimum.
    s->tick_scale = tick_scale > 0 ? host_clamp_tick_scale(tick_scale) : 1.0;
    set_periods(s);
    s->render = host_render_period(s->render_fps, s->tick_scale, s->vbl);
    // Comes last because it divides the tick set above and replaces the render period just
    // computed.
    if (record_cfr > 0) offline_capture_clock(s, record_cfr);
}

void host_schedule_start(HostSchedule *s)
{
    // Taken here and not in host_schedule_init, so time spent between the two calls does not count
    // as lag.
    s->sim = {pacer_now_ns(), 0};
    if (s->render_fps == 0)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "legacy pacer: sim=%.6f ms NTSC (%.6f Hz VBL, --render-fps=0, "
                     "--tick-scale=%.3f)",
                     period_ms(s->vbl), period_hz(s->vbl), s->tick_scale);
    else
        tindrel_logf(TD_LOG_INFO, TAG,
                     "wall-clock dual-pacer: sim=%.6f ms (%.6f Hz) render=%.6f ms "
                     "(render-fps=%d, --tick-scale=%.3f)",
                     period_ms(s->vbl), period_hz(s->vbl), period_ms(s->render), s->render_fps,
                     s->tick_scale);
    s->render_dl = s->sim;
}

static void deadlines_to_now(HostSchedule *s, int64_t now)
{
    s->sim = {now, 0};
    s->render_dl = {now, 0};
}

void host_schedule_set_tick_scale(HostSchedule *s, double tick_scale)
{
    s->tick_scale = tick_scale;
    set_periods(s);
    tindrel_logf(TD_LOG_INFO, TAG, "tick-scale -> %.3f (sim %.6f ms, %.6f Hz)", s->tick_scale,
                 period_ms(s->vbl), period_hz(s->vbl));
}

void host_schedule_set_render_fps(HostSchedule *s, int render_fps)
{
    s->render_fps = render_fps;
    s->render = host_render_period(s->render_fps, s->tick_scale, s->vbl);
    // The pace statistics must learn the new interval, or they would judge presents by the old
    // one.
    pace_set_expected_interval(host_period_rounded(s->render));
    // The old remainder was counted in the old period's denominator; starting again from now
    // clears it along with any lag.
    deadlines_to_now(s, pacer_now_ns());
    tindrel_logf(TD_LOG_INFO, TAG, "render-fps -> %d (%.4f ms/present)", s->render_fps,
                 period_ms(s->render));
}

int host_schedule_vbl_due(const HostSchedule *s, int unpaced)
{
    // With render_fps 0 the answer is always yes, as host_schedule_step has already slept to the
    // simulation deadline.
    return unpaced || s->render_fps == 0 || s->sim.ns <= pacer_now_ns();
}

int64_t host_schedule_vbls_due(const HostSchedule *s, int unpaced)
{
    if (unpaced) return 1;
    const int64_t behind = pacer_now_ns() - s->sim.ns;
    // The deadline itself counts as one: 40 ms behind at the NTSC rate gives 1 + 2 = 3. On time or
    // early still gives 1.
    return behind > 0 ? 1 + behind / host_period_rounded(s->vbl) : 1;
}

void host_schedule_vbls_covered(HostSchedule *s, int64_t k)
{
    if (k > 0) host_deadline_advance(&s->sim, s->vbl, k);
}

static void note_sim_slip(HostSchedule *s, int64_t now)
{
    // Measured before the drop moves the deadline, so that the log shows the whole stall.
    const int64_t lag = now - s->sim.ns;
    const int64_t k = host_deadline_drop_slip(&s->sim, s->vbl, now, s->slip_threshold_ns);
    if (!k) return;
    s->sim_slip_events++;
    s->sim_slip_periods += (uint64_t)k;
    pace_note_slip(0, k, lag);
    // The exit report's slip totals count every one; the log shows one a second.
    static TdLogFold fold = {"sim slip"};
    if (tindrel_log_fold(&fold))
        tindrel_logf(TD_LOG_WARN, TAG,
                     "sim slip: host stalled %.1f ms (dropped %lld VBL period(s) of wall time)",
                     (double)lag / 1e6, (long long)k);
}

void host_schedule_step(HostSchedule *s, int unpaced, int vbl_moved)
{
    const int64_t now = pacer_now_ns();
    // Unpaced running drags both deadlines along without sleeping, so no backlog or long wait is
    // left when pacing returns.
    if (unpaced) {
        deadlines_to_now(s, now);
        return;
    }
    if (vbl_moved) {
        // The deadline moves on before the slip test, so lateness is measured against the next
        // VBL, not the one just run.
        host_deadline_advance(&s->sim, s->vbl, 1);
        note_sim_slip(s, now);
    }
    if (s->render_fps >= 1) {
        host_deadline_advance(&s->render_dl, s->render, 1);
        const int64_t lag = now - s->render_dl.ns;
        if (present_eager_engaged()) {
            // The present thread shows the scenes; the loop only wakes for the simulation, and
            // a render deadline left behind catches up without counting a slip.
            if (lag > 0)
                host_deadline_advance(&s->render_dl, s->render,
                                      lag / host_period_rounded(s->render) + 1);
            // Both arguments are the simulation deadline, so the render deadline has no say in the
            // wake-up.
            host_pace_sleep(s->sim.ns, s->sim.ns);
            return;
        }
        // The render side drops whole periods by the same threshold as the simulation but counts
        // them apart, under index 1 in the pace notes.
        if (lag > s->slip_threshold_ns) {
            const int64_t k = lag / host_period_rounded(s->render);
            host_deadline_advance(&s->render_dl, s->render, k);
            s->render_slip_events++;
            s->render_slip_periods += (uint64_t)k;
            pace_note_slip(1, k, lag);
        }
        // Wakes for whichever deadline is nearer; the second argument still bounds the wait for a
        // flip.
        host_pace_sleep(s->render_dl.ns < s->sim.ns ? s->render_dl.ns : s->sim.ns, s->sim.ns);
    } else {
        host_pace_sleep(s->sim.ns, s->sim.ns);
    }
}

void host_pace_sleep(int64_t wake_ns, int64_t sim_deadline_ns)
{
    // The flip log asks the display for its next present while the loop presents inline.
    if (env_switch_on(ENV_PACE_FLIP_LOG) && !present_eager_engaged()) {
        // The flip wait ends a slack's length ahead of the simulation deadline, so that logging
        // does not delay the next VBL.
        const int64_t bound = sim_deadline_ns - pacer_slack_ns();
        const int64_t until = wake_ns < bound ? wake_ns : bound;
        const int64_t left = until - pacer_now_ns();
        uint64_t id = 0;
        int64_t waited = 0;
        // A present is noted only when the display reports one within the time left; a timeout
        // goes straight on to the sleep.
        if (left > 0 && native_display()->present_wait(left, &id, &waited) == 1)
            pace_note_flip(id, pacer_now_ns(), waited);
    }
    // Read after the flip wait, so that wait is not counted as part of the sleep. If the wake time
    // has passed meanwhile, the note still records it.
    const int64_t entry = pacer_now_ns();
    pacer_sleep_until(wake_ns);
    pace_note_sleep(entry, wake_ns, pacer_now_ns());
}

void host_schedule_report(const HostSchedule *s)
{
    // A run without slips prints no totals.
    if (s->sim_slip_events || s->render_slip_events)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "slip totals: sim %llu event(s) / %llu period(s) discarded; render %llu "
                     "event(s) / %llu period(s)",
                     (unsigned long long)s->sim_slip_events,
                     (unsigned long long)s->sim_slip_periods,
                     (unsigned long long)s->render_slip_events,
                     (unsigned long long)s->render_slip_periods);
}
