// core/native/paths/terrain/terrain_feed.cpp: the terrain feed and portal conform.
#include "core/native/paths/terrain/terrain_feed.h"
#include "core/native/paths/path_camera.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/profiler.h"
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/platform/fs.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Turns the list of projected terrain triangles into scene triangles once per call, after fitting
// them to the portal planes on screen. terrain_native_conform_feed drives it: it reads the
// switches, fetches the planes, prepares the rim frames and the sector broadphase, runs the dumps
// and then converts the list triangle by triangle, dropping or recolouring some on the way.
// Results go to the native scene and, when nothing prevents it, into s_cache, so that a later call
// with an equal key replays them instead of converting again. Settings, per-call tables and
// counters live in s_feed, which the helpers share, so the set-up steps have to run before the
// passes that read them.
enum : uint32_t {
    MAX_TTRIS = 65536,
    PCONF_CALLS = 24,
    TEXSEL_RESOLVE_LINES = 12,
    TEXSEL_AFTER_FRAME = 2000,
    VIOLATION_LINES = 32,
    GUARD_AFTER_FRAME = 2979,
    GUARD_LINES = 40,
    TRIDUMP_PATH = 512,
    // As a signed number this is -1, which lets the rim_show test tell "not classified" from a
    // real verdict with one comparison against zero.
    NO_VERDICT = 0xFFFFFFFFu,
};

static const char TRIDUMP_DEFAULT[] = "/tmp/terrain-tridump.txt";
// Indexed by the low three bits of a rim verdict, so each combination of the contain, distance and
// angle reasons gets its own colour; entry 0 is a face accepted as rim.
static const uint32_t RIM_PALETTE[8] = {0xff0000ffu, 0xffff0000u, 0xff00ff00u, 0xffffff00u,
                                        0xff00ffffu, 0xffff00ffu, 0xff0080ffu, 0xffffffffu};

// One portal outline as the scene draw takes it.
using AuxRecord = NativeAuxPortal;
// The feed copies sizeof r.x bytes straight out of a plane's outline, so a difference between the
// two point counts would read past the array or cut the outline short.
static_assert((int)NATIVE_AUX_POINTS == (int)PORTAL_PLANE_POINTS, "an auxiliary record holds a whole outline");

// Values parsed once and then constant until a test reset. That is why none of them appears in
// FeedKey: a switch that could change between calls would have to be added there, or a replay
// would show triangles made under the old setting.
struct FeedSwitches {
    bool loaded;
    bool conform, conform_dbg, rim_cull, rim_show, transp_cover, guard, guard_dbg;
    bool fill_quant, nearband, capdbg;
    long rim_broad;
    double fill_dilate, fill_up;
    bool fit_on, rim_on, tridump_on, pxprobe_on, texsel_on;
    uint32_t fit_frame, rim_frame, tridump_frame;
    char tridump_path[TRIDUMP_PATH];
    double probe_x, probe_y;
    uint32_t probe_f0, probe_f1;
    long texsel_tile;
};

// Holds data of three lifetimes: switches, tables rebuilt by each call, and counters or test
// overrides that last across calls. All-zero is the valid starting state, and the reset for tests
// relies on that by clearing the whole struct, so a new field should also mean "nothing yet" when
// it is 0.
struct FeedState {
    FeedSwitches sw;
    // The four switches re-read when the frame changes, and the frame they were read in.
    bool frame_read;
    uint32_t frame;
    bool notex, tiercolor, ot_bias, flat;
    long tieronly;
    // Per call.
    PortalPlane planes[TERRAIN_RIM_PORTALS];
    int32_t plane_count;
    double outlines[TERRAIN_RIM_PORTALS][PORTAL_PLANE_POINTS][2];
    uint8_t candidates[TERRAIN_MAX_SECTORS];
    int16_t tile_slots[TERRAIN_MAX_TILES];
    // Across calls.
    int32_t peak;
    uint32_t pconf_calls, guard_lines, violations, texsel_resolves;
    bool fit_done, rim_done, tridump_done;
    uint32_t texsel_frame;
    int32_t texsel_tris, texsel_missing, texsel_slot;
    bool test_planes;
    int32_t test_count;
    PortalPlane test[TERRAIN_RIM_PORTALS];
    const TerrainTri *test_tris;
    uint32_t test_tri_count;
    uint32_t test_list; // moved on by every list a test hands over
    // The profiler's name id plus one, so that 0 can mean the name has not been registered yet.
    int span_p1;
};
static FeedState s_feed;

// What the scene was handed for one fed triangle (a portal guard is one more): the scene record
// with its category, tag and face word, handed over again whole; the material slot comes from
// this call's lookups (untextured, a tile, or none), as a material's callback may give a tile
// another instance in every frame.
enum : int16_t { SLOT_NONE = -1, SLOT_UNTEXTURED = -2 };
struct FedTag {
    uint32_t tag; // without the slot bits
    int16_t slot; // SLOT_NONE, SLOT_UNTEXTURED or the tile
};

// Everything the per-triangle pass reads besides the switches read once: a call whose key equals
// the last one's (the same list of the same build, kept between presents) feeds the triangles the
// last call produced instead of converting the list again.
struct FeedKey {
    bool valid;
    uint32_t serial;    // the build's
    uint32_t test_list; // the test list's number, 0 without one
    const TerrainTri *tris;
    uint32_t count;
    bool notex, tiercolor, ot_bias, flat;
    long tieronly;
    bool recent, occl;
    float margin;
    int32_t plane_count;
    PortalPlane planes[TERRAIN_RIM_PORTALS];
};

// Two pairs of parallel arrays: fed[i] belongs to fed_tags[i], and tag_slots[k] holds the slot
// last written for tiles[k]. Whatever appends to or clears one of a pair must do the same to the
// other, since replay indexes both with one counter.
struct FeedCache {
    FeedKey key;
    std::vector<SceneTri> fed;  // grow to the longest list, never shrink
    std::vector<FedTag> fed_tags; // one per fed record
    std::vector<int16_t> tiles; // tiles in the order their material slots were first looked up
    bool touched;               // the pass set the tag and face registers (and left them 0)
    // The material slots the fed records' tags hold since the last replay wrote them: the
    // untextured one and one per entry of tiles. A replay finding the same ones writes nothing.
    bool tags_set;
    int32_t tag_untextured;
    std::vector<int16_t> tag_slots;
    uint32_t replays;
    uint32_t run_serial; // the scene run of the fed triangles, new with every fresh pass
};
static FeedCache s_cache;

// ---- Switches ----

static bool text_flag_default_on(const char *text)
{
    return !text || text[0] != '0';
}

// A frame switch: frame N (unsigned, any base); off when unset or refused.
static bool frame_of(EnvSwitch s, uint32_t *frame)
{
    const int64_t v = env_switch_int(s, -1);
    if (v < 0) return false;
    *frame = (uint32_t)v;
    return true;
}

