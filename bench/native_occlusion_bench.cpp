// bench/native_occlusion_bench.cpp: the occlusion grid and the hdfold atlas, each figure as a
// ratio against a reference measured in the same run (above 1 is faster than the reference):
//  - 100,000 occlusion tests against a plain loop reading the same cells ("x plain loop");
//  - the grid update on lavapipe (the downsampling of a 1920 x 1080 pre-pass and the decode of
//    the read-back) against rhi_blit_target of that pre-pass size ("x blit");
//  - placing and uploading 96 tiles of 64 x 64 against memcpy of their bytes ("x memcpy").
#include "bench/bench_pair.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// The occlusion tests feed the grid a read-back made up in memory, so they run before any device
// exists. The other two cases need the device that main brings up, and the grid update also needs
// the depth pre-pass main draws from a single triangle. The hdfold case installs its own texture
// services, which answer from s_tiles, and removes them at the end. GPU cases wait for the device
// inside the timed part, so they measure finished work and not just its recording.
const int TESTS = 100000;

// Rectangles over the picture, 20 to 60 pixels wide, at depths that reach the cells.
struct Rect {
    float x0, y0, x1, y1, depth;
};
// The fixed seed gives the same rectangles in every run. The shift drops the generator's low bits,
// which repeat with short periods. x1 can reach 518, past the 512-pixel picture, so the plain loop
// has to clamp its columns.
std::vector<Rect> rects(void)
{
    std::vector<Rect> r((size_t)TESTS);
    uint32_t s = 12345;
    auto next = [&s] { return (s = s * 1664525u + 1013904223u) >> 8; };
    for (Rect &q : r) {
        q.x0 = (float)(next() % 460);
        q.y0 = (float)(next() % 190);
        q.x1 = q.x0 + 20 + (float)(next() % 40);
        q.y1 = q.y0 + 10 + (float)(next() % 24);
        q.depth = 3000 + (float)(next() % 4000);
    }
    return r;
}

void occlusion_tests(void)
{
    native_occl_reset_for_tests();
    const NativeOcclCamera cam = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, 1};
    native_set_scene_camera(cam.v);
    NativePrepassResult m = {};
    m.u_scale = 1.0f / 512;
    m.v_scale = 1.0f / 224;
    native_occl_queue_camera(&m, 1);
    std::vector<uint8_t> px(NATIVE_OCCL_READBACK_BYTES);
    for (size_t i = 0; i < px.size(); i += 4) {
        // Farther towards the right: a mix of hidden and visible answers.
        const double depth = 1000 + (double)(i / 4 % NATIVE_OCCL_GRID_W) * 100;
        // Stores 1 - 1/depth as a 24-bit fraction, high byte first. Column 0 has depth 1000, so
        // 0.999 becomes 0xFFBE76 and the bytes FF, BE, 76. Near depth 7000 one step is about 3
        // units, well under the 100 between columns.
        const uint32_t d = (uint32_t)std::lround((depth - 1) / depth * 16777215.0);
        px[i] = (uint8_t)(d >> 16);
        px[i + 1] = (uint8_t)(d >> 8);
        px[i + 2] = (uint8_t)d;
    }
    native_occl_take_readback(1, px.data(), NATIVE_OCCL_GRID_W, NATIVE_OCCL_GRID_H);
    std::vector<float> cells((size_t)NATIVE_OCCL_GRID_W * NATIVE_OCCL_GRID_H);
    // Copied into one row-major array, so that the plain loop pays for memory reads and not for
    // calls.
    for (int r = 0; r < NATIVE_OCCL_GRID_H; r++)
        for (int c = 0; c < NATIVE_OCCL_GRID_W; c++)
            cells[(size_t)(r * NATIVE_OCCL_GRID_W + c)] = native_occl_cell(c, r);
    const std::vector<Rect> rs = rects();
    volatile int sink = 0;
    double t_test, t_plain;
    bench_best_pair(
        1,
        [&] {
            int hidden = 0;
            for (const Rect &q : rs)
                hidden += native_occlusion_test(q.x0, q.y0, q.x1, q.y1, q.depth, &cam);
            sink = sink + hidden;
        },
        [&] {
            // The same cells, margin included, without any rule.
            int hidden = 0;
            for (const Rect &q : rs) {
                // Columns are 8 pixels wide and 48 rows share 224 lines; one extra cell is taken
                // on each side. x from 100 to 140 gives columns 11 to 18, and y from 56 to 70
                // gives rows 11 to 16.
                const int c0 = std::max(0, (int)(q.x0 / 8) - 1),
                          c1 = std::min(NATIVE_OCCL_GRID_W - 1, (int)(q.x1 / 8) + 1);
                const int r0 = std::max(0, (int)(q.y0 * 48 / 224) - 1),
                          r1 = std::min(NATIVE_OCCL_GRID_H - 1, (int)(q.y1 * 48 / 224) + 1);
                const float d = q.depth - 1500;
                // Stays 1 while each cell read is nearer than d, and the first that is not ends
                // both loops. At depth 5000 d is 3500: a cell of 2800 lets the scan go on, one of
                // 3600 makes the rectangle visible.
                int behind = 1;
                for (int r = r0; r <= r1 && behind; r++)
                    for (int c = c0; c <= c1 && behind; c++)
                        behind = cells[(size_t)(r * NATIVE_OCCL_GRID_W + c)] < d;
                hidden += behind;
            }
            sink = sink + hidden;
        },
        &t_test, &t_plain);
    printf("%d occlusion tests: %.3f ms, %.2fx plain loop\n", TESTS, t_test * 1e3,
           t_plain / t_test);
}

