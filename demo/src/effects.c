/* The stage's effects (see effects.h). Every point goes through the GTE: first the camera's
   rotation of the point's vector from the camera, then, for points laid out round a centre in
   camera space, a second pass with the identity rotation and the centre as the translation.
   The additive pieces that carry no texture draw under a drawing mode of the stage's additive
   page, linked after them into their entry so it is drawn first. */
#include "demo/src/effects.h"
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"
#include "demo/src/terrain.h"

u32 g_particle_list __attribute__((section(".profile_80075824")));
u32 g_particle_classes[PARTICLE_CLASSES] __attribute__((section(".profile_80076278")));
Glow g_glows[GLOW_SLOTS] __attribute__((section(".profile_80078800")));
Sparkle g_sparkles[SPARKLE_SLOTS] __attribute__((section(".profile_80077108")));
StarEffect g_star_effect __attribute__((section(".profile_80076248")));
s32 g_tracer_count __attribute__((section(".profile_80075684")));
u32 g_tracer_points[TRACER_ENTRIES] __attribute__((section(".profile_80078658")));
u32 g_tracer_packets[2];

#define FOUNTAIN 24
#define TRACERS 3
#define TRACER_POINTS 14
static Particle s_particles[FOUNTAIN + 1];
static u32 s_frames_table[1 + 2 * 4];      /* a spare word, then four frames of two words */
static s32 s_glow_owner[2][3];
static s32 s_glow_outline[9][2];
static TracerPoint s_tracer[TRACERS][TRACER_POINTS];

/* A 16 x 16 15-bit texture at (960, 256), a soft round spot with every texel's blend bit,
   on the additive page there. */
#define TEX_X 960
#define TEX_Y 256
#define TEX_SIZE 16
#define TEX_TPAGE ((2u << 7) | (1u << 5) | (1u << 4) | (TEX_X >> 6))

s32 *effects_tracer_lengths(void)
{
    return (s32 *)(void *)(g_terrain_vis + 256);
}

static int on_stage(void)
{
    return g_particle_classes[0] != 0;
}

/* ---- projection ---- */

typedef struct {
    s32 c[3];   /* camera space */
    u32 sxy;    /* screen x in bits 0-15, y in 16-31 */
    u32 sz;
} Projected;

static s16 sx_of(u32 sxy) { return (s16)sxy; }
static s16 sy_of(u32 sxy) { return (s16)(sxy >> 16); }
static u32 xy(s32 x, s32 y) { return gte_pack((s16)x, (s16)y); }

static void camera_rotation(void)
{
    MATRIX m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = g_Camera.a.m[i][j];
    gte_set_rot(&m);
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    gte_ctc2(0, 7);
}

/* The vector from the camera (already in the game's camera order) through the camera's
   rotation: camera space, the screen point and the depth. */
static Projected project_vector(s32 a, s32 b, s32 c)
{
    camera_rotation();
    gte_mtc2(gte_pack((s16)a, (s16)b), 0);
    gte_mtc2((u32)(s32)(s16)c, 1);
    gte_cmd(GTE_RTPS);
    Projected p;
    p.c[0] = (s16)gte_mfc2(9);
    p.c[1] = (s16)gte_mfc2(10);
    p.c[2] = (s16)gte_mfc2(11);
    p.sxy = gte_mfc2(14);
    p.sz = gte_mfc2(19);
    return p;
}

/* A world point in whole units, seen from the camera. */
static Projected project_world(const s32 pos[3])
{
    return project_vector(g_Camera.pos[1] - pos[1], g_Camera.pos[2] - pos[2], pos[0] - g_Camera.pos[0]);
}

/* A point at (dx, dy, dz) from a camera-space centre (t), through the identity rotation. */
static void around_begin(s32 tx, s32 ty, s32 tz)
{
    static const MATRIX k_identity = {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}, {0, 0, 0}};
    gte_set_rot(&k_identity);
    gte_ctc2((u32)tx, 5);
    gte_ctc2((u32)ty, 6);
    gte_ctc2((u32)tz, 7);
}

static u32 around(s32 dx, s32 dy, s32 dz)
{
    gte_mtc2(gte_pack((s16)dx, (s16)dy), 0);
    gte_mtc2((u32)(s32)(s16)dz, 1);
    gte_cmd(GTE_RTPS);
    return gte_mfc2(14);
}

