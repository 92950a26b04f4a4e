/* test_hero: the hero streams in both modes against hand-decoded words, the frame-step
   counts, the part rotations against hand-computed matrices, the stage's keyframes and the
   hero draw's packets; 0x600D when all hold, else 0xBAD0 + the failed check. */
#include "demo/src/hero.h"
#include "demo/src/sky.h"

#define CHECK(n, cond) do { if (!(cond)) { hero_clear(); return 0xBAD0 + (n); } } while (0)

extern void *g_class_table[452];

#define PRIM_WORDS 1024

static void draw_begin(void)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(g_test_prims, 0, sizeof g_test_prims);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
}

/* The hero draw's packets in buffer order: each a GT4 (quad) or GT3 whose corners are the
   screen words the draw left in the scratchpad; returns the packet count (-1 on a corner off
   the screen words) and leaves *rest at the first other packet. */
static int hero_packets(const u32 **rest)
{
    const volatile u32 *scratch = (const volatile u32 *)0x1F800000u;
    int n = 0;
    const u32 *p = g_test_prims;
    for (; p < (const u32 *)g_prim_cursor; n++) {
        const u32 len = p[0] >> 24, code = p[1] >> 24;
        if (!((code == 0x3C && len == 12) || (code == 0x34 && len == 9)))
            break;
        for (u32 k = 0; k < len / 3; k++) {
            int found = 0;
            for (int v = 0; v < 17; v++)
                found |= scratch[v] == p[2 + 3 * k];
            if (!found)
                return -1;
        }
        p += len + 1;
    }
    *rest = p;
    return n;
}

/* The shadow's fan: 16 subtractive G3 from a common centre in 0x608080 to a rim in 0, each
   rim point shared with the next triangle, then the subtractive draw mode. */
static int shadow_packets(const u32 *p)
{
    for (int k = 0; k < 16; k++, p += 7) {
        const u32 *next = p + 7;
        if (p[0] >> 24 != 6 || p[1] != (0x32000000u | 0x608080u) || p[3] || p[5] ||
            (k < 15 && (next[4] != p[6] || next[2] != p[2])))
            return 0;
    }
    return p[0] >> 24 == 2 && (p[1] >> 5 & 3) == 2 && (const u8 *)(p + 3) == g_prim_cursor;
}

static int same(const HeroStream *s, s32 c0, s32 c1, s32 c2)
{
    return s->c[0] == c0 && s->c[1] == c1 && s->c[2] == c2;
}

