// core/native/paths/terrain/terrain_cache.h: the sector cache: 512 host copies of the game's terrain
// sectors, found by a 32-bit home hash with 15 more probes (slot 511 is never assigned, the GPU
// cache's slot records stop at 510), kept while the sector's header and vertex words are
// unchanged, evicted least recently used. A record a slot gives up is kept whole beside the
// slots (up to 1,024, the most a sector table lists), so a view of more sectors than the slots
// is decoded once and then taken back from there. Counters of hits, misses (each a decode) and
// the census of vertex-hash changes (TINDREL_TERRAIN_VHASH_CENSUS).
// Simulation thread (the build's serial pass); the emission workers only read the records.
#pragma once
#include "core/native/paths/terrain/terrain_format.h"
#include "core/native/paths/terrain/terrain_texture.h"
#include "core/native/paths/terrain/terrain_textrack.h"
#include <cstdint>

struct CPUState;

enum : uint32_t {
    TERRAIN_CACHE_SLOTS = 512,
    TERRAIN_CACHE_PROBES = 16,
    TERRAIN_CACHE_NEVER = 511,
    TERRAIN_CACHE_KEPT = 1024, // records the slots gave up
    TERRAIN_CACHE_KEPT_PROBES = 32,
    TERRAIN_VHASH_RECORDED = 32,
};

struct TerrainHostSector {
    uint32_t address;   // 0: empty slot
    uint32_t header[5]; // header words +4, +8, +12, +16, +20 at decode time
    uint32_t lq_change;
    uint32_t lru;
    uint32_t lp_vertex_count, lp_face_count, hp_vertex_count, hp_face_count;
    uint32_t flags;
    int zshift_select;
    uint32_t lp_colour_count, hp_colour_count;
    uint32_t gap_faces;
    uint32_t fill_generation;
    uint16_t origin_x, origin_y, origin_z;
    uint16_t centre_x, centre_y, centre_z;
    uint32_t radius;
    TerrainBounds bounds;
    uint32_t lp_colours, hp_colours_a, hp_colours_b, lp_faces_addr, hp_faces_addr;
    TerrainVertex *lp_vertices, *hp_vertices; // null: absent
    TerrainFace *lp_faces, *hp_faces;         // null: absent
    // Vertex animation state.
    TerrainVertex *prev_lp, *prev_hp;
    float *blend_lp, *blend_hp; // three floats a vertex
    uint32_t refresh_serial, inter_serial, anim_revision, anim_hash;
    int animated;
    uint32_t content_hash;
    TerrainColourFit fit;
    uint32_t decode_serial;
    uint32_t texture_revision;
};

struct TerrainCacheStats {
    uint32_t hits, misses, lru_clock, decode_serial;
    uint32_t taken_back; // hits answered by a kept record, moved back into a slot
    uint32_t vhash_changes;                         // with the census on
    uint32_t vhash_hashed;                          // sectors hashed with the census on
    uint32_t vhash_count;                           // of the recorded indices
    uint16_t vhash_sectors[TERRAIN_VHASH_RECORDED]; // table indices of changed sectors
};

// The host record of the sector at sector (never null), in a slot; decoded on a miss (no record
// in the slots or kept with these header and vertex words).
TerrainHostSector *terrain_native_sector_lookup(CPUState *cpu, uint32_t sector, uint32_t lq_table,
                                                uint32_t hq_table, int textbl, int hidetail,
                                                uint32_t sector_table, uint32_t sector_count);
// The slot the lookup of the sector at sector would return now: its record, else the one it
// would replace (nothing decoded, nothing stamped).
TerrainHostSector *terrain_native_lookup_slot(CPUState *cpu, uint32_t sector);
// The cached record of the sector at sector, in a slot or kept, or null when none is cached
// (nothing decoded).
TerrainHostSector *terrain_native_cache_find(uint32_t sector);
// The home slot of a sector address.
uint32_t terrain_native_home_slot(uint32_t sector);
// Slot i's record (null past the slots).
TerrainHostSector *terrain_native_cache_slot(uint32_t i);
// The frame build's tick of the LRU clock.
void terrain_native_cache_tick(void);
void terrain_native_cache_stats(TerrainCacheStats *out);
// Frees every record and clears the counters.
void terrain_native_cache_reset(void);
// Frees the kept records (those the slots gave up); the slots and counters stay.
void terrain_native_cache_release_kept(void);
// Clears the vertex-hash census (its counts and recorded indices).
void terrain_native_cache_vhash_clear(void);
// The frame build's texture refresh of a record whose copy of the overall counter is stale: the
// HP quads' primary copies, and the texture blocks of every textured face whose tile changed
// re-decoded as at decode time (the texture revision moves on then). The tables and switches
// are the lookup's.
void terrain_native_texture_refresh(CPUState *cpu, TerrainHostSector *sector, uint32_t lq_table,
                                    uint32_t hq_table, int textbl, int hidetail);
