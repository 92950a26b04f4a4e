/* The sky stage's records, its generator and the drawing behind the sky draw, the edge fill
   and the level-transition routine (see sky.h). Every triangle goes through the GTE (RTPT)
   with the given rotation and no translation, so the sky stays at infinity. */
#include "demo/src/sky.h"
#include "demo/src/gte.h"

/* The globals here and below are placed by section attributes, not by the linker's usual choice.
   The record's count doubles as the stage's switch: while it is zero, the sky draw, the edge fill
   and the freeze entry each write a plumbing packet instead of their own work. */
Cyclorama g_Cyclorama __attribute__((section(".profile_80078A40")));
u32 g_sky_fade __attribute__((section(".profile_8007575C")));
u32 g_far_colour __attribute__((section(".profile_800757D4")));
u32 g_freeze_phase __attribute__((section(".profile_800758B8")));
u32 g_fade_level __attribute__((section(".profile_8007568C")));
Camera g_Camera __attribute__((section(".profile_80076DD0")));

/* The band: 6 columns by 2 rows of sectors, each a 3 x 3 grid of vertices (8 faces). */
#define BAND_COLS 6
#define BAND_ROWS 2
#define GRID 3
#define SECTOR_VERTS (GRID * GRID)
#define SECTOR_COLOURS (SECTOR_VERTS + 1)
#define SECTOR_FACES (2 * (GRID - 1) * (GRID - 1))
#define SECTOR_WORDS (SKY_HEADER_BYTES / 4 + SECTOR_VERTS + SECTOR_COLOURS + 2 * SECTOR_FACES)
/* A vertex stores its distance from the sector's corner in 11 bits for x and 10 bits for y, so a
   cell may be at most 2047 wide and 1023 high; larger sizes would spill into the neighbouring
   field. */
#define CELL_W 340
#define CELL_H 300
#define BAND_LEFT (-(BAND_COLS * CELL_W) / 2)
#define BAND_TOP (-780)
#define SECTOR_RADIUS 400

/* What one call draws, at most: the faces' screen vertices, colours and kind. */
#define MAX_TRIS 512
/* Faces name their second and third vertices with 8-bit fields, so 256 vertices cover what those
   fields can reach. A sector with more vertices or colours than these limits is skipped whole by
   project_sector. */
#define MAX_VERTS 256
#define MAX_COLOURS 256
#define SCREEN_W 320
#define SCREEN_H 240

/* One projected triangle. All three colours are filled even for a flat one, because emit_fill
   averages every corner while emit reads only c[0] when gouraud is 0. */
typedef struct {
    s16 x[3], y[3];
    u32 c[3];
    int gouraud;
} SkyTri;

static u32 s_sectors[SKY_SECTORS][SECTOR_WORDS];
static u32 s_sector_table[SKY_SECTORS];
static u32 s_group_table[SKY_GROUPS];
static u8 s_groups[SKY_GROUPS][SKY_SECTORS + 1];
/* Scratch shared by projection and output: project_sky overwrites it from slot 0, so its triangles
   must be emitted before the next projection. */
static SkyTri s_tris[MAX_TRIS];
static SVECTOR s_verts[MAX_VERTS];
static u32 s_colours[MAX_COLOURS];
/* Freeze state kept between calls: sky_freeze_enter sets the flag and colour, sky_edge_fill reads
   them, and sky_freeze_leave drops the flag. The colour is ignored while the flag is 0. */
static int s_in_freeze;
static u32 s_freeze_colour;
static int s_draw_only;

/* The casts to 16 bits stop a negative low half from spreading its sign into the high half:
   pack(-1, 2) is 0x0002FFFF. */
static u32 pack(s32 lo, s32 hi) { return (u16)lo | ((u32)(u16)hi << 16); }
static u32 rgb(u32 r, u32 g, u32 b) { return r | g << 8 | b << 16; }

/* The sky's depth grows towards the band's ends, so the band curves round the camera. */
static s32 band_z(s32 x) { return 3000 + x * x / 2000; }

/* Writes one sector into w: header, vertices, colours, then faces, the order in which
   project_sector finds them from the counts in the header. z_shift moves the whole sector in
   depth. */
