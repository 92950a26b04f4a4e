// core/native/paths/verify/moby_pass_diag.cpp: the moby pass's window, tier, build, verification,
// code, reveal and in-between lines.
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_registry.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/native_census.h"
#include "core/native/native_occlusion.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_inter.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/verify/moby_verify.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Limits on when and how much the diagnostics print. The FRAME and GAP values are counted in
// tindrel_frame; RECORD_HITS bounds the per-record hit array, and the two LIST values are text
// lengths in characters, not numbers of codes.
enum : uint32_t {
    BUILD_FIRST_FRAME = 1850,
    BUILD_GAP = 1500,
    BUILD_LINES = 6,
    CODES_GAP = 2000,
    REVEAL_FRAME = 1849,
    REVEAL_POOL_MAX = 4096,
    RECORD_HITS = 16,
    CODES_LIST = 400,
    UNDECODED_LIST = 200,
};

// One window of the tier line, in two kinds of field. The tier counts, projection time, rv times
// and calls are summed as the window runs; walk, dec_us, fld_us, hold and shband hold the running
// totals at the window's start, to be subtracted when the line is printed.
struct TierWindow {
    long near, fog, far, farfade, gpfskip, lpskip, mirror_ok, mirror_bad;
    // dec_us and fld_us are starting values taken from the in-between counters. The other times on
    // this line are sums that start at zero.
    long proj_us, rvdec_us, rvfld_us, rv_us, dec_us, fld_us;
    long calls;
    MobyWalkCensus walk;
    long hold, shband;
};

// Cached switch states for on(): -1 means not asked yet, otherwise 0 or 1.
static int s_build_on = -1, s_reveal_on = -1, s_feed_on = -1, s_census_on = -1;
static int s_animsw_on = -1, s_miss_on = -1, s_gpf_on = -1, s_probe_on = -1;
// The crossfaded and snapped totals at the last clip-switch line, which is printed again only when
// one of them has moved.
static long s_animsw_last[2];
static int s_occl_on = -1, s_occl_verify_on = -1;
// False until the first census call has taken a baseline. Without it the first line would report
// everything since the start as one interval.
static bool s_occl_started;
static int64_t s_occl_us;
// The counts at the last occlusion census line: culled, seen, the cache outcomes, the queries.
struct OcclSnapshot {
    // Running totals copied as they stand. Only the difference between two snapshots means
    // anything for an interval.
    long culled, seen;
    MobyOcclCounters cache;
    uint32_t query[NATIVE_OCCL_COUNTERS];
    uint32_t wrong;
};
static OcclSnapshot s_occl_last;
// -1 means the switch has not been read. Reading it without a value set stores -2, which is
// negative too and so traces nothing, but is not read again.
static int64_t s_trace_cls = -1;
// Start of the current one-second window of interpolation-miss lines, in microseconds;
// s_miss_lines counts the lines printed inside it.
static int64_t s_miss_window_us;
static int32_t s_miss_lines;
static TierWindow s_tier;
// Calls since the window opened. The tier line is printed when this reaches MOBY_TIER_WINDOW, and
// tier_restart sets it back to zero.
static int32_t s_tier_calls;
static int32_t s_build_runs;
// Earliest frame at which the next build check may run. It starts at BUILD_FIRST_FRAME and moves
// on by BUILD_GAP from the frame on which a check actually ran.
static uint32_t s_build_next = BUILD_FIRST_FRAME;
static int32_t s_verify_runs;
static int32_t s_shaded_runs;
// The shaded dump and the dump of the other passes each have their own once-only flag, so one does
// not use up the other.
static bool s_shaded_dumped;
static bool s_dumped;
static bool s_codes_any;
static uint32_t s_codes_frame;
static bool s_reveal_done;
static bool s_inter_any;
static uint32_t s_inter_frame;
// Totals at the last per-leg occlusion line. They are kept apart from s_occl_last because that
// line is printed at its own pace, not once a second.
static long s_leg_seen, s_leg_culled;

// Reads a switch on first use and keeps the answer in the caller's cache. A later change of the
// switch is not noticed until moby_native_diag_reset_for_test puts the cache back to -1.
static bool on(int &cache, EnvSwitch sw)
{
    if (cache < 0) cache = env_switch_on(sw) != 0;
    return cache != 0;
}

// Tells the specular pass by the first two characters of its name alone, so any name beginning
// with SP counts. The name must not be null.
static bool spec_pass(const char *pass)
{
    return pass[0] == 'S' && pass[1] == 'P';
}

// Tests the top bit only: 0x80012340 passes and so does 0xA0012340, while zero and low addresses
// fail. It is used as a cheap check before a guest pointer is followed.
static bool kseg0(uint32_t a)
{
    return (a & 0x80000000u) != 0;
}

// A zero whole gives 0.0 instead of dividing by it, so a line with nothing counted still prints a
// number. 3 of 12 gives 25.0.
double moby_native_diag_pct(double part, double whole)
{
    return whole != 0 ? 100.0 * part / whole : 0.0;
}

// The range is half open, so the byte count is end minus begin; begin must not lie above end, as
// the subtraction is unsigned.
void moby_native_diag_window(const char *pass, uint32_t begin, uint32_t end)
{
    fprintf(stderr, "[moby-window %s vbl=%u] polybuf [%08X,%08X) %u bytes\n", pass, tindrel_frame, begin, end,
            end - begin);
}

// ---- Tier census ----

static bool s_tier_started;

// Opens a new window: clears the sums, then records the current running totals as the values to
// subtract later.
static void tier_restart(void)
{
    const MobyInterCounters ic = moby_native_inter_counters();
    // The clearing has to come before the assignments below, or it would wipe the starting totals
    // just stored.
    s_tier = {};
    s_tier.walk = moby_native_walk_census();
    s_tier.hold = ic.hold_draws;
    s_tier.shband = (long)moby_native_shaded_census().out_of_range;
    s_tier.dec_us = ic.dec_us;
    s_tier.fld_us = ic.fld_us;
    s_tier_calls = 0;
    s_tier_started = true;
}

