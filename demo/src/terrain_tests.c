/* The terrain stage's self-tests (see tests.c): test_terrain_layout for the generated terrain
   file and the state pointing at it, test_terrain_draw for the terrain hook's packets under a
   fixed camera. Both leave the terrain words cleared. */
#include "demo/src/terrain.h"

#define GOOD 0x600D
#define CHECK(n, cond) do { if (!(cond)) { terrain_clear(); return 0xBAD0 + (n); } } while (0)

#define PRIM_WORDS 16384

static int in_file(u32 addr, u32 bytes)
{
    return addr >= TERRAIN_FILE && addr + bytes <= TERRAIN_FILE + TERRAIN_FILE_BYTES;
}

int test_terrain_layout(void)
{
    terrain_generate();
    CHECK(1, g_terrain.count > 0 && g_terrain.count <= TERRAIN_VIS_BYTES);
    CHECK(2, in_file(g_terrain.sectors, 4 * g_terrain.count));
    const u32 *table = (const u32 *)g_terrain.sectors;
    for (u32 s = 0; s < g_terrain.count; s++) {
        const u8 *h = (const u8 *)table[s];
        CHECK(3, in_file(table[s], 28) && table[s] % 4 == 0);
        const u32 nv = h[16], nc = h[17], nf = h[18];
        CHECK(4, nv > 0 && nf > 0 && in_file(table[s], 28 + 4 * (nv + nc + 2 * nf)));
        const u32 hv = h[20], hc = h[21], hf = h[22], hp = h[23];
        CHECK(5, hp == nv + nc + 2 * nf && hv > 0 && hf > 0);
        CHECK(6, in_file(table[s], 28 + 4 * (hp + hv + 2 * hc + 4 * hf)));
        const u32 *faces = (const u32 *)(h + 28) + nv + nc;
        for (u32 f = 0; f < nf; f++) {
            const u32 w0 = faces[2 * f], w1 = faces[2 * f + 1];
            for (int k = 0; k < 4; k++) {
                CHECK(7, (w0 >> (26 - 6 * k) & 63) < nv);
                CHECK(8, (w1 >> (26 - 6 * k) & 63) < nc);
            }
        }
        const u32 *hfaces = (const u32 *)(h + 28) + hp + hv + 2 * hc;
        for (u32 f = 0; f < hf; f++) {
            const u32 *w = hfaces + 4 * f;
            for (int k = 0; k < 4; k++) {
                CHECK(9, (w[0] >> (24 - 8 * k) & 255) < hv);
                CHECK(10, (w[1] >> (24 - 8 * k) & 255) < hc);
            }
            CHECK(11, (w[2] & 0xFF) == 0xFF || (w[2] & 0x7F) < g_terrain.tile_count);
            CHECK(14, (w[2] & 0xFF) == 0xFF || (w[0] >> 8 & 255) == (w[0] & 255) ||
                          (w[2] >> 8 & 3) == 0);
            CHECK(15, (u32)(hfaces + 4 * hf) <= g_terrain.hq_table);
        }
    }
    /* the HQ and LQ tables inside the file, after every sector; the tiles below 128 and
       the LQ records' corners inside one tile's width of the page */
    CHECK(12, g_terrain.tile_count > 0 && g_terrain.tile_count < 128 &&
                  in_file(g_terrain.lq_table, 16 * g_terrain.tile_count) &&
                  in_file(g_terrain.hq_table, TERRAIN_HQ_STRIDE * g_terrain.tile_count) &&
                  g_terrain.hq_table + TERRAIN_HQ_STRIDE * g_terrain.tile_count <= g_terrain.lq_table);
    /* every quadrant record's pattern offset names two words inside the pattern table */
    for (u32 t = 0; t < g_terrain.tile_count; t++)
        for (int q = 0; q < 4; q++) {
            const u32 *rec = (const u32 *)(g_terrain.hq_table + TERRAIN_HQ_STRIDE * t + 8 + 8 * q);
            CHECK(17, (rec[1] >> 25) % 4 == 0 && (rec[1] >> 25) / 4 + 2 <= TERRAIN_UV_WORDS);
        }
    const u32 *lq = (const u32 *)g_terrain.lq_table;
    for (u32 t = 0; t < 4 * g_terrain.tile_count; t += 2)
        CHECK(16, (lq[t] & 0xFF) + 31 < 256 && (lq[t] >> 8 & 0xFF) + 31 < 256 &&
                      (lq[t + 1] >> 25) == 0);
    terrain_clear();
    CHECK(13, g_terrain.count == 0 && g_terrain.sectors == 0);
    return GOOD;
}

/* Texture corners worked by hand from records: the stage's tiles 1 and 2 (a quad in strip
   order, a triangle in each rotation) and a record whose corners wrap at 256. */
