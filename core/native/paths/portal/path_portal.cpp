// core/native/paths/portal/path_portal.cpp: the portal path's hooks, capture, geometry and planes.
#include "core/native/paths/portal/path_portal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_scene.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/sky/path_cyclorama.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/native/subtick_view.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A correction for one level's portals, consumed by apply_nudge: du and dv shift the outline in
// world units along its in-plane horizontal and vertical axes, while su and sv scale it about its
// horizontal centre and its bottom. Row {13, 0.0, -3.0, 1.0, 1.0016} lowers the bottom by 3 units
// and stretches the height by 0.16 percent.
struct NudgeRow {
    int32_t level;
    double du, dv, su, sv;
};
// find_nudge returns the first row whose level matches, so a second row for the same level would
// have no effect. A level without a row keeps its outline as stored in guest memory.
const NudgeRow NUDGES[] = {
    {11, 48.8, -3.8, 1.0425, 1.0},    {41, 11.2, 4.4, 1.0803, 1.0585},
    {42, -16.5, -5.0, 1.082, 1.0629}, {44, -3.0, -3.2, 1.077, 1.0641},
    {45, -2.0, -4.4, 1.0824, 1.0585}, {13, 0.0, -3.0, 1.0, 1.0016},
    {21, 0.0, -5.0, 1.0, 1.0046},     {25, 0.0, -4.0, 1.0, 1.0038},
    {33, 0.0, -4.0, 1.0, 1.0043},     {52, 0.0, -4.0, 1.0, 1.0021},
    {54, 0.0, -4.0, 1.0, 1.0018},
};

// State shared by the hooks, the preview drawing and the plane query. The render hook empties the
// per-pass lists, each draw appends to them, the reveal reads them, and portal_native_planes uses
// them afterwards. The depth fields near the end describe only the preview being drawn and must be
// set before its triangles are emitted.
struct PortalState {
    NativeCamera camera;
    // Re-entry guards. The hooks call the guest function they stand on, and while the flag is set
    // a nested entry returns 0 at once instead of running the hook body again.
    int render_busy, draw_busy;
    uint32_t render_dumps, call_dumps;
    // Portals already matched to a guest draw in this pass. The reveal skips these, so a preview
    // the guest drew isn't added a second time.
    uint32_t found[PORTAL_MAX_FOUND];
    int found_count;
    PortalCapture captures[PORTAL_MAX_CAPTURES];
    int capture_count;
    int valid;
    // Frame of the last native render pass, which portal_native_planes compares with the current
    // frame to refuse stale captures.
    uint32_t capture_frame;
    // Last frame in which a preview surface was handled; 0 means none yet, which
    // portal_native_recent tests explicitly.
    uint32_t last_surface_frame;
    // Rotation of the latest dome and that of the pass before. The render hook moves current to
    // previous at the start of a pass, and the flags tell whether each matrix was really recorded.
    int32_t dome_matrix[9], prev_dome_matrix[9];
    int dome_flag, prev_dome_flag;
    int kind;            // of the current draw
    uint32_t scene_value; // the sky record the current draw shows
    int aperture;        // an aperture was drawn since the last aperture start
    // Inputs of sky_depth and edge_depth: ot_live is the ordering-table depth in view units (table
    // step times 128), ot_push the offset derived from it, and matched the deepest outline point.
    // They carry over from preview to preview, so a new drawing routine has to set them itself.
    double ot_live, ot_push, matched;
    uint32_t ot_checks, dome_lines; // printed in the process
    int reveal_printed;
};
PortalState s_p;

// Capacity of the dome storage. Vertices beyond the limit aren't decoded and faces naming them are
// dropped, colours beyond it count as black, and triangles stop being collected once the table is
// full.
enum : int { DOME_MAX_VERTS = 4096, DOME_MAX_COLOURS = 4096, DOME_MAX_TRIS = 8192 };
struct DomeTri {
    PortalClipVertex v[3];
    float depth; // mean view depth
};
// The dome's working storage (one preview at a time).
struct DomeWork {
    // Refilled by each sector, so an index is meaningful only while that sector is being decoded.
    // The triangle table below differs: it accumulates over all sectors of a sky.
    double sx[DOME_MAX_VERTS], sy[DOME_MAX_VERTS], z[DOME_MAX_VERTS];
    uint32_t colours[DOME_MAX_COLOURS];
    DomeTri tris[DOME_MAX_TRIS];
};
// Static rather than local because of its size: the three double arrays alone take 96 KB. The
// price is that dome drawing can't be nested.
DomeWork s_dome;

// Doubles as the null test for guest pointers, since 0 and the first 64 KB of RAM lie below the
// lower limit.
bool is_ram(uint32_t addr)
{
    return addr >= 0x80010000u && addr <= 0x801FFFFFu;
}

// Reads through RAM addresses only; anything else reads as 0.
uint32_t rd(CPUState *cpu, uint32_t addr)
{
    // The last byte is checked too, so a word starting at 0x801FFFFE reads as 0 instead of running
    // past the end of RAM.
    return is_ram(addr) && is_ram(addr + 3u) ? cpu->read32(cpu, addr) : 0u;
}

bool native_on(void)
{
    return native_owns_display() != 0;
}

// Besides native drawing, a dump needs the hooks for its printing and path isolation needs them to
// record the primitive interval of each guest draw. With none of the three the hooks return 0 and
// leave all state alone.
bool hooks_wanted(void)
{
    return native_on() || env_switch_on(ENV_PORTAL_DUMP) || render_path_isolating();
}

// The comparison is unsigned, so a negative or garbage count becomes the full table size instead
// of a negative loop bound. Entries may still be null, hence the is_ram test that callers make on
// each one.
int table_count(CPUState *cpu)
{
    const uint32_t n = rd(cpu, PORTAL_COUNT_WORD);
    return n < (uint32_t)PORTAL_TABLE_SIZE ? (int)n : PORTAL_TABLE_SIZE;
}

uint32_t table_entry(CPUState *cpu, int i)
{
    return rd(cpu, PORTAL_TABLE + 4u * (uint32_t)i);
}

// The members follow the order of the four guest words, y before x. Brace initialisers depend on
// that order, as in the reveal.
struct ClipRect {
    int32_t y0, y1, x0, x1;
};
// Each guest word carries its coordinate in the upper half, sign included: 0x00640000 gives 100
// and 0xFFFF0000 gives -1. The pairs are returned as stored, possibly reversed, which is why the
// drawing code swaps them first.
ClipRect read_clip(CPUState *cpu)
{
    ClipRect r;
    r.y0 = (int16_t)(rd(cpu, PORTAL_CLIP_RECT) >> 16);
    r.y1 = (int16_t)(rd(cpu, PORTAL_CLIP_RECT + 4u) >> 16);
    r.x0 = (int16_t)(rd(cpu, PORTAL_CLIP_RECT + 8u) >> 16);
    r.x1 = (int16_t)(rd(cpu, PORTAL_CLIP_RECT + 12u) >> 16);
    return r;
}

// World to camera space: (-dy, -dz, dx) rotated by the camera matrix.
void to_camera(const NativeCamera *cam, const double p[3], double out[3])
{
    const double dx = p[0] - cam->eff_pos[0], dy = p[1] - cam->eff_pos[1],
                 dz = p[2] - cam->eff_pos[2];
    // The argument order turns world axes into camera axes before rotation: camera x runs along
    // -y, camera y along -z (screen y grows downwards) and camera z, the depth, along +x.
    path_matrix_apply(cam->matrix, -dy, -dz, dx, &out[0], &out[1], &out[2]);
}

void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
double dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double length(const double a[3])
{
    return std::sqrt(dot(a, a));
}

// The nudge of a level: TINDREL_PORTAL_NUDGE's entry, else the built-in row; false for none.
bool find_nudge(int32_t level, double *du, double *dv, double *su, double *sv)
{
    const char *text = env_switch_text_fresh(ENV_PORTAL_NUDGE);
    if (text && *text) {
        const char *p = text;
        while (*p) {
            int lv = 0;
            double a = 0, b = 0, c = 1, d = 1;
            // Entries have the form level:du,dv,su,sv and are separated by semicolons. Both shifts
            // are required for an entry to count; the scales default to 1.
            const int fields = sscanf(p, "%d:%lf,%lf,%lf,%lf", &lv, &a, &b, &c, &d);
            // A single scale applies to both axes: "11:5,2,1.1" gives su = 1.1 and sv = 1.1.
            if (fields == 4) d = c;
            if (fields >= 3 && lv == level) {
                *du = a;
                *dv = b;
                *su = c;
                *sv = d;
                return true;
            }
            const char *semi = strchr(p, ';');
            if (!semi) break;
            p = semi + 1;
        }
    }
    // Reached when the switch is unset or has no usable entry for this level, so overriding one
    // level leaves the built-in rows of the others in force.
    for (const NudgeRow &r : NUDGES) {
        if (r.level != level) continue;
        *du = r.du;
        *dv = r.dv;
        *su = r.su;
        *sv = r.sv;
        return true;
    }
    return false;
}

// Builds a frame in the portal's own plane (normal, up, sideways), measures the outline in it,
// then moves and scales each point along the two in-plane axes. Needs at least three points. The
// points stay untouched when the first three are collinear or the portal lies flat, because then
// no such frame exists.
void apply_nudge(double pts[][3], int n, double du, double dv, double su, double sv)
{
    const double e1[3] = {pts[1][0] - pts[0][0], pts[1][1] - pts[0][1], pts[1][2] - pts[0][2]};
    const double e2[3] = {pts[2][0] - pts[0][0], pts[2][1] - pts[0][1], pts[2][2] - pts[0][2]};
    double nrm[3];
    cross(e1, e2, nrm);
    const double nl = length(nrm);
    if (nl < 1e-9) return;
    for (double &v : nrm)
        v /= nl;
    const double z[3] = {0, 0, 1};
    const double zn = dot(z, nrm);
    // The world z axis with its component along the normal removed, which leaves the direction
    // within the plane that points most nearly upwards.
    double u[3] = {z[0] - zn * nrm[0], z[1] - zn * nrm[1], z[2] - zn * nrm[2]};
    const double ul = length(u);
    // A horizontal portal has its normal along z, so nothing remains to normalise and dividing
    // would blow up.
    if (ul < 1e-9) return;
    for (double &v : u)
        v /= ul;
    double r[3];
    cross(nrm, u, r);
    // Extents relative to the first point: the lowest height and both sides. They provide the
    // fixed references for scaling, so the bottom edge stays put apart from dv and the centre
    // apart from du.
    double vmin = 1e300, hmin = 1e300, hmax = -1e300;
    for (int i = 0; i < n; i++) {
        const double d[3] = {pts[i][0] - pts[0][0], pts[i][1] - pts[0][1], pts[i][2] - pts[0][2]};
        const double h = dot(d, r), v = dot(d, u);
        if (v < vmin) vmin = v;
        if (h < hmin) hmin = h;
        if (h > hmax) hmax = h;
    }
    const double hc = 0.5 * (hmin + hmax);
    // A copy, because the loop rewrites pts[0] in its first round while the later points still
    // have to be measured from the original position.
    double p0[3] = {pts[0][0], pts[0][1], pts[0][2]};
    for (int i = 0; i < n; i++) {
        const double d[3] = {pts[i][0] - p0[0], pts[i][1] - p0[1], pts[i][2] - p0[2]};
        const double dn = dot(d, nrm);
        // With sides at -100 and 100, su = 1.05 and du = 10, the centre is 0 and the sides end at
        // -95 and 115. The distance along the normal, dn, is put back unscaled, so an outline that
        // isn't quite flat keeps its relief.
        const double h = (dot(d, r) - hc) * su + hc + du;
        const double v = (dot(d, u) - vmin) * sv + vmin + dv;
        for (int k = 0; k < 3; k++)
            pts[i][k] = p0[k] + nrm[k] * dn + r[k] * h + u[k] * v;
    }
}

