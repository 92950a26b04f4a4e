/* The moby stage's shaded objects and the shaded moby draw (see shaded.h). An object's
   model-view matrix is camera x Ry x Rx x Rz of its angle word, its translation twice the
   camera's view of its position (the shaded models are in half units), scaled by the scale
   byte; the vertices go through the GTE (RTPT, NCLIP, AVSZ3/4) and the faces that face the
   camera are written as G3 and G4 packets, coloured from the model's colour table or lit. */
#include "demo/src/shaded.h"
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"
#include "demo/src/terrain.h"

#define GTE_AVSZ4 "cop2 0x168002E"

extern void *g_class_table[452];

MobyObject g_shaded_objects[SHADED_OBJECTS];
MobyObject g_shaded_anchored;
MobyObject g_hud_gem __attribute__((section(".profile_80077FEC")));
u32 *g_shaded_packets[2];
u32 g_material_table[SHADED_MATERIALS] __attribute__((section(".profile_8006E3D8")));
u32 g_spec_env[SHADED_ENV_WORDS] __attribute__((section(".profile_800770C8")));

#define MAX_VERTS 64
static u32 s_sxy[MAX_VERTS];
static u32 s_sz[MAX_VERTS];

u32 *shaded_list(void)
{
    return g_terrain_queue_a + (0x800720F4u - 0x80071CF4u) / 4;
}

static int kseg0(u32 a) { return (a & 0x80000000u) != 0; }
static s32 sext(u32 v, int bits) { return (s32)(v << (32 - bits)) >> (32 - bits); }

/* ---- the formats ---- */

typedef struct {
    u8 verts, faces, spare[2];
    u32 positions, colours, face_words;
} ShadedModel;

