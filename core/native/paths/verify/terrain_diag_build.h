// core/native/paths/verify/terrain_diag_build.h: the frame build's diagnostics: the sector-cache,
// occlusion and GPU-claim windows of 120 builds, the GPU claim census, the visibility lines of
// the bin-check frames with the wide-view census, the one-shot visibility census, the near-grid
// census line, the timing report, the one-shot sector dump with its coverage map and pixel box,
// and the face map's run state and header. All output goes to standard error. Simulation thread.
#pragma once
#include "core/native/paths/terrain/terrain_emit.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include <atomic>
#include <cstdint>

struct CPUState;
struct TerrainBuildStats;
struct TerrainCapturePrim;

enum : uint32_t {
    TERRAIN_DIAG_WINDOW_BUILDS = 120,
    TERRAIN_GAP_COLUMNS = 64,
    TERRAIN_GAP_ROWS = 36,
};

// Start of a build: counts it and prints the cache and occlusion windows every 120 builds.
void terrain_native_diag_build_begin(void);
// 1 when the face map runs in this build (TINDREL_TERRAIN_FACEMAP, from its frame, once).
int terrain_native_diag_facemap_begin(uint32_t frame);
// The census the emission fills in this build, or null: armed once, on the first build whose
// guest frame reaches TINDREL_TERRAIN_VERIFY_FRAME, while TINDREL_TERRAIN_SECTORDUMP is on.
TerrainSectorCensus *terrain_native_diag_census_arm(uint32_t frame,
                                                    std::atomic<uint32_t> **count);

// The visibility lines on the bin-check frames (with the wide-view census) and the one-shot
// visibility census after guest frame 1799.
void terrain_native_diag_visibility(CPUState *cpu, const TerrainVisChoice &v);

// The timer's sector marks of a serial walk: each start closes the previous sector's time and
// triangles; a negative sector closes the last one.
int terrain_native_diag_timers_on(void);
int64_t terrain_native_diag_now_us(void);
void terrain_native_diag_timer_sector(int32_t sector, uint32_t tris);

// The GPU claim census of a build that takes the GPU path: begin after the claims' per-build
// counters restart (it marks the census when TINDREL_TERRAIN_GPU_CENSUS or _GPU_DBG is on);
// rebake adds the slots reset for a waiting arena set; end, after the draw state is ended,
// prints "[tgpu-cen" (the build's increases) and, every 120 such builds, the "[ter-gpu" window
// (its sums restart) followed by the cache's statistics line. With _GPU_DBG the statistics line
// also prints at exit.
void terrain_native_diag_gpu_begin(void);
void terrain_native_diag_gpu_rebake(uint32_t slots);
void terrain_native_diag_gpu_end(int sub);

// The near-grid census line (TINDREL_TERRAIN_NEARCEN).
void terrain_native_diag_nearcen(const TerrainBuildStats &st);
// The windows' sums, then the timing report, the sector dump and the face-map header.
void terrain_native_diag_build_end(const TerrainDiagBuildEnd &e);

// The coverage map of the sector dump: rows of 64 characters ('#' game-only, '.' both, 'o'
// native-only, ' ' neither) into map (36 rows of 65 bytes, each ending in 0); the number of
// '#' cells, and in skipped the native triangles left out for a coordinate beyond 1500.
uint32_t terrain_native_gap_map(const TerrainCapturePrim *prims, uint32_t nprims,
                                const TerrainTri *tris, uint32_t ntris,
                                char map[TERRAIN_GAP_ROWS][TERRAIN_GAP_COLUMNS + 1],
                                uint32_t *skipped);

// Tests: the clock the timers read (null: the program's) and every window, once flag and
// switch cache forgotten.
void terrain_native_diag_set_clock_for_tests(int64_t (*clock)(void));
void terrain_native_diag_build_reset_for_tests(void);