// The frame that leads "frame[,file]"; off when it does not parse.
static bool leading_frame(const char *text, uint32_t *frame)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 0);
    if (end == text) return false;
    *frame = (uint32_t)v;
    return true;
}

static void load_switches(FeedSwitches &s)
{
    if (s.loaded) return;
    memset(&s, 0, sizeof s);
    // Set after the memset, which would otherwise clear it again and make each call parse the
    // environment anew.
    s.loaded = true;
    s.conform = env_switch_on(ENV_TERRAIN_PORTAL_CONFORM);
    double a, b;
    const char *dbg = env_switch_text(ENV_TERRAIN_PORTAL_CONFORM_DBG);
    s.conform_dbg = dbg && sscanf(dbg, "%lf,%lf", &a, &b) == 2;
    // With 1, the default, only triangles in candidate sectors or outside the sector table are
    // classified. With 2 every triangle is classified and rim faces in rejected sectors are
    // reported; other values classify everything without a report.
    s.rim_broad = env_switch_int(ENV_PORTAL_RIM_BROAD, 1);
    s.rim_cull = env_switch_on(ENV_PORTAL_RIM_CULL);
    s.rim_show = env_switch_on(ENV_PORTAL_RIM_SHOW);
    s.transp_cover = env_switch_on(ENV_PORTAL_TRANSP_COVER);
    s.guard = env_switch_on(ENV_PORTAL_GUARD);
    s.guard_dbg = env_switch_on(ENV_PORTAL_GUARD_DBG);
    s.fill_dilate = env_switch_float(ENV_TERRAIN_FILL_DILATE, 0.0);
    s.fill_up = env_switch_float(ENV_TERRAIN_FILL_UP, 0.7);
    s.fill_quant = env_switch_on(ENV_TERRAIN_FILL_QUANT);
    s.nearband = env_switch_on(ENV_TERRAIN_NEARBAND_CONTEST);
    const char *cap = env_switch_text(ENV_SCENE_CAPDBG);
    s.capdbg = cap && *cap && strcmp(cap, "0") != 0;
    s.fit_on = frame_of(ENV_PORTAL_FIT_DBG, &s.fit_frame);
    s.rim_on = frame_of(ENV_PORTAL_RIM_DBG, &s.rim_frame);
    const char *tri = env_switch_text(ENV_TERRAIN_TRIDUMP);
    s.tridump_on = leading_frame(tri, &s.tridump_frame);
    if (s.tridump_on) {
        const char *comma = strchr(tri, ',');
        // A path longer than the buffer is cut at its last byte.
        snprintf(s.tridump_path, sizeof s.tridump_path, "%s",
                 comma && comma[1] ? comma + 1 : TRIDUMP_DEFAULT);
    }
    const char *probe = env_switch_text(ENV_TERRAIN_PXPROBE);
    if (probe) {
        double x = 0, y = 0;
        unsigned f0 = 0, f1 = 0xFFFFFFFFu;
        // The number of fields parsed decides which defaults stay. "160,120" gives 2 and probes
        // every frame, "160,120,50" gives 3 and probes from frame 50 on, and a fourth field sets
        // the last frame, which is included. Fewer than two fields leave the probe off.
        const int got = sscanf(probe, "%lf,%lf,%u,%u", &x, &y, &f0, &f1);
        s.pxprobe_on = got >= 2;
        s.probe_x = x;
        s.probe_y = y;
        s.probe_f0 = got >= 3 ? f0 : 0;
        s.probe_f1 = got >= 4 ? f1 : 0xFFFFFFFFu;
    }
    const char *texsel = env_switch_text(ENV_TEXSEL_DBG);
    s.texsel_on = texsel && *texsel;
    s.texsel_tile = env_switch_int(ENV_TEXSEL_DBG, -1);
}

// These can be changed while the program runs, so they are read fresh, but at most once per frame.
// Several feeds within one frame therefore work with the same values, and the values go into
// FeedKey because they can differ from one frame to the next.
static void frame_switches(FeedState &f)
{
    if (f.frame_read && f.frame == tindrel_frame) return;
    f.frame_read = true;
    f.frame = tindrel_frame;
    f.notex = env_switch_on_fresh(ENV_TERRAIN_NOTEX) != 0;
    f.tiercolor = env_switch_on_fresh(ENV_TERRAIN_TIERCOLOR) != 0;
    f.tieronly = env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 0);
    f.ot_bias = text_flag_default_on(env_switch_text_fresh(ENV_TERRAIN_OT_BIAS));
    f.flat = env_switch_on_fresh(ENV_TERRAIN_FLAT) != 0;
}

// ---- Planes and the broadphase ----

static int32_t fetch_planes(CPUState *cpu, PortalPlane *out)
{
    if (s_feed.test_planes) {
        const int32_t n = s_feed.test_count > (int32_t)TERRAIN_RIM_PORTALS
                              ? (int32_t)TERRAIN_RIM_PORTALS
                              : s_feed.test_count;
        memcpy(out, s_feed.test, sizeof(PortalPlane) * (size_t)n);
        return n;
    }
    const TerrainGameOps *ops = terrain_game_ops();
    if (!ops || !ops->portal_native_planes) return 0;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const int n = ops->portal_native_planes(cpu, &cam, out, TERRAIN_RIM_PORTALS);
    return n < 0 ? 0 : n > (int)TERRAIN_RIM_PORTALS ? (int32_t)TERRAIN_RIM_PORTALS : n;
}

// A margin supplied by the game replaces the built-in one. The feed uses the result for the
// auxiliary records, for the cover test and as part of the cache key.
static float plane_margin(void)
{
    const TerrainGameOps *ops = terrain_game_ops();
    return ops && ops->terrain_native_plane_margin ? ops->terrain_native_plane_margin()
                                                   : terrain_native_plane_margin();
}

