// core/host/app/intermediate_shots.cpp: the intermediate screenshots: the targets, the pinned
// time, the present hook's scene written as a capture pass, the log lines.
#include "core/host/app/intermediate_shots.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/screenshot.h"
#include "core/host/settings/cli.h"
#include <cmath>
#include <cstdlib>
#include <cstring>

// Renders extra scenes at a time between two ticks and writes each to an image file.
// intermediate_shots_init copies the targets and settings into s_is, intermediate_shots_step finds
// the targets that are due, and take pins the clock, runs the present hook and has the renderer
// write the result. The counters in s_is feed the final log line and the stats.
static const char TAG[] = "screenshot";
enum { PATH_BYTES = 4096 };

struct IntermediateShots { // loop thread
    int32_t frame[CLI_MAX_FRAMES];
    uint8_t taken[CLI_MAX_FRAMES];
    int count;
    double alpha;
    const char *output; // the options' template (lives as long as they do)
    uint32_t legs, bracketed, unbracketed;
};
static IntermediateShots s_is;

double intermediate_alpha_from_text(const char *text)
{
    double a = 0;
    const EnvCheck check = env_switch_check_float(ENV_INTERMEDIATE_ALPHA, text, &a);
    return check == ENV_CHECK_UNSET || check == ENV_CHECK_GARBAGE ? 0.5 : a;
}

void intermediate_shots_init(const HostOptions *o)
{
    s_is = IntermediateShots{};
    if (!o) return;
    // Clamped because frame and taken are fixed arrays and memcpy below trusts this count.
    s_is.count = o->intermediate_frame_count < 0                ? 0
                 : o->intermediate_frame_count > CLI_MAX_FRAMES ? CLI_MAX_FRAMES
                                                                : o->intermediate_frame_count;
    memcpy(s_is.frame, o->intermediate_frames, sizeof(int32_t) * (size_t)s_is.count);
    s_is.alpha = intermediate_alpha_from_text(env_switch_text(ENV_INTERMEDIATE_ALPHA));
    s_is.output =
        o->screenshot_output && *o->screenshot_output ? o->screenshot_output : "./screenshot.png";
}

// One target: the pinned time, the hook, the capture pass. 1 when written.
static int take(CPUState *cpu, NativePresentHook hook, int target, uint32_t frame,
                int64_t tick_period_ns)
{
    // paired says two snapshots existed beforehand; bracketed, further down, says the hook really
    // interpolated. A scene is captured either way.
    const InterpCaptureOps *io = interp_ops();
    const int paired = io->have_pair() ? 1 : 0;
    if (!paired)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "intermediate frame %d: no interp bracket (spawn/load/static) — capturing "
                     "canonical pose",
                     target);
    // With alpha 0.5 and a period of 33333333 ns the offset is 16666666.5, rounded to 16666667 ns
    // past the latest capture.
    const int64_t t = s_is.alpha > 1.0 ? io->obj_horizon_ns()
                                       : io->latest_capture_time() +
                                             (int64_t)llround(s_is.alpha * (double)tick_period_ns);
    // The hook reports whether it interpolated; a hook that says nothing made no in-between.
    pace_set_interp_alpha(0.0, false);
    // The pinned time and the in-between flag must surround the hook call and be undone straight
    // after it, or later presents would run at this frozen time.
    io->set_fixed_now(t);
    host_set_in_between_present(1);
    hook(cpu);
    host_set_in_between_present(0);
    io->set_fixed_now(0);
    bool interpolated = false;
    pace_interp_sample(&interpolated);
    const int bracketed = interpolated ? 1 : 0;
    // Counted before the write, so a leg whose file fails is still in the totals.
    s_is.legs++;
    if (bracketed)
        s_is.bracketed++;
    else
        s_is.unbracketed++;

    char path[PATH_BYTES];
    screenshot_expand_template(s_is.output, target, 0, path, sizeof path);
    if (native_display()->capture_pass_screenshot(path) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "intermediate screenshot for %s failed on frame %u", path,
                     frame);
        return 0;
    }
    tindrel_logf(TD_LOG_INFO, TAG,
                 "wrote intermediate alpha=%.3f native -vk on frame %u (target=%d, paired=%d, "
                 "bracketed=%d)",
                 s_is.alpha, frame, target, paired, bracketed);
    return 1;
}

int intermediate_shots_step(CPUState *cpu, uint32_t frame, int64_t tick_period_ns)
{
    if (!s_is.count) return 0;
    const NativeDisplayOps *nd = native_display();
    NativePresentHook hook = nd->present_hook();
    // Returns without marking targets, so they stay due until a hook exists and the renderer owns
    // the display.
    if (!hook || !nd->owns_display()) return 0;
    int written = 0;
    for (int i = 0; i < s_is.count; i++) {
        // A target that was stepped over is still served: target 100 is taken at frame 103 if that
        // is the first step to reach it, and the file name uses 100.
        if (s_is.taken[i] || (int64_t)frame < s_is.frame[i]) continue;
        // Marked before the attempt, so a failed write is not tried again on each following frame.
        s_is.taken[i] = 1;
        written += take(cpu, hook, s_is.frame[i], frame, tick_period_ns);
    }
    return written;
}

void intermediate_shots_report(void)
{
    if (!s_is.legs) return;
    tindrel_logf(TD_LOG_INFO, "sub-tick",
                 "%u intermediate screenshot leg(s): %u bracketed, %u unbracketed", s_is.legs,
                 s_is.bracketed, s_is.unbracketed);
}

void intermediate_shots_stats(IntermediateShotStats *out)
{
    *out = {s_is.legs, s_is.bracketed, s_is.unbracketed};
}
