/* test_shaded_draw: the shaded draw under the identity camera at the origin over a hand-made
   model whose vertices land on whole pixels: an empty list, a quad facing the camera (one G4
   packet in the face's corner order), its back (nothing), a triangle whose corners lie past the
   colour table (grey), a flat-lit triangle facing the camera (the material's channels raised by
   the light), the range byte's culls (0, and a depth on the range's bound), and the quad
   screen-anchored (range bit 7, at any distance): its x and y the screen offsets, diag(1, 0.625,
   1), half its z ahead, the geometry offsets put back after it. */
#include "demo/src/shaded.h"
#include "demo/src/gte.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

extern void *g_class_table[452];

#define CLASS 9
#define PRIM_WORDS 256

/* Header, four vertices (12 bytes), a two-word colour table, four faces. */
static u32 s_model[4 + 3 + 2 + 8];
static MobyObject s_object;

static u32 face_word(u32 a, u32 b, u32 c, u32 d) { return a << 23 | b << 16 | c << 9 | d << 2; }

#define CHECK(n, cond) do { if (!(cond)) { finish(); return 0xBAD0 + (n); } } while (0)

static void finish(void)
{
    g_moby_pool = 0;
    memset(shaded_list(), 0, 8);
    g_class_table[CLASS] = 0;
    memset(g_material_table, 0, sizeof g_material_table);
    memset(g_spec_env, 0, sizeof g_spec_env);
    memset(g_sine_table, 0, sizeof g_sine_table);
    memset(&g_Camera, 0, sizeof g_Camera);
}

static u32 xy(int x, int y) { return (u32)y << 16 | (u32)(u16)x; }

int test_shaded_draw(void)
{
    u32 table[OT_ENTRIES][2], prims[PRIM_WORDS];
    hero_sine_fill();
    memset(&g_Camera, 0, sizeof g_Camera);
    for (int k = 0; k < 3; k++)
        g_Camera.a.m[k][k] = 4096;
    SetGeomOffset(160, 120);
    SetGeomScreen(256);

    /* (-64, -63), (64, -64), (-64, 65), (64, 64) at depth 0: y's lowest bit is x's sign */
    u8 *v = (u8 *)(s_model + 4);
    static const u8 k_bytes[12] = {0, 0xE0, 0xE0, 0, 0x20, 0xE0, 0, 0xE0, 0x20, 0, 0x20, 0x20};
    memcpy(v, k_bytes, sizeof k_bytes);
    u32 *colours = s_model + 7, *faces = s_model + 9;
    colours[0] = 0x112233u;
    colours[1] = 0x445566u;
    faces[0] = face_word(0, 1, 2, 3);
    faces[1] = 0u << 23 | 1u << 16 | 1u << 9 | 0u << 2;
    faces[2] = face_word(0, 2, 1, 1);
    faces[3] = 0;
    faces[4] = face_word(0, 1, 2, 2);
    faces[5] = 2u << 23 | 2u << 16 | 2u << 9;
    faces[6] = face_word(0, 1, 2, 2) | 1;
    faces[7] = 0xC0000000u;   /* the normal (0, 0, -64): towards the camera */
    ((u8 *)s_model)[0] = 4;
    ((u8 *)s_model)[1] = 4;
    s_model[1] = (u32)v;
    s_model[2] = (u32)colours;
    s_model[3] = (u32)faces;
    g_class_table[CLASS] = (void *)((u32)s_model & 0x7FFFFFFFu);
    /* light factor 16, base colour 0x102030; the light (0, 0, -4096) */
    g_material_table[1] = 0x08102030u;
    g_spec_env[SHADED_ENV_LIGHT + 2] = (u32)-4096;

    memset(&s_object, 0, sizeof s_object);
    s_object.cls = CLASS;
    s_object.range = 16;
    s_object.scale = 32;
    s_object.colour = 4u << 22;
    s_object.pos[0] = 4 * 128;   /* view depth 128: twice that, 256, as the translation */

    g_moby_pool = &s_object;   /* on the moby stage: the shaded draw draws its list */
    u32 *list = shaded_list();
    for (int run = 0; run < 5; run++) {
        memset(table, 0, sizeof table);
        memset(prims, 0, sizeof prims);
        g_ot = table;
        g_prim_cursor = (u8 *)prims;
        g_prim_end = (u8 *)(prims + PRIM_WORDS);
        list[0] = run == 0 ? 0 : (u32)&s_object;
        list[1] = 0;
        if (run == 2)
            s_object.range = 0;
        if (run == 3) {
            s_object.range = 1;
            s_object.pos[0] = 4 * 256;   /* a depth of 256: not strictly inside 256 x 1 */
        }
        if (run == 4) {
            s_object.range = 0x81;
            s_object.pos[0] = 200;
            s_object.pos[1] = 100;
            s_object.pos[2] = 512;   /* 256 ahead: whole pixels across */
        }
        func_80022A2C();
        const int words = (int)((u32 *)g_prim_cursor - prims);
        if (run == 4) {
            const s32 y0 = (s32)(prims[2] >> 16), y2 = (s32)(prims[6] >> 16);
            CHECK(10, words == 9 + 7 + 7 && (prims[2] & 0xFFFF) == 136 && (prims[4] & 0xFFFF) == 264 &&
                          y0 >= 59 && y0 <= 61 && y2 >= 139 && y2 <= 141);
            CHECK(11, gte_cfc2(24) == 160u << 16 && gte_cfc2(25) == 120u << 16);
            continue;
        }
        if (run != 1) {
            CHECK(1 + run, words == 0 && g_shaded_packets[0] == g_shaded_packets[1]);
            continue;
        }
        CHECK(4, words == 9 + 7 + 7 && g_shaded_packets[0] == prims && g_shaded_packets[1] == prims + words);
        const u32 sxy[4] = {xy(96, 57), xy(224, 56), xy(96, 185), xy(224, 184)};
        const u32 quad_colours[4] = {0x112233u, 0x445566u, 0x445566u, 0x112233u};
        CHECK(5, prims[0] >> 24 == 8 && prims[1] >> 24 == 0x38);
        for (int k = 0; k < 4; k++)
            CHECK(6, (prims[1 + 2 * k] & 0xFFFFFF) == quad_colours[k] && prims[2 + 2 * k] == sxy[k]);
        const u32 *grey = prims + 9, *lit = prims + 16;
        CHECK(7, grey[1] >> 24 == 0x30 && (grey[1] & 0xFFFFFF) == 0x808080u && grey[2] == sxy[0] &&
                     (grey[3] & 0xFFFFFF) == 0x808080u && grey[4] == sxy[1]);
        /* l = (0, 0, -64 x 16); the light adds 4096 x 1024 / 4096 to each channel's sixteenths */
        CHECK(8, (lit[1] & 0xFFFFFF) == 0x4F5F6Fu && (lit[3] & 0xFFFFFF) == 0x4F5F6Fu &&
                     (lit[5] & 0xFFFFFF) == 0x4F5F6Fu && lit[6] == sxy[2]);
        /* at the table entry of the mean depth 256 / 8, the quad first */
        CHECK(9, table[32][0] == (u32)prims && table[32][1] == (u32)lit);
    }
    finish();
    return 0x600D;
}