static void vertex_decode(const u8 *b, s32 out[3])
{
    const u32 p = (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16;
    out[0] = sext(p >> 7, 9);
    out[1] = sext(p >> 15, 9);
    out[2] = (s32)(s8)b[0] * 2;
}

/* The three bytes nearest to (x, y, z): the fields share their end bits, so x's lowest bit
   is z's sign and y's lowest bit x's sign. */
static void vertex_encode(s32 x, s32 y, s32 z, u8 *b)
{
    b[0] = (u8)(z / 2);
    b[1] = (u8)(x >> 1);
    b[2] = (u8)(y >> 1);
}

/* ---- the draw ---- */

static int ot_entry(const u32 *vi, int n)
{
    if (n == 4) {
        gte_mtc2(s_sz[vi[0]], 16);
        gte_mtc2(s_sz[vi[1]], 17);
        gte_mtc2(s_sz[vi[2]], 18);
        gte_mtc2(s_sz[vi[3]], 19);
        gte_cmd(GTE_AVSZ4);
    } else {
        gte_mtc2(s_sz[vi[0]], 17);
        gte_mtc2(s_sz[vi[1]], 18);
        gte_mtc2(s_sz[vi[2]], 19);
        gte_cmd(GTE_AVSZ3);
    }
    const s32 entry = (s32)gte_mfc2(7);
    return entry < 8 ? 8 : entry > 250 ? 250 : entry;
}

/* A corner's colour: the table's word at its offset, grey past the table's end. */
static u32 table_colour(const u8 *table, u32 size, u32 offset)
{
    return offset < size ? *(const u32 *)(table + offset) & 0xFFFFFF : 0x808080u;
}

static s32 clamp16(s32 v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }

/* A flat-lit face's colour: the normal turned by the object's matrix, each row's light scaled
   by the material's light factor, summed against the light's three components and added to
   each of the material's channels (in sixteenths), then scaled by 255 / 256. */
static u32 lit_colour(const s16 m[3][3], const s32 n[3], u32 material)
{
    const s32 k = (s32)(material >> 23 & 0x1E);
    s32 intensity = 0;
    for (int i = 0; i < 3; i++) {
        const s32 s = m[i][0] * n[0] + m[i][1] * n[1] + m[i][2] * n[2];
        const s32 l = s > 0x7FFFFFF ? 0x7FFF : clamp16(s >> 12);
        intensity += (s32)(s16)g_spec_env[SHADED_ENV_LIGHT + i] * clamp16(l * k);
    }
    u32 out = 0;
    for (int c = 0; c < 3; c++) {
        const s32 b = (s32)(material >> 8 * c & 0xFF) * 16;
        const s32 t = (b * 4096 + intensity) >> 12;
        u32 v;
        if (t < 0)
            v = 0;
        else if (t > 0x7FFF)
            v = 255;
        else {
            const s32 e = (t * 255) >> 8;
            v = e > 0xFFF ? 255 : (u32)e >> 4;
        }
        out |= v << 8 * c;
    }
    return out;
}

/* Whether the object lies inside its draw range of the camera on every axis. */
static int in_range(const MobyObject *o)
{
    const s32 t = 256 * o->range + (o->flags & 1 ? 512 : 0);
    const s32 d[3] = {(o->pos[0] - g_Camera.pos[0]) >> 2, (g_Camera.pos[1] - o->pos[1]) >> 2,
                      (g_Camera.pos[2] - o->pos[2]) >> 2};
    for (int k = 0; k < 3; k++)
        if (d[k] <= -t || d[k] >= t)
            return 0;
    return 1;
}

static void draw_object(const MobyObject *o)
{
    if (o->cls >= 452)
        return;
    const u32 entry = (u32)g_class_table[o->cls];
    if (!entry)
        return;
    const ShadedModel *m = (const ShadedModel *)(entry | 0x80000000u);
    const u8 *positions = (const u8 *)(m->positions | 0x80000000u);
    const u32 *faces = (const u32 *)(m->face_words | 0x80000000u);
    const u8 *table = 0;
    u32 size = 0;
    if (!kseg0(entry) && (m->positions & 0x7FFFFFFFu) == entry + 16) {
        table = (const u8 *)(m->colours | 0x80000000u);
        const s32 d = (s32)((u32)faces - (u32)table);
        size = d > 8191 || d <= 0 ? 2048u : (u32)d;
    }
    /* the material: the table's word at the colour word's top ten bits as a byte offset (0
       past the table) */
    const s32 at = (s32)o->colour >> 22;
    const int in_table = at >= 0 && at <= (s32)sizeof g_material_table - 4 && !(at & 3);
    const u32 material = in_table ? g_material_table[at / 4] : 0;

    /* a screen-anchored object (range bit 7): its x and y the screen offsets, its matrix
       diag(1, 0.625, 1) turned by its angles, its translation half its z straight ahead */
    static const s16 k_anchor[3][3] = {{4096, 0, 0}, {0, 2560, 0}, {0, 0, 4096}};
    const int anchored = (o->range & 0x80) != 0;
    s16 rot[3][3];
    hero_rotate(anchored ? k_anchor : (const s16(*)[3])g_Camera.a.m, o->angles, rot);
    const s32 abc[3] = {(g_Camera.pos[1] - o->pos[1]) >> 2, (g_Camera.pos[2] - o->pos[2]) >> 2,
                        (o->pos[0] - g_Camera.pos[0]) >> 2};
    s32 t[3] = {0, 0, o->pos[2] / 2};
    for (int i = 0; i < 3 && !anchored; i++) {
        t[i] = 2 * (g_Camera.a.m[i][0] * abc[0] + g_Camera.a.m[i][1] * abc[1] + g_Camera.a.m[i][2] * abc[2]) >> 12;
        if (o->scale)
            t[i] = t[i] * o->scale / 32;
    }
    const u32 ofx = gte_cfc2(24), ofy = gte_cfc2(25);
    if (anchored) {
        gte_ctc2((u32)o->pos[0] << 16, 24);
        gte_ctc2((u32)o->pos[1] << 16, 25);
    }
    MATRIX mat;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            mat.m[i][j] = rot[i][j];
    gte_set_rot(&mat);
    gte_ctc2(t[0], 5);
    gte_ctc2(t[1], 6);
    gte_ctc2(t[2], 7);

    const int nv = m->verts < MAX_VERTS ? m->verts : MAX_VERTS;
    for (int i = 0; i < nv; i += 3) {
        SVECTOR v[3];
        for (int k = 0; k < 3; k++) {
            s32 q[3];
            vertex_decode(positions + 3 * (i + k < nv ? i + k : i), q);
            v[k].vx = (s16)q[0];
            v[k].vy = (s16)q[1];
            v[k].vz = (s16)q[2];
        }
        gte_ldv3(&v[0], &v[1], &v[2]);
        gte_cmd(GTE_RTPT);
        const u32 sxy[3] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14)};
        const u32 sz[3] = {gte_mfc2(17), gte_mfc2(18), gte_mfc2(19)};
        for (int k = 0; k < 3 && i + k < nv; k++) {
            s_sxy[i + k] = sxy[k];
            s_sz[i + k] = sz[k];
        }
    }
    gte_ctc2(ofx, 24);
    gte_ctc2(ofy, 25);

    for (int f = 0; f < m->faces; f++) {
        const u32 u = faces[2 * f], w = faces[2 * f + 1];
        const u32 vi[4] = {u >> 23 & 0x7F, u >> 16 & 0x7F, u >> 9 & 0x7F, u >> 2 & 0x7F};
        if (vi[0] >= (u32)nv || vi[1] >= (u32)nv || vi[2] >= (u32)nv)
            continue;
        const int quad = vi[3] != vi[2];
        if (quad && vi[3] >= (u32)nv)
            continue;
        const int front = gte_winding(s_sxy[vi[0]], s_sxy[vi[1]], s_sxy[vi[2]]) > 0;
        if (!front && !(quad && gte_winding(s_sxy[vi[3]], s_sxy[vi[1]], s_sxy[vi[2]]) < 0))
            continue;
        /* a lit face carries its normal in the second word: x in bits 16-23, y in 8-15, z in
           24-31; the stage's lit faces are flat-lit (bit 1 clear) */
        u32 colour[4];
        if (u & 1) {
            if (u & 2)
                continue;
            const s32 n[3] = {(s8)(w >> 16), (s8)(w >> 8), (s8)(w >> 24)};
            colour[0] = colour[1] = colour[2] = colour[3] = lit_colour(rot, n, material);
        } else {
            const u32 offset[4] = {w >> 21 & 0x1FC, w >> 14 & 0x1FC, w >> 7 & 0x1FC, w & 0x1FC};
            if (!table)
                continue;
            for (int k = 0; k < 4; k++)
                colour[k] = table_colour(table, size, offset[k]);
        }
        const int n = quad ? 4 : 3;
        u32 *p = gfx_alloc((u32)(2 * n + 1) * 4);
        if (!p)
            return;
        for (int k = 0; k < n; k++) {
            p[1 + 2 * k] = colour[k] | (k ? 0 : (quad ? 0x38u : 0x30u) << 24);
            p[2 + 2 * k] = s_sxy[vi[k]];
        }
        gfx_add(ot_entry(vi, n), p, 2 * n);
    }
}

