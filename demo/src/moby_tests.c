/* test_moby_stream and test_moby_faces hold the demo's stream decoder and face walk against
   the generator's own decode of every keyframe and face list (and a face list with special and
   skipped records); test_moby_draw runs the regular moby draw under a fixed camera over a
   small hand-made model whose vertices land on whole pixels: the record's fields, the faces
   and quad halves that face the camera, the packets' words and colours (the fade towards the
   far table with its CLUT row shift, the fog), the scale byte, the near clamp, the culls, the
   list's cap and terminator, the special and shaded draws, and the known packets without a
   pool. Each returns 0x600D when all hold, else 0xBAD0 + the failed check. */
#include "demo/src/moby.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

extern void *g_class_table[452];

int test_moby_stream(void)
{
    int full = 0, delta = 0;
    for (int k = 0; k < g_moby_key_check_count; k++) {
        const MobyKeyCheck *c = &g_moby_key_checks[k];
        const MobyFrame *frame = &c->header->frame[c->frame];
        if ((frame->words >> 24) != c->full || c->full + c->delta != c->count)
            return 0xBAD1;
        MobyStream s;
        moby_stream_open(&s, frame, c->header->shift + 1);
        for (int i = 0; i < c->count; i++) {
            moby_stream_next(&s, i == 0);
            const s16 *want = g_moby_check_verts[c->first + i];
            if (s.c[0] != want[0] || s.c[1] != want[1] || s.c[2] != want[2])
                return 0xBAD2;
        }
        /* every code read, and no more */
        if (s.words != frame->stream + c->full)
            return 0xBAD3;
        full += c->full;
        delta += c->delta;
    }
    return full && delta && g_moby_key_check_count >= 7 ? 0x600D : 0xBAD4;
}

static int face_is(const MobyFace *a, const MobyFace *b)
{
    for (int k = 0; k < 4; k++)
        if (a->i[k] != b->i[k] || a->c[k] != b->c[k])
            return 0;
    return a->quad == b->quad && a->two_sided == b->two_sided && a->textured == b->textured &&
           a->semi == b->semi && a->special == b->special && a->t[0] == b->t[0] && a->t[1] == b->t[1] && a->t[2] == b->t[2];
}

int test_moby_faces(void)
{
    static MobyFace out[64];
    int quads = 0, textured = 0, two_sided = 0, semi = 0;
    for (int l = 0; l < g_moby_face_check_count; l++) {
        const MobyFaceCheck *c = &g_moby_face_checks[l];
        if (moby_faces_walk(c->list, out, 64) != c->count)
            return 0xBAD1;
        for (int i = 0; i < c->count; i++) {
            const MobyFace *f = &g_moby_check_faces[c->first + i];
            if (!face_is(&out[i], f))
                return 0xBAD2;
            quads += f->quad;
            textured += f->textured;
            two_sided += f->two_sided;
            semi += f->semi;
        }
    }
    if (!quads || !textured || !two_sided || !semi)
        return 0xBAD3;
    /* A special record (quad bit and bit 2, 20 bytes) and a skipped one (bit 3) take their
       room and give no face; the walk stops at the list's length and at max. */
    static const u32 k_list[] = {4 + 20 + 8 + 8,
                                 0x80000004u | 1u << 22, 0, 0, 0, 0,
                                 0x00000008u | 2u << 22, 0,
                                 1u << 22 | 2u << 13 | 3u << 4, 5u << 19 | 6u << 10 | 7u << 1,
                                 4u << 22, 0};
    if (moby_faces_walk(k_list, out, 64) != 1 || out[0].i[0] != 1 || out[0].i[1] != 2 ||
        out[0].i[2] != 3 || out[0].c[0] != 20 || out[0].c[1] != 24 || out[0].c[2] != 28 ||
        out[0].quad || out[0].textured)
        return 0xBAD4;
    static const u32 k_empty[] = {4, 0x00000010u, 0};
    if (moby_faces_walk(k_empty, out, 64) != 0)
        return 0xBAD5;
    out[1].i[0] = 77;
    if (moby_faces_walk(g_moby_face_checks[0].list, out, 1) != 1 || out[1].i[0] != 77)
        return 0xBAD6;
    return 0x600D;
}

/* ---- the draw ---- */

/* The hand-made model: v0 (40, 42), v1 (-40, 42), v2 (40, -38), v3 (-40, -38), v4 (0, 2), all
   at depth 0: a full word, then delta codes in steps of 8. Keyframe 1 is keyframe 0 moved 64
   along the first axis. */
