/* Level 10's floor in the terrain formats (src/terrain_level10.h). */
#include "demo/src/terrain_level10.h"
#include "demo/src/camera.h"

#define CELLS L10_FLOOR_CELLS
#define SQUARE (CELLS * CELLS)    /* the square's sectors come first */
#define SECTORS (SQUARE + L10_FLOOR_OUTER)
#define CELL16 (PITCH * L10_SCALE / 16)   /* a cell's side in world/16 units */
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
#define HALF (L10_FLOOR_HALF / L10_SCALE)   /* the square's half side, level units */
#define PITCH 32                  /* the square's cell, level units */

_Static_assert(CELLS * CELL16 * 16 == 2 * L10_FLOOR_HALF, "the cells cover the floor");
_Static_assert((L10_ORIGIN_Z - L10_FLOOR_Y) % 16 == 0 && (L10_ORIGIN_X - L10_FLOOR_HALF) % 16 == 0,
               "the floor lies on whole world/16 units");

/* The floor around the square, in level units: the lines its sectors' cells lie on outwards
   of the square to either side (x), where the side strips split along z, and ahead of the
   square a far edge on the line z = FAR_Z0 + x / 5, which at the level's start camera lies
   at one depth (one screen row), split in FAR_PARTS rows. The cells grow with the distance
   from the eye, so at the start the floor reaches past both edges of a 16:9 picture while
   every sector it needs there keeps its corners where the hook can project them. */
static const s16 k_side_lines[] = {HALF, 656, 1024, 1600, 2200};
static const s16 k_side_splits[] = {-HALF, -176, HALF};
#define FAR_Z0 1136
#define FAR_PARTS 2
#define SIDE_STEPS (int)(sizeof k_side_lines / sizeof k_side_lines[0] - 1)
#define SIDE_SPLITS (int)(sizeof k_side_splits / sizeof k_side_splits[0] - 1)
_Static_assert(2 * SIDE_STEPS * (SIDE_SPLITS + FAR_PARTS) + FAR_PARTS == L10_FLOOR_OUTER,
               "the outer sectors are counted");
_Static_assert(L10_SCALE * 2200 <= L10_ORIGIN_Y && SQUARE + L10_FLOOR_OUTER <= TERRAIN_VIS_BYTES,
               "the floor stays on the game's positive Y and in the visibility bytes");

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

/* An outer sector: x from x0 to x1, and z from row z0 to row z1, level units, or with far
   set from part z0 to part z1 of the way from the square's far edge to the far line. */
typedef struct { int x0, x1, z0, z1, far; } Outer;

/* Outer sector n: each side's strips outwards, each of them over the square's side splits
   and then the far parts, then the far parts ahead of the square. */
static Outer outer_of(int n)
{
    const int per_step = SIDE_SPLITS + FAR_PARTS;
    Outer o = {-HALF, HALF, n - 2 * SIDE_STEPS * per_step, 0, 1};
    if (n < 2 * SIDE_STEPS * per_step) {
        const int side = n / (SIDE_STEPS * per_step), k = n / per_step % SIDE_STEPS, m = n % per_step;
        const int a = k_side_lines[k], b = k_side_lines[k + 1];
        o.x0 = side ? a : -b;
        o.x1 = side ? b : -a;
        o.far = m >= SIDE_SPLITS;
        o.z0 = o.far ? m - SIDE_SPLITS : k_side_splits[m];
    }
    o.z1 = o.far ? o.z0 + 1 : k_side_splits[(n % per_step) + 1];
    return o;
}

/* The z of row b (0 or 1) of the sector's one cell along z at x, or of its row b of
   nz cells: on whole world/16 units (8 level units). */
static int outer_z(const Outer *o, int x, int b, int nz)
{
    if (!o->far)
        return o->z0 + (o->z1 - o->z0) * b / nz;
    const int part = b ? o->z1 : o->z0;
    const int z = HALF + (FAR_Z0 + x / 5 - HALF) * part / FAR_PARTS;
    return (z + 4) / 8 * 8;
}

/* The square's colour at level point (x, z) on its cell lines, clamped to its edges outside. */
static u32 outer_colour(int x, int z)
{
    const int i = x <= -HALF ? 0 : x >= HALF ? CELLS : (x + HALF) / PITCH;
    const int j = z <= -HALF ? 0 : z >= HALF ? CELLS : (z + HALF) / PITCH;
    return terrain_level10_colour(i, j);
}

/* One outer LP sector: the square's cells along an axis it shares with the square (so the
   colours there are the square's), one cell along an axis outside it, whose colours are
   then the same at both ends. Returns the word after it. */
static int outer_cells(int lo, int hi) { return lo >= -HALF && hi <= HALF ? (hi - lo) / PITCH : 1; }

/* A sector's header: the centre, the radius word (with its flags), the origin, both at the
   floor's height, and no animation word. */
static void sector_header(u32 *w, int ox, int oy, int sx, int sy, u16 radius)
{
    u16 *h = (u16 *)w;
    h[0] = (u16)(oy + sy / 2);
    h[1] = (u16)(ox + sx / 2);
    h[2] = radius;
    h[3] = GZ_FLOOR;
    h[4] = (u16)oy;
    h[5] = (u16)ox;
    h[6] = 0;
    h[7] = GZ_FLOOR;
    w[6] = 0;
}

