/* The portal stage's records and the portal renderer with its three draws (src/portal.h).
   The renderer follows the game's rules: each gate of the pointer table is put into view
   space with exact integer products of the camera-relative vector (world units), a gate
   wholly in front of the eye is projected by the GTE, one reaching behind it is cut at the
   near plane and projected by division, a gate wholly behind the eye or off the screen is
   left out; its screen rectangle (the projected outline's bounds, kept to the screen) goes
   into the clip rectangle, its OT band into the OT depth word, and the gate's draw function
   fills the opening. The close draw fills it in the destination's background colour, the
   secondary in its preview colour with the destination's sky dome over it, the blended the
   same faded towards the far colour; a dome's faces are cut at the clip rectangle's edges. */
#include "demo/src/portal.h"
#include "demo/src/gte.h"

u32 g_PortalCount __attribute__((section(".profile_800758BC")));
u32 g_portal_table[PORTAL_TABLE_SIZE] __attribute__((section(".profile_80078640")));
u32 g_portal_clip[4] __attribute__((section(".profile_8007AA00")));
u32 g_portal_ot_depth __attribute__((section(".profile_80075934")));
s32 g_portal_yaw __attribute__((section(".profile_80075858")));
s32 g_portal_pitch __attribute__((section(".profile_800758FC")));
PortalCalls g_portal_calls;

#define SCREEN_W 320
#define SCREEN_H 240
#define OFX 160
#define OFY 120
#define PROJ_H 256
#define NEAR_Z 16            /* the near plane a gate reaching behind the eye is cut at */
/* The close draw 0x8004FEA0, the secondary 0x8004F4BC and the blended 0x80050240. */
#define KIND_CLOSE 0
#define KIND_SECONDARY 1
#define KIND_BLENDED 2

/* The destinations' domes: 2 x 2 format-0 sectors, each a 15 x 15 grid of vertices (392 faces),
   ahead of the preview's rotation at depth 3000 and reaching past the screen's sides. */
#define DOME_SECTORS 4
#define DOME_GRID 15
#define DOME_VERTS (DOME_GRID * DOME_GRID)
#define DOME_FACES (2 * (DOME_GRID - 1) * (DOME_GRID - 1))
#define DOME_WORDS (SKY_HEADER_BYTES / 4 + 2 * DOME_VERTS + 2 * DOME_FACES)
#define DOME_CELL_W 2000
#define DOME_CELL_H 1000
#define DOME_DEPTH 3000
#define DOME_RADIUS 1600

static PortalRecord s_gates[PORTAL_STAGE_GATES];
static PortalSky s_skies[PORTAL_STAGE_GATES];
/* The domes' sectors and table live in free RAM above the terrain stage's buffers, as the
   terrain file does. */
#define DOME_FILE 0x801D8000u
static u32 *dome_sector_at(int s) { return (u32 *)DOME_FILE + DOME_WORDS * s; }
static u32 *dome_table(void) { return dome_sector_at(DOME_SECTORS); }
static int s_kind[PORTAL_STAGE_GATES];

/* The gates: the near one ahead (close), the far one behind its left edge (secondary, its
   dome seen past the near one) and a long one along the camera's right whose near end lies
   behind the eye (blended). Destination levels none of the program's outline nudges name. */
typedef struct {
    int kind;
    u32 level, back, preview;
    s32 pts[4][3];
} Gate;
static const Gate k_gates[PORTAL_STAGE_GATES] = {
    {KIND_CLOSE, 20, 0x30C0E0u, 0x2090B0u,
     {{7000, 13760, 1600}, {7000, 16960, 1600}, {7000, 16960, 6000}, {7000, 13760, 6000}}},
    {KIND_SECONDARY, 30, 0x6040A0u, 0xA070E0u,
     {{13000, 16560, 1600}, {13000, 19760, 1600}, {13000, 19760, 7200}, {13000, 16560, 7200}}},
    {KIND_BLENDED, 40, 0x40A040u, 0x60C060u,
     {{-9000, 12800, 1600}, {9000, 12800, 1600}, {9000, 12800, 7200}, {-9000, 12800, 7200}}},
};

