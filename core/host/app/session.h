// core/host/app/session.h: the run-wide state every thread of a run shares: the quit and
// fullscreen requests, the live render rate and tick scale with their change marks, the sound
// and vibration levels, the loop's heartbeat; the termination signals and the window event
// filter that set the quit request; and the decision whether a run splits its threads.
#pragma once
#include <atomic>
#include <cstdint>

struct HostOptions;
union SDL_Event;

// Incremented once per frame-loop pass; the main thread's watchdog reads it. Any thread.
extern std::atomic<int> host_heartbeat;
// Incremented at each step of the frame loop's exit (its reports and shutdowns): a simulation
// that is still ending keeps the quit's grace. Any thread.
extern std::atomic<int> host_exit_steps;

// Plain flags, set from any thread or a signal handler, read once per pass.
void host_request_quit(void);
int host_quit_requested(void);
void host_request_fullscreen_toggle(void);
int host_fullscreen_toggle_take(void); // read and clear

// The end (pacer ns) of the main thread's last pump iteration under the thread split; 0 before
// the first. The pump writes, the frame loop reads.
void host_pump_seen(int64_t end_ns);
int64_t host_pump_last_ns(void);

// Live rate and scale; a change takes effect at the next pass. Any thread.
void host_set_render_fps(int fps);      // negative: 0; above HOST_RENDER_FPS_MAX: the max
int host_render_fps(void);
double host_set_tick_scale(double s);   // clamped to the bounds; returns the stored value
double host_tick_scale(void);
// Run-ahead: the requested lead in ticks (clamped to 0..3; a changed value is stored and marks
// run-ahead for re-arming) and the lead actually armed (0 while disarmed). Any thread.
void host_set_runahead_ticks(int ticks);
int host_runahead_ticks(void);
// The frame loop's arming: the request with its change mark (read and cleared: 1 when it
// changed), and the lead it armed. Loop thread.
int host_runahead_request_take(int *ticks);
void host_runahead_armed_set(int lead);
// The frame loop's side: read and clear the change marks the setters leave. Loop thread.
int host_render_fps_changed_take(void);
int host_tick_scale_changed_take(void);
// The frame loop's start: the run's rate and scale, no change pending. Loop thread.
void host_session_begin(int render_fps, double tick_scale);

// Levels -1..10 (-1 = the game's own option) and the host mute flag. Any thread.
void host_set_sfx_level(int level);
void host_set_music_level(int level);
void host_set_vibration(int level);
int host_sfx_level(void);
int host_music_level(void);
int host_vibration(void);
// Stores the host mute flag and applies it (host_audio_apply_mute).
void host_set_mute(int on);
int host_mute(void);
// The reference SPU muted and the CD-XA gain overridden with 0 while the host mute flag or the
// skip-to-level fast-forward is on, the SPU alone also while paused; otherwise unmuted and the
// stored gains in force. Simulation thread.
void host_audio_apply_mute(void);
// Applies the mute again when what it depends on (host mute, fast-forward, pause) changed since
// it was last applied, e.g. a fast-forward that began or ended while paused. Once per pass,
// simulation thread.
void host_audio_mute_follow(void);

// No video encoder in this program.
bool host_recording_active(void);
void host_record_video_frame(void);
int host_recording_available(void);

// 1 when TINDREL_FORCE_PACING is set to anything but empty or "0" (logged at the first call
// after start or a reset).
int host_force_pacing(void);

// Whether this run splits: TINDREL_THREAD_SPLIT (unset or not starting with "0" means on), not
// headless, no screenshot targets, no present sequence.
bool host_thread_split(const HostOptions *opts);

// SIGINT/SIGTERM: the first sets the quit request; one more while it is set ends the process
// with 130 at once.
void host_on_signal(int signo);
// 0, or -1 (logged) when the handlers cannot be installed.
int host_install_signals(void);

// Whether a pumped event may go on to other handlers (1). Stopped here (0): device input the
// input lock drops; quit and window-close requests, and a key bound to the quit action, which
// set the quit request; Escape always. A joystick added has its mapping's source logged.
int host_event_filter(const SDL_Event *ev);

// Back to a fresh process's values (tests): requests, rate, scale, heartbeat, the pacing log.
// The levels keep their values.
void host_session_reset(void);
