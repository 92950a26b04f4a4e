// core/native/paths/terrain/terrain_tunables.cpp: the shared terrain settings, the high-detail face test
// and the portal-rim classification.
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Read once, on the first use of any of them; concurrent first readers compute the same values.
struct Tunables {
    // Stored with release after the values below and loaded with acquire, so a thread that sees 1
    // also sees the finished values.
    std::atomic<int> loaded;
    std::atomic<double> margin, eps, near_value, reach, angle_cos, hq_scale;
};
static Tunables s_t;

// Returns 0 and leaves *out untouched when the switch is unset or empty. Text that does not start
// with a number still returns 1, with strtod's 0.
static int number(EnvSwitch s, double *out, int fresh)
{
    const char *t = fresh ? env_switch_text_fresh(s) : env_switch_text(s);
    if (!t || !*t) return 0;
    *out = strtod(t, nullptr);
    return 1;
}

// The fallback stands in only for a missing setting; a negative one becomes 0, not the fallback.
static double non_negative(EnvSwitch s, double fallback)
{
    double v;
    if (!number(s, &v, 0)) return fallback;
    return v < 0 ? 0 : v;
}

// Turns the angle setting in degrees into a cosine once, because classify_one compares cosines of
// normals. The default is cos 30, and 60 degrees gives 0.5. Below 0 the limit is 1.0, the
// strictest; above 90 it is the double nearest cos 90, which is practically 0.
static double angle_cos(void)
{
    double deg;
    if (!number(ENV_PORTAL_RIM_ANGLE, &deg, 0)) return 0.8660254037844387;
    if (deg < 0) return 1.0;
    if (deg > 90) return 6.123233995736766e-17;
    return std::cos(deg * M_PI / 180.0);
}

static const Tunables &tunables(void)
{
    if (!s_t.loaded.load(std::memory_order_acquire)) {
        s_t.margin.store(non_negative(ENV_PORTAL_PLANE_MARGIN, 128.0));
        s_t.eps.store(non_negative(ENV_PORTAL_RIM_EPS, 384.0));
        s_t.near_value.store(non_negative(ENV_PORTAL_RIM_NEAR, 128.0));
        s_t.reach.store(non_negative(ENV_PORTAL_RIM_REACH, 128.0));
        s_t.angle_cos.store(angle_cos());
        double scale;
        // Kept unclamped, unlike the others: a negative value is the signal for
        // terrain_native_hq_scale to read the switch again.
        s_t.hq_scale.store(number(ENV_TERRAIN_HQSCALE, &scale, 0) ? scale : 4.0);
        s_t.loaded.store(1, std::memory_order_release);
    }
    return s_t;
}

float terrain_native_plane_margin(void)
{
    return (float)tunables().margin.load();
}

double terrain_native_rim_eps(void)
{
    return tunables().eps.load();
}

double terrain_native_rim_near(void)
{
    return tunables().near_value.load();
}

double terrain_native_rim_reach(void)
{
    return tunables().reach.load();
}

double terrain_native_rim_angle_cos(void)
{
    return tunables().angle_cos.load();
}

// A kept value of 0 or more is final until the tests' reset. A negative one makes each call read
// the switch afresh, so the scale can change during a run.
double terrain_native_hq_scale(void)
{
    const double kept = tunables().hq_scale.load();
    if (kept >= 0) return kept;
    double now;
    return number(ENV_TERRAIN_HQSCALE, &now, 1) ? now : 4.0;
}

