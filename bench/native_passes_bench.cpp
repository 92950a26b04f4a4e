// bench/native_passes_bench.cpp: the native frame's three scene passes (the depth pre-pass, the
// four key passes, the scene draw) on one 131,072-triangle scene of world, actors, blends and
// shadow decals, each figure against memcpy of the vertices the three passes write, measured in
// the same run (above 1 is faster than the copy):
//  - a whole frame at 640 x 480 on a headless device (lavapipe here): recorded, submitted and
//    waited on;
//  - the CPU side alone: the three vertex sets built.
#include "bench/bench_native.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Best of a few rounds, seconds per call; the two sides alternate round by round, so a busy
// machine slows both alike.
void best_pair(int rounds, const std::function<void()> &a, const std::function<void()> &b,
               double *best_a, double *best_b)
{
    *best_a = *best_b = 1e30;
    for (int round = 0; round < rounds; round++)
        for (int side = 0; side < 2; side++) {
            const auto t0 = std::chrono::steady_clock::now();
            (side ? b : a)();
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double *best = side ? best_b : best_a;
            if (s < *best) *best = s;
        }
}

// Small triangles over the 512 x 240 display, in sixteenths of the scene: ten of opaque world
// (three in four textured over 64 texture states, every other one a key surface), three of
// actors (key surfaces of the actor and rank passes), one of half-transparent and one of
// additive world, one of shadow decals (untextured subtractive shadows, which the pre-pass
// serves).
std::vector<SceneTri> scene(int n)
{
    std::vector<SceneTri> tris((size_t)n);
    for (int i = 0; i < n; i++) {
        SceneTri &t = tris[(size_t)i];
        bench_grid_tri(t, i, n);
        const int part = i % 16;
        t.bpp = 4;
        t.tpage_x = (i % 8) * 64;
        t.clut_y = 256 + i / 16 % 8;
        t.category = SCENE_CAT_WORLD;
        if (part < 10) {
            t.textured = i % 4 != 0;
            t.koff = part % 2 ? 1.0f : 0.0f;
        } else if (part < 13) {
            t.category = SCENE_CAT_ACTOR;
            t.textured = 1;
            t.koff = 1.0f;
            t.actor_key = 1;
            t.rank = 1.0f;
            t.mord = (uint32_t)(i % 64);
        } else if (part < 15) {
            t.textured = i % 2;
            t.blend = part == 13 ? 1 : 2;
        } else {
            t.category = SCENE_CAT_SHADOW;
            t.blend = 3;
            t.v[0].rgba = t.v[1].rgba = t.v[2].rgba = 0xFF404040u;
        }
    }
    return tris;
}

// The vertex sets of the three passes, built as the frame builds them.
struct VertexSets {
    std::vector<rhi_vertex> prepass, keys[4];
    int32_t prepass_count, key_count[4], draw_count;
    NativeKeyRun runs[NATIVE_KEY_RUNS_MAX];
};

void build_sets(VertexSets &v, const std::vector<SceneTri> &tris)
{
    const int32_t n = (int32_t)tris.size();
    v.prepass_count = native_prepass_build(tris.data(), n, v.prepass.data());
    for (int c = 0; c < 4; c++) {
        int32_t untextured = 0, nruns = 0;
        v.key_count[c] = native_build_key_list(tris.data(), n, 0, c, v.keys[c].data(), &untextured,
                                               v.runs, &nruns);
    }
    v.draw_count = native_draw_build(tris.data(), n, 0);
}

} // namespace

int main()
{
    if (!bench_native_up("full scene draw per frame: no Vulkan device")) return 0;
    const std::vector<SceneTri> tris = scene(MAX_SCENE_TRIS);
    native_scene_begin_frame(1);
    for (const SceneTri &t : tris) native_scene_add_tri(&t, t.category, SCENE_KIND_DEFAULT);

    VertexSets sets;
    sets.prepass.resize(NATIVE_PREPASS_MAX_VERTS);
    for (std::vector<rhi_vertex> &k : sets.keys) k.resize(NATIVE_SCENE_VERTS);
    build_sets(sets, tris);
    const int32_t vertices = sets.prepass_count + sets.key_count[0] + sets.key_count[1] +
                             sets.key_count[2] + sets.key_count[3] + sets.draw_count;
    const size_t bytes = (size_t)vertices * sizeof(rhi_vertex);
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    const auto copy = [&] { memcpy(dst.data(), src.data(), bytes); };

    // The first frame allocates the pass targets; it is not counted.
    native_render_frame(0, 0);
    rhi_wait_idle(g_native.dev);
    double t_frame, t_copy;
    best_pair(
        7,
        [&] {
            native_render_frame(0, 0);
            rhi_wait_idle(g_native.dev);
        },
        copy, &t_frame, &t_copy);
    NativeDrawReport report;
    native_draw_last_report(&report);
    printf("full scene draw per frame: %.2f ms, %.2fx memcpy of the %.1f MB of vertices the three "
           "passes write (%.3f ms); pre-pass %d, key passes %d, scene draw %d vertices (the frame "
           "drew %d and %d); device '%s'\n",
           t_frame * 1e3, t_copy / t_frame, bytes / 1e6, t_copy * 1e3, sets.prepass_count,
           sets.key_count[0] + sets.key_count[1] + sets.key_count[2] + sets.key_count[3],
           sets.draw_count, native_prepass_vertex_count(), report.vertices,
           rhi_device_name(g_native.dev));

    double t_build;
    best_pair(7, [&] { build_sets(sets, tris); }, copy, &t_build, &t_copy);
    printf("the three vertex sets built (CPU side): %.2f ms, %.2fx memcpy of the same %.1f MB "
           "(%.3f ms)\n",
           t_build * 1e3, t_copy / t_build, bytes / 1e6, t_copy * 1e3);
    native_shutdown();
    return 0;
}
