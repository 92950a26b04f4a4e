/* The terrain stage's records, its generator and the terrain draw (src/terrain.h). The draw
   follows the game's own rules for its low-poly geometry: the visibility bytes pick the
   sectors, the LOD threshold under the second camera matrix decides whether a sector's LP
   geometry is drawn, the faces go through the far cull, the admission and the back-face test,
   and each one is written as a G4 (a quad) or a G3 (a triangle) through the primitive cursor
   into the ordering table entry of its depth key and depth offset. Every decision on exact
   values is taken on exact integer products of the camera-relative vector in world units;
   the packets' coordinates come from the GTE. */
#include "demo/src/terrain.h"
#include "demo/src/camera.h"
#include "demo/src/terrain_anim.h"
#include "demo/src/gte.h"


TerrainState g_terrain __attribute__((section(".profile_800785A8")));
u8 g_terrain_vis[TERRAIN_VIS_BYTES] __attribute__((section(".profile_800771C8")));
TerrainListHead g_terrain_texanim __attribute__((section(".profile_80078568")));
TerrainListHead g_terrain_vanim_a __attribute__((section(".profile_80078570")));
TerrainListHead g_terrain_vanim_b __attribute__((section(".profile_80078580")));
u32 g_terrain_hp_list[TERRAIN_HP_LIST] __attribute__((section(".profile_800718F4")));
u32 g_terrain_uv_table[TERRAIN_UV_WORDS] __attribute__((section(".profile_8006D058")));
u32 g_terrain_queue_b[TERRAIN_QUEUE_B_WORDS] __attribute__((section(".profile_80071AF4")));
u32 g_terrain_queue_a[TERRAIN_QUEUE_A_WORDS] __attribute__((section(".profile_80071CF4")));
u32 g_terrain_packets;
u32 g_terrain_near;

#define SECTOR_COUNT (TERRAIN_GRID * TERRAIN_GRID)
#define SECTOR_VERTS (TERRAIN_SIDE_VERTS * TERRAIN_SIDE_VERTS)
#define SECTOR_FACES (TERRAIN_CELLS * TERRAIN_CELLS)
#define LP_WORDS (2 * SECTOR_VERTS + 4 * SECTOR_FACES)   /* at most: every cell two faces */
#define HP_SIDE TERRAIN_CELLS                /* HP quads a sector side */
#define HP_VERTS ((HP_SIDE + 1) * (HP_SIDE + 1))
#define HP_FACES (HP_SIDE * HP_SIDE)
#define TILE_PAGE_X 640      /* the LQ tiles' 4-bit page: VRAM 640,256, tiles side by side */
#define TILE_PAGE_Y 256
#define TILE_CLUT_Y 448      /* a tile's 16 CLUT rows at x 640 from y 448 + 16 x tile */
#define FOG_ROWS 16          /* row n: the tile's colours darkened by n / 32 */
#define TILE_SIZE 32
#define HQ_PAGE_X 768        /* the HQ tiles' 8-bit page: VRAM 768,256, 64 x 64 tiles side by side */
#define HQ_PAGE_Y 256
#define HQ_CLUT_X 320        /* a tile's 256-entry CLUT row at 320, 496 + tile */
#define HQ_CLUT_Y 496
#define HQ_SIZE 64
#define HQ_QUADRANTS 8       /* byte offset of the quadrant records in an HQ tile */
#define UV_MIRROR_U 8        /* pattern offsets: the quadrant mirrored left to right, */
#define UV_MIRROR_V 16       /* top to bottom */
#define FAR_COLOUR 0x604030u                   /* colour array B: the sky's colour */
#define HP_DEPTH_SCALE 4
#define HEADER_BYTES 28
#define LP_DEPTH_BASE 64     /* LP depth offset: face kind x 8 + 64 */
#define LP_DEPTH_SCALE 8
#define OT_SHIFT 5           /* depth key (world units) + 128 x offset, to an OT entry */
#define MARGIN 256           /* visible sectors keep this far in front, in world/16 units */

static u32 *sector_table(void) { return (u32 *)TERRAIN_FILE; }
static u32 *lq_table(void) { return (u32 *)TERRAIN_LQ_TABLE; }

/* The LQ tiles in VRAM: 4-bit texels in 16 x 16 blocks of two shades one 5-bit step apart in
   red, each tile its own CLUT (its own tint), so a tile or corner that is misplaced shows
   without the texture's detail swamping the comparison of the pictures: the ground's colours
   scale red below one step, so a block edge a texel apart between two renderers stays within
   a step. */
static void tiles_upload(void)
{
    static u16 texels[TILE_SIZE / 4 * TILE_SIZE * TERRAIN_TILES];
    static u16 clut[16];
    const int row = TILE_SIZE / 4 * TERRAIN_TILES;
    for (int y = 0; y < TILE_SIZE; y++)
        for (int x = 0; x < TILE_SIZE * TERRAIN_TILES; x += 4) {
            u16 t = 0;
            for (int k = 0; k < 4; k++) {
                const int u = (x + k) % TILE_SIZE;
                t |= (u16)(((u / 16 + y / 16) & 1) << (4 * k));
            }
            texels[y * row + x / 4] = t;
        }
    RECT r = {TILE_PAGE_X, TILE_PAGE_Y, (s16)row, TILE_SIZE};
    LoadImage(&r, (u32 *)texels);
    for (int t = 0; t < TERRAIN_TILES; t++)
        for (int n = 0; n < FOG_ROWS; n++) {
            for (int i = 0; i < 16; i++) {
                const int g = 16, r = 15 + (i & 1) + t, b = 15, k = 32 - n;
                clut[i] = (u16)(r * k / 32 | (g * k / 32) << 5 | (b * k / 32) << 10);
            }
            RECT c = {TILE_PAGE_X, (s16)(TILE_CLUT_Y + FOG_ROWS * t + n), 16, 1};
            LoadImage(&c, (u32 *)clut);
        }
    DrawSync(0);
}