static void make_sector(u32 *w, int col, int row, s32 z_shift)
{
    const s32 x0 = BAND_LEFT + col * CELL_W, y0 = BAND_TOP + row * CELL_H;
    const s32 x1 = x0 + CELL_W, y1 = y0 + CELL_H;
    s32 xs[SECTOR_VERTS], ys[SECTOR_VERTS], zs[SECTOR_VERTS], zmin = 0x7FFFFFFF;
    s32 sx = 0, sy = 0, sz = 0;
    for (int j = 0; j < GRID; j++)
        for (int i = 0; i < GRID; i++) {
            const int v = j * GRID + i;
            xs[v] = x0 + i * CELL_W / (GRID - 1);
            ys[v] = y0 + j * CELL_H / (GRID - 1);
            zs[v] = band_z(xs[v]) + j * 40 + z_shift;
            if (zs[v] < zmin)
                zmin = zs[v];
            sx += xs[v];
            sy += ys[v];
            sz += zs[v];
        }
    /* The mean of the vertices is the centre of the sphere that project_sector culls with; the
       radius of 400 must reach the farthest vertex or visible faces would vanish with their
       sector. */
    w[0] = pack(sx / SECTOR_VERTS, sy / SECTOR_VERTS);
    w[1] = pack(SECTOR_RADIUS, sz / SECTOR_VERTS);
    /* The anchor is the sector's largest x and y but its smallest z, which keeps all vertex
       offsets non-negative: the reader subtracts the x and y offsets and adds the z offset. */
    w[2] = pack(x1, y1);
    w[3] = pack(SECTOR_VERTS, zmin);
    w[4] = SECTOR_FACES | (u32)SECTOR_COLOURS << 16;
    w[5] = (u32)(row * BAND_COLS + col);
    u32 *vert = w + SKY_HEADER_BYTES / 4, *colour = vert + SECTOR_VERTS;
    u32 *face = colour + SECTOR_COLOURS;
    for (int v = 0; v < SECTOR_VERTS; v++) {
        /* Depth offset in bits 21-31, x in 10-20, y in 0-9. In column 0 the first vertex has x =
           -1020 and z = 3520 against a minimum of 3231, giving the offsets 289, 340 and 300. */
        vert[v] = (u32)(zs[v] - zmin) << 21 | (u32)(x1 - xs[v]) << 10 | (u32)(y1 - ys[v]);
        /* Grid coordinates run across the whole band, so vertices on a shared edge get the same
           colour: column 0's last vertex and column 1's first both have gx = 2. */
        const u32 gx = (u32)(col * (GRID - 1) + v % GRID), gy = (u32)(row * (GRID - 1) + v / GRID);
        colour[v] = rgb(30 + gx * 12, 60 + gy * 35, 230 - gx * 9);
    }
    /* One colour beyond the per-vertex ones, which the flat faces use at all three corners. */
    colour[SECTOR_VERTS] = rgb(180 + (u32)col * 12, 90 + (u32)row * 50, 70);
    int f = 0;
    for (int j = 0; j < GRID - 1; j++)
        for (int i = 0; i < GRID - 1; i++) {
            const u32 a = (u32)(j * GRID + i), b = a + 1, c = a + GRID, d = c + 1;
            const u32 tri[2][3] = {{a, b, c}, {b, d, c}};
            const int flat = (i + j + col + row) % 3 == 0;
            for (int t = 0; t < 2; t++, f++) {
                face[2 * f] = tri[t][0] << 22 | tri[t][1] << 12 | tri[t][2] << 2;
                /* Three equal colour indices are what mark a face as flat for project_sector;
                   otherwise each corner takes the colour with its vertex's number. */
                face[2 * f + 1] = flat ? (u32)SECTOR_VERTS << 22 | (u32)SECTOR_VERTS << 12 |
                                             (u32)SECTOR_VERTS << 2
                                       : face[2 * f];
            }
        }
}

/* Builds the sectors and groups in static storage, then publishes their addresses in the record.
   The fade and freeze words are reset too, so the stage starts with unfaded colours. */