void shaded_draw(void)
{
    gte_ctc2((4096 + 23) / 24, 29);
    gte_ctc2(4096 / 32, 30);
    g_shaded_packets[0] = (u32 *)g_prim_cursor;
    const u32 *list = shaded_list();
    for (int i = 0; i < SHADED_LIST_MAX && kseg0(list[i]); i++) {
        const MobyObject *o = (const MobyObject *)list[i];
        /* range bit 7 marks a screen-anchored object, drawn at any distance */
        if (o->range && (o->range & 0x80 || in_range(o)))
            draw_object(o);
    }
    g_shaded_packets[1] = (u32 *)g_prim_cursor;
}

/* ---- the models ---- */

/* A model's vertices in half units and its faces: four indices (the fourth the third's again
   for a triangle) and each corner's colour, or with lit set the faces flat-lit by their
   normals. */
typedef struct {
    int verts, faces, lit;
    s16 v[8][3];
    u8 f[8][4];
    u8 c[8][4];
} ModelPlan;

/* The gem, an octahedron: two apexes on the depth axis of its model and four points round
   its waist, its eight faces shaded from a bright waist to darker apexes. The block: eight
   corners, six quads. */
static const ModelPlan k_plans[SHADED_CLASSES] = {
    {6, 8, 0,
     {{0, 0, 160}, {0, 0, -160}, {110, 0, 0}, {0, 110, 0}, {-110, 0, 0}, {0, -110, 0}},
     {{0, 2, 3, 3}, {0, 3, 4, 4}, {0, 4, 5, 5}, {0, 5, 2, 2}, {1, 2, 3, 3}, {1, 3, 4, 4}, {1, 4, 5, 5}, {1, 5, 2, 2}},
     {{0, 1, 2, 2}, {0, 2, 3, 3}, {0, 3, 4, 4}, {0, 4, 1, 1}, {5, 1, 2, 2}, {5, 2, 3, 3}, {5, 3, 4, 4}, {5, 4, 1, 1}}},
    {8, 6, 0,
     {{-80, -80, -80}, {80, -80, -80}, {-80, 80, -80}, {80, 80, -80},
      {-80, -80, 80}, {80, -80, 80}, {-80, 80, 80}, {80, 80, 80}},
     {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}},
     {{6, 7, 7, 6}, {7, 6, 6, 7}, {1, 2, 2, 1}, {3, 4, 4, 3}, {2, 3, 3, 2}, {4, 1, 1, 4}}},
    {8, 6, 1,
     {{-70, -70, -100}, {70, -70, -100}, {-70, 70, -100}, {70, 70, -100},
      {-70, -70, 100}, {70, -70, 100}, {-70, 70, 100}, {70, 70, 100}},
     {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}},
     {{0}}},
};