// All or nothing: one point at view depth 1 or nearer makes the result 0, because its perspective
// division would give no usable screen position. Callers therefore read a result of 2 or less as
// "no projected outline" and take a fallback.
int project_outline(CPUState *cpu, const NativeCamera *cam, uint32_t portal, int nudge,
                    PortalScreenPoint out[PORTAL_MAX_POINTS])
{
    double pts[PORTAL_MAX_POINTS][3];
    const int n = portal_native_read_outline(cpu, portal, pts, nudge);
    if (n == 0) return 0;
    for (int i = 0; i < n; i++) {
        double sx, sy;
        const double z = portal_native_project_point(cam, pts[i][0], pts[i][1], pts[i][2], &sx, &sy);
        if (z <= 1.0) return 0;
        out[i] = {(float)sx, (float)sy, z};
    }
    return n;
}

bool planes_dbg(void)
{
    return env_switch_on(ENV_PORTAL_PLANES_DBG) != 0;
}

// Dumps start at this frame and not at the first, 1750 unless the switch says otherwise.
int64_t dump_first_frame(void)
{
    return env_switch_int(ENV_PORTAL_FRAME, 1750);
}

// The five rotation words and the four clip-rectangle words, put back after a hook.
struct SavedWords {
    // GTE control registers 0 to 4, which pack the nine rotation elements two to a word.
    uint32_t rot[5];
    uint32_t clip[4];
};
// Taken after the guest function has run, so what restore_words puts back is the state that
// function left behind for the rest of the game.
void save_words(CPUState *cpu, SavedWords *w)
{
    for (int i = 0; i < 5; i++)
        w->rot[i] = cpu->cop2_ctrl[i];
    for (int i = 0; i < 4; i++)
        w->clip[i] = rd(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i);
}
void restore_words(CPUState *cpu, const SavedWords *w)
{
    for (int i = 0; i < 5; i++)
        cpu->cop2_ctrl[i] = w->rot[i];
    // Clip words are compared first, so a rectangle nobody changed causes no guest write. The
    // registers are plain host memory and are copied back regardless.
    for (int i = 0; i < 4; i++)
        if (rd(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i) != w->clip[i])
            cpu->write32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i, w->clip[i]);
}

void print_render_dump(CPUState *cpu)
{
    const int n = table_count(cpu);
    fprintf(stderr, "[portal-dump f=%u] RenderPortals: g_PortalCount=%u yaw=%d pitch=%d\n",
            tindrel_frame, rd(cpu, PORTAL_COUNT_WORD), (int32_t)rd(cpu, PORTAL_YAW),
            (int32_t)rd(cpu, PORTAL_PITCH));
    for (int i = 0; i < n; i++) {
        const uint32_t p = table_entry(cpu, i);
        if (!is_ram(p)) {
            fprintf(stderr, "  portal[%u] = NULL\n", (unsigned)i);
            continue;
        }
        const uint32_t sb = rd(cpu, p);
        const int32_t npts = (int32_t)rd(cpu, p + 4u);
        // The same range that portal_native_read_outline accepts. Outside it that function fills
        // nothing, so the loop must leave this portal before using the points array.
        const bool ok = npts >= 3 && npts <= PORTAL_MAX_POINTS;
        double sx = 0, sy = 0;
        const double p0[3] = {(double)(int32_t)rd(cpu, p + 32u), (double)(int32_t)rd(cpu, p + 36u),
                              (double)(int32_t)rd(cpu, p + 40u)};
        const double vz = portal_native_project_point(&s_p.camera, p0[0], p0[1], p0[2], &sx, &sy);
        fprintf(stderr,
                "  portal[%u]@%08X skybox=%08X levelId=%d npts=%d%s bg=%06X -> "
                "screen(%.0f,%.0f) viewZ=%.0f\n",
                (unsigned)i, p, sb, (int32_t)rd(cpu, p + 28u), npts, ok ? "" : " OVER-CAP",
                rd(cpu, sb + 24u) & 0xFFFFFFu, sx, sy, vz);
        if (!ok) continue;
        double pts[PORTAL_MAX_POINTS][3];
        portal_native_read_outline(cpu, p, pts, 0);
        double c[3] = {0, 0, 0};
        for (int k = 0; k < npts; k++)
            for (int j = 0; j < 3; j++)
                c[j] += pts[k][j] / npts;
        const double a[3] = {pts[0][0] - c[0], pts[0][1] - c[1], pts[0][2] - c[2]};
        const int h = npts / 2;
        const double b[3] = {pts[h][0] - c[0], pts[h][1] - c[1], pts[h][2] - c[2]};
        double nr[3];
        cross(a, b, nr);
        const double nl = length(nr);
        if (nl > 0)
            for (double &v : nr)
                v /= nl;
        double rad = 0;
        for (int k = 0; k < npts; k++) {
            const double d[3] = {pts[k][0] - c[0], pts[k][1] - c[1], pts[k][2] - c[2]};
            rad = std::fmax(rad, length(d));
        }
        fprintf(stderr, "    world c=(%.0f,%.0f,%.0f) n=(%.4f,%.4f,%.4f) rad=%.0f\n", c[0], c[1],
                c[2], nr[0], nr[1], nr[2], rad);
        if (vz <= 1.0) continue;
        fprintf(stderr, "    outline:");
        for (int k = 0; k < npts; k++) {
            double px, py;
            const double z =
                portal_native_project_point(&s_p.camera, pts[k][0], pts[k][1], pts[k][2], &px, &py);
            fprintf(stderr, " [%d](%.1f,%.1f)vz=%.0f", k, px, py, z);
        }
        fprintf(stderr, "\n");
    }
}

// The GTE rotation beside the preview matrix the driver would install.
void print_pmat(CPUState *cpu)
{
    int32_t gte[9], drv[9];
    const uint32_t *g = cpu->cop2_ctrl;
    path_matrix_from_words(g[0], g[1], g[2], g[3], g[4], gte);
    portal_native_preview_matrix(cpu, drv);
    int worst = 0;
    // Largest difference of an element, where 4096 stands for 1.0: a worst of 41 is about one
    // percent, and 0 means both matrices agree.
    for (int i = 0; i < 9; i++)
        worst = std::max(worst, std::abs(gte[i] - drv[i]));
    const uint32_t w0 = rd(cpu, PORTAL_CAMERA_ANGLES), w1 = rd(cpu, PORTAL_CAMERA_ANGLES + 4u);
    fprintf(stderr,
            "[pmat f=%u] gte=[%d %d %d|%d %d %d|%d %d %d] drv=[%d %d %d|%d %d %d|%d %d %d] "
            "worst=%d raw c4C=%d c4E=%d c50=%d yaw=%d pitch=%d\n",
            tindrel_frame, gte[0], gte[1], gte[2], gte[3], gte[4], gte[5], gte[6], gte[7], gte[8],
            drv[0], drv[1], drv[2], drv[3], drv[4], drv[5], drv[6], drv[7], drv[8], worst,
            (int16_t)(w0 & 0xFFFFu), (int16_t)(w0 >> 16), (int16_t)(w1 & 0xFFFFu),
            (int32_t)rd(cpu, PORTAL_YAW), (int32_t)rd(cpu, PORTAL_PITCH));
}

// The secondary and blended calls' GTE state, sky record and primitives.
void print_call_dump_sky(CPUState *cpu, uint32_t a0, uint32_t prim0, uint32_t prim1)
{
    const uint32_t *c = cpu->cop2_ctrl;
    fprintf(stderr, "    GTE post: M=%08X %08X %08X %08X %08X TR=%d,%d,%d OFX=%d OFY=%d H=%u\n", c[0],
            c[1], c[2], c[3], c[4], (int32_t)c[5], (int32_t)c[6], (int32_t)c[7], (int32_t)c[24],
            (int32_t)c[25], c[26] & 0xFFFFu);
    const uint32_t table = rd(cpu, a0 + 4u), sec0 = rd(cpu, table);
    fprintf(stderr, "    skybox cnt=%u sectorArr=%08X sec0=%08X  sec0 hdr:", rd(cpu, a0), table, sec0);
    for (uint32_t k = 0; k < 6; k++)
        fprintf(stderr, " [%02X]=%08X", 4u * k, rd(cpu, sec0 + 4u * k));
    fprintf(stderr, "\n    sec0 verts@+18:");
    for (uint32_t k = 0; k < 4; k++)
        fprintf(stderr, " %08X", rd(cpu, sec0 + 24u + 4u * k));
    fprintf(stderr, "\n    prims:");
    // Prints the start of what the guest draw appended, at most ten words and never beyond the end
    // of the primitives.
    for (uint32_t at = prim0, k = 0; at + 4u <= prim1 && k < 10; at += 4u, k++)
        fprintf(stderr, " %08X", rd(cpu, at));
    fprintf(stderr, "\n");
}