static u32 pack(s32 lo, s32 hi) { return (u16)lo | ((u32)(u16)hi << 16); }
static u32 rgb(u32 r, u32 g, u32 b) { return r | g << 8 | b << 16; }

static void dome_sector(u32 *w, int col, int row)
{
    const s32 x0 = -DOME_CELL_W + col * DOME_CELL_W, y0 = -DOME_CELL_H + row * DOME_CELL_H;
    const s32 x1 = x0 + DOME_CELL_W, y1 = y0 + DOME_CELL_H;
    w[0] = pack(x0 + DOME_CELL_W / 2, y0 + DOME_CELL_H / 2);
    w[1] = pack(DOME_RADIUS, DOME_DEPTH + 40);
    w[2] = pack(x1, y1);
    w[3] = pack(DOME_VERTS, DOME_DEPTH);
    w[4] = DOME_FACES | (u32)DOME_VERTS << 16;
    w[5] = 0;
    u32 *vert = w + SKY_HEADER_BYTES / 4, *colour = vert + DOME_VERTS, *face = colour + DOME_VERTS;
    for (int j = 0; j < DOME_GRID; j++)
        for (int i = 0; i < DOME_GRID; i++) {
            const int v = j * DOME_GRID + i;
            const s32 x = x0 + i * DOME_CELL_W / (DOME_GRID - 1), y = y0 + j * DOME_CELL_H / (DOME_GRID - 1);
            const s32 dz = (i % 2) * 60 + j * 10;
            vert[v] = (u32)dz << 21 | (u32)(x1 - x) << 10 | (u32)(y1 - y);
            const u32 gx = (u32)(col * (DOME_GRID - 1) + i), gy = (u32)(row * (DOME_GRID - 1) + j);
            const u32 span = 2 * (DOME_GRID - 1);
            colour[v] = rgb(40 + gx * 192 / span, 200 - gy * 176 / span, 120 + gx * 96 / span);
        }
    int f = 0;
    for (int j = 0; j < DOME_GRID - 1; j++)
        for (int i = 0; i < DOME_GRID - 1; i++) {
            const u32 a = (u32)(j * DOME_GRID + i), b = a + 1, c = a + DOME_GRID, d = c + 1;
            const u32 tri[2][3] = {{a, b, c}, {b, d, c}};
            for (int t = 0; t < 2; t++, f++)
                face[2 * f] = face[2 * f + 1] = tri[t][0] << 22 | tri[t][1] << 12 | tri[t][2] << 2;
        }
}

void portal_stage_enter(void)
{
    for (int s = 0; s < DOME_SECTORS; s++) {
        dome_sector(dome_sector_at(s), s % 2, s / 2);
        dome_table()[s] = (u32)dome_sector_at(s);
    }
    memset(s_gates, 0, sizeof s_gates);
    for (int g = 0; g < PORTAL_STAGE_GATES; g++) {
        const Gate *k = &k_gates[g];
        PortalSky *sky = &s_skies[g];
        memset(sky, 0, sizeof *sky);
        sky->count = k->kind == KIND_CLOSE ? 0 : DOME_SECTORS;
        sky->sectors = k->kind == KIND_CLOSE ? 0 : (u32)dome_table();
        sky->back_colour = k->back;
        sky->preview_colour = k->preview;
        s_gates[g].skybox = (u32)sky;
        s_gates[g].npts = 4;
        s_gates[g].level = k->level;
        for (int p = 0; p < 4; p++)
            for (int c = 0; c < 3; c++)
                s_gates[g].pts[p][c] = k->pts[p][c];
        s_kind[g] = k->kind;
        g_portal_table[g] = (u32)&s_gates[g];
    }
    g_PortalCount = PORTAL_STAGE_GATES;
}

void portal_stage_clear(void)
{
    g_PortalCount = 0;
    memset(g_portal_table, 0, sizeof g_portal_table);
    memset(g_portal_clip, 0, sizeof g_portal_clip);
    memset(&g_portal_calls, 0, sizeof g_portal_calls);
    g_portal_ot_depth = 0;
    g_portal_yaw = 0;
    g_portal_pitch = 0;
}

