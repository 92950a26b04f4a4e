// core/native/paths/terrain/terrain_format.h: the game's terrain data as the terrain path reads it from
// guest RAM: the sector table and sector header, the LP and HP blocks with their packed vertex,
// colour and face words (face layouts 0 and 1), the LQ and HQ texture tables and their records,
// the face UV pattern table, the visibility bytes, the occlusion-group lists, the animation
// lists, the camera-relative vector, bounds and the content hash; and the one reader of colour
// entries. Every word goes through the context's memory callbacks (or a host view of the same
// bytes); a pointer taken from the game's records counts only with bit 31 set. Any thread that
// owns the context for reading.
#pragma once
#include <cstdint>

struct CPUState;

enum : uint32_t {
    TERRAIN_MAX_SECTORS = 1024, // sector counts above it are clamped
    TERRAIN_HEADER_BYTES = 28,  // header, then the LP block
    TERRAIN_LP_FACE_BYTES = 8,
    TERRAIN_HP_FACE_BYTES = 16,
    TERRAIN_MAX_TILES = 128, // tile indices are bits 0-6
    TERRAIN_OCC_LIST_BYTES = 2048,
    TERRAIN_OCC_LIST_SECTORS = 1024,
    TERRAIN_LIST_MAX = 1024,   // animation list counts valid 1..1024
    TERRAIN_VISIBLE = 0xFF,    // visibility byte of a sector drawn this frame
    TERRAIN_UNTEXTURED = 0xFF, // HP texture byte without a texture
};

// A texture attribute block: what a face's texture record decodes to.
struct TerrainTexAttr {
    int32_t textured;
    int32_t page_x, page_y; // pixels
    int32_t clut_x, clut_y; // pixels
    int32_t depth;          // 4, 8 or 16 (16 when untextured)
    int32_t blend;          // 0 opaque, 1..4 the semi-transparency mode plus 1
    uint32_t clut_word;
    uint32_t flags; // 0 from the decode; the emission may set it
    int16_t tile;   // -1 when none
};

// One decoded face (LP and HP alike; what an LP face lacks stays 0).
struct TerrainFace {
    uint8_t vi[4];
    uint8_t quad;                                // vi[2] != vi[3]
    uint8_t flip;                                // HP w3 bit 1
    uint16_t colour_offset[4];                   // byte offsets into the colour array(s)
    uint8_t fog_shift;                           // HP w3 bit 0
    uint8_t uv_rotation;                         // HP 0..3
    uint8_t tile;                                // texture byte bits 0-6
    uint8_t semi;                                // texture byte bit 7
    uint8_t fill_flag, fill_preview, floor_flag; // the fill rules'
    uint8_t surface_class;                       // LP w0 bits 0-4
    uint8_t bit12;
    uint8_t kind;          // LP 5 bits, HP 3 bits
    uint8_t texture_byte;  // 0xFF for LP faces and untextured HP faces
    uint8_t lp_semi_class; // LP: (w1 & 3) + 1 with w1 bit 2, else 0
    uint32_t hp_w3;
    uint32_t tex_change, primary_change; // tile change counters at the last refresh
    TerrainTexAttr far_block;
    float far_u[4], far_v[4];
    TerrainTexAttr near_block;
    float near_u[4], near_v[4];
};

// The 28-byte header as read, with the block addresses it gives.
struct TerrainSectorHeader {
    uint32_t words[7]; // +0 .. +24
    uint16_t centre_x, centre_y, centre_z;
    uint16_t origin_x, origin_y, origin_z;
    uint32_t flags;  // word +4 masked by the profile's flag mask
    uint32_t radius; // word +4 masked by the profile's radius mask
    int zshift_select;
    uint32_t lp_vertex_count, lp_colour_count, lp_face_count;
    uint32_t hp_vertex_count, hp_colour_count, hp_face_count;
    uint32_t lp_vertices, lp_colours, lp_faces;                 // guest addresses
    uint32_t hp_vertices, hp_colours_a, hp_colours_b, hp_faces; // A near, B far
};

struct TerrainVertex {
    int16_t x, y, z;
};

// A guest word as a pointer: itself with bit 31 set, else 0 (absent).
uint32_t terrain_native_pointer(uint32_t word);

// ---- Sector table ----

// The table's address (0 when absent) and its count clamped to 0..1024.
uint32_t terrain_native_sector_table(CPUState *cpu, uint32_t *count);
// Entry index of the table: a sector address or 0.
uint32_t terrain_native_sector_at(CPUState *cpu, uint32_t table, uint32_t index);

// ---- Sector header, vertices, colours, faces ----