/* Tile t's far and near records, alike: the tile's texels from U 32t, V 0 of the page. */
static void lq_records(void)
{
    u32 *w = lq_table();
    const u32 tpage = TILE_PAGE_X / 64 | (TILE_PAGE_Y / 256) << 4;   /* 4-bit, blend mode 0 */
    for (int t = 0; t < TERRAIN_TILES; t++) {
        const u32 u0 = (u32)(TILE_SIZE * t);
        const u32 clut = TILE_PAGE_X / 16 | (u32)(TILE_CLUT_Y + FOG_ROWS * t) << 6;
        for (int k = 0; k < 2; k++) {
            w[4 * t + 2 * k] = u0 | clut << 16;
            w[4 * t + 2 * k + 1] = (u0 + TILE_SIZE - 1) | tpage << 16;
        }
    }
}

/* The HQ tiles: 8-bit texels in 16 x 16 blocks of two shades a step apart in green, the
   four quadrants of a tile each a shade of their own (a step in red between the halves, in
   blue between the columns), so a quadrant drawn in the wrong place shows while no edge
   between renderers' pixels is more than a step apart; each tile its own CLUT. */
static void hq_tiles_upload(void)
{
    static u16 texels[HQ_SIZE / 2 * HQ_SIZE * TERRAIN_TILES / 4];
    static u16 clut[256];
    const int row = HQ_SIZE / 2 * TERRAIN_TILES;
    for (int part = 0; part < 4; part++) {
        for (int y = 0; y < HQ_SIZE / 4; y++)
            for (int x = 0; x < HQ_SIZE * TERRAIN_TILES; x += 2) {
                const int ty = part * HQ_SIZE / 4 + y, u = x % HQ_SIZE;
                u16 t = 0;
                for (int k = 0; k < 2; k++) {
                    const int uk = (u + k) % HQ_SIZE;
                    const int q = uk / 32 + ty / 32 * 2;
                    t |= (u16)((((uk / 16 + ty / 16) & 1) | q << 1) << (8 * k));
                }
                texels[y * row + x / 2] = t;
            }
        RECT r = {HQ_PAGE_X, (s16)(HQ_PAGE_Y + part * HQ_SIZE / 4), (s16)row, HQ_SIZE / 4};
        LoadImage(&r, (u32 *)texels);
    }
    for (int t = 0; t < TERRAIN_TILES; t++) {
        for (int i = 0; i < 256; i++) {
            const int q = i >> 1 & 3;
            const int r = 14 + t + (q >> 1), g = 16 + (i & 1), b = 13 + (q & 1);
            clut[i] = (u16)(r | g << 5 | b << 10);
        }
        RECT c = {HQ_CLUT_X, (s16)(HQ_CLUT_Y + t), 256, 1};
        LoadImage(&c, (u32 *)clut);
    }
    DrawSync(0);
}

/* Tile t's HQ record (the whole tile) and its four quadrant records; quadrants whose
   (t + q) % 3 is 1 or 2 are mirrored through the UV pattern table. */
static void hq_records(void)
{
    u32 *w = (u32 *)TERRAIN_HQ_TABLE;
    const u32 tpage = HQ_PAGE_X / 64 | (HQ_PAGE_Y / 256) << 4 | 1u << 7;   /* 8-bit */
    static const u32 k_pattern[3] = {0, UV_MIRROR_U, UV_MIRROR_V};
    memset(w, 0, TERRAIN_HQ_STRIDE * TERRAIN_TILES);
    for (int t = 0; t < TERRAIN_TILES; t++) {
        u32 *tile = w + TERRAIN_HQ_STRIDE / 4 * t;
        const u32 u0 = (u32)(HQ_SIZE * t);
        const u32 clut = HQ_CLUT_X / 16 | (u32)(HQ_CLUT_Y + t) << 6;
        tile[0] = u0 | clut << 16;
        tile[1] = (u0 + HQ_SIZE - 1) | tpage << 16;
        for (int q = 0; q < 4; q++) {
            const u32 u = u0 + 32 * (u32)(q & 1), v = 32 * (u32)(q / 2);
            u32 *rec = tile + HQ_QUADRANTS / 4 + 2 * q;
            rec[0] = u | v << 8 | clut << 16;
            rec[1] = (u + 31) | v << 8 | tpage << 16 | k_pattern[(t + q) % 3] << 25;
        }
    }
    /* mirrored left to right: (U0 + 31, V0), (U0, V0), (U0 + 31, V0 + 31), (U0, V0 + 31);
       top to bottom: (U0, V0 + 31), (U0 + 31, V0 + 31), (U0, V0), (U0 + 31, V0) */
    memset(g_terrain_uv_table, 0, sizeof g_terrain_uv_table);
    g_terrain_uv_table[UV_MIRROR_U / 4] = 0xFFE1001Fu;
    g_terrain_uv_table[UV_MIRROR_U / 4 + 1] = 0x1F001F1Fu;
    g_terrain_uv_table[UV_MIRROR_V / 4] = 0x1F001F00u;
    g_terrain_uv_table[UV_MIRROR_V / 4 + 1] = 0x001F0000u;
}

/* Heights of the ground at a point (world/16 units), a slow swell over the grid. */
static int ground_height(int x, int y)
{
    return 160 + (isin(x * 5 / 128) * 48 >> 12) + (icos((y * 7 + x * 2) / 128) * 40 >> 12);
}

/* The ground's colour at a point: by position, so LP and HP agree, changing along X (away
   from the camera) only every 256 units, so far rows that close up on the screen share it. */
static u32 ground_colour(int x, int y)
{
    const int gx = x >> 8, gy = y / TERRAIN_CELL;
    const u32 r = (u32)(40 + (gx * 13 & 63));
    const u32 g = (u32)(100 + (gy * 5 & 63));
    const u32 b = (u32)(40 + ((gy * 7 + gx * 3) & 63));
    return r | g << 8 | b << 16;
}