void print_call_dump(CPUState *cpu, const char *name, uint32_t a0, uint32_t bytes, uint32_t far,
                     uint32_t fade_word)
{
    const ClipRect r = read_clip(cpu);
    // The portal is looked up by sky record first and by the centre of the clip rectangle
    // otherwise, the same way the drawing code does it, so the dump shows the match the preview
    // will use.
    const uint32_t p =
        portal_native_find_portal(cpu, a0, 0.5 * (r.x0 + r.x1), 0.5 * (r.y0 + r.y1));
    const double vz = p ? portal_native_max_depth(cpu, &s_p.camera, p, 1) : -1.0;
    // A colour has 24 bits, so FFFFFFFF in the dump can't be mistaken for one; it marks an a0
    // outside RAM.
    const uint32_t colour = is_ram(a0) ? rd(cpu, a0) & 0xFFFFFFu : 0xFFFFFFFFu;
    fprintf(stderr,
            "[portal-dump f=%u] %s a0=%08X colour=%06X clip x[%d,%d] y[%d,%d] OTdepth=%d "
            "matchedViewZ=%.0f nativeZ=%.3f  prims=%u bytes  fogFC=%06X IR0=%u(t=%.3f)\n",
            tindrel_frame, name, a0, colour, r.x0, r.x1, r.y0, r.y1,
            (int32_t)rd(cpu, PORTAL_OT_DEPTH), vz,
            p ? portal_native_zmap(vz - terrain_native_plane_margin()) : 0.8f, bytes, far,
            fade_word & 0xFFFFu,
            (fade_word & 0xFFFFu) / 4096.0);
    if (!p) return;
    PortalScreenPoint pts[PORTAL_MAX_POINTS];
    const int n = portal_native_project_outline(cpu, &s_p.camera, p, pts);
    if (n <= 2) return;
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (int i = 0; i < n; i++) {
        x0 = std::fmin(x0, pts[i].sx);
        x1 = std::fmax(x1, pts[i].sx);
        y0 = std::fmin(y0, pts[i].sy);
        y1 = std::fmax(y1, pts[i].sy);
    }
    fprintf(stderr,
            "    outline-bbox x[%.0f,%.0f] y[%.0f,%.0f] (rect x[%d,%d]) wsF=%.3f visX[%.0f,%.0f]\n",
            x0, x1, y0, y1, r.x0, r.x1, s_p.camera.stretch, s_p.camera.left_bound,
            s_p.camera.right_bound);
}

// ---- Preview drawing ----

SceneTri portal_tri(const float x[3], const float y[3], const float z[3], uint32_t colour)
{
    SceneTri t = {};
    for (int i = 0; i < 3; i++)
        t.v[i] = {x[i], y[i], z[i], 0.0f, 0.0f, colour, 0.0f};
    return t;
}

// The plane stores the reciprocal of depth, which is linear across the screen, so evaluating it at
// a pixel and inverting gives the exact perspective depth: 0.001 becomes 1000. At or beyond the
// plane's horizon the sum is no longer positive and the depth is taken as 1e9.
float plane_depth(double a, double b, double c, double sx, double sy)
{
    const double s = a * sx + b * sy + c;
    const double d = s > 1e-9 ? 1.0 / s : 1e9;
    return portal_native_zmap(d - terrain_native_plane_margin());
}

// Adjusts a mapped depth with the ordering-table values of the current preview, so ot_live,
// ot_push and matched must already belong to it.
float sky_depth(float z)
{
    return portal_native_sky_depth(z, s_p.ot_live, s_p.matched, s_p.ot_push);
}

// Stamps the triangle with the current scene_value, which is why each drawing routine sets that
// field before its first triangle.
void add_plain(const SceneTri &t, int category)
{
    native_scene_add_tri_ex(&t, category, 0, (int32_t)s_p.scene_value);
}

// The draw kind goes into the low half of the tag. The tag stays in force for later triangles, so
// the functions that set it return it to 0 when done.
void set_portal_tag(void)
{
    native_scene_set_tag(0x90000000u | ((uint32_t)s_p.kind & 0xFFFFu));
}

// Works on view depth, before mapping: the offsets are added in world units and the mapped result
// is capped at 1, the far end of the range.
float edge_depth(double view_depth, double extra)
{
    return std::fmin(1.0f, portal_native_zmap(view_depth + s_p.ot_push + extra));
}

double sky_eps(void)
{
    return env_switch_float(ENV_PORTAL_SKY_EPS, 24.0);
}

// Converts a world-unit margin to pixels at each point's own depth. With eff_h 320, margin 4 and
// depth 640 the distance is 2 pixels. Depths of 1 or less count as 1, which avoids dividing by
// zero, and a negative margin gives negative distances.
void aperture_distances(const PortalScreenPoint *pts, int n, double margin, double *dist)
{
    const double h = s_p.camera.eff_h;
    for (int i = 0; i < n; i++)
        dist[i] = pts[i].depth > 1.0 ? h * margin / pts[i].depth : h * margin;
}

} // namespace

// Adds the triangle as preview surface and, when no aperture has been drawn for this portal, also
// as mask. With an aperture the opening is already masked, so a second mask is left out.
void portal_native_emit(const SceneTri *tri)
{
    if (!render_path_enabled(RP_PORTAL)) return;
    set_portal_tag();
    if (!s_p.aperture) add_plain(*tri, SCENE_CAT_PORTALMASK);
    add_plain(*tri, SCENE_CAT_CYCLORAMA);
    native_scene_set_tag(0);
}

// Draws a closed strip between the outline and its offset copy, two triangles per edge. The
// category decides its role: the aperture passes the mask category, the flat band passes the sky
// category.
void portal_native_rim(const PortalScreenPoint *pts, int n, const double *dist, uint32_t colour,
                       int category)
{
    if (!render_path_enabled(RP_PORTAL) || n < 3) return;
    set_portal_tag();
    double neg[PORTAL_MAX_POINTS];
    for (int i = 0; i < n; i++)
        neg[i] = -dist[i];
    float ox[PORTAL_MAX_POINTS], oy[PORTAL_MAX_POINTS];
    portal_native_offset_outline(pts, n, neg, ox, oy);
    const double eps = sky_eps();
    for (int i = 0; i < n; i++) {
        // Wraps the last point to the first, so the strip closes.
        const int j = (i + 1) % n;
        // Both rings take the depth of the outline point they come from, since an offset point has
        // none of its own. The extra distance sets the strip slightly behind the outline.
        const float zi = edge_depth(pts[i].depth, eps), zj = edge_depth(pts[j].depth, eps);
        const float x1[3] = {pts[i].sx, pts[j].sx, ox[j]}, y1[3] = {pts[i].sy, pts[j].sy, oy[j]};
        const float z1[3] = {zi, zj, zj};
        const float x2[3] = {pts[i].sx, ox[j], ox[i]}, y2[3] = {pts[i].sy, oy[j], oy[i]};
        const float z2[3] = {zi, zj, zi};
        add_plain(portal_tri(x1, y1, z1, colour), category);
        add_plain(portal_tri(x2, y2, z2, colour), category);
    }
    native_scene_set_tag(0);
}

// Masks the opening of a portal and returns 1, or returns 0 with the flag cleared. The flag steers
// portal_native_emit for the triangles that follow, so this has to run before the preview surface
// is emitted. A caller with a depth plane passes it in; otherwise one is fitted to the given
// outline.
int portal_native_aperture(CPUState *cpu, uint32_t portal, const PortalScreenPoint *given, int n,
                           int have_plane, double a, double b, double c)
{
    // Cleared before the tests, so every refusal leaves the following triangles to write their own
    // mask.
    s_p.aperture = 0;
    if (!env_switch_on(ENV_PORTAL_APERTURE) || n < 3 || n > PORTAL_MAX_POINTS ||
        !render_path_enabled(RP_PORTAL))
        return 0;
    PortalScreenPoint raw[PORTAL_MAX_POINTS];
    const PortalScreenPoint *used = given;
    bool band = false;
    if (portal && portal_native_project_outline_raw(cpu, &s_p.camera, portal, raw) == n) {
        // A nudge moved the outline if a corner differs by more than 0.01 pixel. The mask then
        // uses the unnudged outline, and the strip between the two is filled further down.
        for (int i = 0; i < n && !band; i++)
            band = std::fabs(raw[i].sx - given[i].sx) > 0.01f ||
                   std::fabs(raw[i].sy - given[i].sy) > 0.01f;
        if (band) used = raw;
    }
    const double margin = portal_native_aperture_margin(cpu, portal);
    double dist[PORTAL_MAX_POINTS];
    aperture_distances(used, n, margin, dist);
    float ox[PORTAL_MAX_POINTS], oy[PORTAL_MAX_POINTS];
    if (margin < 0) {
        portal_native_offset_outline(used, n, dist, ox, oy);
    } else {
        for (int i = 0; i < n; i++) {
            ox[i] = used[i].sx;
            oy[i] = used[i].sy;
        }
    }
    // Fitted on the given outline although the corners may come from the raw or offset one: the
    // plane extends beyond its points, so it can be evaluated at those corners too. If the fit
    // fails, each corner falls back to its own depth.
    if (!have_plane) have_plane = portal_native_fit_depth_plane(given, n, &a, &b, &c);
    float z[PORTAL_MAX_POINTS];
    for (int i = 0; i < n; i++)
        z[i] = sky_depth(have_plane ? plane_depth(a, b, c, ox[i], oy[i])
                                    : portal_native_zmap(used[i].depth -
                                                         terrain_native_plane_margin()));
    for (int k = 2; k < n; k++) {
        const float x[3] = {ox[0], ox[k - 1], ox[k]}, y[3] = {oy[0], oy[k - 1], oy[k]};
        const float zz[3] = {z[0], z[k - 1], z[k]};
        add_plain(portal_tri(x, y, zz, 0xFF000000u), SCENE_CAT_PORTALMASK);
    }
    if (margin > 0) {
        double rim[PORTAL_MAX_POINTS];
        aperture_distances(given, n, margin, rim);
        portal_native_rim(given, n, rim, 0xFF000000u, SCENE_CAT_PORTALMASK);
    }
    // Covers the gap between the guest's outline and the nudged one with one quad per edge, pushed
    // back so that it lies behind the opening's surface.
    if (band) {
        const double back = env_switch_float(ENV_PORTAL_BAND_BACK, 24.0);
        for (int i = 0; i < n; i++) {
            const int j = (i + 1) % n;
            const PortalScreenPoint q[4] = {raw[i], raw[j], given[j], given[i]};
            float qz[4];
            for (int k = 0; k < 4; k++)
                qz[k] = edge_depth(q[k].depth, back);
            for (int t2 = 0; t2 < 2; t2++) {
                const int i1 = t2 == 0 ? 1 : 2, i2 = t2 == 0 ? 2 : 3;
                const float x[3] = {q[0].sx, q[i1].sx, q[i2].sx};
                const float y[3] = {q[0].sy, q[i1].sy, q[i2].sy};
                const float zz[3] = {qz[0], qz[i1], qz[i2]};
                add_plain(portal_tri(x, y, zz, 0xFF000000u), SCENE_CAT_PORTALMASK);
            }
        }
    }
    // Set last, once the mask triangles are in the scene.
    s_p.aperture = 1;
    return 1;
}