void portal_stage_flip_bit(void)
{
    s_gates[0].pts[0][2] ^= 0x200;
}

static s64 mul(s32 a, s32 b) { return (s64)a * (s64)b; }

/* A world point's view coordinates x 4096, exactly: the camera-relative vector (-dy, -dz, dx)
   under the first camera matrix. */
static void view_point(const s32 p[3], s64 out[3])
{
    const s32 d[3] = {g_Camera.pos[1] - p[1], g_Camera.pos[2] - p[2], p[0] - g_Camera.pos[0]};
    for (int r = 0; r < 3; r++)
        out[r] = mul(g_Camera.a.m[r][0], d[0]) + mul(g_Camera.a.m[r][1], d[1]) + mul(g_Camera.a.m[r][2], d[2]);
}

/* What the renderer hands the gate's draw: the screen outline (or none for a gate reaching
   behind the eye, which is filled over its rectangle) and the rectangle. */
static s16 s_x[PORTAL_MAX_POINTS + 1], s_y[PORTAL_MAX_POINTS + 1];
static int s_n;
static s32 s_rect[4];   /* y0, y1, x0, x1 */

static void gte_screen(void)
{
    gte_ctc2((u32)OFX << 16, 24);
    gte_ctc2((u32)OFY << 16, 25);
    gte_ctc2(PROJ_H, 26);
}

/* Every point in front of the eye: the GTE projects it from the first point, the translation
   the first point's view position. */
static void project_gte(const PortalRecord *r, int n)
{
    MATRIX m;
    for (int i = 0; i < 3; i++) {
        m.m[i][0] = g_Camera.a.m[i][2];
        m.m[i][1] = (s16)-g_Camera.a.m[i][0];
        m.m[i][2] = (s16)-g_Camera.a.m[i][1];
    }
    gte_set_rot(&m);
    s64 o[3];
    view_point(r->pts[0], o);
    gte_ctc2((u32)(s32)(o[0] >> 12), 5);
    gte_ctc2((u32)(s32)(o[1] >> 12), 6);
    gte_ctc2((u32)(s32)(o[2] >> 12), 7);
    gte_screen();
    for (int k = 0; k < n; k++) {
        SVECTOR v = {(s16)(r->pts[k][0] - r->pts[0][0]), (s16)(r->pts[k][1] - r->pts[0][1]),
                     (s16)(r->pts[k][2] - r->pts[0][2]), 0};
        gte_ldv3(&v, &v, &v);
        gte_cmd(GTE_RTPT);
        const u32 xy = gte_mfc2(14);
        s_x[k] = (s16)(xy & 0xFFFF);
        s_y[k] = (s16)(xy >> 16);
    }
    s_n = n;
}

static s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : v > hi ? hi : v; }

/* A gate reaching behind the eye: its outline cut at the near plane, each kept point
   projected by division (view units, world units); only the rectangle is kept. */
static int rect_behind(const s64 v[][3], int n)
{
    s32 x0 = 0x7FFFFFFF, x1 = -0x7FFFFFFF, y0 = 0x7FFFFFFF, y1 = -0x7FFFFFFF;
    int kept = 0;
    for (int k = 0; k < n; k++) {
        const s64 *a = v[k], *b = v[(k + 1) % n];
        const s32 az = (s32)(a[2] >> 12), bz = (s32)(b[2] >> 12);
        s32 px[2], py[2], pz[2];
        int m = 0;
        if (az >= NEAR_Z) {
            px[m] = (s32)(a[0] >> 12);
            py[m] = (s32)(a[1] >> 12);
            pz[m++] = az;
        }
        if ((az >= NEAR_Z) != (bz >= NEAR_Z)) {
            const s32 ax = (s32)(a[0] >> 12), ay = (s32)(a[1] >> 12);
            const s32 bx = (s32)(b[0] >> 12), by = (s32)(b[1] >> 12);
            /* the crossing at the near plane, in 256ths of the edge */
            const s32 t = (NEAR_Z - az) * 256 / (bz - az);
            px[m] = ax + (bx - ax) / 16 * t / 16;
            py[m] = ay + (by - ay) / 16 * t / 16;
            pz[m++] = NEAR_Z;
        }
        for (int i = 0; i < m; i++) {
            const s32 sx = OFX + px[i] / pz[i] * PROJ_H + px[i] % pz[i] * PROJ_H / pz[i];
            const s32 sy = OFY + py[i] / pz[i] * PROJ_H + py[i] % pz[i] * PROJ_H / pz[i];
            x0 = sx < x0 ? sx : x0;
            x1 = sx > x1 ? sx : x1;
            y0 = sy < y0 ? sy : y0;
            y1 = sy > y1 ? sy : y1;
            kept++;
        }
    }
    if (!kept || x1 < 0 || x0 > SCREEN_W || y1 < 0 || y0 > SCREEN_H)
        return 0;
    s_rect[0] = clamp(y0, 0, SCREEN_H);
    s_rect[1] = clamp(y1, 0, SCREEN_H);
    s_rect[2] = clamp(x0, 0, SCREEN_W);
    s_rect[3] = clamp(x1, 0, SCREEN_W);
    s_n = 0;
    return 1;
}