static u32 *outer_sector(u32 *w, const Outer *o)
{
    const int x0 = o->x0, x1 = o->x1;
    const int nx = outer_cells(x0, x1), nz = o->far ? 1 : outer_cells(o->z0, o->z1);
    const int nv = (nx + 1) * (nz + 1), nf = nx * nz;
    /* the origin: the smallest game X (level z) and Y (level x1); the far line rises with x */
    const int zlo = outer_z(o, x0, 0, nz), zhi = outer_z(o, x1, nz, nz);
    const int ox = (L10_ORIGIN_X + L10_SCALE * zlo) / 16, oy = (L10_ORIGIN_Y - L10_SCALE * x1) / 16;
    const int sx = L10_SCALE * (zhi - zlo) / 16, sy = L10_SCALE * (x1 - x0) / 16;
    u8 *counts = (u8 *)(w + 4);
    sector_header(w, ox, oy, sx, sy, (u16)(((sx + sy) / 2 + RADIUS) | LP_FLAG_FORCED));
    for (int k = 0; k < 8; k++)
        counts[k] = 0;
    counts[0] = counts[1] = (u8)nv;
    counts[2] = (u8)nf;
    counts[7] = (u8)(2 * nv + 2 * nf);
    u32 *verts = w + 7, *colours = verts + nv, *faces = colours + nv;
    for (int b = 0; b <= nz; b++)
        for (int a = 0; a <= nx; a++) {
            const int x = x0 + (x1 - x0) * a / nx, z = outer_z(o, x, b, nz);
            verts[b * (nx + 1) + a] =
                (u32)(L10_SCALE * (z - zlo) / 16) << 21 | (u32)(L10_SCALE * (x1 - x) / 16) << 10;
            colours[b * (nx + 1) + a] = outer_colour(x, z);
        }
    /* each cell a G4 of corners (a, b), (a + 1, b), (a, b + 1), (a + 1, b + 1), split along
       the floor's diagonal as the square's are */
    for (int b = 0; b < nz; b++)
        for (int a = 0; a < nx; a++) {
            const u32 v0 = (u32)(b * (nx + 1) + a), v1 = v0 + 1, v2 = v0 + (u32)nx + 1, v3 = v2 + 1;
            const u32 idx = v0 << 26 | v1 << 20 | v2 << 14 | v3 << 8;
            u32 *f = faces + 2 * (b * nx + a);
            f[0] = idx | 0x80u | LP_CLASS;
            f[1] = idx;
        }
    return faces + 2 * nf;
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
            u8 *counts = (u8 *)(w + 4);
            table[cj * CELLS + ci] = (u32)w;
            sector_header(w, ox, oy, CELL16, CELL16, (u16)(RADIUS | (hp ? 0 : LP_FLAG_FORCED)));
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
    for (int n = 0; n < L10_FLOOR_OUTER; n++) {
        const Outer o = outer_of(n);
        table[SQUARE + n] = (u32)w;
        w = outer_sector(w, &o);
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

/* Whether the floor's point at level (x, z) lies where the hook can project it. */
static int point_safe(int x, int z)
{
    s32 v[3];
    view_of(L10_ORIGIN_X + L10_SCALE * z, L10_ORIGIN_Y - L10_SCALE * x, 16 * GZ_FLOOR, v);
    const s32 ax = v[0] < 0 ? -v[0] : v[0], ay = v[1] < 0 ? -v[1] : v[1];
    return v[2] >= NEAR_Z && (ax + 8) * 256 < 600 * v[2] && (ay + 8) * 256 < 440 * v[2];
}

static int corner_safe(int i, int j) { return point_safe(PITCH * i - HALF, PITCH * j - HALF); }

void terrain_level10_camera(int yaw, int pitch, s32 distance)
{
    MATRIX m;
    rot_matrix(yaw, pitch, 0, &m);
    /* the eye sits distance back along the view axis from the origin */
    s32 c[3];
    for (int k = 0; k < 3; k++)
        c[k] = -(((distance * m.m[2][k] >> 12) + 2) & ~3);
    static CameraSubject s_subject;
    camera_subject(&s_subject, L10_ORIGIN_X + c[2], L10_ORIGIN_Y - c[0], L10_ORIGIN_Z - c[1], yaw,
                   pitch);
    func_80037BD4(&s_subject);
    camera_matrices(1);
    static u8 safe[(CELLS + 1) * (CELLS + 1)];
    for (int j = 0; j <= CELLS; j++)
        for (int i = 0; i <= CELLS; i++)
            safe[j * (CELLS + 1) + i] = (u8)corner_safe(i, j);
    for (int cj = 0; cj < CELLS; cj++)
        for (int ci = 0; ci < CELLS; ci++) {
            const u8 *s = &safe[cj * (CELLS + 1) + ci];
            g_terrain_vis[cj * CELLS + ci] = s[0] && s[1] && s[CELLS + 1] && s[CELLS + 2] ? 0xFF : 0;
        }
    for (int n = 0; n < L10_FLOOR_OUTER; n++) {
        const Outer o = outer_of(n);
        const int nz = o.far ? 1 : outer_cells(o.z0, o.z1);
        int safe_all = 1;
        for (int k = 0; k < 4; k++) {
            const int x = k & 1 ? o.x1 : o.x0;
            safe_all &= point_safe(x, outer_z(&o, x, k >> 1 ? nz : 0, nz));
        }
        g_terrain_vis[SQUARE + n] = safe_all ? 0xFF : 0;
    }
}