static double dot3(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Marks the sectors whose triangles could lie on a portal's rim, so that the per-triangle pass can
// skip classifying the others. It errs toward marking: a sector wrongly marked costs some time,
// while one wrongly left out would keep a rim face that should be dropped. The rim frames for the
// current planes must be prepared beforehand.
static void broadphase(FeedState &f)
{
    TerrainBuildStats st;
    terrain_native_build_stats(&st);
    const double scale = st.camera_scale;
    const TerrainProjection *proj = terrain_native_projection();
    const double h = proj ? proj->h : 0;
    const uint32_t stamp = terrain_native_build_serial();
    for (uint32_t s = 0; s < TERRAIN_MAX_SECTORS; s++) {
        const TerrainSectorView *v = terrain_native_sector_view(s);
        uint8_t cand = 0;
        // A view stamped by an earlier build does not describe the current triangles, so its
        // sector is no candidate.
        if (v && v->serial == stamp) {
            // An animated sector is taken without a test against its stored centre and radius.
            if (v->animated) {
                cand = 1;
            } else {
                const double r = v->radius * 16.0 * scale;
                const double c[3] = {v->x * 16.0, v->y * 16.0, v->z * 16.0};
                // Slack is added to the bounding sphere's radius for rounding and for the size of
                // a screen step at that depth. With r = 1000, a centre depth of 4000 and h = 320,
                // reach is 5000 and slack is 1114 + 20000 / 320 = 1176.5. When h is below 1 the
                // second part is left out, which also avoids dividing by zero.
                double slack = 1.05 * r + 64;
                if (h >= 1) {
                    const double reach = r + 16.0 * v->z;
                    slack += (reach >= 16 ? 4 * reach : 64) / h;
                }
                for (int32_t i = 0; i < f.plane_count && !cand; i++) {
                    const TerrainRimFrame *fr = terrain_native_rim_frame_of(i);
                    if (!fr) continue;
                    const double d[3] = {c[0] - fr->origin[0], c[1] - fr->origin[1],
                                         c[2] - fr->origin[2]};
                    const double pu = dot3(fr->u, d), pv = dot3(fr->v, d);
                    const double wide = 600 + slack;
                    // The sphere must come within 400 units of the plane and within 600 units of
                    // the outline's extent along u and v, each widened by slack. With a slack of
                    // 1176.5, a centre up to 1576.5 units from the plane still qualifies. The loop
                    // ends at the first plane that matches.
                    cand = std::fabs(dot3(fr->n, d)) - slack <= 400 && pu >= fr->umin - wide &&
                           pu <= fr->umax + wide && pv >= fr->vmin - wide && pv <= fr->vmax + wide;
                }
            }
        }
        f.candidates[s] = cand;
    }
}

uint8_t terrain_native_rim_candidate(uint32_t sector)
{
    // The plane count is checked first because broadphase does not run without planes, and the
    // table then still holds the marks of an earlier call.
    return sector < TERRAIN_MAX_SECTORS && s_feed.plane_count ? s_feed.candidates[sector] : 0;
}

// ---- Geometry of the dumps ----

static double mean_depth(const TerrainTri &t)
{
    return (t.z[0] + t.z[1] + t.z[2]) / 3.0;
}

// The view point of a triangle vertex (world units) under the rim's projection.
static void view_point(const TerrainTri &t, int j, const TerrainProjection *p, double out[3])
{
    const double z = t.z[j] * 16.0;
    out[0] = z * (t.x[j] - p->cx) / p->h;
    out[1] = z * (t.y[j] - p->cy) / p->h;
    out[2] = z;
}

// Signed distance of a vertex from the plane (positive in front, toward the eye); false when
// the plane's inverse depth there is not positive.
static bool plane_distance(const TerrainTri &t, int j, const PortalPlane &pl,
                           const TerrainRimFrame &fr, const TerrainProjection *p, double *d)
{
    // Inverse depth is linear across the screen, so s is that of the plane at this pixel and 1/s
    // is its depth. The gap to the vertex along the view ray, times the ray's component along the
    // normal, gives the distance. At the screen centre with normal (0,0,1), s = 0.0005 and a
    // vertex depth of 1600 give 2000 - 1600 = 400.
    const double s = pl.a * t.x[j] + pl.b * t.y[j] + pl.c;
    if (s <= 1e-9) return false;
    const double z = t.z[j] * 16.0;
    *d = (1.0 / s - z) *
         (fr.n[0] * (t.x[j] - p->cx) + fr.n[1] * (t.y[j] - p->cy) + fr.n[2] * p->h) / p->h;
    return true;
}

// Succeeds when no vertex lies behind the plane, with a tolerance that grows with depth so that
// vertices on the plane survive rounding. dmin and dmax are the smallest and largest absolute
// distance; after a false return they and d may be only partly filled and must not be used.
static bool all_in_front(const TerrainTri &t, const PortalPlane &pl, const TerrainRimFrame &fr,
                         const TerrainProjection *p, double *dmin, double *dmax, double d[3])
{
    for (int j = 0; j < 3; j++) {
        if (!plane_distance(t, j, pl, fr, p, &d[j]) || d[j] < -1e-6 * (1 + t.z[j] * 16.0))
            return false;
        const double a = std::fabs(d[j]);
        if (j == 0 || a < *dmin) *dmin = a;
        if (j == 0 || a > *dmax) *dmax = a;
    }
    return true;
}

// Gives each vertex's position along the rim frame's u and v axes, measured from its origin, which
// makes it comparable with the frame's umin to umax and vmin to vmax.
static void plane_coords(const TerrainTri &t, const TerrainRimFrame &fr,
                         const TerrainProjection *p, double pu[3], double pv[3])
{
    for (int j = 0; j < 3; j++) {
        double P[3];
        view_point(t, j, p, P);
        const double d[3] = {P[0] - fr.origin[0], P[1] - fr.origin[1], P[2] - fr.origin[2]};
        pu[j] = dot3(fr.u, d);
        pv[j] = dot3(fr.v, d);
    }
}

static void dump_pconf(FeedState &f)
{
    if (!f.sw.conform_dbg || f.pconf_calls >= PCONF_CALLS) return;
    f.pconf_calls++;
    fprintf(stderr, "[pconf f=%u] planes=%d", tindrel_frame, (int)f.plane_count);
    for (int32_t i = 0; i < f.plane_count; i++) {
        const PortalPlane &p = f.planes[i];
        fprintf(stderr, " [%d]p=%08X skyot=%.0f back=%.0f bbox=(%.0f,%.0f)-(%.0f,%.0f)", (int)i,
                p.portal, p.ot_live, p.back_depth, p.min_x, p.min_y, p.max_x, p.max_y);
    }
    fputc('\n', stderr);
}

// Lists the triangles in front of each portal's plane that have a vertex within 1024 units of it
// and whose extent in plane coordinates meets the outline widened by its own width and height on
// each side. Runs once, at the first call with planes at or after the chosen frame, so a frame
// without portals does not use it up.
static void dump_fit(FeedState &f, CPUState *cpu, const TerrainTri *tris, uint32_t n)
{
    if (!f.sw.fit_on || f.fit_done || tindrel_frame < f.sw.fit_frame) return;
    // Besides preventing a second dump, this lets pass_diagnostics stop blocking the cache once
    // the output is written.
    f.fit_done = true;
    const TerrainProjection *proj = terrain_native_projection();
    for (int32_t i = 0; i < f.plane_count; i++) {
        const PortalPlane &pl = f.planes[i];
        const TerrainRimFrame *fr = terrain_native_rim_frame_of(i);
        if (pl.point_count < 3 || !fr || !proj) continue;
        fprintf(stderr, "[pfit] portal=%08X levelId=%d vn=%d vax=%.6f,%.6f hax=%.6f,%.6f\n",
                pl.portal, (int)cpu->read32(cpu, pl.portal + 0x1c), (int)pl.point_count, fr->v[0],
                fr->v[1], fr->u[0], fr->u[1]);
        for (int32_t k = 0; k < pl.point_count; k++)
            fprintf(stderr, "[pfit]   out %d %.2f %.2f\n", (int)k, fr->outline[k][0],
                    fr->outline[k][1]);
        const double wu = fr->umax - fr->umin, wv = fr->vmax - fr->vmin;
        for (uint32_t t = 0; t < n; t++) {
            double dmin = 0, dmax = 0, d[3], pu[3], pv[3];
            if (!all_in_front(tris[t], pl, *fr, proj, &dmin, &dmax, d) || dmin > 1024) continue;
            plane_coords(tris[t], *fr, proj, pu, pv);
            const double umin = std::fmin(pu[0], std::fmin(pu[1], pu[2]));
            const double umax = std::fmax(pu[0], std::fmax(pu[1], pu[2]));
            const double vmin = std::fmin(pv[0], std::fmin(pv[1], pv[2]));
            const double vmax = std::fmax(pv[0], std::fmax(pv[1], pv[2]));
            if (umax < fr->umin - wu || umin > fr->umax + wu || vmax < fr->vmin - wv ||
                vmin > fr->vmax + wv)
                continue;
            fprintf(stderr, "[pfit]   f %d %d %d %.1f %.1f %.2f %.2f %.2f %.2f %.2f %.2f\n",
                    (int)(int16_t)tris[t].sector, (int)(int16_t)tris[t].face,
                    (int)terrain_native_rim_classify(&tris[t]), dmin, dmax, pu[0], pv[0], pu[1],
                    pv[1], pu[2], pv[2]);
        }
    }
}

// Explains the rim verdict for triangles near each portal: centroid within 8 pixels of the
// bounding box, no vertex behind the plane and none more than 400 units from it. ACCEPT, verdict
// 0, means the face counts as rim and is the one the cull drops; the set bits of a REJECT are
// spelled out as reasons.
static void dump_rim(FeedState &f, const TerrainTri *tris, uint32_t n)
{
    if (!f.sw.rim_on || f.rim_done || tindrel_frame < f.sw.rim_frame) return;
    f.rim_done = true;
    const TerrainProjection *proj = terrain_native_projection();
    for (int32_t i = 0; i < f.plane_count; i++) {
        const PortalPlane &pl = f.planes[i];
        const TerrainRimFrame *fr = terrain_native_rim_frame_of(i);
        double normal[3] = {0, 0, 0};
        if (fr) memcpy(normal, fr->n, sizeof normal);
        fprintf(stderr, "[rim] portal=%08X bbox=(%.0f,%.0f)-(%.0f,%.0f) skyot=%.0f n=(%.3f,%.3f,%.3f)\n",
                pl.portal, pl.min_x, pl.min_y, pl.max_x, pl.max_y, pl.ot_live, normal[0],
                normal[1], normal[2]);
        if (!fr || !proj) continue;
        for (uint32_t t = 0; t < n; t++) {
            const TerrainTri &tri = tris[t];
            const double cx = (tri.x[0] + tri.x[1] + tri.x[2]) / 3.0;
            const double cy = (tri.y[0] + tri.y[1] + tri.y[2]) / 3.0;
            if (cx < pl.min_x - 8 || cx > pl.max_x + 8 || cy < pl.min_y - 8 || cy > pl.max_y + 8)
                continue;
            double dmin = 0, dmax = 0, d[3];
            if (!all_in_front(tri, pl, *fr, proj, &dmin, &dmax, d) || dmax > 400) continue;
            double P[3][3];
            for (int j = 0; j < 3; j++)
                view_point(tri, j, proj, P[j]);
            const double e1[3] = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
            const double e2[3] = {P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
            const double tn[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                  e1[0] * e2[1] - e1[1] * e2[0]};
            const double len = std::sqrt(dot3(tn, tn));
            // Rounding can push the cosine slightly above 1, for which acos returns NaN, hence the
            // clamp. The absolute value makes the winding irrelevant, and a triangle without area
            // gets cosine 0, printed as 90 degrees.
            const double c = len > 0 ? std::fmin(1.0, std::fabs(dot3(tn, fr->n)) / len) : 0;
            const uint32_t v = terrain_native_rim_classify(&tri);
            const char *word = v == 0 ? "ACCEPT" : v == NO_VERDICT ? "not-a-candidate" : "REJECT";
            const bool bits = v != NO_VERDICT;
            fprintf(stderr,
                    "  sec=%d face=%d tier=%d texid=%d d=(%.1f,%.1f,%.1f) |d|max=%.1f ang=%.1fdeg "
                    "at=(%.1f,%.1f) => %s%s%s%s\n",
                    (int)(int16_t)tri.sector, (int)(int16_t)tri.face, (int)tri.lp_flag,
                    (int)(int16_t)tri.tile, d[0], d[1], d[2], dmax,
                    std::acos(c) * 180.0 / M_PI, cx, cy, word, bits && (v & 1) ? " contain" : "",
                    bits && (v & 2) ? " dist" : "", bits && (v & 4) ? " angle" : "");
        }
    }
}

static void dump_pxprobe(const FeedState &f, const TerrainTri *tris, uint32_t n)
{
    if (!f.sw.pxprobe_on || tindrel_frame < f.sw.probe_f0 || tindrel_frame > f.sw.probe_f1)
        return;
    const double px = f.sw.probe_x, py = f.sw.probe_y;
    for (uint32_t i = 0; i < n; i++) {
        const TerrainTri &t = tris[i];
        const double area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) -
                            (t.x[2] - t.x[0]) * (t.y[1] - t.y[0]);
        if (std::fabs(area) <= 1e-6) continue;
        // Barycentric weights of the probe point. Dividing by the signed area makes both windings
        // work, and triangles of almost no area were skipped above. For corners (0,0), (10,0),
        // (0,10) and probe (2,3) the area term is 100 and the weights are 0.5, 0.2 and 0.3. The
        // limit of -0.001 keeps points that lie on an edge.
        const double b0 = ((t.x[1] - px) * (t.y[2] - py) - (t.x[2] - px) * (t.y[1] - py)) / area;
        const double b1 = ((t.x[2] - px) * (t.y[0] - py) - (t.x[0] - px) * (t.y[2] - py)) / area;
        const double b2 = 1.0 - b0 - b1;
        if (b0 < -0.001 || b1 < -0.001 || b2 < -0.001) continue;
        const double vz = b0 * t.z[0] + b1 * t.z[1] + b2 * t.z[2];
        const double full = 16.0 * vz;
        fprintf(stderr,
                "[pxprobe f=%u %.0f,%.0f] tri#%d sec=%d face=%d tier=%d fill=%d blend=%d "
                "slots=%d otkey=%.0f vz16=%.1f (full %.0f, +slots %.0f) "
                "xy=(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) vzv=(%.0f,%.0f,%.0f)\n",
                tindrel_frame, px, py, (int)i, (int)(int16_t)t.sector, (int)(int16_t)t.face,
                (int)t.lp_flag, (int)t.pass2, (int)t.blend, (int)t.depth_offset,
                (double)t.depth_key, vz, full, full + 128.0 * t.depth_offset, t.x[0], t.y[0],
                t.x[1], t.y[1], t.x[2], t.y[2], t.z[0] * 16, t.z[1] * 16, t.z[2] * 16);
    }
}

// The list written once to the dump file: opened without following a link and created for its
// owner only (the default lies in the shared temporary folder); a refused open is skipped.
static void dump_tris(FeedState &f, const TerrainTri *tris, uint32_t n)
{
    if (!f.sw.tridump_on || f.tridump_done || tindrel_frame < f.sw.tridump_frame) return;
    // Set before the file is opened, so a refused open is not tried again in later calls and the
    // triangle cache is not held off any longer.
    f.tridump_done = true;
    FILE *out = plat_fopen_write_private(f.sw.tridump_path);
    if (!out) return;
    fprintf(out, "# frame=%u n=%d\n", tindrel_frame, (int)n);
    fprintf(out, "# sec,face,tier,fill,blend,textured,slots,x0,y0,vz0,x1,y1,vz1,x2,y2,vz2,otkey,"
                 "nearband  (vz/otkey true world units)\n");
    for (uint32_t i = 0; i < n; i++) {
        const TerrainTri &t = tris[i];
        fprintf(out, "%d,%d,%d,%d,%d,%d,%d,%.2f,%.2f,%.1f,%.2f,%.2f,%.1f,%.2f,%.2f,%.1f,%.1f,%d\n",
                (int)(int16_t)t.sector, (int)(int16_t)t.face, (int)t.lp_flag, (int)t.pass2,
                (int)t.blend, (int)t.textured, (int)t.depth_offset, t.x[0], t.y[0], t.z[0] * 16,
                t.x[1], t.y[1], t.z[1] * 16, t.x[2], t.y[2], t.z[2] * 16, (double)t.depth_key,
                (int)t.hq);
    }
    fclose(out);
}

// ---- Per triangle ----

// Even-odd test of the screen point against plane i's projected outline.
static bool covered(const FeedState &f, double cx, double cy, double mean16, double margin)
{
    for (int32_t i = 0; i < f.plane_count; i++) {
        const PortalPlane &p = f.planes[i];
        if (p.n < 3) continue;
        if (cx < p.min_x || cx > p.max_x || cy < p.min_y || cy > p.max_y) continue;
        if (!terrain_native_point_in_polygon(f.outlines[i], p.n, cx, cy)) continue;
        const double d = p.a * cx + p.b * cy + p.c;
        if (d > 1e-9 && 1.0 / d - margin <= mean16) return true;
    }
    return false;
}

// Looks a tile's material slot up on first use in a call and remembers it in tile_slots, where a
// negative entry means "not known yet". The index is not checked here, so callers must pass a tile
// below TERRAIN_MAX_TILES.
static int16_t tile_slot(FeedState &f, uint32_t tile)
{
    int16_t &slot = f.tile_slots[tile];
    if (slot < 0) {
        slot = (int16_t)native_mod_services()->material_terrain_instance((int32_t)tile);
        if (f.sw.texsel_on && (long)tile == f.sw.texsel_tile &&
            tindrel_frame > TEXSEL_AFTER_FRAME && f.texsel_resolves < TEXSEL_RESOLVE_LINES) {
            f.texsel_resolves++;
            fprintf(stderr, "[texsel-resolve f=%u] tid=%d -> slot=%d\n", tindrel_frame, (int)tile,
                    (int)slot);
        }
    }
    return slot;
}

// Counts gather over all feeds of a frame and are printed by the first call of a later frame, with
// the old frame's number. A stored frame of 0 means nothing has been gathered, so no line is
// printed for it.
static void texsel_frame(FeedState &f)
{
    if (!f.sw.texsel_on || f.texsel_frame == tindrel_frame) return;
    if (f.texsel_frame)
        fprintf(stderr, "[texsel f=%u] tid=%d tris=%d slot=%d textured-missing-texid=%d\n",
                f.texsel_frame, (int)f.sw.texsel_tile, (int)f.texsel_tris, (int)f.texsel_slot,
                (int)f.texsel_missing);
    f.texsel_frame = tindrel_frame;
    f.texsel_tris = f.texsel_missing = 0;
}

// Compares field by field rather than the whole struct, so padding bytes cannot cause a
// difference. A field added to PortalPlane that the pass reads has to be added here as well, or a
// change in it would go unnoticed and a stale list be replayed.
static bool same_plane(const PortalPlane &a, const PortalPlane &b)
{
    return a.portal == b.portal && a.a == b.a && a.b == b.b && a.c == b.c &&
           a.back_depth == b.back_depth && a.ot_live == b.ot_live && a.ot_push == b.ot_push &&
           a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x && a.max_y == b.max_y &&
           !memcmp(a.x, b.x, sizeof a.x) && !memcmp(a.y, b.y, sizeof a.y) && a.n == b.n &&
           !memcmp(a.cx, b.cx, sizeof a.cx) && !memcmp(a.cy, b.cy, sizeof a.cy) &&
           !memcmp(a.cz, b.cz, sizeof a.cz) && a.point_count == b.point_count;
}

// The triangles themselves are not compared: the build serial, the list pointer and the count
// stand for them. A test can refill the same buffer, which is why the test list's number is part
// of the key. An invalid key matches nothing, not even another invalid one.
static bool same_key(const FeedKey &a, const FeedKey &b)
{
    if (!a.valid || !b.valid || a.serial != b.serial || a.test_list != b.test_list ||
        a.tris != b.tris || a.count != b.count || a.notex != b.notex ||
        a.tiercolor != b.tiercolor || a.ot_bias != b.ot_bias || a.flat != b.flat ||
        a.tieronly != b.tieronly || a.recent != b.recent || a.occl != b.occl ||
        a.margin != b.margin || a.plane_count != b.plane_count)
        return false;
    for (int32_t i = 0; i < a.plane_count; i++)
        if (!same_plane(a.planes[i], b.planes[i])) return false;
    return true;
}

// Diagnostics that print from the pass itself, or fire once at a frame still to come.
static bool pass_diagnostics(const FeedState &f)
{
    const FeedSwitches &s = f.sw;
    return s.conform_dbg || s.capdbg || s.pxprobe_on || s.texsel_on || s.guard_dbg ||
           s.rim_broad == 2 || (s.fit_on && !f.fit_done) || (s.rim_on && !f.rim_done) ||
           (s.tridump_on && !f.tridump_done);
}

// The last pass's triangles again, with this call's material slots looked up in the pass's order.
static void replay(int32_t untextured_slot)
{
    FeedState &f = s_feed;
    FeedCache &c = s_cache;
    bool same = c.tags_set && c.tag_untextured == untextured_slot;
    for (size_t k = 0; k < c.tiles.size(); k++) {
        const int16_t slot = tile_slot(f, (uint32_t)c.tiles[k]);
        // The lookup above stands apart from this test so that a mismatch does not cut the
        // remaining lookups short. With tags_set false, same is already false and tag_slots, which
        // may be empty then, is not indexed.
        same = same && c.tag_slots[k] == slot;
    }
    if (!same) {
        for (size_t i = 0; i < c.fed.size(); i++) {
            const FedTag &e = c.fed_tags[i];
            // Starts from the tag stored without slot bits, so nothing of an earlier slot can
            // remain. Slot 5 adds 0x50000; records marked SLOT_NONE, the portal guards, keep their
            // tag as it is.
            uint32_t tag = e.tag;
            if (e.slot == SLOT_UNTEXTURED)
                tag |= ((uint32_t)untextured_slot & 0x1FFu) << 16;
            else if (e.slot >= 0)
                tag |= ((uint32_t)f.tile_slots[e.slot] & 0x1FFu) << 16;
            c.fed[i].tag = tag;
        }
        c.tags_set = true;
        c.tag_untextured = untextured_slot;
        c.tag_slots.clear();
        for (const int16_t tile : c.tiles) c.tag_slots.push_back(f.tile_slots[tile]);
    }
    native_scene_add_tris(c.fed.data(), (int32_t)c.fed.size());
    // The registers as the fresh pass left them.
    if (!c.fed.empty() || c.touched) {
        native_scene_set_tag(0);
        native_scene_set_face_attr(0);
    }
    c.replays++;
}

// Maps depth to a value that rises toward 1: 4096 gives 0.5 and 12288 gives 0.75. Depths below 1
// get 1/4097, the value at depth 1, so the curve has no jump there and zero or negative depths
// cannot produce a bad quotient.
static float scene_z(double w)
{
    return w >= 1 ? (float)(w / (w + 4096.0)) : 1.0f / 4097.0f;
}

// Order matters throughout: switches first, then planes, rim frames and broadphase, then the
// dumps, then the cache decision, and last either the replay or the fresh pass. Both ways hand the
// same kind of records to the scene and leave its tag and face registers at 0. Without planes the
// cover test, the rim cull and the broadphase are skipped and the triangles are simply converted.
void terrain_native_conform_feed(CPUState *cpu)
{
    FeedState &f = s_feed;
    const bool timing = td_prof_enabled() != 0;
    if (timing) {
        if (!f.span_p1) f.span_p1 = td_prof_name_id("ter.feed") + 1;
        if (f.span_p1 > 0) td_prof_begin(f.span_p1 - 1);
    }
    load_switches(f.sw);
    frame_switches(f);
    const GameProfile &gp = game_profile();
    const TerrainGameOps *ops = terrain_game_ops();

    // Portal planes.
    f.plane_count = f.sw.conform ? fetch_planes(cpu, f.planes) : 0;
    const float margin = plane_margin();
    AuxRecord aux[TERRAIN_RIM_PORTALS];
    int aux_count = 0;
    for (int32_t i = 0; i < f.plane_count; i++) {
        const PortalPlane &p = f.planes[i];
        // The clamp keeps the copy inside outlines and is written back to the plane, so covered
        // and the cache key work with the corrected count.
        const int32_t n = p.n < 0 ? 0 : p.n > PORTAL_PLANE_POINTS ? PORTAL_PLANE_POINTS : p.n;
        for (int32_t k = 0; k < n; k++) {
            f.outlines[i][k][0] = p.x[k];
            f.outlines[i][k][1] = p.y[k];
        }
        f.planes[i].n = n;
        // An outline of fewer than three points encloses nothing and gets no auxiliary record, so
        // an index into aux need not equal the plane's index.
        if (n < 3) continue;
        AuxRecord &r = aux[aux_count++];
        memset(&r, 0, sizeof r);
        r.a = p.a;
        r.b = p.b;
        r.c = p.c;
        memcpy(r.x, p.x, sizeof r.x);
        memcpy(r.y, p.y, sizeof r.y);
        r.n = n;
    }
    native_set_aux_records(aux, aux_count, margin);
    const TerrainProjection *proj = terrain_native_projection();
    // The planes keep their order here: broadphase and the dumps ask for rim frames by the same
    // index, so this has to come before them.
    terrain_native_rim_prepare(f.planes, f.plane_count, proj ? proj->h : 0, proj ? proj->cx : 0,
                               proj ? proj->cy : 0);
    if (f.plane_count) broadphase(f);

    uint32_t n = f.test_tri_count;
    // A test's list takes precedence; otherwise the build sets n along with the pointer. A null
    // list is treated as empty, and longer lists are cut to MAX_TTRIS.
    const TerrainTri *tris = f.test_tris ? f.test_tris : terrain_native_tris(&n);
    if (!tris) n = 0;
    if (n > MAX_TTRIS) n = MAX_TTRIS;

    // Whole-list diagnostics.
    if (f.plane_count) dump_pconf(f);
    if (f.sw.capdbg && (int32_t)n > f.peak) {
        f.peak = (int32_t)n;
        fprintf(stderr, "[terraincap] NEW PEAK terrain_tris=%d / MAX_TTRIS=%d\n", (int)n,
                (int)MAX_TTRIS);
    }
    if (f.plane_count) {
        dump_fit(f, cpu, tris, n);
        dump_rim(f, tris, n);
    }
    dump_pxprobe(f, tris, n);
    dump_tris(f, tris, n);
    texsel_frame(f);

    // Per-call set-up.
    const NativeModServices *mods = native_mod_services();
    mods->material_set_level_class(gp.level_word ? (int32_t)cpu->read32(cpu, gp.level_word) : 0);
    const int32_t untextured_slot = mods->material_terrain_untextured_instance();
    // Forgets the last call's slots, because a material may be given another instance at any time.
    // Both the fresh pass and replay depend on this to make new lookups.
    for (int16_t &s : f.tile_slots)
        s = -1;
    // Stays on for whatever is added below, replayed triangles included, and is switched off again
    // after the last one.
    native_scene_set_snap_exempt(1);
    const NativeUiServices *ui = native_ui_services();
    const bool picker = ui->fillpick_enabled() != 0;
    uint32_t pick_level = 0;
    int32_t pick_sector = -1, pick_face = -1;
    const bool picked = picker && ui->fillpick_get_target(&pick_level, &pick_sector, &pick_face);
    const bool recent =
        ops && ops->portal_native_recent ? ops->portal_native_recent() : false;
    const bool occl = native_occlusion_available() != 0;
    uint32_t guards = 0;

    FeedKey now;
    memset(&now, 0, sizeof now);
    now.valid = true;
    now.serial = terrain_native_build_serial();
    now.test_list = f.test_tris ? f.test_list : 0;
    now.tris = tris;
    now.count = n;
    now.notex = f.notex;
    now.tiercolor = f.tiercolor;
    now.ot_bias = f.ot_bias;
    now.flat = f.flat;
    now.tieronly = f.tieronly;
    now.recent = recent;
    now.occl = occl;
    now.margin = margin;
    now.plane_count = f.plane_count;
    // Copied after the point counts were clamped, so equal input gives an equal key. Entries
    // beyond plane_count stay zero and same_key does not look at them.
    memcpy(now.planes, f.planes, sizeof(PortalPlane) * (size_t)f.plane_count);
    // The fill picker colours by its target, which moves without the list.
    const bool cacheable = !picker && !pass_diagnostics(f);
    FeedCache &c = s_cache;
    const bool reuse = cacheable && same_key(c.key, now);
    // Emptied before the pass because it appends. Clearing tags_set makes the first replay write
    // the slot bits, which the pass leaves out of the records it stores.
    if (cacheable && !reuse) {
        c.fed.clear();
        c.fed_tags.clear();
        c.tiles.clear();
        c.tags_set = false;
        c.touched = false;
    }
    SceneWords before;
    // Taken before any triangle is added: its count marks where this call's run begins in the
    // scene and is needed again for native_scene_mark_kept.
    native_scene_words(&before);
    // Skips 0 when the counter wraps, so a run's serial is never 0.
    if (cacheable && !reuse) c.run_serial = c.run_serial + 1 ? c.run_serial + 1 : 1;
    if (reuse) replay(untextured_slot);
    // A replay has already fed the scene, so the loop below gets nothing to do.
    const uint32_t fresh = reuse ? 0 : n;

    for (uint32_t i = 0; i < fresh; i++) {
        const TerrainTri &t = tris[i];
        // Value 1 keeps the triangles with lp_flag set, 2 keeps those without it, and any other
        // value keeps both.
        if (f.tieronly == 1 && !t.lp_flag) continue;
        if (f.tieronly == 2 && t.lp_flag) continue;
        const double mean16 = 16.0 * mean_depth(t);
        const double cx = (t.x[0] + t.x[1] + t.x[2]) / 3.0;
        const double cy = (t.y[0] + t.y[1] + t.y[2]) / 3.0;
        // Leaves out blended triangles whose centroid lies inside a portal outline at or behind
        // its plane. Opaque triangles are not tested here.
        if (f.plane_count && t.blend != 0 && f.sw.transp_cover && covered(f, cx, cy, mean16, margin))
            continue;

        // Colours.
        bool untextured = !t.textured;
        uint32_t colour[3];
        bool fixed = false;
        if (picker) {
            uint32_t c = 0;
            if (t.lp_flag && picked && (int16_t)t.sector == pick_sector &&
                (int16_t)t.face == pick_face)
                c = 0xff00ffffu;
            else if (t.fill_class == 1)
                c = 0xff00ff00u;
            else if (t.fill_class == 2)
                c = 0xffff00ffu;
            if (c) {
                colour[0] = colour[1] = colour[2] = c;
                untextured = fixed = true;
            }
        }
        // Precedence runs from the picker to tiercolor to flat to the triangle's own colours. With
        // notex alone the vertex colours stay and just the texture goes. The own colours get full
        // alpha, whatever their top byte held.
        if (!fixed) {
            if (f.notex || f.flat) untextured = true;
            if (f.tiercolor) {
                untextured = true;
                const uint32_t c = t.pass2 ? 0xff00ff00u : t.lp_flag ? 0xff0000ffu : 0xffff0000u;
                colour[0] = colour[1] = colour[2] = c;
            } else if (f.flat) {
                colour[0] = colour[1] = colour[2] = 0xff20c040u;
            } else {
                for (int k = 0; k < 3; k++)
                    colour[k] = (t.rgb[k] & 0xFFFFFFu) | 0xff000000u;
            }
        }

        // Positions, with the fill pass's dilation.
        float x[3], y[3];
        for (int k = 0; k < 3; k++) {
            x[k] = t.x[k];
            y[k] = t.y[k];
        }
        // Pushes fill vertices away from the centroid, by d sideways and downward and by fill_up
        // upward, with a further 0.55 up unless coordinates are floored. With d = 1 and fill_up =
        // 0.7, a vertex at (10,20) and a centroid at (12,25) give x = 9 and y = 20 - 0.7 - 0.55 =
        // 18.75. At a dilation of 0 fill_up has no effect either.
        if (t.pass2 && f.sw.fill_dilate > 0) {
            const double d = f.sw.fill_dilate;
            for (int k = 0; k < 3; k++) {
                double vx = t.x[k], vy = t.y[k];
                if (f.sw.fill_quant) {
                    vx = std::floor(vx);
                    vy = std::floor(vy);
                }
                vx = t.x[k] > cx ? vx + d : vx - d;
                vy = t.y[k] > cy ? vy + d : vy - f.sw.fill_up;
                if (!f.sw.fill_quant) vy -= 0.55;
                x[k] = (float)vx;
                y[k] = (float)vy;
            }
        }

        SceneTri st;
        // Cleared whole, since the record is later copied into the cache and fields not set below
        // should hold a known value.
        memset(&st, 0, sizeof st);
        for (int k = 0; k < 3; k++) {
            const double w = 16.0 * t.z[k];
            st.v[k].x = x[k];
            st.v[k].y = y[k];
            st.v[k].z = scene_z(w);
            st.v[k].u = t.u[k];
            st.v[k].v = t.v[k];
            st.v[k].rgba = colour[k];
            st.v[k].w = (float)w;
        }
        st.textured = untextured ? 0 : 1;
        st.tpage_x = (int32_t)t.page_x;
        st.tpage_y = (int32_t)t.page_y;
        st.clut_x = (int32_t)t.clut_x;
        st.clut_y = (int32_t)t.clut_y;
        st.bpp = (int32_t)t.depth;
        st.blend = (int32_t)t.blend;

        // Sort key.
        float key = 0;
        // Key 0 means no bias and is what fill triangles keep. Otherwise a depth offset of 2 with
        // a depth key of 3000 gives 2 * 128 + 3000 + 0.5 = 3256.5; without a positive depth key
        // the mean depth stands in. Triangles with hq set stay at 0, except that opaque ones get
        // the negated depth when nearband is on.
        if (f.ot_bias && !t.pass2 && occl) {
            const double m = t.depth_key > 0 ? (double)t.depth_key : mean16;
            if (!t.hq)
                key = (float)(t.depth_offset * 128.0 + m + 0.5);
            else if (f.sw.nearband && t.blend == 0)
                key = (float)-(m + 0.5);
        }
        st.koff = key;

        // Material and path tag.
        const int16_t tile = (int16_t)t.tile;
        // Packs the sector into bits 0 to 8, the tile from bit 9, the material slot into bits 16
        // to 24 and flags into 25 to 27. Sector 5, tile 3 and slot 7 with lp_flag set give
        // 0x24070605. A negative sector is written as 0.
        uint32_t tag = 0x20000000u | ((int16_t)t.sector < 0 ? 0u : (uint32_t)t.sector & 0x1FFu);
        if (t.lp_flag) tag |= 1u << 26;
        if (t.tile_change) tag |= 1u << 27;
        // Kept apart from tag so that the cache can store the tag without them and replay can fill
        // in the slots of its own call.
        uint32_t slot_bits = 0;
        int16_t slot_of = SLOT_NONE;
        if (untextured) {
            tag |= 1u << 25;
            slot_bits = ((uint32_t)untextured_slot & 0x1FFu) << 16;
            slot_of = SLOT_UNTEXTURED;
        } else if (tile >= 0 && tile < (int16_t)TERRAIN_MAX_TILES) {
            // Has to come before tile_slot, which fills the entry and would hide that this is the
            // tile's first use. The list preserves the lookup order for replay.
            if (cacheable && f.tile_slots[tile] < 0) c.tiles.push_back(tile);
            const int16_t slot = tile_slot(f, (uint32_t)tile);
            tag |= (uint32_t)tile << 9;
            slot_bits = ((uint32_t)slot & 0x1FFu) << 16;
            slot_of = tile;
            if (f.sw.texsel_on && tile == f.sw.texsel_tile) {
                f.texsel_tris++;
                f.texsel_slot = slot;
            }
        } else if (f.sw.texsel_on) {
            f.texsel_missing++;
        }
        native_scene_set_tag(tag | slot_bits);
        native_scene_set_face_attr(t.flags);
        c.touched = cacheable;

        // Rim cull.
        uint32_t verdict = NO_VERDICT;
        bool drop = false;
        if (f.plane_count) {
            // The unsigned cast turns a negative sector into a large index, which falls outside
            // the table instead of in front of it.
            const bool in_table = (uint16_t)t.sector < TERRAIN_MAX_SECTORS;
            const bool cand = in_table && f.candidates[(uint16_t)t.sector];
            if (f.sw.rim_cull) {
                if (f.sw.rim_broad == 1) {
                    // A triangle outside the table has no broadphase mark to go by, so it is
                    // classified rather than assumed to be clear of the rim.
                    if (!in_table || cand) {
                        verdict = terrain_native_rim_classify(&t);
                        drop = verdict == 0;
                    }
                } else {
                    verdict = terrain_native_rim_classify(&t);
                    drop = verdict == 0;
                    // Checks the broadphase against the full classification: a rim face in a
                    // sector without a mark means the broadphase bounds are too tight. The report
                    // is limited to VIOLATION_LINES.
                    if (drop && f.sw.rim_broad == 2 && in_table && !cand &&
                        f.violations < VIOLATION_LINES) {
                        f.violations++;
                        fprintf(stderr,
                                "[rim-broad] VIOLATION f=%u sec=%d face=%d (rim face in a sector "
                                "the broadphase rejected)\n",
                                tindrel_frame, (int)(int16_t)t.sector, (int)(int16_t)t.face);
                    }
                }
            } else if (f.sw.rim_show) {
                verdict = terrain_native_rim_classify(&t);
            }
        }
        // The registers were already set for this triangle, so they are cleared before skipping
        // it; otherwise its tag and face word would remain in force for later scene additions.
        if (drop) {
            native_scene_set_tag(0);
            native_scene_set_face_attr(0);
            continue;
        }
        // Replaces texture and colours by the verdict's palette entry. With the cull off, accepted
        // rim faces appear here too, as entry 0.
        if (f.sw.rim_show && (int32_t)verdict >= 0) {
            st.textured = 0;
            for (int k = 0; k < 3; k++)
                st.v[k].rgba = RIM_PALETTE[verdict & 7];
        }

        const int32_t category = t.pass2 ? SCENE_CAT_WORLDFILL : SCENE_CAT_WORLD;
        native_scene_add_tri(&st, category, 0);
        native_scene_set_tag(0);
        if (t.near_queue) guards++;
        // A guard repeats the triangle under its own category when it came from the near queue,
        // has no sort bias and a portal was recently active. The tag register is cleared
        // beforehand but the face register is not, so the guard carries the face word with a tag
        // of 0, and the cached copy below is built to match.
        const bool guard = f.sw.guard && t.near_queue && key == 0 && recent;
        if (guard) native_scene_add_tri(&st, SCENE_CAT_PORTALGUARD, 0);
        native_scene_set_face_attr(0);
        if (cacheable) {
            SceneTri r = st;
            r.category = category;
            r.kind = 0;
            r.value = 0;
            r.tag = tag;
            r.face = native_scene_face_word(t.flags);
            c.fed.push_back(r);
            c.fed_tags.push_back({tag, slot_of});
            if (guard) {
                r.category = SCENE_CAT_PORTALGUARD;
                r.tag = 0;
                c.fed.push_back(r);
                c.fed_tags.push_back({0, SLOT_NONE});
            }
        }
    }
    // Stored even when the call could not be cached, but then marked invalid at once, so the next
    // cacheable call converts afresh rather than trusting older contents.
    if (!reuse) c.key = now;
    c.key.valid = cacheable;
    // A replay repeats the fresh pass's scene run; the passes drawing the scene may reuse theirs.
    if (cacheable) native_scene_mark_kept(before.count, c.run_serial);

    native_scene_set_snap_exempt(0);
    if (f.sw.guard_dbg && tindrel_frame > GUARD_AFTER_FRAME && f.guard_lines < GUARD_LINES) {
        f.guard_lines++;
        fprintf(stderr, "[portal-guard] f=%u tris=%d guard=%d recent=%d defer_n=%d\n",
                tindrel_frame, (int)n, (int)guards, recent ? 1 : 0,
                (int)terrain_native_queue()->count);
    }
    if (timing && f.span_p1 > 0) td_prof_end();
}

// A negative count returns to the game's planes, while 0 is an override meaning no planes at all.
// The planes are copied, so the caller's array is not needed afterwards.
void terrain_native_feed_set_planes_for_tests(const PortalPlane *planes, int count)
{
    s_feed.test_planes = count >= 0;
    s_feed.test_count = count < 0 ? 0 : count > (int)TERRAIN_RIM_PORTALS ? TERRAIN_RIM_PORTALS : count;
    if (s_feed.test_count) memcpy(s_feed.test, planes, sizeof(PortalPlane) * (size_t)s_feed.test_count);
}

// Keeps the pointer, not a copy, so the list must stay alive until it is replaced; null goes back
// to the built terrain. Each call moves the number on, which makes refilled contents at the same
// address count as new.
void terrain_native_feed_set_tris_for_tests(const TerrainTri *tris, uint32_t count)
{
    s_feed.test_tris = tris;
    s_feed.test_tri_count = tris ? count : 0;
    s_feed.test_list++;
}

// Clearing s_feed also drops the loaded mark, so the next feed reads all switches again. The list
// number is carried over and raised, because restarting it could make a later test list match an
// old key. The cache keeps its memory, but its key is made invalid.
void terrain_native_feed_reset_for_tests(void)
{
    const uint32_t list = s_feed.test_list;
    memset(&s_feed, 0, sizeof s_feed);
    s_feed.test_list = list + 1;
    s_cache.key.valid = false;
    s_cache.replays = 0;
}

uint32_t terrain_native_feed_replays_for_tests(void)
{
    return s_cache.replays;
}