static int entry_of(s32 depth)
{
    const s32 e = depth >> 3;
    return e < 8 ? 8 : e > 250 ? 250 : (int)e;
}

/* The table's steps, 256 a turn. */
static s32 sine(u32 i) { return g_sine_table[i & 0xFF]; }
static s32 cosine(u32 i) { return g_sine_table[(i & 0xFF) + 64]; }

/* The drawing mode of the additive page, drawn before the entry's earlier packets. */
static void additive_mode(int entry)
{
    DR_MODE *mode = gfx_alloc(sizeof(DR_MODE));
    if (!mode)
        return;
    RECT no_window = {0, 0, 0, 0};
    SetDrawMode(mode, 0, 1, TEX_TPAGE, &no_window);
    gfx_add(entry, mode, 2);
}

/* ---- particles ---- */

/* Off screen as the game tests a packed point: y 1..255 and x inside the width. */
static int off_screen(u32 sxy)
{
    const s32 x = sx_of(sxy), y = sy_of(sxy);
    return y < 1 || y > 255 || x <= 0 || x >= 320;
}

static Projected particle_point(u32 x, u32 y, u32 z)
{
    return project_vector((g_Camera.pos[1] >> 2) - (s32)y, (g_Camera.pos[2] >> 2) - (s32)z,
                          (s32)x - (g_Camera.pos[0] >> 2));
}

static void dot(const Particle *p)
{
    const Projected c = particle_point(p->w[1] & 0xFFFF, p->w[1] >> 16, p->w[2] & 0xFFFF);
    const s32 z = c.c[2], bias = p->w[2] >> 16 & 0xFF;
    if (z <= 0 || z > 8191 || off_screen(c.sxy) || (z >> 5) - bias <= 2)
        return;
    u32 *pk = gfx_alloc(4 * 4);
    if (!pk)
        return;
    pk[1] = 0x40000000u | (p->w[3] & 0xFFFFFF) | (p->w[3] >> 25 & 1) << 25;
    pk[2] = c.sxy;
    pk[3] = xy(sx_of(c.sxy) + 1, sy_of(c.sxy));
    gfx_add(entry_of(4 * z), pk, 3);
}

static void streak(const Particle *p)
{
    const Projected h = particle_point(p->w[1] & 0xFFFF, p->w[1] >> 16, p->w[2] & 0xFFFF);
    const s32 z = h.c[2], bias = p->w[5] >> 24;
    if (z <= 0 || z > 8191 || off_screen(h.sxy) || (z >> 5) - bias <= 2)
        return;
    const Projected t = particle_point(p->w[2] >> 16, p->w[3] & 0xFFFF, p->w[3] >> 16);
    u32 *pk = gfx_alloc(5 * 4);
    if (!pk)
        return;
    pk[1] = 0x50000000u | (p->w[4] & 0xFFFFFF) | (p->w[4] >> 25 & 1) << 25;
    pk[2] = h.sxy;
    pk[3] = p->w[5] & 0xFFFFFF;
    pk[4] = t.sxy;
    gfx_add(entry_of(4 * z), pk, 4);
}

/* A quad of corners 0 top left, 1 top right, 2 bottom left, 3 bottom right, semi-transparent
   when the colour's bit 25 is set: textured with the class's frame (byte 0 of word 4) when the
   class has a frame table, else flat. */
static void sprite_packet(const Particle *p, const u32 c[4], s32 depth)
{
    const u32 t = g_particle_classes[p->w[0] & 0xFF];
    const u32 colour = (p->w[3] & 0xFFFFFF) | (p->w[3] >> 25 & 1) << 25;
    if (!t) {
        u32 *pk = gfx_alloc(6 * 4);
        if (!pk)
            return;
        pk[1] = 0x28000000u | colour;
        for (int k = 0; k < 4; k++)
            pk[2 + k] = c[k];
        gfx_add(entry_of(depth), pk, 5);
        return;
    }
    const u32 *frame = (const u32 *)t + 1 + 2 * (p->w[4] & 0xFF);
    const u32 w1 = frame[0], w2 = frame[1];
    const u32 l = w1 & 0xFF, top = w1 >> 8 & 0xFF, r = w2 & 0xFF, b = w2 >> 8 & 0xFF;
    u32 *pk = gfx_alloc(10 * 4);
    if (!pk)
        return;
    pk[1] = 0x2C000000u | colour;
    pk[2] = c[0];
    pk[3] = (w1 & 0xFFFF0000u) | top << 8 | l;
    pk[4] = c[1];
    pk[5] = (w2 & 0xFFFF0000u) | top << 8 | r;
    pk[6] = c[2];
    pk[7] = b << 8 | l;
    pk[8] = c[3];
    pk[9] = b << 8 | r;
    gfx_add(entry_of(depth), pk, 9);
}

