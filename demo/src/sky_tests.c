/* The sky stage's self-tests (see tests.c): test_sky for the sky draw 0x8004EBA8 and the
   stage's band, test_transition for the edge fill 0x8004F000 and the level-transition routine
   0x8001C694. Both draw into a table and buffer of their own and leave the stage's words
   cleared. */
#include "demo/src/sky.h"

#define GOOD 0x600D
#define CHECK(n, cond) do { if (!(cond)) { sky_clear(); return 0xBAD0 + (n); } } while (0)

#define PRIM_WORDS 4096
static u32 s_fixture[3][64];
static u32 s_fixture_table[3];
static u32 s_fixture_groups[1];
static const u8 k_group[] = {2, 0, 0xFF};

/* A packet the draw wrote, as the GPU reads it. */
typedef struct {
    int gouraud;
    s32 x[3], y[3];
    u32 c[3];
} Packet;

static void draw_begin(void)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(g_test_prims, 0, sizeof g_test_prims);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
}

static u32 drawn_bytes(void) { return (u32)(g_prim_cursor - (u8 *)g_test_prims); }

/* The i-th packet of the buffer; 0 past the end or on a packet that is no F3 or G3. */
static int packet(int i, Packet *out)
{
    const u32 *p = g_test_prims, *end = (const u32 *)g_prim_cursor;
    for (;;) {
        if (p >= end)
            return 0;
        const u32 len = p[0] >> 24;
        if (i-- == 0) {
            const u32 cmd = p[1] >> 24;
            if (!((len == 6 && cmd == 0x30) || (len == 4 && cmd == 0x20)))
                return 0;
            out->gouraud = len == 6;
            for (int k = 0; k < 3; k++) {
                const u32 v = out->gouraud ? p[2 + 2 * k] : p[2 + k];
                out->x[k] = (s16)(v & 0xFFFF);
                out->y[k] = (s16)(v >> 16);
                out->c[k] = (out->gouraud ? p[1 + 2 * k] : p[1]) & 0xFFFFFF;
            }
            return 1;
        }
        p += len + 1;
    }
}

static int packets(void)
{
    Packet p;
    int n = 0;
    while (packet(n, &p))
        n++;
    return n;
}

/* One format-0 sector from plain vertices: the base is their largest x and y and smallest z. */
typedef struct { s16 x, y, z; } Vert;
static void put_sector(u32 *w, s32 radius, const Vert *v, int nv, const u32 *colours, int nc,
                       const u8 (*faces)[6], int nf)
{
    s32 bx = -0x8000, by = -0x8000, bz = 0x7FFF, sx = 0, sy = 0, sz = 0;
    for (int i = 0; i < nv; i++) {
        bx = v[i].x > bx ? v[i].x : bx;
        by = v[i].y > by ? v[i].y : by;
        bz = v[i].z < bz ? v[i].z : bz;
        sx += v[i].x;
        sy += v[i].y;
        sz += v[i].z;
    }
    w[0] = (u16)(sx / nv) | (u32)(u16)(sy / nv) << 16;
    w[1] = (u16)radius | (u32)(u16)(sz / nv) << 16;
    w[2] = (u16)bx | (u32)(u16)by << 16;
    w[3] = (u32)nv | (u32)(u16)bz << 16;
    w[4] = (u32)nf | (u32)nc << 16;
    w[5] = 0;
    u32 *p = w + SKY_HEADER_BYTES / 4;
    for (int i = 0; i < nv; i++)
        *p++ = (u32)(v[i].z - bz) << 21 | (u32)(bx - v[i].x) << 10 | (u32)(by - v[i].y);
    for (int i = 0; i < nc; i++)
        *p++ = colours[i];
    for (int f = 0; f < nf; f++) {
        *p++ = (u32)faces[f][0] << 22 | (u32)faces[f][1] << 12 | (u32)faces[f][2] << 2;
        *p++ = (u32)faces[f][3] << 22 | (u32)faces[f][4] << 12 | (u32)faces[f][5] << 2;
    }
}

static void use_fixture(int sectors)
{
    for (int s = 0; s < 3; s++)
        s_fixture_table[s] = (u32)s_fixture[s];
    s_fixture_groups[0] = (u32)k_group;
    g_Cyclorama.sectors = (u32)s_fixture_table;
    g_Cyclorama.occl_count = 1;
    g_Cyclorama.occl_groups = (u32)s_fixture_groups;
    g_Cyclorama.back_colour = 0x204080;
    g_Cyclorama.count = (u32)sectors;
}

