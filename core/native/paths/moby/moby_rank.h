// core/native/paths/moby/moby_rank.h: moby ranking against the game's primitives. With
// TINDREL_MOBY_RANK on, each native moby triangle learns the place in the game's draw order of
// the guest primitive it reproduces: the guest primitives come from a walk of the game's ordering
// table ("FRESH", through the sub-tick view) or else from a capture of what the game submits
// through DrawOTag ("table"); the native triangles from the moby feed's recording. The ranking
// finds the screen shift between the two sets, matches each triangle to one primitive and
// publishes the matches in a double-buffered table that lookups read. Simulation thread; all
// storage static.
#pragma once
#include <cstdint>

enum : uint32_t {
    MOBY_RANK_PRIMS = 8192,   // primitives a table holds
    MOBY_RANK_TRIS = 32768,   // native triangles a recording holds
    MOBY_RANK_SLOTS = 65536,  // slots of a rank table
    MOBY_RANK_ENTRIES = 49151, // a rank table holding more takes no more
};

// Guest primitives in draw order; primitive i uses vertex slots 4i..4i+3.
struct MobyRankPrimTable {
    uint32_t frame;
    uint32_t count;
    int16_t x[4 * MOBY_RANK_PRIMS];
    int16_t y[4 * MOBY_RANK_PRIMS];
    uint8_t u[4 * MOBY_RANK_PRIMS];
    uint8_t v[4 * MOBY_RANK_PRIMS];
    int16_t clut[MOBY_RANK_PRIMS]; // -1 when untextured
    uint8_t vertices[MOBY_RANK_PRIMS]; // 3 or 4
    uint8_t textured[MOBY_RANK_PRIMS];
};

// One recorded native triangle.
struct MobyRankTri {
    uint32_t owner; // guest moby address
    uint32_t key;   // the builder's key word
    float x[3], y[3]; // screen pixels
    uint8_t u[3], v[3];
    int16_t clut; // (CLUT y << 6 | CLUT x >> 4) & 0x7FFF; -1 (0xFFFF) when untextured
    uint8_t textured;
};

// TINDREL_MOBY_RANK: unset, empty or beginning with "0" is off.
int moby_native_rank_enabled(void);

// Adds one polygon packet (code 0x20..0x3F; words after the tag, bytes of them) to table.
// Nothing is added when the table is full, the code is not a polygon or the packet is shorter
// than its layout. 1 when added.
int moby_rank_prim_add(MobyRankPrimTable *table, uint32_t code, const uint32_t *words,
                       uint32_t bytes);

// DrawOTag's hooks (registered with the runtime's native services), only while the switch is
// on: begin with the guest frame counter before the walk, record each polygon packet walked,
// end after the walk. A second walk in one frame appends to the first's capture.
void moby_native_rank_begin(uint32_t frame);
void moby_native_rank_record(uint32_t code, const uint32_t *words, uint32_t bytes);
void moby_native_rank_end(void);

// The feed's recording of a frame's native triangles: frame_begin starts a recording when the
// frame differs from the one recorded, else stops recording (a frame is recorded by its first
// feed); note appends while recording (at most 32,768); frame_end stops recording.
void moby_native_rank_frame_begin(uint32_t frame);
void moby_native_rank_note(uint32_t owner, uint32_t key, const float x[3], const float y[3],
                           const int32_t u[3], const int32_t v[3], int32_t textured,
                           int32_t clut_x, int32_t clut_y);
void moby_native_rank_frame_end(void);

// Ranks the recorded frame and publishes the result (once per frame; nothing while the switch
// is off). With TINDREL_MOBY_RANK_DBG one "[moby-rank]" line per newly ranked frame.
void moby_native_rank(void);

// The published rank + 1 of the native triangle (owner, key); 0 when the switch is off, the
// published table is empty, owner is 0 or the key is not in it.
int32_t moby_native_rank_lookup(uint32_t owner, uint32_t key);

// Tests: everything as at load. Then: fn (null: none) runs inside each ranking, after the
// matching and before the publish; the table of the next ranking starts with filler entries
// (owner 0xFFFFFFFF, keys from 0) so its limit is near.
void moby_native_rank_reset_for_test(void);
void moby_native_rank_set_midpoint_for_test(void (*fn)(void));
void moby_native_rank_prefill_for_test(uint32_t entries);
