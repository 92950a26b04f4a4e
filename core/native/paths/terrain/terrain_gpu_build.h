// core/native/paths/terrain/terrain_gpu_build.h: the range build of the terrain GPU cache: one host sector
// record turned into the 15 arenas' vertex lists (LP and HP faces, the HQ sub-quads, animation
// and near-variant side streams, fold-atlas slots), then one range per non-empty arena allocated
// and uploaded. Simulation thread, the serial pass of the frame build.
#pragma once
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include <cstdint>

struct CPUState;
struct TerrainHostSector;

enum {
    TERRAIN_GPU_BUILT = 0,
    TERRAIN_GPU_BUILD_FAILED = 1, // a list could not grow or an arena had no room
    TERRAIN_GPU_FOLD_PENDING = 5, // a face texture was not placed in the fold atlas
};

// Builds slot's ranges from rec with the slot's 3-bit generation in every face word; on success
// out holds per arena the first vertex and count and the buffer bits, else it is cleared (and
// nothing stays allocated). An animated record is never built as a near variant.
int terrain_native_build_sector(CPUState *cpu, uint32_t slot, const TerrainHostSector *rec,
                                uint32_t hq_table, int32_t sector_index, int near_variant,
                                uint32_t generation, TerrainGpuRanges *out);