/* The stage's material (the table's second word: the light factor 24 in the top byte, the
   base colour below) and its light, from above, in front and a little to the right. */
#define LIT_MATERIAL 0x1C507090u
static const s16 k_light[3] = {800, -2400, -2400};

/* Neighbouring corners differ by at most 0x40 a channel: the gentle shading a picture at
   twice the console's resolution draws alike. */
static const u32 k_colours[8] = {
    0x3070E0u, 0x40B0F0u, 0x3098E8u, 0x2880E0u, 0x48B8F8u, 0x2060C0u, 0x30A060u, 0x50D080u,
};

#define MODEL_BYTES (16 + 3 * 8 + 4 + 4 * 8 + 8 * 8)
static u32 s_models[SHADED_CLASSES][MODEL_BYTES / 4];

static void index_word(const u8 *k, u32 *out) { *out = (u32)k[0] << 23 | (u32)k[1] << 16 | (u32)k[2] << 9 | (u32)k[3] << 2; }

/* One model laid out: header, positions (padded to a word), colour table, faces. Each face's
   b and c are swapped where that is needed to turn it towards the camera when its outside
   is seen (the camera's axes: x right, y down, depth away). */
static void build_model(const ModelPlan *plan, u32 *out)
{
    ShadedModel *m = (ShadedModel *)out;
    u8 *positions = (u8 *)(out + 4);
    u32 *table = out + 4 + (3 * plan->verts + 3) / 4;
    u32 *faces = table + 8;
    m->verts = (u8)plan->verts;
    m->faces = (u8)plan->faces;
    m->positions = (u32)positions;
    m->colours = (u32)table;
    m->face_words = (u32)faces;
    s32 q[8][3];
    for (int i = 0; i < plan->verts; i++) {
        vertex_encode(plan->v[i][0], plan->v[i][1], plan->v[i][2], positions + 3 * i);
        vertex_decode(positions + 3 * i, q[i]);
    }
    for (int k = 0; k < 8; k++)
        table[k] = k_colours[k];
    for (int f = 0; f < plan->faces; f++) {
        u8 vi[4], ci[4];
        for (int k = 0; k < 4; k++) {
            vi[k] = plan->f[f][k];
            ci[k] = (u8)(plan->c[f][k]);
        }
        const s32 *a = q[vi[0]], *b = q[vi[1]], *c = q[vi[2]];
        const s32 e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const s32 e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const s32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const int outward = n[0] * a[0] + n[1] * a[1] + n[2] * a[2] > 0;
        if (outward) {
            const int tri = vi[3] == vi[2];
            u8 s = vi[1];
            vi[1] = vi[2];
            vi[2] = s;
            s = ci[1];
            ci[1] = ci[2];
            ci[2] = s;
            if (tri) {
                vi[3] = vi[2];
                ci[3] = ci[2];
            }
        }
        index_word(vi, &faces[2 * f]);
        if (!plan->lit) {
            index_word(ci, &faces[2 * f + 1]);
            continue;
        }
        /* the outward normal, 64 long */
        const s32 len = (s32)isqrt((u32)(n[0] / 16 * (n[0] / 16) + n[1] / 16 * (n[1] / 16) + n[2] / 16 * (n[2] / 16)));
        s32 u[3];
        for (int k = 0; k < 3; k++)
            u[k] = (outward ? n[k] : -n[k]) / 16 * 64 / (len ? len : 1);
        faces[2 * f] |= 1;
        faces[2 * f + 1] = (u32)(u8)u[2] << 24 | (u32)(u8)u[0] << 16 | (u32)(u8)u[1] << 8;
    }
}