static int matrix_is(const s16 m[3][3], const s16 want[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (m[i][j] != want[i][j])
                return 0;
    return 1;
}

int test_hero(void)
{
    hero_generate();
    /* Mode 0: the word plus delta entry 3, fields c2 in bits 21-31, -c0 in 10-20, -c1/2 in
       0-9: 0x00A00000 + 0x00200C02 = 0x00C00C02 gives c2 += 6, c0 -= 3, c1 -= 4. */
    static u32 words[4];
    static u8 bytes[4];
    static u16 halves[8];
    const u32 saved = g_delta_table[3];
    g_delta_table[3] = 0x00200C02u;
    words[0] = 0x00A00000u;
    bytes[0] = 3 << 1 | 1;     /* entry 3, then mode 1 */
    /* Mode 1, a whole vertex: h = 0x8000 | mode 1 << 14 | c2 field 0x0F1 << 3 | c0's top four
       bits 0b0001 (bit 3 shared with c2's low bit); h2 = c1 field 0x005 | c0's low seven
       bits 0x12 << 9. c2 = 0xF1 = 241, c1 = -10, and the top four bits are 0b1001 with
       the shared bit, so c0 = -(0x492 as eleven signed bits, -878) = 878. */
    words[1] = 0x12345678u;
    halves[0] = (u16)(0x8000u | 1u << 14 | 0x0F1u << 3 | 0x1u);
    halves[1] = (u16)(0x005u | 0x12u << 9);
    /* Mode 1, a step: h = 0x0085 (bits 2-8: 33, bits 0-3: 5, bits 7-13: 1), w = 0x00400801
       (2, 1, 2 in bits 21-31, 10-20, 0-9): c2 += 2 + 1, c0 -= 33 + 2, c1 -= 5 * 8 + 1 * 2;
       mode 0 after. */
    words[2] = 0x00400801u;
    halves[2] = 0x0085u;
    const u32 hdr[3] = {(u32)words, (u32)bytes, (u32)halves};
    HeroStream s;
    hero_stream_open(&s, hdr, 0);
    hero_stream_next(&s);
    CHECK(1, same(&s, -3, -4, 6) && s.mode == 1);
    hero_stream_next(&s);
    CHECK(2, same(&s, 878, -10, 241) && s.mode == 1);
    hero_stream_next(&s);
    CHECK(3, same(&s, 843, -52, 244) && s.mode == 0);
    CHECK(4, s.words == words + 3 && s.bytes == bytes + 1 && s.halves == halves + 3);
    g_delta_table[3] = saved;

    /* Frame steps: four times the vertices so far in bits 14-23; going back gives 0. */
    u32 previous = 0;
    CHECK(5, hero_frame_step(32u << 14 | 0x123, &previous) == 8 && previous == 32);
    CHECK(6, hero_frame_step(68u << 14 | HERO_FRAME_OWN_MATRIX, &previous) == 9);
    CHECK(7, hero_frame_step(8u << 14, &previous) == 0 && previous == 8);

    /* Rotations: a quarter turn about Y, then X, then Z, each from the identity; then Y and X
       together: base x Ry x Rx x Rz. */
    static const s16 id[3][3] = {{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}};
    static const s16 ry[3][3] = {{0, 0, -4096}, {0, 4096, 0}, {4096, 0, 0}};
    static const s16 rx[3][3] = {{4096, 0, 0}, {0, 0, -4096}, {0, 4096, 0}};
    static const s16 rz[3][3] = {{0, -4096, 0}, {4096, 0, 0}, {0, 0, 4096}};
    static const s16 ryx[3][3] = {{0, -4096, 0}, {0, 0, -4096}, {4096, 0, 0}};
    s16 m[3][3];
    hero_rotate(id, 64u << 16, m);
    CHECK(8, matrix_is(m, ry));
    hero_rotate(id, 64u << 8, m);
    CHECK(9, matrix_is(m, rx));
    hero_rotate(id, 64u, m);
    CHECK(10, matrix_is(m, rz));
    hero_rotate(id, 64u << 16 | 64u << 8, m);
    CHECK(11, matrix_is(m, ryx));
    /* Step 32 (an eighth of a turn): sine 2896, so Ry's corners are (2896 * 2896) >> 12. */
    hero_rotate(ry, 32u << 16, m);
    CHECK(12, m[0][0] == -2896 && m[0][2] == -2896 && m[2][0] == 2896 && m[2][2] == -2896 &&
                  m[1][1] == 4096);

    /* The stage's hero: the parts' records and the draw's packets, one a face in face order
       (eleven quads, then four triangles). */
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    sky_set_camera(3);
    draw_begin();
    hero_frame(5);
    const u32 *rest = 0;
    CHECK(16, hero_packets(&rest) == 15 && g_test_prims[1] >> 24 == 0x3C && g_test_prims[11 * 13 + 1] >> 24 == 0x34);
    CHECK(18, shadow_packets(rest));
    g_KeltoShadow.over_water = 1;
    draw_begin();
    func_80059A48();
    CHECK(19, g_prim_cursor == (u8 *)g_test_prims);
    g_KeltoShadow.over_water = 0;
    CHECK(13, (g_hero_parts[0].frame >> 14 & 0x3FF) == 32 && (g_hero_parts[1].frame >> 14 & 0x3FF) == 68 &&
                  (g_hero_parts[1].frame & HERO_FRAME_OWN_MATRIX) && !g_hero_parts[2].frame &&
                  (g_hero_parts[0].frame & HERO_FRAME_BLEND) == 5 * 256);
    CHECK(14, g_Kelto.pos[0] != 0 && g_class_table[0] != 0);
    hero_clear();
    CHECK(15, !g_class_table[0] && !g_Kelto.pos[0] && !g_hero_parts[0].frame);
    draw_begin();
    func_80023AC4(1, 2, 3);
    CHECK(17, g_prim_cursor == (u8 *)(g_test_prims + 5) && g_test_prims[1] == (PLUMBING_COMMAND | 0x3AC4) &&
                  g_Kelto.pos[0] == 1 && g_Kelto.pos[2] == 3);
    g_Kelto.pos[0] = g_Kelto.pos[1] = g_Kelto.pos[2] = 0;
    return 0x600D;
}