void terrain_generate(void)
{
    u32 *table = sector_table();
    u32 *w = table + SECTOR_COUNT;
    for (int sy = 0; sy < TERRAIN_GRID; sy++)
        for (int sx = 0; sx < TERRAIN_GRID; sx++) {
            const int index = sy * TERRAIN_GRID + sx;
            const int ox = sx * TERRAIN_SPAN + 64, oy = sy * TERRAIN_SPAN + 64, oz = 0;
            const int cz = 160;
            u16 *h = (u16 *)w;
            table[index] = (u32)w;
            h[0] = (u16)(oy + TERRAIN_SPAN / 2);  /* centre Y */
            h[1] = (u16)(ox + TERRAIN_SPAN / 2);  /* centre X */
            h[2] = TERRAIN_RADIUS;
            h[3] = (u16)cz;
            h[4] = (u16)oy;
            h[5] = (u16)ox;
            h[6] = 0;
            h[7] = (u16)oz;
            u8 *counts = (u8 *)(w + 4);
            counts[0] = SECTOR_VERTS;
            counts[1] = SECTOR_VERTS;
            counts[3] = 0;
            counts[4] = HP_VERTS;
            counts[5] = HP_VERTS;
            w[6] = 0;
            u32 *verts = w + 7, *colours = verts + SECTOR_VERTS, *faces = colours + SECTOR_VERTS;
            for (int j = 0; j < TERRAIN_SIDE_VERTS; j++)
                for (int i = 0; i < TERRAIN_SIDE_VERTS; i++) {
                    const int px = ox + i * TERRAIN_CELL, py = oy + j * TERRAIN_CELL;
                    const int z = ground_height(px, py);
                    const u32 x = (u32)(i * TERRAIN_CELL), y = (u32)(j * TERRAIN_CELL);
                    verts[j * TERRAIN_SIDE_VERTS + i] = x << 21 | y << 10 | (u32)z;
                    colours[j * TERRAIN_SIDE_VERTS + i] = ground_colour(px, py);
                }
            /* Corners far left, far right, near left, near right as seen along +X: the
               screen's x falls with Y, so the far row is i + 1 and the left column j + 1.
               Every fifth cell is two triangle faces (index 2 repeated as index 3). */
            int nf = 0;
            for (int j = 0; j < TERRAIN_CELLS; j++)
                for (int i = 0; i < TERRAIN_CELLS; i++) {
                    const u32 v0 = (u32)((j + 1) * TERRAIN_SIDE_VERTS + i + 1);
                    const u32 v1 = (u32)(j * TERRAIN_SIDE_VERTS + i + 1);
                    const u32 v2 = (u32)((j + 1) * TERRAIN_SIDE_VERTS + i);
                    const u32 v3 = (u32)(j * TERRAIN_SIDE_VERTS + i);
                    const u32 a = v0 << 26 | v1 << 20 | v2 << 14;
                    u32 *f = faces + 2 * nf;
                    if ((i + j * 3 + index) % 5 == 0) {
                        f[0] = f[1] = a | v2 << 8;
                        f[2] = f[3] = v1 << 26 | v3 << 20 | v2 << 14 | v2 << 8;
                        nf += 2;
                    } else {
                        f[0] = f[1] = a | v3 << 8;
                        nf++;
                    }
                }
            counts[2] = (u8)nf;
            counts[7] = (u8)(2 * SECTOR_VERTS + 2 * nf);
            /* HP: the same grid, corners in turn (far left, far right, near right, near
               left), colour A the ground's, colour B the far colour, untextured. Every
               other sector of the first three columns (sx <= 2) is textured: every cell
               names an LQ tile, and the cells of every fourth run are two triangle faces,
               with UV rotations 0..3 by run. The hp and band views see them in their near
               rows, where a cell is several pixels high (farther off, rows close up to a
               pixel or two and a corner is as near to a neighbour's corner as to its own),
               and the band view draws no LP geometry over them. Every other sector only:
               the textured ground's pictures agree less closely across renderers. */
            const int hs = TERRAIN_CELL, hv = HP_SIDE + 1;
            const int textured = sx <= 2 && (sx + sy) % 2 == 0;
            u32 *hverts = faces + 2 * nf, *near = hverts + HP_VERTS;
            u32 *far = near + HP_VERTS, *hfaces = far + HP_VERTS;
            for (int j = 0; j < hv; j++)
                for (int i = 0; i < hv; i++) {
                    const int z = ground_height(ox + i * hs, oy + j * hs);
                    hverts[j * hv + i] = (u32)(i * hs) << 21 | (u32)(j * hs) << 10 | (u32)z;
                    near[j * hv + i] = ground_colour(ox + i * hs, oy + j * hs);
                    far[j * hv + i] = FAR_COLOUR;
                }
            int nhf = 0;
            for (int j = 0; j < HP_SIDE; j++)
                for (int i = 0; i < HP_SIDE; i++) {
                    const u32 v0 = (u32)((j + 1) * hv + i + 1), v1 = (u32)(j * hv + i + 1);
                    const u32 v2 = (u32)(j * hv + i), v3 = (u32)((j + 1) * hv + i);
                    const int run = (ox + i * hs) >> 8, row = (oy + j * hs) / hs;
                    const u32 tile = (u32)((run + 2 * row) % TERRAIN_TILES);
                    const u32 rotation = (u32)(run + row) / 4 % 4;
                    u32 *f = hfaces + 4 * nhf;
                    if (textured && (run + row) % 4 == 0) {
                        f[0] = f[1] = v0 << 24 | v1 << 16 | v2 << 8 | v2;
                        f[4] = f[5] = v0 << 24 | v2 << 16 | v3 << 8 | v3;
                        f[2] = tile | rotation << 8;
                        f[6] = tile | (rotation ^ 2) << 8;
                        f[3] = f[7] = 0;
                        nhf += 2;
                    } else {
                        f[0] = f[1] = v0 << 24 | v1 << 16 | v2 << 8 | v3;
                        f[2] = textured ? tile : 0xFF;
                        f[3] = textured ? 0 : 0x80;   /* no HQ texture for plain ground */
                        nhf++;
                    }
                }
            counts[6] = (u8)nhf;
            w = hfaces + 4 * nhf;
        }
    memset(g_terrain_vis, 0, sizeof g_terrain_vis);
    g_terrain.sectors = (u32)table;
    g_terrain.count = SECTOR_COUNT;
    g_terrain.occl_groups = 0;
    g_terrain.occl_count = 0;
    lq_records();
    tiles_upload();
    g_terrain.lq_table = (u32)lq_table();
    g_terrain.tile_count = TERRAIN_TILES;
    hq_records();
    hq_tiles_upload();
    g_terrain.hq_table = TERRAIN_HQ_TABLE;
    g_terrain.lod_word = TERRAIN_LOD_WORD;
    g_terrain.cull_word = TERRAIN_CULL_WORD;
    terrain_anim_generate();
}

