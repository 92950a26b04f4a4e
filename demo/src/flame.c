/* The hero's flame (see flame.h): strands 7 down to 0, each a cap of four opaque triangles at
   its anchor (those facing the camera) and a strip of additive textured quads walking back
   from two vertices before the anchor to the strand's tip, narrowing to a half-width of 8
   there. Every point goes through the GTE with the flame's matrix and its origin. */
#include "demo/src/flame.h"
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

FlameState g_KeltoFlame __attribute__((section(".profile_800786C8")));
u32 g_flame_geom[FLAME_GEOM_WORDS] __attribute__((section(".profile_8006DAA8")));
u32 g_flame_conn[2 * FLAME_CONN_HI] __attribute__((section(".profile_8006D94C")));
u32 g_flame_cap_colours[8] __attribute__((section(".profile_8006E1A8")));
extern void *g_class_table[452];

/* A 15-bit texture at (896, 288) on the additive page at (896, 256): the plain flame in u
   16-47, the super one in 80-111, v from 44, a gentle ramp (a 5-bit step at most every second
   texel), every texel with its blend bit so all of the strip adds. Round each the texture goes
   on at its edge colours for 16 texels (12 rows): a thin quad's rasterised edge samples well
   beyond its corners' coordinates. */
#define TEX_X 896
#define TEX_Y 288
#define TEX_W 128
#define TEX_H 112
#define TEX_TPAGE ((2u << 7) | (1u << 5) | (1u << 4) | (TEX_X >> 6))
#define TEX_U0 16
#define TEX_U0_SUPER 80
#define TEX_V0 44
#define STRIP_COLOUR_STEP 0x0A0A0Au
#define STRIP_V_STEP 0xA00u

u32 *flame_strand(int strand, int *vertices)
{
    *vertices = strand < 4 ? 24 : 32;
    return g_flame_geom + (strand < 4 ? 48 * strand : 192 + 64 * (strand - 4));
}

void flame_put_vertex(u32 *v, s32 x, s32 y, s32 z, u32 angle)
{
    v[0] = (u32)(u16)z | (u32)(u16)-x << 16;
    v[1] = (u32)(u16)-y | (angle & 0xFF) << 16;
}

typedef struct {
    s32 x, y, z;
    u32 angle;
} Vertex;

static Vertex vertex_at(const u32 *strand, int i)
{
    const u32 *w = strand + 2 * i;
    const Vertex v = {-(s32)(s16)(w[0] >> 16), -(s32)(s16)w[1], (s16)w[0], w[1] >> 16 & 0xFF};
    return v;
}

static u32 project(s32 x, s32 y, s32 z, u32 *sz)
{
    gte_mtc2(gte_pack((s16)x, (s16)y), 0);
    gte_mtc2((u32)(s32)(s16)z, 1);
    gte_cmd(GTE_RTPS);
    *sz = gte_mfc2(19);
    return gte_mfc2(14);
}

static int entry_of(u32 depth_sum, u32 n)
{
    const int e = (int)(depth_sum / n) >> 3;
    return e < 8 ? 8 : e > 250 ? 250 : e;
}

/* The cap: the anchor C0, and round the vertex two before it C2 and C3 along its width angle
   and C1 across it; the four triangles facing the camera. 0 when the anchor is too near (the
   strand is not drawn at all). */
