// core/native/native_draw_diag.cpp: the scene draw's diagnostic switches.
#include "core/native/native_draw_diag.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_layout.h"
#include "core/native/native_pass_helpers.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// KEY_LIST_MAX counts vertices and sizes the buffer the key list is rebuilt into. PLY_LINES_MAX
// caps the player lines over all frames together, not per frame. HUD6_LAST is how many of the last
// HUD triangles are printed wherever they sit on the screen.
enum : int32_t { KEY_LIST_MAX = 393231, PLY_LINES_MAX = 40, HUD6_LAST = 12 };
// The player lines are of triangles reaching below this screen row.
static const float PLY_ROW = 205.0f;
// The HUD probe window: the lower band of the screen, where the counters' glyphs sit.
static const float HUD6_WINDOW_TOP = 200.0f, HUD6_WINDOW_BOTTOM = 240.0f;

// Frames "A-B" (first and last) or "A" (from that frame on).
struct FrameRange {
    // Zero makes holds() fail for every frame, so a zeroed range is off even at frame 0.
    int on;
    uint32_t first, last;
    // Both ends count as inside; a range given backwards holds no frame.
    int holds(uint32_t f) const { return on && f >= first && f <= last; }
};

// Absent, empty or unreadable text gives a range that is off.
static FrameRange parse_range(const char *v)
{
    FrameRange r = {0, 0, 0};
    if (!v || !*v) return r;
    unsigned a = 0, b = 0;
    // The two-number form is tried first because "%u" alone would also accept "120-180" and lose
    // its end. "120-180" gives 120 to 180; "120" and "120-" both fall through to the open form
    // below.
    if (sscanf(v, "%u-%u", &a, &b) == 2) {
        r = {1, a, b};
    } else if (sscanf(v, "%u", &a) == 1) {
        r = {1, a, 0xFFFFFFFFu};
    }
    return r;
}

// Display-owner thread.
struct DiagState {
    // Set once the switches have been read, so later calls keep the first values until the reset
    // clears it.
    int read;
    int tint_on;
    int32_t tint_category;
    uint32_t tint_rgba; // as a vertex colour, red in bits 0-7
    FrameRange blendorder, bwfam, bwdraworder;
    int ply;
    // Lines printed so far over all frames, held against PLY_LINES_MAX.
    int ply_lines;
    int hud6_on;
    uint32_t hud6_frame;
    int keyident;
    // cover_done makes the portal check run once per process, or once per reset.
    int cover_on, cover_done;
    uint32_t cover_frame;
    SceneTri *tinted;       // the tinted copy, made on first use
    rhi_vertex *ident;      // the rebuilt key list, made on first use
};
static DiagState s_diag;

// The scene, built and key-list entry points call this first, so whichever runs first loads the
// switches and the others find them ready.
static void read_switches(void)
{
    if (s_diag.read) return;
    s_diag.read = 1;
    const char *tint = env_switch_text(ENV_SCENECAT_TINT);
    // Green is the colour when the switch names just a category: "5" tints category 5 green.
    // "5,FF8000" gives the vertex colour 0x0080FF, red and blue having changed places.
    unsigned cat = 0, colour = 0x00FF00;
    if (tint && *tint && sscanf(tint, "%u,%x", &cat, &colour) >= 1) {
        s_diag.tint_on = 1;
        s_diag.tint_category = (int32_t)cat;
        // The switch gives 0xRRGGBB.
        s_diag.tint_rgba = (colour >> 16 & 0xFF) | (colour & 0xFF00) | (colour & 0xFF) << 16;
    }
    s_diag.blendorder = parse_range(env_switch_text(ENV_BLENDORDER));
    s_diag.bwfam = parse_range(env_switch_text(ENV_BWFAMCENSUS));
    s_diag.bwdraworder = parse_range(env_switch_text(ENV_BWDRAWORDER));
    s_diag.ply = env_switch_on(ENV_PLY_VBDBG);
    // The default of -1 stands for off, which leaves 0 usable as a frame number; the portal cover
    // switch below works the same way.
    const int64_t hud6 = env_switch_int(ENV_HUD6_DBG, -1);
    s_diag.hud6_on = hud6 >= 0;
    s_diag.hud6_frame = hud6 >= 0 ? (unsigned)hud6 : 0;
    s_diag.keyident = env_switch_on(ENV_TERRAIN_KEY_IDENT);
    const int64_t cover = env_switch_int(ENV_PORTAL_COVER_CHECK, -1);
    s_diag.cover_on = cover >= 0;
    s_diag.cover_frame = cover >= 0 ? (uint32_t)cover : 0;
}