// Adds one pass to the window and prints the line once MOBY_TIER_WINDOW passes have been added.
// Specular passes are left out and do not advance the count.
void moby_native_diag_tier(const char *pass, int64_t proj_us)
{
    if (!moby_native_tier_dbg() || spec_pass(pass)) return;
    // The window opens at the first counted call, so walk and in-between work done before it is
    // not charged to the first line.
    if (!s_tier_started) tier_restart();
    // These counts are added whole at each call, while the walk and in-between counters are
    // running totals that are subtracted at the end of the window.
    const MobyTierCensus &t = moby_native_tier_census();
    s_tier.near += t.near;
    s_tier.fog += t.farfade;
    s_tier.far += t.far;
    s_tier.farfade += t.fog;
    s_tier.gpfskip += t.gpfskip;
    s_tier.lpskip += t.lpskip;
    s_tier.mirror_ok += t.mirror_ok;
    s_tier.mirror_bad += t.mirror_bad;
    s_tier.proj_us += (long)proj_us;
    s_tier.calls++;
    if (++s_tier_calls < MOBY_TIER_WINDOW) return;
    // Both are references: w is the live census and w0 lies inside s_tier. The window must
    // therefore not be restarted before the line below has been printed.
    const MobyWalkCensus &w = moby_native_walk_census(), &w0 = s_tier.walk;
    // The face-set figures go out as returned, with no starting value subtracted, and face_total
    // is likewise printed whole. They do not describe this window alone, unlike the differences
    // around them.
    const MobyFaceSetStats fs = moby_native_face_set_stats();
    const MobyInterCounters ic = moby_native_inter_counters();
    // Times are in microseconds. In the par field the first number is the growth of fanout and the
    // second the growth of serial and fanout together, so 30 fanned out and 10 serial print as
    // 30/40.
    fprintf(stderr,
            "[moby-tier vbl=%u] near=%ld fog=%ld far=%ld farfade=%ld gpfskip=%ld lpskip=%ld shband=%ld | "
            "zsf4-mirror ok=%ld bad=%ld | proj=%ldus walk=%ldus rexwalk=%ldus dec=%ldus fld=%ldus rvdec=%ldus "
            "rvfld=%ldus rv=%ldus fan=%ldus mrg=%ldus faces=%ld/%ld calls=%ld fc=%ld/%ld fp=%ld/%ld clerp=%ld "
            "hold=%ld par=%ld/%ld fcovf=%ld/%ld\n",
            tindrel_frame, s_tier.near, s_tier.fog, s_tier.far, s_tier.farfade, s_tier.gpfskip, s_tier.lpskip,
            (long)moby_native_shaded_census().out_of_range - s_tier.shband,
            s_tier.mirror_ok, s_tier.mirror_bad, s_tier.proj_us, (long)(w.walk_us - w0.walk_us),
            (long)(w.rexwalk_us - w0.rexwalk_us), (long)(ic.dec_us - s_tier.dec_us), (long)(ic.fld_us - s_tier.fld_us),
            s_tier.rvdec_us, s_tier.rvfld_us, s_tier.rv_us, (long)(w.fan_us - w0.fan_us), (long)(w.mrg_us - w0.mrg_us),
            (long)(w.candidate_faces - w0.candidate_faces), (long)w.face_total, s_tier.calls,
            (long)fs.static_hits, (long)fs.static_misses, (long)fs.animated_hits, (long)fs.animated_misses,
            (long)(w.clerp - w0.clerp),
            ic.hold_draws - s_tier.hold, (long)(w.fanout - w0.fanout), (long)(w.serial + w.fanout - w0.serial - w0.fanout),
            (long)fs.overflow_used, (long)fs.overflow_exhausted);
    // Restarting last makes the next window begin from the totals as they stand after this line,
    // so no work falls between two windows.
    tier_restart();
}

// Adds the reveal times to the open window without counting a call, so it never causes the line to
// be printed. The sums wait for the next moby_native_diag_tier that fills the window.
void moby_native_diag_tier_reveal(void)
{
    if (!moby_native_tier_dbg()) return;
    const MobyTierCensus &t = moby_native_tier_census();
    s_tier.rvdec_us += (long)t.rvdec_us;
    s_tier.rvfld_us += (long)t.rvfld_us;
    s_tier.rv_us += (long)t.rv_us;
}

// ---- Build check ----

void moby_native_diag_build_check(CPUState *cpu)
{
    // Compares, record by record, what the game wrote in its draw list with what the native object
    // view builds from the same object.
    if (!on(s_build_on, ENV_MOBY_BUILDDBG)) return;
    const uint32_t frame = tindrel_frame;
    // Checks are limited in number and spaced out: a check at frame 1850 allows the next at 3350
    // at the earliest. A late first check moves the following ones with it.
    if (s_build_runs >= MOBY_BUILD_CHECKS || frame < s_build_next) return;
    s_build_runs++;
    s_build_next = frame + BUILD_GAP;
    const MobyGameOps &o = moby_native_ops();
    const MobyBuildRecord *recs = moby_native_records();
    const int32_t n = moby_native_record_count();
    int32_t built = 0, no_model = 0, hdr = 0, frame_a = 0, frame_b = 0, blend = 0, m_ok = 0, tr_ok = 0;
    int32_t worst_m = 0, worst_tr = 0;
    for (int32_t i = 0; i < n; i++) {
        const MobyBuildRecord &r = recs[i];
        // Records without a guest list address are passed over and enter neither built nor
        // no_model, so those two need not add up to recs.
        if (!kseg0(r.list_record) || !o.record_read) continue;
        MobyDrawInfo info = {};
        o.record_read(cpu, r.list_record, &info);
        // As compared below, word 0 is the header, words 2 and 3 the two keyframes, bits 8 to 15
        // of word 4 the blend, words 7 to 9 the position and words 10 to 18 the matrix by rows.
        const int32_t *w = info.words;
        MobyObjectView v;
        // An object address that fails the test, or an object for which no view can be made, is
        // counted as noModel and not compared.
        if (!kseg0(r.object) || !moby_native_object_view(cpu, r.object, &v)) {
            no_model++;
            continue;
        }
        built++;
        // Largest absolute difference over the nine matrix entries and over the three position
        // words. One bad entry is enough to fail the record.
        int32_t dm = 0, dtr = 0;
        for (int k = 0; k < 9; k++)
            dm = std::max(dm, abs(w[10 + k] - v.matrix[k]));
        for (int k = 0; k < 3; k++)
            dtr = std::max(dtr, abs(w[7 + k] - v.pos[k]));
        // Only bits 8 to 15 are compared; the other bits of both words are ignored, so 0x1234 and
        // 0x5612FF-style neighbours are judged by that one byte.
        const uint32_t bl_read = (uint32_t)w[4] & 0xFF00u, bl_staged = v.flags & 0xFF00u;
        hdr += (uint32_t)w[0] == v.header_a;
        frame_a += (uint32_t)w[2] == v.keyframe_a;
        frame_b += (uint32_t)w[3] == v.keyframe_b;
        blend += bl_read == bl_staged;
        // Matrix and position may differ by up to 2 units, while header, keyframes and blend must
        // be equal. Differences of 2, 0 and 1 pass, a single 3 does not.
        m_ok += dm <= 2;
        tr_ok += dtr <= 2;
        worst_m = std::max(worst_m, dm);
        worst_tr = std::max(worst_tr, dtr);
        // The limit is on the record's index, not on lines printed, so records skipped among the
        // first six leave fewer than six detail lines.
        if (i < (int32_t)BUILD_LINES)
            fprintf(stderr, "  [build r%d moby=%08X] hdr %08X/%08X A %08X/%08X B %08X/%08X bl %04X/%04X dM=%d dTR=%d\n", i,
                    r.object, (uint32_t)w[0], v.header_a, (uint32_t)w[2], v.keyframe_a, (uint32_t)w[3], v.keyframe_b,
                    bl_read, bl_staged, dm, dtr);
    }
    fprintf(stderr,
            "[moby-build vbl=%u] recs=%d built=%d noModel(shaded)=%d | hdr=%d frameA=%d frameB=%d blend=%d "
            "M(<=2)=%d TR(<=2)=%d worst{M=%d TR=%d}  (== built means builder reproduces the .s cull)\n",
            frame, n, built, no_model, hdr, frame_a, frame_b, blend, m_ok, tr_ok, worst_m, worst_tr);
}

