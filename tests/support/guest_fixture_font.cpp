// tests/support/guest_fixture_font.cpp: the demo font's glyph models in the guest image.
#include "tests/support/guest_fixture_font.h"
#include "core/native/game_profile.h"
#include "tests/support/guest_fixture.h"
#include <cstdlib>
#include <cstring>

namespace {

// The demo's own table (demo/src/gfx.c), the characters it has glyphs for.
const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:-.!/";
// One entry per character of kChars, in the same order, so the two must change together. Each
// octal digit is a row from the top, its high bit the left column: 075557, the zero, is a full
// row, three rows with both sides set, and a full row.
const uint16_t kRows[] = {
    075557, 026227, 071747, 071717, 055711, 074717, 074757, 071222, 075757, 075717,
    025755, 065656, 034443, 065556, 074647, 074644, 034553, 055755, 072227, 011152,
    055655, 044447, 057755, 065555, 025552, 065644, 025563, 065655, 034216, 072222,
    055557, 055552, 055775, 055255, 055222, 071247, 002020, 000700, 000002, 022202,
    011244,
};

// Reads and rewrites the aligned word, keeping its other three bytes: the byte at offset 2 in the
// word uses shift 16.
void wr8(uint32_t addr, uint8_t v)
{
    const uint32_t a = addr & ~3u, sh = (addr & 3u) * 8;
    gf_write32(a, (gf_read32(a) & ~(0xFFu << sh)) | (uint32_t)v << sh);
}

// Model number of a font character under the profile, or -1.
int model_of(char c)
{
    const GameProfile &p = game_profile();
    if (c >= '0' && c <= '9') return (int)p.glyph_first_model + (c - '0');
    if (c >= 'A' && c <= 'Z') return (int)p.glyph_letter_model + (c - 'A');
    // The extra list ends at a zero character or after eight entries.
    for (int r = 0; r < 8 && p.glyph_extra[r].character; r++)
        if (p.glyph_extra[r].character == (uint32_t)(unsigned char)c) return (int)p.glyph_extra[r].model;
    return -1;
}

} // namespace

const char *gf_font_chars(void)
{
    return kChars;
}

uint16_t gf_font_rows(char c)
{
    // strchr would match the terminator for a zero character, and that index is one past the end
    // of kRows.
    const char *at = c ? strchr(kChars, c) : nullptr;
    return at ? kRows[at - kChars] : 0;
}

// Packs z / 2 in bits 0 to 7, x in 7 to 15 and y in 15 to 23. The fields overlap by one bit: z's
// sign is x's lowest bit and x's sign is y's lowest, so a vertex can be packed only when those
// agree, and others abort. x 16, y -150, z 16 gives 0xB50808.
uint32_t gf_font1_vertex(int x, int y, int z)
{
    if ((z & 1) || z < -256 || z > 254 || ((x & 1) != (z < 0)) || ((y & 1) != (x < 0)) ||
        x < -256 || x > 255 || y < -256 || y > 255)
        abort();
    const uint32_t b0 = (uint32_t)(uint8_t)(int8_t)(z / 2);
    return b0 | ((uint32_t)x & 0x1FFu) << 7 | ((uint32_t)y & 0x1FFu) << 15;
}

// Turns each set pixel into a box with its own eight vertices and six faces, nothing shared
// between neighbours. Fifteen pixels give at most 120 vertices and 90 faces, the room v and f
// need.
void gf_font_boxes(uint16_t rows, GfFontVertex *v, int *nv, GfFontFace *f, int *nf, int format)
{
    static const uint8_t faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2},
                                        {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7}};
    static const int8_t normals[6][3] = {{0, 0, 127},  {0, 0, -127}, {-127, 0, 0},
                                         {127, 0, 0},  {0, -127, 0}, {0, 127, 0}};
    *nv = *nf = 0;
    const int px = (int)GF_FONT_PIXEL;
    for (int row = 0; row < 5; row++)
        for (int col = 0; col < 3; col++) {
            // Row 0, column 0 is bit 14; row 4, column 2 is bit 0.
            if (!((rows >> ((4 - row) * 3 + (2 - col))) & 1)) continue;
            const int base = *nv;
            // Bit 0 of c picks the side in x, bit 1 in y and bit 2 in z; the faces table relies on
            // this numbering.
            for (int c = 0; c < 8; c++) {
                GfFontVertex &o = v[(*nv)++];
                o.x = (int16_t)((col + (c & 1)) * px);
                o.y = format == 1 ? (int16_t)(-150 + (row + ((c >> 1) & 1)) * px)
                                  : (int16_t)((row + ((c >> 1) & 1)) * px);
                o.z = format == 1 ? (int16_t)((c & 4) ? 0 : 16) : (int16_t)((c & 4) ? 0 : -16);
            }
            for (int k = 0; k < 6; k++) {
                GfFontFace &o = f[(*nf)++];
                for (int i = 0; i < 4; i++) o.v[i] = (uint8_t)(base + faces[k][i]);
                memcpy(o.n, normals[k], 3);
            }
        }
}