static void set_matrix(SkyMatrix *m, int yaw, int roll, s16 depth_scale)
{
    MATRIX r;
    rot_matrix(yaw, 0, roll, &r);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m->m[i][j] = r.m[i][j];
    m->m[2][2] = depth_scale;
}

static int same_tri(const Packet *p, const s32 x[3], const s32 y[3])
{
    for (int k = 0; k < 3; k++)
        if (p->x[k] != x[k] || p->y[k] != y[k])
            return 0;
    return 1;
}

/* At depth 256 with H 256 a point lands at (160 + x, 120 + y) exactly. */
static const Vert k_quad[4] = {{-60, -40, 256}, {60, -40, 256}, {-60, 40, 256}, {60, 40, 256}};
static const u32 k_quad_colours[5] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF, 0x808080};
/* the upper left half gouraud, the lower right half flat in colour 4 */
static const u8 k_quad_faces[2][6] = {{0, 1, 2, 0, 1, 2}, {1, 3, 2, 4, 4, 4}};

int test_sky(void)
{
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    SkyMatrix ident, half_depth, rolled;
    set_matrix(&ident, 0, 0, 4096);
    set_matrix(&half_depth, 0, 0, 2048);
    set_matrix(&rolled, 0, 128, 4096);

    /* no sky: the known packet */
    sky_clear();
    draw_begin();
    sky_function(SKY_NO_GROUP, (u32)&ident, (u32)&ident);
    CHECK(1, drawn_bytes() == 20 && g_test_prims[1] == (PLUMBING_COMMAND | 0xEBA8));

    /* one sector: a G3 then an F3 at the exact points, colours as given */
    put_sector(s_fixture[0], 100, k_quad, 4, k_quad_colours, 5, k_quad_faces, 2);
    use_fixture(1);
    draw_begin();
    sky_function(SKY_NO_GROUP, (u32)&ident, (u32)&ident);
    Packet p;
    const s32 gx[3] = {100, 220, 100}, gy[3] = {80, 80, 160};
    const s32 fx[3] = {220, 220, 100}, fy[3] = {80, 160, 160};
    CHECK(2, packets() == 2 && drawn_bytes() == 28 + 20);
    CHECK(3, packet(0, &p) && p.gouraud && same_tri(&p, gx, gy) && p.c[0] == 0x0000FF &&
                 p.c[1] == 0x00FF00 && p.c[2] == 0xFF0000);
    CHECK(4, packet(1, &p) && !p.gouraud && same_tri(&p, fx, fy) && p.c[0] == 0x808080);
    CHECK(5, g_test_ot[SKY_ENTRY][0] == (u32)g_test_prims && g_test_ot[SKY_ENTRY][1] == (u32)(g_test_prims + 7));

    /* the rotation is the second matrix's: rolled half a turn, the points mirror */
    draw_begin();
    sky_function(SKY_NO_GROUP, (u32)&ident, (u32)&rolled);
    const s32 rx[3] = {220, 100, 220}, ry[3] = {160, 160, 80};
    CHECK(6, packets() == 2 && packet(0, &p) && same_tri(&p, rx, ry));

    /* the cull is the first matrix's, exact: depth 256 culls a radius of 256, not 255; at
       half depth 128 culls 200 */
    const struct { s32 radius; const SkyMatrix *cull; int drawn; } culls[] = {
        {256, &ident, 0}, {255, &ident, 2}, {200, &half_depth, 0}, {127, &half_depth, 2},
        {-1000, &ident, 2},
    };
    for (unsigned i = 0; i < sizeof culls / sizeof culls[0]; i++) {
        put_sector(s_fixture[0], culls[i].radius, k_quad, 4, k_quad_colours, 5, k_quad_faces, 2);
        draw_begin();
        sky_function(SKY_NO_GROUP, (u32)culls[i].cull, (u32)&ident);
        CHECK(7, packets() == culls[i].drawn);
    }

    /* screen rejects: wholly left and wholly above dropped, straddling the left edge kept */
    static const Vert edge[9] = {
        {-300, 0, 256}, {-200, 0, 256}, {-250, 30, 256},   /* x -140..-40 */
        {-200, 0, 256}, {50, 0, 256},   {-100, 30, 256},   /* x -40..210 */
        {0, -200, 256}, {40, -200, 256}, {20, -130, 256},  /* y -80..-10 */
    };
    static const u8 edge_faces[3][6] = {{0, 1, 2, 0, 0, 0}, {3, 4, 5, 0, 0, 0}, {6, 7, 8, 0, 0, 0}};
    put_sector(s_fixture[0], 10, edge, 9, k_quad_colours, 1, edge_faces, 3);
    draw_begin();
    sky_function(SKY_NO_GROUP, (u32)&ident, (u32)&ident);
    const s32 sx[3] = {-40, 210, 60}, sy[3] = {120, 120, 150};
    CHECK(8, packets() == 1 && packet(0, &p) && same_tri(&p, sx, sy));

    /* a face naming a vertex past the count is skipped, a colour past the count is black */
    static const u8 bad_faces[2][6] = {{0, 1, 4, 0, 1, 2}, {0, 1, 2, 0, 1, 9}};
    put_sector(s_fixture[0], 10, k_quad, 4, k_quad_colours, 5, bad_faces, 2);
    draw_begin();
    sky_function(SKY_NO_GROUP, (u32)&ident, (u32)&ident);
    CHECK(9, packets() == 1 && packet(0, &p) && p.gouraud && p.c[2] == 0);

    /* groups: -1 every sector in order, group 0 its list in its order (2 then 0) */
    for (int s = 0; s < 3; s++) {
        const u32 colours[1] = {0x100000u * (u32)(s + 1)};
        static const u8 one[1][6] = {{0, 1, 2, 0, 0, 0}};
        put_sector(s_fixture[s], 10, k_quad, 4, colours, 1, one, 1);
    }
    use_fixture(3);
    static const struct { int group; u32 first, second, third; } groups[] = {
        {SKY_NO_GROUP, 0x100000, 0x200000, 0x300000}, {0, 0x300000, 0x100000, 0},
        {1, 0, 0, 0},
    };
    for (unsigned i = 0; i < sizeof groups / sizeof groups[0]; i++) {
        draw_begin();
        sky_function(groups[i].group, (u32)&ident, (u32)&ident);
        const u32 want[3] = {groups[i].first, groups[i].second, groups[i].third};
        for (int k = 0; k < 3; k++) {
            const int got = packet(k, &p);
            CHECK(10, got == (want[k] != 0) && (!got || p.c[0] == want[k]));
        }
    }

    /* the stage's band through the required function, as the stage calls it: every band
       sector drawn (the one behind the camera culled), F3 and G3 faces, well inside the
       screen at every yaw of the stage's swing; group 2 every band sector too (in its own
       order: the lower row first), the one behind the camera culled */
    sky_generate();
    CHECK(11, g_Cyclorama.count >= SKY_BAND_SECTORS + 1 && g_Cyclorama.back_colour == SKY_BACK_COLOUR);
    for (int yaw = -8; yaw <= 8; yaw++) {
        sky_set_camera(yaw);
        draw_begin();
        sky_call(SKY_NO_GROUP);
        const int n = packets();
        CHECK(12, n == SKY_BAND_SECTORS * 8);
        int flat = 0;
        for (int i = 0; i < n; i++) {
            CHECK(13, packet(i, &p));
            flat += !p.gouraud;
            for (int k = 0; k < 3; k++)
                CHECK(14, p.x[k] >= 8 && p.x[k] <= 312 && p.y[k] >= 8 && p.y[k] <= 232);
        }
        CHECK(15, flat > 0 && flat < n);
        draw_begin();
        sky_call(2);
        CHECK(16, packets() == SKY_BAND_SECTORS * 8);
    }

    /* cleared: the known packet again */
    sky_clear();
    draw_begin();
    sky_call(SKY_NO_GROUP);
    CHECK(17, drawn_bytes() == 20 && g_test_prims[1] == (PLUMBING_COMMAND | 0xEBA8));
    return GOOD;
}