void sky_generate(void)
{
    for (int s = 0; s < SKY_BAND_SECTORS; s++)
        make_sector(s_sectors[s], s % BAND_COLS, s / BAND_COLS, 0);
    /* behind the camera: its radius always reaches its centre's depth, so it is culled */
    make_sector(s_sectors[SKY_BAND_SECTORS], 2, 0, -6400);
    for (int s = 0; s < SKY_SECTORS; s++)
        s_sector_table[s] = (u32)s_sectors[s];
    /* An occlusion group leaves out only sectors its views cannot see, as the game's do (a
       wider view than the game's draws every sector, so a sector left out in sight would show
       there): group 0 every sector from the last to the first, 1 the band's upper row, then
       its lower row, 2 the lower row, the upper row and the sector behind. */
    int n[SKY_GROUPS] = {0, 0, 0};
    for (int s = SKY_SECTORS - 1; s >= 0; s--)
        s_groups[0][n[0]++] = (u8)s;
    for (int s = 0; s < SKY_BAND_SECTORS; s++) {
        s_groups[1][n[1]++] = (u8)s;
        /* Adding one row's worth of sectors, modulo the band, lists the lower row first: with
           twelve sectors, 0 becomes 6 and 11 becomes 5. */
        s_groups[2][n[2]++] = (u8)((s + BAND_COLS) % SKY_BAND_SECTORS);
    }
    s_groups[2][n[2]++] = SKY_BAND_SECTORS;
    for (int g = 0; g < SKY_GROUPS; g++) {
        /* The 0xFF byte ends the list for project_sky, which has no other length to go by; each
           group array has one byte to spare for it. */
        s_groups[g][n[g]] = 0xFF;
        s_group_table[g] = (u32)s_groups[g];
    }
    g_Cyclorama.sectors = (u32)s_sector_table;
    g_Cyclorama.occl_count = SKY_GROUPS;
    g_Cyclorama.occl_groups = (u32)s_group_table;
    g_Cyclorama.back_colour = SKY_BACK_COLOUR;
    g_Cyclorama.count = SKY_SECTORS;
    g_far_colour = SKY_FAR_COLOUR;
    g_sky_fade = 0;
    g_freeze_phase = 0;
    g_fade_level = 0;
}

/* Zeroing the count is enough to stop the drawing; the sector data and the table addresses stay
   until sky_generate writes them again. */
void sky_clear(void)
{
    g_Cyclorama.count = 0;
    g_sky_fade = 0;
    g_freeze_phase = 0;
    g_fade_level = 0;
}

void sky_set_camera(int yaw)
{
    /* Both camera matrices get the same rotation because sky_edge_fill culls with b and projects
       with a; if they differed, sectors could be culled for another view than the one drawn. */
    MATRIX m;
    rot_matrix(yaw, 0, 0, &m);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            g_Camera.a.m[i][j] = g_Camera.b.m[i][j] = m.m[i][j];
}

static s32 sext16(u32 v) { return (s32)(s16)(v & 0xFFFF); }

/* c towards far by fade / 4096, each channel rounded to the nearest level. */
static u32 fade_colour(u32 c, u32 far, u32 fade)
{
    u32 out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const s32 a = (s32)(c >> shift & 0xFF), b = (s32)(far >> shift & 0xFF);
        /* Adding 2048, half of 4096, rounds to nearest: from 0 to 255 at fade 2048 gives 127.5,
           stored as 128. A fade of 4096 gives the far colour exactly, and the clamp catches fades
           outside 0 to 4096. */
        s32 v = (a * 4096 + (b - a) * (s32)fade + 2048) >> 12;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        out |= (u32)v << shift;
    }
    return out;
}

