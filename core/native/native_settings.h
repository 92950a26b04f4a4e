// core/native/native_settings.h: how the rest of the program reads and changes the native
// renderer: whether it is up and owns the display, its window and device facts, the settings of
// the settings table and the menu, the game's display and draw environments, the side records
// published with each scene, the overlays' 2D vertex lists, the projection helpers and the two
// host hooks. Setters run on the simulation thread (menu, settings table) or the main thread
// (hotkeys) and take effect at the next frame; getters are read by the thread that renders.
// Values are single words written without a lock (a frame may see a change one frame late),
// except the toast list, which is guarded by the OSD mutex. Setting setters log one info line
// under "native" where noted.
#pragma once
#include "core/native/native_layout.h"
#include <cstdint>

struct SDL_Window;
struct NativeOptions;
struct CPUState;

// ---- state and device facts ----

int native_is_active(void);     // 1 once bring-up succeeded
int native_owns_display(void);  // active and the renderer option is vk
SDL_Window *native_window(void); // null unless active with a window
int native_is_fullscreen(void);
// Windowed <-> borderless desktop fullscreen, noted for the frame set-up's resize tracking;
// logs "fullscreen %s". Main thread.
void native_toggle_fullscreen(void);
uint64_t native_acquire_skips(void);
uint32_t native_acquire_timeouts(void);
uint32_t native_swapchain_image_count(void);
uint64_t native_fence_skips(void);
const char *native_gpu_name(void);           // "unknown" without a device
const char *native_gpu_driver_version(void); // "unknown" without a device
const char *native_present_mode_name(void);  // "none" without a device
float native_window_aspect(void);            // 4/3 while a size is 0
float native_window_height(void);            // 0 while none is stored
int native_occlusion_available(void);        // the key passes can run
// The retained terrain cache may draw: it is enabled and no scene switch or probe rules it out.
int native_terrain_cache_allowed(void);
// Headless runs: the cache's arena service, once per host frame, while it is allowed.
void native_headless_tercache_tick(void);
void native_set_path_isolation(int on);
int native_path_isolation(void);

// ---- settings ----

void native_set_fps_in_record(int v); // -1 unset, 0, 1
int native_fps_in_record_setting(void);
void native_set_perf_stats(int n);    // clamped to 0..2
int native_get_perf_stats(void);
int native_perf_stats_on(void);
void native_toggle_perf_stats(int on);
void native_set_perf_position(int n); // 0..5, others ignored
int native_get_perf_position(void);
void native_set_stats_box(float w, float h); // fractions of the window height, both positive
void native_get_stats_box(float *w, float *h);
void native_set_fov(float degrees);   // 0: the game's projection; else 1..179
float native_get_fov(void);
float native_fov_override_tan(void);  // tan(fov / 2), 0 when off
void native_set_aspect(float value);  // 0 or less: follow the window
float native_get_aspect(void);
void native_set_ssaa(int n);          // 1..4
int native_get_ssaa(void);
void native_set_vsync(int on);
int native_get_vsync(void);           // -1 without a device
void native_set_vertex_precision(int integer);
int native_get_vertex_precision(void);
int native_vertex_precision_integer(void);
void native_scene_set_snap_exempt(int on);
int native_snap_exempt(void);
void native_set_raster_quantize(int n);
int native_get_raster_quantize(void);
void native_set_dither(int on);
int native_get_dither(void);
void native_set_terrain_visibility(int frustum);
int native_get_terrain_visibility(void);
void native_set_texture_mapping(int affine); // requested; applied before the next frame
int native_get_texture_mapping(void);        // applied
int native_set_notex(int on);                // requested; returns on != 0
int native_get_notex(void);                  // applied
void native_set_version_osd(int on);
int native_get_version_osd(void);
// Whether the version line shows in this build, and the policy in words.
int native_version_osd_shown(void);
const char *native_version_osd_policy(void);
uint32_t native_version_lines_drawn(void);
// The version line's alpha (0 hidden) and position in window heights, placed by the frame
// set-up; 0 and the top-left corner until it does.
void native_set_version_line_place(int alpha, float x, float y);
void native_version_line_place(int *alpha, float *x, float *y);
void native_note_version_line_drawn(void);
uint32_t native_toasts_composited(void);
void native_note_toast_composited(void);
int native_present_fps(void);
void native_set_present_fps(int fps);
int native_background_mode(void);

