// bench/present_bench.cpp: eager presenting on the virtual display, the frame loop running a
// test game on the virtual clock, for 10 simulated minutes at 60, 144 and 240 Hz
// (TINDREL_EAGER_LATTICE on; render 1-2 ms, submit 0.1-0.3 ms, scene 0.3-0.6 ms, jittered),
// against inline presents (TINDREL_EAGER=0) in the same run. Goal per
// rate: p99 of |flip - target| under 0.5 ms, no vblank repeating the scene before it, no
// published scene that never showed (the first simulated second not counted). The goal is met
// with TINDREL_EAGER_LAG_US and TINDREL_PT_GUARD_US tuned for the rate; the defaults' figures
// are printed too.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "tests/support/present_harness.h"
#include <cstdio>
#include <cstdlib>

static PresentHarnessResult run(double hz)
{
    PresentHarnessConfig c;
    c.vd.refresh_hz = hz;
    c.vd.seed = 20261219;
    c.vd.render_min_ns = 1000000;
    c.vd.render_max_ns = 2000000;
    c.vd.submit_min_ns = 100000;
    c.vd.submit_max_ns = 300000;
    c.vd.scene_min_ns = 300000;
    c.vd.scene_max_ns = 600000;
    c.render_fps = (int)hz;
    c.duration_ns = 600LL * 1000000000;
    return present_harness_run_loop(c);
}

// Eager runs with the tuning, then with the defaults (the adaptive lag, 900 us of guard), then
// inline presents.
enum Mode { TUNED, DEFAULTS, INLINE };

int main()
{
    // The frame loop's own lines (progress, exit report) are not the figures.
    tindrel_log_parse_levels("*:warn");
    for (Mode mode : {TUNED, DEFAULTS, INLINE}) {
        for (double hz : {60.0, 144.0, 240.0}) {
            unsetenv("TINDREL_EAGER_LAG_US");
            unsetenv("TINDREL_PT_GUARD_US");
            setenv("TINDREL_EAGER", mode == INLINE ? "0" : "1", 1);
            setenv("TINDREL_EAGER_LATTICE", "1", 1);
            if (mode == TUNED) {
                // The plan's first instant is the first render deadline not before now, up to a
                // render period after the frame; a plan joins the next one only when its last
                // instant (the next frame plus the lag) gets there, so the lag is a render
                // period plus the frame's jitter. The thread submits a staged frame a refresh
                // period less the guard before its target; with 3 ms of guard a canonical scene
                // published 2 ms before its target still makes its vblank.
                char lag[32];
                snprintf(lag, sizeof lag, "%lld", (long long)(1e6 / hz) + 3300);
                setenv("TINDREL_EAGER_LAG_US", lag, 1);
                setenv("TINDREL_PT_GUARD_US", "3000", 1);
            }
            env_switches_reread();
            const PresentHarnessResult r = run(hz);
            const bool eager = mode != INLINE;
            const char *what = mode == TUNED      ? "eager"
                               : mode == DEFAULTS ? "eager, defaults"
                                                  : "inline";
            printf("virtual display %.0f Hz (%s): %llu presents, p99 %.3f ms, repeated %llu, "
                   "dropped %llu%s\n",
                   hz, what, (unsigned long long)(eager ? r.eager_flips : r.inline_flips),
                   (double)r.p99_abs_ns / 1e6, (unsigned long long)r.repeated,
                   (unsigned long long)r.dropped,
                   mode != TUNED ? " (for the record)"
                   : r.p99_abs_ns < 500000 && !r.repeated && !r.dropped ? " (goal met)"
                                                                        : " (goal missed)");
        }
    }
    return 0;
}