/* The 18 fill triangles over the grid lines lx x ly, each corner coloured from the quarter
   it lies in (top-left, top-right, bottom-left, bottom-right), then the sky's two triangles:
   a G3 of sky[0..2] and an F3 of sky[3]. */
static int check_fill(const s32 lx[4], const s32 ly[4], const u32 corner[4], const u32 sky[4])
{
    static const u8 halves[2][3] = {{0, 1, 2}, {1, 3, 2}};
    if (packets() != 20)
        return 0;
    /* the fill is linked to the table's last entry, drawn first, the sky to the one before */
    if (g_test_ot[SKY_FILL_ENTRY][0] != (u32)g_test_prims || g_test_ot[SKY_ENTRY][0] != (u32)(g_test_prims + 18 * 7))
        return 0;
    Packet p;
    int at = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int t = 0; t < 2; t++, at++) {
                if (!packet(at, &p) || !p.gouraud)
                    return 0;
                for (int k = 0; k < 3; k++) {
                    const int c = halves[t][k], gi = i + (c & 1), gj = j + (c >> 1);
                    if (p.x[k] != lx[gi] || p.y[k] != ly[gj] ||
                        p.c[k] != corner[(gj >= 2) * 2 + (gi >= 2)])
                        return 0;
                }
            }
    if (!packet(18, &p) || !p.gouraud || p.c[0] != sky[0] || p.c[1] != sky[1] || p.c[2] != sky[2])
        return 0;
    return packet(19, &p) && !p.gouraud && p.c[0] == sky[3];
}

