// core/host/app/native_display.cpp: the installed native display and the idle one.
#include "core/host/app/native_display.h"
#include "core/host/base/ops_idle.h"
#include "core/native/native_settings.h"
#include <atomic>

// Keeps the one pointer to the native display's table and supplies a do-nothing table when none is
// installed. Callers go through native_display(), which gives the installed table or NO_NATIVE, so
// they can call any entry without a null check. The idle functions answer with the values that
// mean absent or failed in the table's contract, apart from frame_end, which still runs the
// registered hook. native_display_idle_entries compares the current table with the idle one, entry
// by entry.
static int idle_zero(void) { return 0; }
static NativePresentHook idle_hook(void) { return nullptr; }
static void idle_none(void) {}
static void idle_flag(int) {}
static void idle_time(int64_t) {}
static void idle_frame(uint32_t) {}
// -1 is the same answer as a full ring, so a publisher needs no separate case for a missing
// display.
static int idle_publish(int64_t, int, double, int) { return -1; }
static int64_t idle_oldest(void) { return 0; }
static int idle_pick(int64_t) { return -1; }
// The outputs may be null; those given are zeroed, so a caller that ignores the missing slot does
// not read uninitialised values.
static void idle_slot_info(int, int64_t *t, double *a, int *i, int *v)
{
    if (t) *t = 0;
    if (a) *a = 0;
    if (i) *i = 0;
    if (v) *v = 0;
}
static int idle_checked(int, int64_t) { return 0; }
static int idle_staged(int, int, int64_t) { return 0; }
static int idle_submit(int) { return 0; }
// Reports success, unlike acquire and submit, because there is no stage held that could fail to be
// released.
static int idle_release(void) { return 1; }
static uint64_t idle_generation(void) { return 0; }
static double idle_refresh(void) { return 0; }
static int idle_wait(int64_t, uint64_t *, int64_t *) { return -1; }
// The frame-end hook runs once per game frame in every run, so the render-path registry rolls its
// intervals over and isolates the reference renderer's picture without a native display too.
static void idle_frame_end(void)
{
    // The hook is looked up on every call, so one registered after the table was chosen still
    // runs.
    if (NativeFrameEndHook fn = native_get_frame_end_hook()) fn();
}
// 1 means failure here, the reverse of the stage entries, and the extent is set to 0 by 0 to
// match.
static int idle_png(const char *, const char *, int32_t *w, int32_t *h)
{
    if (w) *w = 0;
    if (h) *h = 0;
    return 1;
}

static int idle_shot(const char *) { return 1; }

// The initialisers go by position and must follow the order of NativeDisplayOps. Many entries
// share a signature, so two swapped functions such as idle_release and idle_zero would compile and
// give wrong answers.
static const NativeDisplayOps NO_NATIVE = {
    "none",       idle_zero,     idle_hook,       idle_frame_end,  idle_none,
    idle_none,    idle_none,     idle_flag,       idle_none,       idle_time,
    idle_publish, idle_zero,     idle_oldest,     idle_pick,       idle_slot_info,
    idle_none,    idle_none,     idle_checked,    idle_staged,     idle_zero,
    idle_submit,  idle_release,  idle_zero,       idle_none,       idle_generation,
    idle_refresh, idle_zero,     idle_wait,       idle_zero,       idle_png,
    idle_frame,   idle_none,     idle_shot,       idle_none,
};

struct NativeDisplayState {                   // written at boot, read by both threads
    std::atomic<const NativeDisplayOps *> ops; // nullptr: NO_NATIVE
};
static NativeDisplayState s_native;

// Only the address is stored, so the table must live for as long as anything may call through it.
void native_display_set_ops(const NativeDisplayOps *ops) { s_native.ops.store(ops); }

int native_display_installed(void) { return s_native.ops.load() != nullptr; }

// One load into a local serves both the test and the result; a second load could see another value
// if the table were changed in between.
const NativeDisplayOps *native_display(void)
{
    const NativeDisplayOps *ops = s_native.ops.load();
    return ops ? ops : &NO_NATIVE;
}

void native_display_idle_entries(OpsIdleList *out)
{
    // With nothing installed this refers to NO_NATIVE itself, so every comparison below finds the
    // entry idle. A new entry in the table needs its own line here to appear in the listing.
    const NativeDisplayOps &now = *native_display();
    OPS_IDLE_NOTE(out, now, NO_NATIVE, owns_display);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, present_hook);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, frame_end);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, latch_frame_words);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, canon_carry_apply);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, mark_scene_id);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, scene_log_signature);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, vram_sync_locked);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, render_live);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_publish);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_free);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_oldest);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_pick);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_slot_info);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_drop_published);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, ring_report);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, render_ring_slot_checked);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, render_ring_slot_staged);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, stage_acquire);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, stage_submit);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, stage_release);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, stage_count);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, claim_display);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, swapchain_generation);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, refresh_hz);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, is_vsync);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, present_wait);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, present_ids_outstanding);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, write_frame_png);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, target_screenshots);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, headless_tercache_tick);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, capture_pass_screenshot);
    OPS_IDLE_NOTE(out, now, NO_NATIVE, led_picture_end);
}
