// bench/native_ring_bench.cpp: the scene ring, each figure as a ratio against a reference
// measured in the same run (above 1 is faster than the reference):
//  - publishing a 131,072-triangle scene (22 MB) against memcpy of its bytes ("x memcpy");
//  - a pick, ring render and release of a 4,000-triangle scene on lavapipe against the inline
//    render of the same scene, each as renders per second ("x inline").
#include "bench/bench_native.h"
#include "bench/bench_pair.h"
#include "core/native/native_frame.h"
#include "core/native/native_present.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void fill_scene(int32_t frame, int count)
{
    native_scene_reset_for_tests();
    native_scene_begin_frame(frame);
    SceneTri t;
    memset(&t, 0, sizeof t);
    for (int i = 0; i < count; i++) {
        const float x = (float)(i % 64) * 8, y = (float)(i / 64 % 28) * 8;
        const float xy[3][2] = {{x, y}, {x + 8, y}, {x, y + 8}};
        for (int k = 0; k < 3; k++) {
            t.v[k].x = xy[k][0];
            t.v[k].y = xy[k][1];
            t.v[k].z = 0.5f;
            t.v[k].rgba = 0xFF000000u | (uint32_t)i * 2654435761u >> 8;
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

void publish_against_memcpy(void)
{
    fill_scene(1, MAX_SCENE_TRIS);
    const size_t bytes = (size_t)MAX_SCENE_TRIS * sizeof(SceneTri);
    std::vector<uint8_t> dst(bytes);
    volatile int sink = 0;
    double t_pub, t_copy;
    bench_best_pair(
        3,
        [&] {
            native_scene_ring_reset_for_tests();
            sink = sink + native_scene_ring_publish(1, 0, 0.0, 0);
        },
        [&] {
            memcpy(dst.data(), native_scene_tris(), bytes);
            sink = sink + dst[bytes / 2];
        },
        &t_pub, &t_copy);
    printf("publish of %d triangles (%.1f MB): %.3f ms, %.2fx memcpy\n", MAX_SCENE_TRIS,
           (double)bytes / 1e6, t_pub * 1e3, t_copy / t_pub);
    native_scene_ring_reset_for_tests();
}

void ring_against_inline(void)
{
    fill_scene(2, 4000);
    int64_t target = 1;
    double t_ring, t_inline;
    bench_best_pair(
        20,
        [&] {
            native_scene_ring_publish(target, 0, 0.0, 0);
            const int slot = native_scene_ring_pick(target++);
            native_render_ring_slot(slot, -1, 0);
            rhi_wait_idle(g_native.dev);
        },
        [&] {
            native_render_frame(0, 0);
            rhi_wait_idle(g_native.dev);
        },
        &t_ring, &t_inline);
    printf("ring pick, render and release of 4000 triangles: %.0f/s, %.2fx inline (%.0f/s)\n",
           1 / t_ring, t_inline / t_ring, 1 / t_inline);
}

} // namespace

int main()
{
    publish_against_memcpy();
    if (!bench_native_up("ring render: no Vulkan device", 448)) return 0;
    ring_against_inline();
    native_shutdown();
    return 0;
}