// Draws a portal's flat fill in three steps: choose colour and ordering-table depth, draw the
// aperture, then fan the projected outline. When the outline can't be projected it fills the clip
// rectangle instead. A colour of 0xFFFFFFFF means "take it from the guest record"; an ot_value of
// 0 means "derive the depth from the outline".
void portal_native_ot_band(CPUState *cpu, uint32_t a0, int secondary, uint32_t portal,
                           uint32_t colour, uint32_t ot_value, uint32_t far, double t)
{
    const bool from_a0 = colour == 0xFFFFFFFFu;
    // The fill colour sits in the first word for a close-type call and 24 bytes into the sky
    // record for the others. The top byte is dropped in both cases.
    const uint32_t e = from_a0 ? (is_ram(a0) ? rd(cpu, secondary ? a0 + 24u : a0) & 0xFFFFFFu : 0u)
                               : colour & 0xFFFFFFu;
    ClipRect r = read_clip(cpu);
    if (r.x0 > r.x1) std::swap(r.x0, r.x1);
    if (r.y0 > r.y1) std::swap(r.y0, r.y1);
    // An empty rectangle draws nothing and leaves the depth state and the aperture flag as they
    // were.
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
    const double cx = 0.5 * (r.x0 + r.x1), cy = 0.5 * (r.y0 + r.y1);
    const uint32_t p = portal ? portal : portal_native_find_portal(cpu, a0, cx, cy);
    PortalScreenPoint pts[PORTAL_MAX_POINTS];
    int n = 0;
    if (p) {
        s_p.scene_value = rd(cpu, p);
        n = portal_native_project_outline(cpu, &s_p.camera, p, pts);
    } else {
        s_p.scene_value = a0;
    }
    const bool dbg = env_switch_on(ENV_PORTAL_BAND_DBG) != 0;
    const uint32_t fill = portal_native_rgb_lerp(e, far, t) | 0xFF000000u;
    // One table step is 128 view units, so a guest value of 20 becomes 2560. The guest's value is
    // trusted only when the colour comes from its record too, that is, when the call describes
    // this very portal.
    double live = from_a0 ? rd(cpu, PORTAL_OT_DEPTH) * 128.0 : ot_value ? ot_value * 128.0 : 0.0;
    if (live == 0.0 && n > 2) live = portal_native_ot_band_depth(pts, n);
    s_p.ot_live = live;
    const float margin = terrain_native_plane_margin();
    // No usable outline: either no portal matched or one of its points lies at or behind the eye.
    // The visible part is then whatever the guest's clip rectangle covers.
    if (n <= 2) {
        const uint32_t near = portal_native_find_portal(cpu, a0, cx, cy);
        const double d = near ? portal_native_max_depth(cpu, &s_p.camera, near, 1) : -1.0;
        float base;
        bool plane = false;
        double a = 0, b = 0, c = 0;
        // With nothing in front of the eye to measure, the fill goes to depth 2 without a push,
        // practically at the viewer.
        if (!near || d <= 1.0) {
            s_p.ot_push = 0;
            base = portal_native_zmap(2.0 - margin);
        } else {
            s_p.ot_push = portal_native_ot_push(live);
            base = portal_native_zmap(d - margin);
            // A tilted plane is used only when the caller named the portal; a portal found by
            // nearness supplies just its greatest depth. The plane comes from world points, so it
            // works even where the projection failed.
            if (portal) plane = portal_native_world_plane(cpu, &s_p.camera, portal, &a, &b, &c);
        }
        base = sky_depth(base);
        // No aperture belongs to a rectangle fill: it writes its own mask, whatever aperture an
        // earlier preview left drawn (without one, a portal reaching behind the eye is lost).
        s_p.aperture = 0;
        const float x[4] = {(float)r.x0, (float)r.x1, (float)r.x1, (float)r.x0};
        const float y[4] = {(float)r.y0, (float)r.y0, (float)r.y1, (float)r.y1};
        float z[4];
        for (int i = 0; i < 4; i++)
            z[i] = plane ? sky_depth(plane_depth(a, b, c, x[i], y[i])) : base;
        // Two triangles sharing corner 0 make up the rectangle.
        for (int k = 2; k < 4; k++) {
            const float tx[3] = {x[0], x[k - 1], x[k]}, ty[3] = {y[0], y[k - 1], y[k]};
            const float tz[3] = {z[0], z[k - 1], z[k]};
            const SceneTri tri = portal_tri(tx, ty, tz, fill);
            portal_native_emit(&tri);
        }
        return;
    }
    if (live <= 0) s_p.ot_live = live = portal_native_ot_band_depth(pts, n);
    s_p.ot_push = portal_native_ot_push(live);
    if (from_a0 && env_switch_on(ENV_PORTAL_DUMP) && s_p.ot_checks < 8) {
        s_p.ot_checks++;
        const long guest = (long)(int32_t)rd(cpu, PORTAL_OT_DEPTH);
        const long mirrored = (long)std::trunc(live / 128.0);
        if (guest == mirrored)
            fprintf(stderr, "[portal-otchk f=%u] ok B=%ld (vz %.0f)\n", tindrel_frame, guest, live);
        else
            fprintf(stderr, "[portal-otchk f=%u] MISMATCH mirrored=%ld live=%ld\n", tindrel_frame,
                    mirrored, guest);
    }
    double v = 0;
    // The deepest outline point becomes the reference that sky_depth receives as the matched
    // depth.
    for (int i = 0; i < n; i++)
        v = std::fmax(v, pts[i].depth);
    s_p.matched = v;
    s_p.last_surface_frame = tindrel_frame;
    portal_native_aperture(cpu, p, pts, n, 0, 0, 0, 0);
    const double s = portal_native_aperture_margin(cpu, p);
    double dist[PORTAL_MAX_POINTS];
    aperture_distances(pts, n, s, dist);
    float ox[PORTAL_MAX_POINTS], oy[PORTAL_MAX_POINTS];
    double a = 0, b = 0, c = 0;
    bool plane = false;
    // The surface corners are offset in the same way as the aperture's when the margin is
    // negative; otherwise mask and fill would end at different edges.
    if (s_p.aperture && s < 0) {
        portal_native_offset_outline(pts, n, dist, ox, oy);
    } else {
        for (int i = 0; i < n; i++) {
            ox[i] = pts[i].sx;
            oy[i] = pts[i].sy;
        }
    }
    // The same fit the aperture makes from this outline, so both evaluate to equal depths at equal
    // pixels.
    if (s_p.aperture) plane = portal_native_fit_depth_plane(pts, n, &a, &b, &c);
    const uint32_t band_colour = dbg ? 0xFFFF0000u : fill;
    for (int k = 2; k < n; k++) {
        const int idx[3] = {0, k - 1, k};
        float x[3], y[3], z[3];
        for (int q = 0; q < 3; q++) {
            x[q] = ox[idx[q]];
            y[q] = oy[idx[q]];
            z[q] = sky_depth(plane ? plane_depth(a, b, c, x[q], y[q])
                                   : portal_native_zmap(pts[idx[q]].depth - margin));
        }
        const SceneTri tri = portal_tri(x, y, z, band_colour);
        portal_native_emit(&tri);
    }
    // A positive margin leaves the fan on the outline itself, and the widening is added as a strip
    // around it.
    if (s_p.aperture && s > 0)
        portal_native_rim(pts, n, dist, dbg ? 0xFF0000FFu : fill, SCENE_CAT_CYCLORAMA);
}

