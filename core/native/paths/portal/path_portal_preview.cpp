// core/native/paths/portal/path_portal_preview.cpp: the portal previews' pure helpers: the depth map,
// the colour lerp, the rectangle clip, the preview matrix, the outline offset, the aperture
// margin, the OT push and the sky-depth override.
#include "core/host/base/env_switches.h"
#include "core/native/paths/portal/path_portal.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdlib>

namespace {

// Text that does not start with a number falls back like an absent or empty switch; what follows a
// number is ignored, so "12abc" gives 12.
double switch_number(EnvSwitch s, double fallback)
{
    const char *t = env_switch_text(s);
    if (!t || !*t) return fallback;
    char *end = nullptr;
    const double v = strtod(t, &end);
    return end == t ? fallback : v;
}

// A full turn is 4096 units: 1024 gives a quarter turn, pi / 2.
double angle_radians(int32_t a)
{
    return 2.0 * M_PI * a / 4096.0;
}

void mul3(const double a[9], const double b[9], double c[9])
{
    // The product is collected in t first because c may be the same array as a, as in the preview
    // matrix's mul3(m, ry, m); writing straight into c would spoil factors still to be read.
    double t[9];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++)
            t[3 * r + k] = a[3 * r] * b[k] + a[3 * r + 1] * b[3 + k] + a[3 * r + 2] * b[6 + k];
    for (int i = 0; i < 9; i++)
        c[i] = t[i];
}

} // namespace

// The result is d / (d + 4096): 4096 gives 0.5, and larger depths approach 1. Below 1 the value
// for d = 1 is held, so zero and negative depths cannot reach the division.
float portal_native_zmap(double d)
{
    if (d < 1.0) return 1.0f / 4097.0f;
    const float f = (float)d;
    return f / (f + 4096.0f);
}

uint32_t portal_native_rgb_lerp(uint32_t colour, uint32_t target, double fraction)
{
    // The top byte is dropped here as well, so both returns yield a plain 24-bit colour.
    if (fraction <= 0.0) return colour & 0xFFFFFFu;
    const double x = std::fmin(fraction, 1.0);
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const int c = (int)((colour >> s) & 0xFFu), t = (int)((target >> s) & 0xFFu);
        const int v = c + (int)((t - c) * x + 0.5);
        out |= (uint32_t)(v & 0xFF) << s;
    }
    return out;
}

