// core/native/paths/terrain/terrain_fill.cpp: the fill rules, the picker's probes and its reports.
#include "core/native/paths/terrain/terrain_fill.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// In state 15 the game draws no fill faces.
static const uint32_t GAME_STATE_WORD = kelto_game_state_address;
static const uint32_t GAME_STATE_NO_FILL = 15;
static const double PROBE_ROW_HALF = 112.0; // half the screen's height in probe rows

struct PickedFace {
    int32_t sector, face;
    uint32_t level;
    int32_t tag;
};

struct GridFace {
    int32_t sector, face, tag;
    int32_t bare, behind, cover;
};

// Setup rewrites only the table. The other fields outlive a build, which is how the pick line
// appears on changes only and the census runs once.
struct FillPicker {
    TerrainProbeTable table;
    int printed; // a pick was printed; last holds it
    PickedFace last;
    int grid_done; // the grid census ran
    GridFace grid[TERRAIN_FILLGRID_FACES];
};
static FillPicker s_pick;

static uint32_t level_id(CPUState *cpu)
{
    const uint32_t at = game_profile().level_word;
    return at ? cpu->read32(cpu, at) : 0;
}

// 1 FILL, 0 NOFILL: the recorded verdict, else the game's table.
static int face_tag(uint32_t level, int32_t sector, int32_t face, int *has_verdict)
{
    // A recorded verdict of 1 is FILL and -1 means none is recorded. Any other value is NOFILL and
    // does not fall through to the game's table.
    const int verdict = native_ui_services()->fillpick_verdict_of(level, sector, face);
    if (has_verdict) *has_verdict = verdict != -1;
    if (verdict != -1) return verdict == 1;
    const TerrainGameOps *ops = terrain_game_ops();
    return ops->kelto_fill_face_listed &&
           ops->kelto_fill_face_listed(level, (uint32_t)sector, (uint32_t)face) != 0;
}

// ---- Fill flags ----

void terrain_native_fill_flags(CPUState *cpu, TerrainHostSector *r, uint32_t table, uint32_t count)
{
    r->gap_faces = 0;
    // Stays -1 when the table does not list the sector. Its faces then get no fill, but their
    // floor flags are still worked out.
    int32_t index = -1;
    const uint32_t n = count < TERRAIN_MAX_SECTORS ? count : TERRAIN_MAX_SECTORS;
    for (uint32_t i = 0; table && i < n; i++)
        if (cpu->read32(cpu, table + 4 * i) == r->address) {
            index = (int32_t)i;
            break;
        }
    const uint32_t level = level_id(cpu);
    // Dropping the index instead of returning keeps the loop running, so stale fill flags are
    // cleared and floor flags are still set in this state.
    if (cpu->read32(cpu, GAME_STATE_WORD) == GAME_STATE_NO_FILL) index = -1;
    const NativeUiServices *ui = native_ui_services();
    for (uint32_t f = 0; r->lp_faces && r->lp_vertices && f < r->lp_face_count; f++) {
        TerrainFace *face = &r->lp_faces[f];
        face->fill_flag = 0;
        int in_range = 1;
        // All four corners are checked before any vertex is read. A face that names a vertex
        // outside the array adds nothing to the gap count.
        for (int k = 0; k < 4; k++)
            if (face->vi[k] >= r->lp_vertex_count) in_range = 0;
        if (!in_range) continue;
        double p[3][3];
        for (int k = 0; k < 3; k++) {
            const TerrainVertex &v = r->lp_vertices[face->vi[k]];
            p[k][0] = v.x;
            p[k][1] = v.y;
            p[k][2] = v.z;
        }
        // The cross product of two edges from corner 0 gives the normal; the fourth corner of a
        // quad plays no part. Corners (0,0,0), (0,1,0), (1,0,0) give (0,0,-1), a floor.
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double nx = e1[1] * e2[2] - e1[2] * e2[1];
        const double ny = e1[2] * e2[0] - e1[0] * e2[2];
        const double nz = e1[0] * e2[1] - e1[1] * e2[0];
        // Comparing squares (0.8 squared is 0.64) avoids a square root but loses the sign, hence
        // the separate nz < 0 test. A normal of (1,0,-1) has length squared 2 and fails, since 1
        // is below 1.28. Zero length means a degenerate face, never a floor.
        const double len2 = nx * nx + ny * ny + nz * nz;
        // Within acos 0.8 (about 36.87 degrees) of straight down the z axis.
        face->floor_flag = len2 > 0 && nz < 0 && nz * nz >= 0.64 * len2;
        if (index < 0) continue;
        int fill = face_tag(level, index, (int32_t)f, nullptr);
        face->fill_preview = 0;
        // While the preview is on, a NOFILL face is filled too, and fill_preview tells it from a
        // tagged one. Such faces also count in gap_faces.
        if (!fill && ui->fillpick_preview_active()) {
            fill = 1;
            face->fill_preview = 1;
        }
        face->fill_flag = (uint8_t)fill;
        r->gap_faces += (uint32_t)fill;
    }
}