static const u32 k_key0[] = {0x00014015u, 0x05950281u, 0x06F60281u};
static const u32 k_key1[] = {0x00034015u, 0x05950281u, 0x06F60281u};
#define CLUT_WORD (480u << 6 | 63u)
#define TPAGE_WORD 0x1Fu
/* Faces in order: a quad facing away, the same quad facing the camera, a triangle facing it,
   one facing away, the same two-sided, a quad whose fourth vertex is past the model (its
   first half alone), a triangle naming a vertex past the model, the textured semi-transparent
   quad facing the camera. */
static const u32 k_near[] = {
    96,
    0x80002020u, 0x00000404u, 0x0000180Cu,
    0x80400030u, 0x00080006u, 0x00001008u,
    0x00002040u, 0x00000408u,
    0x00400040u, 0x00080008u,
    0x00400041u, 0x00080008u,
    0x80400030u, 0x00080006u, 0x00001024u,
    0x00002070u, 0x00000408u,
    0x80400032u, 0x00080007u, 0x00001008u, CLUT_WORD << 16, 15u | TPAGE_WORD << 16,
    15u << 8 | 15u << 16 | 15u << 24,
};
static const u32 k_far[] = {12, 0x00002020u, 0x00000404u};
static u32 k_near_colours[5], k_far_colours[5];
static const MobyAnimHeader k_header = {
    .frames = 2, .colours = 5, .scale = 2, .shift = 2, .radius = 4, .verts = 5, .far_verts = 3,
    .near_faces = k_near, .near_colours = k_near_colours, .far_faces = k_far,
    .far_colours = k_far_colours, .frame = {{k_key0, 1u << 24}, {k_key1, 1u << 24}},
};
static const MobyClassModel k_model = {.word0 = 1, .anims = {&k_header}};
#define FIXTURE_CLASS 4

/* The table and the packets live on the test's stack (the boot executable's memory is full). */
#define PRIM_WORDS 2048
static u32 (*s_table)[2];
static u32 *s_prims;
static MobyObject s_pool[16];

#define CHECK(n, cond) do { if (!(cond)) { finish(); return 0xBAD0 + (n); } } while (0)

static void finish(void)
{
    g_moby_pool = 0;
    g_moby_fog = 0;
    memset(&g_moby_list, 0, sizeof g_moby_list);
    g_class_table[FIXTURE_CLASS] = 0;
    memset(g_sine_table, 0, sizeof g_sine_table);
    memset(&g_Camera, 0, sizeof g_Camera);
    g_Cyclorama.back_colour = 0;
    moby_set_probe_cull(1);
}

static void draw_begin(void)
{
    memset(s_table, 0, OT_ENTRIES * 2 * sizeof(u32));
    memset(s_prims, 0, PRIM_WORDS * sizeof(u32));
    g_ot = s_table;
    g_prim_cursor = (u8 *)s_prims;
    g_prim_end = (u8 *)(s_prims + PRIM_WORDS);
}

/* Object i of the pool at view position (x, y, z) under the identity camera at the origin. */
static MobyObject *place(int i, s32 x, s32 y, s32 z, u8 lod)
{
    MobyObject *o = &s_pool[i];
    memset(o, 0, sizeof *o);
    o->cls = FIXTURE_CLASS;
    o->pos[0] = 4 * z;
    o->pos[1] = -4 * x;
    o->pos[2] = -4 * y;
    o->lod = lod;
    o->range = 16;
    o->scale = 32;
    o->state = 1;
    s_pool[i + 1].state = 0xFF;
    return o;
}

static u32 xy(int x, int y) { return (u32)y << 16 | (u32)x; }

/* A channel of c towards f by w / 4096, rounded down. */
static u32 fade(u32 c, u32 f, u32 w)
{
    u32 out = 0;
    for (int s = 0; s < 24; s += 8) {
        const s32 a = (s32)(c >> s & 0xFF), b = (s32)(f >> s & 0xFF);
        out |= (u32)(a + (((b - a) * (s32)w) >> 12)) << s;
    }
    return out;
}

static int packets(void) { return (int)((u32 *)g_prim_cursor - s_prims); }

