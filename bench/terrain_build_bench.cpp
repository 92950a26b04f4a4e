// bench/terrain_build_bench.cpp: the terrain frame build of the threaded test's 64-sector level
// (about 3,000 faces) serial and fanned out over the work pool, against a plain loop that only
// projects the same vertices with path_matrix_apply; prints the fan-out speed-up and the
// build-to-projection ratio with the faces per millisecond of each build. Then a view of 654
// sectors shaped as level 10's floor, more than the sector cache's 511 slots, built again and
// again with the records the slots give up kept, against the same builds with those records
// dropped before each build (what the cache did before it kept them: every build decodes the
// sectors its walk evicted); prints the decodes a build on each side, the build-time ratio and
// the share of the dropping build that its decodes took.
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

int main()
{
    setenv("TINDREL_TERRAIN_FANOUT_MIN", "0", 1);
    env_switches_reread();
    gf_reset();
    gf_terrain_reset();
    tb_level();
    std::vector<uint32_t> addr;
    std::vector<GfTerrainVertex> all;
    std::vector<uint32_t> origin_x;
    for (uint32_t i = 0; i < 64; i++) {
        const GfTerrainSector s = tb_sector(1000 + 100 * i, 150, 20, 27, 0, 7);
        addr.push_back(gf_terrain_sector(s));
        for (const auto &v : s.lp_vertices) {
            all.push_back(v);
            origin_x.push_back(s.origin_x);
        }
        for (const auto &v : s.hp_vertices) {
            all.push_back(v);
            origin_x.push_back(s.origin_x);
        }
    }
    gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < 64; i++)
        gf_terrain_visibility(i, 0xFF);

    auto build = [] { terrain_native_build(gf_cpu(), 0); };
    build(); // the first build is serial and decodes the records
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    const double faces = st.faces;

    setenv("TINDREL_TERRAIN_TIMERS", "1", 1);
    env_switches_reread();
    double t_serial, t_fanned;
    auto serial = [&] {
        setenv("TINDREL_TERRAIN_TIMERS", "1", 1);
        env_switches_reread();
        build();
    };
    auto fanned = [&] {
        unsetenv("TINDREL_TERRAIN_TIMERS");
        env_switches_reread();
        build();
    };
    bench_best_pair(20, serial, fanned, &t_serial, &t_fanned);

    const int32_t m[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    double sink = 0;
    auto project = [&] {
        for (size_t i = 0; i < all.size(); i++) {
            double x, y, z;
            path_matrix_apply(m, 1000.0 - (950 + all[i].y), 1000.0 - (950 + all[i].z),
                              origin_x[i] + (double)all[i].x, &x, &y, &z);
            const double d = z > 1e-9 ? z : 1e-9;
            sink += x * 256 / d + y * 256 / d;
        }
    };
    double t_fanned2, t_project;
    bench_best_pair(20, fanned, project, &t_fanned2, &t_project);
    printf("terrain build (%d workers, %.0f faces): serial %.1f faces/ms, fanned out %.1f "
           "faces/ms, speed-up %.2f\n",
           workpool_worker_count(), faces, faces / (t_serial * 1e3), faces / (t_fanned * 1e3),
           t_serial / t_fanned);
    printf("terrain build against projecting its %zu vertices: serial ratio %.1f, fanned-out "
           "ratio %.1f\n",
           all.size(), t_serial / t_project, t_fanned2 / t_project);

    // Level 10's floor: rows of 25 cells, LP sectors (forced) but for rows 11 to 13, one quad a
    // sector, all visible.
    gf_reset();
    gf_terrain_reset();
    terrain_native_cache_reset();
    tb_level();
    const uint32_t floor_count = 654;
    std::vector<uint32_t> floor;
    for (uint32_t i = 0; i < floor_count; i++) {
        const uint32_t row = i / 25, depth = 1000 + 5 * i;
        floor.push_back(gf_terrain_sector(row >= 11 && row <= 13
                                              ? tb_sector(depth, 100, 0, 1, 0, 2)
                                              : tb_sector(depth, 100, 1, 0, 0x8000, 2)));
    }
    gf_terrain_sector_table(floor);
    for (uint32_t i = 0; i < floor_count; i++)
        gf_terrain_visibility(i, 0xFF);
    build(); // decodes every sector once
    struct Side {
        uint64_t builds, misses;
    } kept = {}, dropped = {};
    auto counted = [](Side &side, const std::function<void()> &f) {
        TerrainCacheStats before, after;
        terrain_native_cache_stats(&before);
        f();
        terrain_native_cache_stats(&after);
        side.builds++;
        side.misses += after.misses - before.misses;
    };
    double t_kept, t_dropped;
    bench_best_pair(
        40, [&] { counted(kept, build); },
        [&] {
            counted(dropped, [&] {
                terrain_native_cache_release_kept();
                build();
            });
        },
        &t_kept, &t_dropped);
    printf("terrain build of a %u-sector view (%u slots): %.1f decodes a build with the given-up "
           "records kept, %.1f with them dropped; %.3f ms against %.3f ms, ratio %.2f; the "
           "dropping build's decodes take %.0f %% of it\n",
           floor_count, (unsigned)TERRAIN_CACHE_SLOTS - 1, (double)kept.misses / kept.builds,
           (double)dropped.misses / dropped.builds, t_kept * 1e3, t_dropped * 1e3,
           t_kept / t_dropped, 100.0 * (t_dropped - t_kept) / t_dropped);
    return sink == 12345.678 ? 1 : 0;
}
