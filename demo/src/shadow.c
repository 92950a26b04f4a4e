/* The object shadows (see shadow.h): per list entry a diamond of four textured triangles
   round the object's ground point, in list order, the camera matrix tilted by the ground
   word's indices; all projection is the GTE's. */
#include "demo/src/shadow.h"
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

ShadowDesc g_shadow_desc __attribute__((section(".profile_80075EF8")));
ShadowEntry g_shadow_list[SHADOW_OBJECTS] __attribute__((section(".profile_800724F4")));
extern void *g_class_table[452];

#define TEX_X 928
#define TEX_Y 256
#define TEX_SIZE 32
/* 15-bit direct texture on the page at (896, 256), subtractive: u 32-63 is VRAM x 928-959. */
#define TEX_TPAGE ((2u << 7) | (2u << 5) | (1u << 4) | (896 >> 6))
#define GROUND (SHADOW_CAMERA_Z / 4 - 300)

static ShadowObject s_objects[SHADOW_OBJECTS];
static u16 s_texture[TEX_SIZE * TEX_SIZE];

static s16 clamp16(s32 v) { return (s16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

void shadow_tilt(const MATRIX *m, u32 ground, MATRIX *out)
{
    *out = *m;
    const u32 b = ground >> 16 & 0x3F, a = ground >> 22 & 0x3F;
    if (b) {
        const s32 s = g_sine_table[4 * b], c = g_sine_table[4 * b + 64];
        s16 p[3], q[3];
        for (int r = 0; r < 3; r++) {
            p[r] = clamp16((out->m[r][1] * c + out->m[r][2] * s) >> 12);
            q[r] = clamp16((out->m[r][2] * c - out->m[r][1] * s) >> 12);
        }
        /* The game's first row: the old first element plus 8 * tilt A in 16 bits, then that
           sum's carry. */
        const u32 sum = (u32)(u16)out->m[0][0] + 8 * a;
        out->m[0][0] = (s16)sum;
        out->m[0][1] = (s16)(sum >> 16);
        out->m[0][2] = q[0];
        for (int r = 1; r < 3; r++) {
            out->m[r][1] = p[r];
            out->m[r][2] = q[r];
        }
    }
    if (a) {
        const s32 s = g_sine_table[4 * a], c = g_sine_table[4 * a + 64];
        for (int r = 0; r < 3; r++) {
            const s32 x = out->m[r][0], y = out->m[r][1];
            out->m[r][0] = clamp16((x * c + y * s) >> 12);
            out->m[r][1] = clamp16((y * c - x * s) >> 12);
        }
    }
}

static void draw_one(const ShadowObject *o, u32 size)
{
    const u32 g = o->ground & 0xFFFF;
    if (!g)
        return;
    MATRIX m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = g_Camera.a.m[i][j];
    const SVECTOR v = {(s16)(g_Camera.pos[1] / 4 - o->pos[1] / 4), (s16)(g_Camera.pos[2] / 4 - (s32)g),
                       (s16)(o->pos[0] / 4 - g_Camera.pos[0] / 4), 0};
    s32 c[3];
    for (int i = 0; i < 3; i++)
        c[i] = (m.m[i][0] * v.vx + m.m[i][1] * v.vy + m.m[i][2] * v.vz) >> 12;
    if (c[2] >= 4096)
        return;
    gte_set_rot(&m);
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    gte_ctc2(0, 7);
    gte_ldv3(&v, &v, &v);
    gte_cmd(GTE_RTPS);
    const u32 centre = gte_mfc2(14), centre_z = gte_mfc2(19);
    MATRIX m2;
    shadow_tilt(&m, o->ground, &m2);
    const s16 lo = (s16)size, hi = (s16)(size >> 16);
    const SVECTOR k0 = {0, 0, lo, 0}, k1 = {lo, hi, 0, 0}, k2 = {0, 0, (s16)-lo, 0};
    const SVECTOR k3 = {(s16)-lo, 0, 0, 0};
    gte_set_rot(&m2);
    gte_ctc2(c[0], 5);
    gte_ctc2(c[1], 6);
    gte_ctc2(c[2], 7);
    gte_ldv3(&k0, &k1, &k2);
    gte_cmd(GTE_RTPT);
    gte_cmd(GTE_NCLIP);
    const s32 facing = (s32)gte_mfc2(24);
    u32 corner[4] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14), 0};
    gte_ldv3(&k3, &k3, &k3);
    gte_cmd(GTE_RTPS);
    corner[3] = gte_mfc2(14);
    if (facing < 0)
        return;
    const s32 cx = (s16)(centre & 0xFFFF);
    if (centre < 1 || centre > 0xEFFFFF || cx < -7 || cx > 519)
        return;
    const s32 z = c[2];
    s32 k = (4096 - z) >> 3;
    const u32 colour = z <= 3071 ? 0x808080u : (u32)(k < 0 ? 0 : k) * 0x010101u;
    int entry = (int)(centre_z >> 3) + 2;
    entry = entry < 8 ? 8 : entry > 252 ? 252 : entry;
    const u32 ua = g_shadow_desc.uv0 & 0xFF, va = g_shadow_desc.uv0 >> 8 & 0xFF;
    for (int t = 0; t < 4; t++) {
        u32 *p = gfx_alloc(8 * 4);
        if (!p)
            return;
        p[1] = 0x26000000u | colour;
        p[2] = centre;
        p[3] = g_shadow_desc.uv0;
        p[4] = corner[t];
        p[5] = g_shadow_desc.uv1;
        p[6] = corner[(t + 1) % 4];
        p[7] = (va + 31) << 8 | ua;
        gfx_add(entry, p, 7);
    }
}

