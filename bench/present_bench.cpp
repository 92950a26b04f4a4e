// bench/present_bench.cpp: eager presenting on the virtual display for 10 simulated minutes at
// 60, 144 and 240 Hz (TINDREL_EAGER_LATTICE on; render 1-2 ms, submit 0.1-0.3 ms, scene
// 0.3-0.6 ms, jittered), against inline presents (TINDREL_EAGER=0) in the same run. Goal per
// rate: p99 of |flip - target| under 0.5 ms, no vblank repeating the scene before it, no
// published scene that never showed (the first simulated second not counted).
#include "core/host/base/env_switches.h"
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
    return present_harness_run(c);
}

int main()
{
    for (int eager = 1; eager >= 0; eager--) {
        if (eager) {
            unsetenv("TINDREL_EAGER");
            setenv("TINDREL_EAGER_LATTICE", "1", 1);
        } else {
            setenv("TINDREL_EAGER", "0", 1);
        }
        env_switches_reread();
        for (double hz : {60.0, 144.0, 240.0}) {
            const PresentHarnessResult r = run(hz);
            printf("virtual display %.0f Hz (%s): %llu presents, p99 %.3f ms, repeated %llu, "
                   "dropped %llu%s\n",
                   hz, eager ? "eager" : "inline",
                   (unsigned long long)(eager ? r.eager_flips : r.inline_flips),
                   (double)r.p99_abs_ns / 1e6, (unsigned long long)r.repeated,
                   (unsigned long long)r.dropped,
                   eager ? (r.p99_abs_ns < 500000 && !r.repeated && !r.dropped ? " (goal met)"
                                                                                : " (goal missed)")
                         : " (for the record)");
        }
    }
    return 0;
}