namespace {

ClipRect sorted_clip(CPUState *cpu)
{
    ClipRect r = read_clip(cpu);
    if (r.x0 > r.x1) std::swap(r.x0, r.x1);
    if (r.y0 > r.y1) std::swap(r.y0, r.y1);
    return r;
}

// With no points the result is an inverted box, minimum above maximum, so callers check the point
// count first.
void outline_box(const PortalScreenPoint *pts, int n, float *x0, float *y0, float *x1, float *y1)
{
    *x0 = *y0 = 1e30f;
    *x1 = *y1 = -1e30f;
    for (int i = 0; i < n; i++) {
        *x0 = std::fmin(*x0, pts[i].sx);
        *y0 = std::fmin(*y0, pts[i].sy);
        *x1 = std::fmax(*x1, pts[i].sx);
        *y1 = std::fmax(*y1, pts[i].sy);
    }
}

// Sector cull, vertex and colour decode, and the projected faces of one format 0 sky sector.
void dome_sector(CPUState *cpu, uint32_t sec, const int32_t rot[9], uint32_t far, double t,
                 int *ntri)
{
    const NativeCamera &cam = s_p.camera;
    const uint32_t w0 = rd(cpu, sec), w4 = rd(cpu, sec + 4u), w8 = rd(cpu, sec + 8u);
    const uint32_t w12 = rd(cpu, sec + 12u), w16 = rd(cpu, sec + 16u);
    // The cull compares the depth of the sector's reference point with the threshold in the low
    // half of the second word and drops the sector when the threshold is as large or larger. With
    // a stretched camera the test is skipped, since a sector outside the guest's view can be
    // visible there.
    if (!cam.stretched) {
        const double cx = (int16_t)(w0 & 0xFFFFu), cy = (int16_t)(w0 >> 16), cz = (int16_t)(w4 >> 16);
        const double depth = (rot[6] * cx + rot[7] * cy + rot[8] * cz) / 4096.0;
        if ((double)(int16_t)(w4 & 0xFFFFu) >= depth) return;
    }
    const uint32_t vert_words = w12 & 0xFFFFu, colour_words = w16 >> 16;
    // Clamped copies for the storage. The unclamped vertex count is still needed, because the
    // colours start after all vertices in guest memory.
    const uint32_t nvert = std::min(vert_words, (uint32_t)DOME_MAX_VERTS);
    const uint32_t ncol = std::min(colour_words, (uint32_t)DOME_MAX_COLOURS);
    const int32_t bx = (int16_t)(w8 & 0xFFFFu), by = (int16_t)(w8 >> 16), bz = (int16_t)(w12 >> 16);
    const uint32_t verts = sec + 24u;
    for (uint32_t i = 0; i < nvert; i++) {
        double v[3], x, y, z;
        cyclorama_native_vertex_word(rd(cpu, verts + 4u * i), bx, by, bz, v);
        path_matrix_apply(rot, v[0], v[1], v[2], &x, &y, &z);
        // Keeps the division finite for vertices at or behind the eye. Their screen positions are
        // meaningless, but the real z is stored and the face loop rejects them.
        const double d = std::fmax(z, 1.0);
        s_dome.sx[i] = x * cam.eff_h / d + cam.ofx;
        s_dome.sy[i] = y * cam.eff_h / d + cam.ofy;
        s_dome.z[i] = z;
    }
    const uint32_t colours_at = verts + 4u * vert_words;
    for (uint32_t i = 0; i < ncol; i++)
        s_dome.colours[i] = rd(cpu, colours_at + 4u * i) & 0xFFFFFFu;
    // The shift turns the colour count in the upper half directly into bytes: with bits 14 and 15
    // clear, 10 colours give 40. The low 13 bits count the faces, each with one word of vertex
    // indices and one of colour indices.
    const uint32_t faces = colours_at + (w16 >> 14), nfaces = w16 & 0x1FFFu;
    for (uint32_t f = 0; f < nfaces && *ntri < DOME_MAX_TRIS; f++) {
        uint32_t vi[3], ci[3];
        cyclorama_native_face_word(rd(cpu, faces + 8u * f), vi);
        cyclorama_native_face_word(rd(cpu, faces + 8u * f + 4u), ci);
        bool ok = true;
        // The index is tested before the depth, so a bad index never reads outside the array. A
        // face with one vertex too near is dropped whole, not clipped against the eye.
        for (uint32_t k : vi)
            ok = ok && k < nvert && s_dome.z[k] > 1.0;
        if (!ok) continue;
        DomeTri &tri = s_dome.tris[(*ntri)++];
        double depth = 0;
        for (int k = 0; k < 3; k++) {
            const uint32_t c =
                portal_native_rgb_lerp(ci[k] < ncol ? s_dome.colours[ci[k]] : 0u, far, t);
            // Colour channels are kept as separate floats so that clipping can interpolate them
            // along with the position.
            tri.v[k] = {(float)s_dome.sx[vi[k]], (float)s_dome.sy[vi[k]], (float)(c & 0xFFu),
                        (float)(c >> 8 & 0xFFu), (float)(c >> 16 & 0xFFu)};
            depth += s_dome.z[vi[k]] / 3.0;
        }
        tri.depth = (float)depth;
    }
}

// Rounds to the nearest integer and clamps, so a channel that interpolation pushed just outside 0
// to 255 can't spill into its neighbour when the three are packed.
uint32_t channel(float c)
{
    const int v = (int)(c + 0.5f);
    return v < 0 ? 0u : v > 255 ? 255u : (uint32_t)v;
}

// Where the reveal and the replay write the clip rectangle: the present's staged copy, else the
// guest words, saved to be put back.
struct RectTarget {
    // Null when the present has no staged copy of the rectangle; then the guest words themselves
    // are written and have to be restored.
    uint8_t *staged;
    uint32_t saved[4];
};
void rect_open(CPUState *cpu, RectTarget *t)
{
    t->staged = (uint8_t *)subtick_view_stage(PORTAL_CLIP_RECT, 16);
    for (int i = 0; i < 4; i++)
        t->saved[i] = rd(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i);
}
// Takes the coordinates in guest order and puts each in the upper half of its word, the reverse of
// read_clip: 100 becomes 0x00640000.
void rect_write(CPUState *cpu, RectTarget *t, int32_t y0, int32_t y1, int32_t x0, int32_t x1)
{
    const int32_t v[4] = {y0, y1, x0, x1};
    for (int i = 0; i < 4; i++) {
        const uint32_t w = (uint32_t)v[i] << 16;
        if (t->staged)
            memcpy(t->staged + 4 * i, &w, 4);
        else
            cpu->write32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i, w);
    }
}
// A staged write never touched guest memory, so there is nothing to undo in that case.
void rect_close(CPUState *cpu, const RectTarget *t)
{
    if (t->staged) return;
    for (int i = 0; i < 4; i++)
        cpu->write32(cpu, PORTAL_CLIP_RECT + 4u * (uint32_t)i, t->saved[i]);
}

} // namespace

int portal_native_dome_gate(CPUState *cpu, uint32_t sky, uint32_t ot_value, int ot_from_guest,
                            uint32_t far, double t)
{
    const char *repr = env_switch_text(ENV_PORTAL_REPR);
    // A value starting with something other than 'd' turns domes off and leaves only the flat
    // fill. Unset or empty allows both, while 'd' keeps the dome and makes portal_native_draw omit
    // the flat fill.
    if (repr && *repr && repr[0] != 'd') return 0;
    return portal_native_dome(cpu, sky, ot_value, ot_from_guest, far, t);
}

// Decodes a sky record, clips its faces to the portal's rectangle and emits them at the portal's
// own depth. The caller must have put the preview rotation in the GTE registers, the rectangle in
// the clip words and a current camera in the state. Returns 0 only for an empty rectangle; a sky
// without faces still returns 1.
int portal_native_dome(CPUState *cpu, uint32_t sky, uint32_t ot_value, int ot_from_guest,
                       uint32_t far, double t)
{
    s_p.scene_value = sky;
    ClipRect r = sorted_clip(cpu);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return 0;
    int32_t rot[9];
    const uint32_t *g = cpu->cop2_ctrl;
    path_matrix_from_words(g[0], g[1], g[2], g[3], g[4], rot);
    s_p.ot_live = ot_from_guest ? rd(cpu, PORTAL_OT_DEPTH) * 128.0 : ot_value * 128.0;

    const uint32_t p = portal_native_find_portal(cpu, sky, 0.5 * (r.x0 + r.x1), 0.5 * (r.y0 + r.y1));
    PortalScreenPoint pts[PORTAL_MAX_POINTS];
    int n = 0;
    // Stays at 2 when no portal is found, which puts the dome just in front of the viewer with no
    // push.
    double d = 2.0;
    s_p.ot_push = 0;
    if (p) {
        d = portal_native_max_depth(cpu, &s_p.camera, p, 1);
        n = portal_native_project_outline(cpu, &s_p.camera, p, pts);
        if (s_p.ot_live == 0 && n > 2) s_p.ot_live = portal_native_ot_band_depth(pts, n);
        s_p.ot_push = d <= 1.0 ? 0.0 : portal_native_ot_push(s_p.ot_live);
    }
    const float margin = terrain_native_plane_margin();
    const float base = portal_native_zmap((d <= 1.0 ? 2.0 : d) - margin);
    double a = 0, b = 0, c = 0;
    // First choice is the plane through the projected outline. If a point behind the eye prevented
    // projection, the plane from world points is tried next, and the constant base depth serves
    // when both fail.
    bool plane = n > 2 && portal_native_fit_depth_plane(pts, n, &a, &b, &c);
    if (!plane && p && d > 1.0) plane = portal_native_world_plane(cpu, &s_p.camera, p, &a, &b, &c);
    if (n > 2) {
        if (plane) {
            double v = 0;
            for (int i = 0; i < n; i++)
                v = std::fmax(v, pts[i].depth);
            s_p.matched = v;
            s_p.last_surface_frame = tindrel_frame;
        }
        float bx0, by0, bx1, by1;
        outline_box(pts, n, &bx0, &by0, &bx1, &by1);
        // The rectangle only grows here, out to whole pixels around the outline: an edge at 99.4
        // pulls the left side to 99. Faces clipped to the guest's smaller rectangle would leave a
        // gap at the outline.
        r.x0 = std::min(r.x0, (int32_t)std::floor(bx0));
        r.y0 = std::min(r.y0, (int32_t)std::floor(by0));
        r.x1 = std::max(r.x1, (int32_t)std::ceil(bx1));
        r.y1 = std::max(r.y1, (int32_t)std::ceil(by1));
    }
    // Called even without an outline: with a point count of 0 it just clears the aperture flag, so
    // the dome faces below write their own mask.
    portal_native_aperture(cpu, p, pts, n, plane, a, b, c);

    const uint32_t count = rd(cpu, sky), table = rd(cpu, sky + 4u);
    // A bad count in guest memory can't run the loop past the sector limit.
    const uint32_t nsec = count < (uint32_t)CYC_MAX_SECTORS ? count : (uint32_t)CYC_MAX_SECTORS;
    int ntri = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < nsec; i++) {
        const uint32_t sec = rd(cpu, table + 4u * i);
        if (!is_ram(sec)) continue;
        used++;
        dome_sector(cpu, sec, rot, far, t, &ntri);
    }

    // Ordered left, right, top, bottom to suit the clip loop, where even entries are lower limits
    // and odd ones upper limits.
    const float bounds[4] = {(float)r.x0, (float)r.x1, (float)r.y0, (float)r.y1};
    int inrect = 0;
    float sx0 = 1e30f, sx1 = -1e30f, sy0 = 1e30f, sy1 = -1e30f;
    for (int k = 0; k < ntri; k++) {
        const DomeTri &tri = s_dome.tris[k];
        float tx0 = 1e30f, tx1 = -1e30f, ty0 = 1e30f, ty1 = -1e30f;
        for (const PortalClipVertex &v : tri.v) {
            tx0 = std::fmin(tx0, v.x);
            tx1 = std::fmax(tx1, v.x);
            ty0 = std::fmin(ty0, v.y);
            ty1 = std::fmax(ty1, v.y);
        }
        sx0 = std::fmin(sx0, tx0);
        sx1 = std::fmax(sx1, tx1);
        sy0 = std::fmin(sy0, ty0);
        sy1 = std::fmax(sy1, ty1);
        inrect += tx1 >= bounds[0] && tx0 <= bounds[1] && ty1 >= bounds[2] && ty0 <= bounds[3];
        // Two buffers used in turn as source and target of each clip. Cutting a triangle by four
        // straight edges adds at most one vertex per edge, so 7 is the largest count and 24 leaves
        // room.
        PortalClipVertex poly[2][24];
        int m = 3;
        for (int q = 0; q < 3; q++)
            poly[0][q] = tri.v[q];
        int cur = 0;
        for (int e = 0; e < 4 && m > 0; e++) {
            m = portal_native_clip_axis(poly[cur], m, poly[cur ^ 1], e < 2 ? 0 : 1, bounds[e],
                                        e % 2 == 0);
            cur ^= 1;
        }
        if (m < 3) continue;
        const PortalClipVertex *out = poly[cur];
        for (int q = 2; q < m; q++) {
            const PortalClipVertex *fan[3] = {&out[0], &out[q - 1], &out[q]};
            SceneTri st = {};
            for (int v = 0; v < 3; v++) {
                // The sky is laid onto the portal's plane like a picture in the opening. Using the
                // faces' own depths would put it far behind the wall that surrounds it.
                const float z = plane ? plane_depth(a, b, c, fan[v]->x, fan[v]->y) : base;
                const uint32_t rgb =
                    channel(fan[v]->r) | channel(fan[v]->g) << 8 | channel(fan[v]->b) << 16;
                st.v[v] = {fan[v]->x, fan[v]->y, sky_depth(z), 0.0f, 0.0f, 0xFF000000u | rgb, 0.0f};
            }
            portal_native_emit(&st);
        }
    }

    if (env_switch_on(ENV_PORTAL_DOME_DBG) &&
        (int64_t)tindrel_frame >= env_switch_int(ENV_PORTAL_DOME_DBG_FROM, 0) &&
        s_p.dome_lines < 40) {
        s_p.dome_lines++;
        if (ntri == 0) sx0 = sx1 = sy0 = sy1 = 0;
        fprintf(stderr,
                "[portal-domedbg f=%u] sb=%08X sectors=%u faces=%d (inrect=%d, span x[%.0f,%.0f] "
                "y[%.0f,%.0f]) rect x[%d,%d] y[%d,%d] plane=%d vz=%.0f\n",
                tindrel_frame, sky, used, ntri, inrect, sx0, sx1, sy0, sy1, r.x0, r.x1, r.y0, r.y1,
                plane ? 1 : 0, d);
    }
    return 1;
}