/* The sector's faces into s_tris from *n on; the GTE holds the rotation. */
static void project_sector(const u32 *w, const SkyMatrix *cull, u32 fade, int *n)
{
    const s32 cx = sext16(w[0]), cy = sext16(w[0] >> 16), cz = sext16(w[1] >> 16);
    const s32 radius = sext16(w[1]);
    /* The matrix elements have 4096 as one, so this depth is 4096 times the real one and the
       radius is scaled to match. A sector is kept only when its whole sphere lies in front of the
       camera: a radius of 400 needs a centre deeper than 400. */
    const s32 depth = cull->m[2][0] * cx + cull->m[2][1] * cy + cull->m[2][2] * cz;
    if (radius * 4096 >= depth)
        return;
    const s32 bx = sext16(w[2]), by = sext16(w[2] >> 16), bz = sext16(w[3] >> 16);
    const u32 nv = w[3] & 0xFFFF, nf = w[4] & 0x1FFF, nc = w[4] >> 16;
    /* This must come before the loops below, which fill fixed arrays by these counts. */
    if (nv > MAX_VERTS || nc > MAX_COLOURS)
        return;
    const u32 *vert = w + SKY_HEADER_BYTES / 4, *colour = vert + nv;
    const u32 *face = colour + nc;
    for (u32 v = 0; v < nv; v++) {
        s_verts[v].vx = (s16)(bx - (s32)(vert[v] >> 10 & 0x7FF));
        s_verts[v].vy = (s16)(by - (s32)(vert[v] & 0x3FF));
        s_verts[v].vz = (s16)(bz + (s32)(vert[v] >> 21));
    }
    for (u32 c = 0; c < nc; c++)
        s_colours[c] = fade ? fade_colour(colour[c] & 0xFFFFFF, g_far_colour & 0xFFFFFF, fade)
                            : colour[c] & 0xFFFFFF;
    /* The limit applies to the running total over all sectors, so once s_tris is full the
       remaining faces are dropped. */
    for (u32 f = 0; f < nf && *n < MAX_TRIS; f++) {
        const u32 vw = face[2 * f], cw = face[2 * f + 1];
        const u32 vi[3] = {vw >> 22, vw >> 12 & 0xFF, vw >> 2 & 0xFF};
        const u32 ci[3] = {cw >> 22, cw >> 12 & 0xFF, cw >> 2 & 0xFF};
        /* An index past this sector's vertices would pick up positions left by an earlier sector,
           so such a face is skipped. */
        if (vi[0] >= nv || vi[1] >= nv || vi[2] >= nv)
            continue;
        gte_ldv3(&s_verts[vi[0]], &s_verts[vi[1]], &s_verts[vi[2]]);
        gte_cmd(GTE_RTPT);
        const u32 sxy[3] = {gte_mfc2(12), gte_mfc2(13), gte_mfc2(14)};
        SkyTri *t = &s_tris[*n];
        int left = 0, right = 0, above = 0, below = 0;
        for (int k = 0; k < 3; k++) {
            t->x[k] = (s16)(sxy[k] & 0xFFFF);
            t->y[k] = (s16)(sxy[k] >> 16);
            left += t->x[k] < 0;
            right += t->x[k] > SCREEN_W;
            above += t->y[k] < 0;
            below += t->y[k] > SCREEN_H;
        }
        /* Only a triangle with all corners beyond the same edge is dropped; one with corners past
           different edges may still cross the screen. Skipping leaves *n alone, so the next face
           reuses the slot. */
        if (left == 3 || right == 3 || above == 3 || below == 3)
            continue;
        t->gouraud = ci[0] != ci[1] || ci[0] != ci[2];
        for (int k = 0; k < 3; k++)
            t->c[k] = ci[t->gouraud ? k : 0] < nc ? s_colours[ci[t->gouraud ? k : 0]] : 0;
        (*n)++;
    }
}

/* The listed sectors' triangles into s_tris; returns their number. */
static int project_sky(int group, const SkyMatrix *cull, const SkyMatrix *rot, u32 fade)
{
    const u32 count = g_Cyclorama.count < 1024 ? g_Cyclorama.count : 1024;
    const u32 *table = (const u32 *)g_Cyclorama.sectors;
    if (!table)
        return 0;
    MATRIX m;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m.m[i][j] = rot->m[i][j];
    gte_set_rot(&m);
    /* Control registers 5 to 7 are the GTE's translation. They keep what an earlier draw loaded,
       as the shadow draw does, so they must be cleared for the sky not to shift. */
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    gte_ctc2(0, 7);
    int n = 0;
    /* A negative group draws all the sectors in table order. Otherwise the group's byte list
       decides both which sectors are drawn and in what order. */
    if (group < 0) {
        for (u32 s = 0; s < count; s++)
            if (table[s])
                project_sector((const u32 *)table[s], cull, fade, &n);
        return n;
    }
    const u32 *groups = (const u32 *)g_Cyclorama.occl_groups;
    if (!groups || (u32)group >= g_Cyclorama.occl_count || !groups[group])
        return 0;
    for (const u8 *b = (const u8 *)groups[group]; *b != 0xFF; b++)
        if (*b < count && table[*b])
            project_sector((const u32 *)table[*b], cull, fade, &n);
    return n;
}

