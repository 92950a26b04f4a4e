// RefCore graphics benchmarks.
//  - parse_batch: CPU time to walk an ordering table of 4,000 textured quads into draw splits
//    (no GL), as primitives per second and as a ratio to the goal of 10 million per second.
//  - scene_fps/W: scenes per second of the same 4,000 polygons drawn, read back and presented
//    at present size W x (3/4 W) on llvmpipe (SDL's offscreen driver unless DISPLAY is set).
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int POLYS = 4000;
constexpr double GOAL_PRIMS_PER_S = 10000000.0;

struct OT {
    std::vector<uint32_t> buf;
    RefX_OTTag *first;
};

// 4,000 gouraud-free textured quads over 8 texture pages and two blend states, like a scene.
OT build_ot(void)
{
    OT ot;
    ot.buf.assign((size_t)POLYS * 12 + 16, 0);
    RefX_OTTag *prev = nullptr;
    for (int i = 0; i < POLYS; i++) {
        RefX_OTTag *p = (RefX_OTTag *)&ot.buf[(size_t)i * 12];
        p->len = 9;
        p->pgxp = 0xFFFF;
        p->next = RefX_OTTerminator();
        uint32_t *w = RefX_PacketWords(p);
        const int x = (i * 37) % 300, y = (i * 53) % 220;
        const uint32_t page = 0x100 | (uint32_t)(8 + (i & 7));
        w[0] = 0x2C808080u | (i % 16 == 0 ? 0x02000000u : 0);
        w[1] = (uint32_t)y << 16 | (uint32_t)x;
        w[2] = 0;
        w[3] = (uint32_t)y << 16 | (uint32_t)(x + 20);
        w[4] = page << 16 | 0x0020;
        w[5] = (uint32_t)(y + 20) << 16 | (uint32_t)x;
        w[6] = 0x2000;
        w[7] = (uint32_t)(y + 20) << 16 | (uint32_t)(x + 20);
        w[8] = 0x2020;
        if (prev) prev->next = p;
        else ot.first = p;
        prev = p;
    }
    return ot;
}

void set_envs(int w, int h)
{
    DISPENV d;
    SetDefDispEnv(&d, 0, 0, w, h);
    PutDispEnv(&d);
    PutDispEnv(&d);
    DRAWENV e;
    SetDefDrawEnv(&e, 0, 0, w, h);
    e.dfe = 1;
    PutDrawEnv(&e);
}

void parse_batch(benchmark::State &state)
{
    OT ot = build_ot();
    set_envs(320, 240);
    for (auto _ : state) {
        ClearSplits();
        ParsePrimitivesLinkedListIn(ot.first, 0, ot.buf.data(), ot.buf.size() * 4);
        benchmark::DoNotOptimize(RefX_VertexCount());
    }
    ClearSplits();
    state.SetItemsProcessed(state.iterations() * POLYS);
    state.counters["prims_per_s"] =
        benchmark::Counter((double)state.iterations() * POLYS, benchmark::Counter::kIsRate);
    state.counters["ratio_to_goal_10M"] = benchmark::Counter(
        (double)state.iterations() * POLYS / GOAL_PRIMS_PER_S, benchmark::Counter::kIsRate);
}
BENCHMARK(parse_batch)->Unit(benchmark::kMicrosecond);

void scene_fps(benchmark::State &state)
{
    const int w = (int)state.range(0), h = w * 3 / 4;
    if (!SDL_getenv("DISPLAY") && !SDL_getenv("SDL_VIDEODRIVER"))
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (!RefX_Initialise("bench-refcore", w, h, 0, 1)) {
        state.SkipWithError("RefCore start-up failed");
        return;
    }
    OT ot = build_ot();
    set_envs(320, 240);
    for (auto _ : state) {
        RefX_BeginScene();
        ClearSplits();
        ParsePrimitivesLinkedListIn(ot.first, 0, ot.buf.data(), ot.buf.size() * 4);
        DrawAllSplits();
        RefX_EndScene();
    }
    state.counters["fps"] = benchmark::Counter((double)state.iterations(),
                                               benchmark::Counter::kIsRate);
    RefX_Shutdown();
}
BENCHMARK(scene_fps)->Arg(640)->Arg(2560)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