static int sprite_centre(const Particle *p, Projected *c)
{
    *c = particle_point(p->w[1] & 0xFFFF, p->w[1] >> 16, p->w[2] & 0xFFFF);
    const s32 z = c->c[2], bias = p->w[4] >> 8 & 0xFF;
    return !off_screen(c->sxy) && z >= 128 && z <= 8191 && (z >> 5) >= bias;
}

/* The centre again from whole units, for the corners' precision. */
static Projected sprite_fine(const Particle *p)
{
    const u32 x = p->w[1] & 0xFFFF, y = p->w[1] >> 16, z = p->w[2] & 0xFFFF;
    return project_vector(g_Camera.pos[1] - 4 * (s32)y, g_Camera.pos[2] - 4 * (s32)z, 4 * (s32)x - g_Camera.pos[0]);
}

/* Turned: a square of half-diagonal four times the size, turned by the angle and an eighth of
   a turn, the height at 5/8 (the screen's aspect). */
static void turned(const Particle *p)
{
    Projected c;
    if (!sprite_centre(p, &c))
        return;
    const s32 size = p->w[2] >> 16 & 0xFF;
    const u32 angle = (p->w[2] >> 24) + 32;
    const s32 a = sine(angle) * size / 1024, b = cosine(angle) * size / 1024;
    const s32 off[4][2] = {{-a, -b}, {b, -a}, {-b, a}, {a, b}};
    const Projected f = sprite_fine(p);
    around_begin(f.c[0], f.c[1], f.c[2]);
    u32 corners[4];
    for (int k = 0; k < 4; k++)
        corners[k] = around(off[k][0], (off[k][1] * 5 + 4) >> 3, 0);
    sprite_packet(p, corners, f.c[2]);
}

/* Upright: width the size and height byte 3 of word 2, in pixels up to the screen distance
   and smaller beyond it (halves in 256ths, rounded). */
static void upright(const Particle *p)
{
    Projected c;
    if (!sprite_centre(p, &c))
        return;
    const s32 z = c.c[2], h = (s32)(gte_cfc2(26) & 0xFFFF);
    const s32 size = p->w[2] >> 16 & 0xFF, height = p->w[2] >> 24;
    const s32 w = z <= h ? size << 8 : (size << 8) * h / z, hh = z <= h ? height << 8 : (height << 8) * h / z;
    const s32 hw = (w + 256) >> 9, hh2 = (hh + 256) >> 9;
    const Projected f = sprite_fine(p);
    const s32 x = sx_of(f.sxy), y = sy_of(f.sxy);
    const u32 corners[4] = {xy(x - hw, y - hh2), xy(x + hw, y - hh2), xy(x - hw, y + hh2), xy(x + hw, y + hh2)};
    sprite_packet(p, corners, 4 * z);
}

void particle_function(void)
{
    if (!on_stage()) {
        plumbing_packet(0x800573C8u);
        return;
    }
    Particle *const list = (Particle *)g_particle_list;
    const Particle *p = list;
    for (int i = 0; p && i < 320; i++, p++) {
        const u32 selector = p->w[0] >> 8 & 0xFF;
        if (selector == PARTICLE_END)
            break;
        if (selector & 0x80)
            continue;
        if (selector == 0)
            dot(p);
        else if (selector == 1)
            streak(p);
        else if (selector == 2)
            turned(p);
        else if (selector == 3)
            upright(p);
    }
    /* The negative control: while R1 is held the first turned sprite's record moves one bit
       (8 steps down) after it was drawn, so whatever rebuilds the effects from the records
       afterwards no longer matches the packets. */
    if (list && (g_game.buttons & PAD_R1))
        for (int i = 0; i < 320 && (list[i].w[0] >> 8 & 0xFF) != PARTICLE_END; i++)
            if ((list[i].w[0] >> 8 & 0xFF) == 2) {
                list[i].w[1] ^= 1u << 19;
                break;
            }
}

/* ---- glows ---- */

