// core/host/app/session.cpp: the run's shared live values, the termination signals, the
// window event filter and the thread-split decision.
#include "core/host/app/session.h"
#include "core/host/app/game_host.h"
#include "core/host/app/input.h"
#include "core/host/app/input_mouse.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/input_rumble.h"
#include "core/host/app/overlay.h"
#include "core/host/app/vbl_schedule.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/keymap.h"
#include "core/packs/musicwav.h"
#include "core/packs/sfxplay.h"
#include "core/platform/exit.h"
#include "core/platform/signals.h"
#include "core/runtime/sdk.h"
#include <SDL.h>
#include <cerrno>
#include <cstring>

// Keeps the run's live settings and requests in atomics, so the event side, the signal handler and
// the frame loop can exchange them without a lock. Setters store a value and, where the loop must
// react, raise a changed flag that a take function reads and clears in one step. Window events and
// termination signals end in the same quit flag. The audio mute is derived from the user's mute,
// fast-forward and pause, and applied again when that result changes. `host_session_reset` puts
// the counters and most values back for another run.
std::atomic<int> host_heartbeat;
std::atomic<int> host_exit_steps;

// Each field is atomic by itself, but nothing makes a group of them consistent: a reader may see
// one new value beside an old one.
struct LiveValues {                 // written from any thread, read once per pass
    std::atomic<int> quit, fullscreen;
    std::atomic<int> render_fps, render_changed;
    std::atomic<double> tick_scale;
    std::atomic<int> scale_changed;
    std::atomic<int> runahead_request, runahead_changed;
    std::atomic<int> sfx, music, vibration, mute;
    std::atomic<int> pacing_logged; // host_force_pacing has logged its line
    std::atomic<int64_t> pump_seen_ns;
    std::atomic<int> runahead_armed; // written by the frame loop's arming
    std::atomic<int> mute_applied;   // MUTE_* bits last applied, -1 before the first
};
static LiveValues s_live = {{0}, {0}, {0}, {0}, {1.0}, {0}, {0}, {0}, {-1}, {-1}, {-1}, {0}, {0}, {0}, {0}, {0}};

// Relaxed order is enough because the flag publishes no other data. It stays set until
// `host_session_reset`, so a quit cannot be withdrawn.
void host_request_quit(void) { s_live.quit.store(1, std::memory_order_relaxed); }
int host_quit_requested(void) { return s_live.quit.load(std::memory_order_relaxed); }
void host_request_fullscreen_toggle(void) { s_live.fullscreen.store(1); }
// The exchange hands a request to one taker only. Two requests made before a take collapse into a
// single toggle.
int host_fullscreen_toggle_take(void) { return s_live.fullscreen.exchange(0); }

void host_pump_seen(int64_t end_ns) { s_live.pump_seen_ns.store(end_ns, std::memory_order_relaxed); }
int64_t host_pump_last_ns(void) { return s_live.pump_seen_ns.load(std::memory_order_relaxed); }

void host_set_render_fps(int fps)
{
    if (fps < 0) fps = 0;
    if (fps > HOST_RENDER_FPS_MAX) fps = HOST_RENDER_FPS_MAX;
    // The value is stored before the flag is raised, so a reader that takes the flag first and
    // then loads the rate gets the new one. Setting the same rate again raises nothing.
    if (s_live.render_fps.exchange(fps) != fps) s_live.render_changed.store(1);
}
int host_render_fps(void) { return s_live.render_fps.load(); }

// Returns the clamped scale, so the caller learns what is really in force.
double host_set_tick_scale(double s)
{
    s = host_clamp_tick_scale(s);
    if (s_live.tick_scale.exchange(s) != s) s_live.scale_changed.store(1);
    return s;
}
double host_tick_scale(void) { return s_live.tick_scale.load(); }

