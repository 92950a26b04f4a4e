// bench/native_draw_bench.cpp: the native scene draw, each figure against a reference measured
// in the same run:
//  - the CPU side of native_draw_scene (slots, texture sort, every vertex) on 131,072 triangles
//    against memcpy of the 15.7 MB of vertices it writes (goal at least 0.25x);
//  - frames per second of a 4,000-triangle textured scene at 640 x 480 on a headless device
//    (lavapipe here), printed beside the frames per second of an empty frame on the same device.
#include "bench/bench_native.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double seconds_per_call(int reps, const std::function<void()> &fn)
{
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; i++) fn();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
        if (s < best) best = s;
    }
    return best;
}

// n triangles over the 512 x 240 display: every fourth untextured, the rest textured over 64
// texture states, a few blended.
std::vector<SceneTri> scene(int n)
{
    std::vector<SceneTri> tris((size_t)n);
    for (int i = 0; i < n; i++) {
        SceneTri &t = tris[(size_t)i];
        bench_grid_tri(t, i, n);
        t.textured = i % 4 != 0;
        t.bpp = 4;
        t.tpage_x = (i % 8) * 64;
        t.clut_y = 256 + i % 8;
        t.blend = i % 16 == 0 ? 1 : 0;
        t.category = i % 32 == 0 ? SCENE_CAT_ACTOR : SCENE_CAT_WORLD;
    }
    return tris;
}

void cpu_side(void)
{
    native_note_display_env(0, 0, 512, 240);
    native_note_draw_env(0, 8, 512, 224);
    const std::vector<SceneTri> tris = scene(MAX_SCENE_TRIS);
    static std::vector<rhi_vertex> dst((size_t)NATIVE_SCENE_VERTS);
    const size_t bytes = (size_t)3 * MAX_SCENE_TRIS * sizeof(rhi_vertex);
    int32_t written = 0;
    double t_build = 1e30, t_copy = 1e30;
    // The two sides alternate round by round, so a busy machine slows both alike.
    for (int round = 0; round < 7; round++) {
        const double b = seconds_per_call(1, [&] {
            written = native_draw_build(tris.data(), MAX_SCENE_TRIS, 0);
        });
        const double c = seconds_per_call(1, [&] {
            memcpy(dst.data(), native_draw_vertices(), bytes);
        });
        if (b < t_build) t_build = b;
        if (c < t_copy) t_copy = c;
    }
    printf("scene draw CPU side, %d triangles (%d vertices): %.3f ms, %.2fx memcpy of %.1f MB "
           "(%.3f ms; goal 0.25x)\n",
           MAX_SCENE_TRIS, written, t_build * 1e3, t_copy / t_build, bytes / 1e6, t_copy * 1e3);
}

void frames_per_second(void)
{
    if (!bench_native_up("frames per second: no Vulkan device")) return;
    const std::vector<SceneTri> tris = scene(4000);
    int32_t frame = 1;
    const double t_empty = seconds_per_call(20, [&] {
        native_scene_begin_frame(frame++);
        native_render_frame(0, 0);
    });
    const double t_scene = seconds_per_call(20, [&] {
        native_scene_begin_frame(frame++);
        for (const SceneTri &t : tris) native_scene_add_tri(&t, t.category, SCENE_KIND_DEFAULT);
        native_render_frame(0, 0);
    });
    printf("4,000-triangle textured scene at 640x480: %.1f frames per second (%.2f ms); an empty "
           "frame: %.1f frames per second (%.2f ms); device '%s'\n",
           1.0 / t_scene, t_scene * 1e3, 1.0 / t_empty, t_empty * 1e3,
           rhi_device_name(g_native.dev));
    native_shutdown();
}

} // namespace

int main()
{
    cpu_side();
    frames_per_second();
    return 0;
}
