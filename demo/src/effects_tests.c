/* test_effects: the five effect routines' packets under a fixed camera at the origin looking
   down x, where a point 1024 units ahead lands on the screen's centre and a unit there is a
   quarter pixel: the particles' dots (two pixels by one, the near and depth-bias rejections,
   off screen), streaks, turned and upright sprites (textured in their class's frame, flat
   without a frame table), skipped and ending selectors; glows (a fan of count - 1 triangles
   under the additive mode, none for a count of 1 or without an owner); sparkle crosses (none
   without life or speed); the star's fan (none while inactive); tracer ribbons (none for two
   points, a point past age 80 skipped, an entry whose pointer is no kernel address skipped);
   and the known packets once cleared. 0x600D when all hold, else 0xBAD0 + the failed check. */
#include "demo/src/effects.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

#define CHECK(n, cond) do { if (!(cond)) { effects_clear(); return 0xBAD0 + (n); } } while (0)

#define PRIM_WORDS 1024

/* The packets one routine wrote, in buffer order: up to 32, with their codes. */
typedef struct {
    const u32 *p[32];
    u32 code[32];
    int n;
} Packets;

static void run(void (*routine)(void), Packets *out)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(g_test_prims, 0, PRIM_WORDS * 4);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
    routine();
    memset(out, 0, sizeof *out);
    for (const u32 *p = g_test_prims; p < (const u32 *)g_prim_cursor && out->n < 32; p += (p[0] >> 24) + 1) {
        out->code[out->n] = p[1] >> 24;
        out->p[out->n++] = p;
        if (!(p[0] >> 24))
            break;
    }
}

/* The packets of one code. */
static int count_of(const Packets *k, u32 code)
{
    int n = 0;
    for (int i = 0; i < k->n; i++)
        n += k->code[i] == code;
    return n;
}

static u32 xy(s32 x, s32 y) { return (u32)(u16)y << 16 | (u16)x; }

static Particle s_list[4];
static TracerPoint s_points[3];

/* One particle, then the list's end. */
static Particle *one_particle(u32 cls, u32 selector, u32 x, u32 y, u32 z)
{
    memset(s_list, 0, sizeof s_list);
    s_list[0].w[0] = cls | selector << 8 | 20u << 16;
    s_list[0].w[1] = x | y << 16;
    s_list[0].w[2] = z;
    s_list[1].w[0] = PARTICLE_END << 8;
    g_particle_list = (u32)s_list;
    return &s_list[0];
}

