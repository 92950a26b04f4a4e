// tests/support/guest_fixture_shadow.h: the game's shadow and flame records written into the
// kit's guest image for the shadow and flame paths' tests: the shadow descriptor, the shadow list
// and its objects, g_KeltoShadow, the hero's keyframe radius records and the direction ring,
// g_KeltoFlame with its strand arrays, connection and cap-colour tables, and a fake game routine
// that writes the packets a test sets (FT3, G3, GT4 or any polygon). The sine table is the kit's
// (gf_sine_table). Simulation thread, one test at a time.
#pragma once
#include "tests/support/guest_fixture.h"
#include <cstdint>
#include <vector>

// ---- Object shadows ----

// The descriptor at the profile's shadow_state: texture words 0 and 1, and the list end.
void gf_shadow_descriptor(uint32_t w0, uint32_t w1, uint32_t list_end);
// Descriptor word 0 / 1 from their parts.
uint32_t gf_shadow_uv0(uint8_t u, uint8_t v, uint16_t clut);
uint32_t gf_shadow_uv1(uint8_t u, uint8_t v, uint16_t tpage);
struct GfShadowEntry {
    uint32_t object;
    int16_t radius, height; // corner 1's height offset
};
// The entries at the profile's shadow_list; the descriptor's list end is set past the last.
void gf_shadow_list(const std::vector<GfShadowEntry> &entries);
// The ground word: height (0: no shadow), tilt B (bits 16-21), tilt A (bits 22-27).
uint32_t gf_shadow_ground(uint16_t height, uint32_t tilt_b = 0, uint32_t tilt_a = 0);
// A shadowed object at addr: its s32 position and ground word at the profile's offsets.
void gf_shadow_object(uint32_t addr, int32_t x, int32_t y, int32_t z, uint32_t ground);

// ---- The hero shadow ----

struct GfKeltoShadow {
    int32_t pos[3];
    int8_t height[8];
    uint32_t scale_a, scale_b; // +0x08, +0x0c: either nonzero scales by 3/4
    int32_t over_water;
};
// g_KeltoShadow at the profile's hero_shadow.
void gf_kelto_shadow(const GfKeltoShadow &s);
// The hero's heading, animation and keyframe selectors (A low byte, B high byte) and blend.
void gf_kelto_pose(uint8_t heading, uint16_t anim, uint16_t key, uint8_t blend);
// The hero model at model_addr (its pointer in model-table entry 0), animation anim's header at
// header_addr, and its keyframe key's word naming a record at record_addr that holds the eight
// radii. record_addr 0 writes the word given in raw_word instead (an unbound handle).
void gf_kelto_keyframe(uint32_t model_addr, uint32_t anim, uint32_t header_addr, uint32_t key,
                       uint32_t record_addr, const uint8_t radii[8], uint32_t raw_word = 0);
// The sixteen direction words (X low half, Y high half).
void gf_shadow_ring(const int16_t x[16], const int16_t y[16]);

// ---- The flame ----

struct GfFlame {
    int32_t pos[3];
    uint32_t w1, w2, w1_super, w2_super; // strip texture words
    int8_t count[8], length[8];
    int32_t active;
    uint32_t super_word;
    int16_t attach[9];
};
// g_KeltoFlame at the profile's hero_flame.
void gf_flame(const GfFlame &f);
struct GfFlameVertex {
    int16_t x, y, z;
    uint8_t angle;
};
// Strand i's vertex array from vertex 0.
void gf_flame_strand(int strand, const std::vector<GfFlameVertex> &verts);
// The connection word for count (1..) of strands 0-3 (hi 0) or 4-7 (hi 1).
void gf_flame_conn(int hi, int count, uint8_t t, uint8_t n, uint8_t anchor);
// The four cap colours of set (0 normal, 1 super).
void gf_flame_cap_colours(int set, const uint32_t colours[4]);

// ---- The fake game routine ----

struct GfPacket {
    uint32_t flags; // GF_TEXTURED, GF_GOURAUD, GF_QUAD, GF_SEMI
    GfVertex v[4];
    uint16_t clut, tpage;
};
// What gf_packets_draw writes at the cursor, set before the routine runs.
void gf_packets_set(const std::vector<GfPacket> &packets);
void gf_packets_draw(struct CPUState *cpu, uint32_t addr);