uint32_t gf_font1_model(uint32_t addr, const GfFontVertex *v, int nv, const GfFontFace *f, int nf,
                        int vertex_count)
{
    const uint32_t count = vertex_count < 0 ? (uint32_t)nv : (uint32_t)vertex_count;
    // Rounds the faces up to a word boundary: five vertices from an aligned start take 15 bytes,
    // and the faces begin at 16.
    const uint32_t verts = addr + 16, faces = (verts + 3u * (uint32_t)nv + 3u) & ~3u;
    gf_write32(addr, 0x80000000u | (uint32_t)nf << 8 | (count & 0xFFu));
    gf_write32(addr + 4, verts);
    gf_write32(addr + 8, 0);
    gf_write32(addr + 12, faces);
    for (int i = 0; i < nv; i++) {
        const uint32_t w = gf_font1_vertex(v[i].x, v[i].y, v[i].z);
        for (int b = 0; b < 3; b++) wr8(verts + 3u * (uint32_t)i + (uint32_t)b, (uint8_t)(w >> (8 * b)));
    }
    for (int i = 0; i < nf; i++) {
        // Four seven-bit indices, so a face can reach vertices 0 to 127; face 0, 1, 2, 3 gives
        // 0x0001040C.
        gf_write32(faces + 8u * (uint32_t)i, (uint32_t)f[i].v[0] << 23 | (uint32_t)f[i].v[1] << 16 |
                                                 (uint32_t)f[i].v[2] << 9 | (uint32_t)f[i].v[3] << 2);
        gf_write32(faces + 8u * (uint32_t)i + 4, (uint32_t)(uint8_t)f[i].n[0] << 16 |
                                                     (uint32_t)(uint8_t)f[i].n[1] << 8 |
                                                     (uint32_t)(uint8_t)f[i].n[2] << 24);
    }
    return faces + 8u * (uint32_t)nf;
}

void gf_font_class_entry(uint32_t model, uint32_t addr)
{
    gf_write32(game_profile().glyph_class_table + 4u * model, addr);
}

uint32_t gf_font1_demo(uint32_t heap)
{
    GfFontVertex v[120];
    GfFontFace f[90];
    for (const char *c = kChars; *c; c++) {
        const int model = model_of(*c);
        if (model < 0) continue;
        int nv, nf;
        gf_font_boxes(gf_font_rows(*c), v, &nv, f, &nf, 1);
        gf_font_class_entry((uint32_t)model, heap);
        heap = gf_font1_model(heap, v, nv, f, nf);
    }
    return heap;
}

uint32_t gf_font2_demo(uint32_t font_table, uint32_t slot, uint32_t offset, uint32_t heap)
{
    const GameProfile &p = game_profile();
    const uint32_t table = font_table | 0x80000000u;
    // The slot holds the table's address with the top bit clear, while the writes here use it with
    // the bit set.
    gf_write32(p.glyph_class_table + 4u * slot, font_table & 0x7FFFFFFFu);
    int largest = 0;
    for (const char *c = kChars; *c; c++)
        if (model_of(*c) > largest) largest = model_of(*c);
    // Model numbers index the table, so its count is the largest number plus one.
    gf_write32(table, (uint32_t)largest + 1);
    GfFontVertex v[120];
    GfFontFace f[90];
    for (const char *c = kChars; *c; c++) {
        const int model = model_of(*c);
        if (model < 0) continue;
        int nv, nf;
        gf_font_boxes(gf_font_rows(*c), v, &nv, f, &nf, 2);
        const uint32_t m = heap;
        gf_write32(table + offset + 4u * (uint32_t)model, m);
        gf_write32(m, (uint32_t)nv << 8);
        gf_write32(m + 8, 16u + 4u * (uint32_t)nv);
        // z and the normal's z below are negated together, so the 0 to -16 depth is stored as 0 to
        // 16.
        for (int i = 0; i < nv; i++)
            gf_write32(m + 16 + 4u * (uint32_t)i, ((uint32_t)v[i].y & 0xFFFu) |
                                                       ((uint32_t)v[i].x & 0x7FFu) << 11 |
                                                       ((uint32_t)(-v[i].z) & 0x7FFu) << 21);
        // The face block: a 20-byte record and an 8-byte one that are no faces, then the faces.
        const uint32_t block = m + 16 + 4u * (uint32_t)nv;
        uint32_t at = block + 4;
        gf_write32(at, 0);
        gf_write32(at + 4, 0x80000000u);
        at += 20;
        gf_write32(at, 0);
        gf_write32(at + 4, 0);
        at += 8;
        for (int i = 0; i < nf; i++, at += 8) {
            gf_write32(at, (uint32_t)f[i].v[0] << 21 | (uint32_t)f[i].v[1] << 14 |
                               (uint32_t)f[i].v[2] << 7 | (uint32_t)f[i].v[3]);
            gf_write32(at + 4, 2u | (uint32_t)(uint8_t)f[i].n[0] << 15 |
                                   (uint32_t)(uint8_t)f[i].n[1] << 7 |
                                   (uint32_t)(uint8_t)(int8_t)(-f[i].n[2]) << 23);
        }
        // The length leaves out its own word: a one-pixel glyph has 20 + 8 + 6 x 8 = 76 bytes.
        gf_write32(block, at - (block + 4));
        heap = at;
    }
    return heap;
}
