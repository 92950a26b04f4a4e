// core/host/app/frame_interp.cpp: see frame_interp.h.
#include "core/host/app/frame_interp.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/host/settings/cli.h"
#include <cstdlib>

// Decides when interpolation capture runs and stamps each captured tick with a time steadier than
// the raw pacer clock. Set-up stores the VBL period and switches capture on; each later tick is
// smoothed against the one before it, then handed to the installed capture ops and published to
// the host. All of it shares s_fi, which has no lock and belongs to the loop thread.
static const char TAG[] = "interp";
enum : int64_t { PHASE_MAX_NS = 16000000, SMOOTH_DIVISOR = 32 };
enum : uint32_t { SMOOTH_MAX_ADVANCE = 8 };

struct FrameInterp {         // loop thread
    int initialised;
    int fixed_step;          // intermediate screenshots: fixed-step stamps
    int64_t vbl_ns;          // the rounded VBL period in force
    int have_previous;
    int64_t previous_ns;     // the last smoothed capture time, before the phase
    uint32_t previous_frame;
    int phase_read;
    int64_t phase_ns;
};
static FrameInterp s_fi;

int frame_interp_render_above_vbl(int64_t render_ns, int64_t vbl_ns)
{
    if (render_ns <= 0 || vbl_ns <= 0) return 0;
    // 10^12 over nanoseconds gives whole millihertz, the fraction dropped: 6944444 ns is 144000
    // and 16683333 ns is 59940, so that render rate counts as above. Nearly equal periods can
    // compare as equal.
    const int64_t render_mhz = 1000000000000LL / render_ns, vbl_mhz = 1000000000000LL / vbl_ns;
    return render_mhz > vbl_mhz;
}

int64_t frame_interp_smooth_ns(int have_previous, int64_t previous_ns, uint32_t previous_frame,
                               uint32_t frame, int64_t now_ns, int64_t vbl_ns)
{
    // Unsigned, so a counter that moved backwards wraps to a huge advance and fails the limit of
    // 8; a repeated frame gives 0. Both restart the smoothing from now.
    const uint32_t advance = frame - previous_frame;
    if (!have_previous || advance < 1 || advance > SMOOTH_MAX_ADVANCE) return now_ns;
    const int64_t predicted = previous_ns + (int64_t)advance * vbl_ns;
    const int64_t off = now_ns - predicted;
    if (off > vbl_ns || off < -vbl_ns) return now_ns;
    // With the previous time at 100 ms, 2 frames on and a 16 ms VBL, 132 ms is predicted; a clock
    // at 135.2 ms yields 132.1 ms. Jitter shrinks to 1/32 while slow drift is still followed.
    return predicted + off / SMOOTH_DIVISOR;
}

int64_t frame_interp_phase_ns(const char *text)
{
    double ms = 0;
    const EnvCheck check = env_switch_check_float(ENV_INTERP_PHASE_MS, text, &ms);
    // Written as !(ms > 0) so that a NaN also ends as 0.
    if (check == ENV_CHECK_UNSET || check == ENV_CHECK_GARBAGE || !(ms > 0)) return 0;
    if (ms >= 16.0) return PHASE_MAX_NS;
    return (int64_t)(ms * 1e6);
}

void frame_interp_setup(const HostOptions *o, const HostSchedule *s)
{
    s_fi = FrameInterp{};
    s_fi.vbl_ns = host_period_rounded(s->vbl);
    const InterpCaptureOps *ops = interp_ops();
    if (ops->init() != 0) return;
    s_fi.initialised = 1;
    const int64_t render_ns = host_period_rounded(s->render);
    const int cfr_presents = host_cfr_presents_per_tick(o->record_cfr);
    const bool above = s->render_fps > 0 && frame_interp_render_above_vbl(render_ns, s_fi.vbl_ns);
    const bool shots = o->intermediate_frame_count > 0;
    // One of the three reasons is enough; with none, capture is not switched on here.
    if (!above && cfr_presents <= 1 && !shots) return;
    pace_set_expected_interval(render_ns);
    ops->enable(1);
    if (above)
        tindrel_logf(TD_LOG_INFO, TAG, "capture enabled (render-fps=%d > sim ~30 Hz)",
                     s->render_fps);
    else if (cfr_presents > 1)
        tindrel_logf(TD_LOG_INFO, TAG, "capture enabled (offline capture, %d present(s) per tick)",
                     cfr_presents);
    if (shots) {
        const int64_t tick_ns = host_period_rounded(s->tick);
        ops->set_fixed_step(1, tick_ns);
        s_fi.fixed_step = 1;
        tindrel_logf(TD_LOG_INFO, TAG,
                     "deterministic capture enabled (%d intermediate screenshot target(s), "
                     "tick=%lld ns)",
                     o->intermediate_frame_count, (long long)tick_ns);
    }
}

void frame_interp_render_rate(const HostSchedule *s)
{
    s_fi.vbl_ns = host_period_rounded(s->vbl);
    const int on = s->render_fps > 0 &&
                   frame_interp_render_above_vbl(host_period_rounded(s->render), s_fi.vbl_ns);
    interp_ops()->enable(on);
}

void frame_interp_capture(uint32_t frame)
{
    const InterpCaptureOps *ops = interp_ops();
    // Read on the first capture only; the flag is separate because 0 is a valid phase.
    if (!s_fi.phase_read) {
        s_fi.phase_read = 1;
        s_fi.phase_ns = frame_interp_phase_ns(env_switch_text(ENV_INTERP_PHASE_MS));
    }
    const int64_t smoothed = frame_interp_smooth_ns(s_fi.have_previous, s_fi.previous_ns,
                                                    s_fi.previous_frame, frame, pacer_now_ns(),
                                                    s_fi.vbl_ns);
    s_fi.have_previous = 1;
    s_fi.previous_ns = smoothed;
    s_fi.previous_frame = frame;
    // The phase comes off after the smoothed time was stored; otherwise the next prediction would
    // carry it and it would be subtracted again.
    const int64_t t = smoothed - s_fi.phase_ns;
    ops->tick(frame, t);
    // Must follow tick(), so that with fixed steps the time read back belongs to this capture, and
    // precede object_tick(), for which it is published.
    host_set_tick_capture_ns(s_fi.fixed_step ? ops->latest_capture_time() : t);
    ops->object_tick();
}

void frame_interp_report(void)
{
    const InterpCaptureOps *ops = interp_ops();
    if (!ops->enabled()) return;
    uint64_t captured = 0, held = 0;
    ops->counts(&captured, &held);
    tindrel_logf(TD_LOG_INFO, TAG, "captured=%llu, dedupe-skipped=%llu", (unsigned long long)captured,
                 (unsigned long long)held);
}

void frame_interp_commit(void) { interp_ops()->ra_commit(); }

void frame_interp_reset(void) { interp_ops()->reset(); }

void frame_interp_reset_state(void)
{
    // Also clears phase_read, so the next capture reads the phase setting again.
    s_fi = FrameInterp{};
    host_set_tick_capture_ns(0);
}
