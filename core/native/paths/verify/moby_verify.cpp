// core/native/paths/verify/moby_verify.cpp: the moby walk and occlusion verifications.
#include "core/native/paths/verify/moby_verify.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_occlusion.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/path_camera.h"
#include "recomp/src/psx_cpu.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Checks the native moby code against the game's own output and prints what it finds on standard
// error. One routine pairs the main sink's walk triangles one to one with the captured primitive
// triangles, then derives precision, recall, winding, colour and texture figures from those pairs.
// Another repeats the occlusion test on freshly projected vertices, and a third projects the
// shaded list's models itself and looks for the primitives' vertices nearby. The pass name has to
// be set before the pairing runs, because it labels the report and decides whether the box dumps
// print. Run counts, line limits and parsed switches live in statics until the test reset.
enum : int32_t {
    PASS_NAMES = 4,
    PRIM_TRIS_MAX = 16384,
    MISS_LINES = 8,
    UNCOVERED_LINES = 12,
    COLMISS_DEFAULT = 16,
};

// The file's own records stay in this file: a record of the same name elsewhere (the player's
// verification has a Candidate) would otherwise share the sort's and the vector's template code
// with it, and an unoptimised build links one copy for both.
namespace {

// A rectangle taken from a switch as "x0,y0,x1,y1". read marks that the switch has been looked at,
// on that all four numbers were found; the coordinates mean nothing while on is 0.
struct Box {
    int read, on;
    int32_t x0, y0, x1, y1;
};

// Pass names already dumped, one list per box switch. An entry has room for 15 characters and the
// terminator.
struct NameList {
    char names[PASS_NAMES][16];
    int32_t count;
};

// A possible pairing: walk indexes the sink's triangles, prim the primitive list, and distance is
// in pixels.
struct Candidate {
    double distance;
    int32_t walk, prim;
};

} // namespace

// Holds the caller's pointer, not a copy, so the string given to the setter must outlive the
// passes that report under it. A string literal fits.
static const char *s_pass = "";
static Box s_primbox, s_walkbox;
static NameList s_prim_names, s_walk_names;
static std::vector<Candidate> s_candidates;
// s_runs and s_colmiss_printed count over the whole run, not per frame. s_colmiss_max is -1 until
// its switch has been read.
static int32_t s_runs, s_colmiss_printed, s_colmiss_max = -1;
static uint32_t s_wrong;

void moby_native_verify_set_pass(const char *name)
{
    s_pass = name ? name : "";
}

static double vdist(float ax, float ay, float bx, float by)
{
    const double dx = (double)ax - bx, dy = (double)ay - by;
    return sqrt(dx * dx + dy * dy);
}