// Scales the four depths, then decides from their sum and the smallest. With scale 4, depths 100,
// 200, 300, 300 become 400, 800, 1200, 1200: the sum 3600 is held against face_depth_limit and the
// smallest, 400, against face_near_limit.
int terrain_native_hq_face(double a, double b, double c, double d, uint32_t flags)
{
    const GameProfile &gp = game_profile();
    const double scale = terrain_native_hq_scale();
    const double in[4] = {a, b, c, d};
    double sum = 0, smallest = 0;
    for (int k = 0; k < 4; k++) {
        double s = in[k] * scale;
        // Written as a negated test so that a NaN counts as 0 too.
        if (!(s > 0)) s = 0;
        sum += s;
        if (k == 0 || s < smallest) smallest = s;
    }
    // A scale of 0 ends here for finite depths, which turns high detail off.
    if (sum <= 0) return 0;
    if (gp.face_flag_skip && (flags & gp.face_flag_skip)) return 0;
    if (sum >= (double)gp.face_depth_limit) return 0;
    // Nearness wins over the flag: face_flag_near refuses only faces whose smallest depth has
    // reached the near limit.
    if (smallest < (double)gp.face_near_limit) return 1;
    return !(gp.face_flag_near && (flags & gp.face_flag_near));
}

// ---- Rim frames ----

struct RimState {
    // The projection the frames were built for; classify_one undoes it with x = z * (sx - cx) / h,
    // and likewise for y.
    double h, cx, cy;
    int32_t count;
    // Copies, sharing their index with frames, so classification does not depend on the caller's
    // array staying alive.
    PortalPlane planes[TERRAIN_RIM_PORTALS];
    TerrainRimFrame frames[TERRAIN_RIM_PORTALS];
};
static RimState s_rim;

