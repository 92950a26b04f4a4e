// bench/native_texsel_bench.cpp: the textured runs and the HD upload pass on a headless device
// (lavapipe here), each figure against a reference measured in the same run:
//  - native_draw_texsel recording 131,072 textured triangles in 4,096 runs with a texture-pack
//    double that resolves every triangle, against the same call with packs inactive;
//  - "upl.hd" creating twelve 256 x 256 images, against memcpy of their bytes.
#include "bench/bench_native.h"
#include "core/native/native_draw.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

enum { TRIS = 131072, RUNS = 4096, IMAGES = 12, SIDE = 256 };

double seconds(const std::function<void()> &fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int s_packs = 0;
uint8_t s_image[4 * 4 * 4];

int packs_active(void)
{
    return s_packs;
}
int resolve(int, int, int, int, int bpp, int u0, int v0, int u1, int v1, TexKey *out)
{
    memset(out, 0, sizeof *out);
    out->thash = 1;
    out->bpp = bpp;
    out->x = u0;
    out->y = v0;
    out->w = u1 - u0 + 1;
    out->h = v1 - v0 + 1;
    return 1;
}
int lookup(const TexKey *, TexPackImage *out)
{
    memset(out, 0, sizeof *out);
    out->pixels = s_image;
    out->width = out->height = 4;
    out->w = out->h = 4;
    return 1;
}

// 4,096 runs of 32 triangles: one texture state each.
std::vector<SceneTri> triangles(void)
{
    std::vector<SceneTri> tris(TRIS);
    for (int i = 0; i < TRIS; i++) {
        SceneTri &t = tris[(size_t)i];
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) {
            t.v[k].x = (float)(i % 500);
            t.v[k].y = 8.0f + (float)(i % 200);
            t.v[k].u = (float)(k * 4);
            t.v[k].v = (float)(k * 2);
            t.v[k].rgba = 0xFF808080u;
        }
        t.textured = 1;
        t.bpp = 8;
        const int run = i / (TRIS / RUNS);
        t.tpage_x = (run % 16) * 64;
        t.clut_y = 256 + run / 16;
    }
    return tris;
}

// One recorded call over the whole list inside a frame; its seconds.
double record(const std::vector<SceneTri> &tris, const std::vector<int32_t> &idx)
{
    rhi_device *dev = g_native.dev;
    double s = 0;
    if (!rhi_begin_frame(dev)) return 0;
    rhi_begin_main_pass(dev, 0, 0, 0, 1);
    rhi_bind_vertex_buffer(dev, g_native.scene_vb);
    native_bind_forget();
    rhi_pipeline *table[1] = {g_native.pipe_tex_alpha};
    // Drawn with nothing in view: the figure is the recording, not the rasteriser.
    rhi_set_scissor(dev, 0, 0, 1, 1);
    s = seconds([&] {
        native_draw_texsel(0, idx.data(), TRIS, tris.data(), table, 1, g_native.pipe_hd_alpha, 0,
                           0);
    });
    rhi_end_pass(dev);
    rhi_end_frame(dev);
    native_texsel_pending_clear();
    return s;
}

void runs(void)
{
    const std::vector<SceneTri> tris = triangles();
    std::vector<int32_t> idx(TRIS);
    for (int i = 0; i < TRIS; i++) idx[(size_t)i] = i;
    double with = 1e30, without = 1e30;
    // The two sides alternate round by round, so a busy machine slows both alike.
    for (int round = 0; round < 5; round++) {
        s_packs = 1;
        const double a = record(tris, idx);
        s_packs = 0;
        const double b = record(tris, idx);
        if (a > 0 && a < with) with = a;
        if (b > 0 && b < without) without = b;
    }
    printf("native_draw_texsel, %d triangles in %d runs: every triangle resolved by an active "
           "pack %.3f ms, packs inactive %.3f ms: %.2fx the inactive call\n",
           TRIS, RUNS, with * 1e3, without * 1e3, with / without);
}

void uploads(void)
{
    std::vector<std::vector<uint8_t>> images(IMAGES, std::vector<uint8_t>((size_t)SIDE * SIDE * 4));
    for (int i = 0; i < IMAGES; i++) memset(images[(size_t)i].data(), 16 * i, images[0].size());
    std::vector<uint8_t> copy(images[0].size());
    double up = 1e30, mem = 1e30;
    for (int round = 0; round < 5; round++) {
        native_hd_cache_reset_for_tests();
        for (int i = 0; i < IMAGES; i++)
            native_texsel_note_key((uint64_t)(uintptr_t)images[(size_t)i].data(),
                                   (uint64_t)(uintptr_t)images[(size_t)i].data(), SIDE, SIDE, 128,
                                   128, NATIVE_HD_OWNER_MOD_TEXTURE);
        const double u = seconds([] { native_hd_cache_upload(); });
        const double m = seconds([&] {
            for (int i = 0; i < IMAGES; i++)
                memcpy(copy.data(), images[(size_t)i].data(), copy.size());
        });
        if (u < up) up = u;
        if (m < mem) mem = m;
    }
    printf("upl.hd creating %d %dx%d images: %.3f ms, %.1f x memcpy of their %.1f MB (%.3f ms)\n",
           IMAGES, SIDE, SIDE, up * 1e3, up / mem, (double)IMAGES * (double)images[0].size() / 1e6,
           mem * 1e3);
    native_hd_cache_reset_for_tests();
}

} // namespace

int main()
{
    if (!bench_native_up("no Vulkan device")) return 0;
    NativeModServices ops = {};
    ops.texpack_active = packs_active;
    ops.texpack_resolve_draw = resolve;
    ops.texpack_lookup_image = lookup;
    native_mod_services_set_ops(&ops);
    runs();
    uploads();
    native_mod_services_set_ops(nullptr);
    native_shutdown();
    return 0;
}
