// tests/support/guest_fixture.h: the game's records written into a real guest RAM image, for the
// render paths' tests: the one CPU context with its memory callbacks, the primitive buffer and
// its cursor, GP0 packets of every kind written at the cursor as the game's draw functions
// write them, the ordering table and the two draw buffers at the game profile's addresses; a
// fake game module whose functions (and whose required functions, called directly) are test
// functions; and a reader of the native scene. Simulation thread, one test at a time.
#pragma once
#include "core/native/native_scene.h"
#include <cstdint>
#include <vector>

struct CPUState;

// ---- The guest image ----

// Resets the run's CPU context (zeroed RAM and scratchpad, the memory callbacks), forgets the
// fake functions and fills the paths' check tables (path_checks_install); the context.
CPUState *gf_reset(void);
CPUState *gf_cpu(void);
uint32_t gf_read32(uint32_t addr);
void gf_write32(uint32_t addr, uint32_t value);

// ---- The primitive buffer (the profile's prim_alloc cursor and level_data_end words) ----

// The cursor word = begin, the buffer end word = end.
void gf_prim_buffer(uint32_t begin, uint32_t end);
uint32_t gf_prim_cursor(void);

// ---- GP0 packets ----
// Each builder writes one packet at the cursor (its tag word, then the GP0 words) and advances
// the cursor past it; the packet's address, or 0 when it does not fit below the buffer end (then
// nothing is written). tag_len -1 puts the packet's word count in the tag, any other value is
// written as it is (0: a packet the ordering-table walk treats as empty). The tag's link field
// is the end mark (0xFFFFFF) until the packet is linked into the ordering table.
enum : int { GF_TAG_WORDS = -1 };
enum : uint32_t {
    GF_SEMI = 0x02,     // semi-transparent
    GF_RAW = 0x01,      // raw texture (polygons and sprites)
    GF_TEXTURED = 0x04, // polygons and rectangles
    GF_QUAD = 0x08,     // polygons: four vertices; lines: a polyline
    GF_GOURAUD = 0x10,  // polygons and lines
};
struct GfVertex {
    int16_t x, y;
    uint8_t u, v;
    uint32_t rgb; // 0xBBGGRR as the GPU takes it; only the gouraud kinds read all but the first
};
// Polygon: code 0x20 | flags; clut goes with the first texture coordinate, tpage with the second.
uint32_t gf_poly(uint32_t flags, const GfVertex *v, uint16_t clut = 0, uint16_t tpage = 0,
                 int tag_len = GF_TAG_WORDS);
// Rectangle: size 0 (w x h words follow), 1, 8 or 16; with GF_TEXTURED a sprite, else a tile.
struct GfRect {
    uint32_t size;
    uint32_t flags; // GF_TEXTURED, GF_SEMI, GF_RAW
    uint32_t rgb;
    int16_t x, y;
    uint16_t w, h;
    uint8_t u, v;
    uint16_t clut;
};
uint32_t gf_rect(const GfRect &r, int tag_len = GF_TAG_WORDS);
// Line through n vertices: 2 without GF_QUAD, else a polyline of 3 or 4 (code bit 2 set for 4,
// as the packet parser counts them) closed by the 0x55555555 end word; flags GF_GOURAUD, GF_SEMI,
// GF_QUAD. 0 for other counts.
uint32_t gf_line(uint32_t flags, const GfVertex *v, int n, int tag_len = GF_TAG_WORDS);
// Any words, as they are (mode words 0xE1..0xE6, image loads, nonsense).
uint32_t gf_packet(const uint32_t *words, uint32_t n, int tag_len = GF_TAG_WORDS);
// The word count of a packet (its tag's length field) and its code byte.
uint32_t gf_packet_length(uint32_t packet);
uint32_t gf_packet_code(uint32_t packet);

// ---- The ordering table: the profile's entries of 8 bytes {last packet, first packet} ----

// Puts the table at table_addr, its address into the profile's ot_pointer word, all entries empty.
void gf_ot_setup(uint32_t table_addr);
// Appends a packet to an entry's chain.
void gf_ot_add(uint32_t entry, uint32_t packet);
// Chains the entries from the last to the first into one list, as the game hands it to DrawOTag:
// the first packet of the list (0 for an empty table); the list's last packet keeps the end mark.
uint32_t gf_ot_chain(void);
// The packets of the list from first, in order (at most limit).
std::vector<uint32_t> gf_list_packets(uint32_t first, size_t limit = 65536);

