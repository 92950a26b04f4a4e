// tests/support/guest_fixture_hero.h: the game's hero written into the kit's guest image for the
// hero path's tests: the hero record, the model-part table, the hero class record with its model
// and colour table, animation headers with vertex streams in both of the reader's modes, face
// lists of triangles and quads, and a fake hero draw that writes GT3/GT4 packets and the
// scratchpad's screen words. Simulation thread, one test at a time.
#pragma once
#include <cstdint>
#include <vector>

// The hero record at the profile's address: position, model byte, signed depth-bias byte; the
// angle words stay 0.
void gf_hero(const int32_t pos[3], uint8_t model = 0, int8_t bias = 0);
// One model-part table entry at the profile's table: frame word, the frame-A and frame-B headers.
struct GfHeroHeader {
    uint32_t words, bytes, halves; // the three stream addresses
};
void gf_hero_part(int part, uint32_t frame_word, const GfHeroHeader &a, const GfHeroHeader &b);
// The frame word of a part: the running vertex count after this part (4 per vertex, bits 14-23),
// the in-between fraction (low 12 bits) and the flags of headers A and B (bits 12 and 13).
uint32_t gf_hero_frame_word(uint32_t verts_through, uint32_t t = 0, int flag_a = 0, int flag_b = 0);

// Model-space vertices (y even) as the reader leaves them.
struct GfHeroVertex {
    int32_t x, y, z;
};
// A stream the reader walks to the vertices given, from (0, 0, 0), each step within +-1023 (y's
// within +-1022, even): mode 0 writes one word and one byte (delta entry 0, which is zeroed) per
// vertex, mode 1 (seed it with the part's flag set) one word and one half-word without a delta of
// its own. The header to seed with.
GfHeroHeader gf_hero_stream(uint32_t addr, const std::vector<GfHeroVertex> &verts, int mode = 0);

// A hero face: corners v[3] = -1 for a triangle; colour offsets are byte offsets into the colour
// table (multiples of 4).
struct GfHeroFace {
    int v[4];
    uint16_t colour[4];
    int two_sided, semi;
    uint8_t u[4], v_[4];
    uint16_t clut, tpage;
};
// The face list at addr: its length word, then the records.
void gf_hero_faces(uint32_t addr, const std::vector<GfHeroFace> &faces);
// The hero's class record (at model_addr + 0x800, named by the class table's entry 0) with
// model index model: the model header at model_addr with its face list and colour table
// addresses; the colours (0xBBGGRR) written at colours_addr.
void gf_hero_model(uint8_t model, uint32_t model_addr, uint32_t faces_addr, uint32_t colours_addr,
                   const std::vector<uint32_t> &colours);

// The fake hero draw's contents, set before the draw runs: one GT3 (three corners) or GT4 (four)
// packet per entry, and the screen words written at the scratchpad (s16 x, s16 y per vertex).
struct GfHeroPrim {
    int corners; // 3 or 4
    int16_t x[4], y[4];
    uint32_t rgb[4];
    uint8_t u[4], v[4];
    int textured;
};
void gf_hero_draw_set(const std::vector<GfHeroPrim> &prims, const std::vector<int16_t> &screen_xy);
// The fake game function: writes the packets at the primitive cursor and the screen words.
void gf_hero_draw(struct CPUState *cpu, uint32_t addr);