// Blend values above 4 count as 0, the opaque case, so the run grouping and the cover check treat
// such a triangle as unblended.
static int blend_of(const SceneTri &t)
{
    return t.blend > 4 ? 0 : t.blend;
}

// ---- scene box ----

static const char *group_name(uint32_t group, char buf[12])
{
    // Indexed by the top four bits of a triangle's tag, so the order of the names is tied to the
    // group numbers.
    static const char *const NAMES[] = {"none",     "moby", "terrain", "player", "flame",
                                        "particle", "sky",  "shadow",  "tracer", "portal"};
    if (group < sizeof NAMES / sizeof NAMES[0]) return NAMES[group];
    // Twelve bytes hold "p", the ten digits of the largest 32-bit number and the terminator. The
    // result then points into the caller's buffer and lives no longer than it.
    snprintf(buf, 12, "p%u", group);
    return buf;
}

// Whether the triangle overlaps the probe box: their bounding boxes meet and none of its edges
// separates it from the box.
static int covers_box(const SceneTri &t, const NativeSceneBox &b)
{
    float x0 = t.v[0].x, x1 = x0, y0 = t.v[0].y, y1 = y0;
    for (int k = 1; k < 3; k++) {
        if (t.v[k].x < x0) x0 = t.v[k].x;
        if (t.v[k].x > x1) x1 = t.v[k].x;
        if (t.v[k].y < y0) y0 = t.v[k].y;
        if (t.v[k].y > y1) y1 = t.v[k].y;
    }
    // The comparisons are strict, so a triangle whose bounds just touch the box stays a candidate.
    if (x1 < b.x0 || x0 > b.x1 || y1 < b.y0 || y0 > b.y1) return 0;
    // A slanted triangle can have bounds that meet the box while the box lies in their empty
    // corner; the edges settle that. The walk takes edges 0-1, 1-2 and 2-0, each with the
    // remaining vertex as the third point.
    for (int k = 0; k < 3; k++) {
        const SceneVertex &a = t.v[k], &e = t.v[(k + 1) % 3], &o = t.v[(k + 2) % 3];
        if (native_sbox_tri_outside(a.x, a.y, e.x, e.y, o.x, o.y)) return 0;
    }
    return 1;
}

// Prints a line for each triangle that overlaps the probe box and one summary for the frame. The
// counters in g_native run on over the frames of the window, while covering starts at zero for
// each call.
static void scene_box(const SceneTri *tris, int32_t n, uint32_t f)
{
    // Armed at the first scene drawn: the terrain cache's check also arms it, but a level
    // without terrain never asks that.
    if (!native_sbox()->configured) native_sbox_configure();
    const NativeSceneBox *b = native_sbox();
    // The window includes both its first and its last frame. Outside it neither the counters nor
    // the log change.
    if (!b->armed || f < b->first || f > b->last) return;
    NativeState &g = g_native;
    g.sbox_presents_in_window++;
    uint32_t covering = 0;
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        g.sbox_tested++;
        if (!covers_box(t, *b)) continue;
        covering++;
        char what[64], gbuf[12];
        // The top four tag bits choose how the rest is read. Terrain packs sec in bits 0-8, texrec
        // in 9-15, env in 26 and lp in 27; the other groups hold an id in bits 0-15 and a slot in
        // 16-27. Tag 0x10030025 prints as "moby id=37 slot=3".
        const uint32_t group = t.tag >> 28;
        if (group == SCENE_GROUP_TERRAIN)
            snprintf(what, sizeof what, "terrain sec=%u lp=%u env=%u texrec=%u", t.tag & 0x1FF,
                     t.tag >> 27 & 1, t.tag >> 26 & 1, t.tag >> 9 & 0x7F);
        else
            snprintf(what, sizeof what, "%s id=%u slot=%u", group_name(group, gbuf),
                     t.tag & 0xFFFF, t.tag >> 16 & 0xFFF);
        fprintf(stderr,
                "[sbox] f=%u #%d cat=%d bl=%d tex=%d tp=%d,%d cl=%d,%d bpp=%d tag=%08X %s mord=%d "
                "rank=%.0f koff=%.1f seq=%u prim=%08X "
                "v=(%.1f,%.1f,z%.5f,%08X)(%.1f,%.1f,z%.5f,%08X)(%.1f,%.1f,z%.5f,%08X)\n",
                f, i, t.category, t.blend, t.textured, t.tpage_x, t.tpage_y, t.clut_x, t.clut_y,
                t.bpp, t.tag, what, (int)t.mord, t.rank, t.koff, t.seq, t.prim, t.v[0].x,
                t.v[0].y, t.v[0].z, t.v[0].rgba, t.v[1].x, t.v[1].y, t.v[1].z, t.v[1].rgba,
                t.v[2].x, t.v[2].y, t.v[2].z, t.v[2].rgba);
    }
    g.sbox_covering += covering;
    fprintf(stderr, "[sbox] f=%u present tested=%d covering=%u retained_terrain=%d\n", f, n,
            covering, native_tercache()->tercache_state_selected());
}