// The decoded guest triangle that matches a built one: its centroid within window pixels of
// the built one's in x and in y, the smallest match distance, at most max_d; -1 when none.
static int32_t matched_prim(const MobyFeedTri &tri, const MobyPrimTri *prims, int32_t np, float window,
                            double max_d)
{
    // Centroids are compared first because that is cheaper than the full distance. With a window
    // of 32, a built centroid at (100,50) rules out a guest one at (140,50), since 40 exceeds 32
    // in x, whatever y is.
    const float cx = (tri.v[0].sx + tri.v[1].sx + tri.v[2].sx) / 3, cy = (tri.v[0].sy + tri.v[1].sy + tri.v[2].sy) / 3;
    int32_t best = -1;
    double best_d = 1e30;
    for (int32_t p = 0; p < np; p++) {
        const MobyPrimTri &g = prims[p];
        const float gx = (g.x[0] + g.x[1] + g.x[2]) / 3, gy = (g.y[0] + g.y[1] + g.y[2]) / 3;
        if (fabsf(gx - cx) > window || fabsf(gy - cy) > window) continue;
        // The distance comes from moby_native_tri_distance, and max_d is in the same measure. On
        // equal distances the earlier primitive is kept.
        const double d = moby_native_tri_distance(tri, g);
        if (d < best_d) {
            best_d = d;
            best = p;
        }
    }
    // The limit is applied to the best candidate only after the search. With no candidate best is
    // still -1 and best_d is not looked at.
    return best >= 0 && best_d <= max_d ? best : -1;
}

