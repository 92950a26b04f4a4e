/* test_flame: the flame routine's packets under a fixed camera looking straight at one
   strand laid out at depth 1024, where a unit is a quarter pixel: the cap's triangles facing
   the camera with their corner colours, the strip's start colour and v from the texture
   offset, the widths (44, 64 super, 8 at the tip and after no cap), the half step before the
   tip, the head cutting the strip's start, the near anchor, counts of 0 or less, strands 7
   to 0 with the upper strands' connection words, the sliver count and the known packet once
   cleared; 0x600D when all hold, else 0xBAD0 + the failed check. */
#include "demo/src/flame.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

#define CHECK(n, cond) do { if (!(cond)) { flame_clear(); hero_clear(); return 0xBAD0 + (n); } } while (0)

#define PRIM_WORDS 512

/* The packets of one draw, GT4 and G3 apart, in buffer order. */
typedef struct {
    const u32 *quad[16], *cap[16];
    int quads, caps, other;
} Packets;

static void draw(Packets *out)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(g_test_prims, 0, sizeof g_test_prims);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
    func_80058D64();
    memset(out, 0, sizeof *out);
    for (const u32 *p = g_test_prims; p < (const u32 *)g_prim_cursor; p += (p[0] >> 24) + 1) {
        const u32 len = p[0] >> 24, code = p[1] >> 24;
        if (code == 0x3E && len == 12 && out->quads < 16)
            out->quad[out->quads++] = p;
        else if (code == 0x30 && len == 6 && out->caps < 16)
            out->cap[out->caps++] = p;
        else
            out->other++;
        if (!len)
            break;
    }
}

static u32 xy(s32 x, s32 y) { return (u32)(u16)y << 16 | (u16)x; }
static s32 x_of(u32 sxy) { return (s16)(sxy & 0xFFFF); }

/* Strand s straight down the screen: vertex j at (x, 16 j, z), across (angle 0). */
static void strand_line(int s, s32 x, s32 z)
{
    int n;
    u32 *v = flame_strand(s, &n);
    for (int j = 0; j < n; j++)
        flame_put_vertex(v + 2 * j, x, 16 * j, z, 0);
}

static void only_strand(int s, s8 count, s8 len)
{
    for (int i = 0; i < FLAME_STRANDS; i++)
        g_KeltoFlame.count[i] = g_KeltoFlame.length[i] = 0;
    g_KeltoFlame.count[s] = count;
    g_KeltoFlame.length[s] = len;
}

