/* test_text_moby: the text functions and the frame mark over a text area in the shared test
   buffer, and the regular moby draw over a text moby. "A B" spawns two characters at the
   cursor - 88 and - 176 (the space advancing the position only), both character tables'
   model numbers, a 130-character string spawns its first 128, the area's floor stops a
   string, the frame mark frees the characters and puts the cursor back at the top, a text
   moby whose glyph model names a moby form is drawn with it (and without one is not), and
   without a cursor the three write their known packets. Returns 0x600D when all hold, else
   0xBAD0 + the failed check. */
#include "demo/src/text.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"
#include "demo/src/gte.h"

extern void *g_class_table[452];

#define CHECK(n, cond) do { if (!(cond)) { finish(); return 0xBAD0 + (n); } } while (0)

#define SLOTS 129
#define PRIM_WORDS 1024
/* The area and the packets in the shared test buffer, the table in the shared test table. */
#define AREA ((MobyObject *)g_test_prims)
#define PRIMS (g_test_prims + 4096)
_Static_assert((SLOTS + 2) * sizeof(MobyObject) <= 4096 * 4, "the area fits before the packets");
_Static_assert(4096 + PRIM_WORDS <= TEST_PRIM_WORDS, "the packets fit the buffer");

#define GLYPH_A 426
static u32 s_glyph[4];   /* a glyph model: first word negative, its moby form in word 2 */
static void *s_saved_glyph;   /* the class table's entry the test replaced */

static void finish(void)
{
    text_area_clear();
    g_moby_pool = 0;
    memset(&g_moby_list, 0, sizeof g_moby_list);
    memset(g_sine_table, 0, sizeof g_sine_table);
    memset(&g_Camera, 0, sizeof g_Camera);
    if (s_saved_glyph)
        g_class_table[GLYPH_A] = s_saved_glyph;
    s_saved_glyph = 0;
}

static void draw_begin(void)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(PRIMS, 0, PRIM_WORDS * sizeof(u32));
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)PRIMS;
    g_prim_end = (u8 *)(PRIMS + PRIM_WORDS);
}

static int words(void) { return (int)((u32 *)g_prim_cursor - PRIMS); }

/* A glyph's moby form: one two-sided quad 16 units square at the origin. */
static const u32 k_form_stream[4] = {0, 16u << 11, 8u, 16u << 11 | 8u};
static const u32 k_form_faces[4] = {12, 0x80000000u | 0u << 22 | 1u << 13 | 2u << 4 | 1u, 0, 3u << 2};
static const u32 k_form_colour = 0x102030u;
static const MobyAnimHeader k_form_header = {
    .frames = 1, .colours = 1, .scale = 2, .radius = 2, .verts = 4, .far_verts = 4,
    .near_faces = k_form_faces, .near_colours = &k_form_colour, .far_faces = k_form_faces,
    .far_colours = &k_form_colour, .frame = {{k_form_stream, 4u << 24}},
};
static const MobyClassModel k_form = {.anims = {&k_form_header}};

