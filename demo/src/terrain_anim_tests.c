/* test_terrain_anim (see tests.c): the terrain stage's animation over a run of frames. The
   animated sectors' edge vertices never move (their neighbours' edges meet them), no vertex
   moves more than 64 units between frames (the native side would show such a jump without
   blending), the scroll tile's corners stay inside its 64 uploaded rows and the lists are in
   the game's formats. Leaves the terrain words cleared. */
#include "demo/src/terrain_anim.h"

#define GOOD 0x600D
#define CHECK(n, cond) do { if (!(cond)) { terrain_clear(); return 0xBAD0 + (n); } } while (0)
#define SIDE TERRAIN_SIDE_VERTS
#define FRAMES 40

extern TerrainListHead g_terrain_texanim;
extern TerrainListHead g_terrain_vanim_a;
extern TerrainListHead g_terrain_vanim_b;

static u32 s_before[TERRAIN_ANIM_SECTORS][SIDE * SIDE];

static const u32 *sector(int n)
{
    return (const u32 *)((const u32 *)g_terrain.sectors)[TERRAIN_ANIM_FIRST + n];
}

static int lifted(int n, u32 *moved)
{
    const u32 *w = sector(n) + 7;
    int ok = 1;
    for (int k = 0; k < SIDE * SIDE; k++) {
        const int i = k % SIDE, j = k / SIDE;
        const s32 d = (s32)(w[k] & 0x3FF) - (s32)(s_before[n][k] & 0x3FF);
        const int edge = i == 0 || j == 0 || i == SIDE - 1 || j == SIDE - 1;
        ok &= (w[k] & ~0x3FFu) == (s_before[n][k] & ~0x3FFu) && d <= 64 && d >= -64;
        ok &= !edge || d == 0;
        *moved |= (u32)(d != 0);
        s_before[n][k] = w[k];
    }
    return ok;
}

int test_terrain_anim(void)
{
    terrain_generate();
    CHECK(1, g_terrain.tile_count == TERRAIN_ANIM_TILES && !g_terrain_vanim_a.count &&
                 !g_terrain_texanim.count);
    /* at rest the animated tiles show what tiles 0 and 1 show, from their own texels */
    const u32 *lq = (const u32 *)g_terrain.lq_table;
    CHECK(2, lq[4 * TERRAIN_ANIM_SWAP_TILE] == lq[4] && lq[4 * TERRAIN_ANIM_SWAP_TILE + 1] == lq[5]);
    CHECK(3, (lq[4 * TERRAIN_ANIM_SCROLL_TILE] & 0xFFFF0000u) == (lq[0] & 0xFFFF0000u));
    for (int n = 0; n < TERRAIN_ANIM_SECTORS; n++)
        for (int k = 0; k < SIDE * SIDE; k++)
            s_before[n][k] = sector(n)[7 + k];
    terrain_anim_start(100);
    const u32 *a = (const u32 *)g_terrain_vanim_a.list, *b = (const u32 *)g_terrain_vanim_b.list;
    CHECK(4, g_terrain_vanim_a.count == 3 && a[1] == 0 && g_terrain_vanim_b.count == 1);
    CHECK(5, ((const u16 *)a[0])[2] == TERRAIN_ANIM_FIRST &&
                 ((const u16 *)a[2])[2] == TERRAIN_ANIM_FIRST + 1 &&
                 ((const u16 *)b[0])[2] == TERRAIN_ANIM_FIRST + 2);
    const u16 *desc = (const u16 *)((const u32 *)g_terrain_texanim.list)[0];
    CHECK(6, g_terrain_texanim.count == 1 && desc[2] == TERRAIN_ANIM_SCROLL_TILE);
    u32 moved = 0;
    for (u32 t = 0; t < FRAMES; t++) {
        terrain_anim_frame(100 + t);
        for (int n = 0; n < TERRAIN_ANIM_SECTORS; n++)
            CHECK(7, lifted(n, &moved));
        const u32 *rec = lq + 4 * TERRAIN_ANIM_SCROLL_TILE;
        const u32 v = rec[0] >> 8 & 0xFF;
        CHECK(8, desc[3] == (4 * t & 0x7F) && v == terrain_anim_scroll_v(desc[3]) && v + 31 < 64 &&
                     (rec[1] >> 8 & 0xFF) == v && rec[2] == rec[0] && rec[3] == rec[1]);
        const u32 *from = lq + 4 * (t / 8 % TERRAIN_TILES), *swap = lq + 4 * TERRAIN_ANIM_SWAP_TILE;
        CHECK(9, swap[0] == from[0] && swap[1] == from[1]);
    }
    CHECK(10, moved);
    terrain_clear();
    return GOOD;
}