void terrain_begin_frame(u32 frame)
{
    g_prim_cursor = (u8 *)(TERRAIN_PRIMS + (frame & 1) * (TERRAIN_PRIM_BYTES + TERRAIN_PRIM_SPILL));
    g_prim_end = g_prim_cursor + TERRAIN_PRIM_BYTES;
}

void terrain_clear(void)
{
    memset(&g_terrain, 0, sizeof g_terrain);
    memset(g_terrain_vis, 0, sizeof g_terrain_vis);
    memset(&g_terrain_texanim, 0, sizeof g_terrain_texanim);
    memset(&g_terrain_vanim_a, 0, sizeof g_terrain_vanim_a);
    memset(&g_terrain_vanim_b, 0, sizeof g_terrain_vanim_b);
    memset(g_terrain_hp_list, 0, sizeof g_terrain_hp_list);
    memset(g_terrain_uv_table, 0, sizeof g_terrain_uv_table);
    memset(g_terrain_queue_b, 0, sizeof g_terrain_queue_b);
    memset(g_terrain_queue_a, 0, sizeof g_terrain_queue_a);
}

static s64 mul(s32 a, s32 b) { return (s64)a * (s64)b; }

/* A row of a camera matrix times a camera-relative vector in world units: 4096 x 16 x the
   view coordinate in world/16 units, exactly. */
static s64 row_dot(const SkyMatrix *m, int row, const s32 d[3])
{
    return mul(m->m[row][0], d[0]) + mul(m->m[row][1], d[1]) + mul(m->m[row][2], d[2]);
}

/* The camera-relative vector of a point in world/16 units, in world units. */
static void relative(s32 x, s32 y, s32 z, s32 d[3])
{
    d[0] = g_Camera.pos[1] - 16 * y;
    d[1] = g_Camera.pos[2] - 16 * z;
    d[2] = 16 * x - g_Camera.pos[0];
}

static s32 half(const u16 *h, int i) { return (s32)h[i]; }

/* The game's visibility: a sector is visible when all of it lies MARGIN in front of the
   camera under the first matrix and inside four times the screen's half width and height,
   so no face it draws needs clipping. */
static int sector_visible(const u16 *h)
{
    s32 d[3];
    relative(half(h, 1), half(h, 0), half(h, 3), d);
    const s64 r = mul((s32)(h[2] & 0x1FFF), 65536);
    const s64 vx = row_dot(&g_Camera.a, 0, d), vy = row_dot(&g_Camera.a, 1, d);
    const s64 vz = row_dot(&g_Camera.a, 2, d);
    const s64 near = vz - r - mul(MARGIN, 65536);
    if (near <= 0)
        return 0;
    /* screen x = vx * 256 / vz: keep (|vx| + r) * 256 below 640 * (vz - r), likewise y */
    const s32 rr = (s32)(h[2] & 0x1FFF);
    const s32 zs = (s32)(vz >> 16) - rr;
    const s32 xs = (s32)((vx < 0 ? -vx : vx) >> 16) + 1, ys = (s32)((vy < 0 ? -vy : vy) >> 16) + 1;
    return (xs + rr) * 256 < zs * 640 && (ys + rr) * 256 < zs * 480;
}

/* The matrices from the camera block (the yaw alone in the second), then the visibility bytes. */
static void view_from_block(void)
{
    camera_matrices(0);
    const u32 *table = (const u32 *)g_terrain.sectors;
    for (u32 i = 0; i < g_terrain.count && i < TERRAIN_VIS_BYTES; i++)
        g_terrain_vis[i] = table[i] && sector_visible((const u16 *)table[i]) ? 0xFF : 0;
}

void terrain_set_camera(s32 x, s32 y, s32 z, int yaw, int pitch)
{
    CameraSubject s;
    camera_subject(&s, x, y, z, yaw, pitch);
    for (int i = 0; i < 3; i++)
        g_Camera.pos[i] = s.pos[i];
    g_Camera.pitch = s.pitch;
    g_Camera.yaw = s.yaw;
    view_from_block();
}

void terrain_follow_camera(s32 x, s32 y, s32 z, int yaw, int pitch)
{
    static CameraSubject s_subject;
    camera_subject(&s_subject, x, y, z, yaw, pitch);
    func_80037BD4(&s_subject);
    view_from_block();
}

/* One sector's projected vertices: screen words from the GTE, depths as 65536 x the view
   depth in world/16 units. */
static u32 s_xy[256];
static s64 s_z[256];

static s32 vertex_field(u32 v, int shift, u32 mask) { return (s32)(v >> shift & mask); }