// ---- portal cover ----

// What covers one pixel of a portal's box.
enum : uint8_t {
    // The flags are OR-ed together per pixel. This one is written first, from the outline, and the
    // triangles add theirs just to pixels that have it.
    PX_INSIDE = 1,         // its centre lies inside the portal's outline
    PX_PREVIEW = 2,        // a portal opening's content (cyclorama) triangle
    PX_FRONT = 4,          // opaque scene geometry nearer than the portal plane less the margin
    PX_COVERED = 8,        // any drawn scene triangle
    PX_TERRAIN_BEHIND = 16 // opaque terrain at or behind the portal plane less the margin
};
// The box a portal is rasterised in, PSX screen pixels (a portal reaching far past the widest
// window is cut to it).
static const int32_t COVER_X_MIN = -1024, COVER_X_MAX = 2048, COVER_Y_MIN = -1024, COVER_Y_MAX = 1024;

// Even-odd test against the outline's n points.
static bool in_outline(const NativeAuxPortal &p, int n, double x, double y)
{
    // Counts the edges crossed by a ray going right from the point; each crossing flips the
    // answer. For a square from 0 to 10 the point (5,5) meets one edge, at x = 10, and is inside.
    bool in = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const double yi = p.y[i], yj = p.y[j];
        // Treating an end at exactly y as not above it makes a corner shared by two edges count
        // correctly. It also skips horizontal edges, so the division below has a nonzero yi - yj.
        if ((yi > y) == (yj > y)) continue;
        const double cx = p.x[j] + (y - yj) * (p.x[i] - p.x[j]) / (yi - yj);
        if (cx > x) in = !in;
    }
    return in;
}

// The view depth of a scene depth (z = w / (w + 4096)); past the far end for z >= 1.
static double view_depth(double z)
{
    // Inverts the depth mapping: z = 0.5 gives 4096 and z = 0.75 gives 12288. At z = 1 the formula
    // would divide by zero and beyond it turn negative, hence the huge constant.
    return z < 1.0 ? 4096.0 * z / (1.0 - z) : 1e30;
}

