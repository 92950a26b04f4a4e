// bench/terrain_build_bench.cpp: the terrain frame build of the threaded test's 64-sector level
// (about 3,000 faces) serial and fanned out over the work pool, against a plain loop that only
// projects the same vertices with path_matrix_apply; prints the fan-out speed-up and the
// build-to-projection ratio with the faces per millisecond of each build.
#include "bench/bench_pair.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <cstdio>
#include <cstdlib>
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
    return sink == 12345.678 ? 1 : 0;
}
