// core/host/app/native_display.h: what the presents and the present thread use of the native
// renderer, as one table the program installs at boot beside the reference renderer's
// DisplayOps. The idle table (the default) answers as a program without a native display:
// no present hook, no ring, no present stages, present wait -1, refresh 0, so the reference
// renderer's canonical present stays the only present; its frame end still runs the installed
// frame-end hook (the render-path registry's). Tests and the bench install a virtual
// display.
#pragma once
#include <cstdint>

struct OpsIdleList;
struct CPUState;

// Builds the scene for the current interpolation time.
typedef void (*NativePresentHook)(CPUState *cpu);

// Every entry is required (the idle table fills each). "Any thread" entries are called by
// the present thread too; the others by the loop thread.
struct NativeDisplayOps {
    const char *name;
    int (*owns_display)(void);                 // up, and the picture
    NativePresentHook (*present_hook)(void);   // null: none installed
    void (*frame_end)(void);                   // the frame-end callback (nothing when none)
    void (*latch_frame_words)(void);
    void (*canon_carry_apply)(void);
    void (*mark_scene_id)(void);
    void (*scene_log_signature)(int canonical);
    void (*vram_sync_locked)(void);
    void (*render_live)(int64_t now_us);       // renders and presents the current scene
    // The 48-slot scene ring (any thread): publish gives the slot or -1 when full.
    int (*ring_publish)(int64_t target_ns, int value, double alpha, int interpolated);
    int (*ring_free)(void);
    int64_t (*ring_oldest)(void);              // smallest published target, 0 when none
    int (*ring_pick)(int64_t target_ns);       // nearest published slot, older ones freed
    void (*ring_slot_info)(int slot, int64_t *target_ns, double *alpha, int *interpolated,
                           int *value);
    void (*ring_drop_published)(void);
    void (*ring_report)(void);
    // Present stages and the swapchain (any thread); non-zero on success.
    int (*render_ring_slot_checked)(int slot, int64_t now_us);
    int (*render_ring_slot_staged)(int slot, int stage, int64_t now_us);
    int (*stage_acquire)(void);
    int (*stage_submit)(int stage);
    int (*stage_release)(void);
    int (*stage_count)(void);
    void (*claim_display)(void);               // the calling thread owns the display
    uint64_t (*swapchain_generation)(void);
    double (*refresh_hz)(void);                // 0 when not active
    int (*is_vsync)(void);
    // 1 a present completed (its id and the time waited), 0 time-out, -1 unavailable.
    int (*present_wait)(int64_t timeout_ns, uint64_t *id, int64_t *waited_ns);
    int (*present_ids_outstanding)(void);
    // The displayed picture as PNG (display-owner thread): 0 with its extent, else 1.
    int (*write_frame_png)(const char *path, const char *label, int32_t *w, int32_t *h);
    // The screenshots of the frame-keyed targets, after each canonical present's render (frame:
    // the frame counter). Loop thread.
    void (*target_screenshots)(uint32_t frame);
    // The renderer's headless terrain-cache step, after each canonical present. Loop thread.
    void (*headless_tercache_tick)(void);
    // The current scene drawn as a capture pass into the screenshot at path ("-vk" inserted),
    // the present thread paused around it: 0 written, else 1. Loop thread.
    int (*capture_pass_screenshot)(const char *path);
    // Run-ahead's led frame has run and the machine is still in its state: the renderer takes
    // what that frame left pending (its sprite claims, which point into guest memory) before
    // the restore back. Loop thread.
    void (*led_picture_end)(void);
};

// Installs ops (nullptr: the idle table). Boot, before the loop starts.
void native_display_set_ops(const NativeDisplayOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_display_idle_entries(OpsIdleList *out);
// 1 when a table is installed (the native renderer is up, or a test's display).
int native_display_installed(void);
// The installed table; never nullptr.
const NativeDisplayOps *native_display(void);