// Adds the flags of one triangle to the portal's pixel box. px holds w x h bytes row by row, and
// its first byte is the screen pixel (bx0, by0).
static void cover_triangle(const SceneTri &t, const NativeAuxPortal &p, float margin, int32_t bx0,
                           int32_t by0, int32_t w, int32_t h, uint8_t *px)
{
    const SceneVertex &a = t.v[0], &b = t.v[1], &c = t.v[2];
    // Twice the signed area. Dividing the weights by it makes them positive inside the triangle
    // for either winding; a triangle with almost no area is dropped before that division.
    const double area = (double)(b.x - a.x) * (c.y - a.y) - (double)(c.x - a.x) * (b.y - a.y);
    if (std::fabs(area) < 1e-9) return;
    const double fx0 = std::fmin(a.x, std::fmin(b.x, c.x)), fx1 = std::fmax(a.x, std::fmax(b.x, c.x));
    const double fy0 = std::fmin(a.y, std::fmin(b.y, c.y)), fy1 = std::fmax(a.y, std::fmax(b.y, c.y));
    // Pixel i has its centre at i + 0.5, so the bounds are shifted by half a pixel and rounded
    // outwards: x from 10.2 to 12.7 gives pixels 9 to 13, and the weight test drops those not
    // covered. The clamps keep the indices inside px and leave an empty loop for a triangle beside
    // the box.
    const int32_t i0 = std::max<int32_t>(0, (int32_t)std::floor(fx0 - 0.5) - bx0);
    const int32_t i1 = std::min<int32_t>(w - 1, (int32_t)std::ceil(fx1 - 0.5) - bx0);
    const int32_t j0 = std::max<int32_t>(0, (int32_t)std::floor(fy0 - 0.5) - by0);
    const int32_t j1 = std::min<int32_t>(h - 1, (int32_t)std::ceil(fy1 - 0.5) - by0);
    const bool preview = t.category == SCENE_CAT_CYCLORAMA;
    // Either the tag's group or the category is enough to count as terrain.
    const bool terrain = t.tag >> 28 == SCENE_GROUP_TERRAIN || t.category == SCENE_CAT_WORLD ||
                         t.category == SCENE_CAT_WORLDFILL;
    for (int32_t j = j0; j <= j1; j++)
        for (int32_t i = i0; i <= i1; i++) {
            uint8_t &f = px[(size_t)j * (size_t)w + (size_t)i];
            if (!(f & PX_INSIDE)) continue;
            const double x = bx0 + i + 0.5, y = by0 + j + 0.5;
            // Barycentric weights of the pixel centre: la belongs to a, lb to b, and lc is the
            // rest, as the three sum to 1.
            const double la = ((double)(b.x - x) * (c.y - y) - (double)(c.x - x) * (b.y - y)) / area;
            const double lb = ((double)(c.x - x) * (a.y - y) - (double)(a.x - x) * (c.y - y)) / area;
            const double lc = 1.0 - la - lb;
            // The small tolerance lets a centre on a shared edge count for both triangles, so
            // rounding does not open a false gap between neighbours.
            if (la < -1e-6 || lb < -1e-6 || lc < -1e-6) continue;
            // Set before the preview and depth cases, so PX_PREVIEW, PX_FRONT and
            // PX_TERRAIN_BEHIND each imply PX_COVERED.
            f |= PX_COVERED;
            if (preview) {
                // The portal's own content skips the depth comparison, so it does not count as
                // geometry in front of the portal.
                f |= PX_PREVIEW;
                continue;
            }
            // The plane coefficients give the reciprocal of the portal's view depth at this pixel.
            // Where that is zero, tiny or negative, the plane is taken as very far away.
            const double s = p.a * x + p.b * y + p.c;
            const double plane = s > 1e-9 ? 1.0 / s : 1e9;
            // The scene depth is interpolated across the screen first and then turned into view
            // depth. With the plane at 4096 and a margin of 64 the limit is 4032: z = 0.49 gives
            // about 3935 and is in front, z = 0.5 gives 4096 and is not.
            if (view_depth(la * a.z + lb * b.z + lc * c.z) < plane - margin)
                f |= PX_FRONT;
            else if (terrain)
                f |= PX_TERRAIN_BEHIND;
        }
}