static int test_particles(void)
{
    Packets k;
    /* Dots: 256 steps ahead (1024 units) at the centre, 2 by 1 pixels; the colour's bit 25
       makes the line semi-transparent. */
    static const struct {
        u32 x, z, bias, colour;
        int drawn;
        u32 code;
    } dots[] = {
        {256, 0, 0, 0x123456u, 1, 0x40},
        {256, 0, 0, 0x123456u | 1u << 25, 1, 0x42},
        {64, 0, 0, 0x123456u, 0, 0},     /* depth 64 >> 5 is 2: too near */
        {256, 0, 5, 0x123456u, 1, 0x40}, /* 8 - 5 is 3 */
        {256, 0, 6, 0x123456u, 0, 0},    /* 8 - 6 is 2 */
        {256, 200, 0, 0x123456u, 0, 0},  /* 200 above the centre: off the screen's top */
    };
    for (unsigned c = 0; c < sizeof dots / sizeof dots[0]; c++) {
        Particle *p = one_particle(0, 0, dots[c].x, 0, dots[c].z | dots[c].bias << 16);
        p->w[3] = dots[c].colour;
        run(func_800573C8, &k);
        CHECK(1, k.n == dots[c].drawn);
        if (dots[c].drawn)
            CHECK(2, k.code[0] == dots[c].code && (k.p[0][1] & 0xFFFFFF) == 0x123456u &&
                         k.p[0][2] == xy(160, 120) && k.p[0][3] == xy(161, 120));
    }

    /* A streak from the centre to a tail 16 steps left: the head's and tail's colours. */
    Particle *p = one_particle(0, 1, 256, 0, 0 | 256u << 16);
    p->w[3] = 16;
    p->w[4] = 0x0000FFu;
    p->w[5] = 0x00FF00u;
    run(func_800573C8, &k);
    CHECK(3, k.n == 1 && k.code[0] == 0x50 && k.p[0][1] == 0x500000FFu && k.p[0][2] == xy(160, 120) &&
                 k.p[0][3] == 0x00FF00u && k.p[0][4] == xy(144, 120));

    /* A turned sprite, size 16 at angle 0 (byte 224 and the eighth): a diamond 16 pixels wide
       and 10 high round the centre, in frame 0 of class 0. */
    p = one_particle(0, 2, 256, 0, 0 | 16u << 16 | 224u << 24);
    p->w[3] = 0x808080u | 1u << 25;
    run(func_800573C8, &k);
    const u32 *frame = (const u32 *)g_particle_classes[0] + 1;
    CHECK(4, k.n == 1 && k.code[0] == 0x2E && k.p[0][2] == xy(160, 110) && k.p[0][4] == xy(176, 120) &&
                 k.p[0][6] == xy(144, 120) && k.p[0][8] == xy(160, 130));
    CHECK(5, k.p[0][3] == frame[0] && (k.p[0][5] >> 16) == (frame[1] >> 16) &&
                 (k.p[0][5] & 0xFF) == (frame[1] & 0xFF) && (k.p[0][9] & 0xFFFF) == (frame[1] & 0xFFFF));

    /* Upright sprites: width 10, height 6 in pixels at the screen distance, half beyond it;
       without a frame table (class 2) a flat quad. */
    static const struct {
        u32 cls, x;
        u32 code;
        s16 l, t, r, b;
    } ups[] = {
        {0, 256, 0x2C, 155, 117, 165, 123},
        {0, 512, 0x2C, 157, 118, 163, 122},
        {2, 256, 0x28, 155, 117, 165, 123},
    };
    for (unsigned c = 0; c < sizeof ups / sizeof ups[0]; c++) {
        p = one_particle(ups[c].cls, 3, ups[c].x, 0, 0 | 10u << 16 | 6u << 24);
        p->w[3] = 0x404040u;
        run(func_800573C8, &k);
        const int textured = ups[c].code == 0x2C;
        const u32 *q = k.p[0];
        CHECK(6, k.n == 1 && k.code[0] == ups[c].code);
        CHECK(7, q[2] == xy(ups[c].l, ups[c].t) && q[textured ? 4 : 3] == xy(ups[c].r, ups[c].t) &&
                     q[textured ? 6 : 4] == xy(ups[c].l, ups[c].b) && q[textured ? 8 : 5] == xy(ups[c].r, ups[c].b));
    }

    /* A skipped selector (bit 7) draws nothing; nothing after the end is drawn. */
    p = one_particle(0, 0x80, 256, 0, 0);
    s_list[2] = s_list[0];
    s_list[2].w[0] = 0;   /* a dot, after the end */
    run(func_800573C8, &k);
    CHECK(8, k.n == 0);
    return 0;
}

static int test_glows_sparkles_star(void)
{
    Packets k;
    static s32 owner[3] = {1024, 0, 0};
    static const s32 outline[3][2] = {{64, 0}, {0, 64}, {-64, 0}};
    static const struct {
        s32 count;
        int owned, tris;
    } glows[] = {{3, 1, 2}, {1, 1, 0}, {3, 0, 0}};
    for (unsigned c = 0; c < sizeof glows / sizeof glows[0]; c++) {
        memset(g_glows, 0, sizeof g_glows);
        Glow *g = &g_glows[5];
        g->count = glows[c].count;
        g->outline = (u32)outline;
        g->owner = glows[c].owned ? (u32)owner : 0;
        g->colour = 0x203040u;
        g->size = 1024;
        run(func_800580F4, &k);
        CHECK(11, count_of(&k, 0x32) == glows[c].tris && k.n == glows[c].tris + (glows[c].tris ? 1 : 0));
    }
    memset(g_glows, 0, sizeof g_glows);
    g_glows[5] = (Glow){3, (u32)outline, (u32)owner, 0x203040u, 1024, {0, 0, 0}, 0};
    run(func_800580F4, &k);
    CHECK(13, k.p[0][1] == 0x32203040u && k.p[0][2] == xy(160, 120) && k.p[0][3] == 0 &&
                 k.p[0][4] == xy(224, 120) && k.p[0][6] == xy(160, 184) && k.p[1][4] == xy(160, 184) &&
                 k.p[1][6] == xy(96, 120));
    memset(g_glows, 0, sizeof g_glows);

    /* A sparkle 4096 ahead at its first life (no fade), brightness 32, angle 0: arms of 64
       at depth 2048, 8 pixels either way. */
    static const struct {
        u8 life, speed;
        int lines;
    } sparkles[] = {{16, 16, 2}, {0, 16, 0}, {16, 0, 0}};
    for (unsigned c = 0; c < sizeof sparkles / sizeof sparkles[0]; c++) {
        memset(g_sparkles, 0, sizeof g_sparkles);
        Sparkle *s = &g_sparkles[3];
        s->pos[0] = 4096;
        s->life = sparkles[c].life;
        s->speed = sparkles[c].speed;
        s->colour = 0xFFFFFFu;
        s->brightness = 32;
        run(func_800584C4, &k);
        CHECK(14, k.n == sparkles[c].lines && count_of(&k, 0x40) == sparkles[c].lines);
        if (k.n == 2)
            CHECK(15, k.p[0][2] == xy(152, 120) && k.p[0][3] == xy(168, 120) && k.p[1][2] == xy(160, 112) &&
                         k.p[1][3] == xy(160, 128));
    }
    memset(g_sparkles, 0, sizeof g_sparkles);

    /* The star: sixteen grey triangles from the centre, then its mode; none while inactive. */
    StarEffect *st = &g_star_effect;
    memset(st, 0, sizeof *st);
    st->active = 1;
    st->centre[0] = 1024;
    for (int i = 0; i < 3; i++)
        st->m[i][i] = 4096;
    st->radius = 16;
    st->grey = 0x40u << 24;
    run(func_80058864, &k);
    CHECK(16, k.n == 17 && count_of(&k, 0x22) == 16 && k.p[0][1] == 0x22404040u && k.p[0][2] == xy(160, 120) &&
                 k.p[15][2] == xy(160, 120));
    st->active = 0;
    run(func_80058864, &k);
    CHECK(17, k.n == 0);
    return 0;
}