void moby_shadow_function(void)
{
    if (!g_class_table[0]) {
        plumbing_packet(0x80059F8Cu);
        return;
    }
    for (const ShadowEntry *e = g_shadow_list; (u32)(e + 1) <= g_shadow_desc.end; e++) {
        const u32 o = e->object;
        if (o >= 0x80000000u && o < 0x80800000u)
            draw_one((const ShadowObject *)o, e->size);
    }
}

void shadow_generate(void)
{
    for (int y = 0; y < TEX_SIZE; y++)
        for (int x = 0; x < TEX_SIZE; x++) {
            const int d = (x < 16 ? 16 - x : x - 15) + (y < 16 ? 16 - y : y - 15);
            const int l = 4 + (32 - d) / 3;
            s_texture[y * TEX_SIZE + x] = (u16)(0x8000u | l | l << 5 | l << 10);
        }
    RECT r = {TEX_X, TEX_Y, TEX_SIZE, TEX_SIZE};
    LoadImage(&r, (u32 *)s_texture);
    DrawSync(0);
    g_shadow_desc.uv0 = 32u | 0u << 8;
    g_shadow_desc.uv1 = 63u | 15u << 8 | TEX_TPAGE << 16;
    g_shadow_desc.end = (u32)&g_shadow_list[SHADOW_OBJECTS];
    memset(s_objects, 0, sizeof s_objects);
    for (int i = 0; i < SHADOW_OBJECTS; i++)
        g_shadow_list[i].object = (u32)&s_objects[i];
    g_Camera.pos[2] = SHADOW_CAMERA_Z;
}

void shadow_clear(void)
{
    memset(&g_shadow_desc, 0, sizeof g_shadow_desc);
    memset(g_shadow_list, 0, sizeof g_shadow_list);
    memset(s_objects, 0, sizeof s_objects);
    g_Camera.pos[2] = 0;
}

/* A value going 0, 1, ... period / 2 and back. */
static int tri(u32 frame, u32 period)
{
    const int t = (int)(frame % period);
    return t < (int)period / 2 ? t : (int)period - t;
}

/* Four objects beyond the hero walking in steps of 4 units (whole quarter units), one tilted
   each way, radii and corner heights changing, one losing its ground now and then. They stand
   far enough (900 to 1200 quarter units) that a quarter unit is a quarter of a pixel, and low
   enough under the camera that no diamond is seen near edge-on. */
void shadow_frame(u32 frame)
{
    static const s32 k_home[SHADOW_OBJECTS][2] = {{3600, -1000}, {4000, 900}, {4400, -400}, {4800, 1300}};
    for (int i = 0; i < SHADOW_OBJECTS; i++) {
        ShadowObject *o = &s_objects[i];
        o->pos[0] = k_home[i][0] + 4 * (tri(frame + 17 * (u32)i, 40) - 10);
        o->pos[1] = k_home[i][1] + 4 * (tri(frame + 29 * (u32)i, 60) - 15);
        o->pos[2] = 0;
        u32 tilt = 0;
        if (i == 1)
            tilt = (u32)(frame / 20 % 3) << 16;
        if (i == 2)
            tilt = (u32)(frame / 25 % 3) << 22 | 1u << 16;
        o->ground = i == 3 && frame / 40 % 4 == 1 ? 0 : GROUND | tilt;
        g_shadow_list[i].size = (u32)(104 + 8 * i + tri(frame, 16) * 2) |
                                (u32)(u16)(s16)(tri(frame + (u32)i, 12) - 3) << 16;
    }
    func_80059F8C();
}
