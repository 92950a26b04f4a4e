// core/native/native_settings.cpp: the native renderer's accessors and settings, the game's
// display and draw environments, the scene side records, the overlays' vertex lists, the
// projection helpers and the two host hooks.
#include "core/native/native_settings.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/native/native_frame.h"
#include "core/native/native_helpers.h"
#include "core/native/native_occlusion.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "core/native/native_ui_services.h"
#include "core/native/native_window_fit.h"
#include <SDL.h>
#include <cmath>
#include <cstring>
#include <mutex>

// Keeps renderer configuration in two file-static structs: s_set for single-word settings,
// recorded environments and hooks, s_lists for copied overlay vertices. Setters normalise their
// input and store it, and some also push it on to the layout, occlusion or device code; getters
// read the stored value back or derive one from it and g_native. Settings whose default is not
// zero depend on defaults() having run, so the functions that touch them call it first. The angle
// helpers combine the noted clip height, the projection and the field-of-view override with the
// layout's widen factor. Only the toast list is guarded by a lock.
static const char TAG[] = "native";


struct NativeSettings { // single words: setters and getters on any thread, no lock
    // perf_last_nonzero remembers the last level above 0, so that switching the stats off and on
    // again returns to the same level.
    int perf_stats, perf_last_nonzero, perf_position;
    // Zero or less in either one means unset; native_get_stats_box then substitutes its own
    // default size.
    float stats_box_w, stats_box_h;
    int version_osd;
    int fps_in_record; // -1 unset
    // Fixed width over height, or 0 for automatic, which follows the window.
    float aspect;
    int ssaa, vertex_integer, raster_quantize, dither, terrain_frustum, snap_exempt;
    // fov is the vertical angle in degrees and fov_tan the tangent of its half. Both are 0 when
    // there is no override, and native_set_fov changes them together.
    float fov, fov_tan;
    int background;
    int path_isolation;
    uint32_t version_lines, toasts;
    int version_alpha;
    float version_x, version_y;
    int present_fps;
    const char *texpack_dir;
    // Each is x, y, width, height in VRAM pixels, as last noted by the game. native_live_layout
    // copies them out in this order.
    int32_t disp[4], clip[4];
    // Set once the game's environments have been compared with the profile, whether or not they
    // agreed, so the comparison runs once.
    int env_warned;
    uint8_t shadow_decal[NATIVE_SHADOW_DECAL_BYTES];
    int shadow_decal_valid;
    uint8_t aux[NATIVE_AUX_MAX * NATIVE_AUX_RECORD_BYTES];
    int aux_count;
    float aux_value;
    // Zero in either means no projection has been noted; native_effective_fov then falls back to
    // 341 and 0.625.
    double proj_h, proj_aspect;
    // Width in the low 32 bits, height in the high 32 bits, both in pixels; 0 in either half means
    // no size is known.
    uint64_t osd_slot_px;
    NativeSceneHook present_hook;
    NativeFrameEndHook frame_end_hook;
    int initialised;
};
static NativeSettings s_set;

// Overlay vertex lists: static arrays, each with its count.
struct NativeLists {
    Native2dVertex stats[NATIVE_STATS_TRIS_MAX], mods[NATIVE_MOD_TRIS_MAX];
    Native2dVertex version[NATIVE_VERSION_TRIS_MAX], menu[NATIVE_MENU_TRIS_MAX];
    Native2dVertex toast[NATIVE_TOAST_TRIS_MAX]; // toast fields under s_osd_lock
    uint64_t toast_glyphs[NATIVE_TOAST_GLYPHS_MAX][2];
    int stats_n, mods_n, version_n, menu_n, toast_n, toast_glyph_n;
    float version_w, version_h;
};
static NativeLists s_lists;

// Fills in the defaults that are not zero, on the first call only. A setter has to call it before
// storing: otherwise a later getter would run it for the first time and overwrite the stored
// value, for example putting ssaa back to 1.
static void defaults(void)
{
    if (s_set.initialised) return;
    s_set.initialised = 1;
    s_set.perf_stats = s_set.perf_last_nonzero = 1;
    s_set.version_osd = 1;
    s_set.fps_in_record = -1;
    s_set.ssaa = 1;
}