/* The OT band of a mean view depth m: m / 128, 64 more past 255, kept to 1..2047. */
static u32 ot_band(s32 m)
{
    s32 b = m >> 7;
    if (b > 255)
        b += 64;
    return (u32)clamp(b, 1, 2047);
}

/* The preview's rotation: the camera's yaw (its pitch taken out by the pitch word), the second
   row scaled by 5/8. */
static void dome_matrix(MATRIX *m)
{
    const s32 c = icos_fine(g_Camera.yaw), s = isin_fine(g_Camera.yaw);
    memset(m, 0, sizeof *m);
    m->m[0][0] = (s16)c;
    m->m[0][2] = (s16)s;
    m->m[1][1] = 2560;
    m->m[2][0] = (s16)-s;
    m->m[2][2] = (s16)c;
}

/* The GTE's rotation as its five control words. */
static void gte_rotation_words(u32 w[5])
{
    w[0] = gte_cfc2(0);
    w[1] = gte_cfc2(1);
    w[2] = gte_cfc2(2);
    w[3] = gte_cfc2(3);
    w[4] = gte_cfc2(4);
}

static void set_clip(void)
{
    for (int i = 0; i < 4; i++)
        g_portal_clip[i] = (u32)s_rect[i] << 16;
}

/* The three draws at their addresses, a0 passed on. */
void portal_close_call(u32 a0) __asm__("func_8004FEA0");
void portal_secondary_call(u32 a0) __asm__("func_8004F4BC");
void portal_blended_call(u32 a0) __asm__("func_80050240");

static PortalCall *s_call;   /* the test record of the draw being made, or none */

