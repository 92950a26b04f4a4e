// core/native/paths/terrain/terrain_gpu_cache.h: the retained terrain GPU cache's arenas: 15 arenas
// (kind x 5 + class; kinds base, animated, near) of up to two vertex buffers each, first-fit
// ranges with deferred freeing, overflow buffers, the arena set's replacement at a level change
// and the retirement of the old buffers, the GPU vertex records and the per-triangle writer, the
// uploads and the statistics.
// Threads: the simulation thread allocates, releases, uploads, swaps and adopts; the thread that
// records frames runs the service (tercache_level_arenas), which alone creates and destroys
// buffers. They meet through atomic masks, counters and references.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

enum {
    TERCACHE_ARENAS = 15,
    TERCACHE_FREE_MAX = 1024,
    TERCACHE_PENDING_MAX = 1024,
    TERCACHE_DEAD_FACE = 0x1ff, // the face word of a dead vertex (slot 511)
};

// One GPU vertex, vertex binding 0 (the rhi_psx_vertex layout).
struct TerrainGpuVertex {
    int16_t pos[4];      // x, y, z times 4 relative to the sector origin; w the packed word
    uint8_t uv[4];       // the four texture bytes
    uint32_t col_far;    // RGBA8, alpha 0xff
    uint32_t col_near;   // RGBA8, alpha 0xff
    uint32_t mat[4];     // the face's texture words
    uint32_t face;       // slot, LP bit 9, generation bits 29-31; 0x1ff dead
    int16_t corners[12]; // the face's four corners, x, y, z each
};
static_assert(sizeof(TerrainGpuVertex) == 64, "GPU vertex is 64 bytes");

// Animated arenas' side record, binding 1.
struct TerrainGpuAnimSide {
    int16_t prev_pos[4];      // the previous position, w 0
    int16_t prev_corners[12]; // the face's previous corners
};
static_assert(sizeof(TerrainGpuAnimSide) == 32, "animation side record is 32 bytes");

// Near arenas' side record, binding 1: the texture bytes and far, near colours of the
// triangle's two other vertices, (k + 1) mod 3 as A and (k + 2) mod 3 as B.
struct TerrainGpuNearSide {
    uint8_t a_uv[4];
    uint32_t a_col[2];
    uint8_t b_uv[4];
    uint32_t b_col[2];
};
static_assert(sizeof(TerrainGpuNearSide) == 24, "near side record is 24 bytes");

// The writer's inputs, filled by the range build.
struct TerrainGpuVertexIn {
    int16_t pos[3];
    int16_t prev[3];   // the previous position of an animated vertex, else pos again
    uint32_t col_far;  // 24-bit RGB
    uint32_t col_near; // 24-bit RGB
    uint8_t uv[4];
    uint8_t corner;
};
struct TerrainGpuFaceIn {
    int16_t corners[12];
    int16_t prev_corners[12];
    uint32_t face;
    uint32_t tex[4];
    uint16_t texid;
};

// A growable GPU vertex list with its optional side arrays (present when the flag is set).
struct TerrainGpuList {
    TerrainGpuVertex *records;
    TerrainGpuAnimSide *anim;
    TerrainGpuNearSide *near;
    uint32_t count;
    uint32_t capacity;
    uint8_t has_anim;
    uint8_t has_near;
};

// One arena buffer.
struct TercacheArena {
    rhi_buffer *vertices; // capacity x 64 bytes
    rhi_buffer *side;     // x 32 (arenas 5-9), x 24 (arenas 10-14), none (0-4)
    uint32_t capacity;
};

struct TercacheStats {
    uint32_t live_ranges, live_vertices, capacity, prev_draws, pending;
    uint32_t hwm[TERCACHE_ARENAS], caps[TERCACHE_ARENAS];
    uint32_t alloc_failures[TERCACHE_ARENAS], adoptions[TERCACHE_ARENAS];
    uint64_t buffer_bytes;
    uint32_t service_calls, level_arena_builds, retired_draws;
};