void grid_update(void)
{
    rhi_device *dev = g_native.dev;
    rhi_texture *pre = native_prepass_target();
    uint32_t w = 0, h = 0;
    rhi_texture_size(pre, &w, &h);
    rhi_texture *copy = rhi_create_render_target(dev, w, h);
    if (!copy) {
        printf("grid update: no %ux%u target\n", w, h);
        return;
    }
    double t_grid, t_blit;
    bench_best_pair(
        5,
        [&] {
            if (!rhi_begin_frame(dev)) return;
            native_occl_grid_update();
            rhi_end_frame(dev);
            // Inside the timed part on both sides, so that the GPU's work counts and the frame
            // overhead is the same for each.
            rhi_wait_idle(dev);
        },
        [&] {
            if (!rhi_begin_frame(dev)) return;
            rhi_blit_target(dev, copy, pre);
            rhi_end_frame(dev);
            rhi_wait_idle(dev);
        },
        &t_grid, &t_blit);
    printf("grid update of a %ux%u pre-pass: %.3f ms, %.2fx blit\n", w, h, t_grid * 1e3,
           t_blit / t_grid);
    rhi_destroy_texture(dev, copy);
}

// At file scope because the service hooks below are lambdas without captures and can't reach a
// local. The images they return point into these buffers, so the tiles must stay in place while
// the services are set.
std::vector<std::vector<uint8_t>> s_tiles;

void hdfold_tiles(void)
{
    for (int i = 0; i < 96; i++) s_tiles.emplace_back((size_t)64 * 64 * 4, (uint8_t)i);
    NativeModServices ops = {};
    ops.texpack_active = [] { return 1; };
    ops.texpack_resolve_draw = [](int tp_x, int, int, int, int, int, int, int, int, TexKey *out) {
        // The key carries tp_x as its hash, and the lookup below uses that hash as an index: tp_x
        // 5 yields tile 5. It must therefore stay below 96.
        out->thash = (uint64_t)tp_x;
        return 1;
    };
    ops.texpack_lookup_image = [](const TexKey *key, TexPackImage *out) {
        *out = {s_tiles[key->thash].data(), 64, 64, 0, 0, 64, 64};
        return 1;
    };
    native_mod_services_set_ops(&ops);
    rhi_device *dev = g_native.dev;
    std::vector<uint8_t> dst((size_t)96 * 64 * 64 * 4);
    const float u[3] = {0, 16, 0}, v[3] = {0, 0, 16};
    double t_fold, t_copy;
    bench_best_pair(
        5,
        [&] {
            // Empties the atlas first, so that each repetition places all 96 tiles again.
            native_hdfold_reset();
            for (int i = 0; i < 96; i++) native_hdfold_resolve_face(i, 0, 0, 0, 16, u, v);
            if (!rhi_begin_frame(dev)) return;
            native_hdfold_upload();
            rhi_end_frame(dev);
            rhi_wait_idle(dev);
        },
        [&] {
            for (int i = 0; i < 96; i++)
                memcpy(&dst[(size_t)i * 64 * 64 * 4], s_tiles[(size_t)i].data(), 64 * 64 * 4);
        },
        &t_fold, &t_copy);
    printf("placing and uploading 96 tiles of 64 x 64: %.3f ms, %.2fx memcpy\n", t_fold * 1e3,
           t_copy / t_fold);
    native_mod_services_set_ops(nullptr);
}

} // namespace

int main()
{
    // Run before the bring-up, so this figure is printed even on a machine without a Vulkan
    // device.
    occlusion_tests();
    NativeOptions o = {};
    o.renderer = 1;
    o.headless = 1;
    o.wants_captures = 1;
    o.raster_quantize = -1;
    if (native_bring_up(&o, 1920, 1080) != 0 || !g_native.active) {
        printf("grid update and hdfold uploads: no Vulkan device\n");
        return 0;
    }
    native_note_display_env(0, 0, 512, 240);
    native_note_draw_env(0, 8, 512, 224);
    native_scene_begin_frame(1);
    SceneTri t;
    memset(&t, 0, sizeof t);
    // Covers the upper left half of the draw area set above, whose lines run from 8 to 232.
    const float xy[3][2] = {{0, 8}, {512, 8}, {0, 232}};
    for (int k = 0; k < 3; k++) {
        t.v[k].x = xy[k][0];
        t.v[k].y = xy[k][1];
        t.v[k].z = 0.2f;
        t.v[k].w = 1000;
        t.v[k].rgba = 0xFF808080u;
    }
    native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    native_layout_select();
    // The target has to exist before the pre-pass draws into it, and grid_update() later takes its
    // size from the same target.
    native_ensure_prepass_target();
    if (rhi_begin_frame(g_native.dev)) {
        native_depth_prepass();
        rhi_end_frame(g_native.dev);
    }
    if (native_prepass_result()->valid) grid_update();
    else printf("grid update: the pre-pass did not run\n");
    hdfold_tiles();
    native_shutdown();
    return 0;
}
