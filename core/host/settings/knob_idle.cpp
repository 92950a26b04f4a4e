// core/host/settings/knob_idle.cpp: the settings rows' idle services, in force for every entry
// the program leaves unregistered (the program registers the native renderer and its display
// policies; the terrain cache and rewind are not in it). These answer as those services
// do while nothing runs (renderer inactive, no device, no terrain cache) and store the settings
// with the renderer's own clamps and log lines, so the rows keep a value to show and save.
// The frame loop's values and the overlays answer "absent" (0, no-ops) until registered.
#include "core/host/settings/knob_internal.h"
#include "core/host/base/log.h"
#include <cstring>

// Lets a settings row's get and set keep working while no real service is registered. A paired
// getter and setter share one field of s_idle: the setter brings its argument into range, stores
// it and often logs it, and the getter hands it back. Entries with nothing to remember share a few
// constant functions. The IDLE table connects these functions to KnobServices, and
// knob_idle_services hands that table out. Zeroed state is the start state, so a field whose
// neutral value is 1 has its stored 0 turned into 1 on reading. The state has no lock.
static const char TAG_NATIVE[] = "native";
static const char TAG_NOLOD[] = "nolod";

// Menu thread (the rows' setters), like the services they stand in for.
struct IdleState {
    float aspect;            // 0 = follow the window
    float fov;               // 0 = the game's projection
    int ssaa;                // 0 reads as 1
    int perf_stats, perf_last_nonzero, perf_position;
    int version_osd, vertex_precision, raster_quantize, terrain_visibility;
    int notex, dither, texture_mapping, fps_in_record;
    int lod_extended;        // g_nolod_extended
    float fog_scale;         // g_nolod_fog_scale; 0 reads as 1 (original detail)
    // Set to 1 by both fog setters and cleared only by knob_idle_reset. While it is 1,
    // nolod_toggle leaves the fog scale alone unless its caller passes a positive one.
    int fog_by_hand;
    int rewind_logged;
};
static IdleState s_idle;

// Zero has to stay a valid start value for each field, because this is the only initialisation
// besides static storage. The reset also clears fog_by_hand, so the level-of-detail toggle moves
// the fog again, and rewind_logged, so the rewind warning can appear once more.
void knob_idle_reset(void) { memset(&s_idle, 0, sizeof s_idle); }

// ---- absent services ----
static void no_request(void) {}
// Shared by many entries of IDLE, so changing its result changes them all. For freecam_toggle and
// camlock_toggle, 0 means the camera is not engaged, which the row setters report as a refusal
// when asked to switch on.
static int zero(void) { return 0; }
static void ignore_int(int) {}
static double unit_scale(void) { return 1.0; }
static double ignore_scale(double s) { return s; }
static float unit_sensitivity(void) { return 1.0f; }
static void ignore_float(float) {}

// ---- the native renderer's stand-in ----
static int native_is_active(void) { return 0; }
static int native_is_fullscreen(void) { return 0; }

static float native_get_aspect(void) { return s_idle.aspect; }
static void native_set_aspect(float ratio)
{
    // Zero, negative and NaN ratios all fail the test and become 0, the automatic setting.
    s_idle.aspect = ratio > 0 ? ratio : 0;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "aspect -> %.4f (%s)", s_idle.aspect,
                 s_idle.aspect > 0 ? "fixed" : "auto");
}

static float native_get_fov(void) { return s_idle.fov; }
static void native_set_fov(float deg)
{
    // Zero and below select the game's projection, and positive angles are held to 1 to 179
    // degrees: -5 gives 0, 0.5 gives 1 and 200 gives 179.
    float v = deg <= 0 ? 0 : deg < 1 ? 1 : deg > 179 ? 179 : deg;
    // The comparison uses the clamped value, so 200 followed by 300 is no change (both are 179)
    // and logs only once.
    if (v == s_idle.fov) return;
    s_idle.fov = v;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "fov -> %.2f%s", v, v == 0 ? " (the game's projection)" : "");
}

static int native_get_ssaa(void) { return s_idle.ssaa < 1 ? 1 : s_idle.ssaa; }
static void native_set_ssaa(int factor)
{
    s_idle.ssaa = factor < 1 ? 1 : factor > 4 ? 4 : factor;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE,
                 "ssaa -> %dx (effective factor capped to GPU max next present)", s_idle.ssaa);
}