// Adds previews for portals the guest passed over because they lie outside its 4:3 view. It
// depends on the found list, so it has to follow the guest's own render. Each portal gets a flat
// fill first and, when near enough, its dome on top.
void portal_native_reveal(CPUState *cpu)
{
    path_camera_snapshot(cpu, &s_p.camera);
    const bool nolod = portal_native_nolod_dome();
    if (!nolod && !s_p.camera.stretched) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    int revealed = 0;
    const float margin = terrain_native_plane_margin();
    for (int i = 0, count = table_count(cpu); i < count; i++) {
        const uint32_t p = table_entry(cpu, i);
        if (!is_ram(p)) continue;
        bool found = false;
        for (int k = 0; k < s_p.found_count; k++)
            found = found || s_p.found[k] == p;
        // A portal already drawn gets 0 here, which fails the next test and skips it along with
        // null records.
        const uint32_t sb = found ? 0u : rd(cpu, p);
        if (!is_ram(sb)) continue;
        PortalScreenPoint pts[PORTAL_MAX_POINTS];
        const int n = portal_native_project_outline(cpu, &s_p.camera, p, pts);
        if (n <= 2) continue;
        float x0, y0, x1, y1;
        outline_box(pts, n, &x0, &y0, &x1, &y1);
        // An outline wholly between 8 and 504 lies inside the guest's own view, so the widened
        // picture isn't what exposed it and the guest's decision stands. The extended mode ignores
        // this and draws it as well.
        if (!nolod && x0 >= 8.0f && x1 <= 504.0f) continue;
        if (x1 < s_p.camera.left_bound || x0 > s_p.camera.right_bound) continue;

        const uint32_t colour = rd(cpu, sb + 24u) & 0xFFFFFFu;
        s_p.scene_value = sb;
        s_p.kind = 0;
        s_p.ot_live = portal_native_ot_band_depth(pts, n);
        s_p.ot_push = portal_native_ot_push(s_p.ot_live);
        for (int k = 2; k < n; k++) {
            const int idx[3] = {0, k - 1, k};
            float x[3], y[3], z[3];
            for (int q = 0; q < 3; q++) {
                x[q] = pts[idx[q]].sx;
                y[q] = pts[idx[q]].sy;
                z[q] = portal_native_zmap(pts[idx[q]].depth - margin);
            }
            const SceneTri tri = portal_tri(x, y, z, 0xFF000000u | colour);
            portal_native_emit(&tri);
        }
        double mean = 0;
        for (int k = 0; k < n; k++)
            mean += pts[k].depth / n;
        uint32_t far = 0;
        double t = 0.0;
        // Beyond a mean depth of 16384 only the flat fill remains, unless the extended mode is on.
        const bool dome = nolod || mean < 16384.0;
        if (!nolod && mean > 12288.0 && dome) {
            // Fades the dome into the flat colour over the last 4096 units, so the switch to the
            // plain fill isn't visible. A mean depth of 14336 gives 0.5, half dome and half fill
            // colour.
            t = std::fmin(1.0, (mean - 12288.0) / 4096.0);
            far = colour;
        }
        const ClipRect rect = {(int32_t)std::floor(y0), (int32_t)std::ceil(y1),
                               (int32_t)std::floor(x0), (int32_t)std::ceil(x1)};
        int drawn = 0;
        int32_t pm[9] = {};
        if (dome) {
            portal_native_preview_matrix(cpu, pm);
            // The dome reads its rectangle and rotation from the guest state, so both are swapped
            // in for this one call and put back straight after it.
            RectTarget target;
            rect_open(cpu, &target);
            rect_write(cpu, &target, rect.y0, rect.y1, rect.x0, rect.x1);
            uint32_t rot[5];
            memcpy(rot, cpu->cop2_ctrl, sizeof rot);
            portal_native_install_matrix(cpu, pm);
            // Table depth 0 and not from the guest: no guest draw happened for this portal, so the
            // dome derives the depth from the outline.
            drawn = portal_native_dome_gate(cpu, sb, 0, 0, far, t) != 0;
            memcpy(cpu->cop2_ctrl, rot, sizeof rot);
            rect_close(cpu, &target);
        }
        if (s_p.capture_count < PORTAL_MAX_CAPTURES)
            s_p.captures[s_p.capture_count++] = {p,    0u, colour, drawn ? sb : 0u, drawn, drawn,
                                                 0u,   far, t,     rect.y0,         rect.y1,
                                                 rect.x0, rect.x1};
        // Only the first revealed dome records its matrix, and only if no guest draw of this pass
        // recorded one before.
        if (drawn && !s_p.dome_flag) {
            memcpy(s_p.dome_matrix, pm, sizeof pm);
            s_p.dome_flag = 1;
        }
        if (dome) revealed++;
    }
    if (revealed > 0 && !s_p.reveal_printed) {
        s_p.reveal_printed = 1;
        fprintf(stderr,
                "[portal-reveal] frame=%u F=%.3f s=%.3f drew %d off-4:3 portal preview(s) the .s "
                "culled\n",
                tindrel_frame, s_p.camera.stretch, s_p.camera.fov_factor, revealed);
    }
}

namespace {

// The table ends with an all-zero row. The three draw hooks lead to the same function,
// portal_native_draw, and differ in the kind they pass.
const FeatureHook HOOKS[] = {
    {PORTAL_RENDER_FN, portal_native_render_hook, 0},
    {PORTAL_CLOSE_FN, portal_native_close_hook, 0},
    {PORTAL_BLENDED_FN, portal_native_blended_hook, 0},
    {PORTAL_SECONDARY_FN, portal_native_secondary_hook, 0},
    {0, nullptr, 0},
};
const FeatureModule MODULE = {"portal_native", portal_native_init, HOOKS};

} // namespace

const FeatureModule *portal_native_module(void)
{
    return &MODULE;
}

void portal_native_init(const HostOptions *) {}

bool portal_native_dump_active(void)
{
    return env_switch_on(ENV_PORTAL_DUMP) && (int64_t)tindrel_frame >= dump_first_frame();
}

bool portal_native_nolod_dome(void)
{
    return env_switch_on(ENV_NOLOD_PORTAL_DOME) && g_nolod_extended.load() != 0;
}

// Wraps the guest's portal pass. It clears the lists, calls the guest function, then adds the
// previews the guest left out. Returning 1 reports the call as handled, and 0 means the hook did
// nothing.
int portal_native_render_hook(CPUState *cpu, uint32_t)
{
    if (!hooks_wanted() || s_p.render_busy) return 0;
    s_p.render_busy = 1;
    // Must precede the guest call, because the draw hooks append to these lists while it runs.
    s_p.found_count = 0;
    s_p.capture_count = 0;
    memcpy(s_p.prev_dome_matrix, s_p.dome_matrix, sizeof s_p.dome_matrix);
    s_p.prev_dome_flag = s_p.dome_flag;
    s_p.dome_flag = 0;
    if (portal_native_dump_active() && s_p.render_dumps < 8) {
        s_p.render_dumps++;
        path_camera_snapshot(cpu, &s_p.camera);
        print_render_dump(cpu);
    }
    static int span_p1 = 0;
    const int timing = td_prof_enabled();
    uint64_t t0 = 0;
    if (timing) {
        // The id is stored plus one, so 0 can mean "not looked up yet" even if the profiler hands
        // out id 0.
        if (span_p1 == 0) span_p1 = td_prof_name_id("portal.srend") + 1;
        t0 = td_prof_now_us();
    }
    path_module_calls()->call_required(cpu, PORTAL_RENDER_FN);
    if (timing) td_prof_accum(span_p1 - 1, td_prof_now_us() - t0);
    if (native_on()) {
        portal_native_reveal(cpu);
        s_p.valid = 1;
        s_p.capture_frame = tindrel_frame;
        render_path_mark_drawn(RP_PORTAL);
    }
    s_p.render_busy = 0;
    return 1;
}

int portal_native_close_hook(CPUState *cpu, uint32_t)
{
    return portal_native_draw(cpu, "FEA0(close)", PORTAL_CLOSE_FN, 0);
}
int portal_native_secondary_hook(CPUState *cpu, uint32_t)
{
    return portal_native_draw(cpu, "F4BC(secondary)", PORTAL_SECONDARY_FN, 1);
}
int portal_native_blended_hook(CPUState *cpu, uint32_t)
{
    return portal_native_draw(cpu, "50240(blended)", PORTAL_BLENDED_FN, 2);
}

