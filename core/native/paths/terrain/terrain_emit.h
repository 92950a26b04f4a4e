// core/native/paths/terrain/terrain_emit.h: the terrain's face emission: for one visible sector of a
// frame, either its entry in the GPU cache's draw state, or its vertices projected through the
// frame's camera and its faces walked pass by pass (LP, HP, fill) under the game's level-of-
// detail, fog and cull rules, appended as screen-space triangles to the worker's buffer; near
// high-detail quads are drawn as 2 x 2 grids of their quadrant textures.
// The frame build fills the context on the simulation thread; the sector worker then runs on up
// to 8 pool workers at once, each on its own buffer and distinct positions, reading the context,
// the decoded sectors and guest memory only.
#pragma once
#include "core/native/paths/terrain/terrain_geometry.h"
#include <atomic>
#include <cstdint>

struct CPUState;
struct TerrainHostSector;

enum : uint32_t {
    TERRAIN_EMIT_WORKERS = 8,
    TERRAIN_EMIT_CAPACITY = 65536, // triangles of a worker's buffer and of the merged list
    TERRAIN_EMIT_SLACK = 4,        // a face is walked only with more free triangles than this
    TERRAIN_CENSUS_SECTORS = 1024,
    TERRAIN_EMIT_VERTICES = 16384, // emitted vertex positions kept for the verification report
};

// The frame build's decision for one emit position.
struct TerrainSectorBin {
    double cbin; // view depth of the sector centre in the LOD view
    uint8_t draw_hp, draw_lp;
    uint8_t hp_covered; // LP drawn as the handoff partner of a sector that draws HP too
    uint8_t gap_only;   // the LP pass emits only fill-tagged faces
    uint8_t fill_pass;
    uint8_t fog_reach;
};

// Where a position's triangles landed.
struct TerrainEmitSpan {
    uint8_t worker;
    uint32_t first, count;
};

// One sector's census entry (while the build arms the census).
struct TerrainSectorCensus {
    int32_t sector, flags, passes, lp_vertices, lp_faces, hp_vertices, hp_faces;
    int32_t vertices_walked, faces_walked, tris, vertices_in_front;
    int32_t origin_x, origin_y, origin_z;
    double min_depth, max_depth;
    float min_x, min_y, max_x, max_y;
};

// The cached-sector entry of the GPU cache's draw state; the program installs the GPU cache's
// entry, and without one the entry goes nowhere.
typedef void (*TerrainSectorEntryFn)(uint32_t slot, float x, float y, float z, uint32_t flags,
                                     const float *fit);
void terrain_native_set_sector_entry(TerrainSectorEntryFn fn);

// The cached-sector entry's flag bits.
enum : uint32_t {
    TERRAIN_ENTRY_ON = 1u << 0,
    TERRAIN_ENTRY_HP = 1u << 1,
    TERRAIN_ENTRY_LP = 1u << 2,
    TERRAIN_ENTRY_COVERED = 1u << 3,
    TERRAIN_ENTRY_GAP = 1u << 4,
    TERRAIN_ENTRY_FILL = 1u << 5,
    TERRAIN_ENTRY_FOG = 1u << 7,
    TERRAIN_ENTRY_FIT = 1u << 8,
    TERRAIN_ENTRY_NEAR = 1u << 9,
    TERRAIN_ENTRY_GEN_SHIFT = 12,
};

// The frame's emission context, filled by the build and read-only during the walk.
struct TerrainEmitContext {
    CPUState *cpu;
    int32_t matrix[9];          // the camera's 4.12 rotation
    double camera[3];           // the camera position / 16
    double h, h_eff, ofx, ofy;  // the console's H, the projection's H and the screen offsets
    int32_t fog_ref_base;       // the LOD word >> 2
    int32_t far_cull;           // the cull word >> 7, 0 without one
    int32_t textbl;             // TINDREL_TERRAIN_TEXTBL; non-zero: no CLUT fog
    int32_t lod_handoff;        // handoff on and extended LOD off
    int32_t extended_lod;
    uint32_t hq_table;
    double fog_scale;
    uint32_t cull;              // bit 0 HP pass, bit 1 LP and fill passes
    int32_t clutfog, nearhq, nearq, gapfill, lpkeep;
    int32_t lp_farcull, lp_admit, hp_drop;
    int32_t fill_fogslack;
    double fill_thinpx, nearz;
    int32_t lp_fit;             // the LP colour fit is active
    int32_t picker;             // the fill-tag picker's probes are offered every face
    int32_t capture;            // the emitted vertex positions are kept
    uint32_t diag;              // this build's emission diagnostics (TERRAIN_DIAG_*), 0: none
    uint32_t count;             // emit positions
    const uint16_t *sector_index;
    TerrainHostSector *const *sectors; // null: the position is skipped
    const TerrainSectorBin *bins;
    const uint8_t *cache_bytes; // 0 walk, 2 nothing, else the GPU cache draws it (3 near)
    const uint8_t *generations; // the cache slot's 3-bit generation per position, or null
    const uint32_t *queue_cells; // the deferred-queue census, sorted
    uint32_t queue_count;
    TerrainEmitSpan *spans;     // one per position
    TerrainEmitBuffer *buffers; // one per worker
    TerrainSectorCensus *census; // null: not armed
    std::atomic<uint32_t> *census_count;
};

// The emitted vertex positions of the verification build.
struct TerrainEmitVertices {
    std::atomic<uint32_t> count;
    float x[TERRAIN_EMIT_VERTICES], y[TERRAIN_EMIT_VERTICES];
};
TerrainEmitVertices *terrain_native_emit_vertices(void);

// Runs the emission of one position on the worker's buffer and records its span.
void terrain_native_sector_worker(uint32_t position, uint32_t worker,
                                  const TerrainEmitContext *ctx);
// Emits one position's sector into buf.
void terrain_native_emit_sector(TerrainEmitBuffer *buf, const TerrainEmitContext *ctx,
                                uint32_t position);