// Without a device there is no presentation mode in force.
static int native_get_vsync(void) { return -1; }
// Stores nothing: native_get_vsync keeps answering -1, on which the vsync row shows its own
// row->value, and that is where the choice is kept.
static void native_set_vsync(int on)
{
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "vsync -> %s", on ? "on" : "off");
}

static int native_get_perf_stats(void) { return s_idle.perf_stats; }
static void native_set_perf_stats(int level)
{
    s_idle.perf_stats = level < 0 ? 0 : level > 2 ? 2 : level;
    if (s_idle.perf_stats) s_idle.perf_last_nonzero = s_idle.perf_stats;
}
static int native_get_perf_position(void) { return s_idle.perf_position; }
static void native_set_perf_position(int anchor)
{
    // An anchor outside 0 to 5 is ignored and the old one stays; it is not clamped to the nearest,
    // since the numbers name places and not amounts.
    if (anchor >= 0 && anchor <= 5) s_idle.perf_position = anchor;
}

static int native_get_version_osd(void) { return s_idle.version_osd; }
static void native_set_version_osd(int on) { s_idle.version_osd = on ? 1 : 0; }

static int native_get_vertex_precision(void) { return s_idle.vertex_precision; }
static void native_set_vertex_precision(int integer)
{
    s_idle.vertex_precision = integer ? 1 : 0;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "vertex-precision -> %s",
                 integer ? "integer" : "subpixel");
}

static int native_get_raster_quantize(void) { return s_idle.raster_quantize; }
static void native_set_raster_quantize(int factor)
{
    s_idle.raster_quantize = factor < 0 ? 0 : factor;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "raster-quantize -> %d", s_idle.raster_quantize);
}

static int native_get_terrain_visibility(void) { return s_idle.terrain_visibility; }
static void native_set_terrain_visibility(int frustum)
{
    s_idle.terrain_visibility = frustum ? 1 : 0;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "terrain-visibility -> %s", frustum ? "frustum" : "game");
}

static int native_get_notex(void) { return s_idle.notex; }
static void native_set_notex(int on) { s_idle.notex = on ? 1 : 0; }

static int native_get_dither(void) { return s_idle.dither; }
static void native_set_dither(int on)
{
    s_idle.dither = on ? 1 : 0;
    tindrel_logf(TD_LOG_INFO, TAG_NATIVE, "dither -> %s", on ? "on" : "off");
}

// Without frames to apply it at, a requested mapping is the one in force.
static int native_get_texture_mapping(void) { return s_idle.texture_mapping; }
static void native_set_texture_mapping(int affine) { s_idle.texture_mapping = affine ? 1 : 0; }

static void native_set_fps_in_record(int on) { s_idle.fps_in_record = on ? 1 : 0; }
// Without a renderer there is no projection to measure.
static int native_effective_fov(float *vertical_deg, float *horizontal_deg)
{
    // Either pointer may be null when the caller wants only one angle.
    if (vertical_deg) *vertical_deg = 0;
    if (horizontal_deg) *horizontal_deg = 0;
    return 0;
}

// ---- the level-of-detail module's stand-in (nothing configures it: configured fog 0) ----
static float fog_in_force(void) { return s_idle.fog_scale > 0 ? s_idle.fog_scale : 1.0f; }
static int nolod_extended(void) { return s_idle.lod_extended; }
static float nolod_fog_scale(void) { return fog_in_force(); }
// A scale of 100 counts as no fog. It is the value nolod_set_fog(0) stores and the upper limit of
// nolod_set_fog_scale, so the three have to agree.
static int nolod_fog_on(void) { return fog_in_force() < 100.0f; }

// A positive fog_scale wins and is stored unclamped. With zero or less, the fog follows the detail
// level, 100 for extended and 1 for original, but only while fog_by_hand is 0. So toggle(1, -1) on
// fresh state turns the fog off, while after nolod_set_fog_scale(2) the same call leaves it at 2.
// A positive scale given here does not set fog_by_hand.
static void nolod_toggle(int extended, float fog_scale)
{
    s_idle.lod_extended = extended ? 1 : 0;
    if (fog_scale > 0) s_idle.fog_scale = fog_scale;
    else if (!s_idle.fog_by_hand) s_idle.fog_scale = extended ? 100.0f : 1.0f;
    tindrel_logf(TD_LOG_INFO, TAG_NOLOD, "live toggle -> %s (fog x%.2f)",
                 extended ? "extended" : "original", fog_in_force());
}