// For each of the six ways to pair the corners, takes the farthest corner pair, and returns the
// smallest of these. Vertex order and winding therefore do not matter: the same triangle listed as
// 0,2,1 gives 0, and moving one corner of a large triangle by 3 pixels gives 3. A result of at
// most d means that some pairing has every corner within d.
double moby_native_tri_distance(const MobyFeedTri &w, const MobyPrimTri &p)
{
    static const int ORDER[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    double best = 1e18;
    for (const auto &o : ORDER) {
        double worst = 0;
        for (int k = 0; k < 3; k++)
            worst = fmax(worst, vdist(w.v[k].sx, w.v[k].sy, p.x[o[k]], p.y[o[k]]));
        best = fmin(best, worst);
    }
    return best;
}

// Reads the switch on the first call and answers from the cache afterwards. Fewer than four
// numbers leave the box off. The corners are not swapped, so x0 must not exceed x1, nor y0 exceed
// y1, or no point is inside.
static const Box &box(Box &b, EnvSwitch s)
{
    if (!b.read) {
        b.read = 1;
        const char *t = env_switch_text(s);
        b.on = t && sscanf(t, "%d,%d,%d,%d", &b.x0, &b.y0, &b.x1, &b.y1) == 4;
    }
    return b;
}

// 1 the first time a pass name is seen (of the first four).
static bool first_for(NameList &l, const char *name)
{
    for (int32_t i = 0; i < l.count; i++)
        if (strncmp(l.names[i], name, sizeof l.names[i]) == 0) return false;
    // Once four names are stored, a fifth pass gets no dump, which bounds the output.
    if (l.count >= PASS_NAMES) return false;
    snprintf(l.names[l.count++], sizeof l.names[0], "%s", name);
    return true;
}

static bool in_box(const Box &b, float x, float y)
{
    return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
}

// An unset or empty switch gives 16 lines. A negative number becomes 0, because a stored negative
// would read as "not yet loaded" and the switch would be parsed again on each call.
static int32_t colmiss_max(void)
{
    if (s_colmiss_max < 0) {
        const char *t = env_switch_text(ENV_MOBY_COLMISS_DBG);
        s_colmiss_max = t && *t ? atoi(t) : COLMISS_DEFAULT;
        if (s_colmiss_max < 0) s_colmiss_max = 0;
    }
    return s_colmiss_max;
}

static void centroid_w(const MobyFeedTri &t, float *x, float *y)
{
    *x = (t.v[0].sx + t.v[1].sx + t.v[2].sx) / 3;
    *y = (t.v[0].sy + t.v[1].sy + t.v[2].sy) / 3;
}

static void centroid_p(const MobyPrimTri &t, float *x, float *y)
{
    *x = (t.x[0] + t.x[1] + t.x[2]) / 3;
    *y = (t.y[0] + t.y[1] + t.y[2]) / 3;
}

// Both edges are inclusive, so a centroid at exactly x 512 or y 240 still counts as on screen.
static bool on_screen(float x, float y)
{
    return x >= 0 && x <= 512 && y >= 0 && y <= 240;
}

// Colour error over the special triangles, counted per channel: one paired vertex adds three to
// paired.
struct SpecialStats {
    long paired, max_err;
    double err_sum;
};

// Pairs walk triangles with primitive triangles by distance, then makes one pass over each side:
// the walk side gives precision and the attribute checks, the primitive side gives recall. It
// compares each walk triangle with each primitive, and each walk triangle with the earlier ones,
// so the cost grows with the product of the counts.
void moby_native_boxes(void)
{
    const uint32_t frame = tindrel_frame;
    // The miss and uncovered-primitive lines print on the first run alone; later runs give just
    // the summary lines.
    const bool first_run = s_runs++ == 0;
    moby_native_prim_tris();
    int32_t np = 0;
    const MobyPrimTri *prims = moby_native_prim_tri_list(&np);
    // Primitives past the limit take no part in the matching, and the primTris figure shows the
    // clamped count.
    if (np > PRIM_TRIS_MAX) np = PRIM_TRIS_MAX;
    const MobyPrimCapture cap = moby_native_prim_capture();
    int32_t prim_q = 0, prim_t = 0;
    for (int32_t i = 0; i < cap.count; i++) {
        if (cap.records[i].vertex_count == 4) prim_q++;
        if (cap.records[i].vertex_count == 3) prim_t++;
    }

    // The box is tested before the name, so a pass is not recorded as dumped while the switch is
    // off. A primitive is listed when at least one of its vertices lies in the box; one that
    // merely spans the box is not.
    if (box(s_primbox, ENV_MOBY_PRIMBOX).on && first_for(s_prim_names, s_pass))
        for (int32_t i = 0; i < cap.count; i++) {
            const MobyPrimRecord &r = cap.records[i];
            bool hit = false;
            for (int32_t k = 0; k < r.vertex_count; k++)
                hit = hit || in_box(s_primbox, r.x[k], r.y[k]);
            if (!hit) continue;
            fprintf(stderr, "  [pbox vbl=%u] code=%02X tex=%d clut=%04X tpage=%04X", frame, r.code, r.textured,
                    (uint32_t)r.clut & 0xFFFFu, (uint32_t)r.tpage & 0xFFFFu);
            for (int32_t k = 0; k < r.vertex_count; k++)
                fprintf(stderr, " (%.0f,%.0f)%06X[%d,%d]", (double)r.x[k], (double)r.y[k], r.colour[k] & 0xFFFFFFu, r.u[k], r.v[k]);
            fprintf(stderr, "\n");
        }
    const MobyTriSink &s = *moby_native_main_sink();
    const int32_t nw = s.count;
    // The same selection for the walk's triangles, with its own name list, so both dumps can print
    // for one pass.
    if (box(s_walkbox, ENV_MOBY_WALKBOX).on && first_for(s_walk_names, s_pass))
        for (int32_t i = 0; i < nw; i++) {
            const MobyFeedTri &t = s.tris[i];
            bool hit = false;
            for (int k = 0; k < 3; k++)
                hit = hit || in_box(s_walkbox, t.v[k].sx, t.v[k].sy);
            if (!hit) continue;
            fprintf(stderr, "  [wbox vbl=%u] m=%08X k=%08X tex=%d tp=(%d,%d) clut=(%d,%d) bpp=%d blend=%d spec=%u", frame,
                    s.moby[i], s.key[i], t.textured, t.tpage_x, t.tpage_y, t.clut_x, t.clut_y, t.bpp, t.blend, s.special[i]);
            for (int k = 0; k < 3; k++)
                fprintf(stderr, " (%.0f,%.0f)%06X[%d,%d]{%.1f,%.1f,%.1f}", (double)t.v[k].sx, (double)t.v[k].sy,
                        t.v[k].colour & 0xFFFFFFu, t.v[k].u, t.v[k].v, (double)t.v[k].rx, (double)t.v[k].ry, (double)t.v[k].rz);
            fprintf(stderr, "\n");
        }

    // Candidates: centroid-near pairs at most 4 pixels apart, nearest first, assigned greedily.
    const size_t want = std::max<size_t>(1024, 8 * (size_t)nw);
    if (s_candidates.capacity() < want) s_candidates.reserve(want);
    s_candidates.clear();
    // The nearest primitive of each walk triangle, kept even beyond 4 pixels and even if another
    // triangle takes it. The miss lines use it to show how far off the walk was.
    std::vector<double> best((size_t)nw, 1e18);
    std::vector<int32_t> best_prim((size_t)nw, -1);
    std::vector<float> pcx((size_t)np), pcy((size_t)np);
    for (int32_t p = 0; p < np; p++)
        centroid_p(prims[p], &pcx[(size_t)p], &pcy[(size_t)p]);
    for (int32_t w = 0; w < nw; w++) {
        float cx, cy;
        centroid_w(s.tris[w], &cx, &cy);
        for (int32_t p = 0; p < np; p++) {
            // A cheap reject ahead of the six-way distance. Corners that pair within 4 pixels put
            // the centroids within 4 pixels too, so no candidate is lost. It does limit the miss
            // lines: a walk triangle with no primitive centroid within 32 pixels on both axes
            // keeps best_prim at -1 and prints none.
            if (fabsf(cx - pcx[(size_t)p]) > 32 || fabsf(cy - pcy[(size_t)p]) > 32) continue;
            const double d = moby_native_tri_distance(s.tris[w], prims[p]);
            if (d < best[(size_t)w]) {
                best[(size_t)w] = d;
                best_prim[(size_t)w] = p;
            }
            if (d <= 4) s_candidates.push_back({d, w, p});
        }
    }
    // Nearest first; equal distances keep the order they were found in (walk, then primitive).
    std::sort(s_candidates.begin(), s_candidates.end(), [](const Candidate &a, const Candidate &b) {
        // std::sort is not stable, so the indices must break ties; without them equal distances
        // could be assigned differently from one build to another.
        if (a.distance != b.distance) return a.distance < b.distance;
        return a.walk != b.walk ? a.walk < b.walk : a.prim < b.prim;
    });
    std::vector<int32_t> walk_of((size_t)np, -1), prim_of((size_t)nw, -1);
    std::vector<double> dist_of((size_t)nw, 0);
    for (const Candidate &c : s_candidates) {
        // Each side is used at most once. With walk 0 to primitive 5 at 1.0, walk 1 to 5 at 2.0
        // and walk 1 to 6 at 3.0, the first is taken, the second is skipped because 5 is gone, and
        // walk 1 ends with 6.
        if (prim_of[(size_t)c.walk] >= 0 || walk_of[(size_t)c.prim] >= 0) continue;
        prim_of[(size_t)c.walk] = c.prim;
        walk_of[(size_t)c.prim] = c.walk;
        dist_of[(size_t)c.walk] = c.distance;
    }

    int32_t matched = 0, matched_on = 0, walk_on = 0, miss_lines = 0, col_ok = 0, uv_ok = 0, uv_n = 0;
    int32_t nclip_m[2] = {0, 0}, nclip_u[2] = {0, 0}, mtex[2] = {0, 0}, mflat[2] = {0, 0};
    long spec_matched = 0, spec_total = 0, spec_col = 0;
    SpecialStats sp{};
    double dist_sum = 0, luma_w = 0, luma_p = 0;
    for (int32_t w = 0; w < nw; w++) {
        const MobyFeedTri &t = s.tris[w];
        float cx, cy;
        centroid_w(t, &cx, &cy);
        const bool on = on_screen(cx, cy);
        if (on) walk_on++;
        // Twice the signed area, whose sign gives the winding: (0,0) (10,0) (0,10) yields 100 and
        // goes to the "+" bucket. A zero area falls into the "-" bucket.
        const double area = ((double)t.v[1].sx - t.v[0].sx) * ((double)t.v[2].sy - t.v[0].sy) -
                            ((double)t.v[1].sy - t.v[0].sy) * ((double)t.v[2].sx - t.v[0].sx);
        const int sign = area > 0 ? 1 : 0;
        const bool special = s.special[w] >= 1 && s.special[w] <= 3;
        if (special) spec_total++;
        const int32_t p = prim_of[(size_t)w];
        // Unmatched triangles leave the loop here, so the distance, colour, texture and luma
        // figures below cover matched pairs only.
        if (p < 0) {
            nclip_u[sign]++;
            const int32_t bp = best_prim[(size_t)w];
            if (on && bp >= 0 && first_run && miss_lines < MISS_LINES) {
                miss_lines++;
                const MobyPrimTri &q = prims[bp];
                fprintf(stderr, "  [miss] w(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) best=%.1f primTri(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) tex=%d\n",
                        (double)t.v[0].sx, (double)t.v[0].sy, (double)t.v[1].sx, (double)t.v[1].sy, (double)t.v[2].sx,
                        (double)t.v[2].sy, best[(size_t)w], (double)q.x[0], (double)q.y[0], (double)q.x[1], (double)q.y[1],
                        (double)q.x[2], (double)q.y[2], t.textured);
            }
            continue;
        }
        const MobyPrimTri &q = prims[p];
        matched++;
        if (on) matched_on++;
        if (special) spec_matched++;
        dist_sum += dist_of[(size_t)w];
        nclip_m[sign]++;
        (t.textured ? mtex : mflat)[sign]++;
        // When two corners of the primitive lie within 3 pixels of each other, the nearest corner
        // says little about which vertex it belongs to. The colours are then not compared and the
        // triangle counts as a colour match.
        bool degenerate = false;
        for (int a = 0; a < 3; a++)
            for (int b = a + 1; b < 3; b++)
                degenerate = degenerate || vdist(q.x[a], q.y[a], q.x[b], q.y[b]) <= 3;
        bool col_match = true;
        int paired = 0;
        uint32_t prim_col = 0;
        if (!degenerate) {
            bool same = true;
            for (int k = 0; k < 3; k++) {
                int near = -1;
                // Each walk vertex looks for a primitive corner within 2.5 pixels, tighter than
                // the 4 pixels that made the pair. A vertex at 3 pixels therefore stays unpaired
                // and its colour is not compared.
                double nd = 2.5;
                for (int j = 0; j < 3; j++) {
                    const double d = vdist(t.v[k].sx, t.v[k].sy, q.x[j], q.y[j]);
                    if (d <= nd) {
                        nd = d;
                        near = j;
                    }
                }
                if (near < 0) continue;
                paired++;
                const uint32_t a = t.v[k].colour & 0xFFFFFFu, b = q.colour[near] & 0xFFFFFFu;
                // Keeps the colour met by the first paired vertex. When all three are paired that
                // is vertex 0, the one whose walk colour the mismatch line prints.
                if (k == 0 || paired == 1) prim_col = b;
                if (a != b) same = false;
                // Special triangles are also measured channel by channel, since a small error and
                // a large one both fail the exact comparison: 80 against 7C adds an error of 4.
                if (special)
                    for (int c = 0; c < 24; c += 8) {
                        const long e = labs((long)((a >> c) & 0xFF) - (long)((b >> c) & 0xFF));
                        sp.paired++;
                        sp.err_sum += (double)e;
                        if (e > sp.max_err) sp.max_err = e;
                    }
            }
            // A mismatch needs all three vertices paired and at least one differing colour. With
            // fewer pairs the triangle counts as matching, so col= reads as "not shown to differ".
            col_match = paired < 3 || same;
        }
        if (col_match) {
            col_ok++;
            if (special) spec_col++;
        } else if (paired == 3 && s_colmiss_printed < colmiss_max()) {
            s_colmiss_printed++;
            fprintf(stderr, "  [col-miss vbl=%u] m=%08X k=%08X w(%.0f,%.0f) tex=%d walk=%06X prim=%06X\n", frame, s.moby[w],
                    s.key[w], (double)t.v[0].sx, (double)t.v[0].sy, t.textured, t.v[0].colour & 0xFFFFFFu, prim_col);
        }
        if (t.textured) {
            uv_n++;
            if (t.v[0].u == q.u[0] && t.v[0].v == q.v[0]) uv_ok++;
        }
        // Plain sums of the channels over the corners of matched pairs, not weighted by area. Both
        // totals cover the same pairs, so their ratio shows an overall brightness difference.
        for (int k = 0; k < 3; k++) {
            luma_w += (t.v[k].colour & 0xFF) + ((t.v[k].colour >> 8) & 0xFF) + ((t.v[k].colour >> 16) & 0xFF);
            luma_p += (q.colour[k] & 0xFF) + ((q.colour[k] >> 8) & 0xFF) + ((q.colour[k] >> 16) & 0xFF);
        }
    }
    int32_t prim_on = 0, prim_on_matched = 0, uncovered = 0;
    for (int32_t p = 0; p < np; p++) {
        // On screen is judged here by the primitive's centroid, but by the walk triangle's for
        // precision. A pair across the edge, at x 511 and 513, counts on one side only, so the two
        // on-screen match counts can differ.
        if (!on_screen(pcx[(size_t)p], pcy[(size_t)p])) continue;
        prim_on++;
        if (walk_of[(size_t)p] >= 0) {
            prim_on_matched++;
            continue;
        }
        if (first_run && uncovered < UNCOVERED_LINES) {
            uncovered++;
            const MobyPrimTri &q = prims[p];
            fprintf(stderr, "  [uncovered-prim] (%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) tex=%d rgb=%06X\n", (double)q.x[0],
                    (double)q.y[0], (double)q.x[1], (double)q.y[1], (double)q.x[2], (double)q.y[2], q.textured,
                    q.colour[0] & 0xFFFFFFu);
        }
    }
    int32_t wdup = 0;
    // Counts walk triangles that repeat an earlier one within 1 pixel. The break counts a triangle
    // once however many it repeats, so three identical triangles give 2.
    for (int32_t a = 0; a < nw; a++)
        for (int32_t b = 0; b < a; b++) {
            // Puts the earlier triangle's corners into primitive form so that the same distance
            // function serves; its other fields stay zero and are not read.
            MobyPrimTri as{};
            for (int k = 0; k < 3; k++) {
                as.x[k] = s.tris[b].v[k].sx;
                as.y[k] = s.tris[b].v[k].sy;
            }
            // If vertex 0 is more than 64 pixels away in x from all three corners, the distance
            // cannot be 1 or less, so the full test is skipped.
            if (fabsf(s.tris[a].v[0].sx - as.x[0]) > 64 && fabsf(s.tris[a].v[0].sx - as.x[1]) > 64 &&
                fabsf(s.tris[a].v[0].sx - as.x[2]) > 64)
                continue;
            if (moby_native_tri_distance(s.tris[a], as) <= 1) {
                wdup++;
                break;
            }
        }

    const MobyBuildStats &st = *moby_native_build_stats();
    const auto pct = [](int32_t a, int32_t b) { return b > 0 ? 100.0 * a / b : 0.0; };
    // Precision divides the pairs by the walk triangles, recall by the primitive triangles: 90
    // pairs from 100 walk and 120 primitive triangles give 90% and 75%.
    fprintf(stderr,
            "[moby-walk %s vbl=%u] recs=%d faces=%d walkTris=%d primTris=%d | ONSCREEN precision=%d/%d(%.1f%%) recall=%d/%d(%.1f%%) onscrUnmatched=%d | precision=%d/%d(%.1f%%) recall=%d/%d(%.1f%%) meanPx=%.2f | ",
            s_pass, frame, moby_native_record_count(), (int32_t)st.faces, nw, np, matched_on, walk_on,
            pct(matched_on, walk_on), prim_on_matched, prim_on, pct(prim_on_matched, prim_on), walk_on - matched_on,
            matched, nw, pct(matched, nw), matched, np, pct(matched, np), matched > 0 ? dist_sum / matched : 0.0);
    // The strip, sprite, nearstraddle and align fields are printed as constant 0. special_faces
    // gives matched, total and colour-matched, in that order.
    fprintf(stderr,
            "[moby-walk2 vbl=%u] shapes{freshG=%d freshT=%d strip=%d sprite=%d skip=%d quad=%d oor=%d nearstraddle=%d} align{lo=%d hi=%d desync=%d} | nclip matched{-=%d +=%d} unmatched{-=%d +=%d} matchedTex{-=%d +=%d} matchedFlat{-=%d +=%d} | col=%d/%d uv=%d/%d wdup=%d/%d primQ=%d primT=%d walkQ=%d luma=w%.0f/p%.0f | special_faces=%ld/%ld/%ld bit4_faces=%ld\n",
            frame, (int32_t)st.plain, (int32_t)st.textured, 0, 0,
            (int32_t)st.no_set, (int32_t)st.quad, (int32_t)st.rejected, 0, 0, 0, 0, nclip_m[0], nclip_m[1], nclip_u[0],
            nclip_u[1], mtex[0], mtex[1], mflat[0], mflat[1], col_ok, matched, uv_ok, uv_n, wdup, nw, prim_q, prim_t,
            (int32_t)st.quad, luma_w, luma_p, spec_matched, spec_total, spec_col, (long)st.special2);
    fprintf(stderr, "[moby-walk-special vbl=%u] pairedChannels=%ld meanErr=%.2f maxErr=%ld\n", frame, sp.paired,
            sp.paired > 0 ? sp.err_sum / (double)sp.paired : 0.0, sp.max_err);
}

// Repeats the test with bounds taken from the vertices just projected, against the currently
// loaded occlusion entry. Nothing is printed when the test holds for the fresh bounds too;
// otherwise a line sets the cached and the fresh rectangle side by side.
void moby_native_occl_verify(uint32_t object, const MobyProjVertex *v, int32_t count)
{
    const MobyOcclEntry &e = moby_native_occl_loaded();
    const NativeCamera *cam = moby_native_camera();
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f, vz = 1e30f;
    for (int32_t i = 0; i < count; i++) {
        x0 = fminf(x0, v[i].sx);
        y0 = fminf(y0, v[i].sy);
        x1 = fmaxf(x1, v[i].sx);
        y1 = fmaxf(y1, v[i].sy);
        // Vertices at or behind zero depth still widen the rectangle but do not set the nearest
        // depth. If none is in front, vz stays at 1e30.
        if (v[i].depth > 0) vz = fminf(vz, v[i].depth);
    }
    if (count <= 0) return;
    // The rectangle grows by the larger of 1.5 times the motion and a term that rises as the
    // object nears, then by the camera turn and 8 pixels. With fov 1, vz 1024, motion 20 and no
    // turn, that is max(30, 100) + 8 = 108. The floor of 512 caps the depth term at 200 times fov.
    const double fov = cam->fov_factor;
    const double margin = fmax(1.5 * e.motion, 102400.0 * fov / fmax(512.0, (double)vz)) +
                          fov * moby_native_cam_turn() + 8;
    NativeOcclCamera oc;
    moby_native_occl_camera(&oc);
    // Brings the tested depth nearer by at least 600: vz 5000 with a depth motion of 300 gives
    // max(450, 600), so 4400 is tested.
    const float depth = (float)((double)vz - fmax(1.5 * e.depth_motion, 600.0));
    if (native_occlusion_test((float)(x0 - margin), (float)(y0 - margin), (float)(x1 + margin), (float)(y1 + margin),
                              depth, &oc))
        return;
    // Uses the fresh rectangle without the margin. An object wholly outside the view would have
    // drawn no pixels, so it is printed as "zeropx" and left out of the wrong count.
    const bool outside = x0 > cam->right_bound || x1 < cam->left_bound || y1 < 0 || y0 > 224;
    if (!outside) s_wrong++;
    fprintf(stderr,
            "[occl-VERIFY-%s vbl=%u] moby=%08x cached rect=(%.0f,%.0f)-(%.0f,%.0f) vz=%.0f age=%u fresh rect=(%.0f,%.0f)-(%.0f,%.0f) vz=%.0f mot=%.1f scan_max=%.0f\n",
            outside ? "zeropx" : "WRONG", tindrel_frame, object, (double)e.min_x, (double)e.min_y, (double)e.max_x,
            (double)e.max_y, (double)e.min_depth, tindrel_frame - e.frame, (double)x0, (double)y0, (double)x1, (double)y1,
            (double)vz, (double)e.motion, (double)native_occl_last_depth());
}

// Projects the model vertices of the listed objects with the console camera, then searches them
// for each captured primitive vertex. It compares points, not triangles, so it tests the transform
// independently of how faces are built.
void moby_native_shaded_verify(CPUState *cpu)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    const NativeCamera *cam = moby_native_console_camera();
    std::vector<float> nx, ny;
    std::vector<int32_t> nflag;
    int32_t mobys = 0;
    for (uint32_t i = 0; i < 256 && o.shaded_list; i++) {
        const uint32_t obj = cpu->read32(cpu, o.shaded_list + 4 * i);
        // The list ends at the first word without the top bit, which includes a zero word. A zero
        // list address skips the loop.
        if (!(obj & 0x80000000u)) break;
        mobys++;
        const uint32_t cls = cpu->read16(cpu, obj + gp.object_class) & 0xFFFFu;
        // Sets the top bit so that table and model pointers stored without it still give a KSEG0
        // address.
        const uint32_t model = cpu->read32(cpu, gp.class_table + 4 * cls) | 0x80000000u;
        const uint32_t verts = cpu->read32(cpu, model + 4) | 0x80000000u;
        const int32_t n = (int32_t)cpu->read8(cpu, model);
        int32_t p[3];
        for (uint32_t k = 0; k < 3; k++)
            p[k] = (int32_t)cpu->read32(cpu, obj + gp.object_position + 4 * k);
        int32_t m[9];
        double t[3], ofx = cam->ofx, ofy = cam->ofy;
        // The top bit of this byte marks an object placed in screen space: its x and y become the
        // projection offset and half its z the depth. Position (256, 120, 3001) gives offset (256,
        // 120) and depth 1500. The matrix is diagonal with 4096 as 1.0, so y is scaled by 0.625.
        if (cpu->read8(cpu, obj + o.obj_range) & 0x80u) {
            const int32_t diag[9] = {4096, 0, 0, 0, 2560, 0, 0, 0, 4096};
            memcpy(m, diag, sizeof m);
            t[0] = t[1] = 0;
            t[2] = p[2] / 2;
            ofx = p[0];
            ofy = p[1];
        } else {
            int32_t sc[6];
            // The mask keeps one byte of the angle word, so the object turns about a single axis
            // here.
            path_guest_sincos3(cpu, cpu->read32(cpu, obj + gp.object_angles) & 0x00FF0000u, sc);
            path_rotation_from_angles(cam->matrix, sc, m);
            const double *e = cam->eff_pos;
            // Reorders the world axes into the order the camera matrix expects, negating two of
            // them. The quarter here and the doubling below leave half the world distance, the
            // same scale as the screen-space branch: 4000 units along x with a third row of (0, 0,
            // 4096) give a depth of 2000.
            const double d[3] = {(e[1] - p[1]) / 4, (e[2] - p[2]) / 4, (p[0] - e[0]) / 4};
            for (int r = 0; r < 3; r++) {
                const int32_t *row = cam->matrix + 3 * r;
                t[r] = 2 * (row[0] * d[0] + row[1] * d[1] + row[2] * d[2]) / 4096;
            }
        }
        // The 8192 limit covers the vertices of all listed objects together, not those of one
        // model.
        for (int32_t k = 0; k < n && nx.size() < 8192; k++) {
            const uint32_t at = verts + 3u * (uint32_t)k;
            const uint32_t b0 = cpu->read8(cpu, at), b1 = cpu->read8(cpu, at + 1), b2 = cpu->read8(cpu, at + 2);
            const uint32_t w = b0 | b1 << 8 | b2 << 16;
            // A vertex is three bytes: x and y are signed 9-bit fields starting at bits 7 and 15,
            // and z is the first byte, signed and doubled. Shifting up and back by 23 extends the
            // sign. Bytes 10 20 F0 give x 64, y -32 and z 32.
            const double x = (int32_t)(((w >> 7) & 0x1FFu) << 23) >> 23, y = (int32_t)(((w >> 15) & 0x1FFu) << 23) >> 23;
            const double z = (int8_t)b0 * 2;
            double sx, sy;
            int32_t sat = 0;
            path_project(m, t, x, y, z, ofx, ofy, cam, &sx, &sy, &sat);
            nx.push_back((float)sx);
            ny.push_back((float)sy);
            // Flagged vertices stay in the arrays so that the indices agree. They count in
            // nativeVerts and the centroid, but the matching below skips them.
            nflag.push_back(sat);
        }
    }
    double mcx = 0, mcy = 0, pcx = 0, pcy = 0, dsum = 0;
    for (size_t k = 0; k < nx.size(); k++) {
        mcx += nx[k];
        mcy += ny[k];
    }
    if (!nx.empty()) {
        mcx /= (double)nx.size();
        mcy /= (double)nx.size();
    }
    const MobyPrimCapture cap = moby_native_prim_capture();
    int32_t pv = 0, matched = 0;
    for (int32_t i = 0; i < cap.count; i++)
        for (int32_t k = 0; k < cap.records[i].vertex_count; k++) {
            const float x = cap.records[i].x[k], y = cap.records[i].y[k];
            pv++;
            pcx += x;
            pcy += y;
            // Several primitive vertices may match the same projected vertex, as they do where
            // faces share a corner. With nothing projected, best stays at 1e30 and nothing
            // matches.
            double best = 1e30;
            for (size_t j = 0; j < nx.size(); j++)
                if (!nflag[j]) best = fmin(best, vdist(x, y, nx[j], ny[j]));
            if (best <= 4) {
                matched++;
                dsum += best;
            }
        }
    if (pv) {
        pcx /= pv;
        pcy /= pv;
    }
    // offset is the primitive centroid minus the projected one. mean covers the vertices matched
    // within 4 pixels, so it has to be read together with the match rate.
    fprintf(stderr,
            "[shaded-verify vbl=%u] mobys=%d nativeVerts=%d | myCentroid=(%.0f,%.0f) primCentroid=(%.0f,%.0f) offset=(%.0f,%.0f) | primVerts=%d match<=4px=%d/%d(%.1f%%) mean=%.2fpx\n",
            tindrel_frame, mobys, (int32_t)nx.size(), mcx, mcy, pcx, pcy, pcx - mcx, pcy - mcy, pv, matched, pv,
            pv ? 100.0 * matched / pv : 0.0, matched ? dsum / matched : 0.0);
}