// For each portal, marks the pixels inside its outline, lays the opaque and cyclorama triangles
// over them and sorts the pixels into counts. One line is printed per portal, with zero counts
// when it has fewer than three points or no area in the allowed box.
void native_draw_diag_portal_cover(const SceneTri *tris, int32_t n, const NativeAuxPortal *portals,
                                   int count, float margin, uint32_t frame)
{
    for (int pi = 0; pi < count; pi++) {
        const NativeAuxPortal &p = portals[pi];
        // The stored count is clamped to the size of the point arrays before it serves as an
        // index.
        const int pn = p.n < 0 ? 0 : p.n > NATIVE_AUX_POINTS ? NATIVE_AUX_POINTS : p.n;
        int in = 0, preview = 0, front = 0, empty = 0, viol = 0, tviol = 0;
        // A position of (-1,-1) in the line means that no such pixel was found.
        double first[2] = {-1.0, -1.0}, tfirst[2] = {-1.0, -1.0};
        if (pn >= 3) {
            float x0 = p.x[0], x1 = p.x[0], y0 = p.y[0], y1 = p.y[0];
            for (int k = 1; k < pn; k++) {
                x0 = std::fmin(x0, p.x[k]), x1 = std::fmax(x1, p.x[k]);
                y0 = std::fmin(y0, p.y[k]), y1 = std::fmax(y1, p.y[k]);
            }
            const int32_t bx0 = std::max(COVER_X_MIN, (int32_t)std::floor(x0));
            const int32_t bx1 = std::min(COVER_X_MAX, (int32_t)std::ceil(x1));
            const int32_t by0 = std::max(COVER_Y_MIN, (int32_t)std::floor(y0));
            const int32_t by1 = std::min(COVER_Y_MAX, (int32_t)std::ceil(y1));
            // After the clamping a portal wholly outside the limits has a width or height of zero
            // or less; the test below then skips it before the sizes are converted to unsigned.
            const int32_t w = bx1 - bx0, h = by1 - by0;
            if (w > 0 && h > 0) {
                std::vector<uint8_t> px((size_t)w * (size_t)h, 0);
                for (int32_t j = 0; j < h; j++)
                    for (int32_t i = 0; i < w; i++)
                        if (in_outline(p, pn, bx0 + i + 0.5, by0 + j + 0.5))
                            px[(size_t)j * (size_t)w + (size_t)i] = PX_INSIDE;
                for (int32_t t = 0; t < n; t++) {
                    const SceneTri &tri = tris[t];
                    const int32_t cat = tri.category;
                    // Marked triangles, the HUD and overlay categories and the portal mask are
                    // left out, so they can neither hide a gap nor count as geometry in front.
                    if (tri.mark || cat == SCENE_CAT_HUD || cat == SCENE_CAT_OVERLAY ||
                        cat == SCENE_CAT_HUDPANEL || cat == SCENE_CAT_HUD3D ||
                        cat == SCENE_CAT_PORTALMASK)
                        continue;
                    // A blended triangle hides nothing behind it.
                    if (cat != SCENE_CAT_CYCLORAMA && blend_of(tri) != 0) continue;
                    cover_triangle(tri, p, margin, bx0, by0, w, h, px.data());
                }
                for (int32_t j = 0; j < h; j++)
                    for (int32_t i = 0; i < w; i++) {
                        const uint8_t f = px[(size_t)j * (size_t)w + (size_t)i];
                        if (!(f & PX_INSIDE)) continue;
                        in++;
                        // Front wins over preview, and preview over empty, so each inside pixel
                        // lands in one class and in = preview + front + empty.
                        if (f & PX_FRONT) {
                            front++;
                            continue;
                        }
                        if (f & PX_PREVIEW) {
                            preview++;
                            continue;
                        }
                        // An empty pixel shows neither front geometry nor portal content. VIOL
                        // counts those no tested triangle reached, TVIOL those with terrain behind
                        // the plane; as terrain also sets PX_COVERED, no pixel is in both.
                        empty++;
                        const double cx = bx0 + i + 0.5, cy = by0 + j + 0.5;
                        // The && makes the counter rise just for pixels that pass the flag test,
                        // and the old value 0 picks out the first one. The scan goes row by row,
                        // so that is the topmost such pixel, leftmost in its row.
                        if (!(f & PX_COVERED) && viol++ == 0) first[0] = cx, first[1] = cy;
                        if ((f & PX_TERRAIN_BEHIND) && tviol++ == 0) tfirst[0] = cx, tfirst[1] = cy;
                    }
            }
        }
        fprintf(stderr,
                "[pcover f=%u] pi=%d pn=%d M=%.0f in=%d preview=%d front=%d empty=%d VIOL=%d "
                "first=(%.1f,%.1f) TVIOL=%d tfirst=(%.1f,%.1f)\n",
                frame, pi, pn, margin, in, preview, front, empty, viol, first[0], first[1], tviol,
                tfirst[0], tfirst[1]);
    }
}

// ---- lines of the scene as selected ----

static void player_lines(const SceneTri *tris, int32_t n)
{
    for (int32_t i = 0; i < n && s_diag.ply_lines < PLY_LINES_MAX; i++) {
        const SceneTri &t = tris[i];
        if (t.category != SCENE_CAT_PLAYER) continue;
        // Screen y grows downwards, so one vertex with y above 205 is enough to keep the triangle.
        if (t.v[0].y <= PLY_ROW && t.v[1].y <= PLY_ROW && t.v[2].y <= PLY_ROW) continue;
        s_diag.ply_lines++;
        fprintf(stderr, "[ply-vb] t=%d sxy=(%.0f,%.0f) z=(%.4f,%.4f,%.4f)\n", i, t.v[0].x,
                t.v[0].y, t.v[0].z, t.v[1].z, t.v[2].z);
    }
}

