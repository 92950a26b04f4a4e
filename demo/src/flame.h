/* The hero's flame on the hero stage: the game's flame record g_KeltoFlame, its strand arrays,
   connection words and cap colours at the addresses the program's game profile gives them
   (layout/profile.txt), a flame of the demo's own beside the hero, and the drawing behind the
   flame routine 0x80058D64. The flame draws only on the hero stage (the class table's entry 0
   set) and while its record is active; elsewhere the routine writes the plumbing stage's known
   packet. */
#pragma once
#include "demo/src/demo.h"

/* The flame record (208 bytes). A strip texture word holds u in bits 0-7, v in 8-15 and the
   CLUT word (the first) or the texture-page word (the second) in 16-31. */
typedef struct {
    s32 pos[3];          /* +0x00 the flame's origin in the world */
    u32 spare0;
    u32 tex[2];          /* +0x10 the strips' texture words */
    u32 tex_super[2];    /* +0x18 the same while super */
    s8 count[8];         /* +0x20 each strand's count: 0 or less draws nothing */
    s8 length[8];        /* +0x28 each strand's head: the vertices laid out so far */
    u8 spare1[0x98 - 0x30];
    s32 active;          /* +0x98 */
    u32 super;           /* +0x9C */
    u8 spare2[0xB8 - 0xA0];
    s16 attach[3][3];    /* +0xB8 the flame's matrix, the camera's rotation in it */
    s16 pad;
    u8 rest[208 - 0xCC];
} FlameState;
_Static_assert(sizeof(FlameState) == 208, "the flame record is 208 bytes");

#define FLAME_STRANDS 8
#define FLAME_GEOM_WORDS (0x700 / 4)   /* strands 0-3: 192 bytes each, 4-7: 256 each */
#define FLAME_CONN_HI 32               /* the connection words of strands 4-7 follow 32 of 0-3 */
#define FLAME_CAP_WIDTH 44
#define FLAME_CAP_WIDTH_SUPER 64
#define FLAME_STRIP_WIDTH 44
#define FLAME_STRIP_WIDTH_SUPER 64
#define FLAME_SLIVER 32                /* twice the area (px^2) under which a cap is near edge-on */

extern FlameState g_KeltoFlame;        /* 0x800786C8 */
extern u32 g_flame_geom[FLAME_GEOM_WORDS]; /* 0x8006DAA8 */
extern u32 g_flame_conn[2 * FLAME_CONN_HI]; /* 0x8006D94C: a word a count, count c at c - 1 */
extern u32 g_flame_cap_colours[8];    /* 0x8006E1A8: four for the caps' corners, four super */

/* A strand's vertex array and its length in vertices (24 or 32). A vertex is two words: Z in
   bits 0-15 and -X in 16-31 of the first, -Y in bits 0-15 and the width angle (256 a turn) in
   16-23 of the second. */
u32 *flame_strand(int strand, int *vertices);
void flame_put_vertex(u32 *v, s32 x, s32 y, s32 z, u32 angle);
/* A connection word: the strip's texture offset t, its segment count n, the anchor's index k. */
#define flame_conn_word(t, n, k) ((u32)(t) << 8 | (u32)(n) << 16 | (u32)(k) << 24)

/* The stage: the texture, the tables and the texture words; the flame for one stage frame
   beside the hero (after the hero draw) and the routine called; everything cleared. */
void flame_generate(void);
void flame_frame(u32 frame);
void flame_clear(void);

void flame_function(void);