static int draw_cap(const u32 *strand, int k, int super, int *slivers)
{
    const Vertex a = vertex_at(strand, k), b = vertex_at(strand, k - 2);
    u32 sxy[4], sz[4];
    sxy[0] = project(a.x, a.y, a.z, &sz[0]);
    if (sz[0] <= 255)
        return 0;
    const s32 w = super ? FLAME_CAP_WIDTH_SUPER : FLAME_CAP_WIDTH;
    const s32 sn = g_sine_table[b.angle], cs = g_sine_table[b.angle + 64];
    const s32 p = (cs * w) >> 11, q = (sn * w) >> 11;
    const s32 c1x = super ? (sn * w) >> 12 : q, c1y = super ? (-p) >> 1 : -p;
    sxy[1] = project(b.x + c1x, b.y + c1y, b.z, &sz[1]);
    sxy[2] = project(b.x + p, b.y + q, b.z, &sz[2]);
    sxy[3] = project(b.x - p, b.y - q, b.z, &sz[3]);
    static const u8 k_tris[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    const u32 *colours = g_flame_cap_colours + (super ? 4 : 0);
    for (int t = 0; t < 4; t++) {
        const u8 *c = k_tris[t];
        const s32 area = gte_winding(sxy[c[0]], sxy[c[1]], sxy[c[2]]);
        *slivers += area > -FLAME_SLIVER && area < FLAME_SLIVER;
        if (area <= 0)
            continue;
        u32 *pk = gfx_alloc(7 * 4);
        if (!pk)
            return 1;
        for (int v = 0; v < 3; v++) {
            pk[1 + 2 * v] = (colours[c[v]] & 0xFFFFFF) | (v ? 0 : 0x30000000u);
            pk[2 + 2 * v] = sxy[c[v]];
        }
        gfx_add(entry_of(sz[c[0]] + sz[c[1]] + sz[c[2]], 3), pk, 6);
    }
    return 1;
}

/* The strip from vertex i with the texture offset t and n segments left; r is 1 after a cap. */
static void draw_strip(const u32 *strand, int i, s32 t, s32 n, u32 r, int super)
{
    const s32 width = super ? FLAME_STRIP_WIDTH_SUPER : FLAME_STRIP_WIDTH;
    const s32 grey = 128 - 5 * t;
    u32 colour = (u32)(grey < 0 ? 0 : grey) * 0x010101u, colour_step = STRIP_COLOUR_STEP;
    u32 v_step = STRIP_V_STEP;
    const u32 *tex = super ? g_KeltoFlame.tex_super : g_KeltoFlame.tex;
    u32 w1 = tex[0] + ((u32)t << 8), w2 = tex[1] + ((u32)t << 8);
    u32 left = 0, right = 0, left_z = 0, right_z = 0;
    for (int first = 1;; first = 0) {
        r += left;
        const s32 w = n <= 0 || r == 0 ? 8 : width;
        const Vertex v = vertex_at(strand, i);
        const s32 ox = (g_sine_table[v.angle + 64] * w) >> 11, oy = (g_sine_table[v.angle] * w) >> 11;
        u32 lz, rz;
        const u32 l = project(v.x + ox, v.y + oy, v.z, &lz);
        const u32 rr = project(v.x - ox, v.y - oy, v.z, &rz);
        if (!first) {
            u32 *pk = gfx_alloc(13 * 4);
            if (!pk)
                return;
            pk[1] = 0x3E000000u | colour;
            pk[2] = left;
            pk[3] = w1;
            pk[4] = colour;
            pk[5] = right;
            pk[6] = w2;
            pk[7] = (colour - colour_step) & 0xFFFFFF;
            pk[8] = l;
            pk[9] = (w1 + v_step) & 0xFFFF;
            pk[10] = (colour - colour_step) & 0xFFFFFF;
            pk[11] = rr;
            pk[12] = (w2 + v_step) & 0xFFFF;
            gfx_add(entry_of(left_z + right_z + lz + rz, 4), pk, 12);
            w1 += v_step;
            w2 += v_step;
            colour = (colour - colour_step) & 0xFFFFFF;
        }
        left = l;
        right = rr;
        left_z = lz;
        right_z = rz;
        if (n <= 0)
            return;
        if (n == 1) {
            i -= 1;
            colour_step = STRIP_COLOUR_STEP / 2;
            v_step = STRIP_V_STEP / 2;
        } else {
            i -= 2;
        }
        n -= 2;
    }
}

static void draw_flame(void)
{
    const FlameState *f = &g_KeltoFlame;
    const int super = f->super != 0;
    MATRIX m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = f->attach[i][j];
    const s16(*cam)[3] = (const s16(*)[3])g_Camera.a.m;
    const s32 d[3] = {(s16)(g_Camera.pos[1] - f->pos[1]), (s16)(g_Camera.pos[2] - f->pos[2]),
                      (s16)(f->pos[0] - g_Camera.pos[0])};
    s32 origin[3];
    for (int i = 0; i < 3; i++)
        origin[i] = (cam[i][0] * d[0] + cam[i][1] * d[1] + cam[i][2] * d[2]) >> 12;
    gte_set_rot(&m);
    gte_ctc2(origin[0], 5);
    gte_ctc2(origin[1], 6);
    gte_ctc2(origin[2], 7);
    int slivers = 0;
    for (int s = FLAME_STRANDS - 1; s >= 0; s--) {
        const s32 count = f->count[s], len = f->length[s];
        if (count <= 0)
            continue;
        int vertices;
        const u32 *strand = flame_strand(s, &vertices);
        const u32 conn = g_flame_conn[(s < 4 ? 0 : FLAME_CONN_HI) + count - 1];
        s32 t = (s32)(conn >> 8 & 0xFF), n = (s32)(conn >> 16 & 0xFF);
        const s32 k = (s32)(conn >> 24);
        u32 r = 0;
        if (k <= len && k < vertices) {
            if (!draw_cap(strand, k, super, &slivers))
                continue;
            r = 1;
        }
        s32 i = k - 2;
        if (i > len) {
            t += i - len;
            n -= i - len;
            i = len;
        }
        draw_strip(strand, i, t, n, r, super);
    }
    hero_count_slivers(slivers);
}

void flame_function(void)
{
    if (!g_class_table[0]) {
        plumbing_packet(0x80058D64u);
        return;
    }
    if (g_KeltoFlame.active)
        draw_flame();
}

/* ---- the stage's flame ---- */

void flame_generate(void)
{
    /* A row at a time, so the texture takes no room of its own. */
    static u16 row_texels[TEX_W] __attribute__((aligned(4)));
    for (int y = 0; y < TEX_H; y++) {
        const int row = (TEX_Y - 256) + y - TEX_V0, cool = row < 0 ? 0 : row / 6;
        for (int x = 0; x < TEX_W; x++) {
            const int c = (x & 63) < TEX_U0 ? 0 : (x & 63) > TEX_U0 + 31 ? 31 : (x & 63) - TEX_U0;
            const int edge = c < 16 ? c : 31 - c;
            const int r = 12 + edge / 2, g = 6 + edge / 2 - cool / 3, b = 3 + edge / 4;
            const int hot = x >= 64;
            const int rr = hot ? b + 4 : r, bb = hot ? r : b;
            const int gg = g < 1 ? 1 : g;
            row_texels[x] = (u16)(0x8000u | (rr > 31 ? 31 : rr) | (gg > 31 ? 31 : gg) << 5 |
                                  (bb > 31 ? 31 : bb) << 10);
        }
        RECT rect = {TEX_X, (s16)(TEX_Y + y), TEX_W, 1};
        LoadImage(&rect, (u32 *)row_texels);
        DrawSync(0);
    }
    memset(&g_KeltoFlame, 0, sizeof g_KeltoFlame);
    memset(g_flame_geom, 0, sizeof g_flame_geom);
    /* Count c grows the strand: its anchor at c + 2 (strands 0-3) or c + 3 (4-7), as many
       segments as the walk back from two before it to vertex 0 takes. */
    for (u32 c = 1; c <= FLAME_CONN_HI; c++) {
        const u32 lo_k = c + 2 < 23 ? c + 2 : 23, hi_k = c + 3 < 31 ? c + 3 : 31;
        g_flame_conn[c - 1] = flame_conn_word(c % 3, lo_k - 2, lo_k);
        g_flame_conn[FLAME_CONN_HI + c - 1] = flame_conn_word(1 + c % 4, hi_k - 2, hi_k);
    }
    static const u32 k_caps[8] = {0x50D0FFu, 0x2060E0u, 0x1890F0u, 0x1070D0u,
                                  0xFFD080u, 0xE06020u, 0xF09018u, 0xD07010u};
    for (int i = 0; i < 8; i++)
        g_flame_cap_colours[i] = k_caps[i];
    g_KeltoFlame.tex[0] = TEX_U0 | TEX_V0 << 8;
    g_KeltoFlame.tex[1] = (TEX_U0 + 31) | TEX_V0 << 8 | TEX_TPAGE << 16;
    g_KeltoFlame.tex_super[0] = TEX_U0_SUPER | TEX_V0 << 8;
    g_KeltoFlame.tex_super[1] = (TEX_U0_SUPER + 31) | TEX_V0 << 8 | TEX_TPAGE << 16;
}

void flame_clear(void)
{
    memset(&g_KeltoFlame, 0, sizeof g_KeltoFlame);
    memset(g_flame_geom, 0, sizeof g_flame_geom);
    memset(g_flame_conn, 0, sizeof g_flame_conn);
    memset(g_flame_cap_colours, 0, sizeof g_flame_cap_colours);
}

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

/* The anchor of count c of strand s, as the connection table holds it. */
static s32 anchor_of(int s, s32 c)
{
    return (s32)(g_flame_conn[(s < 4 ? 0 : FLAME_CONN_HI) + c - 1] >> 24);
}

/* Eight strands side by side beyond the hero, their counts growing and shrinking a step every
   third frame (strand 0 never below 2, so every frame has a cap and a quad) and their vertices
   swaying every second; the heads now and then short of the anchor (no cap) or of the strip's
   start; the width angles within 15 steps of across, where no cap is seen near edge-on. The
   flame's matrix leans the strands back from the camera. */
void flame_frame(u32 frame)
{
    FlameState *f = &g_KeltoFlame;
    f->pos[0] = g_Kelto.pos[0] + 300;
    f->pos[1] = g_Kelto.pos[1];
    f->pos[2] = g_Kelto.pos[2] + 200;
    f->active = 1;
    f->super = frame / 40 % 3 == 2;
    const u32 slow = frame / 3, sway = frame / 2;
    const u32 yaw = (u32)((tri(frame, 64) - 16) / 2) & 0xFF;
    s16 m[3][3];
    hero_rotate((const s16(*)[3])g_Camera.a.m, yaw << 16 | 216u << 8, m);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            f->attach[i][j] = m[i][j];
    for (int s = 0; s < FLAME_STRANDS; s++) {
        const s32 top = s < 4 ? 8 : 10;
        s32 c = tri(slow + 11 * (u32)s, 2 * (u32)(top + 3)) - 2;
        if (s == 0 && c < 2)
            c = 2;
        if (c > top)
            c = top;
        f->count[s] = (s8)c;
        s32 len = c > 0 ? anchor_of(s, c) + 1 : 0;
        if (s == 5 && frame / 30 % 2)
            len -= 2;   /* short of the anchor: no cap */
        if (s == 6 && frame / 25 % 3 == 1)
            len -= 5;   /* short of the strip's start too */
        f->length[s] = (s8)(len < 0 ? 0 : len);
        int vertices;
        u32 *strand = flame_strand(s, &vertices);
        const s32 x0 = (s - 4) * 48 + 24, y0 = ((s * 3) % 8 - 4) * 20;
        for (int j = 0; j < vertices; j++) {
            const s32 x = x0 + tri(sway + (u32)(5 * j + 3 * s), 12) - 3;
            const s32 y = y0 + tri(sway + (u32)(7 * j + s), 10) - 2;
            const u32 angle = (u32)(tri(sway + (u32)(3 * j + 13 * s), 60) - 15) & 0xFF;
            flame_put_vertex(strand + 2 * j, x, y, 28 * j, angle);
        }
    }
    func_80058D64();
}