// Common body of the three draw hooks: kind 0 is the close call, 1 the secondary and 2 the blended
// one. The guest function runs first and its fill is kept; then the native flat band and dome are
// added, a capture is recorded, and the rotation and clip words are put back.
int portal_native_draw(CPUState *cpu, const char *name, uint32_t trampoline, int kind)
{
    if (!hooks_wanted() || s_p.draw_busy) return 0;
    s_p.draw_busy = 1;
    // The first argument register, read before the guest call because that call is free to
    // overwrite it.
    const uint32_t a0 = cpu->gpr[4];
    // Read again after the call: the two values bracket exactly the primitives this draw appended.
    const uint32_t prim0 = rd(cpu, PORTAL_PRIM_POINTER);
    path_module_calls()->call_required(cpu, trampoline);
    const uint32_t prim1 = rd(cpu, PORTAL_PRIM_POINTER);
    // The game's own fill of the opening: kept by the reference renderer's isolation to this path.
    render_path_add_interval(RP_PORTAL, prim0, prim1);
    SavedWords saved;
    save_words(cpu, &saved);
    path_camera_snapshot(cpu, &s_p.camera);

    uint32_t far = 0, fade_word = 0;
    double t = 0.0;
    if (kind == 2 && !portal_native_nolod_dome()) {
        far = path_guest_far_colour(cpu) & 0xFFFFFFu;
        const uint32_t sky_word = game_profile().sky_word;
        fade_word = sky_word ? rd(cpu, sky_word) : 0u;
        // 4096 is a full fade: a value of 2048 gives 0.5, and larger ones are held at 1.
        t = std::fmin(1.0, (fade_word & 0xFFFFu) / 4096.0);
    }
    if (portal_native_dump_active() && s_p.call_dumps < 512) {
        s_p.call_dumps++;
        print_call_dump(cpu, name, a0, prim1 - prim0, far, fade_word);
        if (kind != 0 && is_ram(a0)) print_call_dump_sky(cpu, a0, prim0, prim1);
    }
    // Dumps and path isolation need nothing beyond this point. Nothing has been modified yet, so
    // the saved words needn't be restored.
    if (!native_on()) {
        s_p.draw_busy = 0;
        return 1;
    }

    native_scene_begin_frame((int32_t)tindrel_frame);
    s_p.kind = kind;
    if (kind != 0 && env_switch_on(ENV_PORTAL_MAT_DBG)) print_pmat(cpu);
    const char *repr = env_switch_text(ENV_PORTAL_REPR);
    const bool flat_band = !(repr && repr[0] == 'd');
    bool direct = false;
    for (int i = 0, n = table_count(cpu); i < n && !direct; i++) {
        const uint32_t p = table_entry(cpu, i);
        if (!is_ram(p)) continue;
        const uint32_t sb = rd(cpu, p);
        // A call may pass the portal's sky record itself or the address 16 bytes into it;
        // portal_native_find_portal recognises the same two forms.
        direct = sb == a0 || sb + 16u == a0;
    }
    const ClipRect r = read_clip(cpu);
    const double cx = 0.5 * (r.x0 + r.x1), cy = 0.5 * (r.y0 + r.y1);
    uint32_t colour = 0xFFFFFFFFu, sky = 0;
    int is_dome = 0, nolod_dome = 0;
    int32_t preview[9] = {};
    // A close call whose argument belongs to no listed portal is drawn with a flat colour by the
    // guest. In the extended mode the portal nearest the rectangle's centre supplies the sky
    // record for a full dome instead.
    if (!direct && kind == 0 && portal_native_nolod_dome()) {
        const uint32_t p = portal_native_find_portal(cpu, a0, cx, cy);
        const uint32_t sb = p ? rd(cpu, p) : 0u;
        if (is_ram(sb)) {
            const uint32_t c = is_ram(sb + 16u) ? rd(cpu, sb + 16u) & 0xFFFFFFu : 0u;
            // A black word in the record counts as "no colour", and the fill then uses the guest's
            // argument.
            if (c) colour = c;
            if (flat_band && (colour != 0xFFFFFFFFu || is_ram(a0)))
                portal_native_ot_band(cpu, a0, 0, p, colour, 0, far, t);
            const bool dbg = env_switch_on(ENV_NOLOD_DOME_DBG) != 0;
            if (dbg)
                fprintf(stderr, "[nolod-dome f=%u] a0=%08X fp=%08X sb=%08X\n", tindrel_frame, a0,
                        p, sb);
            uint32_t rot[5];
            // The rotation registers hold no preview matrix for a close call, so one is installed
            // around the dome and removed again.
            memcpy(rot, cpu->cop2_ctrl, sizeof rot);
            portal_native_preview_matrix(cpu, preview);
            portal_native_install_matrix(cpu, preview);
            const int ret = portal_native_dome_gate(cpu, sb, 0, 1, 0, 0.0);
            if (dbg) fprintf(stderr, "[nolod-dome f=%u] ret=%d\n", tindrel_frame, ret);
            memcpy(cpu->cop2_ctrl, rot, sizeof rot);
            nolod_dome = 1;
            is_dome = ret != 0;
            sky = ret ? sb : 0u;
        }
    }
    // The normal route: a flat band for every kind, then a dome for the secondary and blended
    // kinds, whose argument is a sky record. This also catches the extended case when the matched
    // portal had no usable record.
    if (!nolod_dome) {
        if (flat_band && is_ram(a0))
            portal_native_ot_band(cpu, a0, kind != 0, 0, 0xFFFFFFFFu, 0, far, t);
        colour = 0xFFFFFFFFu;
        if (is_ram(a0) && kind != 0) {
            portal_native_dome_gate(cpu, a0, 0, 1, far, t);
            sky = a0;
            is_dome = 1;
        }
    }

    const uint32_t k = portal_native_find_portal(cpu, a0, cx, cy);
    // Tells the reveal, which runs later in the same pass, that this portal has been dealt with.
    if (k && s_p.found_count < PORTAL_MAX_FOUND) s_p.found[s_p.found_count++] = k;
    if (s_p.capture_count < PORTAL_MAX_CAPTURES) {
        if (colour == 0xFFFFFFFFu)
            colour = is_ram(a0) ? rd(cpu, kind == 0 ? a0 : a0 + 24u) & 0xFFFFFFu : 0u;
        s_p.captures[s_p.capture_count++] = {k,    a0,   colour, sky,  is_dome, kind,
                                             rd(cpu, PORTAL_OT_DEPTH), far, t, r.y0, r.y1,
                                             r.x0, r.x1};
        // A null output asks only whether the portal has a valid point count; no points are read.
        if (k && portal_native_read_outline(cpu, k, nullptr, 0) > 0)
            s_p.last_surface_frame = tindrel_frame;
        // The extended dome used a temporary matrix that is already gone from the registers, so
        // its copy is recorded. Otherwise the registers still hold the rotation the dome was drawn
        // with.
        if (nolod_dome && is_dome) {
            memcpy(s_p.dome_matrix, preview, sizeof preview);
            s_p.dome_flag = 1;
        } else if (is_dome) {
            path_matrix_from_words(cpu->cop2_ctrl[0], cpu->cop2_ctrl[1], cpu->cop2_ctrl[2],
                                   cpu->cop2_ctrl[3], cpu->cop2_ctrl[4], s_p.dome_matrix);
            s_p.dome_flag = 1;
        }
    }
    restore_words(cpu, &saved);
    s_p.draw_busy = 0;
    return 1;
}

// Finds the portal a guest draw belongs to. An exact match on the sky record wins; failing that,
// the portal whose projected centre is nearest to the given screen point is returned, however far
// off it is. The result is 0 only when the table is empty or no centre lies in front of the eye.
// Needs a current camera in the state.
uint32_t portal_native_find_portal(CPUState *cpu, uint32_t a0, double sx, double sy)
{
    const int n = table_count(cpu);
    if (n == 0) return 0;
    NativeCamera cam;
    path_camera_copy(&s_p.camera, &cam);
    for (int i = 0; i < n; i++) {
        const uint32_t p = table_entry(cpu, i);
        if (!is_ram(p)) continue;
        const uint32_t sb = rd(cpu, p);
        // The second form undoes an argument that points 16 bytes into the sky record.
        if (sb == a0 || sb == a0 - 16u) return p;
    }
    uint32_t best = 0;
    double best_d = 1e30;
    for (int i = 0; i < n; i++) {
        const uint32_t p = table_entry(cpu, i);
        if (!is_ram(p)) continue;
        int32_t npts = (int32_t)rd(cpu, p + 4u);
        // An implausible count falls back to five points, so a damaged entry can still be located
        // roughly and the loop stays bounded.
        if (npts < 1 || npts > PORTAL_MAX_POINTS) npts = 5;
        double c[3] = {0, 0, 0};
        for (int k = 0; k < npts; k++)
            for (int j = 0; j < 3; j++)
                c[j] += (double)(int32_t)rd(cpu, p + 32u + 12u * (uint32_t)k + 4u * (uint32_t)j);
        for (double &v : c)
            v /= npts;
        double px, py;
        if (portal_native_project_point(&cam, c[0], c[1], c[2], &px, &py) <= 1.0) continue;
        const double d = (px - sx) * (px - sx) + (py - sy) * (py - sy);
        if (d < best_d) {
            best_d = d;
            best = p;
        }
    }
    return best;
}

// Reads a portal record: point count at +4, level at +28, points from +32 as three signed words
// each, 12 bytes apart. Returns the count, or 0 for a bad pointer or a count outside 3 to the
// maximum. In that case the output isn't written, so check the result before using the points.
int portal_native_read_outline(CPUState *cpu, uint32_t portal, double out[][3], int nudge)
{
    if (!is_ram(portal)) return 0;
    const int32_t n = (int32_t)rd(cpu, portal + 4u);
    if (n < 3 || n > PORTAL_MAX_POINTS) return 0;
    if (!out) return n;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = (double)(int32_t)rd(cpu, portal + 32u + 12u * (uint32_t)i + 4u * (uint32_t)j);
    double du, dv, su, sv;
    // An identity nudge is skipped, which gives the switch a way to disable a built-in row:
    // "13:0,0" matches level 13 with both scales at 1 and leaves the outline as stored.
    if (nudge && find_nudge((int32_t)rd(cpu, portal + 28u), &du, &dv, &su, &sv) &&
        !(du == 0 && dv == 0 && su == 1 && sv == 1))
        apply_nudge(out, n, du, dv, su, sv);
    return n;
}

// Returns the true view depth, negative behind the eye, while the screen position is computed with
// depth held at 1 or more. The position is therefore always finite but only meaningful when the
// returned depth exceeds 1.
double portal_native_project_point(const NativeCamera *cam, double x, double y, double z,
                                   double *sx, double *sy)
{
    const double p[3] = {x, y, z};
    double v[3];
    to_camera(cam, p, v);
    const double d = std::fmax(v[2], 1.0);
    *sx = v[0] * cam->eff_h / d + cam->ofx;
    *sy = v[1] * cam->eff_h / d + cam->ofy;
    return v[2];
}

