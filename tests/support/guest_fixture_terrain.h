// tests/support/guest_fixture_terrain.h: the game's terrain records written into the fixture
// kit's guest RAM image, packed from the record tables of the terrain data (not through the
// terrain path's readers): sectors in either face layout, the sector table, the LQ and HQ texture
// tables, the face UV pattern table, the visibility bytes, occlusion groups, the animation lists
// and the deferred-queue regions, each at the profile's addresses (the words naming a table) and
// in free RAM (the tables themselves, from a bump allocator); and a point placed at a chosen view
// position under the fixture's camera. Simulation thread, one test at a time.
#pragma once
#include <cstdint>
#include <vector>

// ---- Free RAM ----

// The allocator starts again at 0x80100000 (gf_reset leaves it alone).
void gf_terrain_reset(void);
// bytes rounded up to a word, zeroed: the address.
uint32_t gf_terrain_alloc(uint32_t bytes);

// ---- Sectors ----

struct GfTerrainVertex {
    uint32_t x, y, z; // 11, 11 and 10 bits, world/16 units from the origin
};
// Layout 0: six-bit vertex and colour indices, class, kind of five bits, semi mode.
// Layout 1: seven-bit indices, kind of four bits; class and semi are not packed.
struct GfLpFace {
    uint32_t v[4];      // v[2] == v[3] makes a triangle
    uint32_t colour[4]; // colour indices (entries, not bytes)
    uint32_t surface_class, bit12, kind;
    uint32_t semi, semi_mode;
};
struct GfHpFace {
    uint32_t v[4];
    uint32_t colour[4];
    uint32_t texture; // layout 0: 0xFF untextured, else tile | 0x80 semi; layout 1: the tile
    uint32_t uv_rotation;
    uint32_t fog, flip, bit12, kind, b6, b7; // the w3 bits
};
struct GfTerrainSector {
    uint32_t centre_x, centre_y, centre_z;
    uint32_t flags, radius; // flags in bits 13-15, radius in bits 0-12
    uint32_t origin_x, origin_y, origin_z;
    std::vector<GfTerrainVertex> lp_vertices;
    std::vector<uint32_t> lp_colours;
    std::vector<GfLpFace> lp_faces;
    std::vector<GfTerrainVertex> hp_vertices;
    std::vector<uint32_t> hp_colours_a, hp_colours_b; // near, far; as many of each
    std::vector<GfHpFace> hp_faces;
    uint32_t game_word;
    int32_t hp_offset_words;   // -1: the HP block right after the LP block
    uint32_t spare12, spare19; // the bytes the terrain does not read: u16 at +12, byte 19
};
uint32_t gf_terrain_vertex_word(const GfTerrainVertex &v);
void gf_terrain_lp_face_words(const GfLpFace &f, uint32_t layout, uint32_t out[2]);
void gf_terrain_hp_face_words(const GfHpFace &f, uint32_t layout, uint32_t out[4]);
// Writes the sector at addr (0: allocated) in the layout: its address. Its size in bytes.
uint32_t gf_terrain_sector(const GfTerrainSector &s, uint32_t layout = 0, uint32_t addr = 0);
uint32_t gf_terrain_sector_bytes(const GfTerrainSector &s);
// The sector pointer table (allocated) holding the words given, its address in the profile's
// table word and its count in the count word; the table's address.
uint32_t gf_terrain_sector_table(const std::vector<uint32_t> &entries);

// ---- Texture tables ----

struct GfTexRecord {
    uint32_t u0, v0, clut, u1, v1, tpage;
    uint32_t pattern; // byte offset into the face UV pattern table (bits 25-31 of word 1)
};
void gf_terrain_tex_record_words(const GfTexRecord &r, uint32_t out[2]);
struct GfLqTile {
    GfTexRecord far_record, near_record;
};
struct GfHqTile {
    GfTexRecord whole;
    GfTexRecord quadrant[4];
};
// The tables (allocated), their addresses in the profile's words, the tile count word: the
// table's address.
uint32_t gf_terrain_lq_table(const std::vector<GfLqTile> &tiles);
uint32_t gf_terrain_hq_table(const std::vector<GfHqTile> &tiles);
void gf_terrain_texture_count(uint32_t count);
// A pattern's two words at the profile's UV pattern table + offset.
void gf_terrain_uv_pattern(uint32_t offset, uint32_t e0, uint32_t e1);

// ---- Visibility, occlusion groups, animation lists, deferred queues ----

void gf_terrain_visibility(uint32_t index, uint8_t value);
// Each group's byte list as given (end it with 0xFF yourself, or not); the pointer table and
// lists allocated, the profile's group table and count words set. The table's address.
uint32_t gf_terrain_occ_groups(const std::vector<std::vector<uint8_t>> &groups);
// A list head at head_addr {count, pointer} of descriptors each naming index at +4 (and a phase
// word at +6 for the texture-animation list): the descriptor array's address.
uint32_t gf_terrain_anim_list(uint32_t head_addr, const std::vector<uint16_t> &indices,
                              const std::vector<uint16_t> &phases = {});
// The words of the profile's deferred-queue region (0 region a, 1 region b).
void gf_terrain_deferred_queue(int region, const std::vector<uint32_t> &words);

// ---- Placing points ----

// The point (world/16 units) whose camera-relative vector the fixture camera's matrix (the
// camera block as gf_camera wrote it) turns into view (vx, vy, vz), rounded to whole units;
// its camera position is the one gf_camera wrote.
void gf_terrain_point_at_view(double vx, double vy, double vz, int32_t out[3]);