static int test_tracers(void)
{
    Packets k;
    s32 *lengths = effects_tracer_lengths();
    for (int i = 0; i < 3; i++) {
        s_points[i] = (TracerPoint){{4096, 100 * i, 0}, {0, 0, 0}, 0};
    }
    /* Two points walk only the first: no quad. Three make one quad from the first (half-width
       0) to the second; a first point past age 80 leaves the second alone, so none. */
    static const struct {
        s32 points, first_age;
        u32 pointer_bit;
        int quads;
    } cases[] = {{3, 0, 0x80000000u, 1}, {2, 0, 0x80000000u, 0}, {3, 81, 0x80000000u, 0}, {3, 0, 0, 0}};
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        g_tracer_count = 2;
        lengths[0] = 0;   /* an empty entry first */
        g_tracer_points[0] = 0;
        lengths[1] = cases[c].points;
        s_points[0].age = cases[c].first_age;
        g_tracer_points[1] = ((u32)s_points & 0x7FFFFFFFu) | cases[c].pointer_bit;
        run(func_800189F0, &k);
        CHECK(21, count_of(&k, 0x3A) == cases[c].quads && k.n == 2 * cases[c].quads);
    }
    /* The quad of the three: the first point a single point (0 wide) at the centre. */
    s_points[0].age = 0;
    g_tracer_points[1] = (u32)s_points;
    run(func_800189F0, &k);
    const u32 *q = k.p[0];
    CHECK(22, q[6] == xy(160, 120) && q[8] == xy(160, 120) && q[1] == 0x3A969696u && q[3] == 0x969696u);
    g_tracer_count = 0;
    run(func_800189F0, &k);
    CHECK(23, k.n == 0);
    return 0;
}

int test_effects(void)
{
    hero_generate();
    effects_generate();
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    sky_set_camera(0);
    g_Camera.pos[0] = g_Camera.pos[1] = g_Camera.pos[2] = 0;
    int r = test_particles();
    if (!r)
        r = test_glows_sparkles_star();
    if (!r)
        r = test_tracers();
    if (r)
        return r;
    /* Cleared, each routine writes its known packet. */
    effects_clear();
    static const struct {
        void (*routine)(void);
        u32 address;
    } k_routines[5] = {{func_800573C8, 0x800573C8u}, {func_800580F4, 0x800580F4u}, {func_800584C4, 0x800584C4u},
                       {func_80058864, 0x80058864u}, {func_800189F0, 0x800189F0u}};
    Packets k;
    for (int i = 0; i < 5; i++) {
        run(k_routines[i].routine, &k);
        if (k.n != 1 || k.p[0][1] != (PLUMBING_COMMAND | (k_routines[i].address & 0xFFFF)))
            return 0xBAD0 + 30 + i;
    }
    hero_clear();
    return 0x600D;
}