// Returns a recoloured copy and leaves the caller's scene untouched. If the copy cannot be
// allocated, or the scene is empty, the original comes back and the draw goes on untinted.
static const SceneTri *tint(const SceneTri *tris, int32_t n)
{
    if (!s_diag.tinted) s_diag.tinted = (SceneTri *)malloc(sizeof(SceneTri) * MAX_SCENE_TRIS);
    if (!s_diag.tinted || n <= 0) return tris;
    // The copy has room for MAX_SCENE_TRIS triangles, so a longer scene is cut before the memcpy.
    if (n > MAX_SCENE_TRIS) n = MAX_SCENE_TRIS;
    memcpy(s_diag.tinted, tris, sizeof(SceneTri) * (size_t)n);
    for (int32_t i = 0; i < n; i++) {
        SceneTri &t = s_diag.tinted[i];
        if (t.category != s_diag.tint_category) continue;
        // Texturing is turned off so that the flat tint shows; the top byte of each vertex colour
        // is kept.
        t.textured = 0;
        for (SceneVertex &v : t.v) v.rgba = (v.rgba & 0xFF000000u) | s_diag.tint_rgba;
    }
    return s_diag.tinted;
}

// Runs the checks on the selected scene and returns the scene to draw, which may be the tinted
// copy. That copy stays owned here and is overwritten by the next tinted call. A null scene is
// handed back with nothing checked.
const SceneTri *native_draw_diag_scene(const SceneTri *tris, int32_t n, int replay)
{
    read_switches();
    if (!tris) return tris;
    const uint32_t f = (uint32_t)native_scene_frame();
    if (s_diag.bwfam.holds(f)) {
        fprintf(stderr, "[bwfam f=%u leg=%s] n=%d\n", f, replay ? "replay" : "inline", n);
        native_scene_bwfam_census(tris, n, 0, "fam");
        native_scene_bwfam_census(tris, n, 1, "rank");
    }
    scene_box(tris, n, f);
    // Runs at the first scene drawn at or after the requested frame: asked for 300 with 302 the
    // next frame drawn, it runs at 302. A frame that is not drawn therefore does not lose the
    // check.
    if (s_diag.cover_on && !s_diag.cover_done && f >= s_diag.cover_frame) {
        s_diag.cover_done = 1;
        // The presented ring slot's records: the live ones may be a later present's by now.
        int count = 0;
        float margin = 0;
        const NativePresentedSlot *slot = native_ring_presented_slot();
        // The live records are a fallback for when there is no presented slot. In that case the
        // call fills count and margin itself; otherwise the slot's own values replace them on the
        // next line.
        const uint8_t *aux = slot ? slot->aux : native_aux_records(&count, &margin);
        if (slot) count = slot->aux_count, margin = slot->aux_value;
        // The records arrive as raw bytes, so they are copied into typed storage, cut to
        // NATIVE_AUX_MAX; a null pointer or a count of zero or less gives no portals.
        NativeAuxPortal portals[NATIVE_AUX_MAX];
        count = aux && count > 0 ? (count < NATIVE_AUX_MAX ? count : NATIVE_AUX_MAX) : 0;
        if (count) memcpy(portals, aux, sizeof(NativeAuxPortal) * (size_t)count);
        native_draw_diag_portal_cover(tris, n, portals, count, margin, f);
    }
    if (s_diag.ply) player_lines(tris, n);
    // The tint comes last so that the checks above see the scene's real colours and texture state.
    return s_diag.tint_on ? tint(tris, n) : tris;
}

// ---- lines of the scene as built ----

// Runs of the blend list: consecutive triangles of one blend and textured flag (and, with
// by_family, one family key).
static int32_t run_end(const SceneTri *tris, const int32_t *list, int32_t count, int32_t i,
                       int by_family)
{
    // Needs i < count. The result is the index just past the run and at least i + 1, so the
    // callers' loops move on each time. Blends 1, 1, 2 with equal texturing give 2 when started at
    // 0.
    const SceneTri &t = tris[list[i]];
    int32_t j = i + 1;
    while (j < count) {
        const SceneTri &u = tris[list[j]];
        if (blend_of(u) != blend_of(t) || (u.textured != 0) != (t.textured != 0)) break;
        if (by_family && native_tag_family_key(u.tag) != native_tag_family_key(t.tag)) break;
        j++;
    }
    return j;
}

