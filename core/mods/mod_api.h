// core/mods/mod_api.h: the host service table handed to every mod's entry (ModApi of the SDK),
// the render-pure mark that fences the services which could change the simulation, and the
// program's input services the table reaches through ModHostOps. Simulation thread, except
// where a declaration says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;
struct ModApi;
struct ModOverlayVertex;
struct ModRecord;

// The render-pure mark: per thread, set while present hooks or a mod's user-interface section
// run on it. Any thread. Only mod_render_pure_set writes the word; it is read in line because
// every base() of an override chain asks it.
void mod_render_pure_set(int on);
extern constinit thread_local uint32_t mod_render_pure_mark __attribute__((tls_model("initial-exec")));
static inline int mod_render_pure(void) { return mod_render_pure_mark != 0; }
// 1 when the mark is set: the refusal of service is logged under the mod's tag (or "mods"
// without one) and the caller returns its failure value; 0 otherwise.
int mod_fence(const ModRecord *mod, const char *service);
// The mod's log tag, "mod:?" for null.
const char *mod_log_tag(const ModRecord *mod);
// 1 the first time for this mod (the raw-address warning), else 0.
int mod_raw_tier_warn_once(ModRecord *mod);

// The one static table (api 12, 320 bytes); the same for every mod.
const ModApi *mod_api_table(void);

// A pad slot's staged record as the input layer keeps it.
struct ModPadStaged {
    uint32_t frame;     // the frame the staged records belong to
    uint16_t buttons;   // bits low while pressed
    uint8_t sticks[4];  // as staged
};
// The mouse part of the input snapshot with the running motion totals.
struct ModMouseSnapshot {
    float x, y;               // window position already divided by the input scale
    float window_x, window_y; // the pointer in window pixels
    int64_t motion_x, motion_y;
    int64_t wheel_256;        // wheel steps in 1/256
    uint32_t buttons;
    uint8_t inside, relative, host_owns;
};
// What the input services use of the program. Null entries (or no table) answer "no device":
// every pad slot absent, no mouse layer, capture and rumble go nowhere, nothing replays, no
// notification is shown.
struct ModHostOps {
    int (*pad_staged)(uint32_t slot, ModPadStaged *out);    // 1 a device is assigned, 0 absent
    int (*mouse_snapshot)(ModMouseSnapshot *out);            // 0, or -1 without a mouse layer
    void (*mouse_request_capture)(uint32_t request_bit, int on);
    void (*rumble_set_mod_slot)(uint32_t slot, uint8_t small_motor, uint8_t large_motor);
    int (*replaying)(void); // 1 while run-ahead speculates or a rewind replays
    void (*toast_post)(const char *source, const char *key, int duration_ms, const char *text);
    // The native renderer: its picture is up; the window's width / height (4/3 unknown); the
    // mods' overlay vertices for the next picture (copied).
    int (*native_is_active)(void);
    float (*native_window_aspect)(void);
    void (*native_set_mod_overlay_tris)(const ModOverlayVertex *v, int count);
    // The capture clock (ns), and the alpha of the snapshot pair at now: 1 with a valid pair.
    int64_t (*interp_now_ns)(void);
    int (*interp_pair_alpha)(int64_t now_ns, float *alpha);
};
// ops must outlive its use; null restores the idle table. Boot thread.
void mods_set_host_ops(const ModHostOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void mods_host_idle_entries(OpsIdleList *out);
// The installed table, never null; a null entry means the idle answer: no pad, no mouse layer,
// nowhere to send rumble or notifications, no replay, no native picture, aspect 4/3, the pacer
// clock, no valid pair.
const ModHostOps *mods_host_ops(void);

// Keeps a copy of the --disc text (null or empty: none) for disc_path; forgets the resolution.
// Boot thread.
void mods_set_disc_text(const char *disc);

// What mod_stop undoes of the input services: the mouse-capture request, both mouse
// baselines, the pad warnings and the rumble of every slot the mod drove.
void mod_services_release(ModRecord *mod);

// Drops the mod's mouse-capture request (a live disable).
void mod_mouse_capture_release(const ModRecord *mod);

// Forgets the process-wide warnings and the disc resolution (tests).
void mod_api_reset(void);
