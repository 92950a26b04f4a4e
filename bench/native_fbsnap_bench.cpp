// bench/native_fbsnap_bench.cpp: the framebuffer snapshots on a headless device (lavapipe
// here), each figure against a reference measured in the same run:
//  - native_fbsnap_frame serving one 128 x 128 window request (the off-screen render of a
//    4,000-triangle scene and its read-back), against memcpy of the whole capture's bytes;
//  - fbsnap_match_quad over eight filled slots (the quad matches the last), against a plain
//    loop over the same eight rectangles.
#include "bench/bench_native.h"
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/native/fbsnap.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_screenshot.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Scene() fills the scene list once and capture() has the snapshot code render it, so that order
// matters. match() uses no scene: it fills the snapshot slots itself and times lookups against an
// array holding the same rectangles in the same order. Both ratios are time over reference time,
// so a larger number is slower.
enum { TRIS = 4000, SIDE = 128, MATCHES = 100000 };

// The callers hand this malloc'd buffer to fbsnap_deliver or fbsnap_store_area and do not free it
// themselves.
uint8_t *image(int32_t w, int32_t h)
{
    uint8_t *px = (uint8_t *)malloc((size_t)w * h * 4);
    memset(px, 0x80, (size_t)w * h * 4);
    return px;
}

// Lays the triangles on a grid of 40 columns by 20 rows, 800 places, so 4,000 triangles lie five
// deep. Triangles 41 and 841 both start at x 12, y 19.
void scene(void)
{
    native_scene_begin_frame(1);
    for (int i = 0; i < TRIS; i++) {
        SceneTri t;
        memset(&t, 0, sizeof t);
        const float x = (float)(i % 40) * 12, y = 8.0f + (float)(i / 40 % 20) * 11;
        const float xs[3] = {x, x + 24, x}, ys[3] = {y, y, y + 22};
        for (int k = 0; k < 3; k++) {
            t.v[k].x = xs[k];
            t.v[k].y = ys[k];
            t.v[k].z = 0.5f;
            // The product wraps modulo 2^32 and its low 24 bits give the colour under full alpha:
            // triangle 1 gets 0xFF3779B1.
            t.v[k].rgba = 0xFF000000u | (uint32_t)(i * 2654435761u & 0xFFFFFF);
        }
        native_scene_add_tri(&t, SCENE_CAT_WORLD, SCENE_KIND_DEFAULT);
    }
}

void capture(void)
{
    int32_t w = 0, h = 0;
    uint8_t *full = nullptr;
    native_capture_rgba(&full, &w, &h);
    const size_t bytes = (size_t)w * h * 4;
    free(full);
    // w and h keep their zeros if the capture writes nothing, and then there is no size for the
    // reference copy.
    if (bytes == 0) {
        printf("native_fbsnap_frame: no capture\n");
        return;
    }
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    double served = 0, copied = 0;
    bench_best_pair(
        1,
        [] {
            // Asked anew in each timed call, so that native_fbsnap_frame has a window to serve.
            fbsnap_on_move(0, 300, SIDE, SIDE, 640, 0);
            native_fbsnap_frame();
        },
        [&] { memcpy(dst.data(), src.data(), bytes); }, &served, &copied);
    printf("native_fbsnap_frame serving one %dx%d window request of a %d-triangle scene: %.3f ms, "
           "%.1f x memcpy of the capture's %.2f MB (%.3f ms)\n",
           SIDE, SIDE, TRIS, served * 1e3, served / copied, bytes / 1e6, copied * 1e3);
}

struct Rect {
    int32_t x, y, w, h;
};
volatile int32_t s_sink;

void match(void)
{
    fbsnap_reset();
    Rect rects[FBSNAP_SLOTS];
    for (int i = 0; i < FBSNAP_WINDOWS; i++) {
        rects[i] = {512 + 64 * i, 0, 64, 64};
        fbsnap_on_move(0, 300, 64, 64, rects[i].x, 0);
        uint32_t slot = 0, frame = 0;
        int32_t x, y, w, h;
        // Takes the request just made, to learn which slot the image must be delivered to.
        fbsnap_next_window_request(&slot, &x, &y, &w, &h, &frame);
        fbsnap_deliver(slot, image(128, 128), 128, 128);
    }
    for (int i = 0; i < FBSNAP_AREAS; i++) {
        rects[FBSNAP_WINDOWS + i] = {64 * i, 256, 64, 64};
        fbsnap_note_draw_env(64 * i, 256, 64, 64, 0, 0, 0);
        fbsnap_store_area((uint32_t)i, image(128, 128), 128, 128);
    }
    // Only the area with i = 3, at x 192, holds this quad. The windows fail on the left edge (192
    // + 4 - 512 is negative), area 0 on the right (192 + 40 = 232 exceeds 64), and area 3 passes
    // with 40 within 64 both ways.
    const int32_t px = 192, py = 256, u0 = 4, v0 = 4, u1 = 40, v1 = 40;
    double lookup = 0, plain = 0;
    bench_best_pair(
        MATCHES,
        [&] {
            float su, sv, ou, ov;
            s_sink = fbsnap_match_quad(px, py, 16, u0, v0, u1, v1, &su, &sv, &ou, &ov);
        },
        [&] {
            int32_t slot = -1;
            for (int i = 0; i < FBSNAP_SLOTS && slot < 0; i++) {
                const Rect &r = rects[i];
                const int32_t d = py - r.y;
                if (px + u0 - r.x >= 0 && v0 + d >= 0 && r.w >= px + u1 - r.x && r.h >= v1 + d)
                    slot = i;
            }
            s_sink = slot;
        },
        &lookup, &plain);
    printf("fbsnap_match_quad over %d filled slots (the last matches): %.1f ns, %.2f x plain loop "
           "(%.1f ns)\n",
           FBSNAP_SLOTS, lookup * 1e9, lookup / plain, plain * 1e9);
}

} // namespace

int main()
{
    if (!bench_native_up("no Vulkan device", 448)) return 0;
    native_layout_select();
    scene();
    capture();
    match();
    fbsnap_reset();
    native_shutdown();
    return 0;
}