// ---- The draw buffers (the profile's drawbuf_base, drawbuf_size; the drawenv word) ----

uint32_t gf_draw_buffer(int index); // index 0 or 1
// The drawenv word points at buffer index.
void gf_set_drawn(int index);
// The DRAWENV at the start of buffer index: clip rectangle, draw offset, background clear.
void gf_drawenv(int index, int16_t x, int16_t y, int16_t w, int16_t h, int16_t ofs_x, int16_t ofs_y,
                int isbg, uint8_t r, uint8_t g, uint8_t b);

// ---- The camera, the geometry processor's screen registers, the sine table, the far colour ----

// The camera block at the profile's camera address: its matrix, the second matrix, the position
// (three s32) and the angle word; each matrix as a console MATRIX (nine s16, packed in pairs).
void gf_camera(const int16_t m[9], const int16_t m_b[9], const int32_t pos[3], uint32_t angles);
// OFX, OFY (16.16 words) and H into control registers 24, 25, 26 of the context.
void gf_gte_screen(int32_t ofx, int32_t ofy, uint16_t h);
// A sine table of the kit's own at the profile's sine_table: round(4096 sin(2 pi i / 256)) for
// 320 entries (test data, not the game's table).
void gf_sine_table(void);
int16_t gf_sine_entry(int i); // the kit's entry i
// The far colour 0xBBGGRR at the profile's far_colour in its far_colour_format: one packed word
// (format 0), or three words R, G, B with four fraction bits.
void gf_far_colour(uint32_t rgb);

// ---- The sky: the profile's g_Cyclorama words and its sectors ----

// A sky sector. Format 0 writes faces, format 1 strip words and the index stream.
struct GfSkySector {
    int16_t cx, cy, cz, radius; // the centre the cull projects, and the cull radius
    int16_t bx, by, bz;         // the base the vertex words count from
    std::vector<uint32_t> verts;   // gf_sky_vertex words
    std::vector<uint32_t> colours; // 0xBBGGRR (the top byte written as given)
    struct Face {
        uint16_t v[3], c[3];
    };
    std::vector<Face> faces;      // format 0
    std::vector<uint32_t> strips; // format 1: strip words
    std::vector<uint16_t> stream; // format 1: index entries
    uint32_t vert_count = ~0u;    // the header's counts; ~0: the vectors' sizes
    uint32_t colour_count = ~0u;
};
// The vertex word of (base x - dx, base y - dy, base z + dz): dx < 2048, dy < 1024, dz < 2048.
uint32_t gf_sky_vertex(uint32_t dx, uint32_t dy, uint32_t dz);
// Writes the sector at addr in the profile's header size; the address past it.
uint32_t gf_sky_sector(uint32_t addr, const GfSkySector &s, int format = 0);
// The g_Cyclorama words at the profile's addresses: the count, the sector table (written at
// table from the pointers), the occlusion-group count and table address, the background word.
void gf_sky(uint32_t count, uint32_t table, const std::vector<uint32_t> &sectors,
            uint32_t group_count, uint32_t groups, uint32_t back);
// An occlusion group: its sector bytes at list, ended by 0xFF, the list's address at
// groups + 4 x index.
void gf_sky_group(uint32_t groups, int index, uint32_t list, const std::vector<uint8_t> &sectors);

// ---- The fake game module ----

typedef void (*GfGuestFn)(CPUState *cpu, uint32_t addr);
// Makes fn the compiled function at addr, reached both through the module's dispatch and as a
// required function (PathModuleCalls). Registers the fake module and the calls on first use.
void gf_fake_function(uint32_t addr, GfGuestFn fn);
struct GfCalls {
    int dispatched, required; // runs through the dispatch, direct calls
};
GfCalls gf_calls(uint32_t addr);

// ---- The native scene ----

// Starts scene frame and appends count plain triangles tagged with group (bits 28-31).
void gf_scene_feed(int32_t frame, uint32_t group, int count);
// The live scene's triangles, copied.
std::vector<SceneTri> gf_scene_tris(void);