uint32_t moby_native_occl_wrong_count(void)
{
    return s_wrong;
}

// Clearing the boxes and the -1 make the next call read the switches again; the candidate vector
// loses its contents but keeps its capacity.
void moby_native_verify_reset_for_test(void)
{
    s_pass = "";
    s_primbox = Box{};
    s_walkbox = Box{};
    s_prim_names = NameList{};
    s_walk_names = NameList{};
    s_candidates.clear();
    s_runs = s_colmiss_printed = 0;
    s_colmiss_max = -1;
    s_wrong = 0;
}

// Prints the raw inputs of a shaded draw (list, objects, models, camera) and then the captured
// primitives, so that the two ends can be compared by hand. Short limits keep the dump readable:
// 16 list entries, 2 objects, 12 model words and 4 primitives.
void moby_native_shaded_dump(CPUState *cpu, uint32_t begin, uint32_t end)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_game_ops();
    fprintf(stderr, "[shaded-dump vbl=%u] prims [%08X,%08X) %u bytes\n", tindrel_frame, begin, end, end - begin);
    uint32_t objects[16];
    int32_t mobys = 0;
    fprintf(stderr, "  list@%08X:", o.shaded_list);
    for (uint32_t i = 0; i < 16 && o.shaded_list; i++) {
        const uint32_t w = cpu->read32(cpu, o.shaded_list + 4 * i);
        fprintf(stderr, " %08X", w);
        // Stops at a zero word only, so an entry without the top bit is still shown and kept as an
        // object.
        if (w == 0) break;
        objects[mobys++] = w;
    }
    fprintf(stderr, "  (%d mobys)\n", mobys);
    for (int32_t i = 0; i < mobys && i < 2; i++) {
        const uint32_t m = objects[i];
        const uint32_t cls = cpu->read16(cpu, m + gp.object_class) & 0xFFFFu;
        fprintf(stderr, "  moby%d @%08X pos=(%d,%d,%d) class=%u rot=%08X radius=%u wasDrawn=%u\n", i, m,
                (int32_t)cpu->read32(cpu, m + gp.object_position), (int32_t)cpu->read32(cpu, m + gp.object_position + 4),
                (int32_t)cpu->read32(cpu, m + gp.object_position + 8), cls, cpu->read32(cpu, m + gp.object_angles),
                cpu->read8(cpu, m + o.obj_range) & 0xFFu, cpu->read8(cpu, m + gp.object_byte_b) & 0xFFu);
        const uint32_t model = cpu->read32(cpu, gp.class_table + 4 * cls);
        fprintf(stderr, "   model[%u]=%08X:", cls, model);
        // Model words are read only when the table entry has the top bit set; for a zero entry
        // just the entry itself is printed.
        if (model & 0x80000000u)
            for (uint32_t k = 0; k < 12; k++)
                fprintf(stderr, " %08X", cpu->read32(cpu, model + 4 * k));
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "  cam projM:");
    for (uint32_t k = 0; k < 5; k++)
        fprintf(stderr, " %08X", cpu->read32(cpu, gp.camera + 4 * k));
    fprintf(stderr, "  pos=(%d,%d,%d)\n", (int32_t)cpu->read32(cpu, gp.camera_position),
            (int32_t)cpu->read32(cpu, gp.camera_position + 4), (int32_t)cpu->read32(cpu, gp.camera_position + 8));
    const MobyPrimCapture cap = moby_native_prim_capture();
    // A histogram indexed directly by the primitive code, so the code has to lie in 0 to 255.
    int32_t codes[256] = {};
    for (int32_t i = 0; i < cap.count; i++)
        codes[cap.records[i].code]++;
    fprintf(stderr, "  shaded prim codes:");
    for (int c = 0; c < 256; c++)
        if (codes[c]) fprintf(stderr, " %02X=%d", c, codes[c]);
    fprintf(stderr, " (total=%d)\n", cap.count);
    for (int32_t i = 0; i < cap.count && i < 4; i++) {
        const MobyPrimRecord &r = cap.records[i];
        fprintf(stderr, "  [sprim %d] code=%02X len=%u :", i, r.code, r.length);
        // Prints the words kept in the record, as counted by raw_count; len above is a separate
        // field.
        for (int32_t k = 0; k < r.raw_count; k++)
            fprintf(stderr, " %08X", r.raw[k]);
        fprintf(stderr, "\n");
    }
}