static double dot(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Takes outline point 0 as origin, the first edge as u and n x u as v, then measures each point
// along both axes. For n = (0,0,1) and points (0,0,5), (2,0,5), (2,3,5) the outline is (0,0),
// (2,0), (2,3). A first edge without length in the plane returns 0 after origin has been written.
int terrain_native_rim_frame(const PortalPlane *p, const double n[3], double origin[3], double u[3],
                             double v[3], double outline[PORTAL_PLANE_POINTS][2])
{
    if (p->point_count < 2 || p->point_count > PORTAL_PLANE_POINTS) return 0;
    origin[0] = p->cx[0];
    origin[1] = p->cy[0];
    origin[2] = p->cz[0];
    double w[3] = {p->cx[1] - origin[0], p->cy[1] - origin[1], p->cz[1] - origin[2]};
    // Removes the part of the edge along n; otherwise a point slightly off the plane would tilt u
    // and the axes would not be perpendicular.
    const double along = dot(w, n);
    for (int k = 0; k < 3; k++)
        w[k] -= along * n[k];
    const double len = std::sqrt(dot(w, w));
    if (len < 1e-9) return 0;
    for (int k = 0; k < 3; k++)
        u[k] = w[k] / len;
    cross(n, u, v);
    for (int32_t i = 0; i < p->point_count; i++) {
        const double d[3] = {p->cx[i] - origin[0], p->cy[i] - origin[1], p->cz[i] - origin[2]};
        outline[i][0] = dot(u, d);
        outline[i][1] = dot(v, d);
    }
    return 1;
}

void terrain_native_rim_prepare(const PortalPlane *planes, int32_t count, double h, double centre_x,
                                double centre_y)
{
    s_rim.h = h;
    s_rim.cx = centre_x;
    s_rim.cy = centre_y;
    s_rim.count = count < 0 ? 0 : count > TERRAIN_RIM_PORTALS ? TERRAIN_RIM_PORTALS : count;
    for (int32_t i = 0; i < s_rim.count; i++) {
        const PortalPlane &p = s_rim.planes[i] = planes[i];
        TerrainRimFrame &f = s_rim.frames[i];
        // Cleared before the checks, so a skipped portal cannot keep the frame of an earlier call.
        // Skipped portals keep their index.
        f.valid = 0;
        if (h < 1 || p.point_count <= 2) continue;
        // Putting sx = centre_x + h * X / z, and the same for sy, into 1/z = a sx + b sy + c and
        // multiplying by z gives 1 = a h X + b h Y + (a centre_x + b centre_y + c) z. Those three
        // factors are the plane's normal in camera space.
        const double nn[3] = {p.a * h, p.b * h, p.a * centre_x + p.b * centre_y + p.c};
        const double len = std::sqrt(dot(nn, nn));
        if (len < 1e-12) continue;
        for (int k = 0; k < 3; k++)
            f.n[k] = nn[k] / len;
        if (p.point_count > PORTAL_PLANE_POINTS ||
            !terrain_native_rim_frame(&p, f.n, f.origin, f.u, f.v, f.outline))
            continue;
        f.umin = f.umax = f.outline[0][0];
        f.vmin = f.vmax = f.outline[0][1];
        for (int32_t j = 1; j < p.point_count; j++) {
            f.umin = std::fmin(f.umin, f.outline[j][0]);
            f.umax = std::fmax(f.umax, f.outline[j][0]);
            f.vmin = std::fmin(f.vmin, f.outline[j][1]);
            f.vmax = std::fmax(f.vmax, f.outline[j][1]);
        }
        f.valid = 1;
    }
}

// Counts the edges crossed by a ray towards +x; j starts at the last point to close the outline.
int terrain_native_point_in_polygon(const double (*pts)[2], int32_t count, double x, double y)
{
    if (count <= 0) return 0;
    int inside = 0;
    for (int32_t i = 0, j = count - 1; i < count; j = i++) {
        const double xi = pts[i][0], yi = pts[i][1], xj = pts[j][0], yj = pts[j][1];
        // The one-sided comparison counts a vertex shared by two edges once and passes over
        // horizontal edges, so yi - yj below is not zero.
        if ((yi > y) != (yj > y)) {
            const double cross_x = xj + (y - yj) * (xi - xj) / (yi - yj);
            if (cross_x > x) inside = !inside;
        }
    }
    return inside;
}

// Distance from (x, y) to the segment a-b (a segment shorter than 1e-9 is its start point).
static double segment_distance(double x, double y, const double a[2], const double b[2])
{
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0;
    if (std::sqrt(len2) >= 1e-9) {
        t = ((x - a[0]) * dx + (y - a[1]) * dy) / len2;
        // A foot point outside the segment moves to the nearer end.
        t = t < 0 ? 0 : t > 1 ? 1 : t;
    }
    const double ex = a[0] + t * dx - x, ey = a[1] + t * dy - y;
    return std::sqrt(ex * ex + ey * ey);
}

// Judges one triangle against one portal, the cheap refusals first. 0xFFFFFFFF means the portal
// does not consider it; otherwise the failed tests are collected as bits.
static uint32_t classify_one(const TerrainTri *tri, const PortalPlane &p, const TerrainRimFrame &f)
{
    double P[3][3], qmax = 0, qmin = 0;
    for (int j = 0; j < 3; j++) {
        const double sx = tri->x[j], sy = tri->y[j];
        const double s = p.a * sx + p.b * sy + p.c;
        // s is the portal plane's 1/z at this corner; at 0 or below the plane is not in front of
        // the viewer there, so the portal drops the whole triangle.
        if (s <= 1e-9) return 0xFFFFFFFFu;
        // Brings the depth to the units of the portal's points: 64 becomes 1024. With h 320, a
        // corner 160 right of the centre then has x 512.
        const double z = tri->z[j] * 16.0;
        P[j][0] = z * (sx - s_rim.cx) / s_rim.h;
        P[j][1] = z * (sy - s_rim.cy) / s_rim.h;
        P[j][2] = z;
        // Distance of the corner from the plane: the depth gap along the view ray, times the ray's
        // component along the normal. With n = (0,0,1) it is simply |z - 1/s|.
        const double q = std::fabs(
            (z - 1.0 / s) *
            (f.n[0] * (sx - s_rim.cx) + f.n[1] * (sy - s_rim.cy) + f.n[2] * s_rim.h) / s_rim.h);
        if (j == 0 || q > qmax) qmax = q;
        if (j == 0 || q < qmin) qmin = q;
    }
    if (qmin > 400) return 0xFFFFFFFFu;
    double pu[3], pv[3];
    for (int j = 0; j < 3; j++) {
        const double d[3] = {P[j][0] - f.origin[0], P[j][1] - f.origin[1], P[j][2] - f.origin[2]};
        pu[j] = dot(f.u, d);
        pv[j] = dot(f.v, d);
    }
    const double tumin = std::fmin(pu[0], std::fmin(pu[1], pu[2]));
    const double tumax = std::fmax(pu[0], std::fmax(pu[1], pu[2]));
    const double tvmin = std::fmin(pv[0], std::fmin(pv[1], pv[2]));
    const double tvmax = std::fmax(pv[0], std::fmax(pv[1], pv[2]));
    // Drops a triangle whose box lies more than 600 beyond the outline's bounds, whatever the
    // reach setting is.
    if (tumax < f.umin - 600 || tumin > f.umax + 600 || tvmax < f.vmin - 600 ||
        tvmin > f.vmax + 600)
        return 0xFFFFFFFFu;

    const int32_t np = p.point_count;
    uint32_t verdict = 1;
    const double mu = (pu[0] + pu[1] + pu[2]) / 3, mv = (pv[0] + pv[1] + pv[2]) / 3;
    // Tries the centroid, then the corners, then each corner's distance to the outline's edges,
    // stopping at the first hit. A reach of 0 leaves out the edge distances.
    int touches = terrain_native_point_in_polygon(f.outline, np, mu, mv);
    for (int j = 0; j < 3 && !touches; j++)
        touches = terrain_native_point_in_polygon(f.outline, np, pu[j], pv[j]);
    const double reach = terrain_native_rim_reach();
    for (int j = 0; j < 3 && !touches && reach > 0; j++)
        for (int32_t e = 0; e < np && !touches; e++)
            touches =
                segment_distance(pu[j], pv[j], f.outline[e], f.outline[(e + 1) % np]) <= reach;
    if (touches) verdict = 0;

    // Both the farthest and the nearest corner must be close to the plane. With the defaults 384
    // and 128, distances 100, 200, 380 pass, while 150, 200, 300 set the bit.
    if (qmax > terrain_native_rim_eps() || qmin > terrain_native_rim_near()) verdict |= 2;
    const double e1[3] = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
    const double e2[3] = {P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
    double t[3];
    cross(e1, e2, t);
    const double tl = std::sqrt(dot(t, t));
    // The absolute value makes the winding irrelevant. A triangle without area has no normal and
    // gets the bit.
    if (tl < 1e-9 || std::fabs(dot(t, f.n)) / tl < terrain_native_rim_angle_cos()) verdict |= 4;
    return verdict;
}

// 0 ends the search, as nothing can be smaller. Verdicts 6 and 1 from two portals give 1, and "not
// considered" loses to any real verdict because it is the largest value.
uint32_t terrain_native_rim_classify(const TerrainTri *tri)
{
    if (s_rim.count == 0 || s_rim.h < 1) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    for (int32_t i = 0; i < s_rim.count; i++) {
        if (!s_rim.frames[i].valid) continue;
        const uint32_t v = classify_one(tri, s_rim.planes[i], s_rim.frames[i]);
        if (v == 0) return 0;
        if (v < best) best = v;
    }
    return best;
}

// Points into static storage that the next terrain_native_rim_prepare overwrites.
const TerrainRimFrame *terrain_native_rim_frame_of(int32_t i)
{
    if (i < 0 || i >= s_rim.count || !s_rim.frames[i].valid) return nullptr;
    return &s_rim.frames[i];
}

void terrain_native_tunables_reset_for_tests(void)
{
    s_t.loaded.store(0, std::memory_order_release);
}