static void glow(const Glow *g)
{
    const s32 *owner = (const s32 *)g->owner;
    const s32 pos[3] = {owner[0] + g->offset[0], owner[1] + g->offset[1], owner[2] + g->offset[2]};
    const Projected c = project_world(pos);
    const s32 j = c.c[2];
    if (j <= 0 || j / 128 + g->bias <= 0)
        return;
    const s32 s = g->size * 4096 / j < 4096 ? g->size * 4096 / j : 4096;
    const s32(*outline)[2] = (const s32(*)[2])g->outline;
    const int n = g->count < 64 ? g->count : 64;
    const s32 x = sx_of(c.sxy), y = sy_of(c.sxy);
    const int entry = entry_of(j);
    u32 last = xy(x + outline[0][0] * s / 4096, y + outline[0][1] * s / 4096);
    for (int k = 1; k < n; k++) {
        const u32 next = xy(x + outline[k][0] * s / 4096, y + outline[k][1] * s / 4096);
        u32 *pk = gfx_alloc(7 * 4);
        if (!pk)
            return;
        pk[1] = 0x32000000u | (g->colour & 0xFFFFFF);
        pk[2] = c.sxy;
        pk[3] = 0;
        pk[4] = last;
        pk[5] = 0;
        pk[6] = next;
        gfx_add(entry, pk, 6);
        last = next;
    }
    if (n > 1)
        additive_mode(entry);
}

void glow_function(void)
{
    if (!on_stage()) {
        plumbing_packet(0x800580F4u);
        return;
    }
    for (int i = 0; i < GLOW_SLOTS; i++)
        if (g_glows[i].count > 0 && g_glows[i].owner && g_glows[i].outline)
            glow(&g_glows[i]);
}

/* ---- sparkles ---- */

/* A cross of two lines through the sparkle, its arms the brightness times how near its life
   is to its start, turned by its angle; at most the size of a sparkle 4096 deep on screen. */
static void sparkle(const Sparkle *s)
{
    const Projected c = project_vector((g_Camera.pos[1] - s->pos[1]) / 4, (g_Camera.pos[2] - s->pos[2]) / 4,
                                       (s->pos[0] - g_Camera.pos[0]) / 4);
    const s32 e = c.c[2];
    if (e <= 0)
        return;
    s32 gone = 256 * (s->speed > s->life ? s->speed - s->life : s->life - s->speed) / s->speed;
    gone = gone > 255 ? 255 : gone;
    const s32 o = s->brightness * (256 - gone);
    const s32 l = sine(s->angle) * o >> 19, m = cosine(s->angle) * o >> 19;
    const s32 scale = e > 4096 ? e : 4096;
    around_begin(2 * c.c[0], 2 * c.c[1], 2 * e);
    const s32 ends[4][2] = {{-m, -l}, {m, l}, {l, -m}, {-l, m}};
    const int entry = entry_of(4 * e);
    for (int k = 0; k < 4; k += 2) {
        u32 *pk = gfx_alloc(4 * 4);
        if (!pk)
            return;
        pk[1] = 0x40000000u | (s->colour & 0xFFFFFF);
        pk[2] = around(ends[k][0] * scale / 4096, ends[k][1] * scale / 4096, 0);
        pk[3] = around(ends[k + 1][0] * scale / 4096, ends[k + 1][1] * scale / 4096, 0);
        gfx_add(entry, pk, 3);
    }
}

void sparkle_function(void)
{
    if (!on_stage()) {
        plumbing_packet(0x800584C4u);
        return;
    }
    for (int i = 0; i < SPARKLE_SLOTS; i++)
        if (g_sparkles[i].life && g_sparkles[i].speed)
            sparkle(&g_sparkles[i]);
}

/* ---- the star ---- */

/* Sixteen points round the centre at 22.5 degree steps, short (the radius) and long (four
   times it) in turn, laid out in camera space by the star's matrix; a fan of flat grey
   triangles. */