// ---- the game's environments and the scene side records ----

// PutDispEnv / PutDrawEnv: the display area and the draw clip in VRAM pixels.
void native_note_display_env(int x, int y, int w, int h);
void native_note_draw_env(int x, int y, int w, int h);
int native_clip_rows(void); // 224 while none is stored
// Display x, y, width, height, clip x, y, width, height; zeros while none is recorded.
void native_live_layout(int32_t out[8]);
enum { NATIVE_SHADOW_DECAL_BYTES = 72, NATIVE_AUX_RECORD_BYTES = 160, NATIVE_AUX_MAX = 8 };
enum { NATIVE_AUX_POINTS = 16 };
// One auxiliary record: a portal the terrain conformed to this frame, its screen-space
// inverse-depth plane (1 / view depth = a sx + b sy + c over PSX screen pixels) and its projected
// outline of n points. The value stored beside the records is the portal plane margin.
struct NativeAuxPortal {
    double a, b, c;
    float x[NATIVE_AUX_POINTS], y[NATIVE_AUX_POINTS];
    int32_t n;
    uint32_t pad;
};
static_assert(sizeof(NativeAuxPortal) == NATIVE_AUX_RECORD_BYTES, "auxiliary record size");
void native_set_shadow_decal_params(const void *block); // null marks it invalid
const uint8_t *native_shadow_decal_params(void);        // null while invalid
void native_set_aux_records(const void *records, int count, float value);
const uint8_t *native_aux_records(int *count, float *value);

// ---- overlay vertex lists (16-byte Native2dVertex) ----

enum {
    NATIVE_STATS_TRIS_MAX = 16384,
    NATIVE_MOD_TRIS_MAX = 16384,
    NATIVE_VERSION_TRIS_MAX = 16384,
    NATIVE_MENU_TRIS_MAX = 65536,
    NATIVE_TOAST_TRIS_MAX = 24576,
    NATIVE_TOAST_GLYPHS_MAX = 8,
};
void native_set_stats_overlay_tris(const Native2dVertex *v, int count);
void native_set_mod_overlay_tris(const Native2dVertex *v, int count);
void native_set_version_tris(const Native2dVertex *v, int count, float w, float h);
void native_set_menu_tris(const Native2dVertex *v, int count);
// Under the OSD mutex; glyphs: pairs of 64-bit words.
void native_set_toast_tris(const Native2dVertex *v, int count, const uint64_t (*glyphs)[2],
                           int glyph_count);
const Native2dVertex *native_stats_overlay_tris(int *count);
const Native2dVertex *native_mod_overlay_tris(int *count);
const Native2dVertex *native_version_tris(int *count, float *w, float *h);
const Native2dVertex *native_menu_tris(int *count);
// Copies up to max toast vertices and the glyph entries under the OSD mutex; the count copied.
int native_copy_toast_tris(Native2dVertex *out, int max, uint64_t (*glyphs)[2], int *glyph_count);
void native_osd_slot_size(float *w, float *h);
void native_set_osd_slot_px(uint64_t packed); // slot width | height << 32 in pixels

// ---- projection helpers ----

void native_set_projection(double h, double aspect_factor);
float native_widen_factor(void);
float native_widen_x_range(float *x0, float *x1);
double native_projection_scale(double h, double aspect_factor);
int native_effective_fov(float *vertical_deg, float *horizontal_deg);
double native_hfov_for_projection(double h, double aspect_factor);

// ---- host hooks ----

typedef void (*NativeSceneHook)(CPUState *cpu);
void native_set_present_hook(NativeSceneHook fn);
NativeSceneHook native_get_present_hook(void);
typedef void (*NativeFrameEndHook)(void);
void native_set_frame_end_hook(NativeFrameEndHook fn);
NativeFrameEndHook native_get_frame_end_hook(void);

// ---- bring-up (native_bringup.cpp) ----

// The settings bring-up takes from the options (quietly): SSAA, vertex precision, raster
// quantize, dither, terrain visibility.
void native_settings_init_from_options(const NativeOptions *o);
// Texture mapping and notex, applied and requested.
void native_settings_init_mapping(int affine, int notex);
void native_settings_init_aspect(float aspect);
void native_settings_set_background(int on);
void native_settings_set_texpack_dir(const char *dir);
const char *native_settings_texpack_dir(void);

// Back to the defaults (tests).
void native_settings_reset_for_tests(void);
