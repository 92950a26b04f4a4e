// core/host/app/frame_interp.h: the frame loop's side of the interpolation capture: its set-up
// (initialise, switch on for a render rate above the VBL rate, offline capture or intermediate
// screenshots with fixed steps), the render-rate changes, the per-tick capture with its
// smoothed time and the published tick time, the run-ahead re-commit and the resets. Reaches
// the capture only through the installed InterpCaptureOps. Loop thread.
#pragma once
#include <cstdint>

struct HostOptions;
struct HostSchedule;

// Set-up, after the schedule started: initialises the capture and, when it initialised, hands
// the render period to the pace statistics and switches capture on for a render rate above the
// VBL rate ("capture enabled (render-fps=%d > sim ~30 Hz)"), for the offline capture clock with
// more than one present a tick, and with fixed steps of the tick for intermediate screenshots
// (each logged under "interp").
void frame_interp_setup(const HostOptions *o, const HostSchedule *s);
// After a render-rate or tick-scale change: capture on exactly when the render rate is above 0
// and the render frequency exceeds the VBL frequency.
void frame_interp_render_rate(const HostSchedule *s);
// The per-tick capture of frame: the pacer clock smoothed against the expected VBL steps,
// minus TINDREL_INTERP_PHASE_MS (0..16 ms); the capture; the time published for the object
// tracker (the latest capture time with fixed steps); the object capture.
void frame_interp_capture(uint32_t frame);
// The exit line while capture is on: the snapshots taken and the repeats held back
// ("captured=%llu, dedupe-skipped=%llu", under "interp").
void frame_interp_report(void);
// After run-ahead restored the committed state: the flagged regions re-committed.
void frame_interp_commit(void);
// The snapshots and the tracked objects forgotten (a speculation that crossed a transition, a
// rewind).
void frame_interp_reset(void);
// Back to a fresh process (tests).
void frame_interp_reset_state(void);

// 1 when a render period of render_ns presents more often than a VBL of vbl_ns, comparing
// whole millihertz as the loop does.
int frame_interp_render_above_vbl(int64_t render_ns, int64_t vbl_ns);
// The smoothed capture time: now, or the time predicted from the previous capture moved 1/32
// of the way to now when the frame advanced by 1 to 8 and now lies within one VBL of it.
int64_t frame_interp_smooth_ns(int have_previous, int64_t previous_ns, uint32_t previous_frame,
                               uint32_t frame, int64_t now_ns, int64_t vbl_ns);
// TINDREL_INTERP_PHASE_MS's text in nanoseconds, checked against its row: 0 when unset, empty,
// not a number or not above 0; at most 16 ms.
int64_t frame_interp_phase_ns(const char *text);