void star_function(void)
{
    if (!on_stage()) {
        plumbing_packet(0x80058864u);
        return;
    }
    const StarEffect *st = &g_star_effect;
    if (!st->active)
        return;
    const Projected c = project_world(st->centre);
    if (c.c[2] <= 0)
        return;
    u32 rim[16];
    for (int k = 1; k <= 16; k++) {
        const u32 a = 16 * (u32)(k - 1);
        const s32 div = k & 1 ? 4096 : 1024;
        const s32 b = sine(a) * st->radius / div, d = cosine(a) * st->radius / div;
        around_begin(c.c[0] + (st->m[0][0] * b + st->m[0][2] * d) / 4096,
                     c.c[1] + (st->m[1][0] * b + st->m[1][2] * d) / 4096,
                     c.c[2] + (st->m[2][0] * b + st->m[2][2] * d) / 4096);
        rim[k - 1] = around(0, 0, 0);
    }
    const u32 grey = (st->grey >> 24) * 0x010101u;
    const int entry = entry_of(c.c[2]);
    for (int j = 0; j < 16; j++) {
        u32 *pk = gfx_alloc(5 * 4);
        if (!pk)
            return;
        pk[1] = 0x22000000u | grey;
        pk[2] = c.sxy;
        pk[3] = rim[j];
        pk[4] = rim[(j + 1) % 16];
        gfx_add(entry, pk, 4);
    }
    additive_mode(entry);
}

/* ---- tracers ---- */

typedef struct {
    s32 ax, ay, bx, by;
    u32 colour;
} RibbonEdge;

/* A ribbon through each tracer's points, a quad from each drawn point to the one drawn before
   it: its half-width (in units at depth 1) grows over the first points and narrows to 0 at the
   last walked one, its colour fades with the point's age, blue first. */
static void ribbon(const TracerPoint *pts, int n)
{
    RibbonEdge prev = {0, 0, 0, 0, 0};
    int projected = 0;
    for (int e = 0; e < n - 1; e++) {
        const TracerPoint *p = &pts[e];
        if (p->age > TRACER_MAX_AGE)
            continue;
        const Projected a = project_world(p->pos);
        if (a.c[2] <= 1)
            continue;
        projected++;
        const Projected b = project_world(pts[e + 1].pos);
        s32 dx = 0, dy = 0;
        if (b.c[2] > 1) {
            dx = sx_of(b.sxy) - sx_of(a.sxy);
            dy = sy_of(b.sxy) - sy_of(a.sxy);
        }
        const s32 w = e <= 2 ? e * 20000 : e == n - 2 ? 0 : 70000;
        s32 len = 0;
        while ((len + 1) * (len + 1) <= dx * dx + dy * dy)
            len++;
        s32 ox = 0, oy = 0;
        if (len > 0) {   /* across the ribbon, w / depth pixels */
            ox = dy * w / (len * a.c[2]);
            oy = -dx * w / (len * a.c[2]);
        }
        const s32 r = 150 - 2 * p->age, g = 150 - 4 * p->age, bl = 150 - 10 * p->age;
        const RibbonEdge here = {sx_of(a.sxy) + ox, sy_of(a.sxy) + oy, sx_of(a.sxy) - ox, sy_of(a.sxy) - oy,
                                 (u32)(r > 0 ? r : 0) | (u32)(g > 0 ? g : 0) << 8 |
                                     (u32)(bl > 0 ? bl : 0) << 16};
        if (projected >= 2) {
            u32 *pk = gfx_alloc(9 * 4);
            if (!pk)
                return;
            pk[1] = 0x3A000000u | here.colour;
            pk[2] = xy(here.ax, here.ay);
            pk[3] = here.colour;
            pk[4] = xy(here.bx, here.by);
            pk[5] = prev.colour;
            pk[6] = xy(prev.ax, prev.ay);
            pk[7] = prev.colour;
            pk[8] = xy(prev.bx, prev.by);
            const int entry = entry_of(a.c[2] >> 3);
            gfx_add(entry, pk, 8);
            additive_mode(entry);
        }
        prev = here;
    }
}

void tracer_function(void)
{
    if (!on_stage()) {
        plumbing_packet(0x800189F0u);
        return;
    }
    const s32 *lengths = effects_tracer_lengths();
    g_tracer_packets[0] = (u32)g_prim_cursor;
    /* The demo's tables hold 16 entries: a larger count reads no further. */
    for (int i = 0; i < g_tracer_count && i < TRACER_ENTRIES; i++) {
        const s32 n = lengths[i];
        if (n <= 0 || !(g_tracer_points[i] & 0x80000000u))
            continue;
        ribbon((const TracerPoint *)g_tracer_points[i], n < TRACER_MAX_POINTS ? n : TRACER_MAX_POINTS);
    }
    g_tracer_packets[1] = (u32)g_prim_cursor;
}