// Start-up of the arenas: each arena gets one buffer of the start-up capacity (level -1); all
// or nothing. 1 with the cache on, 0 (nothing kept) otherwise; a null device clears the record.
int tercache_arena_start(rhi_device *dev);
// Saves the statistics, destroys every buffer (live, retired, new and ready) and clears the
// record.
void tercache_teardown(rhi_device *dev);
int tercache_enabled(void);
rhi_device *tercache_device(void);

// The per-frame service (recording thread): retirement, the level's arena set, overflow buffers.
void tercache_level_arenas(void);

// Level control (simulation thread).
void tercache_request_level(int32_t level);
void tercache_set_level(int32_t level);
int tercache_replacing(void);
uint32_t tercache_build_count(void);

// The arena steps of a build's begin (simulation thread): tercache_arena_begin_build counts the
// build, swaps in a ready arena set, adopts ready overflow buffers and rolls the draw count;
// tercache_arena_swap_adopt does only the swap and the adoption. tercache_arena_work_pending
// releases the pending frees that no held state older than them (floor, when have) and no build
// of the last 4 can still draw; the numbers released and still pending go to the outputs.
void tercache_arena_begin_build(void);
void tercache_arena_swap_adopt(void);
void tercache_arena_work_pending(int have, uint32_t floor, int *released, int *held);
uint32_t tercache_build_counter(void);
// Draw accounting of the recording thread: one arena buffer drawn; retired: it was retired.
void tercache_count_draw(int retired);
// 1 while the arena set is retiring and b is one of the arena's retired buffers.
int tercache_arena_retired(int arena, const TercacheArena *b);
// The buffer in an arena's slot and the vertices below its tail (what a draw covers).
const TercacheArena *tercache_arena_buffer(int arena, int buffer_index, uint32_t *tail);

// Ranges and uploads (simulation thread).
int tercache_range_alloc(int arena, int32_t count, uint32_t *first, int *buffer_index);
void tercache_range_release(int arena, int buffer_index, uint32_t first, int32_t count);
void tercache_upload_vertices(int arena, int buffer_index, uint32_t first,
                              const TerrainGpuVertex *records, uint32_t count);
void tercache_upload_anim(int arena, int buffer_index, uint32_t first,
                          const TerrainGpuAnimSide *records, uint32_t count);
void tercache_upload_near(int arena, int buffer_index, uint32_t first,
                          const TerrainGpuNearSide *records, uint32_t count);

// Appends one record (and its side records where the list has them); 0, or -1 when memory runs
// out (the list keeps its old capacity).
int terrain_native_gpu_list_append(TerrainGpuList *list, const TerrainGpuVertex *record,
                                   const TerrainGpuAnimSide *anim, const TerrainGpuNearSide *near);
void terrain_native_gpu_list_free(TerrainGpuList *list);
// Writes one triangle into list[cls + kind_offset] and, with near, twice into list[cls + 10].
int terrain_native_gpu_write_tri(TerrainGpuList lists[TERCACHE_ARENAS], int cls, int kind_offset,
                                 int near, const TerrainGpuFaceIn *face,
                                 const TerrainGpuVertexIn vin[3], int second);

// A cached sector's ranges: per arena the first vertex and count, the buffer (bit a set: slot 1)
// each range lives in, and the claim's state word.
struct TerrainGpuRanges {
    uint32_t first[TERCACHE_ARENAS];
    uint32_t count[TERCACHE_ARENAS];
    uint16_t buffer_mask;
    uint32_t state;
};
// Hands every non-empty range to tercache_range_release and clears the record.
void terrain_native_release_ranges(TerrainGpuRanges *ranges);

void tercache_stats(TercacheStats *out);
// The "[ter-gpu f=...]" statistics line for the guest frame and the build's rebake count.
void terrain_native_gpu_stats_line(uint32_t frame, long rebake);
uint32_t tercache_initial_capacity(int32_t level, int arena);
