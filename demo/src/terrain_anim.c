/* The terrain stage's vertex and texture animation (src/terrain_anim.h). */
#include "demo/src/terrain_anim.h"

extern TerrainListHead g_terrain_texanim;
extern TerrainListHead g_terrain_vanim_a;
extern TerrainListHead g_terrain_vanim_b;

#define SIDE TERRAIN_SIDE_VERTS
#define MAX_VERTS (SIDE * SIDE)
#define LIFT 24                 /* world/16 units at the peak */
#define LIFT_STEP 16            /* 256ths of a turn a frame: up to 9 units a frame */
#define PHASE_STEP 4
#define PHASE_MASK 0x7F
#define SWAP_FRAMES 8           /* the swap tile takes the next tile's record this often */
#define TILE_SIZE 32
#define SCROLL_U 224            /* the scroll tile's texels: U 224-255, V 0-63 of the LQ page */
#define PAGE_X 640
#define PAGE_Y 256
/* The grown LQ table: in the terrain file just before the stage's own table, after the HQ
   table's room for the two added tiles. */
#define ANIM_LQ_TABLE (TERRAIN_LQ_TABLE - 16 * TERRAIN_ANIM_TILES)

/* The game's animation records: the animated sector's index in the halfword at +4. */
typedef struct { u32 game; u16 sector, pad; } AnimRecord;
static AnimRecord s_records[TERRAIN_ANIM_SECTORS];
/* List 0 holds a zero entry, which the game skips. */
static u32 s_list_a[3];
static u32 s_list_b[1];
/* The scroll descriptor: the tile in the halfword at +4, the phase word at +6. */
typedef struct { u32 game; u16 tile, phase; } ScrollDesc;
static ScrollDesc s_scroll;
static u32 s_texanim[1];

static u32 s_rest_lp[TERRAIN_ANIM_SECTORS][MAX_VERTS];
static u32 s_rest_hp[TERRAIN_ANIM_SECTORS][MAX_VERTS];
static int s_on;
static u32 s_start;

static u8 *sector(int n) { return (u8 *)((u32 *)g_terrain.sectors)[TERRAIN_ANIM_FIRST + n]; }
static u32 *lp_verts(u8 *h) { return (u32 *)(h + 28); }
static u32 *hp_verts(u8 *h) { return (u32 *)(h + 28) + h[23]; }

int terrain_anim_lift(int i, int j, u32 frame)
{
    const int shape = isin(128 * i / (SIDE - 1)) * isin(128 * j / (SIDE - 1)) >> 12;
    return LIFT * shape * isin((int)(frame * LIFT_STEP)) >> 24;
}

u32 terrain_anim_scroll_v(u32 phase) { return (phase & PHASE_MASK) >> 2; }

/* The scroll tile's texels: tile 0's pattern, 64 rows so that any V of 0-31 has 32 below. */
static void scroll_texels(void)
{
    static u16 texels[TILE_SIZE / 4 * 2 * TILE_SIZE];
    for (int y = 0; y < 2 * TILE_SIZE; y++)
        for (int x = 0; x < TILE_SIZE; x += 4) {
            u16 t = 0;
            for (int k = 0; k < 4; k++)
                t |= (u16)((((x + k) / 16 + y / 16) & 1) << (4 * k));
            texels[y * (TILE_SIZE / 4) + x / 4] = t;
        }
    RECT r = {PAGE_X + SCROLL_U / 4, PAGE_Y, TILE_SIZE / 4, 2 * TILE_SIZE};
    LoadImage(&r, (u32 *)texels);
    DrawSync(0);
}

/* Tile t's far and near records (alike): U0 and V from rec, the corners' V following. */
static void set_tile(u32 *table, int t, const u32 rec[2], u32 u0, u32 v)
{
    for (int k = 0; k < 2; k++) {
        table[4 * t + 2 * k] = (rec[0] & 0xFFFF0000u) | u0 | v << 8;
        table[4 * t + 2 * k + 1] = (rec[1] & 0xFFFF0000u) | (u0 + TILE_SIZE - 1) | v << 8;
    }
}