/* ---- the stage's effects ---- */

void effects_generate(void)
{
    effects_clear();
    static u16 texels[TEX_SIZE * TEX_SIZE] __attribute__((aligned(4)));
    for (int y = 0; y < TEX_SIZE; y++)
        for (int x = 0; x < TEX_SIZE; x++) {
            const int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy;
            const int v = d >= 225 ? 0 : 31 - d * 31 / 225;
            texels[y * TEX_SIZE + x] = (u16)(0x8000u | v | v << 5 | v << 10);
        }
    RECT rect = {TEX_X, TEX_Y, TEX_SIZE, TEX_SIZE};
    LoadImage(&rect, (u32 *)texels);
    DrawSync(0);
    /* Four frames: the whole spot, its left and right halves, its middle. */
    static const u8 k_frames[4][4] = {{0, 0, 15, 15}, {0, 0, 7, 15}, {8, 0, 15, 15}, {4, 4, 11, 11}};
    s_frames_table[0] = 0;
    for (int f = 0; f < 4; f++) {
        s_frames_table[1 + 2 * f] = k_frames[f][0] | (u32)k_frames[f][1] << 8;
        s_frames_table[2 + 2 * f] = k_frames[f][2] | (u32)k_frames[f][3] << 8 | TEX_TPAGE << 16;
    }
    memset(g_particle_classes, 0, sizeof g_particle_classes);
    g_particle_classes[0] = g_particle_classes[1] = (u32)s_frames_table;
    for (int k = 0; k < 9; k++) {
        const u32 a = (u32)(32 * k) & 0xFF;
        s_glow_outline[k][0] = sine(a) / 64;
        s_glow_outline[k][1] = cosine(a) / 64;
    }
    memset(s_particles, 0, sizeof s_particles);
    s_particles[FOUNTAIN].w[0] = PARTICLE_END << 8;
    g_particle_list = (u32)s_particles;
}

void effects_clear(void)
{
    memset(g_particle_classes, 0, sizeof g_particle_classes);
    g_particle_list = 0;
    memset(g_glows, 0, sizeof g_glows);
    memset(g_sparkles, 0, sizeof g_sparkles);
    memset(&g_star_effect, 0, sizeof g_star_effect);
    memset(g_tracer_points, 0, sizeof g_tracer_points);
    memset(effects_tracer_lengths(), 0, TRACER_ENTRIES * sizeof(s32));
    g_tracer_count = 0;
}

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

/* The fountain left of the hero: each particle rises from the fountain's foot and falls over
   its life of 40 frames, the slots a frame apart; dots, streaks trailing back along the path,
   turning sprites and upright ones. Positions in 4-unit steps. */
static void fountain(u32 frame)
{
    static const u8 k_selector[4] = {0, 2, 1, 3};
    static const u32 k_colour[4] = {0x40C0FFu, 0x2060FFu | 1u << 25, 0x80E0FFu, 0x40FF80u | 1u << 25};
    const s32 fx = 260, fy = 40, fz = (g_Camera.pos[2] >> 2) - 40;
    for (int i = 0; i < FOUNTAIN; i++) {
        Particle *p = &s_particles[i];
        const u32 age = (frame + 40 - (u32)i * 5 % 40) % 40, sel = k_selector[i % 4];
        const s32 vx = (i * 7) % 9 - 4, vy = (i * 5) % 11 - 5;
        const s32 t = (s32)age;
        const s32 x = fx + vx * t / 4, y = fy + vy * t / 8, z = fz + 3 * t - t * t / 16;
        p->w[0] = (u32)(i & 1) | sel << 8 | (40 - age) << 16;
        p->w[1] = (u32)(u16)x | (u32)(u16)y << 16;
        p->w[3] = k_colour[i % 4];
        p->w[4] = 0;
        p->w[5] = 0;
        if (sel == 0) {
            p->w[2] = (u32)(u16)z;
        } else if (sel == 1) {
            const s32 tt = t > 3 ? t - 3 : 0;
            const s32 tx = fx + vx * tt / 4, ty = fy + vy * tt / 8, tz = fz + 3 * tt - tt * tt / 16;
            p->w[2] = (u32)(u16)z | (u32)(u16)tx << 16;
            p->w[3] = (u32)(u16)ty | (u32)(u16)tz << 16;
            p->w[4] = 0xFFE080u;
            p->w[5] = 0x402010u;
        } else {
            const u32 size = sel == 2 ? 3 + age / 8 : 6 + age / 5;
            const u32 b3 = sel == 2 ? (frame * 3 + (u32)i * 20) % 190 : 4 + age / 4;
            p->w[2] = (u32)(u16)z | size << 16 | b3 << 24;
            p->w[4] = (u32)(i / 4 % 4);
        }
    }
}

