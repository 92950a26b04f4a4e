// core/host/app/frame_loop.h: the simulation's main loop: one console VBL per due pass on the game
// fiber, the VBL schedule on exact rational periods, the legacy and dual pacers with their
// sleeps to deadlines, the exit reasons and the exit report; and the run-wide values other
// threads set (quit and fullscreen requests, render rate, tick scale, levels).
#pragma once
#include <atomic>
#include <cstdint>

struct HostOptions;

// A period of whole + num/den nanoseconds (den >= 1, 0 <= num < den).
struct HostPeriod {
    int64_t whole, num, den;
};
// A time on the pacer clock plus rem/den of a nanosecond of the period it advances by.
struct HostDeadline {
    int64_t ns, rem;
};

enum { HOST_RENDER_FPS_MAX = 1000 };
constexpr double HOST_TICK_SCALE_MIN = 0.05, HOST_TICK_SCALE_MAX = 8.0;

// The VBL period at tick scale s: the console's NTSC VBL (2,250,000/37,609 Hz, 16,715,111 +
// 1/9 ns) at 1.0, else round(16,715,111.1 / s) whole nanoseconds. s is clamped to the bounds.
HostPeriod host_vbl_period(double tick_scale);
// Twice the VBL period: the game submits one frame per tick.
HostPeriod host_tick_period(HostPeriod vbl);
// Render rate f >= 1 (clamped to HOST_RENDER_FPS_MAX): trunc((1e9 div f) / s) ns; 0: the VBL
// period (legacy pacer).
HostPeriod host_render_period(int fps, double tick_scale, HostPeriod vbl);
// whole + 1 when 2 x num >= den, else whole.
int64_t host_period_rounded(HostPeriod p);
// Advances d by k periods, carrying the fractional remainder exactly.
void host_deadline_advance(HostDeadline *d, HostPeriod p, int64_t k);
// When now lies more than threshold_ns behind d, moves d on by whole periods (as many as fit
// into the lag) and returns their count; else 0.
int64_t host_deadline_drop_slip(HostDeadline *d, HostPeriod p, int64_t now_ns,
                                int64_t threshold_ns);

// Runs the loop until an exit reason; the loop's result (0; 1 when the game fiber cannot be
// made). Prints the exit report and the "tindrel-exit:" line. The thread that runs it owns the
// fibers.
int host_frame_loop(const HostOptions *opts);

// The boot's entry for the game fiber, and the gp it overrides (has_gp 0: none).
void host_set_boot_entry(uint32_t entry, int has_gp, uint32_t gp);
// The game fiber's entry: runs the game from the boot entry; never returns.
void host_game_fiber(void);
// 1 once the game's boot function has returned.
int host_game_returned(void);

// Incremented once per pass; the main thread's watchdog reads it. Any thread.
extern std::atomic<int> host_heartbeat;
// Plain flags, set from any thread or a signal handler, read once per pass.
void host_request_quit(void);
int host_quit_requested(void);
void host_request_fullscreen_toggle(void);
int host_fullscreen_toggle_take(void); // read and clear

// Live rate and scale; a change takes effect at the next pass. Any thread.
void host_set_render_fps(int fps);      // negative: 0; above HOST_RENDER_FPS_MAX: the max
int host_render_fps(void);
double host_set_tick_scale(double s);   // clamped to the bounds; returns the stored value
double host_tick_scale(void);

// Levels -1..10 (-1 = the game's own option) and the host mute flag.
void host_set_sfx_level(int level);
void host_set_music_level(int level);
void host_set_vibration(int level);
int host_sfx_level(void);
int host_music_level(void);
int host_vibration(void);
void host_set_mute(int on);
int host_mute(void);

// No video encoder in this program.
bool host_recording_active(void);
void host_record_video_frame(void);
int host_recording_available(void);

// 1 when TINDREL_FORCE_PACING is set to anything but empty or "0" (read once, logged).
int host_force_pacing(void);

// Back to a fresh process's values (tests).
void host_frame_loop_reset(void);