static void project(const u16 *h, const u32 *verts, int count)
{
    const s32 ox = half(h, 5), oy = half(h, 4), oz = half(h, 7);
    const SkyMatrix *m = &g_Camera.a;
    /* The rotation takes V = (16 x, 16 y, 16 z): (x, y, z) -> (-y, -z, x) folded into it. */
    MATRIX r;
    for (int i = 0; i < 3; i++) {
        r.m[i][0] = m->m[i][2];
        r.m[i][1] = (s16)-m->m[i][0];
        r.m[i][2] = (s16)-m->m[i][1];
    }
    gte_set_rot(&r);
    s32 d[3];
    relative(ox, oy, oz, d);
    gte_ctc2((u32)(s32)(row_dot(m, 0, d) >> 12), 5);
    gte_ctc2((u32)(s32)(row_dot(m, 1, d) >> 12), 6);
    gte_ctc2((u32)(s32)(row_dot(m, 2, d) >> 12), 7);
    for (int k = 0; k < count; k += 3) {
        SVECTOR v[3];
        for (int j = 0; j < 3; j++) {
            const u32 w = verts[k + j < count ? k + j : count - 1];
            v[j].vx = (s16)(16 * vertex_field(w, 21, 0x7FF));
            v[j].vy = (s16)(16 * vertex_field(w, 10, 0x7FF));
            v[j].vz = (s16)(16 * vertex_field(w, 0, 0x3FF));
        }
        gte_ldv3(&v[0], &v[1], &v[2]);
        gte_cmd(GTE_RTPT);
        const u32 xy0 = gte_mfc2(12), xy1 = gte_mfc2(13), xy2 = gte_mfc2(14);
        const u32 xy[3] = {xy0, xy1, xy2};
        for (int j = 0; j < 3 && k + j < count; j++)
            s_xy[k + j] = xy[j];
    }
    for (int k = 0; k < count; k++) {
        const u32 w = verts[k];
        relative(ox + vertex_field(w, 21, 0x7FF), oy + vertex_field(w, 10, 0x7FF),
                 oz + vertex_field(w, 0, 0x3FF), d);
        s_z[k] = row_dot(m, 2, d);
    }
}

static s32 sx(u32 xy) { return (s32)(s16)(xy & 0xFFFF); }
static s32 sy(u32 xy) { return (s32)(s16)(xy >> 16); }

/* The LP faces of one sector (the sector's vertices projected). */
static void draw_lp(const u32 *colours, const u32 *faces, int nv, int nf)
{
    const s32 base = g_terrain.lod_word >> 2;   /* the fog reference base */
    const s32 cull = g_terrain.cull_word >> 7;
    for (int f = 0; f < nf; f++) {
        const u32 w0 = faces[2 * f], w1 = faces[2 * f + 1];
        const int i0 = (int)(w0 >> 26), i1 = (int)(w0 >> 20 & 63), i2 = (int)(w0 >> 14 & 63);
        const int i3 = (int)(w0 >> 8 & 63);
        const int quad = i2 != i3;
        if ((i0 > i1 ? i0 : i1) >= nv || (i2 > i3 ? i2 : i3) >= nv)
            continue;
        const s32 cls = (s32)(w0 & 31), kind = (s32)(w1 >> 3 & 31);
        const s64 sum = s_z[i0] + s_z[i1] + s_z[i2] + s_z[i3];
        /* far cull: sum / 32 >= cull, sums in 65536ths */
        if (cull && sum >= mul(cull, 32 * 65536))
            continue;
        /* admission: x = sum / 32 + 8 class - A */
        const s32 a = (base >> 5) - 32;
        if (sum < mul(a - 8 * cls, 32 * 65536)) {
            if (sum <= mul(a - 8 * cls - 32, 32 * 65536))
                continue;
            const s64 need = mul(8 * (a - 8 * cls), 65536);
            if (s_z[i0] < need && s_z[i1] < need && s_z[i2] < need && (!quad || s_z[i3] < need))
                continue;
        }
        const u32 p0 = s_xy[i0], p1 = s_xy[i1], p2 = s_xy[i2], p3 = s_xy[i3];
        const s32 n = (sx(p1) - sx(p0)) * (sy(p2) - sy(p0)) - (sx(p2) - sx(p0)) * (sy(p1) - sy(p0));
        int front1 = (w0 >> 7 & 1) != 0;
        if (quad && !front1)
            front1 = (sx(p1) - sx(p3)) * (sy(p2) - sy(p3)) - (sy(p1) - sy(p3)) * (sx(p2) - sx(p3)) < 0;
        if (n <= 0 && !front1)
            continue;
        const u32 c0 = colours[w1 >> 26] & 0xFFFFFF, c1 = colours[w1 >> 20 & 63] & 0xFFFFFF;
        const u32 c2 = colours[w1 >> 14 & 63] & 0xFFFFFF, c3 = colours[w1 >> 8 & 63] & 0xFFFFFF;
        const u32 semi = (w1 & 4) ? 0x02000000u : 0;
        /* OT entry: depth key (4 x the sum of the depths in world/16 units) + 128 x offset */
        const s32 key = (s32)(sum >> 14) + 128 * (kind * LP_DEPTH_SCALE + LP_DEPTH_BASE);
        int entry = key >> OT_SHIFT;
        entry = entry < 0 ? 0 : entry >= OT_ENTRIES ? OT_ENTRIES - 1 : entry;
        const int words = quad ? 8 : 6;
        u32 *p = gfx_alloc((unsigned)(words + 1) * 4);
        if (!p)
            return;
        p[1] = (quad ? 0x38000000u : 0x30000000u) | semi | c0;
        p[2] = p0;
        p[3] = c1;
        p[4] = p1;
        p[5] = c2;
        p[6] = p2;
        if (quad) {
            p[7] = c3;
            p[8] = p3;
        }
        gfx_link(entry, p, words);
        g_terrain_packets++;
    }
}

/* The near colour moved towards the far colour as the console's depth cue does it: the far
   colour in FC, the factor 4096 - p in IR0, p = the fog reference - 4 x the depth. */