/* One gate: 1 when it is drawn. */
static int render_gate(int g, const PortalRecord *r)
{
    const int n = (int)r->npts;
    if (n < 3 || n > PORTAL_MAX_POINTS)
        return 0;
    s64 v[PORTAL_MAX_POINTS][3];
    int behind = 0;
    s64 sum = 0;
    for (int k = 0; k < n; k++) {
        view_point(r->pts[k], v[k]);
        behind += v[k][2] <= 4096;
        sum += v[k][2];
    }
    if (behind == n)
        return 0;
    if (behind) {
        if (!rect_behind(v, n))
            return 0;
    } else {
        project_gte(r, n);
        s32 x0 = s_x[0], x1 = s_x[0], y0 = s_y[0], y1 = s_y[0];
        for (int k = 1; k < n; k++) {
            x0 = s_x[k] < x0 ? s_x[k] : x0;
            x1 = s_x[k] > x1 ? s_x[k] : x1;
            y0 = s_y[k] < y0 ? s_y[k] : y0;
            y1 = s_y[k] > y1 ? s_y[k] : y1;
        }
        if (x1 < 0 || x0 > SCREEN_W || y1 < 0 || y0 > SCREEN_H)
            return 0;
        s_rect[0] = clamp(y0, 0, SCREEN_H);
        s_rect[1] = clamp(y1, 0, SCREEN_H);
        s_rect[2] = clamp(x0, 0, SCREEN_W);
        s_rect[3] = clamp(x1, 0, SCREEN_W);
    }
    set_clip();
    /* the mean view depth in world units */
    g_portal_ot_depth = ot_band((s32)(sum >> 12) / n);
    PortalCall *c = g_portal_calls.count < PORTAL_MAX_CALLS ? &g_portal_calls.call[g_portal_calls.count++] : 0;
    s_call = c;
    if (c) {
        c->first = (u32)g_prim_cursor;
        c->ot = g_portal_ot_depth;
        for (int i = 0; i < 4; i++)
            c->clip[i] = g_portal_clip[i];
    }
    u32 a0 = r->skybox, fn;
    if (s_kind[g] == KIND_CLOSE) {
        a0 += 16;
        fn = 0x8004FEA0u;
        portal_close_call(a0);
    } else {
        MATRIX m;
        dome_matrix(&m);
        gte_set_rot(&m);
        if (s_kind[g] == KIND_SECONDARY) {
            fn = 0x8004F4BCu;
            portal_secondary_call(a0);
        } else {
            fn = 0x80050240u;
            portal_blended_call(a0);
        }
    }
    if (c) {
        c->fn = fn;
        c->a0 = a0;
        c->end = (u32)g_prim_cursor;
        gte_rotation_words(c->rot);
    }
    s_call = 0;
    return 1;
}

void portal_render_function(void)
{
    if (!g_PortalCount) {
        plumbing_packet(0x80050BE0u);
        func_8004F4BC();
        func_8004FEA0();
        func_80050240();
        return;
    }
    g_portal_calls.count = 0;
    /* the preview is seen level: the pitch word takes the camera's pitch out */
    g_portal_pitch = g_Camera.pitch;
    g_portal_yaw = 0;
    const u32 count = g_PortalCount < PORTAL_TABLE_SIZE ? g_PortalCount : PORTAL_TABLE_SIZE;
    for (u32 i = 0; i < count; i++) {
        const u32 at = g_portal_table[i];
        const int g = (int)((at - (u32)s_gates) / sizeof(PortalRecord));
        if (at && g >= 0 && g < PORTAL_STAGE_GATES && at == (u32)&s_gates[g])
            render_gate(g, &s_gates[g]);
    }
}

/* c towards far by t / 4096, each channel c + (far - c) x t / 4096 rounded half up (towards
   zero below 0), as the program's preview colours. */
static u32 fade(u32 c, u32 far, s32 t)
{
    if (t <= 0)
        return c & 0xFFFFFF;
    if (t > 4096)
        t = 4096;
    u32 out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const s32 a = (s32)(c >> shift & 0xFF), d = (s32)(far >> shift & 0xFF) - a;
        out |= (u32)(a + (2 * d * t + 4096) / 8192) << shift;
    }
    return out;
}

static void link_packet(u32 *p, int words)
{
    gfx_link((int)g_portal_ot_depth, p, words);
}

static void flat_tri(s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2, u32 colour)
{
    u32 *p = gfx_alloc(5 * 4);
    if (!p)
        return;
    p[1] = 0x20000000u | (colour & 0xFFFFFF);
    p[2] = pack(x0, y0);
    p[3] = pack(x1, y1);
    p[4] = pack(x2, y2);
    link_packet(p, 4);
}

/* The opening filled: a fan over the screen outline, or its rectangle as two triangles. The
   packets of one entry are drawn newest first, so the fan is linked from its last triangle. */
static u32 fill_opening(u32 colour)
{
    if (s_n >= 3) {
        for (int k = s_n - 1; k >= 2; k--)
            flat_tri(s_x[0], s_y[0], s_x[k - 1], s_y[k - 1], s_x[k], s_y[k], colour);
        return (u32)(s_n - 2);
    }
    const s32 y0 = s_rect[0], y1 = s_rect[1], x0 = s_rect[2], x1 = s_rect[3];
    flat_tri(x0, y0, x1, y1, x0, y1, colour);
    flat_tri(x0, y0, x1, y0, x1, y1, colour);
    return 2;
}

