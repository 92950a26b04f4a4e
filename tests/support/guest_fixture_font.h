// tests/support/guest_fixture_font.h: the demo's 3 x 5 font as the game's glyph models in the
// guest image: format-1 models (3-byte vertices, two-word faces) behind the class table, and
// the same shapes in the packed format 2 behind a font table. A box per lit pixel, 30 font
// units a pixel, the top row at y -150 and the baseline at 0 (format 2: y 0..150); the boxes run
// from z 0 to 16 (format 2: 0 to -16), so every x is even and non-negative, as the shared bits
// of the vertex words ask. Simulation thread, one test at a time.
#pragma once
#include <cstdint>
#include <string>

enum : uint32_t { GF_FONT_PIXEL = 30 };

// The demo font's characters, in its table's order, and its 15-bit rows (top row first).
const char *gf_font_chars(void);
uint16_t gf_font_rows(char c); // 0 for a character without a glyph

struct GfFontVertex {
    int16_t x, y, z;
};
struct GfFontFace {
    uint8_t v[4];
    int8_t n[3];
};

// The 3-byte word of a format-1 vertex; the vertex must fit the shared bits (z even in
// -256..254, x odd exactly when z < 0, y odd exactly when x < 0).
uint32_t gf_font1_vertex(int x, int y, int z);

// Writes a format-1 model at addr: header (counts, bit 31 of the first word set), the vertex
// and face lists after it. vertex_count is written as given (up to 255; the lists hold
// min(count, vertices)). The address past the model.
uint32_t gf_font1_model(uint32_t addr, const GfFontVertex *v, int nv, const GfFontFace *f, int nf,
                        int vertex_count = -1);
// The boxes of a 15-bit glyph: fills v (8 per lit pixel) and f (6 per lit pixel); the counts.
void gf_font_boxes(uint16_t rows, GfFontVertex *v, int *nv, GfFontFace *f, int *nf, int format);

// The demo font as format-1 models at heap, their pointers in the class table (the profile's
// glyph_class_table, the digit, letter and extra-row model numbers: 0-9, A-Z, '/' and '.').
// The address past the last model.
uint32_t gf_font1_demo(uint32_t heap);
// Sets class-table entry model to addr.
void gf_font_class_entry(uint32_t model, uint32_t addr);

// The demo font as format-2 models: the font table at the physical address font_table (bit 31
// clear) named by class-table word slot, its model count word, the model pointers at
// offset + 4 x model. The address past the last model.
uint32_t gf_font2_demo(uint32_t font_table, uint32_t slot, uint32_t offset, uint32_t heap);
