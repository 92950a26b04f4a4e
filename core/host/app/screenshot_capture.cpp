// core/host/app/screenshot_capture.cpp: the reference screenshots keyed on frame (or tick)
// numbers: a target is armed at the first canonical present that reaches it and taken at the
// next one, so the picture written is one the reference renderer has finished.
#include "core/host/app/screenshot_capture.h"
#include "core/host/base/log.h"
#include "core/host/base/screenshot.h"
#include "core/host/settings/cli.h"
#include "refcore/refgpu.h"
#include <cstring>

static const char TAG[] = "screenshot";
enum { PATH_BYTES = 4096 };

struct ShotTargets {                    // simulation thread
    int32_t frame[CLI_MAX_FRAMES];
    uint8_t armed[CLI_MAX_FRAMES], taken[CLI_MAX_FRAMES];
    int count;
    int tick_keyed;
    int reference;                      // 0 with --screenshot-native-only
    const char *output;                 // the options' template (lives as long as they do)
};
static ShotTargets s_shots;

void screenshot_targets_init(const HostOptions *o)
{
    s_shots = ShotTargets{};
    if (!o) return;
    s_shots.count = o->screenshot_frame_count;
    if (s_shots.count < 0) s_shots.count = 0;
    if (s_shots.count > CLI_MAX_FRAMES) s_shots.count = CLI_MAX_FRAMES;
    memcpy(s_shots.frame, o->screenshot_frames, sizeof(int32_t) * (size_t)s_shots.count);
    s_shots.tick_keyed = o->screenshot_on_tick != 0;
    s_shots.reference = !o->screenshot_native_only;
    s_shots.output = o->screenshot_output && *o->screenshot_output ? o->screenshot_output
                                                                    : "./screenshot.png";
}

int screenshot_canonical_present(uint32_t frame, uint32_t tick)
{
    if (!s_shots.reference) return 0;
    const int64_t key = s_shots.tick_keyed ? tick : frame;
    int written = 0;
    for (int i = 0; i < s_shots.count; i++) {
        if (s_shots.taken[i] || key < s_shots.frame[i]) continue;
        if (!s_shots.armed[i]) {
            s_shots.armed[i] = 1;
            continue;
        }
        char expanded[PATH_BYTES], path[PATH_BYTES];
        screenshot_expand_template(s_shots.output, s_shots.frame[i], 0, expanded,
                                   sizeof expanded);
        screenshot_reference_path(expanded, path, sizeof path);
        int w = 0, h = 0;
        refgpu_screenshot(path, &w, &h);
        s_shots.taken[i] = 1;
        if (w <= 0 || h <= 0) {
            tindrel_logf(TD_LOG_WARN, TAG, "could not write %s on frame %u (target=%d)", path,
                         frame, s_shots.frame[i]);
            continue;
        }
        tindrel_logf(TD_LOG_INFO, TAG, "wrote %s on frame %u tick %u (target=%d, %s-keyed)", path,
                     frame, tick, s_shots.frame[i], s_shots.tick_keyed ? "tick" : "frame");
        written++;
    }
    return written;
}

int screenshot_targets_pending(void)
{
    int n = 0;
    for (int i = 0; i < s_shots.count; i++) n += !s_shots.taken[i];
    return n;
}