// Clips a polygon against one bound and returns the new vertex count; a rectangle takes four
// calls, each fed the last one's output. The out array must be separate from in, since in[0] is
// read again for the closing edge, and needs room for the added crossings. An empty polygon gives
// 0.
int portal_native_clip_axis(const PortalClipVertex *in, int n, PortalClipVertex *out, int axis,
                            float bound, int keep_greater)
{
    auto coord = [axis](const PortalClipVertex &v) { return axis == 0 ? v.x : v.y; };
    auto inside = [&](const PortalClipVertex &v) {
        // A vertex exactly on the bound counts as inside for both directions, so an edge that only
        // touches it is not cut away.
        return keep_greater ? coord(v) >= bound : coord(v) <= bound;
    };
    int m = 0;
    for (int i = 0; i < n; i++) {
        const PortalClipVertex &a = in[i], &b = in[(i + 1) % n];
        const bool ia = inside(a), ib = inside(b);
        if (ia) out[m++] = a;
        if (ia != ib) {
            const float ca = coord(a), cb = coord(b);
            // f is the crossing's share of the way from a to b: from 0 to 10 with the bound at 4
            // it is 0.4, and the colour is blended by the same share as the position.
            const float f = cb == ca ? 0.0f : (bound - ca) / (cb - ca);
            out[m++] = {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.r + (b.r - a.r) * f,
                        a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
        }
    }
    return m;
}

// Multiplies scale, x, y and z rotation in that order in doubles and rounds only the final
// entries, where 4096 stands for 1.0.
void portal_native_preview_matrix(CPUState *cpu, int32_t out[9])
{
    const uint32_t w0 = cpu->read32(cpu, PORTAL_CAMERA_ANGLES);
    const uint32_t w1 = cpu->read32(cpu, PORTAL_CAMERA_ANGLES + 4u);
    const int32_t pitch = (int32_t)cpu->read32(cpu, PORTAL_PITCH);
    const int32_t yaw = (int32_t)cpu->read32(cpu, PORTAL_YAW);
    // Each angle is a signed halfword, so the int16_t casts must come before the pitch and yaw are
    // applied. The high half of the first word feeds rx, its low half rz, and the low half of the
    // second word ry.
    const double t1 = angle_radians((int16_t)(w0 >> 16) - pitch);
    const double t2 = angle_radians((int16_t)(w1 & 0xFFFFu) + yaw);
    const double t3 = angle_radians((int16_t)(w0 & 0xFFFFu));
    // Being leftmost, the scale shrinks just the middle row of the finished rotation: with all
    // angles zero the diagonal comes out as 4096, 2560, 4096.
    const double s[9] = {1, 0, 0, 0, 0.625, 0, 0, 0, 1};
    const double rx[9] = {1, 0, 0, 0, std::cos(t1), -std::sin(t1), 0, std::sin(t1), std::cos(t1)};
    const double ry[9] = {std::cos(t2), 0, std::sin(t2), 0, 1, 0, -std::sin(t2), 0, std::cos(t2)};
    const double rz[9] = {std::cos(t3), std::sin(t3), 0, -std::sin(t3), std::cos(t3), 0, 0, 0, 1};
    double m[9];
    mul3(s, rx, m);
    mul3(m, ry, m);
    mul3(m, rz, m);
    for (int i = 0; i < 9; i++)
        out[i] = (int32_t)std::round(m[i] * 4096.0);
}

// Moves each point by dist[j] along the normalised sum of its two edge normals, inwards when
// positive and outwards when negative. For the square (0,0) to (10,10) and a distance of -2, the
// corner (10,10) would move by 1.41 on both axes; the downward part is dropped, giving (11.41,
// 10).
void portal_native_offset_outline(const PortalScreenPoint *pts, int n, const double *dist,
                                  float *out_x, float *out_y)
{
    if (n <= 0) return;
    double cx = 0, cy = 0;
    for (int i = 0; i < n; i++) {
        cx += pts[i].sx;
        cy += pts[i].sy;
    }
    cx /= n;
    cy /= n;
    for (int j = 0; j < n; j++) {
        const PortalScreenPoint &v = pts[j];
        // The two edges that meet at v; adding n before the modulo keeps the index from going
        // negative at j = 0.
        const PortalScreenPoint *ends[2][2] = {{&pts[(j + n - 1) % n], &v}, {&v, &pts[(j + 1) % n]}};
        double nx = 0, ny = 0;
        for (auto &e : ends) {
            const double dx = (double)e[1]->sx - e[0]->sx, dy = (double)e[1]->sy - e[0]->sy;
            const double len = std::sqrt(dx * dx + dy * dy);
            // Two coinciding points have no edge direction, so the other edge alone decides.
            if (len <= 1e-6) continue;
            double ex = -dy / len, ey = dx / len;
            // The normal is turned to face the centroid, so the outline may run either way round.
            if (ex * (cx - v.sx) + ey * (cy - v.sy) < 0) {
                ex = -ex;
                ey = -ey;
            }
            nx += ex;
            ny += ey;
        }
        const double len = std::sqrt(nx * nx + ny * ny);
        if (len > 1e-6) {
            nx /= len;
            ny /= len;
        } else {
            // With no usable edge, or two normals that cancel, the point stays where it is.
            nx = ny = 0;
        }
        double mx = dist[j] * nx, my = dist[j] * ny;
        // Screen y grows downwards: an outward move may rise but never sink.
        if (dist[j] < 0 && my > 0) my = 0;
        out_x[j] = (float)(v.sx + mx);
        out_y[j] = (float)(v.sy + my);
    }
}

double portal_native_aperture_margin(CPUState *cpu, uint32_t portal)
{
    const double s = switch_number(ENV_PORTAL_APERTURE_MARGIN, 40.0);
    // A portal of 0 skips the level read and gets the switch's value, 40 by default.
    if (s > 0 && portal >= 0x80010000u && portal + 31u <= 0x801FFFFFu) {
        const int32_t level = (int32_t)cpu->read32(cpu, portal + 28u);
        if (level == 14 || (level >= 62 && level <= 64)) return 0.0;
    }
    return s;
}

double portal_native_ot_push(double ot_live)
{
    const char *t = env_switch_text_fresh(ENV_PORTAL_SKY_OTPUSH);
    // Text that strtol reads as 0 turns the push off, and that includes text without digits.
    if (t && *t && strtol(t, nullptr, 10) == 0) return 0.0;
    return ot_live >= 40960.0 ? 8192.0 : 0.0;
}

// Only the first letter of the mode counts: 'o' takes the nearer of the given depth and the mapped
// ot_live, while 'r' replaces the depth. With 'r', matched 4072, no push and the default 24 map
// 4096 to 0.5. Anything else leaves the depth alone.
float portal_native_sky_depth(float depth, double ot_live, double matched, double ot_push)
{
    const char *mode = env_switch_text(ENV_PORTAL_SKY_DEPTH);
    if (!mode) return depth;
    if (mode[0] == 'o' && ot_live > 0) return std::fmin(depth, portal_native_zmap(ot_live));
    if (mode[0] == 'r' && matched > 0)
        return std::fmin(1.0f, portal_native_zmap(matched + ot_push +
                                                  switch_number(ENV_PORTAL_SKY_EPS, 24.0)));
    return depth;
}

void portal_native_install_matrix(CPUState *cpu, const int32_t m[9])
{
    auto pair = [](int32_t lo, int32_t hi) {
        // Both halves are masked, so a negative low entry cannot spill into the high one: (-1, 2)
        // packs to 0x0002FFFF.
        return ((uint32_t)lo & 0xFFFFu) | ((uint32_t)hi & 0xFFFFu) << 16;
    };
    // Overwrites control words 0 to 4 and keeps no copy; a caller that needs the old matrix must
    // save it first, as the replay does.
    cpu->cop2_ctrl[0] = pair(m[0], m[1]);
    cpu->cop2_ctrl[1] = pair(m[2], m[3]);
    cpu->cop2_ctrl[2] = pair(m[4], m[5]);
    cpu->cop2_ctrl[3] = pair(m[6], m[7]);
    cpu->cop2_ctrl[4] = (uint32_t)m[8] & 0xFFFFu;
}