void terrain_native_read_header(CPUState *cpu, uint32_t sector, TerrainSectorHeader *out);
// Vertex word w of a sector with the given z-shift selection, in world/16 units.
TerrainVertex terrain_native_vertex(uint32_t w, int zshift_select);
uint32_t terrain_native_colour(uint32_t w); // the low 24 bits, red in bits 0-7
// A face in the profile's layout (fields the layout lacks left 0; texture fields untouched).
void terrain_native_lp_face(uint32_t w0, uint32_t w1, uint32_t layout, TerrainFace *out);
void terrain_native_hp_face(const uint32_t w[4], uint32_t layout, TerrainFace *out);
// Quad flag word of face word bit 14, and the other face-word bits (below): the word of a face.
enum : uint32_t {
    TERRAIN_FW_LP = 1u << 9,
    TERRAIN_FW_FOG = 1u << 10,
    TERRAIN_FW_FILL = 1u << 11,
    TERRAIN_FW_BIT12 = 1u << 12,
    TERRAIN_FW_FLIP = 1u << 13,
    TERRAIN_FW_QUAD = 1u << 14,
    TERRAIN_FW_B6 = 1u << 15,
    TERRAIN_FW_B7 = 1u << 16,
    TERRAIN_FW_HQ_SPLIT = 1u << 17,
    TERRAIN_FW_FLOOR = 1u << 18,
};
uint32_t terrain_native_face_word(const TerrainFace *face, int hp, uint32_t slot,
                                  uint32_t generation, int hq_split);

// ---- Colour entries ----

// A colour array of count words at base, with a host view of it when the whole array lies in
// one mapping (guest RAM or one staged span of the sub-tick view); take it afresh for each use.
struct TerrainColourArray {
    uint32_t base, count;
    const uint8_t *host;
};
void terrain_native_colour_array(TerrainColourArray *out, uint32_t base, uint32_t count);
// The colour at byte offset: from the host view inside the array, otherwise through read32 (an
// offset past the count reads what the game would read).
uint32_t terrain_native_colour_entry(CPUState *cpu, const TerrainColourArray *array,
                                     uint32_t offset);

// ---- Texture tables ----

// The tile count (at most 128), the LQ and HQ table addresses (0 when absent).
uint32_t terrain_native_texture_count(CPUState *cpu);
uint32_t terrain_native_lq_table(CPUState *cpu);
uint32_t terrain_native_hq_table(CPUState *cpu);
// Record addresses: an LQ tile's far (near 0) or near (near 1) record, an HQ tile's whole-tile
// record and its quadrant q (0..3) record.
uint32_t terrain_native_lq_record(uint32_t table, uint32_t tile, int near_record);
uint32_t terrain_native_hq_record(uint32_t table, uint32_t tile);
uint32_t terrain_native_hq_quadrant(uint32_t table, uint32_t tile, uint32_t q);

// ---- Visibility, occlusion groups, animation lists ----

// 1 when the sector's visibility byte is 0xFF; 0 without a table.
int terrain_native_visible(CPUState *cpu, uint32_t index);
// The group count and table address (0 when absent).
uint32_t terrain_native_occ_groups(CPUState *cpu, uint32_t *count);
// Group g's sector indices below sector_count, in list order (at most 1024 into out, which
// holds that many): the number admitted. Stops at 0xFF or after 2048 bytes.
uint32_t terrain_native_occ_group(CPUState *cpu, uint32_t table, uint32_t g, uint32_t sector_count,
                                  uint16_t *out);
// A list head {count, pointer}: the descriptor array's address with its count (1..1024), or 0.
uint32_t terrain_native_list_head(CPUState *cpu, uint32_t head, uint32_t *count);
// A texture-animation descriptor: 1 with its tile index (below 128) and the scroll phase (bits
// 0-6 of its phase word); 0 for an absent descriptor or a tile index of 128 or more.
int terrain_native_texanim(CPUState *cpu, uint32_t descriptor, uint32_t *tile, uint32_t *phase);
// 1 when a vertex-animation list names the sector (index below the count, the table entry at
// that index equal to the sector's address).
int terrain_native_sector_animated(CPUState *cpu, uint32_t sector, uint32_t sector_table,
                                   uint32_t sector_count);

// ---- Positions, bounds, hash ----

// The camera-relative vector of a point (world/16 units) for camera position words p.
void terrain_native_camera_vector(const int32_t p[3], int32_t x, int32_t y, int32_t z,
                                  double out[3]);
struct TerrainBounds {
    int16_t min[3], max[3]; // x, y, z; empty: 0x7FFF and -0x8000
};
void terrain_native_bounds_add(TerrainBounds *b, const TerrainVertex *v, uint32_t n);
// FNV-1a of the LP then the HP vertex words of the sector whose header words +16 and +20 are
// given; 0 becomes 1.
uint32_t terrain_native_content_hash(CPUState *cpu, uint32_t sector, uint32_t word16,
                                     uint32_t word20);

// The triangle writer's working vertex: view-space position (z the view depth), colour, texture
// coordinates and, when pre-projected, screen position taken over as it is.
struct TerrainClipVertex {
    double x, y, z;
    uint32_t colour; // 24-bit RGB
    float u, v;
    float sx, sy;
    uint8_t pre_projected;
};
