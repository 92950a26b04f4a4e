/* Level 10's floor in the terrain formats (src/terrain_level10.h). */
#include "demo/src/terrain_level10.h"

#define CELLS L10_FLOOR_CELLS
#define SECTORS (CELLS * CELLS)
#define CELL16 4                  /* a cell's side in world/16 units (64 world units) */
#define GX0 ((L10_ORIGIN_X - L10_FLOOR_HALF) / 16)   /* the game X of grid column j = 0 */
#define GY0 ((L10_ORIGIN_Y + L10_FLOOR_HALF) / 16)   /* the game Y of grid row i = 0 */
#define GZ_FLOOR ((L10_ORIGIN_Z - L10_FLOOR_Y) / 16)
#define RADIUS 64
#define LOD_WORD (3936 << 2)      /* HP everywhere; fog reference 3936: rows 1 to 3 */
#define LP_FLAG_FORCED 0x8000u
#define LP_CLASS 31               /* admitted at any depth */
#define HP_W3 (0x80u | 7u << 3 | 4u)   /* no HQ texture, depth offset 7, both halves */
#define TILE_X 640                /* the one LQ tile: 32 x 32 4-bit texels at VRAM 640,256 */
#define TILE_Y 256
#define CLUT_Y 448                /* its 16 fog rows at 640,448.. */
#define FOG_ROWS 16
#define NEAR_Z 160                /* corners of a visible sector lie this far in front */

_Static_assert(CELLS * CELL16 * 16 == 2 * L10_FLOOR_HALF, "the cells cover the floor");
_Static_assert((L10_ORIGIN_Z - L10_FLOOR_Y) % 16 == 0 && (L10_ORIGIN_X - L10_FLOOR_HALF) % 16 == 0,
               "the floor lies on whole world/16 units");

static u32 *sector_table(void) { return (u32 *)TERRAIN_FILE; }

u32 terrain_level10_colour(int i, int j)
{
    static const u8 k_ends[3][3] = {{0x20, 0x30, 0x20}, {0x40, 0x60, 0x40}, {0x80, 0xC0, 0x80}};
    const int s = i + j, lo = s < CELLS ? 0 : 1, t = s - lo * CELLS;
    u32 c = 0;
    for (int k = 0; k < 3; k++) {
        const int a = k_ends[lo][k], b = k_ends[lo + 1][k];
        c |= (u32)(a + ((b - a) * t + CELLS / 2) / CELLS) << (8 * k);
    }
    return c;
}

/* Two shades one step apart in red in 16 x 16 blocks; row n of the CLUT darkened by n / 64.
   A texel of 16 in every channel leaves the face's colour as it is. */
static void tile_upload(void)
{
    static u16 texels[8 * 32];
    static u16 clut[16];
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 8; x++) {
            u16 t = 0;
            for (int k = 0; k < 4; k++)
                t |= (u16)((((4 * x + k) / 16 + y / 16) & 1) << (4 * k));
            texels[8 * y + x] = t;
        }
    RECT r = {TILE_X, TILE_Y, 8, 32};
    LoadImage(&r, (u32 *)texels);
    for (int n = 0; n < FOG_ROWS; n++) {
        const int k = 64 - n;
        for (int i = 0; i < 16; i++) {
            const int red = 16 + (i & 1);
            clut[i] = (u16)(red * k / 64 | (16 * k / 64) << 5 | (16 * k / 64) << 10);
        }
        RECT c = {TILE_X, (s16)(CLUT_Y + n), 16, 1};
        LoadImage(&c, (u32 *)clut);
    }
    DrawSync(0);
}

/* Grid corner (i, j): i along level 10's x, j along its z. Its vertex word in the sector of
   cell (ci, cj), whose origin is the cell's smallest game X and Y. */
static u32 vertex_word(int i, int j, int ci, int cj)
{
    const u32 x = (u32)(CELL16 * (j - cj)), y = (u32)(CELL16 * (ci + 1 - i));
    return x << 21 | y << 10;
}