static void glows(u32 frame)
{
    memset(g_glows, 0, sizeof g_glows);
    for (int i = 0; i < 2; i++) {
        s32 *o = s_glow_owner[i];
        o[0] = g_Camera.pos[0] + 1400 + 300 * i;
        o[1] = g_Camera.pos[1] - 260 - 220 * i;
        o[2] = g_Camera.pos[2] + 120 - 40 * i;
        Glow *g = &g_glows[3 * i + 1];
        g->count = 9;
        g->outline = (u32)s_glow_outline;
        g->owner = (u32)o;
        g->colour = i ? 0x3080F0u : 0x60B0FFu - (u32)tri(frame, 40);
        g->size = 600 + 10 * tri(frame + 13 * (u32)i, 30);
        g->offset[2] = tri(frame, 24) - 6;
    }
}

static void sparkles(u32 frame)
{
    for (int i = 0; i < SPARKLE_SLOTS; i++) {
        Sparkle *s = &g_sparkles[i];
        const u32 span = 24 + 2 * (u32)i, age = (frame + 5 * (u32)i) % (span + 6);
        s->pos[0] = g_Camera.pos[0] + 1200 + 60 * i;
        s->pos[1] = g_Camera.pos[1] - 300 - 50 * i;
        s->pos[2] = g_Camera.pos[2] + 150 + (i % 3) * 40;
        s->speed = (u8)span;
        s->life = (u8)(age < span ? span - age : 0);   /* resting 6 frames between flashes */
        s->angle = (u8)(frame * 4 + 40 * (u32)i);
        s->type = 0;
        s->colour = i & 1 ? 0xFFFFC0u : 0xC0FFFFu;
        s->brightness = (u8)(12 + 2 * i);
        s->size = 2;
    }
}

static void star(u32 frame)
{
    StarEffect *st = &g_star_effect;
    st->active = frame / 60 % 4 != 3;
    st->centre[0] = g_Camera.pos[0] + 1800;
    st->centre[1] = g_Camera.pos[1] - 250;
    st->centre[2] = g_Camera.pos[2] + 330;
    const u32 a = frame * 2 & 0xFF;
    const s16 c = (s16)cosine(a), s = (s16)sine(a);
    const s16 m[3][3] = {{c, 0, (s16)-s}, {s, 0, c}, {0, 4096, 0}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            st->m[i][j] = m[i][j];
    st->radius = 30 + tri(frame, 20);
    st->grey = (u32)(0x50 + 2 * tri(frame, 32)) << 24;
}

/* Comets high in the sky far ahead, each a curve of points older towards its tail that
   slides across the sky. */
static void tracers(u32 frame)
{
    s32 *lengths = effects_tracer_lengths();
    g_tracer_count = TRACERS + 1;   /* the entry at 1 is empty */
    for (int i = 0, slot = 0; i < TRACERS; i++, slot++) {
        if (slot == 1)
            slot++;
        const s32 head = (s32)((frame * (3 + (u32)i) + 700 * (u32)i) % 600) * 10 - 3000;
        for (int k = 0; k < TRACER_POINTS; k++) {
            TracerPoint *p = &s_tracer[i][k];
            const s32 back = head - 260 * k;
            p->pos[0] = g_Camera.pos[0] + 8000 + 200 * i;
            p->pos[1] = g_Camera.pos[1] - back;
            p->pos[2] = g_Camera.pos[2] + 200 + 400 * i + (back * back) / 80000 - 25 * k;
            p->age = 3 * k + i;
        }
        lengths[slot] = TRACER_POINTS - i * 3;
        g_tracer_points[slot] = (u32)s_tracer[i];
    }
}

void effects_frame(u32 frame)
{
    fountain(frame);
    glows(frame);
    sparkles(frame);
    star(frame);
    tracers(frame);
    func_800573C8();
    func_800580F4();
    func_800584C4();
    func_80058864();
    func_800189F0();
}