// ---- Probes ----

static void clear_hits(TerrainFillProbe *p)
{
    for (int k = 0; k < 4; k++)
        p->lp[k] = -1;
    p->hp[0] = p->hp[1] = -1;
    p->lp_depth = p->hp_depth = 0;
}

// Has to run before the build's probe tests, which keep the nearest hit since this reset, and the
// report reads the result after them. Probe 0 is always present and the grid's probes follow it.
void terrain_native_fillpick_setup(void)
{
    TerrainProbeTable &t = s_pick.table;
    const TerrainProjection *proj = terrain_native_projection();
    const double cx = proj->cx, cy = proj->cy;
    t.count = 1;
    t.columns = t.rows = 0;
    TerrainFillProbe &centre = t.probes[0];
    memset(&centre, 0, sizeof centre);
    centre.x = cx;
    centre.y = cy;
    double a, b;
    const char *xy = env_switch_text_fresh(ENV_FILLPICK_XY);
    if (xy && sscanf(xy, "%lf,%lf", &a, &b) == 2) {
        // The switch counts in half screens from the centre: "0.5,-0.5" puts the probe at 1.5 cx
        // and at cy - 56.
        centre.x = cx + a * cx;
        centre.y = cy + PROBE_ROW_HALF * b;
    }
    int columns, rows;
    const char *grid = env_switch_text_fresh(ENV_FILLPICK_GRID);
    if (grid && sscanf(grid, "%dx%d", &columns, &rows) == 2 && columns > 0 && rows > 0) {
        const int64_t room = TERRAIN_FILLPICK_PROBES - 1;
        // The product is taken in 64 bits so large counts cannot overflow. Rows give way, not
        // columns: 100x50 asks for 5,000 probes and is cut to 40 rows. More than 4,095 columns
        // leaves 0 rows, hence no grid.
        if ((int64_t)columns * rows > room) rows = (int)(room / columns);
        if (rows > 0) {
            t.columns = columns;
            t.rows = rows;
            for (int i = 0; i < rows; i++)
                for (int j = 0; j < columns; j++) {
                    TerrainFillProbe &p = t.probes[t.count++];
                    memset(&p, 0, sizeof p);
                    // Probes sit at cell centres. With 4 columns the first lands at 0.25 cx and
                    // the last at 1.75 cx.
                    p.x = ((j + 0.5) * 2 / columns - 1) * cx + cx;
                    p.y = ((i + 0.5) * 2 / rows - 1) * PROBE_ROW_HALF + cy;
                }
        }
    }
    t.min_x = t.min_y = 1e30;
    t.max_x = t.max_y = -1e30;
    for (uint32_t i = 0; i < t.count; i++) {
        TerrainFillProbe &p = t.probes[i];
        // Needed after the memset, because an id of 0 is a valid sector and would read as a hit.
        clear_hits(&p);
        t.min_x = fmin(t.min_x, p.x);
        t.max_x = fmax(t.max_x, p.x);
        t.min_y = fmin(t.min_y, p.y);
        t.max_y = fmax(t.max_y, p.y);
    }
}