/* ---- the stage ---- */

/* Where each object sits under the unturned camera (view x, height below the eye and depth;
   half as far below the eye line as the stage's mobys, the lit block and the collectables
   higher), its class, range and scale byte, its colour word, and its turn: a yaw from its
   bearing and a pitch (steps of 256 a turn) that show no face edge-on (the block's sides at 45
   degrees, its top tipped towards the camera). */
typedef struct {
    u16 cls;
    u8 range, scale;
    u8 yaw, pitch;
    s16 x, y, z;
    u32 colour;
} ShadedHome;

static const ShadedHome k_homes[SHADED_OBJECTS] = {
    {SHADED_FIRST_CLASS, 16, 32, 0, 8, -420, 140, 800, 0},
    {SHADED_FIRST_CLASS + 1, 16, 32, 32, 20, 60, 121, 650, 0},
    {SHADED_FIRST_CLASS, 16, 24, 0, 12, -120, 265, 1800, 0},
    /* the lit block: its colour word names the table's second word */
    {SHADED_FIRST_CLASS + 2, 16, 32, 32, 24, 250, 40, 900, 4u << 22},
    /* the collectables: gems of classes 14 and 83, still */
    {SHADED_IDLE_CLASS, 16, 32, 0, 10, -300, 20, 1000, 0},
    {SHADED_IDLE_CLASS_WIDE, 16, 32, 0, 10, -40, -20, 1100, 0},
};

/* The collectables' data records: the spawn byte (14) clear, the phase base (19). */
static u8 s_idle_data[2][20];

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

void shaded_generate(void)
{
    for (int c = 0; c < SHADED_CLASSES; c++) {
        build_model(&k_plans[c], s_models[c]);
        g_class_table[SHADED_FIRST_CLASS + c] = (void *)((u32)s_models[c] & 0x7FFFFFFFu);
    }
    g_class_table[SHADED_IDLE_CLASS] = g_class_table[SHADED_FIRST_CLASS];
    g_class_table[SHADED_IDLE_CLASS_WIDE] = g_class_table[SHADED_FIRST_CLASS];
    memset(s_idle_data, 0, sizeof s_idle_data);
    s_idle_data[0][19] = 40;
    s_idle_data[1][19] = 100;
    memset(g_shaded_objects, 0, sizeof g_shaded_objects);
    memset(&g_shaded_anchored, 0, sizeof g_shaded_anchored);
    memset(&g_hud_gem, 0, sizeof g_hud_gem);
    memset(shaded_list(), 0, 4 * (SHADED_OBJECTS + 3));
    g_material_table[1] = LIT_MATERIAL;
    for (int i = 0; i < 3; i++)
        g_spec_env[SHADED_ENV_LIGHT + i] = (u32)(s32)k_light[i];
}