static u32 depth_cue(u32 near, u32 far, s32 ref, s64 z)
{
    const s32 p = ref - (s32)(z >> 14);
    if (p > 4095)
        return near & 0xFFFFFF;
    if (p <= 0)
        return far & 0xFFFFFF;
    gte_ctc2((far & 0xFF) << 4, 21);
    gte_ctc2((far >> 8 & 0xFF) << 4, 22);
    gte_ctc2((far >> 16 & 0xFF) << 4, 23);
    gte_mtc2(4096 - p, 8);
    gte_ldrgb(near & 0xFFFFFF);
    gte_cmd(GTE_DPCS);
    return gte_mfc2(22) & 0xFFFFFF;
}

/* The corner slots of a triangle face's vertices by its UV rotation. */
static const u8 k_rotation[4][3] = {{0, 1, 2}, {1, 3, 0}, {3, 2, 1}, {2, 0, 3}};

void terrain_face_uv(const u32 rec[2], int rotation, u32 uv[4])
{
    const u32 ua = rec[0] & 0xFF, va = rec[0] >> 8 & 0xFF, ub = rec[1] & 0xFF, vb = rec[1] >> 8 & 0xFF;
    const u32 corner[4] = {ua | va << 8, ub | vb << 8, ua | ((va + 31) & 0xFF) << 8,
                           ((ua + 31) & 0xFF) | ((va + 31) & 0xFF) << 8};
    static const u8 k_strip[4] = {0, 1, 3, 2};
    for (int k = 0; k < 4; k++)
        uv[k] = rotation < 0 ? corner[k_strip[k]] : k < 3 ? corner[k_rotation[rotation & 3][k]] : 0;
}

/* An HP face with an LQ tile as a GT4 (written in the strip order 0, 1, 3, 2) or a GT3, its
   CLUT fog rows further down (the CLUT word + 64 x fog). The tile's far and near records are
   alike in this stage, so the far one serves. Returns 0 when the primitive buffer is full. */
static int draw_textured(const u32 c[4], const u32 xy[4], u32 tile, int rotation, int fog,
                         int entry)
{
    const u32 *rec = (const u32 *)(g_terrain.lq_table + 16 * tile);
    u32 uv[4];
    terrain_face_uv(rec, rotation, uv);
    const u32 extra[3] = {(rec[0] & 0xFFFF0000u) + ((u32)fog << 22), rec[1] & 0xFFFF0000u, 0};
    static const u8 k_strip[4] = {0, 1, 3, 2};
    const int n = rotation < 0 ? 4 : 3;
    const int words = 3 * n;
    u32 *p = gfx_alloc((unsigned)(words + 1) * 4);
    if (!p)
        return 0;
    for (int k = 0; k < n; k++) {
        const int v = rotation < 0 ? k_strip[k] : k;
        p[1 + 3 * k] = c[v] | (k ? 0 : (n == 4 ? 0x3C000000u : 0x34000000u));
        p[2 + 3 * k] = xy[v];
        p[3 + 3 * k] = uv[k] | (k < 3 ? extra[k] : 0);
    }
    gfx_link(entry, p, words);
    g_terrain_packets++;
    return 1;
}

/* Four times a depth (65536ths of world/16 units) truncated towards zero. */
static s32 depth_x4(s64 z) { return z < 0 ? -(s32)(-z >> 14) : (s32)(z >> 14); }

int terrain_fog_level(s64 z0, s64 z1, s64 z2, s64 z3, s32 ref)
{
    const s32 sum = depth_x4(z0) + depth_x4(z1) + depth_x4(z2) + depth_x4(z3);
    const s32 level = (sum >> 7) * 32 - ref + 4096;
    return level < 256 ? 0 : level >= 4096 ? 15 : level >> 8;
}

void terrain_record_corners(const u32 rec[2], u32 corner[4])
{
    const u32 offset = rec[1] >> 25 & 0x7F;
    if (!offset) {
        terrain_face_uv(rec, -1, corner);
        const u32 third = corner[3];
        corner[3] = corner[2];   /* back from the strip order */
        corner[2] = third;
        return;
    }
    const u32 *e = (const u32 *)((const u8 *)g_terrain_uv_table + offset);
    corner[0] = (rec[0] + e[0]) & 0xFFFF;
    corner[1] = (rec[1] + (e[0] >> 16)) & 0xFFFF;
    corner[2] = (rec[0] + e[1]) & 0xFFFF;
    corner[3] = (rec[0] + (e[1] >> 16)) & 0xFFFF;
}

int terrain_hq_face(const s64 z[4], u32 w3)
{
    s64 sum = 0, least = 0;
    for (int k = 0; k < 4; k++) {
        const s64 d = z[k] > 0 ? z[k] : 0;
        sum += d;
        least = k == 0 || d < least ? d : least;
    }
    if (sum <= 0 || (w3 & 0x80) || 4 * sum >= mul(8192, 65536))
        return 0;
    return 4 * least < mul(320, 65536) || !(w3 & 0x40);
}

/* The queue regions being filled: region B, then region A; the open group's header. */
static u32 *s_queue;
static int s_queue_words, s_queue_used, s_queue_header;

static void queue_begin(void)
{
    s_queue = g_terrain_queue_b;
    s_queue_words = TERRAIN_QUEUE_B_WORDS;
    s_queue_used = 0;
    s_queue_header = -1;
    g_terrain_queue_b[0] = 0;
    g_terrain_queue_a[0] = 0;
}

/* Appends a face's address as a cell (a new group at each sector); 0 when both are full. */
static int queue_cell(u32 face)
{
    if (s_queue_used + (s_queue_header < 0 ? 2 : 1) >= s_queue_words) {
        if (s_queue != g_terrain_queue_b)
            return 0;
        s_queue[s_queue_used] = 0;
        s_queue = g_terrain_queue_a;
        s_queue_words = TERRAIN_QUEUE_A_WORDS;
        s_queue_used = 0;
        s_queue_header = -1;
    }
    if (s_queue_header < 0) {
        s_queue_header = s_queue_used;
        s_queue[s_queue_used++] = 0;
    }
    s_queue[s_queue_used++] = face;
    s_queue[s_queue_header]++;
    s_queue[s_queue_used] = 0;
    return 1;
}

