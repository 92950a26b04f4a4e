// core/native/paths/terrain/terrain_build.h: the terrain's frame build: the camera, the switches, the
// visible sectors (the game's table, a captured table, the frustum or every sector), the sector
// records with their view spheres and occlusion verdicts, the level-of-detail decision per
// sector, the face emission over the work pool and the merge of its spans into one list of at
// most 65,536 triangles; and the census of the game's deferred queues the emission looks up.
// Simulation thread; the emission workers run only inside terrain_native_build.
#pragma once
#include "core/native/paths/terrain/terrain_emit.h"
#include <cstdint>

struct CPUState;

enum : uint32_t {
    TERRAIN_QUEUE_WORDS = 8192, // read of each deferred-queue region at most
    TERRAIN_QUEUE_CELLS = 4096,
};

// The census of the game's deferred queues (regions A then B).
struct TerrainQueueCensus {
    uint32_t headers[2], cells[2];
    uint32_t count;
    uint32_t list[TERRAIN_QUEUE_CELLS]; // cell addresses, low two bits cleared, sorted
};
void terrain_native_queue_census(CPUState *cpu);
const TerrainQueueCensus *terrain_native_queue(void);

// The visibility table the terrain driver captured from the game's own draw (length -1: none).
void terrain_native_set_captured_vis(const uint8_t *table, int32_t length);

// Builds this frame's terrain triangles; group is the game's occlusion group (negative: none).
void terrain_native_build(CPUState *cpu, int32_t group);
// The fog scale a build uses: TINDREL_TERRAIN_FOGSCALE when it holds a number, else 4 over the
// fog-scale setting (4 while unset) unless TINDREL_TERRAIN_FOGDPCS is 0, else 1; never <= 0.
double terrain_native_fog_scale(void);

// The merged triangles of the last build.
const TerrainTri *terrain_native_tris(uint32_t *count);

// A sector's view sphere under the camera as the last build that saw it left it.
struct TerrainSectorView {
    float x, y, z, radius;
    uint8_t animated;
    uint32_t serial;
};
const TerrainSectorView *terrain_native_sector_view(uint32_t index); // null at 1024 and above

// What the last build did.
struct TerrainBuildStats {
    uint32_t visible;       // visible-list length
    uint32_t faces;         // LP and HP faces left to the CPU walk
    uint32_t tris;          // merged triangles
    uint32_t occluded;      // sectors the occlusion test hid
    uint32_t fanned;        // 1 when the walk ran on the pool
    uint32_t conflicts;     // eviction conflicts in this build
    uint32_t walks;         // walks of a parallel pass (more than 1: records kept by early walks)
    uint32_t kept;          // 1 when an in-between build kept the last build's triangles
    uint32_t lod_hp, lod_lp; // positions drawing HP, LP
    uint32_t textured_tris, near_clipped, clip_culled; // the triangle writer's, summed
    double camera_scale, depth_scale;
    TerrainEmitStats emit;  // summed over the workers
};
void terrain_native_build_stats(TerrainBuildStats *out);
// The visible list and the bins of the last build.
const uint16_t *terrain_native_visible_list(uint32_t *count);
const TerrainSectorBin *terrain_native_bins(void);

// Tests: the first-build state, the switch caches, the conflict counter and the level word.
void terrain_native_build_reset_for_tests(void);