int test_text_moby(void)
{
    static const s32 at[3] = {4000, 100, -200};
    MobyObject *const top = AREA + SLOTS;
    s_saved_glyph = 0;

    /* without a cursor: the known packets, nothing spawned */
    text_area_clear();
    draw_begin();
    text_print_a("A", at, 10, 0);
    text_print_b("A", at, 10, 0);
    text_frame_mark();
    CHECK(1, words() == 15 && (PRIMS[1] & 0xFFFF) == 0x7FE4 && (PRIMS[6] & 0xFFFF) == 0x81AC &&
                 (PRIMS[11] & 0xFFFF) == 0x8880 && (PRIMS[1] >> 16) == (PLUMBING_COMMAND >> 16));

    text_area_set(top, SLOTS);
    CHECK(2, g_text_cursor == top && top[-1].state == 0x80 && AREA[0].state == 0x80);
    draw_begin();
    text_print_a("A B", at, 10, 1);
    CHECK(3, words() == 0 && g_text_cursor == top - 2);
    const MobyObject *a = (const MobyObject *)((u32)top - 88), *b = (const MobyObject *)((u32)top - 176);
    CHECK(4, a->cls == 426 && b->cls == 427 && a->state == 1 && b->state == 1);
    CHECK(5, a->pos[0] == 4000 && a->pos[1] == 100 && b->pos[1] == 100 - 2 * 10 && b->pos[2] == -200 &&
                 a->anim[0] == 1 && b->scale == 32 && (b->lod & 0x3F) == 63);
    /* a second print goes on below the first */
    text_print_b("C", at, 10, 0);
    CHECK(6, g_text_cursor == top - 3 && top[-3].cls == 428);

    /* the frame mark frees them and puts the cursor back */
    text_frame_mark();
    CHECK(7, g_text_cursor == top && top[-1].state == 0x80 && top[-3].state == 0x80 && words() == 0);

    /* both character tables */
    static const struct { const char *text; u16 a, b; } k_models[] = {
        {"0", 260, 260}, {"9", 269, 269}, {"Z", 451, 451}, {"/", 277, 76}, {"%", 272, 76},
        {"+", 317, 76}, {"?", 278, 278}, {"^", 321, 76}, {".", 327, 327}, {"!", 327, 75},
        {"a", 327, 76},
    };
    for (unsigned i = 0; i < sizeof k_models / sizeof k_models[0]; i++) {
        text_frame_mark();
        text_print_a(k_models[i].text, at, 10, 0);
        text_print_b(k_models[i].text, at, 10, 0);
        CHECK(8, g_text_cursor == top - 2 && top[-1].cls == k_models[i].a && top[-2].cls == k_models[i].b);
    }

    /* 130 characters: the first 128 */
    static char s_long[131];
    for (int i = 0; i < 130; i++)
        s_long[i] = 'K';
    text_frame_mark();
    text_print_a(s_long, at, 10, 0);
    CHECK(9, g_text_cursor == top - 128 && top[-128].cls == 436 && top[-129].state == 0x80);
    /* with spaces the walk still ends at 128 characters */
    for (int i = 0; i < 130; i += 2)
        s_long[i] = ' ';
    text_frame_mark();
    text_print_a(s_long, at, 10, 0);
    CHECK(10, g_text_cursor == top - 64 && top[-64].pos[1] == 100 - 127 * 10);

    /* the area's floor stops a string */
    text_area_set(top, 3);
    text_print_a("ABCDE", at, 10, 0);
    CHECK(11, g_text_cursor == top - 3 && top[-3].cls == 428 && top[-4].cls == 436);

    /* the regular draw: a text moby through its glyph's moby form, under the identity camera */
    hero_sine_fill();
    memset(&g_Camera, 0, sizeof g_Camera);
    for (int k = 0; k < 3; k++)
        g_Camera.a.m[k][k] = g_Camera.b.m[k][k] = 4096;
    s_saved_glyph = g_class_table[GLYPH_A];
    s_glyph[0] = 0x80000000u;
    s_glyph[MOBY_GLYPH_FORM_WORD] = (u32)&k_form;
    g_class_table[GLYPH_A] = s_glyph;
    text_area_set(top, SLOTS);
    top[0].state = 0xFF;
    static const s32 in_view[3] = {4 * 1000, 0, 0};
    text_print_a("A", in_view, 10, 0);
    g_moby_pool = top - 1;
    gte_ctc2(160u << 16, 24);
    gte_ctc2(120u << 16, 25);
    gte_ctc2(256, 26);
    draw_begin();
    func_8001F798();
    CHECK(12, g_moby_list.rec[0].header == &k_form_header && g_moby_list.rec[0].object == top - 1 &&
                  g_moby_list.rec[1].flags == 0 && words() == 9 && (PRIMS[1] >> 24) == 0x38 &&
                  (PRIMS[1] & 0xFFFFFF) == k_form_colour && !g_moby_resume);
    /* without a form the glyph draws nothing */
    s_glyph[MOBY_GLYPH_FORM_WORD] = 0;
    draw_begin();
    func_8001F798();
    CHECK(13, g_moby_list.rec[0].flags == 0 && words() == 0);
    finish();
    return 0x600D;
}
