// bench/native_overlay_interp_bench.cpp: one present of 1,024 carried triangles, paired with the
// previous canonical frame's and appended to the scene, as 1,024 one-triangle runs (every run
// against every other: the quadratic case) and as 64 runs of 16, each against memcpy of the
// 1,024 triangles (172 KB) in the same run. Printed, never asserted.
#include "bench/bench_pair.h"
#include "core/host/base/host_flags.h"
#include "core/native/interp_capture.h"
#include "core/native/native_overlay_interp.h"
#include "core/native/native_scene.h"
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

enum { TRIS = OVERLAY_CARRY_MAX };

// The carried list of one canonical frame: runs of run_len triangles (a run per CLUT), moved by dx.
void canonical_frame(int32_t frame, int run_len, float dx, int64_t clock_ns)
{
    native_scene_begin_frame(frame);
    native_scene_set_prim(1);
    for (int i = 0; i < TRIS; i++) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        const float x = dx + (float)(i % 32) * 15, y = 10.0f + (float)(i / 32) * 7;
        const float xy[3][2] = {{x, y}, {x + 6, y}, {x, y + 5}};
        for (int k = 0; k < 3; k++) {
            t.v[k].x = xy[k][0];
            t.v[k].y = xy[k][1];
            t.v[k].rgba = 0xFF808080u;
        }
        const int run = i / run_len;
        t.clut_x = (run % 64) * 16;
        t.clut_y = run / 64;
        native_scene_add_tri(&t, SCENE_CAT_OVERLAY, SCENE_KIND_DEFAULT);
    }
    host_set_tick_capture_ns(clock_ns);
    native_canon_carry_apply();
}

void one_case(const char *what, int run_len)
{
    native_scene_reset_for_tests();
    native_overlay_interp_reset_for_tests();
    const int64_t t0 = 1000000000;
    canonical_frame(1, run_len, 0, t0);
    canonical_frame(2, run_len, 3, t0 + 20000000);
    interp_set_fixed_now(t0 + 30000000);
    std::vector<SceneTri> src(TRIS), dst(TRIS);
    memcpy(src.data(), native_scene_tris(), sizeof(SceneTri) * TRIS);
    double present = 0, copy = 0;
    bench_best_pair(
        20,
        [] {
            native_scene_reset_keep_ids();
            native_overlay_interpolate(0.5);
        },
        [&] { memcpy(dst.data(), src.data(), sizeof(SceneTri) * TRIS); }, &present, &copy);
    printf("overlay present, %d carried triangles as %s: %.1f us, %.1f x memcpy of their %.0f KB "
           "(%.2f us)\n",
           TRIS, what, present * 1e6, present / copy, sizeof(SceneTri) * TRIS / 1000.0, copy * 1e6);
    interp_set_fixed_now(0);
    host_set_tick_capture_ns(0);
}

} // namespace

int main()
{
    one_case("1024 one-triangle runs", 1);
    one_case("64 runs of 16", 16);
    return 0;
}