// ---- state and device facts ----

int native_is_active(void)
{
    return g_native.active;
}
int native_owns_display(void)
{
    return g_native.active && g_native.owns_display;
}
// Null while the renderer is inactive, even if g_native still holds a window, so callers can use
// the result as their test for both.
SDL_Window *native_window(void)
{
    return g_native.active ? g_native.window : nullptr;
}
int native_is_fullscreen(void)
{
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so this mask
    // recognises the borderless mode that the toggle sets as well as exclusive fullscreen.
    return g_native.active && g_native.window &&
           (SDL_GetWindowFlags(g_native.window) & SDL_WINDOW_FULLSCREEN) != 0;
}

void native_toggle_fullscreen(void)
{
    if (!g_native.active || !g_native.window) return;
    // The target state is read before SDL is asked to change the window; the log line and the
    // toast report this value, not a fresh query.
    const int to_full = !native_is_fullscreen();
    native_note_fullscreen_toggle();
    // SDL2: borderless desktop fullscreen is its own flag.
    SDL_SetWindowFullscreen(g_native.window, to_full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    const char *state = to_full ? "on (borderless desktop)" : "off";
    tindrel_logf(TD_LOG_INFO, TAG, "fullscreen %s", state);
    native_ui_services()->toast_post("host", "menu.display", 0, "DISPLAY: %s",
                                     to_full ? "FULLSCREEN" : "WINDOWED");
}

uint64_t native_acquire_skips(void)
{
    return g_native.dev ? rhi_acquire_skips(g_native.dev) : 0;
}
uint32_t native_acquire_timeouts(void)
{
    return g_native.dev ? rhi_acquire_timeouts(g_native.dev) : 0;
}
uint32_t native_swapchain_image_count(void)
{
    return g_native.dev ? rhi_swapchain_image_count(g_native.dev) : 0;
}
uint64_t native_fence_skips(void)
{
    return g_native.dev ? rhi_fence_skips(g_native.dev) : 0;
}
const char *native_gpu_name(void)
{
    return g_native.dev ? rhi_device_name(g_native.dev) : "unknown";
}
const char *native_gpu_driver_version(void)
{
    return g_native.dev ? rhi_driver_version(g_native.dev) : "unknown";
}
const char *native_present_mode_name(void)
{
    return g_native.dev ? rhi_present_mode_name(g_native.dev) : "none";
}
// Falls back to 4:3 until both window sizes are positive, which also keeps the division away from
// zero.
float native_window_aspect(void)
{
    if (g_native.window_w <= 0 || g_native.window_h <= 0) return 4.0f / 3.0f;
    return (float)g_native.window_w / (float)g_native.window_h;
}
float native_window_height(void)
{
    return g_native.window_h > 0 ? (float)g_native.window_h : 0.0f;
}
int native_occlusion_available(void)
{
    return g_native.active && g_native.pipe_terrain_key && g_native.key_vb;
}
// The cache draws what the scene would otherwise draw itself: every switch that changes or
// probes what the scene draws keeps it off, and so does a CPU device unless forced (its
// passes cost more there than the scene's own triangles).
int native_terrain_cache_allowed(void)
{
    if (!g_native.active || !native_tercache()->tercache_enabled()) return 0;
    if (native_scene_delay() != 0 || native_tag_split_enabled() || native_tag_tint_enabled())
        return 0;
    // The sbox settings are read lazily, so they must be configured before armed can be trusted to
    // reflect them.
    if (!native_sbox()->configured) native_sbox_configure();
    if (native_sbox()->armed || !rhi_has_shader_float64(g_native.dev)) return 0;
    // The force switch overrides only the software-device test; the conditions above still keep
    // the cache off.
    return env_switch_on(ENV_TERRAIN_CACHE_FORCE) || !rhi_is_software_device(g_native.dev);
}
void native_headless_tercache_tick(void)
{
    if (g_native.headless && native_terrain_cache_allowed())
        native_tercache()->tercache_level_arenas();
}
void native_set_path_isolation(int on)
{
    s_set.path_isolation = on != 0;
}
int native_path_isolation(void)
{
    return s_set.path_isolation;
}

// ---- settings ----

void native_set_fps_in_record(int v)
{
    defaults();
    // Three states: a negative value means unset (-1), 0 is off and anything else becomes 1, so -7
    // gives -1 and 5 gives 1.
    s_set.fps_in_record = v < 0 ? -1 : v != 0;
    native_fps_in_record_forget();
}
int native_fps_in_record_setting(void)
{
    defaults();
    return s_set.fps_in_record;
}

// Clamps to 0..2. Only a level above 0 updates the remembered one: after 2 and then 0,
// native_toggle_perf_stats(1) brings back 2.
void native_set_perf_stats(int n)
{
    defaults();
    if (n < 0) n = 0;
    if (n > 2) n = 2;
    s_set.perf_stats = n;
    if (n) s_set.perf_last_nonzero = n;
}
int native_get_perf_stats(void)
{
    defaults();
    return s_set.perf_stats;
}
int native_perf_stats_on(void)
{
    return native_get_perf_stats() != 0;
}
void native_toggle_perf_stats(int on)
{
    defaults();
    // Switching off leaves perf_last_nonzero alone, since that is the level the next switch-on
    // restores.
    if (!on) {
        s_set.perf_stats = 0;
        return;
    }
    int n = s_set.perf_last_nonzero;
    if (n > 2) n = 2;
    s_set.perf_stats = n < 0 ? 0 : n;
}
void native_set_perf_position(int n)
{
    // A position outside 0..5 is ignored, not clamped, so the previous one stays in force.
    if (n < 0 || n > 5) return;
    s_set.perf_position = n;
}
int native_get_perf_position(void)
{
    return s_set.perf_position;
}
void native_set_stats_box(float w, float h)
{
    // Written as negated comparisons so that NaN is refused along with zero and negative sizes. A
    // refused call changes neither field.
    if (!(w > 0) || !(h > 0)) return;
    s_set.stats_box_w = w;
    s_set.stats_box_h = h;
}
void native_get_stats_box(float *w, float *h)
{
    // Width and height count only as a pair: unless both are positive, both defaults are returned.
    const int set = s_set.stats_box_w > 0 && s_set.stats_box_h > 0;
    if (w) *w = set ? s_set.stats_box_w : 0.3f;
    if (h) *h = set ? s_set.stats_box_h : 0.05f;
}

void native_set_fov(float degrees)
{
    float x = degrees;
    if (!(x > 0)) x = 0;
    else if (x < 1) x = 1;
    else if (x > 179) x = 179;
    // Compared after clamping, so a repeated value does not start another occlusion hold.
    if (x == s_set.fov) return;
    s_set.fov = x;
    s_set.fov_tan = x > 0 ? (float)tan(x * 0.5 * M_PI / 180.0) : 0.0f;
    // Reached only on a real change of angle, because culling results gathered under the old
    // projection need not match the new one.
    native_occl_hold(2);
}
float native_get_fov(void)
{
    return s_set.fov;
}
float native_fov_override_tan(void)
{
    return s_set.fov_tan;
}

// A positive value fixes the aspect; zero, negative or NaN selects automatic. The value is stored
// before the window fit is requested and is then passed to the layout, so the stored copy and the
// layout's agree when the call returns.
void native_set_aspect(float value)
{
    if (value > 0) {
        s_set.aspect = value;
        // The settings menu calls this on the simulation thread: the next frame's set-up sizes
        // the window to the aspect and the window's thread makes the size (not in fullscreen).
        if (native_window()) native_window_fit_follow();
    } else {
        s_set.aspect = 0;
    }
    native_layout_set_aspect(s_set.aspect);
    tindrel_logf(TD_LOG_INFO, TAG, "aspect -> %.4f (%s)", s_set.aspect,
                 s_set.aspect > 0 ? "Hor+ widen (fixed)" : "AUTO (follow window)");
}
float native_get_aspect(void)
{
    return s_set.aspect;
}

void native_set_ssaa(int n)
{
    defaults();
    // Held to 1..4: 0 and negative values mean no supersampling, and 9 becomes 4.
    s_set.ssaa = n <= 0 ? 1 : n > 4 ? 4 : n;
    tindrel_logf(TD_LOG_INFO, TAG, "ssaa -> %dx (effective factor capped to GPU max next present)",
                 s_set.ssaa);
}
int native_get_ssaa(void)
{
    defaults();
    return s_set.ssaa;
}
void native_set_vsync(int on)
{
    if (g_native.dev) rhi_set_vsync(g_native.dev, on != 0);
    tindrel_logf(TD_LOG_INFO, TAG, "vsync -> %s", on ? "ON (FIFO)" : "OFF (immediate/mailbox)");
}
// Returns -1 when there is no device, which callers must tell apart from 0, off.
int native_get_vsync(void)
{
    return g_native.dev ? rhi_get_vsync(g_native.dev) : -1;
}
void native_set_vertex_precision(int integer)
{
    s_set.vertex_integer = integer != 0;
    tindrel_logf(TD_LOG_INFO, TAG, "vertex-precision -> %s",
                 integer ? "integer (PSX wobble)" : "subpixel (smooth)");
}
int native_get_vertex_precision(void)
{
    return s_set.vertex_integer;
}
int native_vertex_precision_integer(void)
{
    return s_set.vertex_integer;
}
void native_scene_set_snap_exempt(int on)
{
    s_set.snap_exempt = on != 0;
}
int native_snap_exempt(void)
{
    return s_set.snap_exempt;
}
// Zero or less switches the grid off. The factor multiplies a 512x240 picture, so 2 gives a
// 1024x480 grid with 448 visible lines.
void native_set_raster_quantize(int n)
{
    s_set.raster_quantize = n > 0 ? n : 0;
    if (n <= 0)
        tindrel_logf(TD_LOG_INFO, TAG, "raster-quantize -> off");
    else
        tindrel_logf(TD_LOG_INFO, TAG, "raster-quantize -> %dx (%dx%d grid, %d visible lines)", n,
                     512 * n, 240 * n, 224 * n);
}
int native_get_raster_quantize(void)
{
    return s_set.raster_quantize;
}
void native_set_dither(int on)
{
    s_set.dither = on != 0;
    tindrel_logf(TD_LOG_INFO, TAG, "dither -> %s", on ? "on (PS1 15-bit colour + 4x4 dither)" : "off");
}
int native_get_dither(void)
{
    return s_set.dither;
}
void native_set_terrain_visibility(int frustum)
{
    s_set.terrain_frustum = frustum != 0;
    tindrel_logf(TD_LOG_INFO, TAG, "terrain-visibility -> %s",
                 frustum ? "frustum (every sector inside the displayed frame)"
                         : "game (the game's visibility verdict)");
}
int native_get_terrain_visibility(void)
{
    return s_set.terrain_frustum;
}
// Records a request with the layout code. The getter reads the applied mode, a separate value, so
// do not rely on reading back what was just set.
void native_set_texture_mapping(int affine)
{
    native_set_desired_texture_mapping(affine != 0);
}
int native_get_texture_mapping(void)
{
    return native_applied_texture_mapping();
}
// Returns the requested state as 0 or 1, not the applied one that native_get_notex reports.
int native_set_notex(int on)
{
    native_set_desired_notex(on != 0);
    return on != 0;
}
int native_get_notex(void)
{
    return native_applied_notex();
}
void native_set_version_osd(int on)
{
    defaults();
    s_set.version_osd = on != 0;
}
int native_get_version_osd(void)
{
    defaults();
    return s_set.version_osd;
}
// The user's switch counts only in a shared release build. A shared build without a release tag
// shows the line regardless, and a build that is not shared does not show it.
// native_version_osd_policy words the same decisions in the same order, so change both together.
int native_version_osd_shown(void)
{
    if (!tindrel_build_is_shared()) return 0;
    return tindrel_build_is_release() ? native_get_version_osd() : 1;
}
const char *native_version_osd_policy(void)
{
    if (!tindrel_build_is_shared()) return "not a shared-recomp build, no line";
    if (!tindrel_build_is_release()) return "untagged shared build, whole session, not suppressible";
    return native_get_version_osd() ? "release build, brief"
                                    : "release build, suppressed by --version-osd off";
}
uint32_t native_version_lines_drawn(void)
{
    return s_set.version_lines;
}
void native_set_version_line_place(int alpha, float x, float y)
{
    s_set.version_alpha = alpha;
    s_set.version_x = x;
    s_set.version_y = y;
}
void native_version_line_place(int *alpha, float *x, float *y)
{
    *alpha = s_set.version_alpha;
    *x = s_set.version_x;
    *y = s_set.version_y;
}
void native_note_version_line_drawn(void)
{
    s_set.version_lines++;
}
uint32_t native_toasts_composited(void)
{
    return s_set.toasts;
}
void native_note_toast_composited(void)
{
    s_set.toasts++;
}
int native_present_fps(void)
{
    return s_set.present_fps;
}
void native_set_present_fps(int fps)
{
    s_set.present_fps = fps;
}
int native_background_mode(void)
{
    return s_set.background;
}

// ---- environments and side records ----

void native_note_display_env(int x, int y, int w, int h)
{
    // Compared before the new values are stored, and by size only: a move of the origin alone, as
    // when a game flips between two buffers, writes no log line.
    if (g_native.active && (w != s_set.disp[2] || h != s_set.disp[3]))
        tindrel_logf(TD_LOG_INFO, TAG, "disp %dx%d @ (%d,%d) [VRAM px]", w, h, x, y);
    s_set.disp[0] = x;
    s_set.disp[1] = y;
    s_set.disp[2] = w;
    s_set.disp[3] = h;
}

// Records the draw clip. It reads the display size last noted, so the display environment should
// be noted first for the log line and the profile check to describe the same mode.
void native_note_draw_env(int x, int y, int w, int h)
{
    if (g_native.active) {
        // The band is half of the rows the display has beyond the clip: 240 display rows and a
        // 224-row clip give (240 - 224) / 2 = 8 per side. With no display height noted it is
        // reported as 0.
        if (w != s_set.clip[2] || h != s_set.clip[3])
            tindrel_logf(TD_LOG_INFO, TAG, "draw clip %dx%d @ (%d,%d) [VRAM px] (overscan band=%d/side)",
                         w, h, x, y, s_set.disp[3] ? (s_set.disp[3] - h) / 2 : 0);
        // Waits for the first non-empty clip while the renderer is active, then uses up the one
        // comparison even when the sizes agree.
        if (!s_set.env_warned && w > 0 && h > 0) {
            s_set.env_warned = 1;
            const GameProfile &p = game_profile();
            const int game_w = (int)p.screen_w, game_h = (int)p.screen_h;
            const int game_rows = (int)p.clip_rows;
            if (h != game_rows || s_set.disp[2] != game_w || s_set.disp[3] != game_h)
                tindrel_logf(TD_LOG_WARN, TAG,
                             "display env %dx%d disp / %d clip rows disagrees with the game layout "
                             "%dx%d disp / %d clip rows; the default window was sized from the "
                             "layout and may letterbox",
                             s_set.disp[2], s_set.disp[3], h, game_w, game_h, game_rows);
        }
    }
    s_set.clip[0] = x;
    s_set.clip[1] = y;
    s_set.clip[2] = w;
    s_set.clip[3] = h;
}
// Gives 224 until a clip with a positive height has been noted, so callers get a usable row count
// from the start.
int native_clip_rows(void)
{
    return s_set.clip[3] > 0 ? s_set.clip[3] : 224;
}
// Entries 0 to 3 are the display rectangle and 4 to 7 the clip, each as x, y, width, height; all
// are zero before the game sets them.
void native_live_layout(int32_t out[8])
{
    memcpy(out, s_set.disp, sizeof s_set.disp);
    memcpy(out + 4, s_set.clip, sizeof s_set.clip);
}
// A block must have NATIVE_SHADOW_DECAL_BYTES readable bytes. Null withdraws the parameters: the
// old bytes stay in the buffer, but the getter returns null.
void native_set_shadow_decal_params(const void *block)
{
    if (block) memcpy(s_set.shadow_decal, block, sizeof s_set.shadow_decal);
    s_set.shadow_decal_valid = block != nullptr;
}
const uint8_t *native_shadow_decal_params(void)
{
    return s_set.shadow_decal_valid ? s_set.shadow_decal : nullptr;
}
void native_set_aux_records(const void *records, int count, float value)
{
    // Negative counts become 0 and large ones are cut to NATIVE_AUX_MAX, so the copy cannot run
    // past the static array.
    const int n = count <= 0 ? 0 : count > NATIVE_AUX_MAX ? NATIVE_AUX_MAX : count;
    if (n && records) memcpy(s_set.aux, records, (size_t)n * NATIVE_AUX_RECORD_BYTES);
    // Null records give a count of 0 whatever count says, while the value is stored either way.
    s_set.aux_count = records ? n : 0;
    s_set.aux_value = value;
}
// The pointer is to the static array and is never null, so callers must go by the count. The next
// native_set_aux_records overwrites the contents in place.
const uint8_t *native_aux_records(int *count, float *value)
{
    if (count) *count = s_set.aux_count;
    if (value) *value = s_set.aux_value;
    return s_set.aux;
}

// ---- overlay vertex lists ----

static int copy_list(Native2dVertex *dst, int cap, const Native2dVertex *src, int count)
{
    if (count <= 0) return 0;
    const int n = count > cap ? cap : count;
    if (src) memcpy(dst, src, (size_t)n * sizeof *dst);
    return n;
}
void native_set_stats_overlay_tris(const Native2dVertex *v, int count)
{
    s_lists.stats_n = copy_list(s_lists.stats, NATIVE_STATS_TRIS_MAX, v, count);
}
void native_set_mod_overlay_tris(const Native2dVertex *v, int count)
{
    s_lists.mods_n = copy_list(s_lists.mods, NATIVE_MOD_TRIS_MAX, v, count);
}
void native_set_version_tris(const Native2dVertex *v, int count, float w, float h)
{
    s_lists.version_n = copy_list(s_lists.version, NATIVE_VERSION_TRIS_MAX, v, count);
    // The size changes only when both parts are positive, so clearing the list with zeros keeps
    // the last known size.
    if (w > 0 && h > 0) {
        s_lists.version_w = w;
        s_lists.version_h = h;
    }
}
void native_set_menu_tris(const Native2dVertex *v, int count)
{
    s_lists.menu_n = copy_list(s_lists.menu, NATIVE_MENU_TRIS_MAX, v, count);
}
// A constant-initialised mutex: the simulation thread's first publish and the rendering
// thread's first read cannot each make one.
static std::mutex s_osd_lock;
void native_set_toast_tris(const Native2dVertex *v, int count, const uint64_t (*glyphs)[2],
                           int glyph_count)
{
    // Vertices and glyphs are replaced under one hold of the lock, so native_copy_toast_tris
    // cannot pair new vertices with an old glyph list.
    std::lock_guard<std::mutex> hold(s_osd_lock);
    s_lists.toast_n = copy_list(s_lists.toast, NATIVE_TOAST_TRIS_MAX, v, count);
    int g = glyph_count <= 0 || !glyphs ? 0 : glyph_count;
    if (g > NATIVE_TOAST_GLYPHS_MAX) g = NATIVE_TOAST_GLYPHS_MAX;
    if (g) memcpy(s_lists.toast_glyphs, glyphs, (size_t)g * sizeof s_lists.toast_glyphs[0]);
    s_lists.toast_glyph_n = g;
}
// This and the getters for the mod, version and menu lists return the live array without a copy or
// lock. The next set call rewrites it, so use the count and pointer together, before then. The
// count pointer must not be null.
const Native2dVertex *native_stats_overlay_tris(int *count)
{
    *count = s_lists.stats_n;
    return s_lists.stats;
}
const Native2dVertex *native_mod_overlay_tris(int *count)
{
    *count = s_lists.mods_n;
    return s_lists.mods;
}
const Native2dVertex *native_version_tris(int *count, float *w, float *h)
{
    *count = s_lists.version_n;
    if (w) *w = s_lists.version_w;
    if (h) *h = s_lists.version_h;
    return s_lists.version;
}
const Native2dVertex *native_menu_tris(int *count)
{
    *count = s_lists.menu_n;
    return s_lists.menu;
}
// Copies the toast out under the lock instead of exposing the array. max limits the vertices only:
// glyphs, when given, needs room for NATIVE_TOAST_GLYPHS_MAX pairs. Returns the number of vertices
// copied, 0 when max is 0 or negative.
int native_copy_toast_tris(Native2dVertex *out, int max, uint64_t (*glyphs)[2], int *glyph_count)
{
    std::lock_guard<std::mutex> hold(s_osd_lock);
    const int n = s_lists.toast_n < max ? s_lists.toast_n : max;
    if (n > 0) memcpy(out, s_lists.toast, (size_t)n * sizeof *out);
    if (glyphs) memcpy(glyphs, s_lists.toast_glyphs, (size_t)s_lists.toast_glyph_n * sizeof *glyphs);
    if (glyph_count) *glyph_count = s_lists.toast_glyph_n;
    return n > 0 ? n : 0;
}
// Both results are fractions of the window height, the width too. A 540x72 slot in a
// 720-pixel-high window gives 540 / 720 = 0.75 and 72 / 720 = 0.1. Without a slot size or a window
// height, fixed fractions are used.
void native_osd_slot_size(float *w, float *h)
{
    const uint32_t sw = (uint32_t)s_set.osd_slot_px, sh = (uint32_t)(s_set.osd_slot_px >> 32);
    const float H = native_window_height();
    const int grid = sw && sh && H > 0;
    if (w) *w = grid ? sw / H : 0.62f;
    if (h) *h = grid ? sh / H : 0.075f;
}
void native_set_osd_slot_px(uint64_t packed)
{
    s_set.osd_slot_px = packed;
}

// ---- projection helpers ----

void native_set_projection(double h, double aspect_factor)
{
    s_set.proj_h = h;
    s_set.proj_aspect = aspect_factor;
}

// How much wider than 4:3 the picture is, never below 1. The layout's factor wins when above 1.
// With a window and no widening there, the answer is 1; only without a window does the fixed
// aspect decide, so 16:9 gives (16/9) / (4/3) = 1.333.
float native_widen_factor(void)
{
    NativeDrawLayout lay;
    native_draw_layout(&lay);
    if (lay.wf > 1) return lay.wf;
    if (g_native.window) return 1.0f;
    if (s_set.aspect > 0) return fmaxf(1.0f, s_set.aspect / (4.0f / 3.0f));
    return 1.0f;
}
float native_widen_x_range(float *x0, float *x1)
{
    const float f = native_widen_factor();
    // Widens the 512-unit picture evenly about its centre at 256: a factor of 1.333 turns 0..512
    // into about -85..597.
    if (x0) *x0 = 256 - 256 * f;
    if (x1) *x1 = 256 + 256 * f;
    return f;
}
// Half the clip height, the vertical extent from the picture's centre; 112 is half of the default
// 224 rows.
static double half_clip_rows(void)
{
    return s_set.clip[3] > 0 ? s_set.clip[3] / 2.0 : 112.0;
}
// The factor for h that makes the vertical angle equal the override; 1 when there is none or the
// input is not positive. The half-angle tangent is half_rows / (h * aspect_factor), so dividing
// that by the wanted tangent gives the scale. At 90 degrees with h 341, factor 0.625 and 224 rows:
// 112 / 213.125 / 1 = 0.526.
double native_projection_scale(double h, double aspect_factor)
{
    if (s_set.fov_tan == 0 || !(h > 0) || !(aspect_factor > 0)) return 1.0;
    return half_clip_rows() / (h * aspect_factor) / (double)s_set.fov_tan;
}
// The widen factor of the horizontal angle: the layout's when above 1, else the fixed aspect's.
static double widen_for_fov(void)
{
    NativeDrawLayout lay;
    native_draw_layout(&lay);
    if (lay.wf > 1) return lay.wf;
    if (!g_native.window && s_set.aspect / (4.0 / 3.0) > 1) return s_set.aspect / (4.0 / 3.0);
    return 1.0;
}
// Reports the angles in force, in degrees; either pointer may be null. Without an override or a
// noted projection, and with no widening, 2 * atan(112 / 213.125) gives about 55.4 vertical and 2
// * atan(256 / 341) about 73.8 horizontal.
int native_effective_fov(float *vertical_deg, float *horizontal_deg)
{
    const double hc = half_clip_rows();
    double H = s_set.proj_h != 0 ? s_set.proj_h : 341.0;
    const double c = H * (s_set.proj_aspect != 0 ? s_set.proj_aspect : 0.625);
    double v;
    if (s_set.fov > 0) {
        v = s_set.fov;
        // The same scale as native_projection_scale, applied to the distance so that the
        // horizontal angle follows the vertical override. At 90 degrees 341 becomes about 179.2,
        // and the unwidened horizontal angle about 110.
        H *= hc / c / (double)s_set.fov_tan;
    } else {
        v = 2 * atan(hc / c) * 180.0 / M_PI;
    }
    if (vertical_deg) *vertical_deg = (float)v;
    if (horizontal_deg) *horizontal_deg = (float)(2 * atan(256 * widen_for_fov() / H) * 180.0 / M_PI);
    return 1;
}
// The horizontal angle for a given projection instead of the noted one, with override and widening
// applied. Returns 0 when h is not positive.
double native_hfov_for_projection(double h, double aspect_factor)
{
    if (!(h > 0)) return 0;
    const double H = h * native_projection_scale(h, aspect_factor);
    return 2 * atan(256 * widen_for_fov() / H) * 180.0 / M_PI;
}

// ---- host hooks ----

void native_set_present_hook(NativeSceneHook fn)
{
    s_set.present_hook = fn;
}
NativeSceneHook native_get_present_hook(void)
{
    return s_set.present_hook;
}
void native_set_frame_end_hook(NativeFrameEndHook fn)
{
    s_set.frame_end_hook = fn;
}
NativeFrameEndHook native_get_frame_end_hook(void)
{
    return s_set.frame_end_hook;
}

// ---- bring-up ----

void native_settings_init_from_options(const NativeOptions *o)
{
    // Runs first so that a later lazy call cannot replace the options stored below with defaults.
    defaults();
    s_set.ssaa = o->ssaa < 1 ? 1 : o->ssaa;
    s_set.vertex_integer = o->vertex_precision == 1;
    // A negative option means not specified: the grid then follows the vertex precision, 1 with
    // integer vertices and 0 with subpixel ones.
    s_set.raster_quantize = o->raster_quantize >= 0 ? o->raster_quantize : s_set.vertex_integer;
    s_set.dither = o->dither != 0;
    s_set.terrain_frustum = o->terrain_visibility != 0;
}
void native_settings_init_mapping(int affine, int notex)
{
    native_layout_init_modes(affine, notex);
}
// Stores the starting aspect only. Unlike native_set_aspect it does not inform the layout, fit the
// window or log.
void native_settings_init_aspect(float aspect)
{
    s_set.aspect = aspect > 0 ? aspect : 0;
}
void native_settings_set_background(int on)
{
    s_set.background = on != 0;
}
void native_settings_set_texpack_dir(const char *dir)
{
    // Keeps the pointer, not a copy, so the string must outlive its use through
    // native_settings_texpack_dir.
    s_set.texpack_dir = dir;
}
const char *native_settings_texpack_dir(void)
{
    return s_set.texpack_dir;
}

void native_settings_reset_for_tests(void)
{
    // Also clears initialised, so the next call that needs defaults() applies them afresh, and
    // removes both hooks. State held by the layout code is not touched here.
    memset(&s_set, 0, sizeof s_set);
    // The lock is needed because the toast fields are part of s_lists.
    std::lock_guard<std::mutex> hold(s_osd_lock);
    memset(&s_lists, 0, sizeof s_lists);
}