void shaded_frame(u32 frame)
{
    u32 *list = shaded_list();
    const u32 t = frame % MOBY_PERIOD;
    for (int i = 0; i < SHADED_OBJECTS; i++) {
        const ShadedHome *h = &k_homes[i];
        MobyObject *o = &g_shaded_objects[i];
        o->cls = h->cls;
        o->range = h->range;
        o->scale = h->scale;
        o->state = 1;
        o->colour = h->colour;
        o->pos[0] = g_Camera.pos[0] + 4 * h->z;
        o->pos[1] = g_Camera.pos[1] - 4 * h->x;
        o->pos[2] = g_Camera.pos[2] - 4 * h->y;
        /* rocking by up to three steps either way; the collectables, which the game leaves
           motionless, still */
        const int idle = h->cls == SHADED_IDLE_CLASS || h->cls == SHADED_IDLE_CLASS_WIDE;
        const s32 rock = idle ? 0 : (tri(t + 11 * (u32)i, MOBY_PERIOD) - 8) / 3;
        o->data = idle ? (u32)s_idle_data[h->cls == SHADED_IDLE_CLASS_WIDE] : 0;
        const u32 yaw = (u32)((s32)(moby_bearing(o) + h->yaw) + rock) & 0xFF;
        o->angles = yaw << 16 | (u32)h->pitch << 8;
        list[i] = (u32)o;
    }
    const s32 rock = (tri(t, MOBY_PERIOD) - 8) / 3;
    /* the screen-anchored gem: at screen (44, 40), z 2400 (drawn 1200 ahead), its apex towards
       the camera, rocking; the top byte of its angle word (20) at least z / 128, so the
       program takes it for a HUD object */
    MobyObject *a = &g_shaded_anchored;
    a->cls = SHADED_FIRST_CLASS;
    a->range = 0x80 | 16;
    a->state = 1;
    a->pos[0] = 44;
    a->pos[1] = 40;
    a->pos[2] = 2400;
    a->angles = 20u << 24 | ((u32)rock & 0xFF) << 16 | 8u << 8;
    list[SHADED_OBJECTS] = (u32)a;
    MobyObject *g = &g_hud_gem;
    g->cls = SHADED_FIRST_CLASS;
    g->range = 16;
    g->scale = 32;
    g->state = 1;
    static const s32 k_hud_view[3] = {500, -300, 1400};
    moby_place_in_view(g, k_hud_view);
    g->angles = ((u32)((s32)moby_bearing(g) + rock) & 0xFF) << 16 | 8u << 8;
    list[SHADED_OBJECTS + 1] = (u32)g;
    list[SHADED_OBJECTS + 2] = 0;
}

void shaded_clear(void)
{
    memset(shaded_list(), 0, 4 * (SHADED_OBJECTS + 3));
    memset(&g_shaded_anchored, 0, sizeof g_shaded_anchored);
    memset(&g_hud_gem, 0, sizeof g_hud_gem);
    memset(g_material_table, 0, sizeof g_material_table);
    memset(g_spec_env, 0, sizeof g_spec_env);
    for (int c = 0; c < SHADED_CLASSES; c++)
        g_class_table[SHADED_FIRST_CLASS + c] = 0;
    g_class_table[SHADED_IDLE_CLASS] = g_class_table[SHADED_IDLE_CLASS_WIDE] = 0;
}