static const struct {
    u32 w0, w1;
    int rotation;
    u8 uv[4][2];
} k_uv_cases[] = {
    {0x7C680020u, 0x001A003Fu, -1, {{32, 0}, {63, 0}, {63, 31}, {32, 31}}},
    {0x7CA80040u, 0x001A005Fu, 0, {{64, 0}, {95, 0}, {64, 31}, {0, 0}}},
    {0x7CA80040u, 0x001A005Fu, 1, {{95, 0}, {95, 31}, {64, 0}, {0, 0}}},
    {0x7CA80040u, 0x001A005Fu, 2, {{95, 31}, {64, 31}, {95, 0}, {0, 0}}},
    {0x7CA80040u, 0x001A005Fu, 3, {{64, 31}, {64, 0}, {95, 31}, {0, 0}}},
    {0x0000E8F0u, 0x001AE80Fu, -1, {{240, 232}, {15, 232}, {15, 7}, {240, 7}}},
};

/* Fog rows worked by hand: four depths of 32 (four times: 128 each, 512 in all, / 128 x 32 =
   128), so L = 4224 - the reference; a hair over 32 truncates alike, and -1/8 truncates to
   0, not -1 (L = 4096 - the reference). */
#define Z32 (32LL << 16)
static const struct {
    s64 z;
    s32 ref;
    int row;
} k_fog_cases[] = {
    {Z32, 3969, 0}, {Z32, 3968, 1}, {Z32 + 1, 3968, 1}, {Z32, 3712, 2},
    {Z32, 129, 15}, {Z32, 128, 15}, {Z32, -9000, 15}, {-(1LL << 13), 3840, 1},
};

static int fog_cases_hold(void)
{
    for (unsigned i = 0; i < sizeof k_fog_cases / sizeof k_fog_cases[0]; i++) {
        const s64 z = k_fog_cases[i].z;
        if (terrain_fog_level(z, z, z, z, k_fog_cases[i].ref) != k_fog_cases[i].row)
            return 0;
    }
    return 1;
}

/* Pattern corners worked by hand: offset 8 holds a pattern whose first corner carries from
   U into V (250 + 10) and whose last wraps V at 256; offset 16 gives the default corners
   again through the pattern's sums, as offset 0 does without it. */
static const struct {
    u32 w0, w1;
    u16 corner[4];
} k_pattern_cases[] = {
    {0x12340A10u, 0x10000A2Fu, {0x0A1A, 0x0A2E, 0x0A11, 0x2910}},
    {0x1234F0FAu, 0x1000F02Fu, {0xF104, 0xF02E, 0xF0FB, 0x0FFA}},
    {0x12340A10u, 0x20000A2Fu, {0x0A10, 0x0A2F, 0x2910, 0x292F}},
    {0x12340A10u, 0x00000A2Fu, {0x0A10, 0x0A2F, 0x2910, 0x292F}},
};

static int pattern_cases_hold(void)
{
    u32 saved[TERRAIN_UV_WORDS];
    memcpy(saved, g_terrain_uv_table, sizeof saved);
    g_terrain_uv_table[2] = 0xFFFF000Au;   /* corner 0 + 10, corner 1 - 1 */
    g_terrain_uv_table[3] = 0x1F000001u;   /* corner 2 + 1, corner 3 + 0x1F00 */
    g_terrain_uv_table[4] = 0x00000000u;
    g_terrain_uv_table[5] = 0x1F1F1F00u;
    int ok = 1;
    for (unsigned i = 0; i < sizeof k_pattern_cases / sizeof k_pattern_cases[0]; i++) {
        const u32 rec[2] = {k_pattern_cases[i].w0, k_pattern_cases[i].w1};
        u32 corner[4];
        terrain_record_corners(rec, corner);
        for (int k = 0; k < 4; k++)
            ok &= corner[k] == k_pattern_cases[i].corner[k];
    }
    memcpy(g_terrain_uv_table, saved, sizeof saved);
    return ok;
}

/* The HQ face test at its borders: depths in world/16 units (a sum of 2048 is 8192 scaled),
   bit 7 excluding, bit 6 needing a depth below 80 (320 scaled). */
#define ZW(z) ((s64)(z) << 16)
static const struct {
    s64 z[4];
    u32 w3;
    int hq;
} k_hq_cases[] = {
    {{ZW(512), ZW(512), ZW(512), ZW(512) - 1}, 0, 1},
    {{ZW(512), ZW(512), ZW(512), ZW(512)}, 0, 0},
    {{ZW(300), ZW(300), ZW(300), ZW(300)}, 0x80, 0},
    {{ZW(80), ZW(300), ZW(300), ZW(300)}, 0x40, 0},
    {{ZW(80) - 1, ZW(300), ZW(300), ZW(300)}, 0x40, 1},
    {{-ZW(900), ZW(300), ZW(300), ZW(300)}, 0x40, 1},   /* behind the eye: depth 0 */
    {{-ZW(1), -ZW(1), 0, 0}, 0, 0},
};

