/* test_shadow: the tilt of the camera matrix against hand-computed matrices (the first row's
   carry among them) and the object-shadow routine's packets under a fixed camera: four
   textured triangles round a shared centre with the descriptor's texture words, the depth
   fade, and nothing for a zero ground, an address past RAM, a shadow seen from below, one too
   deep or off the screen; 0x600D when all hold, else 0xBAD0 + the failed check. */
#include "demo/src/shadow.h"
#include "demo/src/hero.h"
#include "demo/src/sky.h"

#define CHECK(n, cond) do { if (!(cond)) { shadow_clear(); hero_clear(); return 0xBAD0 + (n); } } while (0)

#define PRIM_WORDS 256
static ShadowObject s_object;

static void draw_begin(void)
{
    memset(g_test_ot, 0, sizeof g_test_ot);
    memset(g_test_prims, 0, sizeof g_test_prims);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
}

static int matrix_is(const MATRIX *m, const s16 want[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (m->m[i][j] != want[i][j])
                return 0;
    return 1;
}

/* The packets drawn for one object at (x, y) on the ground g: their count (-1 when a packet
   is not the diamond's). */
static int draw_object(s32 x, s32 y, u32 g, u32 object)
{
    s_object.pos[0] = x;
    s_object.pos[1] = y;
    s_object.ground = g;
    g_shadow_list[0].object = object;
    g_shadow_list[0].size = 24;
    g_shadow_desc.end = (u32)&g_shadow_list[1];
    draw_begin();
    func_80059F8C();
    const int n = (int)((const u32 *)g_prim_cursor - g_test_prims) / 8;
    for (int t = 0; t < n; t++) {
        const u32 *p = g_test_prims + 8 * t, *first = g_test_prims + 8 * (t / 4 * 4);
        const u32 *next = t % 4 == 3 ? first : p + 8;
        if (p[0] >> 24 != 7 || p[1] >> 24 != 0x26 || p[2] != first[2] || p[3] != g_shadow_desc.uv0 ||
            p[5] != g_shadow_desc.uv1 || p[7] != (31u << 8 | 32u) || p[6] != next[4])
            return -1;
    }
    return n;
}

int test_shadow(void)
{
    hero_generate();
    shadow_generate();
    CHECK(1, g_sine_table[64] == 4096 && g_sine_table[128] == 0 && g_sine_table[192] == -4096);
    static const s16 id[3][3] = {{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}};
    /* Tilt B a quarter turn: columns 1, 2 become (column 2, -column 1); row 0 keeps its first
       element and takes the carry 0. */
    static const s16 b16[3][3] = {{4096, 0, 0}, {0, 0, -4096}, {0, 4096, 0}};
    /* Tilt A a quarter turn alone: columns 0, 1 become (column 1, -column 0). */
    static const s16 a16[3][3] = {{0, -4096, 0}, {4096, 0, 0}, {0, 0, 4096}};
    /* -4 + 8 * 32 in 16 bits is 252 with a carry of 1; tilt A's half turn then negates both. */
    static const s16 carry[3][3] = {{-252, -1, 0}, {0, 0, -4096}, {0, -4096, 0}};
    MATRIX m, out;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = id[i][j];
    shadow_tilt(&m, 0xFFFFu, &out);
    CHECK(2, matrix_is(&out, id));
    shadow_tilt(&m, 16u << 16 | 7, &out);
    CHECK(3, matrix_is(&out, b16));
    shadow_tilt(&m, 16u << 22, &out);
    CHECK(4, matrix_is(&out, a16));
    m.m[0][0] = -4;
    shadow_tilt(&m, 32u << 22 | 16u << 16, &out);
    CHECK(5, matrix_is(&out, carry));

    SetGeomOffset(160, 120);
    SetGeomScreen(256);
    sky_set_camera(0);
    const u32 ground = SHADOW_CAMERA_Z / 4 - 25, object = (u32)&s_object;
    const int n = draw_object(800, 0, ground, object);
    CHECK(6, n != -1);
    CHECK(16, n == 4);
    /* 25 below at depth 200 is 32 lines down; the GTE's division falls a hair short. */
    CHECK(17, (g_test_prims[1] & 0xFFFFFF) == 0x808080 && g_test_prims[2] == (151u << 16 | 160u));
    CHECK(7, draw_object(12320, 0, ground, object) == 4 && (g_test_prims[1] & 0xFFFFFF) == 0x7F7F7F);
    CHECK(8, draw_object(4 * 4096, 0, ground, object) == 0);
    CHECK(9, draw_object(800, 0, 0, object) == 0);
    CHECK(10, draw_object(800, 0, ground, 0x80800000u) == 0);
    CHECK(11, draw_object(800, 0, SHADOW_CAMERA_Z / 4 + 25, object) == 0);
    CHECK(12, draw_object(800, -4000, ground, object) == 0);
    g_shadow_desc.end = (u32)&g_shadow_list[0];
    draw_begin();
    func_80059F8C();
    CHECK(13, g_prim_cursor == (u8 *)g_test_prims);

    shadow_clear();
    hero_clear();
    CHECK(14, !g_shadow_desc.end && !g_shadow_list[0].object && !g_Camera.pos[2]);
    draw_begin();
    func_80059F8C();
    CHECK(15, g_prim_cursor == (u8 *)(g_test_prims + 5) && g_test_prims[1] == (PLUMBING_COMMAND | 0x9F8C));
    return 0x600D;
}