int test_transition(void)
{
    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    set_matrix(&g_Camera.a, 0, 0, 4096);
    set_matrix(&g_Camera.b, 0, 0, 4096);
    put_sector(s_fixture[0], 100, k_quad, 4, k_quad_colours, 5, k_quad_faces, 2);
    use_fixture(1);
    g_far_colour = 0x000000;

    /* from the level: each corner the mean of the vertices in its quarter (two upper right,
       both faces' corner), no fade */
    static const s32 lx[4] = {0, 100, 220, 320}, ly[4] = {0, 80, 160, 240};
    const u32 plain[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0x808080};
    const u32 corners[4] = {0x0000FF, 0x40BF40, 0xBF4040, 0x808080};
    draw_begin();
    func_8004F000();
    CHECK(1, check_fill(lx, ly, corners, plain));

    /* half faded towards black, each channel rounded to the nearest level: 255 -> 128 */
    g_sky_fade = 2048;
    draw_begin();
    func_8004F000();
    const u32 half[4] = {0x000080, 0x008000, 0x800000, 0x404040};
    const u32 half_corners[4] = {0x000080, 0x206020, 0x602020, 0x404040};
    CHECK(2, check_fill(lx, ly, half_corners, half));
    g_sky_fade = 0;

    /* the transition routine in its cross-fade: the freeze colour, the background scaled by
       the level (at most 31) / 32; the routine writes nothing of its own on the stage */
    g_freeze_phase = 1;
    static const struct { u32 level, colour; } freezes[] = {
        {40, (0x80u * 31 >> 5) | (0x40u * 31 >> 5) << 8 | (0x20u * 31 >> 5) << 16},
        {8, 0x20u | 0x10u << 8 | 0x08u << 16},
        {0, 0},
    };
    for (unsigned i = 0; i < sizeof freezes / sizeof freezes[0]; i++) {
        g_fade_level = freezes[i].level;
        draw_begin();
        func_8001C694();
        const u32 c = freezes[i].colour, frozen[4] = {c, c, c, c};
        CHECK(3, check_fill(lx, ly, frozen, plain));
    }

    /* the level's own edge fill after it, and the routine in phase 0: the corners again */
    draw_begin();
    func_8004F000();
    CHECK(4, check_fill(lx, ly, corners, plain));
    g_freeze_phase = 0;
    g_fade_level = 31;
    draw_begin();
    func_8001C694();
    CHECK(5, check_fill(lx, ly, corners, plain));

    /* a diamond: no vertex in a corner, so every corner takes the mean of all six */
    static const Vert diamond[4] = {{-80, 0, 256}, {0, -50, 256}, {80, 0, 256}, {0, 50, 256}};
    static const u32 diamond_colours[2] = {0x000000, 0x0000F0};
    static const u8 diamond_faces[2][6] = {{0, 1, 2, 0, 0, 1}, {0, 2, 3, 1, 1, 1}};
    put_sector(s_fixture[0], 10, diamond, 4, diamond_colours, 2, diamond_faces, 2);
    draw_begin();
    func_8004F000();
    static const s32 dx[4] = {0, 80, 240, 320}, dy[4] = {0, 70, 170, 240};
    const u32 mean[4] = {0xA0, 0xA0, 0xA0, 0xA0}, diamond_sky[4] = {0, 0, 0xF0, 0xF0};
    CHECK(6, check_fill(dx, dy, mean, diamond_sky));

    /* cleared: the routine and its edge fill write their packets again */
    sky_clear();
    draw_begin();
    func_8001C694();
    CHECK(7, drawn_bytes() == 40 && g_test_prims[1] == (PLUMBING_COMMAND | 0xC694) &&
                 g_test_prims[6] == (PLUMBING_COMMAND | 0xF000));
    CHECK(8, g_Cyclorama.count == 0 && g_sky_fade == 0 && g_freeze_phase == 0 && g_fade_level == 0);
    return GOOD;
}