static void emit(int entry, const s16 x[3], const s16 y[3], const u32 c[3], int gouraud)
{
    if (gouraud) {
        u32 *p = gfx_alloc(7 * 4);
        if (!p)
            return;
        for (int k = 0; k < 3; k++) {
            /* The colour is masked to 24 bits because the top byte of the first colour word
               carries the command, 0x30 for a shaded triangle; stray bits would change it. A
               failed allocation just loses this triangle. */
            p[1 + 2 * k] = c[k] & 0xFFFFFF;
            p[2 + 2 * k] = pack(x[k], y[k]);
        }
        p[1] |= 0x30000000u;
        gfx_link(entry, p, 6);
    } else {
        u32 *p = gfx_alloc(5 * 4);
        if (!p)
            return;
        p[1] = 0x20000000u | (c[0] & 0xFFFFFF);
        for (int k = 0; k < 3; k++)
            p[2 + k] = pack(x[k], y[k]);
        gfx_link(entry, p, 4);
    }
}

static void emit_sky(int n)
{
    for (int i = 0; i < n; i++)
        emit(SKY_ENTRY, s_tris[i].x, s_tris[i].y, s_tris[i].c, s_tris[i].gouraud);
}

void sky_draw(int group, const SkyMatrix *cull, const SkyMatrix *rot)
{
    /* Fade 0 leaves the colours as stored; only the edge fill's path applies g_sky_fade. */
    emit_sky(project_sky(group, cull, rot, 0));
}

void sky_function(int group, u32 cull, u32 rot)
{
    if (!g_Cyclorama.count) {
        plumbing_packet(0x8004EBA8u);
        return;
    }
    sky_draw(group, (const SkyMatrix *)cull, (const SkyMatrix *)rot);
}

static s16 clamp_x(s32 v) { return (s16)(v < 0 ? 0 : v > SCREEN_W ? SCREEN_W : v); }
static s16 clamp_y(s32 v) { return (s16)(v < 0 ? 0 : v > SCREEN_H ? SCREEN_H : v); }

/* The grid round the sky's extent, clipped to the screen: lines at the screen's edges and the
   extent's, each corner of a cell coloured by the quarter it lies in. */
