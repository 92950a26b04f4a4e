// core/host/app/knob_host.cpp: the services the settings table's rows reach in this program.
#include "core/host/app/knob_host.h"
#include "core/disc/disc_cache.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/session.h"
#include "core/host/settings/knob.h"
#include "core/runtime/cd.h"
#include "core/runtime/rewind.h"
#include "core/ui/freecam.h"
#include "core/ui/toast.h"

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
};

void host_knob_register(void) { knob_set_services(&HOST_SERVICES); }
