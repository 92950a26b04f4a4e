// bench/terrain_cache_bench.cpp: on a headless device, the per-frame CPU cost of a cached
// 64-sector frame (every sector claimed from its retained ranges, a new guest frame each time so
// the colour check runs, and its state entry written) against the CPU walk of the same 64
// sectors (the frame build with the cache off); and the draw state's upload (58,080 bytes in two
// uniform blocks) against memcpy of as many bytes. Prints both ratios.
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_gpu_claim.h"
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "core/rhi/rhi_vulkan.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main()
{
    setenv("TINDREL_TC_INITIAL_CAP", "65536", 1);
    env_switches_reread();
    gf_reset();
    gf_terrain_reset();
    tb_level();
    std::vector<uint32_t> addr;
    for (uint32_t i = 0; i < 64; i++)
        addr.push_back(gf_terrain_sector(tb_sector(1000 + 100 * i, 150, 20, 27, 0, 7)));
    const uint32_t table = gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < 64; i++)
        gf_terrain_visibility(i, 0xFF);

    rhi_device *dev = rhi_create_headless("terrain-cache-bench", 64, 64);
    if (!dev || tercache_init(dev) != 1) {
        fprintf(stderr, "terrain_cache_bench: no device or no cache\n");
        return 1;
    }
    auto walk = [] { terrain_native_build(gf_cpu(), 0); };
    walk(); // decodes the records

    std::vector<TerrainHostSector *> recs;
    for (uint32_t a : addr)
        recs.push_back(terrain_native_sector_lookup(gf_cpu(), a, 0, 0, 0, 0, table, 64));
    TerrainClaimFrame f = {};
    f.cpu = gf_cpu();
    f.matrix[0] = f.matrix[4] = f.matrix[8] = 4096;
    f.camera[1] = f.camera[2] = 1000;
    f.h_eff = 256;
    f.ofx = 256;
    f.ofy = 120;
    f.depth_scale = 1;
    uint32_t frame = 1;
    TercacheCamera cam = {};
    auto cached = [&] {
        f.frame = frame++;
        tercache_begin_frame(&cam, f.frame, 0);
        for (size_t i = 0; i < recs.size(); i++) {
            const double view[3] = {0, 0, 1000.0 + 100.0 * (double)i};
            uint8_t gen = 0;
            const uint32_t slot = (uint32_t)(recs[i] - terrain_native_cache_slot(0));
            if (terrain_native_gpu_claim(&f, slot, recs[i], addr[i], (int32_t)i, view, &gen))
                tercache_set_sector((int)slot, 0, 0, 0, 7u | (uint32_t)gen << 12, nullptr);
        }
        tercache_end_state();
    };
    cached(); // builds the ranges
    double t_cached, t_walk;
    bench_best_pair(20, cached, walk, &t_cached, &t_walk);

    // The upload: the state's two blocks written into a uniform buffer as the draw does, once
    // per frame, against memcpy of as many bytes.
    rhi_ubo *ubo = rhi_create_ubo(dev, (uint32_t)sizeof(TerrainGlobals), 2);
    const TercacheState *state = new TercacheState();
    std::vector<uint8_t> src(58080, 1), dst(58080);
    double t_upload, t_copy;
    uint64_t sink = 0;
    rhi_begin_frame(dev);
    bench_best_pair(
        200,
        [&] {
            rhi_ubo_write(ubo, 0, &state->globals, sizeof state->globals);
            rhi_ubo_write(ubo, 1, state->sec, sizeof state->sec);
        },
        [&] {
            memcpy(dst.data(), src.data(), src.size());
            sink += dst[7];
        },
        &t_upload, &t_copy);
    rhi_end_frame(dev);
    printf("terrain cache: a cached 64-sector frame costs %.3f of the CPU walk's (%.1f us "
           "against %.1f us)\n",
           t_cached / t_walk, t_cached * 1e6, t_walk * 1e6);
    printf("terrain cache: the state's upload (58,080 bytes in two blocks) costs %.2f memcpy of "
           "as many bytes\n",
           t_upload / t_copy);
    rhi_wait_idle(dev);
    rhi_destroy_ubo(dev, ubo);
    delete state;
    tercache_shutdown(dev);
    rhi_destroy(dev);
    return sink == 12345 ? 1 : 0;
}
