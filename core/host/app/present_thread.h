// core/host/app/present_thread.h: "tindrel-present", the thread that shows eager scenes. The
// frame loop publishes scenes stamped with their display times into the native display's
// scene ring; this thread picks each one, renders it (directly, or into a present stage that
// it submits just before the target) and, with TINDREL_EAGER_LATTICE, learns the display's
// flip times through present waits and fits a vsync lattice so that targets land on real
// vertical blanks.
//
// One pass of the thread is a function of its state and its clock; the thread runs passes in
// a loop. Tests run the passes themselves on a clock of their own, without a thread
// (present_thread_attach). Threads: the frame loop's thread calls everything but the pass;
// the present callback runs on the present thread without the module's lock.
#pragma once
#include <cstdint>

typedef void (*PresentCallback)(void *user, uint32_t value, double alpha, uint32_t interpolated);

// The clock a pass reads and waits on. The thread uses the pacer clock and the wake condition;
// tests give their own: wait returns at once and the caller runs the next pass when it likes.
struct PresentThreadClock {
    int64_t (*now)(void);
    void (*sleep_until)(int64_t t_ns);  // called without the lock
    void (*wait)(int64_t until_ns);     // wait for a wake, at most until until_ns
};

// 1 when the thread runs: 0 when TINDREL_EAGER turns it off or it cannot be created (logged).
// The thread starts disabled.
int present_thread_start(void);
// Attaches the module without a thread: passes run through present_thread_pass on clock.
// 0 when TINDREL_EAGER turns it off, else 1.
int present_thread_attach(const PresentThreadClock *clock);
// One pass (attached mode only).
void present_thread_pass(void);
// Enables (wakes the thread) or pauses it; pausing drains: waits for a render in flight,
// drops the published scenes and a staged frame and hands the display back to the caller.
void present_thread_set_enabled(int on);
int present_thread_enabled(void);
// Around a capture that reads the render target: begin pauses an enabled thread (as above)
// and returns 1; end with that value enables it again.
int present_thread_capture_begin(void);
void present_thread_capture_end(int paused);
void present_thread_wake(void);
void present_thread_set_callback(PresentCallback fn, void *user);
// 1 while the lattice is locked, with a lattice point (ns, pacer clock) and its period (ns).
int present_thread_lattice(int64_t *base_ns, double *period_ns);
// Running render cost plus running present-step cost (ns).
int64_t present_thread_cost_ns(void);
int present_thread_eager_enabled(void);
int present_thread_lattice_enabled(void);
// Drains, stops and joins the thread (or detaches the attached module).
void present_thread_stop(void);
// The exit report, then the scene ring's.
void present_thread_report(void);

// The counters of the exit report, for tests.
struct PresentThreadStats {
    uint32_t presented, swapchain_refused, renders_refused, staged_discarded;
    uint32_t late, dropped;
    int64_t late_total_ns, late_max_ns;
    int64_t render_ema_ns, present_ema_ns;
    uint32_t drains;
    int64_t drain_total_ns, drain_max_ns;
    uint32_t flips, waits_timed_out;
    int64_t overrun_total_ns, overrun_max_ns;
    uint32_t outliers, resets;
    int late_score, grace, wait_mode, wait_skip;
    int lattice_count, lattice_good;
    uint64_t dbg_lines;
};
void present_thread_stats(PresentThreadStats *out);
// The lattice step alone: a flip completed at t_ns with the present id; nominal_ns 0 when
// there is no nominal period. Lock held by the caller's context (tests and the wait).
void present_thread_lattice_update(int64_t t_ns, uint64_t id, double nominal_ns);
// Forgets every state and setting (tests, between runs; no thread may run).
void present_thread_reset(void);