// Finds the probes inside the projected triangle by barycentric weights, interpolates the view
// depth there and keeps the nearest face, separately for LP and HP.
void terrain_native_fillpick_probe(int lp, int32_t id0, int32_t id1, int32_t id2, int32_t id3,
                                   float ax, float ay, double az, float bx, float by, double bz,
                                   float cx, float cy, double cz)
{
    TerrainProbeTable &t = s_pick.table;
    // The interpolation divides by each corner's depth, so a triangle with a corner at or behind
    // the eye is dropped whole.
    if (az <= 1e-6 || bz <= 1e-6 || cz <= 1e-6) return;
    const double x0 = fmin(ax, fmin(bx, cx)), x1 = fmax(ax, fmax(bx, cx));
    const double y0 = fmin(ay, fmin(by, cy)), y1 = fmax(ay, fmax(by, cy));
    // Rejects a triangle that misses the box around all probes before the loop over up to 4,096 of
    // them.
    if (x1 < t.min_x || x0 > t.max_x || y1 < t.min_y || y0 > t.max_y) return;
    // Twice the signed screen area. The weights are divided by it, so either winding works, and a
    // triangle seen edge-on has to be left out.
    const double d = ((double)ay - cy) * ((double)cx - bx) + ((double)ax - cx) * ((double)by - cy);
    if (fabs(d) < 1e-9) return;
    for (uint32_t i = 0; i < t.count; i++) {
        TerrainFillProbe &p = t.probes[i];
        if (p.x < x0 || p.x > x1 || p.y < y0 || p.y > y1) continue;
        const double wa = (((double)by - cy) * (p.x - cx) + ((double)cx - bx) * (p.y - cy)) / d;
        const double wb = (((double)cy - ay) * (p.x - cx) + ((double)ax - cx) * (p.y - cy)) / d;
        const double wc = 1.0 - wa - wb;
        if (wa < 0 || wb < 0 || wc < 0) continue;
        // The reciprocal of depth, not depth itself, is linear across the screen. Halfway between
        // depths 100 and 300 it is 0.00667, so z is 150 and not 200.
        const double den = wa / az + wb / bz + wc / cz;
        if (den <= 1e-12) continue;
        const double z = 1.0 / den;
        if (lp) {
            // The strict comparison leaves the first face in place when two have equal depth.
            if (p.lp[0] != -1 && !(z < p.lp_depth)) continue;
            p.lp[0] = id0;
            p.lp[1] = id1;
            p.lp[2] = id2;
            p.lp[3] = id3;
            p.lp_depth = z;
        } else {
            if (p.hp[0] != -1 && !(z < p.hp_depth)) continue;
            p.hp[0] = id0;
            p.hp[1] = id1;
            p.hp_depth = z;
        }
    }
}

const TerrainProbeTable *terrain_native_fillpick_probes(void)
{
    return &s_pick.table;
}

void terrain_native_fillpick_reset_for_tests(void)
{
    memset(&s_pick, 0, sizeof s_pick);
    // With the box inverted and the count 0, probe tests find nothing until the next setup.
    s_pick.table.min_x = s_pick.table.min_y = 1e30;
    s_pick.table.max_x = s_pick.table.max_y = -1e30;
}

// ---- Reports ----