static void emit_fill(int n, u32 freeze)
{
    s32 x0 = 0x7FFF, y0 = 0x7FFF, x1 = -0x8000, y1 = -0x8000;
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) {
            const s32 x = s_tris[i].x[k], y = s_tris[i].y[k];
            x0 = x < x0 ? x : x0;
            x1 = x > x1 ? x : x1;
            y0 = y < y0 ? y : y0;
            y1 = y > y1 ? y : y1;
        }
    /* Needs n above 0: with no triangles the extent stays inverted and the averages below would
       divide by zero. sky_edge_fill returns early for that reason. */
    const s32 w = x1 - x0, h = y1 - y0;
    u32 sum[5][3] = {{0}}, count[5] = {0};
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) {
            const s32 x = s_tris[i].x[k], y = s_tris[i].y[k];
            /* x <= x0 + 0.4 w and the like, in whole numbers */
            const int l = 5 * (x - x0) <= 2 * w, r = 5 * (x1 - x) <= 2 * w;
            const int t = 5 * (y - y0) <= 2 * h, b = 5 * (y1 - y) <= 2 * h;
            /* Each quarter takes 40% of the extent from its side, so the middle fifth belongs to
               none: over a width of 100, x - x0 = 40 counts as left and 41 does not. In a very
               small extent a point can pass several tests, and the first match wins. */
            const int q = l && t ? 0 : r && t ? 1 : l && b ? 2 : r && b ? 3 : -1;
            for (int ch = 0; ch < 3; ch++) {
                const u32 v = s_tris[i].c[k] >> (8 * ch) & 0xFF;
                sum[4][ch] += v;
                if (q >= 0)
                    sum[q][ch] += v;
            }
            count[4]++;
            if (q >= 0)
                count[q]++;
        }
    u32 corner[4];
    for (int q = 0; q < 4; q++) {
        /* A quarter that holds no vertex borrows the average of all vertices, kept in slot 4. */
        const int from = count[q] ? q : 4;
        corner[q] = freeze ? freeze & 0xFFFFFF
                           : rgb(sum[from][0] / count[from], sum[from][1] / count[from],
                                 sum[from][2] / count[from]);
    }
    /* Clamping keeps the lines in ascending order. An extent from -20 to 300 gives 0, 0, 300, 320,
       so the left column has no width and is skipped below; a sky covering the screen leaves just
       the middle cell. */
    const s16 gx[4] = {0, clamp_x(x0), clamp_x(x1), SCREEN_W};
    const s16 gy[4] = {0, clamp_y(y0), clamp_y(y1), SCREEN_H};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            if (gx[i] == gx[i + 1] || gy[j] == gy[j + 1])
                continue;
            const s16 cx[4] = {gx[i], gx[i + 1], gx[i], gx[i + 1]};
            const s16 cy[4] = {gy[j], gy[j], gy[j + 1], gy[j + 1]};
            u32 cc[4];
            for (int k = 0; k < 4; k++) {
                const int line_x = i + (k & 1), line_y = j + (k >> 1);
                cc[k] = corner[(line_y >= 2) * 2 + (line_x >= 2)];
            }
            static const u8 halves[2][3] = {{0, 1, 2}, {1, 3, 2}};
            for (int t = 0; t < 2; t++) {
                const s16 tx[3] = {cx[halves[t][0]], cx[halves[t][1]], cx[halves[t][2]]};
                const s16 ty[3] = {cy[halves[t][0]], cy[halves[t][1]], cy[halves[t][2]]};
                const u32 tc[3] = {cc[halves[t][0]], cc[halves[t][1]], cc[halves[t][2]]};
                emit(SKY_FILL_ENTRY, tx, ty, tc, 1);
            }
        }
}

void sky_edge_fill(void)
{
    /* The projection runs once and serves both outputs: emit_fill measures and averages the same
       triangles that emit_sky then draws. */
    const int n = project_sky(SKY_NO_GROUP, &g_Camera.b, &g_Camera.a, g_sky_fade);
    if (!n)
        return;
    emit_fill(n, s_in_freeze ? s_freeze_colour : 0);
    emit_sky(n);
}

/* While set, the edge fill and the freeze entry fall back to their plumbing packets; sky_function
   does not look at it and still draws. */
void sky_set_draw_only(int on) { s_draw_only = on; }

void sky_fill_function(void)
{
    if (!g_Cyclorama.count || s_draw_only) {
        plumbing_packet(0x8004F000u);
        return;
    }
    sky_edge_fill();
}

/* Draws nothing itself; it prepares the colour that later edge fills use until sky_freeze_leave is
   called. */
void sky_freeze_enter(void)
{
    if (!g_Cyclorama.count || s_draw_only) {
        plumbing_packet(0x8001C694u);
        return;
    }
    s_in_freeze = 1;
    /* Zero means no override, so in any phase but 1 the fill keeps the averaged sky colours. */
    s_freeze_colour = 0;
    if (g_freeze_phase == 1) {
        const u32 level = g_fade_level < 31 ? g_fade_level : 31, bg = g_Cyclorama.back_colour;
        /* Bit 31 keeps a black result from reading as "no override"; emit_fill masks it off. The
           level scales in 32nds: a channel of 128 at level 16 gives 64, and the top level 31 turns
           255 into 247. */
        s_freeze_colour = 0x80000000u | rgb((bg & 0xFF) * level >> 5, (bg >> 8 & 0xFF) * level >> 5,
                                            (bg >> 16 & 0xFF) * level >> 5);
    }
}

void sky_freeze_leave(void) { s_in_freeze = 0; }
