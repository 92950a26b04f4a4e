/* The demo's text font: 3 x 5 glyphs and the font page they expand into (16 cells of 8 x 12
   a row, three rows: 128 x 36 16-bit pixels, each glyph pixel a 2 x 2 block of 0x7FFF inside
   its cell, pixel 0 transparent). Built by the game (src/gfx.c), which uploads the page to
   VRAM 768,0, and by demo-pack, which keys the example texture mod's replacement by it. */
#ifndef DEMO_FONT_H
#define DEMO_FONT_H

#define FONT_CELL_W 8
#define FONT_CELL_H 12
#define FONT_COLS 16
#define FONT_PAGE_W (FONT_COLS * FONT_CELL_W)
#define FONT_PAGE_H (3 * FONT_CELL_H)

static const char k_glyph_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:-.!/";
/* One row of three bits per 3-bit group, top row first. */
static const unsigned short k_glyphs[] = {
    075557, 026227, 071747, 071717, 055711, 074717, 074757, 071222, 075757, 075717,
    025755, 065656, 034443, 065556, 074647, 074644, 034553, 055755, 072227, 011152,
    055655, 044447, 057755, 065555, 025552, 065644, 025563, 065655, 034216, 072222,
    055557, 055552, 055775, 055255, 055222, 071247, 002020, 000700, 000002, 022202,
    011244,
};
#ifdef __cplusplus
static_assert(sizeof(k_glyphs) / sizeof(k_glyphs[0]) == sizeof(k_glyph_chars) - 1, "one glyph per character");
#else
_Static_assert(sizeof(k_glyphs) / sizeof(k_glyphs[0]) == sizeof(k_glyph_chars) - 1,
               "one glyph per character");
#endif

/* Sets the lit pixels of a zeroed FONT_PAGE_W x FONT_PAGE_H page. */
static void demo_font_page(unsigned short *pixels)
{
    for (unsigned g = 0; g < sizeof(k_glyphs) / sizeof(k_glyphs[0]); g++) {
        int cx = (int)(g % FONT_COLS) * FONT_CELL_W, cy = (int)(g / FONT_COLS) * FONT_CELL_H;
        for (int row = 0; row < 5; row++)
            for (int col = 0; col < 3; col++) {
                if (!((k_glyphs[g] >> ((4 - row) * 3 + (2 - col))) & 1))
                    continue;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++)
                        pixels[(cy + 1 + row * 2 + dy) * FONT_PAGE_W + cx + 1 + col * 2 + dx] =
                            0x7FFF;
            }
    }
}

#endif