int test_flame(void)
{
    hero_generate();
    flame_generate();
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    sky_set_camera(0);
    g_Camera.pos[0] = g_Camera.pos[1] = g_Camera.pos[2] = 0;
    FlameState *f = &g_KeltoFlame;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            f->attach[i][j] = i == j ? 4096 : 0;
    f->active = 1;
    strand_line(0, 0, 1024);
    Packets p;

    /* Anchor 5, the strip from vertex 3 with three segments: the cap's C0 (160, 140), C1 up
       to (160, 110), C2 and C3 22 pixels either side of (160, 132). Seen face on, two of its
       four triangles face the camera, (C0, C3, C2) and (C1, C2, C3). The strip: vertex 3 at
       44, vertex 1 at 44, then the half step to the tip, vertex 0, at 8. */
    g_flame_conn[0] = flame_conn_word(0, 3, 5);
    only_strand(0, 1, 6);
    draw(&p);
    CHECK(1, p.caps == 2 && p.quads == 2 && !p.other);
    const u32 *h = g_flame_cap_colours;
    const u32 *c0 = p.cap[0], *c1 = p.cap[1];
    CHECK(2, c0[1] == (0x30000000u | h[0]) && c0[2] == xy(160, 140) && c0[3] == h[3] &&
                 c0[4] == xy(138, 132) && c0[5] == h[2] && c0[6] == xy(182, 132));
    CHECK(3, c1[1] == (0x30000000u | h[1]) && c1[2] == xy(160, 110) && c1[4] == xy(182, 132) &&
                 c1[6] == xy(138, 132));
    const u32 *qa = p.quad[0], *qb = p.quad[1], w1 = f->tex[0], w2 = f->tex[1];
    CHECK(4, qa[1] == (0x3E000000u | 0x808080u) && qa[2] == xy(182, 132) && qa[3] == w1 &&
                 qa[4] == 0x808080u && qa[5] == xy(138, 132) && qa[6] == w2 && qa[7] == 0x767676u &&
                 qa[8] == xy(182, 124) && qa[9] == ((w1 + 0xA00) & 0xFFFF) && qa[11] == xy(138, 124) &&
                 qa[12] == ((w2 + 0xA00) & 0xFFFF));
    CHECK(5, (qa[6] >> 16 >> 5 & 3) == 1);
    CHECK(6, qb[1] == (0x3E000000u | 0x767676u) && qb[2] == xy(182, 124) && qb[7] == 0x717171u &&
                 qb[8] == xy(164, 120) && qb[11] == xy(156, 120) &&
                 qb[9] == ((w1 + 0xA00 + 0x500) & 0xFFFF));

    /* The same strand under other connection words, heads and the super word: the caps, the
       quads, the first quad's colour and v, its first and third corners' x and the tip's. */
    static const struct {
        u32 conn;
        s8 len;
        u8 super, caps, quads;
        u32 grey, v;
        s16 x0, x2, tip;
    } cases[] = {
        {flame_conn_word(10, 3, 5), 6, 0, 2, 2, 78, 10, 182, 182, 164},    /* 128 - 5 * 10 */
        {flame_conn_word(26, 3, 5), 6, 0, 2, 2, 0, 26, 182, 182, 164},     /* black from 26 */
        {flame_conn_word(0, 3, 5), 4, 0, 0, 2, 128, 0, 164, 182, 164},     /* no cap: 8 first */
        {flame_conn_word(0, 3, 5), 1, 0, 0, 1, 118, 2, 164, 164, 164},     /* head 1: t 2, n 1 */
        {flame_conn_word(0, 2, 4), 6, 0, 2, 1, 128, 0, 182, 164, 164},     /* n 2: a whole step */
        {flame_conn_word(0, 3, 5), 6, 1, 2, 2, 128, 0, 192, 192, 164},     /* super: 64 */
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        g_flame_conn[0] = cases[c].conn;
        only_strand(0, 1, cases[c].len);
        f->super = cases[c].super;
        draw(&p);
        const u32 *q = p.quad[0], *tip = p.quad[p.quads - 1];
        const u32 *tex = cases[c].super ? f->tex_super : f->tex;
        CHECK(10 + (int)c, p.caps == cases[c].caps && p.quads == cases[c].quads && !p.other);
        CHECK(20 + (int)c, (q[1] & 0xFFFFFF) == cases[c].grey * 0x010101u &&
                               q[3] == tex[0] + (cases[c].v << 8) && q[6] == tex[1] + (cases[c].v << 8));
        CHECK(30 + (int)c, x_of(q[2]) == cases[c].x0 && x_of(q[8]) == cases[c].x2 &&
                               x_of(tip[8]) == cases[c].tip && x_of(tip[11]) == 320 - cases[c].tip);
    }
    /* Super: the second set of cap colours and C1 half as far, 64 * 2 / 2 units up. */
    CHECK(40, p.cap[0][1] == (0x30000000u | h[4]) && p.cap[1][2] == xy(160, 116) &&
                  p.cap[1][4] == xy(192, 132));
    f->super = 0;

    /* The anchor at depth 255 drops the whole strand; at 256 it is drawn. */
    g_flame_conn[0] = flame_conn_word(0, 3, 5);
    only_strand(0, 1, 6);
    strand_line(0, 0, 255);
    draw(&p);
    CHECK(41, g_prim_cursor == (u8 *)g_test_prims);
    strand_line(0, 0, 256);
    draw(&p);
    CHECK(42, p.caps == 2 && p.quads == 2);
    strand_line(0, 0, 1024);

    /* Strands 7 down to 0; strand 7 takes its count's word from the upper table (two quads),
       strand 0 from the lower (one); counts 0 and -3 draw nothing. */
    strand_line(7, 200, 1024);
    g_flame_conn[1] = flame_conn_word(0, 1, 3);
    g_flame_conn[FLAME_CONN_HI + 1] = flame_conn_word(0, 3, 5);
    only_strand(0, 2, 6);
    f->count[7] = 2;
    f->length[7] = 6;
    f->count[3] = 0;
    f->count[5] = -3;
    f->length[3] = f->length[5] = 6;
    draw(&p);
    CHECK(43, p.quads == 3 && p.caps == 4 && x_of(p.quad[0][2]) == 232 && x_of(p.quad[1][2]) == 232 &&
                  x_of(p.quad[2][2]) == 182 && x_of(p.cap[0][4]) == 188);

    /* The anchor level with the vertex two before it: (C0, C3, C2) is edge-on, a sliver, and
       not drawn; (C1, C2, C3) is. */
    only_strand(0, 1, 6);
    flame_put_vertex(flame_strand(0, &(int){0}) + 2 * 5, 0, 48, 1024, 0);
    const int slivers = hero_count_slivers(0);
    draw(&p);
    CHECK(44, p.caps == 1 && p.cap[0][2] == xy(160, 110) && hero_count_slivers(0) == slivers + 1);

    /* Inactive: nothing; cleared: the known packet. */
    f->active = 0;
    draw(&p);
    CHECK(45, g_prim_cursor == (u8 *)g_test_prims);
    flame_clear();
    hero_clear();
    CHECK(46, !g_KeltoFlame.count[0] && !g_flame_conn[0] && !g_flame_cap_colours[0]);
    draw(&p);
    CHECK(47, g_prim_cursor == (u8 *)(g_test_prims + 5) && g_test_prims[1] == (PLUMBING_COMMAND | 0x8D64));
    return 0x600D;
}