static void nolod_set_fog_scale(float scale)
{
    s_idle.fog_scale = scale < 0.25f ? 0.25f : scale > 100.0f ? 100.0f : scale;
    s_idle.fog_by_hand = 1;
    tindrel_logf(TD_LOG_INFO, TAG_NOLOD, "fog scale -> x%.2f", s_idle.fog_scale);
}

static void nolod_set_fog(int on)
{
    s_idle.fog_scale = on ? 1.0f : 100.0f;
    s_idle.fog_by_hand = 1;
    tindrel_logf(TD_LOG_INFO, TAG_NOLOD, "fog -> %s (x%.2f)", on ? "on" : "off", s_idle.fog_scale);
}

// ---- the world paths' and rewind's stand-ins ----
static int tercache_enabled(void) { return 0; }

static void rewind_configure(int seconds)
{
    if (s_idle.rewind_logged) return;
    s_idle.rewind_logged = 1;
    tindrel_logf(TD_LOG_WARN, "rewind", "rewind is not in this build (window %d s not kept)",
                 seconds);
}

static const KnobServices IDLE = {
    .request_fullscreen_toggle = no_request,
    .render_fps = zero,
    .set_render_fps = ignore_int,
    .tick_scale = unit_scale,
    .set_tick_scale = ignore_scale,
    .runahead_ticks = zero,
    .set_runahead_ticks = ignore_int,
    .mute = zero,
    .set_mute = ignore_int,
    .sfx_level = zero,
    .set_sfx_level = ignore_int,
    .music_level = zero,
    .set_music_level = ignore_int,
    .vibration = zero,
    .set_vibration = ignore_int,
    .recording_available = zero,
    .mouse_enabled = zero,
    .mouse_set_enabled = ignore_int,
    .disc_cache_active = zero,
    .load_delay = zero,
    .rewind_configure = rewind_configure,
    .toast_enabled = zero,
    .toast_set_enabled = ignore_int,
    .toast_anchor = zero,
    .toast_set_anchor = ignore_int,
    .toast_default_duration = zero,
    .toast_set_default_duration = ignore_int,
    .freecam_active = zero,
    .freecam_toggle = zero,
    .camlock_active = zero,
    .camlock_toggle = zero,
    .freecam_mouse_sensitivity = unit_sensitivity,
    .freecam_set_mouse_sensitivity = ignore_float,
    .native_is_active = native_is_active,
    .native_is_fullscreen = native_is_fullscreen,
    .native_get_aspect = native_get_aspect,
    .native_set_aspect = native_set_aspect,
    .native_get_fov = native_get_fov,
    .native_set_fov = native_set_fov,
    .native_get_ssaa = native_get_ssaa,
    .native_set_ssaa = native_set_ssaa,
    .native_get_vsync = native_get_vsync,
    .native_set_vsync = native_set_vsync,
    .native_get_perf_stats = native_get_perf_stats,
    .native_set_perf_stats = native_set_perf_stats,
    .native_get_perf_position = native_get_perf_position,
    .native_set_perf_position = native_set_perf_position,
    .native_get_version_osd = native_get_version_osd,
    .native_set_version_osd = native_set_version_osd,
    .native_get_vertex_precision = native_get_vertex_precision,
    .native_set_vertex_precision = native_set_vertex_precision,
    .native_get_raster_quantize = native_get_raster_quantize,
    .native_set_raster_quantize = native_set_raster_quantize,
    .native_get_terrain_visibility = native_get_terrain_visibility,
    .native_set_terrain_visibility = native_set_terrain_visibility,
    .native_get_notex = native_get_notex,
    .native_set_notex = native_set_notex,
    .native_get_dither = native_get_dither,
    .native_set_dither = native_set_dither,
    .native_get_texture_mapping = native_get_texture_mapping,
    .native_set_texture_mapping = native_set_texture_mapping,
    .native_set_fps_in_record = native_set_fps_in_record,
    .native_effective_fov = native_effective_fov,
    .native_perf_stats_on = zero,
    .native_toggle_perf_stats = native_set_perf_stats,
    .nolod_extended = nolod_extended,
    .nolod_fog_scale = nolod_fog_scale,
    .nolod_toggle = nolod_toggle,
    .nolod_fog_on = nolod_fog_on,
    .nolod_set_fog = nolod_set_fog,
    .nolod_set_fog_scale = nolod_set_fog_scale,
    .tercache_enabled = tercache_enabled,
};

const KnobServices *knob_idle_services(void) { return &IDLE; }