static u32 average(u32 a, u32 b)
{
    u32 c = 0;
    for (int k = 0; k < 24; k += 8)
        c |= (((a >> k & 0xFF) + (b >> k & 0xFF)) >> 1) << k;
    return c;
}

/* A near HP quad as a 2 x 2 grid of GT4 packets, sub-quad k with quadrant record k of its
   HQ tile, unfogged colour A at the corners and averages between them; the grid's points
   are the exact midpoints of the corners' offsets, projected by the GTE (whose rotation and
   translation are the sector's). The caller has made room for the four packets. */
#define NEAR_PACKET_BYTES (13 * 4)
static void draw_near_hq(const u32 *hverts, const u32 *near, const u32 *w, int entry)
{
    const int idx[4] = {(int)(w[0] >> 24), (int)(w[0] >> 16 & 255), (int)(w[0] >> 8 & 255),
                        (int)(w[0] & 255)};
    s32 a[4][3];
    u32 col[4];
    for (int k = 0; k < 4; k++) {
        const u32 v = hverts[idx[k]];
        a[k][0] = vertex_field(v, 21, 0x7FF);
        a[k][1] = vertex_field(v, 10, 0x7FF);
        a[k][2] = vertex_field(v, 0, 0x3FF);
        col[k] = near[w[1] >> (24 - 8 * k) & 255] & 0xFFFFFF;
    }
    /* e01, e32, e03, e12 and the centre, 16 x their offsets */
    static const u8 k_pairs[4][2] = {{0, 1}, {3, 2}, {0, 3}, {1, 2}};
    SVECTOR m[6];
    for (int e = 0; e < 4; e++) {
        m[e].vx = (s16)(8 * (a[k_pairs[e][0]][0] + a[k_pairs[e][1]][0]));
        m[e].vy = (s16)(8 * (a[k_pairs[e][0]][1] + a[k_pairs[e][1]][1]));
        m[e].vz = (s16)(8 * (a[k_pairs[e][0]][2] + a[k_pairs[e][1]][2]));
    }
    m[4].vx = (s16)(4 * (a[0][0] + a[1][0] + a[2][0] + a[3][0]));
    m[4].vy = (s16)(4 * (a[0][1] + a[1][1] + a[2][1] + a[3][1]));
    m[4].vz = (s16)(4 * (a[0][2] + a[1][2] + a[2][2] + a[3][2]));
    m[5] = m[4];
    u32 xy[6];
    for (int k = 0; k < 6; k += 3) {
        gte_ldv3(&m[k], &m[k + 1], &m[k + 2]);
        gte_cmd(GTE_RTPT);
        xy[k] = gte_mfc2(12);
        xy[k + 1] = gte_mfc2(13);
        xy[k + 2] = gte_mfc2(14);
    }
    const u32 e01 = average(col[0], col[1]), e32 = average(col[3], col[2]);
    const u32 pc[9] = {s_xy[idx[0]], xy[0], s_xy[idx[1]], xy[2], xy[4], xy[3],
                       s_xy[idx[3]], xy[1], s_xy[idx[2]]};
    const u32 cc[9] = {col[0], e01, col[1], average(col[0], col[3]), average(e01, e32),
                       average(col[1], col[2]), col[3], e32, col[2]};
    /* the grid 0 1 2 / 3 4 5 / 6 7 8: sub-quads in corner order */
    static const u8 k_sub[4][4] = {{0, 1, 3, 4}, {1, 2, 4, 5}, {3, 4, 6, 7}, {4, 5, 7, 8}};
    const u32 tex = w[2] & 0xFF;
    const u32 *tile = (const u32 *)(g_terrain.hq_table + TERRAIN_HQ_STRIDE * (tex & 0x7F));
    const u32 semi = (tex & 0x80) ? 0x02000000u : 0;
    for (int k = 0; k < 4; k++) {
        const u32 *rec = tile + HQ_QUADRANTS / 4 + 2 * k;
        u32 uv[4];
        terrain_record_corners(rec, uv);
        const u32 extra[4] = {rec[0] & 0xFFFF0000u, rec[1] & 0xFFFF0000u, 0, 0};
        u32 *p = gfx_alloc(NEAR_PACKET_BYTES);
        for (int j = 0; j < 4; j++) {
            const int g = k_sub[k][j];
            p[1 + 3 * j] = cc[g] | (j ? 0 : 0x3C000000u | semi);
            p[2 + 3 * j] = pc[g];
            p[3 + 3 * j] = uv[j] | extra[j];
        }
        gfx_link(entry, p, 12);
        g_terrain_packets++;
    }
}

/* The HP faces of one sector (its HP vertices projected): colours from arrays A and B; near
   HQ quads subdivided and queued. */