static int hq_cases_hold(void)
{
    for (unsigned i = 0; i < sizeof k_hq_cases / sizeof k_hq_cases[0]; i++)
        if (terrain_hq_face(k_hq_cases[i].z, k_hq_cases[i].w3) != k_hq_cases[i].hq)
            return 0;
    return 1;
}

static int uv_cases_hold(void)
{
    for (unsigned i = 0; i < sizeof k_uv_cases / sizeof k_uv_cases[0]; i++) {
        const u32 rec[2] = {k_uv_cases[i].w0, k_uv_cases[i].w1};
        u32 uv[4];
        terrain_face_uv(rec, k_uv_cases[i].rotation, uv);
        for (int k = 0; k < 4; k++)
            if (uv[k] != (u32)(k_uv_cases[i].uv[k][0] | k_uv_cases[i].uv[k][1] << 8))
                return 0;
    }
    return 1;
}

int test_terrain_draw(void)
{
    CHECK(11, uv_cases_hold());
    CHECK(12, fog_cases_hold());
    CHECK(13, pattern_cases_hold());
    CHECK(14, hq_cases_hold());
    memset(g_test_ot, 0, sizeof g_test_ot);
    g_ot = g_test_ot;
    g_prim_cursor = (u8 *)g_test_prims;
    g_prim_end = (u8 *)(g_test_prims + PRIM_WORDS);
    terrain_generate();
    terrain_set_camera(1600, 15360, 9600, 2, 24);
    terrain_function(0);
    const u32 written = g_terrain_packets;
    CHECK(1, written > 0);
    /* the buffer holds exactly the packets counted, G4, G3, GT4 and GT3, one after the
       other; the textured ones name a tile's page and CLUT */
    u32 packets = 0, textured = 0, near = 0;
    const u32 *p = g_test_prims, *end = (const u32 *)g_prim_cursor;
    const u32 *lq = (const u32 *)g_terrain.lq_table;
    while (p < end) {
        const u32 op = p[1] >> 24 & 0xFD, words = p[0] >> 24;
        CHECK(2, (op == 0x38 && words == 8) || (op == 0x30 && words == 6) ||
                     (op == 0x3C && words == 12) || (op == 0x34 && words == 9));
        const u32 *hq = (const u32 *)g_terrain.hq_table;
        if (op == 0x3C && (p[6] >> 16 & 0x1FF) == (hq[1] >> 16 & 0x1FF)) {
            /* a near HQ sub-quad: an 8-bit quadrant of one of the tiles */
            const u32 row = (p[3] >> 16) - (hq[0] >> 16);   /* a CLUT row is 64 */
            CHECK(15, row % 64 == 0 && row / 64 < g_terrain.tile_count);
            near++;
        } else if (op == 0x3C || op == 0x34) {
            const u32 clut_step = (p[3] >> 16) - (lq[0] >> 16);   /* a CLUT row is 64 */
            /* a tile's 16 fog rows */
            CHECK(8, clut_step % 64 == 0 && clut_step / 64 < 16 * g_terrain.tile_count &&
                         (p[6] >> 16) == (lq[1] >> 16));
            textured++;
        }
        p += words + 1;
        packets++;
    }
    CHECK(3, p == end && packets == written);
    CHECK(9, textured > 0);
    CHECK(10, textured < written);
    /* four sub-quads a queued near cell; the queue's cells are its HP faces, in groups */
    CHECK(16, near > 0 && near == 4 * g_terrain_near);
    u32 cells = 0;
    for (const u32 *region = g_terrain_queue_b;; region = g_terrain_queue_a) {
        for (const u32 *c = region; *c;) {
            const u32 n = *c++;
            CHECK(17, n > 0 && n < 0x80000000u);
            for (u32 k = 0; k < n; k++, c++)
                CHECK(18, in_file(*c, 16) && *c % 4 == 0);
            cells += n;
        }
        if (region == g_terrain_queue_a)
            break;
    }
    CHECK(19, cells == g_terrain_near);
    CHECK(4, (u8 *)end <= g_prim_end);
    /* the ordering table's chain visits every packet once and ends on the last one */
    const u32 *q = gfx_chain();
    u32 chained = 0;
    for (;;) {
        CHECK(5, q >= g_test_prims && q < end && ++chained <= written);
        if ((*q & 0x00FFFFFF) == 0x00FFFFFF)
            break;
        q = (const u32 *)(0x80000000u | (*q & 0x00FFFFFF));
    }
    CHECK(6, chained == written);
    /* without a terrain the hook writes its known packet again */
    terrain_clear();
    memset(g_test_ot, 0, sizeof g_test_ot);
    g_prim_cursor = (u8 *)g_test_prims;
    terrain_function(0);
    CHECK(7, g_prim_cursor == (u8 *)(g_test_prims + 5) && g_test_prims[1] == (PLUMBING_COMMAND | 0x58F0));
    return GOOD;
}