// Prints one line per run of the blend list. The list holds indices into the scene, so the two #
// numbers are scene positions of the run's first and last triangle and need not be tris - 1 apart.
static void blend_order(const SceneTri *tris, int32_t n, const int32_t *list, int32_t count,
                        uint32_t f)
{
    fprintf(stderr, "[blendorder f=%u] n=%d\n", f, n);
    int runs = 0;
    for (int32_t i = 0; i < count;) {
        const int32_t j = run_end(tris, list, count, i, 0);
        const SceneTri &t = tris[list[i]];
        fprintf(stderr, "[bo] run=%d #%d..#%d blend=%d tex=%d tris=%d cat=%d rank=%.1f mord=%d\n",
                runs, list[i], list[j - 1], blend_of(t), t.textured != 0, j - i, t.category,
                t.rank, (int)t.mord);
        runs++;
        i = j;
    }
    fprintf(stderr, "[blendorder f=%u] runs=%d tris=%d draws_ordered=%d draws_fixed=%d\n", f, runs,
            count, native_blend_run_census(tris, n, 1), native_blend_run_census(tris, n, 0));
}

// The same walk as blend_order, but a change of family key also ends a run, so one run there can
// appear as several here.
static void bw_draw_order(const SceneTri *tris, const int32_t *list, int32_t count, uint32_t f)
{
    int runs = 0;
    for (int32_t i = 0; i < count;) {
        const int32_t j = run_end(tris, list, count, i, 1);
        const SceneTri &t = tris[list[i]];
        fprintf(stderr, "[bwdo] run=%d key=%04X blend=%d tex=%d tris=%d\n", runs,
                native_tag_family_key(t.tag), blend_of(t), t.textured != 0, j - i);
        runs++;
        i = j;
    }
    fprintf(stderr, "[bwdraworder f=%u] runs=%d tris=%d\n", f, runs, count);
}

// One vertex inside the band is enough. The top row belongs to the band and the bottom row does
// not.
static int in_hud6_window(const SceneTri &t)
{
    for (const SceneVertex &v : t.v)
        if (v.y >= HUD6_WINDOW_TOP && v.y < HUD6_WINDOW_BOTTOM) return 1;
    return 0;
}

static void hud6(const SceneTri *tris, int32_t n, const rhi_vertex *verts, int32_t first,
                 int32_t count, uint32_t f)
{
    // The untextured HUD triangles are counted ahead of the printing loop, because which ones are
    // the last twelve depends on the total.
    int32_t total = 0;
    for (int32_t i = 0; i < n; i++)
        total += !tris[i].textured && tris[i].category == SCENE_CAT_HUD;
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (t.textured || t.category != SCENE_CAT_HUD) continue;
        // With 40 such triangles, k from 28 to 39 is printed regardless of position; with twelve
        // or fewer, all are.
        if (k >= total - HUD6_LAST || in_hud6_window(t)) {
            float clip[3][2];
            for (int c = 0; c < 3; c++) native_psx_to_ndc(t.v[c].x, t.v[c].y, &clip[c][0], &clip[c][1]);
            fprintf(stderr,
                    "[hud6] f=%u i=%d/%d t=%d z=%.4f rgba=%08X v0=%.1f,%.1f v1=%.1f,%.1f "
                    "v2=%.1f,%.1f clip=(%.4f,%.4f)(%.4f,%.4f)(%.4f,%.4f)\n",
                    f, k, total, i, (t.v[0].z + t.v[1].z + t.v[2].z) / 3.0f, t.v[0].rgba,
                    t.v[0].x, t.v[0].y, t.v[1].x, t.v[1].y, t.v[2].x, t.v[2].y, clip[0][0],
                    clip[0][1], clip[1][0], clip[1][1], clip[2][0], clip[2][1]);
        }
        // Counts the skipped triangles too, so the printed i is the place among the untextured HUD
        // triangles, while t is the place in the scene.
        k++;
    }
    // The window in NDC, to count the written vertices inside it.
    float x0, top, x1, bottom;
    native_psx_to_ndc(0, HUD6_WINDOW_TOP, &x0, &top);
    native_psx_to_ndc(0, HUD6_WINDOW_BOTTOM, &x1, &bottom);
    // The two edges are put in order here, so the count below works whichever way the mapping
    // turns the y axis.
    const float lo = top < bottom ? top : bottom, hi = top < bottom ? bottom : top;
    int in_window = 0;
    for (int32_t v = first; v < first + count; v++)
        in_window += verts[v].pos[1] >= lo && verts[v].pos[1] <= hi;
    fprintf(stderr, "[hud6vb] f=%u ut6=[%d+%d] n=%d glyph-verts-in-Vwindow=%d\n", f, first, count,
            total, in_window);
    // The last line prints one whole triangle from the vertex buffer, so the slot must hold at
    // least three vertices.
    if (count < 3) return;
    const rhi_vertex *v = &verts[first];
    fprintf(stderr,
            "[hud6cap] f=%u vslot=%d (%.4f,%.4f,%.4f)(%.4f,%.4f,%.4f)(%.4f,%.4f,%.4f) "
            "rgba=%08X,%08X,%08X\n",
            f, first, v[0].pos[0], v[0].pos[1], v[0].pos[2], v[1].pos[0], v[1].pos[1],
            v[1].pos[2], v[2].pos[0], v[2].pos[1], v[2].pos[2], v[0].color, v[1].color,
            v[2].color);
}

