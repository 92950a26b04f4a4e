// core/host/app/vbl_schedule.h: the VBL schedule on exact rational periods: the console's NTSC
// VBL at any tick scale, the render period of the dual pacer, deadlines that carry the
// fractional nanoseconds, the slip rule, and the loop's schedule record with its sleeps to the
// next deadline (legacy and dual pacer, the offline capture clock). The record belongs to the
// thread that runs the frame loop.
#pragma once
#include <cstdint>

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

// s within [HOST_TICK_SCALE_MIN, HOST_TICK_SCALE_MAX]; NaN gives the minimum.
double host_clamp_tick_scale(double s);
// The VBL period at tick scale s: the console's NTSC VBL (2,250,000/37,609 Hz, 16,715,111 +
// 1/9 ns) divided by s, exactly (s taken to a millionth and clamped to the bounds).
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

// The frame loop's schedule: the periods at the current scale and rate, the two deadlines and
// the slip counts of the exit report.
struct HostSchedule {
    HostPeriod vbl, tick, render;
    int render_fps;            // 0: legacy pacer (one present per VBL)
    double tick_scale;
    int64_t slip_threshold_ns; // four VBL periods
    HostDeadline sim, render_dl;
    uint64_t sim_slip_events, sim_slip_periods, render_slip_events, render_slip_periods;
};

// The presents per tick of the offline capture clock at record_cfr frames a second: the
// nearest whole multiple of the tick rate; 0 when record_cfr is 0 or below half the tick rate
// (no offline capture clock).
int host_cfr_presents_per_tick(double record_cfr);
// The schedule of a run: render_fps (clamped to HOST_RENDER_FPS_MAX) and tick_scale (<= 0:
// 1.0, else clamped), then with record_cfr > 0 the offline capture clock: a whole number of
// presents per tick on the pacer's virtual clock (logged). Deadlines are left at zero.
void host_schedule_init(HostSchedule *s, int render_fps, double tick_scale, double record_cfr);
// Both deadlines at now, the pacer line logged ("legacy pacer: ..." or "wall-clock
// dual-pacer: ...").
void host_schedule_start(HostSchedule *s);
// A new tick scale: the VBL, tick and slip threshold follow (logged). The render period is
// the caller's next host_schedule_set_render_fps.
void host_schedule_set_tick_scale(HostSchedule *s, double tick_scale);
// A new render rate: its period, both deadlines at now (logged).
void host_schedule_set_render_fps(HostSchedule *s, int render_fps);
// 1 when the next VBL is due: unpaced, legacy pacer, or the sim deadline has passed.
int host_schedule_vbl_due(const HostSchedule *s, int unpaced);
// With a VBL due, how many are due: 1, plus the whole VBL periods the sim deadline lies behind
// now (a pass that took longer than a period); 1 while unpaced.
int64_t host_schedule_vbls_due(const HostSchedule *s, int unpaced);
// Moves the sim deadline on by the k VBL periods a pass covered without running the game (a
// rewind step that took back k VBLs' worth of frames), in place of host_schedule_step's one
// and with no slip dropped: the time the pass fell behind by is the next pass's to cover.
void host_schedule_vbls_covered(HostSchedule *s, int64_t k);
// After a pass: unpaced (or quitting) keeps both deadlines at now; else a VBL that moved the
// frame advances the sim deadline (dropping a slip of more than four periods, logged), the
// dual pacer advances its render deadline, and the thread sleeps to the earlier deadline;
// while eager presenting is engaged it sleeps to the sim deadline, and a render deadline left
// behind moves past now without a slip counted.
void host_schedule_step(HostSchedule *s, int unpaced, int vbl_moved);
// The loop's sleep to wake_ns on the pacer clock, noted in the pace statistics (entry, target,
// wake). With TINDREL_PACE_FLIP_LOG, while presents are inline, it first waits for the
// display's next present, at most to the earlier of wake_ns and the simulation deadline less
// the pacer's slack, and notes a completed one as a flip.
void host_pace_sleep(int64_t wake_ns, int64_t sim_deadline_ns);
// The exit report's slip totals line, when any slip happened.
void host_schedule_report(const HostSchedule *s);