// Only files a request, limited to 0 through 3: asking for 5 stores 3. `host_runahead_ticks` keeps
// reporting the armed lead until the frame loop calls `host_runahead_armed_set`.
void host_set_runahead_ticks(int ticks)
{
    if (ticks < 0) ticks = 0;
    if (ticks > 3) ticks = 3;
    if (s_live.runahead_request.exchange(ticks) != ticks) s_live.runahead_changed.store(1);
}
int host_runahead_ticks(void) { return s_live.runahead_armed.load(); }
// Fills in `ticks` even when it returns 0 for no change.
int host_runahead_request_take(int *ticks)
{
    *ticks = s_live.runahead_request.load();
    return s_live.runahead_changed.exchange(0);
}
void host_runahead_armed_set(int lead) { s_live.runahead_armed.store(lead); }

int host_render_fps_changed_take(void) { return s_live.render_changed.exchange(0); }
int host_tick_scale_changed_take(void) { return s_live.scale_changed.exchange(0); }

// Stores the starting values directly and clears both flags, so the first pass does not mistake
// them for a change. Nothing is clamped here; the caller passes values already in range.
void host_session_begin(int render_fps, double tick_scale)
{
    s_live.render_fps.store(render_fps);
    s_live.tick_scale.store(tick_scale);
    s_live.render_changed.store(0);
    s_live.scale_changed.store(0);
}

// Levels run from -1 to 10, so 12 becomes 10 and -7 becomes -1.
static int clamp_level(int v) { return v < -1 ? -1 : v > 10 ? 10 : v; }
void host_set_sfx_level(int level) { s_live.sfx.store(clamp_level(level)); }
void host_set_music_level(int level) { s_live.music.store(clamp_level(level)); }
void host_set_vibration(int level)
{
    s_live.vibration.store(clamp_level(level));
    input_rumble_set_level(clamp_level(level));
}
int host_sfx_level(void) { return s_live.sfx.load(); }
int host_music_level(void) { return s_live.music.load(); }
int host_vibration(void) { return s_live.vibration.load(); }
void host_set_mute(int on)
{
    s_live.mute.store(on ? 1 : 0);
    host_audio_apply_mute();
}

enum { MUTE_SPU = 1, MUTE_XA = 2 };
// Mute or fast-forward gives both bits (3), a pause alone gives `MUTE_SPU` (1), and otherwise the
// result is 0.
static int mute_wanted(void)
{
    const int silent = host_mute() || kelto_skip_fast_forward();
    // A pause silences the voices; the XA stream stops with the game on its own.
    return (silent || input_phase_paused() ? MUTE_SPU : 0) | (silent ? MUTE_XA : 0);
}

// Music and sound effects from packs follow the XA bit, so a pause alone does not mute them here.
// The applied bits are stored last for `host_audio_mute_follow` to compare.
void host_audio_apply_mute(void)
{
    const int m = mute_wanted();
    sdk_spu_set_mute((m & MUTE_SPU) != 0);
    sdk_xa_set_gain_override((m & MUTE_XA) ? 0.0f : -1.0f);
    musicwav_set_pause_volume((m & MUTE_XA) ? 0.0f : -1.0f);
    sfx_set_mute((m & MUTE_XA) != 0);
    s_live.mute_applied.store(m);
}

// Pauses and fast-forward change without passing through a setter here, so this has to be polled;
// it touches the audio only when the wanted bits differ.
void host_audio_mute_follow(void)
{
    if (mute_wanted() != s_live.mute_applied.load()) host_audio_apply_mute();
}
int host_mute(void) { return s_live.mute.load(); }

bool host_recording_active(void) { return false; }
void host_record_video_frame(void) {}
int host_recording_available(void) { return 0; }

int host_force_pacing(void)
{
    const int on = env_switch_on(ENV_FORCE_PACING);
    // The exchange lets just the first caller log, even with several threads, until
    // `host_session_reset` clears the flag.
    if (!s_live.pacing_logged.exchange(1)) {
        const char *e = env_switch_text(ENV_FORCE_PACING);
        tindrel_logf(TD_LOG_INFO, "pacer", "TINDREL_FORCE_PACING=%d (env=%s)", on,
                     e ? e : "<unset>");
    }
    return on;
}

