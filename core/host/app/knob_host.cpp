// core/host/app/knob_host.cpp: the services the settings table's rows reach in this program.
#include "core/host/app/knob_host.h"
#include "core/disc/disc_cache.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/session.h"
#include "core/host/settings/knob.h"
#include "core/native/native_settings.h"
#include "core/native/native_tercache.h"
#include "core/native/native_toggles.h"
#include "core/runtime/cd.h"
#include "core/runtime/rewind.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "core/ui/toast.h"

// The rows' calls that differ in shape from the renderer's own.
static void set_notex(int on) { native_set_notex(on); }
// The table holds plain function pointers, so a value kept in a variable needs a function around
// it. The load happens on each call, so a row shows the current value and not the one at
// registration.
static int lod_extended(void) { return (int)g_nolod_extended.load(); }
// Read in the same way as lod_extended; changes go through nolod_set_fog_scale, which the table
// below can name directly.
static float fog_scale(void) { return g_nolod_fog_scale.load(); }

// A wrapper is needed because this switch sits behind another table, which is reached by a call at
// run time and cannot be named in a constant initialiser.
static int tercache_on(void)
{
    // The table is fetched on each call, so the answer comes from whichever one native_tercache()
    // returns at that moment. The result is used without a null check.
    return native_tercache()->tercache_enabled();
}

// A function whose type matches its field is named directly; the others go through the wrappers
// above. A field that is not named here is null in this object, so a service added to KnobServices
// also needs a line here, placed in the order of the struct's declaration as C++ requires for
// designated initialisers.
static const KnobServices HOST_SERVICES = {
    .request_fullscreen_toggle = host_request_fullscreen_toggle,
    .render_fps = host_render_fps,
    .set_render_fps = host_set_render_fps,
    .tick_scale = host_tick_scale,
    .set_tick_scale = host_set_tick_scale,
    .runahead_ticks = host_runahead_ticks,
    .set_runahead_ticks = host_set_runahead_ticks,
    .mute = host_mute,
    .set_mute = host_set_mute,
    .sfx_level = host_sfx_level,
    .set_sfx_level = host_set_sfx_level,
    .music_level = host_music_level,
    .set_music_level = host_set_music_level,
    .vibration = host_vibration,
    .set_vibration = host_set_vibration,
    .recording_available = host_recording_available,
    .mouse_enabled = input_mouse_enabled,
    .mouse_set_enabled = input_mouse_set_enabled,
    .disc_cache_active = disc_cache_active,
    .load_delay = cdsched_load_delay,
    .rewind_configure = rewind_configure,
    .toast_enabled = toast_enabled,
    .toast_set_enabled = toast_set_enabled,
    .toast_anchor = toast_anchor,
    .toast_set_anchor = toast_set_anchor,
    .toast_default_duration = toast_default_duration,
    .toast_set_default_duration = toast_set_default_duration,
    .freecam_active = freecam_active,
    .freecam_toggle = freecam_toggle,
    .camlock_active = camlock_active,
    .camlock_toggle = camlock_toggle,
    .freecam_mouse_sensitivity = freecam_mouse_sensitivity,
    .freecam_set_mouse_sensitivity = freecam_set_mouse_sensitivity,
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
    .native_set_notex = set_notex,
    .native_get_dither = native_get_dither,
    .native_set_dither = native_set_dither,
    .native_get_texture_mapping = native_get_texture_mapping,
    .native_set_texture_mapping = native_set_texture_mapping,
    .native_set_fps_in_record = native_set_fps_in_record,
    .native_effective_fov = native_effective_fov,
    .native_perf_stats_on = native_perf_stats_on,
    .native_toggle_perf_stats = native_toggle_perf_stats,
    .nolod_extended = lod_extended,
    .nolod_fog_scale = fog_scale,
    .nolod_toggle = nolod_toggle,
    .nolod_fog_on = nolod_fog_on,
    .nolod_set_fog = nolod_set_fog,
    .nolod_set_fog_scale = nolod_set_fog_scale,
    .tercache_enabled = tercache_on,
};

// Passes the address of a constant with static lifetime, so the settings table may keep the
// pointer for as long as the program runs. Calling it again hands over the same table.
void host_knob_register(void) { knob_set_services(&HOST_SERVICES); }
