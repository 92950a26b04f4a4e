// bench/native_inputs_bench.cpp: the native renderer's inputs, each figure as a ratio against a
// reference measured in the same run (above 1 is faster than the reference):
//  - appending 0x20000 triangles to the scene against memcpy of 168 bytes each (goal at least
//    0.3x);
//  - native_vram_sync of 64 changed 64 x 64 rectangles against memcpy of the same bytes (goal at
//    least 0.5x);
//  - the gp0 scene producer on a 4,000-polygon chain, in primitives per second against the goal
//    of 10 million (the reference renderer's parser goal).
#include "bench/bench_pair.h"
#include "core/native/native_scene.h"
#include "core/native/vram_mirror.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "tools/gp0-dump/gp0_scene.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

void scene_append(void)
{
    static SceneTri src[256];
    for (int i = 0; i < 256; i++) src[i].v[0].x = (float)i;
    std::vector<SceneTri> dst(MAX_SCENE_TRIS);
    int32_t frame = 1;
    double t_append, t_copy;
    bench_best_pair(
        3,
        [&] {
            native_scene_begin_frame(frame++);
            for (int i = 0; i < MAX_SCENE_TRIS; i++)
                native_scene_add_tri(&src[i & 255], SCENE_CAT_WORLD, 0);
        },
        [&] {
            for (int i = 0; i < MAX_SCENE_TRIS; i++)
                memcpy(&dst[(size_t)i], &src[i & 255], sizeof(SceneTri));
        },
        &t_append, &t_copy);
    printf("scene append of %d triangles: %.3f ms, %.2fx memcpy (goal 0.3x)\n", MAX_SCENE_TRIS,
           t_append * 1e3, t_copy / t_append);
}

void vram_sync(void)
{
    g_RefX_NullGPU = 1;
    std::vector<uint16_t> dst((size_t)64 * 64 * 64);
    double t_sync, t_copy;
    bench_best_pair(
        20,
        [&] {
            for (int i = 0; i < 64; i++) native_on_vram_changed((i % 16) * 64, (i / 16) * 64, 64, 64);
            native_vram_sync();
            VramUploadEntry e;
            while (native_vram_upload_take(0x7FFFFFFF, &e)) native_vram_entry_free(&e);
        },
        [&] {
            for (int i = 0; i < 64; i++)
                for (int y = 0; y < 64; y++)
                    memcpy(&dst[(size_t)(i * 64 + y) * 64],
                           &RefX_VRAM[((i / 16) * 64 + y) * 1024 + (i % 16) * 64], 128);
        },
        &t_sync, &t_copy);
    printf("native_vram_sync of 64 rectangles of 64 x 64: %.3f ms, %.2fx memcpy (goal 0.5x)\n",
           t_sync * 1e3, t_copy / t_sync);
}

// A chain of 4,000 polygon and sprite packets laid out as the DrawOTag replacement lays out its
// host chain: a 12-byte header, then the words.
void producer(void)
{
    enum { PACKETS = 4000 };
    std::vector<uint32_t> buf((size_t)PACKETS * 16);
    RefX_OTTag *prev = nullptr, *first = nullptr;
    size_t at = 0;
    for (int i = 0; i < PACKETS; i++) {
        const uint32_t x = (uint32_t)(i % 300), y = (uint32_t)(i / 300) * 16;
        std::vector<uint32_t> w;
        switch (i % 4) {
        case 0: w = {0x20000000u | (uint32_t)i, y << 16 | x, y << 16 | (x + 8), (y + 8) << 16 | x}; break;
        case 1:
            w = {0x2C808080u, y << 16 | x, 0x78030000u, y << 16 | (x + 16), 0x00050010u,
                 (y + 16) << 16 | x, 0x00001000u, (y + 16) << 16 | (x + 16), 0x00001010u};
            break;
        case 2:
            w = {0x38FF0000u, y << 16 | x, 0x0000FF00u, y << 16 | (x + 8), 0x00FF0000u,
                 (y + 8) << 16 | x, 0x000000FFu, (y + 8) << 16 | (x + 8)};
            break;
        default: w = {0x64808080u, y << 16 | x, 0x78030000u, 0x00100010u}; break;
        }
        RefX_OTTag *tag = (RefX_OTTag *)&buf[at];
        tag->next = RefX_OTTerminator();
        tag->len = (uint16_t)w.size();
        tag->pgxp = 0xFFFF;
        memcpy(RefX_PacketWords(tag), w.data(), w.size() * 4);
        at += 3 + w.size() + 1; // header, words, and a spare word keeping 8-byte alignment
        at = (at + 1) & ~(size_t)1;
        if (prev)
            prev->next = tag;
        else
            first = tag;
        prev = tag;
    }
    std::vector<SceneTri> out(8000);
    double best = 1e30;
    for (int round = 0; round < 7; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < 20; r++)
            gp0_scene_build(first, PACKETS, nullptr, out.data(), 8000, nullptr);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20;
        if (s < best) best = s;
    }
    const double rate = (double)PACKETS / best;
    printf("gp0 scene producer on %d packets: %.1f million primitives/s, %.2fx the goal of 10 "
           "million\n",
           PACKETS, rate / 1e6, rate / 1e7);
}

} // namespace

int main(void)
{
    scene_append();
    vram_sync();
    producer();
    return 0;
}