void terrain_native_fillpick_report(CPUState *cpu)
{
    const uint32_t level = level_id(cpu);
    FillPickTarget t;
    memset(&t, 0, sizeof t);
    t.level = level;
    const TerrainGameOps *ops = terrain_game_ops();
    if (ops->kelto_level_display_name)
        ops->kelto_level_display_name(level, t.label, sizeof t.label);
    const TerrainFillProbe &p = s_pick.table.probes[0];
    // After the test reset the ids are 0 rather than -1, so the count has to be checked as well.
    if (s_pick.table.count && p.lp[0] != -1) {
        t.valid = 1;
        t.sector = p.lp[0];
        t.face = p.lp[1];
        t.lp_id2 = p.lp[2];
        t.lp_depth = p.lp_depth;
        int has = 0;
        t.tag = face_tag(level, t.sector, t.face, &has);
        t.has_verdict = has;
    }
    if (s_pick.table.count && p.hp[0] != -1) {
        t.hp_valid = 1;
        t.hp_sector = p.hp[0];
        t.hp_face = p.hp[1];
        t.hp_depth = p.hp_depth;
    }
    // Handed over even when no LP face was hit, with valid left at 0, so the picker does not go on
    // showing an earlier face.
    native_ui_services()->fillpick_set_target(&t);
    // Comes before the early return because the grid may hit faces when the crosshair does not.
    terrain_native_fillgrid_report(level, t.label);
    if (!t.valid) return;
    const PickedFace now = {t.sector, t.face, level, t.tag};
    // The tag is part of the comparison, so changing a face's verdict under a still crosshair
    // prints a new line. A miss leaves the last pick alone: looking away and back at the same face
    // prints nothing.
    if (s_pick.printed && now.sector == s_pick.last.sector && now.face == s_pick.last.face &&
        now.level == s_pick.last.level && now.tag == s_pick.last.tag)
        return;
    s_pick.printed = 1;
    s_pick.last = now;
    // The star marks a tag that came from a recorded verdict.
    fprintf(stderr, "[fillpick] %s %d %d  tag=%s%s  lp_vz=%.0f  hp=%s", t.label, t.sector, t.face,
            t.tag ? "FILL" : "NOFILL", t.has_verdict ? "*" : "", t.lp_depth,
            t.hp_valid ? "" : "none");
    if (t.hp_valid)
        fprintf(stderr, "s%d/f%d vz=%.0f (%s LP by %.0f)", t.hp_sector, t.hp_face, t.hp_depth,
                t.hp_depth < t.lp_depth ? "in front of" : "behind", fabs(t.hp_depth - t.lp_depth));
    fputc('\n', stderr);
}

void terrain_native_fillgrid_report(uint32_t level, const char *label)
{
    const TerrainProbeTable &t = s_pick.table;
    // The census is marked done only once a grid exists, so builds without one do not use it up.
    if (s_pick.grid_done || t.columns <= 0 || t.rows <= 0) return;
    s_pick.grid_done = 1;
    GridFace *faces = s_pick.grid;
    int n = 0;
    // Starts at 1 to leave the crosshair's probe out of the census.
    for (uint32_t i = 1; i < t.count; i++) {
        const TerrainFillProbe &p = t.probes[i];
        if (p.lp[0] == -1) continue;
        int k = 0;
        while (k < n && !(faces[k].sector == p.lp[0] && faces[k].face == p.lp[1]))
            k++;
        if (k == n) {
            // Once the list is full, probes on new faces are dropped while faces already listed go
            // on counting.
            if (n == (int)TERRAIN_FILLGRID_FACES) continue;
            faces[n] = {p.lp[0], p.lp[1], face_tag(level, p.lp[0], p.lp[1], nullptr), 0, 0, 0};
            n++;
        }
        // An HP face at exactly the LP face's depth counts as cover.
        if (p.hp[0] == -1)
            faces[k].bare++;
        else if (p.hp_depth > p.lp_depth)
            faces[k].behind++;
        else
            faces[k].cover++;
    }
    fprintf(stderr, "[fillgrid-hdr] %s grid=%dx%d faces=%d\n", label, t.columns, t.rows, n);
    for (int k = 0; k < n; k++)
        fprintf(stderr, "[fillgrid] %s %d %d tag=%s bare=%d behind=%d cover=%d\n", label,
                faces[k].sector, faces[k].face, faces[k].tag ? "FILL" : "NOFILL", faces[k].bare,
                faces[k].behind, faces[k].cover);
}