void terrain_level10_generate(void)
{
    u32 *table = sector_table();
    u32 *w = table + SECTORS;
    for (int cj = 0; cj < CELLS; cj++)
        for (int ci = 0; ci < CELLS; ci++) {
            const int hp = cj >= L10_HP_FIRST && cj <= L10_HP_LAST;
            const int ox = GX0 + CELL16 * cj, oy = GY0 - CELL16 * (ci + 1);
            u16 *h = (u16 *)w;
            u8 *counts = (u8 *)(w + 4);
            table[cj * CELLS + ci] = (u32)w;
            h[0] = (u16)(oy + CELL16 / 2);
            h[1] = (u16)(ox + CELL16 / 2);
            h[2] = (u16)(RADIUS | (hp ? 0 : LP_FLAG_FORCED));
            h[3] = GZ_FLOOR;
            h[4] = (u16)oy;
            h[5] = (u16)ox;
            h[6] = 0;
            h[7] = GZ_FLOOR;
            w[6] = 0;
            /* corners (ci, cj), (ci + 1, cj), (ci, cj + 1), (ci + 1, cj + 1) */
            u32 *verts = w + 7, *colours = verts + 4;
            for (int k = 0; k < 4; k++) {
                const int i = ci + (k & 1), j = cj + (k >> 1);
                verts[k] = vertex_word(i, j, ci, cj);
                colours[k] = terrain_level10_colour(i, j);
            }
            for (int k = 0; k < 8; k++)
                counts[k] = 0;
            if (!hp) {
                /* a G4 splits between corners 1 and 2, the floor's diagonal */
                u32 *f = colours + 4;
                f[0] = 0u << 26 | 1u << 20 | 2u << 14 | 3u << 8 | 0x80u | LP_CLASS;
                f[1] = 0u << 26 | 1u << 20 | 2u << 14 | 3u << 8;
                counts[0] = counts[1] = 4;
                counts[2] = 1;
                counts[7] = 4 + 4 + 2;
                w = f + 2;
                continue;
            }
            /* HP: corners in turn, so the strip 0, 1, 3, 2 splits between corners 1 and 3 */
            u32 *far = colours + 4, *f = far + 4;
            for (int k = 0; k < 4; k++)
                far[k] = colours[k];
            f[0] = f[1] = 0u << 24 | 1u << 16 | 3u << 8 | 2u;
            f[2] = 0;   /* tile 0 */
            f[3] = HP_W3;
            counts[4] = counts[5] = 4;
            counts[6] = 1;
            w = f + 4;
        }
    u32 *lq = w;
    const u32 clut = TILE_X / 16 | (u32)CLUT_Y << 6, tpage = TILE_X / 64 | (TILE_Y / 256) << 4;
    lq[0] = lq[2] = clut << 16;
    lq[1] = lq[3] = 31u | tpage << 16;
    tile_upload();
    memset(g_terrain_vis, 0, sizeof g_terrain_vis);
    g_terrain.sectors = (u32)table;
    g_terrain.count = SECTORS;
    g_terrain.occl_groups = 0;
    g_terrain.occl_count = 0;
    g_terrain.lq_table = (u32)lq;
    g_terrain.hq_table = 0;
    g_terrain.tile_count = 1;
    g_terrain.lod_word = LOD_WORD;
    g_terrain.cull_word = TERRAIN_CULL_WORD;
}

/* A point of the game's world (world units) under the camera's first matrix. */
static void view_of(s32 gx, s32 gy, s32 gz, s32 v[3])
{
    const s32 d[3] = {g_Camera.pos[1] - gy, g_Camera.pos[2] - gz, gx - g_Camera.pos[0]};
    for (int r = 0; r < 3; r++)
        v[r] = (g_Camera.a.m[r][0] * d[0] + g_Camera.a.m[r][1] * d[1] + g_Camera.a.m[r][2] * d[2]) >> 12;
}

static int corner_safe(int i, int j)
{
    s32 v[3];
    view_of(16 * (GX0 + CELL16 * j), 16 * (GY0 - CELL16 * i), 16 * GZ_FLOOR, v);
    const s32 ax = v[0] < 0 ? -v[0] : v[0], ay = v[1] < 0 ? -v[1] : v[1];
    return v[2] >= NEAR_Z && (ax + 8) * 256 < 600 * v[2] && (ay + 8) * 256 < 440 * v[2];
}

void terrain_level10_camera(int yaw, int pitch, s32 distance)
{
    MATRIX m;
    rot_matrix(yaw, pitch, 0, &m);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            g_Camera.a.m[i][j] = g_Camera.b.m[i][j] = m.m[i][j];
    /* the eye sits distance back along the view axis from the origin */
    s32 c[3];
    for (int k = 0; k < 3; k++)
        c[k] = -(((distance * m.m[2][k] >> 12) + 2) & ~3);
    g_Camera.pos[0] = L10_ORIGIN_X + c[2];
    g_Camera.pos[1] = L10_ORIGIN_Y - c[0];
    g_Camera.pos[2] = L10_ORIGIN_Z - c[1];
    static u8 safe[(CELLS + 1) * (CELLS + 1)];
    for (int j = 0; j <= CELLS; j++)
        for (int i = 0; i <= CELLS; i++)
            safe[j * (CELLS + 1) + i] = (u8)corner_safe(i, j);
    for (int cj = 0; cj < CELLS; cj++)
        for (int ci = 0; ci < CELLS; ci++) {
            const u8 *s = &safe[cj * (CELLS + 1) + ci];
            g_terrain_vis[cj * CELLS + ci] = s[0] && s[1] && s[CELLS + 1] && s[CELLS + 2] ? 0xFF : 0;
        }
}
