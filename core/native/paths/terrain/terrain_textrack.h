// core/native/paths/terrain/terrain_textrack.h: the terrain's texture tracking: a change counter per tile
// (and one over all LQ tiles) moved on when the game rewrites a tile's LQ record, moves its LQ
// table or advances a tile's scroll phase; the scroll offsets of this build (interpolated between
// ticks on in-between builds) that the emission adds to V; the texture-pack record export
// (TINDREL_TEXPACK_RECORDS: JSON, with PNG previews in TINDREL_TEXPACK_RECORDS_DIR), the
// animation probe and the animation census.
// Simulation thread: the frame build calls both steps before its walk; the emission workers
// only read the scroll table and the counters.
#pragma once
#include <cstdint>

struct CPUState;

// A tile's change counter (1 before any change; textured faces copy it) and the overall LQ one.
uint32_t terrain_native_tile_change(uint32_t tile);
uint32_t terrain_native_lq_change(void);

// One tile's scroll offsets of this build, texels added to V: the far record's, the HQ
// quadrants' upper half and lower half.
struct TerrainScroll {
    float far_v, hq_v, hq_v2;
    uint8_t valid;
};
// The tile's entry when it scrolls in this build, else null (also at 128 and above).
const TerrainScroll *terrain_native_scroll(uint32_t tile);
// 1 when any tile scrolls in this build.
int terrain_native_scroll_in_use(void);

// The build's texture tracking: the LQ change counters, then the scroll scan.
void terrain_native_texture_track(CPUState *cpu);
// The build's record steps: the texture-pack record export, the animation probe and census.
void terrain_native_texture_records(CPUState *cpu);

// Tests: counters back to 1, copies, export, probe and census state forgotten.
void terrain_native_textrack_reset_for_tests(void);