// The counterpart of native_draw_diag_scene for after the build: it needs the finished blend list
// and vertices. hud_first and hud_count are in vertices and index verts directly.
void native_draw_diag_built(const SceneTri *tris, int32_t n, const int32_t *blend_list,
                            int32_t blend_count, const rhi_vertex *verts, int32_t hud_first,
                            int32_t hud_count)
{
    read_switches();
    const uint32_t f = (uint32_t)native_scene_frame();
    if (s_diag.blendorder.holds(f)) blend_order(tris, n, blend_list, blend_count, f);
    if (s_diag.bwdraworder.holds(f)) bw_draw_order(tris, blend_list, blend_count, f);
    // Covers the requested frame and the one after it, which lets two consecutive frames be
    // compared.
    if (s_diag.hud6_on && (f == s_diag.hud6_frame || f == s_diag.hud6_frame + 1))
        hud6(tris, n, verts, hud_first, hud_count, f);
}

// ---- key lists ----

void native_draw_diag_keyident(const SceneTri *tris, int32_t n, int capture)
{
    // Rebuilds each of the three key lists from this scene and compares it with the list last
    // recorded for that class, to show whether both came from the same triangles and settings.
    read_switches();
    if (!s_diag.keyident) return;
    if (!s_diag.ident) s_diag.ident = (rhi_vertex *)malloc(sizeof(rhi_vertex) * KEY_LIST_MAX);
    if (!s_diag.ident) return;
    // Static storage shared by all calls, so this function must not run on two threads at once.
    // The runs are an output the builder asks for; the comparison uses just the vertices.
    static NativeKeyRun runs[NATIVE_KEY_RUNS_MAX];
    const unsigned f = (unsigned)native_scene_frame();
    for (int cls = 0; cls < 3; cls++) {
        NativeKeyListRecord rec;
        // A class without a recorded list ends the whole check, so the classes after it are not
        // compared either.
        if (!native_key_last_list(cls, &rec)) return;
        int32_t ut = 0, nruns = 0;
        const int32_t m = native_build_key_list(tris, n, capture, cls, s_diag.ident, &ut, runs,
                                                &nruns);
        const int32_t common = m < rec.count ? m : rec.count;
        size_t diff = 0;
        // Counts the leading vertices that match byte for byte, stopping at the end of the shorter
        // list. Being bytewise, it also tells 0.0 from -0.0.
        while ((int32_t)diff < common &&
               memcmp(&rec.verts[diff], &s_diag.ident[diff], sizeof(rhi_vertex)) == 0)
            diff++;
        // The lengths must agree as well: 9 recorded vertices against 12 rebuilt ones with the
        // first 9 equal is a mismatch, with the first difference at vertex 9. The line gives the
        // recorded count before the rebuilt one.
        if (m == rec.count && (int32_t)diff == m) {
            fprintf(stderr, "[keyident f=%u] OK cls=%d fe=%d m=%d\n", f, cls, capture, m);
        } else {
            fprintf(stderr,
                    "[keyident f=%u] MISMATCH cls=%d fe=%d m=%d/%d scene=%p/%p n=%d/%d "
                    "first-diff vert=%zu\n",
                    f, cls, capture, rec.count, m, (const void *)rec.scene, (const void *)tris,
                    rec.n, n, diff);
        }
    }
}

// Clears the switches, the line count and the one-time portal check, so the next call reads the
// environment again.
void native_draw_diag_reset_for_tests(void)
{
    // The two buffers are carried across the memset; losing their pointers would leak them and
    // allocate new ones after each reset.
    SceneTri *tinted = s_diag.tinted;
    rhi_vertex *ident = s_diag.ident;
    memset(&s_diag, 0, sizeof s_diag);
    s_diag.tinted = tinted;
    s_diag.ident = ident;
}