static u32 s_dome_colours[DOME_VERTS];

/* A screen point of a dome face with its colour's three channels. */
typedef struct {
    s32 x, y, c[3];
} ClipPoint;

#define CLIP_MAX 9   /* a triangle cut by four lines has at most seven corners */

/* The corners of poly (n of them) on the kept side of one line of the clip rectangle (axis 0
   x, 1 y; keep_greater: at or beyond bound, else at or before it) into out, a corner added
   where an edge crosses the line, its position and colour in proportion; returns the count. */
static int clip_line(const ClipPoint *poly, int n, ClipPoint *out, int axis, s32 bound, int keep_greater)
{
    int m = 0;
    for (int i = 0; i < n; i++) {
        const ClipPoint *a = &poly[i], *b = &poly[(i + 1) % n];
        const s32 va = axis ? a->y : a->x, vb = axis ? b->y : b->x;
        const int in_a = keep_greater ? va >= bound : va <= bound;
        const int in_b = keep_greater ? vb >= bound : vb <= bound;
        if (in_a && m < CLIP_MAX)
            out[m++] = *a;
        if (in_a != in_b && m < CLIP_MAX) {
            const s32 num = bound - va, den = vb - va;
            ClipPoint *p = &out[m++];
            p->x = axis ? a->x + (b->x - a->x) * num / den : bound;
            p->y = axis ? bound : a->y + (b->y - a->y) * num / den;
            for (int k = 0; k < 3; k++)
                p->c[k] = a->c[k] + (b->c[k] - a->c[k]) * num / den;
        }
    }
    return m;
}

static u32 clip_colour(const ClipPoint *p) { return rgb((u32)p->c[0], (u32)p->c[1], (u32)p->c[2]); }

static void dome_tri(const ClipPoint *a, const ClipPoint *b, const ClipPoint *c)
{
    u32 *p = gfx_alloc(7 * 4);
    if (!p)
        return;
    const ClipPoint *v[3] = {a, b, c};
    for (int k = 0; k < 3; k++) {
        p[1 + 2 * k] = clip_colour(v[k]);
        p[2 + 2 * k] = pack(v[k]->x, v[k]->y);
    }
    p[1] |= 0x30000000u;
    link_packet(p, 6);
}

/* One dome face reaching into the clip rectangle, cut at the rectangle's edges (a face inside
   it stays whole): a fan of G3s, linked from its last triangle so they are drawn in order. */
static void dome_face(const ClipPoint face[3])
{
    ClipPoint a[CLIP_MAX], b[CLIP_MAX];
    for (int k = 0; k < 3; k++)
        a[k] = face[k];
    int n = clip_line(a, 3, b, 0, s_rect[2], 1);
    n = clip_line(b, n, a, 0, s_rect[3], 0);
    n = clip_line(a, n, b, 1, s_rect[0], 1);
    n = clip_line(b, n, a, 1, s_rect[1], 0);
    for (int k = n - 1; k >= 2; k--)
        dome_tri(&a[0], &a[k - 1], &a[k]);
}

/* The destination's sky dome under the GTE's rotation, its colours faded by t / 4096, each
   sector culled when its radius reaches its centre's depth, each face reaching into the clip
   rectangle drawn as G3s cut at its edges (the faces linked in reverse, so they are drawn in
   order). */