int test_moby_draw(void)
{
    u32 table[OT_ENTRIES][2], prims[PRIM_WORDS];
    s_table = table;
    s_prims = prims;
    hero_sine_fill();
    for (int k = 0; k < 5; k++) {
        k_near_colours[k] = (u32)(10 + 20 * k) | (u32)(200 - 10 * k) << 8 | (u32)(40 + k) << 16;
        k_far_colours[k] = 250u | (u32)(20 * k) << 8 | 100u << 16;
    }
    g_class_table[FIXTURE_CLASS] = (void *)&k_model;
    memset(&g_Camera, 0, sizeof g_Camera);
    for (int k = 0; k < 3; k++)
        g_Camera.a.m[k][k] = 4096;
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    g_Cyclorama.back_colour = 0x502810u;
    g_moby_fog = 1;

    /* Without a pool, the known packets; the list untouched. */
    g_moby_pool = 0;
    g_moby_list.rec[0].flags = 0xAB;
    draw_begin();
    func_8001F798();
    func_80020F34();
    func_80022A2C();
    CHECK(1, packets() == 15 && s_prims[1] == (PLUMBING_COMMAND | 0xF798) &&
                 s_prims[6] == (PLUMBING_COMMAND | 0x0F34) && s_prims[11] == (PLUMBING_COMMAND | 0x2A2C) &&
                 g_moby_list.rec[0].flags == 0xAB);

    /* One object at depth 256, zsf4 256: the near faces, faded to the far table by 3072. */
    g_moby_pool = s_pool;
    MobyObject *o = place(0, 0, 0, 256, 2);
    draw_begin();
    func_8001F798();
    const MobyDrawRecord *r = &g_moby_list.rec[0];
    CHECK(2, r->flags == 32 && r->header == &k_header && r->key_a == &k_header.frame[0] &&
                 r->key_b == r->key_a && r->pos[0] == 0 && r->pos[1] == 0 && r->pos[2] == 256 &&
                 r->zsf4 == 256 && r->colour == 0 && r->object == o &&
                 g_moby_list.rec[1].flags == 0);
    CHECK(3, r->m[0][0] == 4096 && r->m[1][1] == 4096 && r->m[2][2] == 4096 && !r->m[0][2] &&
                 ((const u32 *)r)[11] == (256u << 16 | 4096u));
    /* G4 (1, 0, 3, 2), G3 (0, 1, 4), the two-sided G3 (1, 0, 4), the half G3 (1, 0, 3), the
       semi-transparent GT4 (1, 0, 3, 2) with its CLUT six rows down. */
    const u32 sxy[5] = {xy(200, 162), xy(120, 162), xy(200, 82), xy(120, 82), xy(160, 122)};
    u32 col[5];
    for (int k = 0; k < 5; k++)
        col[k] = fade(k_near_colours[k], k_far_colours[k], 3072);
    static const u8 k_shapes[5][5] = {
        {4, 1, 0, 3, 2}, {3, 0, 1, 4, 0}, {3, 1, 0, 4, 0}, {3, 1, 0, 3, 0}, {4, 1, 0, 3, 2},
    };
    static const u8 k_codes[5] = {0x38, 0x30, 0x30, 0x30, 0x3E};
    CHECK(4, packets() == 9 + 7 + 7 + 7 + 13);
    const u32 *p = s_prims;
    for (int q = 0; q < 5; q++) {
        const int n = k_shapes[q][0], tex = q == 4, step = tex ? 3 : 2;
        CHECK(5, p[0] >> 24 == (u32)(step * n) && p[1] >> 24 == k_codes[q]);
        for (int k = 0; k < n; k++) {
            const int v = k_shapes[q][1 + k];
            CHECK(6, (p[1 + step * k] & 0xFFFFFF) == col[v] && p[2 + step * k] == sxy[v]);
        }
        if (tex)
            CHECK(7, p[3] == ((CLUT_WORD + (6u << 6)) << 16) && p[6] == (15u | TPAGE_WORD << 16) &&
                         p[9] == 15u << 8 && p[12] == (15u | 15u << 8));
        p += 1 + step * n;
    }
    /* every packet at the entry of its mean depth / 8 */
    CHECK(8, s_table[32][1] == (u32)(s_prims + 9 + 7 + 7 + 7) && s_table[32][0] == (u32)s_prims);

    /* zsf4 0: the far list and the far colours, unfaded. */
    o->lod = 1;
    draw_begin();
    func_8001F798();
    CHECK(9, g_moby_list.rec[0].zsf4 == 0 && packets() == 7 && s_prims[1] == (0x30000000u | k_far_colours[0]) &&
                 s_prims[2] == sxy[0] && (s_prims[5] & 0xFFFFFF) == k_far_colours[2]);
    /* Far beyond the switch, faded to the background colour with the fog on, not with it off. */
    place(0, 0, 0, 2560, 0);
    draw_begin();
    func_8001F798();
    CHECK(10, g_moby_list.rec[0].zsf4 == -2560 && packets() == 7 &&
                  (s_prims[1] & 0xFFFFFF) == fade(k_far_colours[0], 0x502810u, 1024));
    g_moby_fog = 0;
    draw_begin();
    func_8001F798();
    CHECK(11, (s_prims[1] & 0xFFFFFF) == k_far_colours[0]);

    /* Keyframes 0 and 1 blended half way: 32 along the first axis; a quarter turn of yaw. */
    o = place(0, 0, 0, 256, 2);
    o->anim[3] = 1;
    o->anim[4] = 32;
    o->angles = 64u << 16;
    draw_begin();
    func_8001F798();
    r = &g_moby_list.rec[0];
    CHECK(12, r->flags == (32u | 32u << 8) && r->key_b == &k_header.frame[1] && r->m[0][2] == -4096 &&
                  r->m[2][0] == 4096 && r->m[0][0] == 0);
    o->angles = 0;
    draw_begin();
    func_8001F798();
    CHECK(13, s_prims[2] == xy(120 + 32, 162) && s_prims[4] == xy(200 + 32, 162));
    /* The scale byte: at depth 512, half the translation draws the model as at 256, sorted at
       its own depth. */
    o = place(0, 0, 0, 512, 3);
    o->scale = 16;
    draw_begin();
    func_8001F798();
    CHECK(14, g_moby_list.rec[0].flags == 16 && s_prims[2] == sxy[1] && s_table[64][0] == (u32)s_prims);
    /* The near clamp: at depth 128 (twice the depth not above H) the GTE's largest quotient. */
    place(0, 0, 0, 128, 2);
    draw_begin();
    func_8001F798();
    CHECK(15, s_prims[2] == xy(80, 203) && s_prims[4] == xy(239, 203));

    /* The culls: dead, behind the camera, past the draw range, off the 4:3 screen; only the
       last object, off the display but inside 512 and its screen radius, gets a record. */
    place(0, 0, 0, 256, 2)->state = 0x80;
    place(1, 0, 0, -256, 2);
    place(2, 0, 0, 4096, 2);
    place(3, -700, 0, 256, 2);
    o = place(4, 400, 0, 256, 2);
    draw_begin();
    func_8001F798();
    CHECK(16, g_moby_list.rec[0].object == o && g_moby_list.rec[1].flags == 0);
    /* The special draw ends the list and draws nothing; the shaded draw draws nothing. */
    draw_begin();
    func_80020F34();
    func_80022A2C();
    CHECK(17, g_moby_list.rec[0].flags == 0 && packets() == 0);
    /* A full list: thirteen records and the end word, the fourteenth object not drawn. */
    for (int i = 0; i < 14; i++)
        place(i, 10 * i, 0, 400, 2);
    g_moby_list.end = 0xFFFFFFFFu;
    draw_begin();
    func_8001F798();
    CHECK(18, g_moby_list.rec[MOBY_LIST_RECORDS - 1].object == &s_pool[MOBY_LIST_RECORDS - 1] &&
                  g_moby_list.end == 0);

    /* The probe off the 4:3 screen: drawn only while its cull is off. */
    memset(g_moby_objects, 0, sizeof g_moby_objects);
    for (int i = 0; i < 9; i++)
        g_moby_objects[i].state = 0x80;
    g_moby_objects[9].state = 0xFF;
    moby_probe = *place(0, -700, 0, 256, 2);
    g_moby_pool = g_moby_objects;
    draw_begin();
    func_8001F798();
    CHECK(19, g_moby_list.rec[0].flags == 0);
    moby_set_probe_cull(0);
    draw_begin();
    func_8001F798();
    CHECK(20, g_moby_list.rec[0].object == &moby_probe && packets() > 0);

    /* An object with a colour word: the special draw's, not the regular draw's; its record
       carries the word, its plain faces drawn as the regular draw draws them. */
    g_moby_pool = s_pool;
    o = place(0, 0, 0, 256, 2);
    o->colour = 0x123456u;
    draw_begin();
    func_8001F798();
    CHECK(21, g_moby_list.rec[0].flags == 0 && packets() == 0);
    func_80020F34();
    CHECK(22, g_moby_list.rec[0].object == o && g_moby_list.rec[0].colour == 0x123456u &&
                  g_moby_list.rec[1].flags == 0 && packets() == 9 + 7 + 7 + 7 + 13);
    finish();
    return 0x600D;
}
