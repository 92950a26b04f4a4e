// core/host/app/present.h: when the frame loop makes a picture and how: the canonical present
// after each submitted frame, the in-between presents between ticks (with their shedding when
// they would make the next VBL late), and eager presenting, in which the loop plans the
// instants up to the next tick, produces their scenes ahead of time and publishes them for the
// present thread. Everything here runs on the frame loop's thread; the native renderer is
// reached through the native display table.
#pragma once
#include <cstdint>

struct CPUState;
struct HostOptions;

// What one pass of the frame loop tells the presents (times on the pacer clock, ns).
struct PresentPass {
    CPUState *cpu;
    int headless;
    int paused;               // paused without a step request
    int submitted;            // the game submitted a frame during this pass's VBL
    int fast_forward;         // skip-to-level fast-forward: nothing is presented
    int vbl_ran;
    int64_t sim_deadline;     // the simulation deadline after the pass
    int64_t render_deadline;
    int64_t vbl_period, tick_period, render_period; // rounded
    uint32_t vbl;             // the VBL counter, for the frame-time log
};

// Set-up: reads the switches; when the native renderer owns the display and the run is not
// headless, starts the present thread with the frame-time log as its present callback.
void present_setup(const HostOptions *o);
// One pass: the canonical present when a frame is pending and no fast-forward runs, else the
// in-between decision. A frame submitted during a fast-forward stays pending.
void present_pass(const PresentPass *p);
// The fiber time of a VBL (frame_submitted: the game submitted a frame during it).
void present_note_fiber_time(int64_t ns, int frame_submitted, int64_t tick_period);
// 1 while eager presenting is engaged.
int present_eager_engaged(void);
// 1 while a frame submitted by the game waits for its canonical present.
int present_frame_pending(void);
// The interpolation switch (the interp_toggle key); on at start. 1 when it is on afterwards.
int present_toggle_interp(void);
// 1 while the present hook builds the canonical scene.
int present_canonical_flag(void);
// With TINDREL_PRESENT_TARGET_CLOCK on, pins a steadied interpolation time for an inline
// present; off, nothing.
void host_present_target_clock(void);
// Exit: stops the present thread (before the frame-time log it writes to closes).
void present_stop(void);
// Exit report: the present thread's, then the "eager" and "sub-tick" lines.
void present_report(void);

// The shedding of an in-between present: 1 shed, 0 present. streak counts the consecutive
// candidates and restarts at a present.
struct PresentShedInput {
    int samples;                  // inline presents measured (the first 16 always present)
    int64_t mean_ns, dev_ns;      // their cost
    int64_t slack_ns;             // the slack estimate
    int64_t target_ns, now_ns;    // the time the next VBL falls due, and now
    int64_t tick_period_ns;
    double shed_k;                // TINDREL_PACE_SHED_K (0: mean + mean / 4 is needed)
    int64_t late_budget_ns;       // TINDREL_PACE_LATE_BUDGET_US, capped at 2 ms
};
int present_shed_verdict(const PresentShedInput *in, int *streak);

struct PresentStats {
    uint32_t spans, produced, skipped, refused, cut, down, up, reext_eager, reext_inline;
    uint32_t inline_presents, sheds, hook_calls, engages, disengages;
    int level, plan_len;
    int64_t plan[128];
    int64_t lag_ns, inline_mean_ns, inline_dev_ns;
    int inline_samples;
};
void present_stats(PresentStats *out);
// Forgets every state and setting (tests, between runs).
void present_reset(void);