static void dome(const PortalSky *sky, u32 far, s32 t)
{
    const u32 *table = (const u32 *)sky->sectors;
    const u32 count = sky->count < 1024 ? sky->count : 1024;
    if (!table || !count)
        return;
    u32 words[5];
    gte_rotation_words(words);
    s16 e[9];
    for (int i = 0; i < 9; i++)
        e[i] = (s16)(i % 2 ? words[i / 2] >> 16 : words[i / 2] & 0xFFFF);
    MATRIX rot;
    for (int i = 0; i < 9; i++)
        rot.m[i / 3][i % 3] = e[i];
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    gte_ctc2(0, 7);
    gte_screen();
    for (u32 s = count; s-- > 0;) {
        const u32 *w = (const u32 *)table[s];
        if (!w)
            continue;
        const s32 cx = (s16)(w[0] & 0xFFFF), cy = (s16)(w[0] >> 16), cz = (s16)(w[1] >> 16);
        const s32 radius = (s16)(w[1] & 0xFFFF);
        const s32 depth = rot.m[2][0] * cx + rot.m[2][1] * cy + rot.m[2][2] * cz;
        if (radius * 4096 >= depth)
            continue;
        const s32 bx = (s16)(w[2] & 0xFFFF), by = (s16)(w[2] >> 16), bz = (s16)(w[3] >> 16);
        const u32 nv = w[3] & 0xFFFF, nf = w[4] & 0x1FFF, nc = w[4] >> 16;
        if (nv > DOME_VERTS || nc > DOME_VERTS)
            continue;
        const u32 *vert = w + SKY_HEADER_BYTES / 4, *colour = vert + nv, *face = colour + nc;
        for (u32 c = 0; c < nc; c++)
            s_dome_colours[c] = fade(colour[c], far, t);
        for (u32 f = nf; f-- > 0;) {
            const u32 vw = face[2 * f], cw = face[2 * f + 1];
            const u32 vi[3] = {vw >> 22, vw >> 12 & 0xFF, vw >> 2 & 0xFF};
            const u32 ci[3] = {cw >> 22, cw >> 12 & 0xFF, cw >> 2 & 0xFF};
            if (vi[0] >= nv || vi[1] >= nv || vi[2] >= nv)
                continue;
            SVECTOR v[3];
            for (int k = 0; k < 3; k++) {
                v[k].vx = (s16)(bx - (s32)(vert[vi[k]] >> 10 & 0x7FF));
                v[k].vy = (s16)(by - (s32)(vert[vi[k]] & 0x3FF));
                v[k].vz = (s16)(bz + (s32)(vert[vi[k]] >> 21));
            }
            gte_ldv3(&v[0], &v[1], &v[2]);
            gte_cmd(GTE_RTPT);
            const u32 xy[3] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14)};
            ClipPoint pts[3];
            int left = 0, right = 0, above = 0, below = 0;
            for (int k = 0; k < 3; k++) {
                const u32 colour = ci[k] < nc ? s_dome_colours[ci[k]] : 0;
                pts[k].x = (s16)(xy[k] & 0xFFFF);
                pts[k].y = (s16)(xy[k] >> 16);
                for (int ch = 0; ch < 3; ch++)
                    pts[k].c[ch] = (s32)(colour >> (8 * ch) & 0xFF);
                left += pts[k].x < s_rect[2];
                right += pts[k].x > s_rect[3];
                above += pts[k].y < s_rect[0];
                below += pts[k].y > s_rect[1];
            }
            if (left == 3 || right == 3 || above == 3 || below == 3)
                continue;
            dome_face(pts);
        }
    }
}

void portal_close_function(u32 a0)
{
    if (!g_PortalCount) {
        plumbing_packet(0x8004FEA0u);
        return;
    }
    const u32 flat = fill_opening(*(const u32 *)a0);
    if (s_call)
        s_call->flat = flat;
}

/* The secondary and blended draws: a0 the destination's sky record; the opening in its
   preview colour (faded for the blended), then the dome. Their packets go in reverse too:
   the dome first, so the opening's fill, linked last, is drawn first. */
static void preview(u32 a0, int blended)
{
    const PortalSky *sky = (const PortalSky *)a0;
    const u32 far = blended ? g_far_colour & 0xFFFFFF : 0;
    const s32 t = blended ? (s32)(g_sky_fade & 0xFFFF) : 0;
    dome(sky, far, t);
    const u32 flat = fill_opening(fade(sky->preview_colour, far, t));
    if (s_call)
        s_call->flat = flat;
}

void portal_secondary_function(u32 a0)
{
    if (!g_PortalCount) {
        plumbing_packet(0x8004F4BCu);
        return;
    }
    preview(a0, 0);
}

void portal_blended_function(u32 a0)
{
    if (!g_PortalCount) {
        plumbing_packet(0x80050240u);
        return;
    }
    preview(a0, 1);
}