// One failing condition keeps everything on a single thread. A present sequence starting at 0
// already counts as requested; only a negative start means none.
bool host_thread_split(const HostOptions *o)
{
    return env_switch_on(ENV_THREAD_SPLIT) && !o->headless && o->screenshot_frame_count == 0 &&
           o->screenshot_presents_start < 0 && !input_legacy_enabled();
}

// The first signal asks for an orderly quit and a second one exits at once with 130. A quit
// already requested another way, such as closing the window, makes even the first signal
// immediate.
void host_on_signal(int signo)
{
    (void)signo;
    // Only async-signal-safe work here: a flag, or the immediate exit.
    if (host_quit_requested()) plat_exit_now(130);
    host_request_quit();
}

int host_install_signals(void)
{
    if (plat_on_terminate_signals(host_on_signal) == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, "host", "cannot install SIGINT/SIGTERM handlers: %s",
                 strerror(errno));
    return -1;
}

// Returns 0 when the event is used up here and 1 when it may go on. Injected mouse events skip the
// lock filter, so scripted input still works while real input is locked out.
int host_event_filter(const SDL_Event *ev)
{
    const int injected = input_mouse_event_injected(ev);
    if (!injected && input_lock_filter(ev)) return 0;
    const OverlayOps *ov = overlay_ops();
    input_mouse_event(ev);
    input_key_event(ev);
    ov->devui_queue_event(ev);
    // For this event SDL puts a device index in `which`, not an instance id, hence the conversion.
    if (ev->type == SDL_JOYDEVICEADDED)
        input_log_pad_mapping(SDL_JoystickGetDeviceInstanceID(ev->jdevice.which));
    switch (ev->type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP: input_mouse_note_activity(SDL_GetTicks64()); break;
    default: break;
    }
    if (ev->type == SDL_QUIT ||
        (ev->type == SDL_WINDOWEVENT && ev->window.event == SDL_WINDOWEVENT_CLOSE)) {
        host_request_quit();
        return 0;
    }
    // `clicks == 2` matches only the second press, so a triple click does not toggle again. The
    // press is still passed on.
    if (ev->type == SDL_MOUSEBUTTONDOWN && ev->button.button == SDL_BUTTON_LEFT &&
        ev->button.clicks == 2 && !ov->devui_wants_mouse() &&
        input_mouse_double_click_fullscreen_allowed()) {
        input_mouse_note_double_click();
        host_request_fullscreen_toggle();
        return 1;
    }
    if (ev->type != SDL_KEYDOWN) return 1;
    // Escape never reaches the game: it closes the overlay or the settings menu first, and
    // otherwise quits when bound to quit.
    const int sc = ev->key.keysym.scancode;
    const int quits = keymap_action_has_key(KEYMAP_QUIT, sc);
    // The key's auto-repeat acts on nothing: an Escape held a little long after it closed the
    // overlay or the menu would quit the game.
    if (ev->key.repeat) return sc == SDL_SCANCODE_ESCAPE || quits ? 0 : 1;
    // One press closes one layer, the overlay before the menu. With Escape bound to quit, it takes
    // a further press with both closed to leave.
    if (sc == SDL_SCANCODE_ESCAPE && (ov->devui_is_open() || ov->menu_is_open())) {
        if (ov->devui_is_open()) ov->devui_close();
        else input_mouse_request_menu(0);
        keymap_consume_key(sc);
        return 0;
    }
    if (quits) host_request_quit();
    return sc == SDL_SCANCODE_ESCAPE || quits ? 0 : 1;
}

// Audio levels, vibration and mute are not touched, so they carry over into the next run.
void host_session_reset(void)
{
    s_live.quit.store(0);
    s_live.fullscreen.store(0);
    s_live.render_fps.store(0);
    s_live.render_changed.store(0);
    s_live.tick_scale.store(1.0);
    s_live.scale_changed.store(0);
    s_live.runahead_request.store(0);
    s_live.runahead_changed.store(0);
    s_live.runahead_armed.store(0);
    s_live.pacing_logged.store(0);
    s_live.pump_seen_ns.store(0);
    host_heartbeat.store(0);
    host_exit_steps.store(0);
}