int portal_native_project_outline(CPUState *cpu, const NativeCamera *cam, uint32_t portal,
                                  PortalScreenPoint out[PORTAL_MAX_POINTS])
{
    return project_outline(cpu, cam, portal, 1, out);
}

int portal_native_project_outline_raw(CPUState *cpu, const NativeCamera *cam, uint32_t portal,
                                      PortalScreenPoint out[PORTAL_MAX_POINTS])
{
    return project_outline(cpu, cam, portal, 0, out);
}

// Depth of the farthest outline point. The result is -1 for an unreadable portal and may be lower
// still when all points are behind the eye, so callers test for more than 1.
double portal_native_max_depth(CPUState *cpu, const NativeCamera *cam, uint32_t portal, int nudge)
{
    double pts[PORTAL_MAX_POINTS][3];
    const int n = portal_native_read_outline(cpu, portal, pts, nudge);
    double best = -1.0;
    for (int i = 0; i < n; i++) {
        double v[3];
        to_camera(cam, pts[i], v);
        if (i == 0 || v[2] > best) best = v[2];
    }
    return best;
}

// Derives the reciprocal-depth plane 1/z = a*sx + b*sy + c from camera-space points. Unlike
// portal_native_fit_depth_plane it needs no projected points, so it also works when the portal
// reaches behind the eye. The outputs are written only on success.
bool portal_native_world_plane(CPUState *cpu, const NativeCamera *cam, uint32_t portal, double *a,
                               double *b, double *c)
{
    double pts[PORTAL_MAX_POINTS][3];
    const int n = portal_native_read_outline(cpu, portal, pts, 1);
    if (n == 0) return false;
    // Takes points a third of the way apart to get long edges and a stable normal: indices 0, 1
    // and 3 for five points.
    const int i1 = n / 3;
    int i2 = 2 * n / 3;
    if (i2 == i1) i2 = n - 1;
    double p0[3], p1[3], p2[3];
    to_camera(cam, pts[0], p0);
    to_camera(cam, pts[i1], p1);
    to_camera(cam, pts[i2], p2);
    const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    double nr[3];
    cross(e1, e2, nr);
    const double nl = length(nr);
    if (nl < 1e-6) return false;
    const double cc = dot(p0, nr);
    const double e = cam->eff_h;
    // A small cc means the plane passes almost through the eye: the portal is seen edge-on and its
    // depth can't be expressed per pixel.
    if (std::fabs(cc) <= 0.001 * nl || e < 1.0) return false;
    *a = nr[0] / (cc * e);
    *b = nr[1] / (cc * e);
    *c = (nr[2] - nr[0] * cam->ofx / e - nr[1] * cam->ofy / e) / cc;
    return true;
}

// Solves for the plane through three spread points, with 1/depth as the height over the screen. If
// all depths are 100, a and b are 0 and c is 0.01. The depths must not be 0, which outlines from
// the projection functions guarantee. Fails when the chosen points are in line on screen.
bool portal_native_fit_depth_plane(const PortalScreenPoint *pts, int n, double *a, double *b,
                                   double *c)
{
    int i1 = n / 3;
    if (i1 == 0) i1 = 1;
    int i2 = 2 * n / 3;
    if (i2 == i1) i2 = n - 1;
    if (i2 <= 0 || i1 >= n || i2 >= n) return false;
    const double x0 = pts[0].sx, y0 = pts[0].sy, x1 = pts[i1].sx, y1 = pts[i1].sy,
                 x2 = pts[i2].sx, y2 = pts[i2].sy;
    const double det = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (std::fabs(det) <= 1e-6) return false;
    const double w0 = 1.0 / pts[0].depth, w1 = 1.0 / pts[i1].depth, w2 = 1.0 / pts[i2].depth;
    *a = ((w1 - w0) * (y2 - y0) - (w2 - w0) * (y1 - y0)) / det;
    *b = ((x1 - x0) * (w2 - w0) - (x2 - x0) * (w1 - w0)) / det;
    *c = w0 - *a * x0 - *b * y0;
    return true;
}

// Quantises the mean depth into ordering-table steps of 128 and returns it in view units. A mean
// of 1000 falls in step 7 and gives 896. Steps above 255 are moved up by 64, so 40000 goes from
// 312 to 376 and gives 48128. The step is held between 1 and 2047.
double portal_native_ot_band_depth(const PortalScreenPoint *pts, int n)
{
    if (n <= 0) return 0.0;
    double m = 0;
    for (int i = 0; i < n; i++)
        m += pts[i].depth;
    m /= n;
    int64_t b = (int64_t)std::trunc(m) >> 7;
    if (b > 255) b += 64;
    if (b < 1) b = 1;
    if (b > 2047) b = 2047;
    return (double)(b * 128);
}

// Turns the captures of the last pass into one depth plane per portal, seen from the camera passed
// in, which needn't be the one used while drawing. Returns how many entries were filled, up to
// max. Portals that are edge-on or wholly behind the eye are left out.
int portal_native_planes(CPUState *cpu, const NativeCamera *cam, PortalPlane *out, int max)
{
    const bool dbg = planes_dbg();
    const uint32_t f = tindrel_frame;
    if (!s_p.valid || s_p.capture_count == 0) {
        if (dbg)
            fprintf(stderr, "[pplanes f=%u] BAIL no-cap valid=%d n=%d\n", f, s_p.valid,
                    s_p.capture_count);
        return 0;
    }
    // Captures stay usable for two frames. The subtraction is unsigned, so a frame counter that
    // went backwards also counts as stale.
    if (f - s_p.capture_frame > 2u) {
        if (dbg) fprintf(stderr, "[pplanes f=%u] BAIL stale capframe=%u\n", f, s_p.capture_frame);
        return 0;
    }
    const int nudged = env_switch_on(ENV_PORTAL_RIM_NUDGED);
    int count = 0;
    for (int ci = 0; ci < s_p.capture_count && count < max; ci++) {
        const uint32_t p = s_p.captures[ci].portal;
        if (!p) {
            if (dbg) fprintf(stderr, "[pplanes f=%u] cap%d no-portal\n", f, ci);
            continue;
        }
        bool seen = false;
        // Several draws can capture the same portal in one pass; only the first yields a plane.
        for (int k = 0; k < count; k++)
            seen = seen || out[k].portal == p;
        if (seen) continue;
        PortalPlane pl = {};
        pl.portal = p;
        if (!portal_native_world_plane(cpu, cam, p, &pl.a, &pl.b, &pl.c)) {
            if (dbg) fprintf(stderr, "[pplanes f=%u] cap%d p=%08X plane-FAIL\n", f, ci, p);
            continue;
        }
        pl.back_depth = portal_native_max_depth(cpu, cam, p, nudged);
        if (pl.back_depth <= 1.0) {
            if (dbg)
                fprintf(stderr, "[pplanes f=%u] cap%d p=%08X back_vz=%.1f\n", f, ci, p,
                        pl.back_depth);
            continue;
        }
        double pts[PORTAL_MAX_POINTS][3];
        const int vn = portal_native_read_outline(cpu, p, pts, nudged);
        for (int i = 0; i < vn; i++) {
            double v[3];
            to_camera(cam, pts[i], v);
            pl.cx[i] = v[0];
            pl.cy[i] = v[1];
            pl.cz[i] = v[2];
        }
        pl.point_count = vn;
        PortalScreenPoint sp[PORTAL_MAX_POINTS];
        const int pn = project_outline(cpu, cam, p, nudged, sp);
        // The outline projects completely, so its screen points and their bounding box are known.
        if (pn > 2) {
            pl.ot_live = portal_native_ot_band_depth(sp, pn);
            pl.ot_push = portal_native_ot_push(pl.ot_live);
            pl.min_x = pl.min_y = 1e30f;
            pl.max_x = pl.max_y = -1e30f;
            for (int i = 0; i < pn; i++) {
                pl.x[i] = sp[i].sx;
                pl.y[i] = sp[i].sy;
                pl.min_x = std::fmin(pl.min_x, sp[i].sx);
                pl.min_y = std::fmin(pl.min_y, sp[i].sy);
                pl.max_x = std::fmax(pl.max_x, sp[i].sx);
                pl.max_y = std::fmax(pl.max_y, sp[i].sy);
            }
            pl.n = pn;
        } else {
            if (dbg) fprintf(stderr, "[pplanes f=%u] cap%d p=%08X pn=%d vn=%d\n", f, ci, p, pn, vn);
            if (vn < 3) continue;
            // Part of the portal is at or behind the eye. The plane is still valid but has no
            // screen outline, so n is 0 and the box is made practically unlimited to keep a bounds
            // test from rejecting it.
            pl.min_x = pl.min_y = -1e9f;
            pl.max_x = pl.max_y = 1e9f;
            pl.n = 0;
        }
        out[count++] = pl;
    }
    return count;
}

// True for the frame of the last surface and the two after it.
bool portal_native_recent(void)
{
    return s_p.last_surface_frame != 0 && tindrel_frame - s_p.last_surface_frame <= 2u;
}

// Hands out the live array, not a copy: the next render hook resets the count and later draws
// overwrite the entries. Each output pointer may be null.
const PortalCapture *portal_native_captures(int *count, int *valid, uint32_t *frame)
{
    if (count) *count = s_p.capture_count;
    if (valid) *valid = s_p.valid;
    if (frame) *frame = s_p.capture_frame;
    return s_p.captures;
}

// The shared camera itself, so whatever the caller writes to it is used by the following preview
// drawing until the next snapshot.
NativeCamera *portal_native_camera(void)
{
    return &s_p.camera;
}

// For callers that draw a preview outside portal_native_draw; the kind ends up in the tag of the
// emitted triangles.
void portal_native_set_draw_kind(int kind)
{
    s_p.kind = kind;
}

// The return value tells whether the current matrix was recorded in this pass; without it the
// copied values are left over from an earlier one. The previous matrix has its own flag.
int portal_native_dome_matrices(int32_t cur[9], int32_t prev[9], int *prev_flag)
{
    if (cur) memcpy(cur, s_p.dome_matrix, sizeof s_p.dome_matrix);
    if (prev) memcpy(prev, s_p.prev_dome_matrix, sizeof s_p.prev_dome_matrix);
    if (prev_flag) *prev_flag = s_p.prev_dome_flag;
    return s_p.dome_flag;
}

void portal_native_reset_for_test(void)
{
    // Assigning a fresh state also resets the limits on printed dumps and the once-only reveal
    // message, so each test sees them again.
    s_p = PortalState{};
    portal_native_replay_reset_for_test();
    env_switches_reread();
}