static void draw_hp(const u32 *hverts, const u32 *near, const u32 *far, const u32 *faces, int nv,
                    int nf)
{
    const s32 base = g_terrain.lod_word >> 2;
    for (int f = 0; f < nf; f++) {
        const u32 *w = faces + 4 * f;
        const int i0 = (int)(w[0] >> 24), i1 = (int)(w[0] >> 16 & 255), i2 = (int)(w[0] >> 8 & 255);
        const int i3 = (int)(w[0] & 255);
        const int quad = i2 != i3;
        if ((i0 > i1 ? i0 : i1) >= nv || (i2 > i3 ? i2 : i3) >= nv)
            continue;
        const u32 w3 = w[3];
        const s32 ref = base + ((w3 & 1) ? 8192 : 0);
        const s64 sum = s_z[i0] + s_z[i1] + s_z[i2] + s_z[i3];
        /* hpdrop at fog scale 4: 4 x sum >= 4 x base */
        if (sum >= mul(base, 65536))
            continue;
        const u32 p0 = s_xy[i0], p1 = s_xy[i1], p2 = s_xy[i2], p3 = s_xy[i3];
        const u32 pa = quad ? p3 : p2;
        s32 n = (sx(p1) - sx(p0)) * (sy(pa) - sy(p0)) - (sx(pa) - sx(p0)) * (sy(p1) - sy(p0));
        const int reverse = (w3 & 2) != 0;
        if (reverse)
            n = -n;
        int front1 = 0;
        if (quad) {
            const s32 m = (sx(p1) - sx(p2)) * (sy(p3) - sy(p2)) - (sy(p1) - sy(p2)) * (sx(p3) - sx(p2));
            front1 = (w3 & 4) || (reverse ? m >= 0 : m <= 0);
        }
        const s64 z[4] = {s_z[i0], s_z[i1], s_z[i2], s_z[i3]};
        const int hq = terrain_hq_face(z, w3);
        const s32 kind = hq ? 0 : (s32)(w3 >> 3 & 7);
        const s32 key = (s32)(sum >> 14) + 128 * (kind * HP_DEPTH_SCALE);
        int entry = key >> OT_SHIFT;
        entry = entry < 0 ? 0 : entry >= OT_ENTRIES ? OT_ENTRIES - 1 : entry;
        /* every visible sector lies in front of the camera, so no face straddles the eye */
        if (quad && hq && n >= 0 && g_terrain.hq_table) {
            if ((unsigned)(g_prim_end - g_prim_cursor) < 4 * NEAR_PACKET_BYTES)
                return;
            if (queue_cell((u32)w)) {
                draw_near_hq(hverts, near, w, entry);
                g_terrain_near++;
                continue;
            }
        }
        if (n < 0 && !front1)
            continue;
        const u32 o0 = w[1] >> 24, o1 = w[1] >> 16 & 255, o2 = w[1] >> 8 & 255, o3 = w[1] & 255;
        const u32 c0 = depth_cue(near[o0], far[o0], ref, s_z[i0]);
        const u32 c1 = depth_cue(near[o1], far[o1], ref, s_z[i1]);
        const u32 c2 = depth_cue(near[o2], far[o2], ref, s_z[i2]);
        const u32 c3 = depth_cue(near[o3], far[o3], ref, s_z[i3]);
        const u32 tex = w[2] & 0xFF;
        if (tex != 0xFF && g_terrain.lq_table && (tex & 0x7F) < g_terrain.tile_count) {
            const u32 c[4] = {c0, c1, c2, c3}, xy[4] = {p0, p1, p2, p3};
            const int fog = terrain_fog_level(s_z[i0], s_z[i1], s_z[i2], s_z[i3], ref);
            if (!draw_textured(c, xy, tex & 0x7F, quad ? -1 : (int)(w[2] >> 8 & 3), fog, entry))
                return;
            continue;
        }
        const int words = quad ? 8 : 6;
        u32 *p = gfx_alloc((unsigned)(words + 1) * 4);
        if (!p)
            return;
        /* the quad's two triangles are (0, 1, 3) and (1, 3, 2): the strip 0, 1, 3, 2 */
        p[1] = (quad ? 0x38000000u : 0x30000000u) | c0;
        p[2] = p0;
        p[3] = c1;
        p[4] = p1;
        p[5] = quad ? c3 : c2;
        p[6] = quad ? p3 : p2;
        if (quad) {
            p[7] = c2;
            p[8] = p2;
        }
        gfx_link(entry, p, words);
        g_terrain_packets++;
    }
}

/* The terrain hook's body: with a terrain, every visible sector whose LP geometry the LOD
   rule draws; without one, the plumbing stage's known packet. Projects with the terrain's
   screen offset and projection distance and leaves them in the GTE. */
void terrain_function(int group)
{
    (void)group;
    g_terrain_packets = 0;
    g_terrain_near = 0;
    if (!g_terrain.count) {
        plumbing_packet(0x800258F0u);
        return;
    }
    gte_ctc2(160u << 16, 24);
    gte_ctc2(120u << 16, 25);
    gte_ctc2(256, 26);
    const u32 *table = (const u32 *)g_terrain.sectors;
    const s32 lod = g_terrain.lod_word >> 4;   /* the LOD threshold L */
    const u32 count = g_terrain.count < TERRAIN_VIS_BYTES ? g_terrain.count : TERRAIN_VIS_BYTES;
    u32 listed = 0;
    queue_begin();
    for (u32 s = 0; s < count; s++) {
        if (g_terrain_vis[s] != 0xFF || !table[s])
            continue;
        const u16 *h = (const u16 *)table[s];
        const u8 *c = (const u8 *)h + 16;
        const u32 flags = h[2] & 0xE000u;
        const s32 r = (s32)(h[2] & 0x1FFF);
        const int has_lp = !(flags & 0x2000u) && c[2] > 0;
        const int has_hp = !(flags & 0x4000u) && c[6] > 0;
        s32 d[3];
        relative(half(h, 1), half(h, 0), half(h, 3), d);
        /* HP when L > cbin - r; LP when forced or cbin + r + 256 > L */
        const s64 cbin = row_dot(&g_Camera.b, 2, d);
        const int draw_hp_faces = has_hp && cbin < mul(lod + r, 65536);
        const int draw_lp_faces = has_lp && ((flags & 0x8000u) || cbin > mul(lod - r - 256, 65536));
        const u32 *verts = (const u32 *)(h + HEADER_BYTES / 2);
        if (draw_lp_faces) {
            const u32 *colours = verts + c[0];
            const u32 *faces = colours + c[1];
            project(h, verts, c[0]);
            draw_lp(colours, faces, c[0], c[2]);
        }
        if (draw_hp_faces && listed < TERRAIN_HP_LIST - 1)
            g_terrain_hp_list[listed++] = table[s];
        if (draw_hp_faces && c[4] > 0) {
            const u32 *hverts = verts + c[7];
            const u32 *near = hverts + c[4], *far = near + c[5];
            project(h, hverts, c[4]);
            s_queue_header = -1;
            draw_hp(hverts, near, far, far + c[5], c[4], c[6]);
        }
    }
    g_terrain_hp_list[listed] = 0;
}