/* The textured HP cells of tiles 0 and 1 move to the scroll and the swap tile. */
static void retarget_faces(void)
{
    const u32 *table = (const u32 *)g_terrain.sectors;
    for (u32 s = 0; s < g_terrain.count; s++) {
        u8 *h = (u8 *)table[s];
        u32 *faces = hp_verts(h) + h[20] + 2 * h[21];
        for (int f = 0; f < h[22]; f++) {
            u32 *w = faces + 4 * f;
            const u32 tile = w[2] & 0xFF;
            if (tile == 0 || tile == 1)
                w[2] = (w[2] & ~0xFFu) | (tile ? TERRAIN_ANIM_SWAP_TILE : TERRAIN_ANIM_SCROLL_TILE);
        }
    }
}

void terrain_anim_generate(void)
{
    u32 *table = (u32 *)ANIM_LQ_TABLE;
    const u32 *stage = (const u32 *)g_terrain.lq_table;
    for (int i = 0; i < 4 * TERRAIN_TILES; i++)
        table[i] = stage[i];
    set_tile(table, TERRAIN_ANIM_SCROLL_TILE, stage, SCROLL_U, 0);
    for (int i = 0; i < 4; i++)
        table[4 * TERRAIN_ANIM_SWAP_TILE + i] = stage[4 + i];
    /* The added tiles' HQ records are those of the tiles they stand for, so a near HQ cell
       of theirs draws as it did before. */
    u32 *hq = (u32 *)g_terrain.hq_table;
    for (int i = 0; i < TERRAIN_HQ_STRIDE / 4; i++) {
        hq[TERRAIN_ANIM_SCROLL_TILE * TERRAIN_HQ_STRIDE / 4 + i] = hq[i];
        hq[TERRAIN_ANIM_SWAP_TILE * TERRAIN_HQ_STRIDE / 4 + i] = hq[TERRAIN_HQ_STRIDE / 4 + i];
    }
    g_terrain.lq_table = (u32)table;
    g_terrain.tile_count = TERRAIN_ANIM_TILES;
    retarget_faces();
    scroll_texels();
    for (int n = 0; n < TERRAIN_ANIM_SECTORS; n++) {
        u8 *h = sector(n);
        s_records[n].sector = (u16)(TERRAIN_ANIM_FIRST + n);
        for (int k = 0; k < h[16] && k < MAX_VERTS; k++)
            s_rest_lp[n][k] = lp_verts(h)[k];
        for (int k = 0; k < h[20] && k < MAX_VERTS; k++)
            s_rest_hp[n][k] = hp_verts(h)[k];
    }
    s_list_a[0] = (u32)&s_records[0];
    s_list_a[1] = 0;
    s_list_a[2] = (u32)&s_records[1];
    s_list_b[0] = (u32)&s_records[2];
    s_scroll.tile = TERRAIN_ANIM_SCROLL_TILE;
    s_scroll.phase = 0;
    s_texanim[0] = (u32)&s_scroll;
    s_on = 0;
}

void terrain_anim_start(u32 frame)
{
    s_start = frame;
    g_terrain_vanim_a.count = 3;
    g_terrain_vanim_a.list = (u32)s_list_a;
    g_terrain_vanim_b.count = 1;
    g_terrain_vanim_b.list = (u32)s_list_b;
    g_terrain_texanim.count = 1;
    g_terrain_texanim.list = (u32)s_texanim;
    s_on = 1;
}

static void lift_verts(u32 *verts, const u32 *rest, int count, u32 frame)
{
    for (int k = 0; k < count && k < MAX_VERTS; k++) {
        const s32 z = (s32)(rest[k] & 0x3FF) + terrain_anim_lift(k % SIDE, k / SIDE, frame);
        verts[k] = (rest[k] & ~0x3FFu) | (u32)(z < 0 ? 0 : z > 0x3FF ? 0x3FF : z);
    }
}

void terrain_anim_frame(u32 frame)
{
    if (!s_on)
        return;
    const u32 t = frame - s_start;
    for (int n = 0; n < TERRAIN_ANIM_SECTORS; n++) {
        u8 *h = sector(n);
        lift_verts(lp_verts(h), s_rest_lp[n], h[16], t);
        lift_verts(hp_verts(h), s_rest_hp[n], h[20], t);
    }
    u32 *table = (u32 *)g_terrain.lq_table;
    s_scroll.phase = (u16)(PHASE_STEP * t & PHASE_MASK);
    set_tile(table, TERRAIN_ANIM_SCROLL_TILE, table, SCROLL_U, terrain_anim_scroll_v(s_scroll.phase));
    const u32 *from = table + 4 * (t / SWAP_FRAMES % TERRAIN_TILES);
    for (int i = 0; i < 4; i++)
        table[4 * TERRAIN_ANIM_SWAP_TILE + i] = from[i];
}
