// core/ui/polybuf_guard.cpp: the primitive-buffer guard's episodes and lines.
#include "core/ui/polybuf_guard.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/native/game_profile.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

// Watches the game's primitive allocation cursor against the end of its buffer and logs overruns
// as episodes: one line when the cursor passes the end, a repeat at intervals while it stays
// there, and one on recovery. The hook only reads game memory and logs; s_guard carries the
// episode from call to call. Byte counts are also given as primitives of 52 bytes.
enum { PRIM_BYTES = 52, REPORT_FRAMES = 120 };

struct Episodes { // simulation thread
    int open;
    uint32_t count;
    uint32_t start, next_report;
    uint32_t peak;
    int32_t closest; // the smallest free space ever seen
};
// INT32_MAX lets the first free-space reading become the closest.
static Episodes s_guard = {0, 0, 0, 0, 0, INT32_MAX};

void polybuf_guard_reset(void) { s_guard = {0, 0, 0, 0, 0, INT32_MAX}; }

// 0 off, 1 on, 2 verbose.
static int guard_mode(void)
{
    const char *t = env_switch_text_fresh(ENV_POLYBUF_GUARD);
    if (!t || !*t || *t == '0' || *t == 'n' || *t == 'N') return 0;
    // Only the first character decides, so "verbose" and "V" both give 2.
    return *t == 'v' || *t == 'V' ? 2 : 1;
}

static void open_episode(CPUState *cpu, uint32_t cursor, uint32_t end, uint32_t over, uint32_t f)
{
    const GameProfile &gp = game_profile();
    s_guard.open = 1;
    s_guard.count++;
    s_guard.start = f;
    s_guard.next_report = f + REPORT_FRAMES;
    const uint32_t ot = cpu->read32(cpu, gp.ot_pointer);
    const uint32_t level = cpu->read32(cpu, gp.level_word);
    const int32_t cx = (int32_t)cpu->read32(cpu, gp.camera_position);
    const int32_t cy = (int32_t)cpu->read32(cpu, gp.camera_position + 4);
    const int32_t cz = (int32_t)cpu->read32(cpu, gp.camera_position + 8);
    // The branch keeps the unsigned distance to g_WorldOT from wrapping: ot - cursor below it,
    // cursor - ot at or past it, where the line is raised to an error.
    if (cursor < ot)
        tindrel_logf(TD_LOG_WARN, "polybuf",
                     "OVERFLOW #%u @f%u level=%u \u2014 cursor %08X is %u bytes (%u prims) PAST end "
                     "%08X, but still %u bytes short of g_WorldOT %08X: scribbling whatever "
                     "follows the buffer, not yet OT buckets. camera=(%d, %d, %d)",
                     s_guard.count, f, level, cursor, over, over / PRIM_BYTES, end, ot - cursor,
                     ot, cx, cy, cz);
    else
        tindrel_logf(TD_LOG_ERROR, "polybuf",
                     "OVERFLOW #%u @f%u level=%u \u2014 cursor %08X is %u bytes (%u prims) PAST end "
                     "%08X, and %u bytes INTO g_WorldOT %08X: primitives are overwriting OT "
                     "buckets, so the OT tail-insert will dereference primitive bytes as a node "
                     "pointer. camera=(%d, %d, %d)",
                     s_guard.count, f, level, cursor, over, over / PRIM_BYTES, end, cursor - ot,
                     ot, cx, cy, cz);
}

int polybuf_guard_hook(CPUState *cpu, uint32_t)
{
    const int mode = guard_mode();
    if (mode == 0) return 0;
    const GameProfile &gp = game_profile();
    const uint32_t cursor = cpu->read32(cpu, gp.prim_alloc);
    const uint32_t end = cpu->read32(cpu, gp.level_data_end);
    // With either word zero the distance would mean nothing; an open episode stays open.
    if (cursor == 0 || end == 0) return 0;
    // The unsigned difference is read as signed: a cursor 104 bytes past end gives -104, so over
    // is 104, or 2 primitives. An exactly full buffer gives 0 and does not count as an overrun.
    const int32_t free_bytes = (int32_t)(end - cursor);
    const uint32_t f = tindrel_frame;
    if (free_bytes < 0) {
        const uint32_t over = 0u - (uint32_t)free_bytes;
        // Raised before anything is logged, so a printed peak includes the current frame.
        if (over > s_guard.peak) s_guard.peak = over;
        if (!s_guard.open) {
            open_episode(cpu, cursor, end, over, f);
        } else if (f >= s_guard.next_report) {
            // An episode opened at frame 1000 repeats its line no sooner than frame 1120.
            s_guard.next_report = f + REPORT_FRAMES;
            tindrel_logf(TD_LOG_WARN, "polybuf",
                         "still overflowing @f%u \u2014 %u bytes (%u prims) past the end, peak %u "
                         "this episode",
                         f, over, over / PRIM_BYTES, s_guard.peak);
        }
        return 0;
    }
    if (s_guard.open) {
        tindrel_logf(TD_LOG_WARN, "polybuf",
                     "RECOVERED @f%u \u2014 episode lasted %u frames, peak %u bytes (%u prims) past "
                     "the end",
                     f, f - s_guard.start, s_guard.peak, s_guard.peak / PRIM_BYTES);
        s_guard.open = 0;
        // The peak belongs to one episode, while count and closest carry on until the reset.
        s_guard.peak = 0;
    }
    // Reached only without an overrun, so closest never drops below 0.
    if (free_bytes < s_guard.closest) s_guard.closest = free_bytes;
    if (mode == 2)
        tindrel_logf(TD_LOG_INFO, "polybuf", "f%u ok \u2014 %d bytes free (%d prims), closest ever %d",
                     f, free_bytes, free_bytes / PRIM_BYTES, s_guard.closest);
    return 0;
}

// The last row, all zero, marks the end, since the array is handed out without a count.
static const FeatureHook HOOKS[] = {
    {POLYBUF_GUARD_HOOK_ADDRESS, polybuf_guard_hook, 0},
    {0, nullptr, 0},
};

const FeatureHook *polybuf_guard_hooks(void) { return HOOKS; }