// The guest vertex nearest on screen to a built vertex.
static int nearest_corner(const MobyFeedVertex &v, const MobyPrimTri &g)
{
    // Squared distances are enough to rank the corners, so no root is taken. Starting at 0 means a
    // valid index from 0 to 2 is returned in every case.
    int best = 0;
    double best_d = 1e30;
    for (int k = 0; k < 3; k++) {
        const double dx = v.sx - g.x[k], dy = v.sy - g.y[k], d = dx * dx + dy * dy;
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

// Average of the three low bytes, rounded down; the top byte is ignored. For 0x102030 it is (48 +
// 32 + 16) / 3 = 32.
static int32_t channel_mean(uint32_t c)
{
    return (int32_t)(((c & 0xFFu) + ((c >> 8) & 0xFFu) + ((c >> 16) & 0xFFu)) / 3);
}

// The specular pass's environment and highlight lines, after the walk set the environment up.
static void spec_lines(CPUState *cpu)
{
    // The two limits count matched triangles, not triangles visited, so unmatched ones do not use
    // them up.
    enum { ENV_FACES = 16, HL_FACES = 24 };
    const uint32_t frame = tindrel_frame;
    const MobyGameOps &o = moby_native_ops();
    const MobyShading &sh = moby_native_shading();
    const MobyBuildRecord *recs = moby_native_records();
    const int32_t nrec = moby_native_record_count();
    const int32_t *m = sh.env_matrix;
    fprintf(stderr,
            "[spec-env vbl=%u] metalM=[%d %d %d|%d %d %d|%d %d %d] camHead=%d nrecs=%d D756F0=%08X %08X clutmix\n",
            frame, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], (int32_t)sh.heading, nrec,
            cpu->read32(cpu, o.env_tex_words), cpu->read32(cpu, o.env_tex_words + 4));
    for (int32_t i = 0; i < nrec; i++)
        fprintf(stderr, "  rec%d metal=%d mscol=%08X moby=%08X\n", i, recs[i].colour_top == 0 ? 1 : 0,
                recs[i].colour, recs[i].object);

    // The prim_tris call is made for its effect, as its result is dropped, and comes before the
    // list is fetched. The same list serves both the environment and the highlight part below.
    int32_t np = 0;
    moby_native_prim_tris();
    const MobyPrimTri *prims = moby_native_prim_tri_list(&np);
    const MobyTriSink &sink = *moby_native_main_sink();
    int32_t faces = 0, verts = 0, max_u = 0, max_v = 0;
    long sum_u = 0, sum_v = 0, signed_u = 0;
    for (int32_t t = 0; t < sink.count && faces < ENV_FACES; t++) {
        const MobyFeedTri &tri = sink.tris[t];
        // The centroid may be up to 32 pixels off in each axis and the distance up to 8, looser
        // than the shaded check, which uses 16 and 1.
        const int32_t p = matched_prim(tri, prims, np, 32, 8);
        if (p < 0) continue;
        // Finds the record that owns this triangle by its object address, as the sink keeps an
        // object per triangle. The bearing stays 0 when no record has that object.
        float bearing = 0;
        for (int32_t i = 0; i < nrec; i++)
            if (recs[i].object == sink.moby[t]) {
                bearing = recs[i].bearing;
                break;
            }
        faces++;
        for (int k = 0; k < 3; k++) {
            const MobyFeedVertex &v = tri.v[k];
            // Guest corners need not be in the order of the built triangle, so each vertex takes
            // the texture coordinates of the guest corner nearest on screen. Two vertices may pick
            // the same corner.
            const int j = nearest_corner(v, prims[p]);
            float r[3];
            moby_native_env_rotate(v.rx, v.ry, v.rz, r);
            int32_t u = 0, vv = 0;
            moby_native_env_uv(v.rx, v.ry, v.rz, bearing, &u, &vv);
            // Horizontal coordinates are compared modulo 128, so the difference is brought into
            // -64 to 64. With u = 120 against 2 the raw 118 becomes -10, the short way round the
            // wrap.
            int32_t du = u - prims[p].u[j];
            while (du > 64) du -= 128;
            while (du < -64) du += 128;
            // The vertical difference is taken as it is, with no wrap.
            const int32_t dv = vv - prims[p].v[j];
            fprintf(stderr, "  refl(%.0f %.0f %.0f) -> uv(%d,%d) prim(%d,%d) d(%d,%d) clut=%04X\n", (double)r[0],
                    (double)r[1], (double)r[2], u, vv, prims[p].u[j], prims[p].v[j], du, dv,
                    (uint32_t)prims[p].clut & 0xFFFFu);
            verts++;
            sum_u += abs(du);
            sum_v += abs(dv);
            // The signed sum shows a constant shift that the absolute one hides: errors of +3 and
            // -3 average 3 in meanErr but 0 in signedU.
            signed_u += du;
            max_u = std::max(max_u, abs(du));
            max_v = std::max(max_v, abs(dv));
        }
    }
    fprintf(stderr,
            "[spec-env vbl=%u] camHead=%d dumped %d faces, %d verts: meanErr u=%.1f v=%.1f signedU=%.2f maxErr u=%d "
            "v=%d\n",
            frame, (int32_t)sh.heading, faces, verts, verts ? (double)sum_u / verts : 0.0,
            verts ? (double)sum_v / verts : 0.0, verts ? (double)signed_u / verts : 0.0, max_u, max_v);

    int32_t light[3];
    for (uint32_t i = 0; i < 3; i++) light[i] = (int32_t)cpu->read32(cpu, o.spec_env + MOBY_ENV_LIGHT + 4 * i);
    fprintf(stderr, "[spec-hl vbl=%u] light=(%d,%d,%d)\n", frame, light[0], light[1], light[2]);
    // The squares are formed in double, since light components multiplied as 32-bit integers could
    // overflow.
    const double light_len = sqrt((double)light[0] * light[0] + (double)light[1] * light[1] + (double)light[2] * light[2]);
    int32_t shown = 0;
    for (int32_t t = 0; t < sink.count && shown < HL_FACES; t++) {
        const MobyFeedTri &tri = sink.tris[t];
        const int32_t p = matched_prim(tri, prims, np, 32, 8);
        if (p < 0) continue;
        shown++;
        const MobyFeedVertex &a = tri.v[0], &b = tri.v[1], &c = tri.v[2];
        // Two edges from the first vertex, taken from the vertices' rx, ry and rz. Their cross
        // product below is the face normal, and its sign depends on the vertex order.
        const double e1[3] = {(double)b.rx - a.rx, (double)b.ry - a.ry, (double)b.rz - a.rz};
        const double e2[3] = {(double)c.rx - a.rx, (double)c.ry - a.ry, (double)c.rz - a.rz};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Cosine between normal and light. A triangle without area gives 0, and the light's length
        // is held to at least 1 so that an all-zero light gives 0 too, not a division by zero.
        const double nl = len > 0 ? (n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / (len * std::max(1.0, light_len)) : 0.0;
        // Only the first vertex of the triangle is shown, set against the colour of the guest
        // corner nearest to it.
        const uint32_t base = a.colour, prim = prims[p].colour[nearest_corner(a, prims[p])];
        // Sums of the three channels, from which the ratio is taken: a base of 300 against 450
        // prints 1.50. A black base prints 0.00 to avoid dividing by zero.
        const int32_t base_sum = (int32_t)((base & 0xFFu) + ((base >> 8) & 0xFFu) + ((base >> 16) & 0xFFu));
        const int32_t prim_sum = (int32_t)((prim & 0xFFu) + ((prim >> 8) & 0xFFu) + ((prim >> 16) & 0xFFu));
        fprintf(stderr, "  NL=%+.3f tex=%d | base(%d,%d,%d) L%d -> prim(%d,%d,%d) L%d  ratio=%.2f\n", nl, tri.textured,
                (int32_t)(base & 0xFFu), (int32_t)((base >> 8) & 0xFFu), (int32_t)((base >> 16) & 0xFFu),
                channel_mean(base), (int32_t)(prim & 0xFFu), (int32_t)((prim >> 8) & 0xFFu),
                (int32_t)((prim >> 16) & 0xFFu), channel_mean(prim), base_sum ? (double)prim_sum / base_sum : 0.0);
    }
}

// ---- Verification and code census ----

// The match of the decoded vertices against the pulled ones, and the records' hits.
static void match_lines(void)
{
    const uint32_t frame = tindrel_frame;
    const MobyProjVertex *nat = moby_native_vertices();
    const int32_t nv = moby_native_vertex_count(), nrec = moby_native_record_count();
    // With no vertices the nearest-vertex search below would leave its index at -1, so the
    // function must leave before indexing with it.
    if (nv <= 0) {
        fprintf(stderr, "[moby-verify vbl=%u] no records\n", frame);
        return;
    }
    const MobyPrimCapture cap = moby_native_prim_capture();
    int32_t prim_verts = 0, divergent = 0, tex_total = 0, flat_total = 0, tex_match = 0, flat_match = 0;
    int32_t ambiguous = 0, prims_tex = 0, prims_flat = 0;
    double sum = 0, max_tie = 0, worst = -1, worst_x = 0, worst_y = 0;
    uint8_t worst_code = 0;
    // Matches per record index. Records from index 16 on still count in the totals but have no
    // entry here.
    int32_t hits[RECORD_HITS] = {};
    for (int32_t p = 0; p < cap.count; p++) {
        const MobyPrimRecord &r = cap.records[p];
        // Only primitives with three or more vertices enter the tex and flat counts of the prims
        // field, while the vertices of shorter ones are still matched below.
        if (r.vertex_count > 2) (r.textured ? prims_tex : prims_flat)++;
        for (int32_t k = 0; k < r.vertex_count; k++) {
            prim_verts++;
            // Keeps the nearest and the second nearest native vertex, as squared distances. The
            // second is needed to tell whether the match could as well have been another vertex.
            double best = 1e30, second = 1e30;
            int32_t bi = -1, si = -1;
            for (int32_t i = 0; i < nv; i++) {
                const double dx = nat[i].sx - r.x[k], dy = nat[i].sy - r.y[k], d2 = dx * dx + dy * dy;
                // The old best moves down to second place before it is replaced; otherwise the
                // runner-up would be lost whenever a closer vertex turned up late in the list.
                if (d2 < best) {
                    second = best;
                    si = bi;
                    best = d2;
                    bi = i;
                } else if (d2 < second) {
                    second = d2;
                    si = i;
                }
            }
            // When the nearest native vertex has flags set, the vertex is counted as divergent and
            // left out of the match totals, so the percentages cover only vertices whose nearest
            // candidate is unflagged.
            if (nat[bi].flags) {
                divergent++;
                continue;
            }
            (r.textured ? tex_total : flat_total)++;
            const double d = sqrt(best);
            // Taken before the 4 pixel cut below, so the worst line can show a vertex that found
            // no match, not just the poorest of the matches.
            if (d < 1e17 && d > worst) {
                worst = d;
                worst_x = r.x[k];
                worst_y = r.y[k];
                worst_code = r.code;
            }
            if (d > 4) continue;
            (r.textured ? tex_match : flat_match)++;
            sum += d;
            if (nat[bi].record >= 0 && nat[bi].record < (int32_t)RECORD_HITS) hits[nat[bi].record]++;
            // A runner-up less than one pixel further away makes the match ambiguous: 1.5 against
            // 2.2 pixels is, 1.5 against 2.6 is not. With a single native vertex si is -1 and
            // nothing can tie.
            if (si >= 0 && sqrt(second) - d < 1) {
                ambiguous++;
                // The distance between the two candidates themselves, that is, how far the vertex
                // would jump if the other one were chosen. A tie between coincident vertices is
                // harmless and gives 0.
                const double jx = nat[bi].sx - nat[si].sx, jy = nat[bi].sy - nat[si].sy;
                max_tie = fmax(max_tie, sqrt(jx * jx + jy * jy));
            }
        }
    }
    // The reverse question: which native vertices on the 512 by 240 screen have no decoded vertex
    // near them. Flagged vertices and those off the screen are left out.
    int32_t onscreen = 0, unmatched = 0;
    for (int32_t i = 0; i < nv; i++) {
        const MobyProjVertex &v = nat[i];
        if (v.flags || v.sx < 0 || v.sx > 512 || v.sy < 0 || v.sy > 240) continue;
        onscreen++;
        bool near = false;
        for (int32_t p = 0; p < cap.count && !near; p++)
            for (int32_t k = 0; k < cap.records[p].vertex_count && !near; k++) {
                const double dx = v.sx - cap.records[p].x[k], dy = v.sy - cap.records[p].y[k];
                // 4.0 is a squared distance, that is 2 pixels. The first hit ends both loops,
                // since near is part of their conditions.
                near = dx * dx + dy * dy <= 4.0;
            }
        unmatched += !near;
    }
    fprintf(stderr,
            "[moby-rev vbl=%u] onscreen native verts with NO prim within 2px: %d/%d (>0 => decode emits wrong verts; "
            "~0 => misses are slot/topology)\n",
            frame, unmatched, onscreen);
    const int32_t clean = tex_match + flat_match, total = tex_total + flat_total;
    fprintf(stderr,
            "[moby-verify vbl=%u] recs=%d blend=%d primVerts=%d divergent(satNN)=%d | clean-match(<=4px)=%d/%d(%.1f%%) "
            "mean=%.3fpx | texMatch=%d/%d(%.1f%%) flatMatch=%d/%d(%.1f%%) | NN-amb=%d(%.1f%%) maxTieJump=%.1fpx | "
            "worst gte(%.0f,%.0f) d=%.1f code=%02X | prims=%d(tex=%d flat=%d)\n",
            frame, nrec, (int32_t)(moby_native_tier_census().blend_max * 64), prim_verts, divergent, clean, total,
            moby_native_diag_pct(clean, total), clean ? sum / clean : 0.0, tex_match, tex_total,
            moby_native_diag_pct(tex_match, tex_total), flat_match, flat_total,
            moby_native_diag_pct(flat_match, flat_total), ambiguous, moby_native_diag_pct(ambiguous, clean), max_tie,
            worst_x, worst_y, worst < 0 ? 0.0 : worst, worst_code, cap.count, prims_tex, prims_flat);
    // The per-record line is printed for at most eight records, which keeps it short and inside
    // the sixteen hit counters. A record with vertices but hit=0 drew none of the matched points.
    if (nrec < 9) {
        const MobyBuildRecord *recs = moby_native_records();
        fprintf(stderr, "[moby-recs vbl=%u]", frame);
        for (int32_t i = 0; i < nrec; i++)
            fprintf(stderr, " rec%d{nat=%d hit=%d}", i, recs[i].vertex_count, i < (int32_t)RECORD_HITS ? hits[i] : 0);
        fprintf(stderr, "\n");
    }
}

// Runs one verification in a fixed order. The matching works on the vertices and primitives as
// they stand on entry; the pass name is set before the walk and the boxes, and the specular lines
// come last because they read the results of the walk.
static void verify_lines(CPUState *cpu, const char *pass, uint32_t begin, uint32_t end)
{
    // The flag is set before the dump and never cleared in normal running, so only the first
    // verified pass is dumped, whichever pass that is.
    if (!s_dumped) {
        s_dumped = true;
        moby_native_dump(cpu, begin, end);
    }
    match_lines();
    moby_native_verify_set_pass(pass);
    moby_native_walk_timed(cpu);
    moby_native_boxes();
    if (spec_pass(pass)) spec_lines(cpu);
}

// " %02X=%d" items while the text stays under limit characters.
static void code_list(char *out, size_t size, const uint32_t *counts, size_t limit)
{
    // The terminator is written first, so a table of zeros yields an empty string, which the
    // caller replaces with "none".
    size_t at = 0;
    out[0] = 0;
    for (int c = 0; c < 256 && at < limit; c++) {
        if (!counts[c]) continue;
        // An item may start just below the limit and run past it. The callers give 32 characters
        // more than the limit, and the longest item, a space, two digits, an equals sign and ten
        // digits, takes 14.
        const int n = snprintf(out + at, size - at, " %02X=%u", c, counts[c]);
        if (n < 0 || (size_t)n >= size - at) break;
        at += (size_t)n;
    }
}

// Prints the counts of primitive codes at frame 2000 at the earliest and then at least 2000 frames
// apart. The counts are running totals, so two lines have to be subtracted to see an interval.
static void code_census(void)
{
    const uint32_t frame = tindrel_frame;
    if (frame < CODES_GAP || (s_codes_any && frame - s_codes_frame < CODES_GAP)) return;
    s_codes_any = true;
    s_codes_frame = frame;
    const MobyPrimCapture cap = moby_native_prim_capture();
    char codes[CODES_LIST + 32], undecoded[UNDECODED_LIST + 32];
    code_list(codes, sizeof codes, cap.seen, CODES_LIST);
    code_list(undecoded, sizeof undecoded, cap.undecoded, UNDECODED_LIST);
    fprintf(stderr, "[moby-codes vbl=%u] cumulative F798 codes:%s | UNDECODED(dropped):%s\n", frame, codes,
            undecoded[0] ? undecoded : " none");
}

// The verification is capped at MOBY_VERIFY_RUNS and depends on moby_native_verify_frame; the code
// census runs on every call and keeps its own pace.
void moby_native_diag_verify(CPUState *cpu, const char *pass, uint32_t begin, uint32_t end)
{
    if (moby_native_verify_frame() && s_verify_runs < MOBY_VERIFY_RUNS) {
        s_verify_runs++;
        verify_lines(cpu, pass, begin, end);
    }
    code_census();
}

// ---- Shaded colour check ----

static int32_t channel_error(uint32_t a, uint32_t b)
{
    int32_t e = 0;
    // Sum of the absolute differences of the three low bytes, from 0 to 765, with the top byte
    // ignored. 0x102030 against 0x112233 gives 3 + 2 + 1 = 6.
    for (int s = 0; s < 24; s += 8)
        e += abs((int32_t)((a >> s) & 0xFFu) - (int32_t)((b >> s) & 0xFFu));
    return e;
}

// The shaded record whose computed vertex colours best match the game's shaded colour output
// (one word per vertex at the table's shaded-list end), checked over its first 64 vertices, and
// the census of the records' rotation words.
static void shaded_pcol(CPUState *cpu, int nohl)
{
    enum { PICK_VERTICES = 8, CHECK_VERTICES = 64, OBJ_ROTATION = 68 };
    const MobyGameOps &o = moby_native_ops();
    int32_t count = 0;
    const ShadedMobyRecord *recs = moby_native_shaded_records(&count);
    // Mean error per channel over the first n vertices, hence the division by 3n: two vertices
    // with errors 6 and 0 give 1.0. The number of equal colours is added to exact when a counter
    // is passed.
    const auto error_over = [&](int32_t i, int32_t n, int32_t *exact) {
        long e = 0;
        for (int32_t k = 0; k < n; k++) {
            const uint32_t mine = moby_native_shaded_vertex_colour(cpu, i, k) & 0xFFFFFFu;
            // The same guest words are read for every record tried. They can belong to one record
            // at most, which is why the caller searches for the record that fits them best.
            const uint32_t game = cpu->read32(cpu, o.shaded_list_end + 4u * (uint32_t)k) & 0xFFFFFFu;
            if (exact) *exact += mine == game;
            e += channel_error(mine, game);
        }
        return n ? (double)e / (3.0 * n) : 0.0;
    };
    int32_t best = -1;
    double best_err = 1e30;
    int32_t y_only = 0, x_rot = 0, z_rot = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t rot = cpu->read32(cpu, recs[i].object + OBJ_ROTATION);
        y_only += rot == 0;
        x_rot += rot > 255;
        z_rot += (rot & 0xFFu) != 0;
        // Records with two vertices or fewer and those with a colour table are not candidates,
        // though their rotation word has already been counted above.
        if (recs[i].vertex_count <= 2 || recs[i].colour_table) continue;
        // Eight vertices are enough to rank the candidates; the full 64 are computed only for the
        // winner, which keeps the search cheap when there are many records.
        const double e = error_over(i, std::min<int32_t>(recs[i].vertex_count, PICK_VERTICES), nullptr);
        if (e < best_err) {
            best_err = e;
            best = i;
        }
    }
    int32_t exact = 0, n = 0, cls = 0, vcount = 0;
    uint32_t rot = 0;
    double err = 0;
    // With no candidate the line is still printed, with rec=-1 and zeros, so the census at its end
    // is not lost.
    if (best >= 0) {
        const ShadedMobyRecord &r = recs[best];
        n = std::min<int32_t>(r.vertex_count, CHECK_VERTICES);
        err = error_over(best, n, &exact);
        cls = r.klass;
        vcount = r.vertex_count;
        rot = cpu->read32(cpu, r.object + OBJ_ROTATION);
    }
    fprintf(stderr,
            "[shaded-pcol vbl=%u] rec=%d cls=0x%X vcount=%d euler{Y=%u X=%u Z=%u} R->RT exact=%d/%d meanChErr=%.2f "
            "nohl=%d | census{Yonly=%d Xrot=%d Zrot=%d of %d}\n",
            tindrel_frame, best, (uint32_t)cls, vcount, ((rot >> 16) & 0xFFu) * 2, ((rot >> 8) & 0xFFu) * 2,
            (rot & 0xFFu) * 2, exact, n, err, nohl, y_only, x_rot, z_rot, count);
}

// Compares the vertex colours of built shaded triangles with those of the decoded primitives. It
// runs at most MOBY_SHADED_CHECKS times, and each call uses up one run even if nothing matches.
void moby_native_diag_shaded(CPUState *cpu, uint32_t begin, uint32_t end)
{
    if (s_shaded_runs >= MOBY_SHADED_CHECKS) return;
    s_shaded_runs++;
    // The order matters: the guest range is decoded first, the route runs before the pass name is
    // asked for, and the name is set before the boxes, as in verify_lines. The triangles are read
    // only after all of these.
    moby_native_prim_decode(cpu, begin, end);
    if (!s_shaded_dumped) {
        s_shaded_dumped = true;
        moby_native_shaded_dump(cpu, begin, end);
    }
    moby_native_route(cpu);
    moby_native_verify_set_pass(moby_native_pass_name());
    moby_native_boxes();
    int32_t np = 0;
    moby_native_prim_tris();
    const MobyPrimTri *prims = moby_native_prim_tri_list(&np);
    const MobyTriSink &sink = *moby_native_main_sink();
    const uint8_t *kinds = moby_native_shaded_kinds();
    // All six ways to pair three corners with three.
    static const int ORDERS[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    int32_t verts[3] = {}, exact[3] = {};
    long err[3] = {};
    for (int32_t t = 0; t < sink.count; t++) {
        const MobyFeedTri &tri = sink.tris[t];
        const float cx = (tri.v[0].sx + tri.v[1].sx + tri.v[2].sx) / 3, cy = (tri.v[0].sy + tri.v[1].sy + tri.v[2].sy) / 3;
        // Triangles whose centre lies off the 512 by 240 screen are not compared.
        if (cx < 0 || cx > 512 || cy < 0 || cy > 240) continue;
        const int32_t best = matched_prim(tri, prims, np, 16, 1);
        if (best < 0) continue;
        // Kinds 0, 1 and 2 have their own columns; any higher value is counted in column 0, which
        // keeps the index inside the three-element arrays.
        const int cls = kinds[t] <= 2 ? kinds[t] : 0;
        // Corners are paired by colour, not by position: the pairing with the smallest total error
        // is used, the first one on a tie. The reported error is thus the lowest any pairing
        // gives, and colours swapped between corners do not show.
        int order = 0;
        int32_t order_err = INT32_MAX;
        for (int o = 0; o < 6; o++) {
            int32_t e = 0;
            for (int k = 0; k < 3; k++)
                e += channel_error(tri.v[k].colour, prims[best].colour[ORDERS[o][k]]);
            if (e < order_err) {
                order_err = e;
                order = o;
            }
        }
        for (int k = 0; k < 3; k++) {
            // The top byte is masked off, so two colours are exact when their three channels are
            // equal.
            const uint32_t a = tri.v[k].colour & 0xFFFFFFu, b = prims[best].colour[ORDERS[order][k]] & 0xFFFFFFu;
            verts[cls]++;
            exact[cls] += a == b;
            err[cls] += channel_error(a, b);
        }
    }
    const int32_t all = verts[0] + verts[1] + verts[2], all_exact = exact[0] + exact[1] + exact[2];
    const long all_err = err[0] + err[1] + err[2];
    const char *nohl = env_switch_text(ENV_SHADED_NOHL);
    // Mean per channel, as each vertex contributes three channel differences. A class without
    // vertices prints 0.
    auto mean = [](long e, int32_t v) { return v ? (double)e / (3.0 * v) : 0.0; };
    fprintf(stderr,
            "[shaded-color vbl=%u] verts=%d exact=%d(%.1f%%) meanChErr=%.2f | gouraud[v=%d %.0f%% e%.1f] "
            "flatBasic[v=%d %.0f%% e%.1f] flatMetal[v=%d %.0f%% e%.1f] nohl=%d\n",
            tindrel_frame, all, all_exact, moby_native_diag_pct(all_exact, all), mean(all_err, all), verts[0],
            moby_native_diag_pct(exact[0], verts[0]), mean(err[0], verts[0]), verts[1],
            moby_native_diag_pct(exact[1], verts[1]), mean(err[1], verts[1]), verts[2],
            moby_native_diag_pct(exact[2], verts[2]), mean(err[2], verts[2]), nohl && nohl[0] != '0' ? 1 : 0);
    shaded_pcol(cpu, nohl && nohl[0] != '0' ? 1 : 0);
}

// ---- Reveal census ----

void moby_native_diag_reveal_census(CPUState *cpu)
{
    // Runs once, on the first call after frame 1849 with the switch on, and looks at a single
    // moment of the object pool.
    if (!on(s_reveal_on, ENV_MOBY_REVEALDBG) || s_reveal_done || tindrel_frame <= REVEAL_FRAME) return;
    s_reveal_done = true;
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = moby_native_ops();
    const NativeCamera *cam = moby_native_camera();
    const double S = cam->stretch, F = cam->fov_factor;
    // Stays at the origin when the game's table gives no hero address, and the distance test below
    // then measures from there.
    int32_t hero[2] = {0, 0};
    if (o.hero)
        for (uint32_t i = 0; i < 2; i++) hero[i] = (int32_t)cpu->read32(cpu, o.hero + gp.hero_position + 4 * i);
    int32_t alive = 0, drawn = 0, in43 = 0, wide = 0, revealed = 0, live = 0, frozen = 0;
    // Depending on the profile, object_pool is either the address of the first object or the
    // address of a pointer to it.
    uint32_t m = gp.object_pool_option ? gp.object_pool : cpu->read32(cpu, gp.object_pool);
    // The walk ends at the state byte 255, at an address without its top bit, or after 4096
    // entries, so a pool without an end mark cannot keep it running.
    for (uint32_t n = 0; n < REVEAL_POOL_MAX && kseg0(m); n++, m += gp.object_size) {
        const uint8_t state = (uint8_t)cpu->read8(cpu, m + gp.object_state);
        if (state == 255) break;
        // A state with the top bit set marks an entry that is passed over, but the walk goes on.
        // 255 has that bit too, so the end test must come first.
        if (state & 0x80u) continue;
        alive++;
        const bool was_drawn = (cpu->read8(cpu, m + gp.object_byte_b) & 0xFFu) != 0;
        drawn += was_drawn;
        int64_t p[3], c[3];
        for (uint32_t i = 0; i < 3; i++) {
            p[i] = (int32_t)cpu->read32(cpu, m + gp.object_position + 4 * i);
            c[i] = (int64_t)cam->eff_pos[i];
        }
        // Offset between object and camera in the order of the camera matrix: y and z as camera
        // minus object, x as object minus camera, each divided by four. The 64-bit values keep the
        // products below from overflowing.
        const int64_t d[3] = {(c[1] - p[1]) >> 2, (c[2] - p[2]) >> 2, (p[0] - c[0]) >> 2};
        const int32_t *r0 = cam->matrix, *r2 = cam->matrix + 6;
        // t is the distance along the third matrix row and a the absolute distance along the
        // first. The matrix is fixed point with 4096 for 1.0, hence the division.
        const double t = (double)(r2[0] * d[0] + r2[1] * d[1] + r2[2] * d[2]) / 4096.0;
        const double a = fabs((double)(r0[0] * d[0] + r0[1] * d[1] + r0[2] * d[2]) / 4096.0);
        const uint32_t radius = cpu->read8(cpu, m + o.obj_range) & 0xFFu;
        // Drops objects 128 or more units behind the camera and those beyond 256 times their range
        // byte. A range of 10 reaches to just under 2560, and a range of 0 allows only objects
        // between -128 and 0.
        if (t + 128 <= 0 || t >= 256.0 * radius) continue;
        const double w = (a - 102) * 4;
        // The narrow cone. At t = 1000 the right side is 3231, so a must be below 102 + 807.75 =
        // 909.75.
        const bool cone43 = w < 3 * (t + 77);
        // The same cone with its slope scaled by S / F. For a ratio of 4/3 the limit at t = 1000
        // grows from 909.75 to 1179, so an object at a = 1000 is inside this cone only. A zero F
        // would divide by zero and counts as outside.
        const bool cone_wide = F != 0 && w < 3 * (t + 77) * S / F;
        in43 += cone43;
        wide += cone_wide;
        // What remains lies in the wide cone but not in the narrow one, the objects that only the
        // wider view brings in.
        if (!cone_wide || cone43) continue;
        revealed++;
        const uint32_t range = cpu->read8(cpu, m + o.obj_wake) & 0xFFu;
        const int64_t reach = (int64_t)range * 1024;
        // The hero must be within range times 1024 in x and in y separately, a square and not a
        // circle; height is ignored. A range byte of 5 reaches 5120 units each way.
        const bool hero_near = range != 0 && llabs(hero[0] - p[0]) <= reach && llabs(hero[1] - p[1]) <= reach;
        // Counted as frozen when the object's drawn byte was set, its range byte has the top bit
        // set, or the hero is near; the rest count as live. The two always add up to revealed.
        if (was_drawn || (range & 0x80u) || hero_near) frozen++;
        else live++;
    }
    fprintf(stderr,
            "[moby-reveal] frame=%u F=%.3f alive=%d drawn(.s m_WasDrawn)=%d  myCull{4:3=%d wide=%d}  REVEALED=%d "
            "(live=%d frozen=%d)\n",
            tindrel_frame, S, alive, drawn, in43, wide, revealed, live, frozen);
}

// ---- Class trace ----

int moby_native_diag_traced(uint32_t cls)
{
    // The number is read on the first call and kept, so asking for every object costs one
    // comparison. The default -2 keeps the trace off.
    if (s_trace_cls == -1) {
        s_trace_cls = env_switch_int(ENV_MOBY_POSTRACE_CLS, -2);
    }
    // 0xFFFF stands for every class; any other value of zero or more has to equal the class
    // exactly.
    return s_trace_cls >= 0 && (s_trace_cls == 0xFFFF || s_trace_cls == (int64_t)cls);
}

// Prints the five animation bytes without a null check, so t.anim must point to at least five of
// them.
void moby_native_diag_anim(const MobyTraceState &t)
{
    const uint8_t *a = t.anim;
    fprintf(stderr,
            "[moby-anim vbl=%u] m=%08x cls=%03x prevkf=%d balpha=%.3f curr(frm=%u nfrm=%u prog=%u anim=%u nid=%u) "
            "fa=%08x fb=%08x fap=%08x fbp=%08x w0=%04x w0p=%04x hdr=%08x hdrp=%08x rot=%06x\n",
            tindrel_frame, t.moby, t.cls, t.mode, t.weight, a[0], a[1], a[2], a[3], a[4], t.keyframe_a, t.keyframe_b,
            t.source_a, t.source_b, t.blend & 0xFFFFu, t.source_blend & 0xFFFFu, t.header, t.source_header,
            t.rotation & 0xFFFFFFu);
}

void moby_native_diag_world_screen(CPUState *cpu, const MobyTraceState &t, const MobyProjVertex *v, int32_t count)
{
    const GameProfile &gp = game_profile();
    int32_t w[3];
    for (uint32_t i = 0; i < 3; i++) w[i] = (int32_t)cpu->read32(cpu, t.moby + gp.object_position + 4 * i);
    double d[3];
    // Fills d with the offset for this object, printed beside the raw guest position so the two
    // can be told apart.
    moby_native_interp_offset(t.moby, d);
    fprintf(stderr, "[moby-world vbl=%u] m=%08x rot=%08X kf=(%08x,%08x,%02x) wpos=(%d,%d,%d) dmob=(%.2f,%.2f,%.2f)\n",
            tindrel_frame, t.moby, t.rotation, t.keyframe_a, t.keyframe_b, t.anim[4], w[0], w[1], w[2], d[0], d[1],
            d[2]);
    double sx = 0, sy = 0, sz = 0;
    for (int32_t i = 0; i < count; i++) {
        sx += v[i].sx;
        sy += v[i].sy;
        sz += v[i].depth;
    }
    // With no vertices the sums are zero and dividing by 1 prints zeros.
    const double n = count > 0 ? count : 1;
    const NativeCamera *cam = moby_native_camera();
    // Starts as the guest position and is handed to the lookup, whose result is printed as the
    // second number of fpos. The position as it stands after the lookup is what mob shows.
    double pos[3] = {(double)w[0], (double)w[1], (double)w[2]};
    const int lerped = canon_lookup_position(moby_native_object_key(t.moby), pos);
    // May be null, in which case the three TRf values print as zero.
    const double *tr = t.translation;
    fprintf(stderr,
            "[moby-screen vbl=%u] leg=%s now=%.3f m=%08x cls=%03x n=%d c=(%.2f,%.2f) vz=%.1f fpos=%d/%d "
            "cam=(%.1f,%.1f,%.1f) mob=(%.1f,%.1f,%.1f) TRf=(%.2f,%.2f,%.2f)\n",
            tindrel_frame, moby_native_present_ns() ? "inter" : "CANON", (double)interp_now_ns() / 1e6, t.moby, t.cls,
            count, sx / n, sy / n, sz / n, cam->interpolated ? 1 : 0, lerped, cam->eff_pos[0], cam->eff_pos[1],
            cam->eff_pos[2], pos[0], pos[1], pos[2], tr ? tr[0] : 0.0, tr ? tr[1] : 0.0, tr ? tr[2] : 0.0);
}

// ---- In-between lines ----

static OcclSnapshot occl_now(void)
{
    OcclSnapshot o = {};
    const MobyInterCounters ic = moby_native_inter_counters();
    o.culled = ic.culled;
    o.seen = ic.seen;
    o.cache = moby_native_occl_counters();
    native_occl_counters(o.query);
    o.wrong = moby_native_occl_wrong_count();
    return o;
}

static void occl_census(uint32_t frame)
{
    if (!on(s_occl_on, ENV_MOBY_OCCL_DBG)) return;
    const int64_t now = native_now_us();
    // The first call only takes the baseline and prints nothing.
    if (!s_occl_started) {
        s_occl_started = true;
        s_occl_us = now;
        s_occl_last = occl_now();
        return;
    }
    // At most one line per second of real time. Shorter gaps leave the baseline alone, so their
    // counts go into the next line.
    if (now - s_occl_us < 1000000) return;
    s_occl_us = now;
    const OcclSnapshot n = occl_now(), &l = s_occl_last;
    const long culled = n.culled - l.culled, seen = n.seen - l.seen;
    // The subtraction is done in 32 bits before widening, so a counter that wrapped still gives
    // the right growth: from 0xFFFFFFFE to 3 is 5.
    auto q = [&](int i) { return (long)(n.query[i] - l.query[i]); };
    fprintf(stderr,
            "[moby-occl vbl=%u] culled %ld / %ld records (%.0f%%) | pre: ui=%ld nocache=%ld stalecache=%ld "
            "refreshed=%ld | query: nogrid=%ld susp=%ld stale=%ld near=%ld edge=%ld vis=%ld cull=%ld offscr=%ld "
            "moved=%ld\n",
            frame, culled, seen, moby_native_diag_pct((double)culled, (double)seen), (long)(n.cache.hud - l.cache.hud),
            (long)(n.cache.no_record - l.cache.no_record), (long)(n.cache.unusable - l.cache.unusable),
            (long)(n.cache.reprojected - l.cache.reprojected), q(NATIVE_OCCL_NO_GRID), q(NATIVE_OCCL_HELD),
            q(NATIVE_OCCL_STALE), q(NATIVE_OCCL_NEAR), q(NATIVE_OCCL_EDGE), q(NATIVE_OCCL_VISIBLE),
            q(NATIVE_OCCL_HIDDEN), q(NATIVE_OCCL_OFFSCREEN), q(NATIVE_OCCL_CAMERA_GATE));
    if (on(s_occl_verify_on, ENV_MOBY_OCCL_VERIFY)) {
        const long would = (long)(n.cache.verify_checks - l.cache.verify_checks), wrong = (long)(n.wrong - l.wrong);
        fprintf(stderr, "[moby-occl-verify vbl=%u] would_cull=%ld wrong=%ld (%.3f%%)\n", frame, would, wrong,
                moby_native_diag_pct((double)wrong, (double)would));
    }
    // l refers to s_occl_last, so the new snapshot may only be stored after both lines are
    // printed; stored earlier, every difference would be zero.
    s_occl_last = n;
}

// Called for an in-between draw. The walks array holds the regular, special, simulated and shaded
// counts in that order, and a negative entry is printed as 0.
void moby_native_diag_inter(int reg, int special, int shd, int32_t records, const int32_t walks[4])
{
    // Both switches are asked for on every call, but either one is enough for the line below.
    const bool feed = on(s_feed_on, ENV_REEXTRACT_FEEDDBG), census = on(s_census_on, ENV_LOAD_CENSUS);
    const uint32_t frame = tindrel_frame;
    // One line per simulation frame: several in-between draws of the same frame print only the
    // first. The flag is needed because frame 0 would otherwise look already printed.
    if ((feed || census) && (!s_inter_any || s_inter_frame != frame)) {
        s_inter_any = true;
        s_inter_frame = frame;
        fprintf(stderr,
                "[reextract-moby vbl=%u] fresh reg=%d spec=%d shd=%d | recs_in=%d reg_walk=%d spec_walk=%d sim_walk=%d "
                "shd_walk=%d\n",
                frame, reg, special, shd, records, walks[0] < 0 ? 0 : walks[0], walks[1] < 0 ? 0 : walks[1],
                walks[2] < 0 ? 0 : walks[2], walks[3] < 0 ? 0 : walks[3]);
    }
    occl_census(frame);
    const MobyInterCounters ic = moby_native_inter_counters();
    // Printed only when crossfaded or snapped has changed since the last line. A change in the
    // held count alone prints nothing and shows up with the next line; the numbers are totals, not
    // differences.
    if (on(s_animsw_on, ENV_MOBY_ANIMSW_DBG) && (ic.crossfaded != s_animsw_last[0] || ic.snapped != s_animsw_last[1])) {
        s_animsw_last[0] = ic.crossfaded;
        s_animsw_last[1] = ic.snapped;
        fprintf(stderr,
                "[moby-animsw vbl=%u] clip-switch crossfaded=%ld snapped(count-mismatch)=%ld held(facing-reversal)=%ld\n",
                frame, ic.crossfaded, ic.snapped, ic.held_switch);
    }
    if (feed) {
        const MobyInterCounters &c = ic;
        // The growth since the previous such line. Unlike the first line above, this one is
        // printed at every call while the feed switch is on.
        fprintf(stderr, "[moby-occl-leg vbl=%u epoch=%u leg=%s] culled=%ld seen=%ld\n", frame, canon_capture_epoch(),
                "inter", c.culled - s_leg_culled, c.seen - s_leg_seen);
        s_leg_culled = c.culled;
        s_leg_seen = c.seen;
    }
}

void moby_native_diag_interp_miss(CPUState *cpu, uint32_t moby, int tracked)
{
    if (!on(s_miss_on, ENV_MOBY_INTERP_MISS)) return;
    const int64_t now = native_now_us();
    // A new window opens at the first line or once a second has passed since the last one opened,
    // and its count starts again from zero.
    if (s_miss_lines == 0 || now - s_miss_window_us >= 1000000) {
        s_miss_window_us = now;
        s_miss_lines = 0;
    }
    // At most 16 lines a window; the rest are dropped without a note, so 16 lines in a second may
    // stand for many more misses.
    if (s_miss_lines >= 16) return;
    s_miss_lines++;
    const GameProfile &gp = game_profile();
    int32_t p[3];
    for (uint32_t i = 0; i < 3; i++) p[i] = (int32_t)cpu->read32(cpu, moby + gp.object_position + 4 * i);
    fprintf(stderr, "[moby-interp-%s vbl=%u] moby=%08x cls=%04x pos=(%d,%d,%d)\n", tracked ? "noprev" : "MISS",
            tindrel_frame, moby, cpu->read16(cpu, moby + gp.object_class) & 0xFFFFu, p[0], p[1], p[2]);
}

// previous and now are printed as given, and value is the fraction between them as the caller
// worked it out.
void moby_native_diag_gpf(uint32_t moby, int32_t previous, int32_t now, double value)
{
    if (on(s_gpf_on, ENV_MOBY_GPF_DBG))
        fprintf(stderr, "[gpf] vbl=%u m=%08x prev=%d now=%d frac=%.3f\n", tindrel_frame, moby, previous, now, value);
}

void moby_native_diag_hold_probe(uint32_t moby, double depth_now, double depth_capture, double dx, double dy,
                                 int32_t count)
{
    // vzs is the depth now over the depth at capture: 900 against 1000 prints 0.90000. A zero
    // capture depth prints 0 in place of the quotient.
    if (on(s_probe_on, ENV_HOLD_PROBE))
        fprintf(stderr, "[hold-probe vbl=%u] m=%08x trz_now=%.3f trz_cap=%.3f vzs=%.5f dx=%.3f dy=%.3f n=%d\n",
                tindrel_frame, moby, depth_now, depth_capture, depth_capture != 0 ? depth_now / depth_capture : 0.0,
                dx, dy, count);
}

// Puts back every cached switch, counter and once-only flag of these diagnostics, so each test
// starts as a fresh process would. A new static has to be added here as well, or its state leaks
// from one test to the next.
void moby_native_diag_reset_for_test(void)
{
    s_animsw_on = s_miss_on = s_gpf_on = s_probe_on = -1;
    s_occl_on = s_occl_verify_on = -1;
    s_trace_cls = -1;
    s_occl_started = false;
    s_occl_us = 0;
    s_occl_last = {};
    s_animsw_last[0] = s_animsw_last[1] = 0;
    s_miss_window_us = 0;
    s_miss_lines = 0;
    s_build_on = s_reveal_on = s_feed_on = s_census_on = -1;
    s_tier = {};
    s_tier_calls = 0;
    // With the flag cleared, the next tier call takes new starting totals; the zeros stored above
    // would otherwise be subtracted from counters that have been running for some time.
    s_tier_started = false;
    s_build_runs = 0;
    // This one returns to the first check frame, not to zero, or a test would see a build check
    // earlier than the game does.
    s_build_next = BUILD_FIRST_FRAME;
    s_verify_runs = 0;
    s_shaded_runs = 0;
    s_shaded_dumped = false;
    s_dumped = false;
    s_codes_any = false;
    s_codes_frame = 0;
    s_reveal_done = false;
    s_inter_any = false;
    s_inter_frame = 0;
    s_leg_seen = s_leg_culled = 0;
}
