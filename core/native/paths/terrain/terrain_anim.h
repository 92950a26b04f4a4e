// core/native/paths/terrain/terrain_anim.h: the terrain's vertex animation. Once per canonical build the
// cached vertices of every sector the game's animation lists name are moved into the previous
// copy and decoded again; on in-between builds previous and current are blended at the present's
// alpha (a sector that jumped by more than 64 units shows its current vertices). Also the vertex
// and colour hashes the build compares, and the terrain's in-between words.
// Simulation thread (the build's serial pass, before the emission workers start; the workers
// only read the arrays).
#pragma once
#include "core/native/paths/terrain/terrain_format.h"
#include <cstdint>

struct CPUState;
struct TerrainHostSector;

// The terrain's in-between words: set only while the terrain's in-between leg runs (its driver
// writes them), 0 outside it; the alpha keeps its last value and is read only while
// terrain_inter_active and terrain_inter_vanim are set. Read by the build, the vertex animation,
// the face emission and the feed.
extern bool terrain_inter_active;  // this build serves an in-between present
extern double terrain_inter_alpha; // the present's interpolation alpha, 0..1
extern bool terrain_inter_vanim;   // blend the vertex animation at that alpha
extern bool terrain_inter_tanim;   // texture animation applies on in-between presents

enum : uint32_t {
    TERRAIN_ANIM_SNAP = 64, // a coordinate moving further than this in one refresh snaps
};

// The serial of the current terrain build (the frame build moves it on at the start of every
// build, canonical and in-between); the refresh and blend serials of the sector records are
// compared with it.
uint32_t terrain_native_build_serial(void);
void terrain_native_set_build_serial(uint32_t serial);

// The animation-entry iterator over the profile's lists (scheme 1: two lists of record pointers
// whose record names a sector index at +4; scheme 2: three descriptor lists under a base word;
// any other scheme: no entries).
struct TerrainAnimIter {
    CPUState *cpu;
    uint32_t limit;        // sector indices at or above it are passed over
    uint32_t base;         // scheme 2: the base word (read once)
    int32_t list;          // the list or descriptor being walked; -1 before the first
    uint32_t entries;      // guest address of the current entry array
    uint32_t count, index; // of the current list
    uint32_t value;        // the value output of the current list
    int32_t skip_negative; // scheme 2: entry words with bit 31 are passed over
    uint32_t words_read;   // entry words read so far
};
void terrain_native_anim_begin(TerrainAnimIter *it, CPUState *cpu, uint32_t limit);
// 1 with the next sector index below the limit and its value output (0 for scheme 1), 0 when
// every list is exhausted.
int terrain_native_anim_next(TerrainAnimIter *it, uint32_t *index, uint32_t *value);

// Refreshes (canonical build) or blends (in-between build) the cached vertices of every animated
// sector of the table; count is the build's sector count (at most 1024); a table of 0 does
// nothing. TINDREL_TERRAIN_VANIMDBG (read once) prints the "[vanim" lines.
void terrain_native_vertex_anim(CPUState *cpu, uint32_t sector_table, uint32_t sector_count);
// The animated sectors the last call found in the table (records cached or not): 0 when the
// level animates no terrain, so an in-between build has nothing to blend.
uint32_t terrain_native_vertex_anim_entries(void);

// Decodes count packed vertex words at guest_addr into out (x bits 21-31, y bits 10-20, z bits
// 0-9 with the profile's z shift for the flag), through a host view when the whole run lies in
// one mapping, else through read32.
void terrain_native_decode_vertices(CPUState *cpu, uint32_t guest_addr, uint32_t count, int zshift,
                                    TerrainVertex *out);
// FNV-1a over the sector's LP then HP vertex words taken whole (counts and the HP offset from
// the header copy, words +4 .. +20); 0 becomes 1.
uint32_t terrain_native_vertex_hash(CPUState *cpu, uint32_t sector, const uint32_t header[5]);
// 1 when any coordinate of a and b differs by more than 64.
int terrain_native_vertices_moved(const TerrainVertex *a, const TerrainVertex *b, uint32_t count);
// out = previous + (current - previous) x alpha per coordinate (three floats a vertex).
void terrain_native_blend_vertices(const TerrainVertex *previous, const TerrainVertex *current,
                                   uint32_t count, double alpha, float *out);
// FNV-1a over the bytes of the sector's LP colours, then HP colour arrays A and B (empty ones
// skipped), as the sub-tick view shows them: 0 with *out written, -1 (nothing written) when the
// start of a range does not translate. A range that does not lie in one mapping is read through
// the context's read8.
int terrain_native_colour_hash(CPUState *cpu, const TerrainHostSector *sector, uint32_t *out);

// The position consumers draw vertex i of a sector's LP (hp 0) or HP (hp 1) list with: the
// blended one when the sector was blended in this build, else the current one.
void terrain_native_anim_position(const TerrainHostSector *sector, int hp, uint32_t i,
                                  float out[3]);
