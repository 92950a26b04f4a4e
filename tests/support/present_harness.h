// tests/support/present_harness.h: the presents on the virtual display without a second
// thread: a loop at the console's VBL on the pacer's virtual clock (a frame every second VBL,
// guest time jittered by the seed) hands each pass to the presents, and the present thread's
// passes run in time order on a clock of their own. One seed gives one log.
#pragma once
#include "tests/support/virtual_display.h"
#include <cstdint>
#include <functional>

struct PresentHarnessConfig {
    VirtualDisplayConfig vd;
    int render_fps = 60;
    int64_t duration_ns = 2000000000;
    int64_t guest_min_ns = 1000000, guest_max_ns = 3000000;  // a VBL that submits a frame
    int64_t idle_guest_ns = 300000;                          // a VBL that does not
    int headless = 0;
    int screenshot_frames = 0;       // --screenshot-on-frame targets
    int attach_thread = 1;           // the present thread's passes (TINDREL_EAGER permitting)
    // The real loop only: one VBL stalls the host this long, this far into the run.
    int64_t stall_after_ns = 0, stall_ns = 0;
    int presents_start = -1, presents_count = 0;  // --screenshot-presents-start, -count
    double record_cfr = 0;                        // the real loop only: --record-cfr
    // Called before each loop pass with the pass's index (tests steer the run).
    std::function<void(uint64_t pass, int64_t now)> on_pass;
    // Overrides the pass record (paused, fast-forward).
    std::function<void(struct PresentPass *)> edit_pass;
};

struct PresentHarnessResult {
    uint64_t passes, vbls, frames;
    uint64_t eager_flips, inline_flips, repeated, dropped;
    int64_t p99_abs_ns;              // |flip - target| of eager flips after the first second
    int64_t start_ns;
    int result;                      // the frame loop's (present_harness_run_loop)
    double canon_tick_ns;            // canon_period_ns(t, t) once the loop was set up (the same)
};

// Resets the presents and the present thread, installs the virtual display, runs, and leaves
// the display installed (vd_counts, vd_flips) until the next run or vd_uninstall.
PresentHarnessResult present_harness_run(const PresentHarnessConfig &cfg);
// The same with the real frame loop (host_frame_loop) running a test game on the pacer's
// virtual clock: a frame every second VBL with cfg's guest times; the present thread's passes
// run whenever the loop's clock moves on. The loop's own lines go to the log as in a run.
// on_pass and edit_pass are not called.
PresentHarnessResult present_harness_run_loop(const PresentHarnessConfig &cfg);
