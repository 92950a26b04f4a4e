// core/native/paths/terrain/terrain_gpu_draw.h: the retained terrain GPU cache's start-up and drawing:
// the 23 terrain pipelines, the uniform buffer of the selected draw state (uploaded at most once
// per recorded frame), the per-kind arena draws with the mods' material passes and the stock
// fallback, and the shutdown. Recording thread (bring-up and shutdown: the display owner).
#pragma once
#include "core/native/native_layout.h"
#include "core/native/native_tercache.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

enum { TERCACHE_PIPELINES = 23, TERCACHE_KINDS = 7 };

// The 48-byte push block of every terrain pipeline.
struct TerrainPC {
    float cbase[4];
    float cdims[4];
    int32_t pass_sel; // 0 normal, 1 fill pass, 2 key pass
    int32_t full_extent;
    int32_t mat_pass; // -1 every face, 0 faces without a material, m faces of material m
    int32_t snap;
};
static_assert(sizeof(TerrainPC) == 48, "TerrainPC is 48 bytes");

// Pipelines, arenas, the blank texture and the uniform buffer, all or nothing: 1 with the cache
// on. A null device clears the record and gives 0.
int tercache_init(rhi_device *dev);
// Tears everything down when dev is given.
void tercache_shutdown(rhi_device *dev);
// One pass kind (0 world, 1-3 the blend classes, 4 fill, 5 pre-pass, 6 key) inside the caller's
// open pass, from the selected draw state.
void tercache_draw(uint32_t kind, const NativeLayoutParams *block, rhi_texture *vram,
                   rhi_texture *key1, rhi_texture *key2, int stencil);
// The push block's caller part: cbase, cdims and full_extent from the layout block.
void tercache_push_from_layout(const NativeLayoutParams *block, TerrainPC *out);
// The renderer's table of the cache (registered once at boot).
const TercacheOps *tercache_ops(void);
// The pipeline of table row 1..23 (null when not built); the number of rhi_draw calls of the
// run and the material counters of the last draw (tests and the debug line).
rhi_pipeline *tercache_pipeline(int row);
uint64_t tercache_draw_calls(void);
void tercache_last_material_counts(uint32_t *passes, uint32_t *fallbacks);
