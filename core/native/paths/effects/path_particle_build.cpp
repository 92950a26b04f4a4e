// core/native/paths/effects/path_particle_build.cpp: the particle path's builders and feeders: loose
// particles (dots, streaks, sprites), glows, sparkles and the star effect rebuilt from the
// game's effect records, interpolated between ticks from the tracked records.
#include "core/host/base/env_switches.h"
#include "core/host/base/game_addresses.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_objects.h"
#include "core/native/native_scene.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/effects/path_particle.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 131071/65536, the largest ratio the projection uses in place of h / depth once h is at least
// twice the depth. It also keeps a depth of zero from ever being divided by.
constexpr double GTE_MAX_RATIO = 1.9999847412109375;

// Scratch results shared by the builders and feeders. A builder zeroes its own count first and
// then appends, so entries past a count are leftovers from earlier builds. list_base, present_ns
// and the debug fields outlive a build.
struct Build {
    uint32_t list_base;
    int64_t present_ns;
    ParticleQuad quads[PARTICLE_MAX_QUADS];
    int quad_count;
    ParticleStreak streaks[PARTICLE_MAX_STREAKS];
    int streak_count;
    GlowTri glows[PARTICLE_MAX_GLOW_TRIS];
    int glow_count;
    SparkleStar stars[PARTICLE_MAX_SPARKLE_STARS];
    int star_count;
    SparkleLine lines[PARTICLE_MAX_SPARKLE_LINES];
    int line_count;
    StarTri star[PARTICLE_MAX_STAR_TRIS];
    int star_tri_count;
    uint32_t streak_frame;
    int streak_lines;
    int phase_line; // the build printed its TINDREL_PART_PHASE_DBG line
    struct GlowSeen {
        int seen;
        uint32_t count, size, colour;
        int32_t off[3];
    } glow_seen[16];
};
// Static and therefore zero at start: a zero list_base yields no particle records and a zero
// present_ns turns interpolation off until the setters run.
Build s_b;

// The star colours of index 1-6: centre, even rim, odd rim.
const uint32_t STAR_COLOURS[6][3] = {
    {0x80A0E0u, 0x001040u, 0x000010u}, {0xA0E0A0u, 0x004000u, 0x001000u},
    {0xE080A0u, 0x400020u, 0x100008u}, {0x80D0D0u, 0x003030u, 0x001010u},
    {0xC080E0u, 0x200040u, 0x100020u}, {0x808080u, 0, 0},
};

uint32_t rd32(CPUState *cpu, uint32_t addr)
{
    return cpu->read32(cpu, addr);
}

double clampd(double v, double lo, double hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Byte 0 is the lowest byte; n must stay within 0 to 3 to keep the shift below 32.
uint32_t byte_of(uint32_t w, int n)
{
    return (w >> (8 * n)) & 0xFFu;
}

// The game's sine table, 256 entries a turn, read at each entry's aligned word.
int32_t table_sin(CPUState *cpu, uint32_t angle)
{
    // Entries are 16-bit but memory is read by words. With a word-aligned table, angle 65 gives
    // offset 130: the word at 128 is read, and the set bit 1 picks its upper half.
    const uint32_t at = kelto_sine_table_address + 2u * (angle & 255u);
    const uint32_t w = rd32(cpu, at & ~3u);
    return (int16_t)((at & 2u) ? (w >> 16) : (w & 0xFFFFu));
}
int32_t table_cos(CPUState *cpu, uint32_t angle)
{
    // A quarter turn is 64 of 256 steps; table_sin masks the sum, so angle 200 reads entry 8.
    return table_sin(cpu, (angle & 255u) + 64u);
}

// Shortest way round the 256-step circle, so that interpolation doesn't spin backwards through a
// wrap: 250 to 4 gives +10 and 4 to 250 gives -10. An exact half turn comes out as -128.
int8_t signed_step(uint32_t from, uint32_t to)
{
    return (int8_t)(uint8_t)((to - from) & 0xFFu);
}

} // namespace

// The particle projection: quarter-unit position against the camera's effective position.
void particle_project_quarter(const NativeCamera *cam, double x, double y, double z,
                              ProjectedVertex *out)
{
    // The axes are reordered to y, z, x, with y and z taken as camera minus point and x as point
    // minus camera. The resulting depth is in quarter units too, which is why callers multiply it
    // by 4 before storing it.
    path_project_transform(cam->matrix, nullptr, cam->eff_pos[1] / 4 - y, cam->eff_pos[2] / 4 - z,
                           x - cam->eff_pos[0] / 4, cam->ofx, cam->ofy, cam, 0, out);
}

namespace {

// Same axis order as the quarter-unit projection, but for positions already in full units, as the
// glows and the star effect have.
void project_full(const NativeCamera &cam, double x, double y, double z, ProjectedVertex *out)
{
    path_project_transform(cam.matrix, nullptr, cam.eff_pos[1] - y, cam.eff_pos[2] - z,
                           x - cam.eff_pos[0], cam.ofx, cam.ofy, &cam, 0, out);
}

// Packs the rounded point as y in the upper half and x in the lower 16 bits, so one comparison
// tests the row: (10, 2) becomes 131082. A negative y makes the result negative, while a negative
// x wraps within its own half and doesn't borrow from y.
double packed_of(double sx, double sy)
{
    const int64_t rx = llround(sx), ry = llround(sy);
    return (double)(ry * 65536 + (rx & 0xFFFF));
}

// The scaled corner projection of the rotated and camera-space sprites.
void scaled_corners(ParticleQuad *q, const double off[4][2], double X, double Y, double scale,
                    const NativeCamera &cam)
{
    // Camera-space corners are held to the signed 16-bit range before scaling. Vertical offsets
    // are shortened to 5/8 first, so a square sprite comes out wider than tall in these screen
    // units.
    for (int k = 0; k < 4; k++) {
        q->x[k] = (float)(clampd(X + off[k][0], -32768, 32767) * scale + cam.ofx);
        q->y[k] = (float)(clampd(Y + 0.625 * off[k][1], -32768, 32767) * scale + cam.ofy);
    }
}

// Corners 0 and 3, and 1 and 2, are negatives of each other, which centres the quad and fits the
// split in particle_add_quad_tris. With s equal to c the corners are upper left, upper right,
// lower left and lower right; with s at 0 they form a diamond. That is why upright sprites pass an
// extra 32 steps, an eighth of a turn.
void rotated_offsets(double s, double c, double size, double off[4][2])
{
    const double A = s * size / 1024.0, B = c * size / 1024.0;
    const double o[4][2] = {{-A, -B}, {B, -A}, {-B, A}, {A, B}};
    memcpy(off, o, sizeof o);
}

// Angle and size of a sprite: the current bytes, or with a pair the interpolated ones.
void sprite_turn(CPUState *cpu, const ParticlePair *pair, uint32_t w8, uint32_t add, double *s,
                 double *c, double *size, double *angle)
{
    // The pair leaves out the record's first word, so index 1 here is the word at offset 8, the
    // same one as w8. Its byte 2 is the size and byte 3 the angle.
    if (pair) {
        const uint32_t p8 = pair->prev[1], c8 = pair->cur[1];
        const double sz = byte_of(p8, 2) + ((double)byte_of(c8, 2) - byte_of(p8, 2)) * pair->alpha;
        *size = clampd(sz, 0, 255);
        // The angle follows the signed step and may leave 0 to 255, while the size is blended
        // linearly and clamped. The clamp matters because alpha can be negative: from 10 to 40 at
        // -0.35 gives -0.5, which becomes 0.
        const double a =
            byte_of(p8, 3) + pair->alpha * signed_step(byte_of(p8, 3), byte_of(c8, 3)) + add;
        *angle = a;
        // The blended angle has a fraction, which the 256-entry table lookup of the other branch
        // can't take.
        path_guest_sincos(cpu, a, s, c);
    } else {
        *size = byte_of(w8, 2);
        *angle = byte_of(w8, 3) + add;
        *s = table_sin(cpu, byte_of(w8, 3) + add);
        *c = table_cos(cpu, byte_of(w8, 3) + add);
    }
}

// Selector 1 and 4 tails: interpolated when the tail moved at most 300 units between ticks.
void lerp_tail(const ParticlePair *pair, bool is_signed, double tail[3])
{
    // Without a pair the tail already filled in from the current record stays as it is.
    if (!pair) return;
    auto tail_of = [&](const uint32_t w[3], double out[3]) {
        if (is_signed) {
            out[0] = (int16_t)(w[1] >> 16);
            out[1] = (int16_t)(w[2] & 0xFFFFu);
            out[2] = (int16_t)(w[2] >> 16);
        } else {
            // Selector 1 stores world positions as unsigned halves and selector 4 signed ones.
            // Reading with the wrong signedness would shift values from 32768 up by 65536.
            out[0] = w[1] >> 16;
            out[1] = w[2] & 0xFFFFu;
            out[2] = w[2] >> 16;
        }
    };
    double p[3], c[3];
    tail_of(pair->prev, p);
    tail_of(pair->cur, c);
    const double d2 = (c[0] - p[0]) * (c[0] - p[0]) + (c[1] - p[1]) * (c[1] - p[1]) +
                      (c[2] - p[2]) * (c[2] - p[2]);
    // 90000 is 300 squared. A longer jump leaves the caller's current tail in place instead of
    // sweeping the streak across the gap.
    if (d2 > 90000.0) return;
    for (int i = 0; i < 3; i++) tail[i] = p[i] + (c[i] - p[i]) * pair->alpha;
}

// Needed because the record loop in particle_native_quads limits the quad count alone; streaks
// have to check their own array.
bool streak_room(void)
{
    return s_b.streak_count < PARTICLE_MAX_STREAKS;
}

// One TINDREL_PART_PHASE_DBG line a build, for its first interpolated sprite.
bool phase_line_due(const ParticlePair *pair)
{
    // A true result also uses up the build's one line, so call this just before printing and not
    // as a plain query.
    if (!pair || s_b.phase_line || !env_switch_on(ENV_PART_PHASE_DBG)) return false;
    s_b.phase_line = 1;
    return true;
}

// Turns one 32-byte record into at most one quad or streak. Byte 1 of the first word selects the
// shape and byte 0 the material class. Rejected records return before a count changes, and the
// caller has already made sure there is room for one more quad.
void particle_record(CPUState *cpu, uint32_t rec, uint32_t index, const NativeCamera &cam,
                     const NativeCamera &console)
{
    const uint32_t w0 = rd32(cpu, rec), w4 = rd32(cpu, rec + 4), w8 = rd32(cpu, rec + 8),
                   w12 = rd32(cpu, rec + 12), w16 = rd32(cpu, rec + 16);
    const uint32_t cls = byte_of(w0, 0), sel = byte_of(w0, 1);
    ParticlePair pair_v;
    // The pair affects sizes, angles and streak tails. The anchor position comes from the current
    // record in each branch, so it isn't blended here.
    const ParticlePair *pair =
        s_b.present_ns != 0 && particle_interp_pair(rec, &pair_v) ? &pair_v : nullptr;
    ProjectedVertex pv;
    // Unsigned quarter-unit coordinates. Selectors 4 and 5 read the same bits again as signed
    // values.
    const double x = w4 & 0xFFFFu, y = w4 >> 16, z = w8 & 0xFFFFu;
    if (sel == 0) {
        particle_project_quarter(&cam, x, y, z, &pv);
        const int64_t zi = (int64_t)pv.z;
        // Depth must be 1 to 8191 in quarter units, and depth / 32 must exceed the record's byte
        // by more than 2. At depth 320 the quotient is 10, so a byte of 7 passes and 8 is dropped.
        if (pv.z < 0 || pv.z > 65535 || zi == 0 || zi > 8191 ||
            particle_screen_reject(pv.sx, pv.sy, cam.left_bound, cam.right_bound) ||
            (zi >> 5) - (int64_t)byte_of(w8, 2) <= 2)
            return;
        ParticleQuad &q = s_b.quads[s_b.quad_count++];
        memset(&q, 0, sizeof q);
        const float sx = (float)pv.sx, sy = (float)pv.sy;
        // A dot is a fixed rectangle, 2 wide and 1 high on screen, at any distance. The corner
        // order is the one particle_add_quad_tris expects.
        const float qx[4] = {sx, sx + 2, sx, sx + 2}, qy[4] = {sy, sy, sy + 1, sy + 1};
        memcpy(q.x, qx, sizeof qx);
        memcpy(q.y, qy, sizeof qy);
        // Back to full units, so that dots sort against sprites whose depth is kept at that scale.
        q.cz = (float)(4 * pv.z);
        q.rgb = w12 & 0xFFFFFFu;
        q.blend = (int32_t)((w12 >> 25) & 1u);
        return;
    }
    if (sel == 1 || sel == 4) {
        if (!streak_room()) return;
        const uint32_t w20 = rd32(cpu, rec + 20);
        double head[3], tail[3];
        // Head and tail are packed as six consecutive halves starting at offset 4, so the tail's x
        // shares a word with the head's z.
        if (sel == 1) {
            head[0] = x;
            head[1] = y;
            head[2] = z;
            tail[0] = w8 >> 16;
            tail[1] = w12 & 0xFFFFu;
            tail[2] = w12 >> 16;
        } else {
            head[0] = (int16_t)(w4 & 0xFFFFu);
            head[1] = (int16_t)(w4 >> 16);
            head[2] = (int16_t)(w8 & 0xFFFFu);
            tail[0] = (int16_t)(w8 >> 16);
            tail[1] = (int16_t)(w12 & 0xFFFFu);
            tail[2] = (int16_t)(w12 >> 16);
        }
        // Runs before projection, so the tail is blended in space and not on screen. The head
        // stays at its current position.
        lerp_tail(pair, sel == 4, tail);
        ProjectedVertex pt;
        if (sel == 1) {
            particle_project_quarter(&cam, head[0], head[1], head[2], &pv);
            particle_project_quarter(&cam, tail[0], tail[1], tail[2], &pt);
            const int64_t zi = (int64_t)pv.z;
            // The head alone decides whether the streak is kept; the tail may lie off screen or at
            // another depth. Here the near limit comes from the top byte of the word at offset 20.
            if (pv.z < 0 || pv.z > 65535 || zi == 0 || zi > 8191 ||
                particle_screen_reject(pv.sx, pv.sy, cam.left_bound, cam.right_bound) ||
                (zi >> 5) - (int64_t)byte_of(w20, 3) <= 2)
                return;
        } else {
            // Selector 4 coordinates are passed on without subtracting the camera position, and
            // with the console copy of the camera.
            path_project_clamped(head[0], head[1], head[2], console.ofx, console.ofy, &console, 0,
                                 &pv);
            path_project_clamped(tail[0], tail[1], tail[2], console.ofx, console.ofy, &console, 0,
                                 &pt);
            const int64_t zi = (int64_t)pv.z;
            // A narrower depth range, 65 to 2047, and no per-record limit, unlike selector 1.
            if (pv.z < 0 || pv.z > 65535 || zi < 65 || zi > 2047 ||
                particle_screen_reject(pv.sx, pv.sy, cam.left_bound, cam.right_bound))
                return;
        }
        // Selector 1 depth is in quarter units and is multiplied by 4; selector 4 depth is stored
        // unscaled. The colours are taken from separate words, so the band can fade from head to
        // tail.
        ParticleStreak &s = s_b.streaks[s_b.streak_count++];
        s = {(float)pv.sx,          (float)pv.sy,
             (float)pt.sx,          (float)pt.sy,
             w16 & 0xFFFFFFu,       w20 & 0xFFFFFFu,
             (float)(sel == 1 ? 4 * pv.z : pv.z), (int32_t)((w16 >> 25) & 1u),
             (int32_t)sel};
        particle_streak_debug(sel == 1 ? "line1" : "line4", rec, s.hx, s.hy, s.tx, s.ty);
        return;
    }
    ParticleQuad q;
    memset(&q, 0, sizeof q);
    q.selector = (int32_t)sel;
    // Per-record near limit, compared with full-unit depth / 128 in each sprite branch. Selectors
    // 2 and 3 shift their quarter-unit depth by 5 instead, which is the same scale: 640 >> 5 and
    // 2560 >> 7 are both 20.
    const uint32_t bias = byte_of(w16, 1);
    if (sel == 2 || sel == 3) {
        particle_project_quarter(&cam, x, y, z, &pv);
        const int64_t zi = (int64_t)pv.z;
        if (particle_screen_reject(pv.sx, pv.sy, cam.left_bound, cam.right_bound) || pv.z < 0 ||
            pv.z > 65535 || zi < 128 || zi > 8191 || (zi >> 5) < (int64_t)bias)
            return;
        if (sel == 2) {
            double s, c, size, angle;
            sprite_turn(cpu, pair, w8, 32, &s, &c, &size, &angle);
            if (phase_line_due(pair))
                fprintf(stderr, "[part-phase f=%u] slot=%d sel=2 lerp ang=%.2f sz=%.2f (raw %d/%d)\n",
                        tindrel_frame, (int)index, angle, size, (int)byte_of(w8, 3),
                        (int)byte_of(w8, 2));
            double off[4][2];
            rotated_offsets(s, c, size, off);
            // Depth and centre are both multiplied by 4, so the offsets from rotated_offsets are
            // added in full units. The clamped copy is for the division; the unclamped depth is
            // what gets stored.
            const double D = 4 * pv.z, Dc = clampd(D, 0, 65535);
            // The cap is decided by h while the division uses eff_h, so a changed eff_h doesn't
            // alter which sprites are capped. The capped ratio is scaled by fov_factor instead.
            // The call also updates the census counters.
            const double scale = particle_depth_saturated(Dc, cam.h, cam.eff_h)
                                     ? GTE_MAX_RATIO * cam.fov_factor
                                     : cam.eff_h / Dc;
            scaled_corners(&q, off, 4 * pv.x, 4 * pv.y, scale, cam);
            q.cz = (float)D;
        } else {
            // The factor stops at 1, so this sprite is never drawn larger than its size bytes.
            // With eff_h 320 and depth 640 it is 0.5, and a width of 40 becomes 20.
            const double P = pv.z <= 0 ? 0 : clampd(cam.eff_h / pv.z, 0, 1);
            double wb = byte_of(w8, 2), hb = byte_of(w8, 3);
            // For selector 3 byte 3 is a height and not an angle, so it is blended linearly,
            // without the wrap that sprite_turn applies.
            if (pair) {
                const uint32_t p8 = pair->prev[1], c8 = pair->cur[1];
                wb = clampd(byte_of(p8, 2) + ((double)byte_of(c8, 2) - byte_of(p8, 2)) * pair->alpha,
                            0, 255);
                hb = clampd(byte_of(p8, 3) + ((double)byte_of(c8, 3) - byte_of(p8, 3)) * pair->alpha,
                            0, 255);
            }
            if (phase_line_due(pair))
                fprintf(stderr, "[part-phase f=%u] slot=%d sel=3 lerp sz=%.2f al=%.2f (raw %d/%d)\n",
                        tindrel_frame, (int)index, wb, hb, (int)byte_of(w8, 2), (int)byte_of(w8, 3));
            const double w = wb * P, h = hb * P;
            const double sx = pv.sx, sy = pv.sy;
            // Width and height are already in screen units, so the corners are placed around the
            // projected centre and need no projection of their own.
            const double qx[4] = {sx - w / 2, sx + w / 2, sx - w / 2, sx + w / 2};
            const double qy[4] = {sy - h / 2, sy - h / 2, sy + h / 2, sy + h / 2};
            for (int k = 0; k < 4; k++) {
                q.x[k] = (float)qx[k];
                q.y[k] = (float)qy[k];
            }
            q.cz = (float)(4 * pv.z);
        }
    } else if (sel == 5) {
        // Selector 5 holds signed coordinates that are used without the camera matrix or position;
        // they are only scaled by 4 to match the other depths.
        const double Z = 4.0 * (int16_t)(w8 & 0xFFFFu);
        if (Z < 1 || (((int64_t)(Z < 65535 ? Z : 65535)) >> 7) < (int64_t)bias) return;
        double s, c, size, angle;
        sprite_turn(cpu, pair, w8, 32, &s, &c, &size, &angle);
        double off[4][2];
        rotated_offsets(s, c, size, off);
        // Shifting the whole word by 14 instead of 16 multiplies the signed upper half by 4. The
        // top two bits of x land in the low bits, so a y of 10 gives 40 to 43.
        const double X = 4.0 * (int16_t)(w4 & 0xFFFFu), Y = (double)((int32_t)w4 >> 14);
        // This branch uses h and the plain cap throughout, with no eff_h or fov_factor, so these
        // sprites don't follow the effective field of view.
        const bool sat = Z <= 0 || cam.h >= 2 * Z;
        const double scale = sat ? GTE_MAX_RATIO : cam.h / (Z < 65535 ? Z : 65535);
        scaled_corners(&q, off, X, Y, scale, cam);
        q.cz = (float)Z;
    } else {
        // The remaining selectors are flat sprites lying in the world: each corner is projected
        // separately, which gives them perspective. No eighth of a turn is added to the angle.
        double s, c, size, angle;
        sprite_turn(cpu, pair, w8, 0, &s, &c, &size, &angle);
        if (phase_line_due(pair))
            fprintf(stderr, "[part-phase f=%u] slot=%d sel=%d lerp ang=%.2f sz=%.2f (raw %d/%d)\n",
                    tindrel_frame, (int)index, (int)sel, angle, size, (int)byte_of(w8, 3),
                    (int)byte_of(w8, 2));
        // The divisor is four times that of rotated_offsets because these offsets are added to
        // quarter-unit coordinates.
        const double S = s * size / 4096.0, C = c * size / 4096.0;
        const double r0 = cam.eff_pos[1] / 4 - y, r1 = cam.eff_pos[2] / 4 - z,
                     r2 = x - cam.eff_pos[0] / 4;
        // Corners differ in the first and third transform inputs, derived from y and x, while r1
        // is shared. The quad therefore lies in a plane of constant z.
        const double v[4][2] = {{r0 - S, r2 + C}, {r0 + C, r2 + S}, {r0 - C, r2 - S}, {r0 + S, r2 - C}};
        double sum = 0;
        int below = 0, above = 0, left = 0, right = 0;
        for (int k = 0; k < 4; k++) {
            path_project_transform(cam.matrix, nullptr, v[k][0], r1, v[k][1], cam.ofx, cam.ofy, &cam,
                                   0, &pv);
            q.x[k] = (float)pv.sx;
            q.y[k] = (float)pv.sy;
            // Adding four quarter-unit depths gives the average depth in full units. The limits
            // 512 and 32768 below therefore match the 128 to 8191 range of selectors 2 and 3.
            sum += clampd(pv.z, 0, 65535);
            const double packed = packed_of(pv.sx, pv.sy);
            below += packed <= 0x10000;
            above += packed > 0xFFFFFF;
            left += pv.sx <= (int32_t)cam.left_bound;
            right += pv.sx >= (int32_t)cam.right_bound;
        }
        if (sum < 512 || sum >= 32768 || (((int64_t)sum) >> 7) < (int64_t)bias) return;
        // Dropped only if the four corners are beyond the same edge; a sprite that crosses an edge
        // is kept.
        if (below == 4 || above == 4 || left == 4 || right == 4) return;
        q.cz = (float)sum;
    }
    // Done last, so the texture tables are read for surviving sprites only.
    particle_native_material(cpu, rec, cls, &q);
    s_b.quads[s_b.quad_count++] = q;
}

} // namespace

// Widens a line into a quad one unit across, with corners 0 and 1 at the head and 2 and 3 at the
// tail. The offset is half the unit normal: from (0,0) to (10,0) the corners are (0,-0.5),
// (0,0.5), (10,-0.5) and (10,0.5).
void particle_band(const float h[2], const float t[2], float out[4][2])
{
    const double dx = t[0] - h[0], dy = t[1] - h[1], len = std::sqrt(dx * dx + dy * dy);
    double a = 0, c = 0.5;
    // Below this length the default sideways offset is kept, which avoids dividing by zero when
    // head and tail coincide.
    if (len > 0.001) {
        a = dx / len * 0.5;
        c = -dy / len * 0.5;
    }
    const double o[4][2] = {{h[0] - c, h[1] - a}, {h[0] + c, h[1] + a}, {t[0] - c, t[1] - a},
                            {t[0] + c, t[1] + a}};
    for (int k = 0; k < 4; k++) {
        out[k][0] = (float)o[k][0];
        out[k][1] = (float)o[k][1];
    }
}

namespace {


} // namespace

// Splits the quad along the edge from corner 1 to corner 2. The caller sets blend and texture
// fields beforehand; only the vertices are overwritten, and t ends up holding the second triangle.
void particle_add_quad_tris(SceneTri *t, const SceneVertex v[4])
{
    t->v[0] = v[0];
    t->v[1] = v[1];
    t->v[2] = v[2];
    native_scene_add_tri(t, SCENE_CAT_WORLD, 0);
    t->v[0] = v[1];
    t->v[1] = v[3];
    t->v[2] = v[2];
    native_scene_add_tri(t, SCENE_CAT_WORLD, 0);
}

namespace {


// Relies on particle_band putting the head corners first: those two take the head colour and the
// others the tail colour, so the band shades along its length. The alpha byte is forced to 255.
void feed_band(const float h[2], const float t[2], uint32_t head_rgb, uint32_t tail_rgb, float z,
               int32_t blend)
{
    float c[4][2];
    particle_band(h, t, c);
    SceneVertex v[4];
    for (int k = 0; k < 4; k++)
        v[k] = {c[k][0], c[k][1], z, 0, 0, (k < 2 ? head_rgb : tail_rgb) | 0xFF000000u, 0};
    SceneTri tri;
    memset(&tri, 0, sizeof tri);
    tri.blend = blend;
    particle_add_quad_tris(&tri, v);
}

// Returns -1, meaning no dump, for an unset, empty or negative switch. Text without digits parses
// as 0 and so selects the first frames.
int matdbg_frame(void)
{
    const char *t = env_switch_text(ENV_PARTICLE_MATDBG);
    if (!t || !*t) return -1;
    char *end = nullptr;
    const long n = strtol(t, &end, 10);
    return n < 0 ? -1 : (int)n;
}

// Copies one byte into the three channels, 0x40 becoming 0x404040. Larger values than 255 would
// spill into the next channel.
uint32_t star_grey(uint32_t g)
{
    return g | g << 8 | g << 16;
}

} // namespace

// Maps depth onto 0 to 1 while keeping its order: 4096 gives 0.5 and larger depths approach 1.
// Depths below 1, negatives included, take the value of depth 1, so the result stays positive.
float particle_depth_value(double d)
{
    return d < 1.0 ? 1.0f / 4097.0f : (float)(d / (d + 4096.0));
}

uint32_t particle_list_base(void)
{
    return s_b.list_base;
}

// The base is a guest address, kept until the next call. Zero makes the quad builder stop after
// clearing its counts.
void particle_set_list_base(uint32_t base)
{
    s_b.list_base = base;
}

// Must come from the same clock as the tick times in the interpolation records, since alpha is
// their difference. Zero means draw the current tick without blending.
void particle_set_present_time(int64_t ns)
{
    s_b.present_ns = ns;
}

// The packed limits accept rows 1 to 255, except that column 0 of row 1 packs to 0x10000 and is
// rejected. The side bounds are cut to whole numbers and are themselves outside.
bool particle_screen_reject(double sx, double sy, float left_bound, float right_bound)
{
    const double packed = packed_of(sx, sy);
    if (packed < 0x10001 || packed > 0xFFFFFF) return true;
    return !((int32_t)left_bound < sx && sx < (int32_t)right_bound);
}

// Returns the h result alone; the eff_h comparison only feeds a second census counter. Calling it
// again for the same sprite would count that sprite twice.
bool particle_depth_saturated(double depth, double h, double eff_h)
{
    const bool sat = depth <= 0 || h >= 2 * depth;
    if (sat) fov_census_count(fov_census.part_cap);
    if (depth <= 0 || eff_h >= 2 * depth) fov_census_count(fov_census.part_cap_eff);
    return sat;
}

// Finds the two latest ticks of a record and checks that they show the same particle. On false,
// out is untouched and the caller draws the current bytes.
bool particle_interp_pair(uint32_t rec, ParticlePair *out)
{
    const InterpRecord *r = interp_obj_find(rec);
    if (!r || !r->pair_valid || r->length < 16) return false;
    uint32_t p[4], c[4];
    memcpy(p, r->previous, 16);
    memcpy(c, r->current, 16);
    // Class and selector must match, and byte 2 of the first word must not have fallen; otherwise
    // the slot is treated as holding a different particle.
    if ((p[0] & 0xFFFFu) != (c[0] & 0xFFFFu) || byte_of(c[0], 2) < byte_of(p[0], 2)) return false;
    const double dx = (int16_t)(c[1] & 0xFFFFu) - (int16_t)(p[1] & 0xFFFFu),
                 dy = (int16_t)(c[1] >> 16) - (int16_t)(p[1] >> 16),
                 dz = (int16_t)(c[2] & 0xFFFFu) - (int16_t)(p[2] & 0xFFFFu);
    // The same 300-unit limit as for tails, applied to the record's position.
    if (dx * dx + dy * dy + dz * dz > 90000.0) return false;
    // The span is capped at the nominal tick period. If two ticks were 50 ms apart with a period
    // of 33 ms, blending still completes after 33 ms.
    int64_t span = r->current_time_ns - r->previous_time_ns;
    const int64_t period = canon_tick_period_ns();
    if (period < span) span = period;
    if (span <= 0) return false;
    // Word 0 is left out, so index i of the pair is the record word at offset 4 * (i + 1).
    for (int i = 0; i < 3; i++) {
        out->prev[i] = p[i + 1];
        out->cur[i] = c[i + 1];
    }
    // Alpha 0 shows the previous tick and 1 the current one, so drawing runs up to one span
    // behind: 10 ms after the current tick with a 40 ms span gives 0.25. A present time before the
    // current tick extrapolates backwards, down to -0.35.
    out->alpha = clampd((double)(s_b.present_ns - r->current_time_ns) / (double)span, -0.35, 1.0);
    return true;
}

// Reports only lines of at least 300 screen units, and no more than five a frame across particles,
// glows and sparkles together. The count restarts when the frame number changes.
void particle_streak_debug(const char *name, uint32_t slot, double x0, double y0, double x1,
                           double y1)
{
    if (!env_switch_on(ENV_STREAK_DBG)) return;
    const double dx = x1 - x0, dy = y1 - y0;
    if (dx * dx + dy * dy < 90000.0) return;
    if (s_b.streak_frame != tindrel_frame) {
        s_b.streak_frame = tindrel_frame;
        s_b.streak_lines = 0;
    }
    if (s_b.streak_lines >= 5) return;
    s_b.streak_lines++;
    fprintf(stderr, "[streak f=%u] %s slot=0x%X (%.0f,%.0f)->(%.0f,%.0f)\n", tindrel_frame, name,
            slot, x0, y0, x1, y1);
}

// Fills colour, texture and blend from the record and its class table, leaving corners and depth
// alone.
void particle_native_material(CPUState *cpu, uint32_t rec, uint32_t cls, ParticleQuad *q)
{
    const uint32_t c = rd32(cpu, rec + 12);
    const uint32_t semi = (c >> 25) & 1u;
    q->rgb = c & 0xFFFFFFu;
    const uint32_t t = rd32(cpu, kelto_particle_classes_address + 4u * cls);
    // A class without a table is drawn as plain colour. There is no texture page to supply a blend
    // mode, so a set bit 25 gives mode 1.
    if (!t) {
        for (int k = 0; k < 4; k++) q->u[k] = q->v[k] = 0;
        q->tpage_x = q->tpage_y = q->clut_x = q->clut_y = q->bpp = 0;
        q->textured = 0;
        q->blend = semi ? 1 : 0;
        return;
    }
    const uint32_t e = byte_of(rd32(cpu, rec + 16), 0);
    // Entries are 8 bytes long and start 4 bytes into the table, so entry 2 is read at offsets 20
    // and 24. The low bytes of the two words are the left, top, right and bottom texture edges.
    const uint32_t w1 = rd32(cpu, t + 8u * e + 4), w2 = rd32(cpu, t + 8u * e + 8);
    const int32_t l = (int32_t)byte_of(w1, 0), tp = (int32_t)byte_of(w1, 1),
                  r = (int32_t)byte_of(w2, 0), b = (int32_t)byte_of(w2, 1);
    // Same corner order as the screen positions: left and right of the top edge, then of the
    // bottom edge.
    const int32_t us[4] = {l, r, l, r}, vs[4] = {tp, tp, b, b};
    memcpy(q->u, us, sizeof us);
    memcpy(q->v, vs, sizeof vs);
    TexPageInfo ti;
    path_tpage_decode(w2 >> 16, w1 >> 16, 0, &ti);
    q->tpage_x = ti.tpage_x;
    q->tpage_y = ti.tpage_y;
    q->clut_x = ti.clut_x;
    q->clut_y = ti.clut_y;
    q->bpp = ti.bpp;
    q->textured = 1;
    // Bits 5 and 6 of the texture page half choose the blend mode, but only when the record's own
    // bit 25 is set.
    q->blend = semi ? path_tpage_bpp(((w2 >> 16) >> 5) & 3u, 1) : 0;
}

// Rebuilds quads and streaks from the record list. The counts are cleared before the list check,
// so a missing list leaves empty results and not those of the last build.
void particle_native_quads(CPUState *cpu)
{
    s_b.quad_count = 0;
    s_b.streak_count = 0;
    s_b.phase_line = 0;
    NativeCamera cam, console;
    path_camera_snapshot(cpu, &cam);
    path_camera_copy(&cam, &console);
    if (!s_b.list_base) return;
    // One record adds at most one quad, so testing the quad count here is enough to keep those
    // appends in bounds.
    for (uint32_t i = 0; i < PARTICLE_MAX_RECORDS && s_b.quad_count < PARTICLE_MAX_QUADS; i++) {
        const uint32_t rec = s_b.list_base + 32u * i;
        const uint32_t sel = byte_of(rd32(cpu, rec), 1);
        // The end marker 0xFF also has bit 7 set, so it has to be tested before the skip;
        // otherwise the walk would run on past the end of the list.
        if (sel == 0xFF) break;
        if (sel & 0x80u) continue;
        particle_record(cpu, rec, i, cam, console);
    }
}

// Builds and submits in one call. Streaks go in before quads, and the tag is put back to 0 so
// later triangles don't inherit a particle tag.
void particle_native_feed_quads(CPUState *cpu)
{
    particle_native_quads(cpu);
    if (s_b.quad_count == 0 && s_b.streak_count == 0) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    for (int i = 0; i < s_b.streak_count; i++) {
        const ParticleStreak &s = s_b.streaks[i];
        native_scene_set_tag(PARTICLE_TAG_STREAK | (uint32_t)s.kind);
        const float h[2] = {s.hx, s.hy}, t[2] = {s.tx, s.ty};
        feed_band(h, t, s.head_rgb, s.tail_rgb, particle_depth_value(s.depth), s.semi);
    }
    const int mat = matdbg_frame();
    // Dumps the materials for three frames, starting at the requested one.
    if (mat >= 0 && tindrel_frame >= (uint32_t)mat && tindrel_frame <= (uint32_t)mat + 2) {
        for (int i = 0; i < s_b.quad_count; i++) {
            const ParticleQuad &q = s_b.quads[i];
            fprintf(stderr,
                    "[part-mat f=%u] sel=%d blend=%d tex=%d rgb=%06X tp=(%d,%d) clut=(%d,%d) bpp=%d "
                    "ctr=(%.0f,%.0f) cz=%.0f\n",
                    tindrel_frame, q.selector, q.blend, q.textured, q.rgb, q.tpage_x, q.tpage_y,
                    q.clut_x, q.clut_y, q.bpp, (q.x[0] + q.x[1] + q.x[2] + q.x[3]) / 4.0,
                    (q.y[0] + q.y[1] + q.y[2] + q.y[3]) / 4.0, q.cz);
            if (q.blend == 3)
                fprintf(stderr,
                        "   corners (%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f)(%.1f,%.1f) uv "
                        "(%d,%d)(%d,%d)(%d,%d)(%d,%d)\n",
                        q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.u[0],
                        q.v[0], q.u[1], q.v[1], q.u[2], q.v[2], q.u[3], q.v[3]);
        }
    }
    for (int i = 0; i < s_b.quad_count; i++) {
        const ParticleQuad &q = s_b.quads[i];
        native_scene_set_tag(PARTICLE_TAG_QUAD | (uint32_t)q.selector);
        SceneVertex v[4];
        // The quad has one depth for its four corners, even for flat world sprites, where it is
        // the corner average.
        const float z = particle_depth_value(q.cz);
        for (int k = 0; k < 4; k++)
            v[k] = {q.x[k], q.y[k], z, (float)q.u[k], (float)q.v[k], q.rgb | 0xFF000000u, 0};
        SceneTri t;
        memset(&t, 0, sizeof t);
        t.textured = q.textured;
        t.tpage_x = q.tpage_x;
        t.tpage_y = q.tpage_y;
        t.clut_x = q.clut_x;
        t.clut_y = q.clut_y;
        t.bpp = q.bpp;
        t.blend = q.blend;
        particle_add_quad_tris(&t, v);
    }
    native_scene_set_tag(0);
}

// Builds the glow fans from 16 slots of nine words: point count, point list, position pointer,
// colour, size, three offsets and a depth bias. Run it before particle_native_feed_glows, which
// submits the stored triangles without rebuilding them.
void particle_native_glow_anim(CPUState *cpu)
{
    s_b.glow_count = 0;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    const bool anim_dbg = env_switch_on(ENV_GLOW_ANIM_DBG) != 0;
    bool phase_printed = false;
    for (uint32_t slot = 0; slot < 16 && s_b.glow_count < PARTICLE_MAX_GLOW_TRIS; slot++) {
        const uint32_t a = kelto_glow_slots_address + 36u * slot;
        uint32_t w[9];
        for (int i = 0; i < 9; i++) w[i] = rd32(cpu, a + 4u * (uint32_t)i);
        const int32_t count = (int32_t)w[0];
        if (count <= 0 || !w[2] || !w[1]) continue;
        Build::GlowSeen &seen = s_b.glow_seen[slot];
        const int32_t raw_off[3] = {(int32_t)w[5], (int32_t)w[6], (int32_t)w[7]};
        // Prints when a slot is first seen or when its count, size, colour or offset has changed,
        // so an unchanging glow stays quiet.
        if (anim_dbg && (!seen.seen || seen.count != w[0] || seen.size != w[4] ||
                         seen.colour != (w[3] & 0xFFFFFFu) || memcmp(seen.off, raw_off, sizeof raw_off))) {
            fprintf(stderr, "[glow-anim f=%u] slot=%d cnt=%u size=%u col=%06X off=(%d,%d,%d)%s\n",
                    tindrel_frame, (int)slot, w[0], w[4], w[3] & 0xFFFFFFu, raw_off[0], raw_off[1],
                    raw_off[2], seen.seen ? "" : " (new)");
            seen = {1, w[0], w[4], w[3] & 0xFFFFFFu, {raw_off[0], raw_off[1], raw_off[2]}};
        }
        uint32_t colour = w[3] & 0xFFFFFFu;
        double size = (int32_t)w[4];
        double off[3] = {(double)(int32_t)w[5], (double)(int32_t)w[6], (double)(int32_t)w[7]};
        const InterpRecord *r = s_b.present_ns ? interp_obj_find(a) : nullptr;
        // Eight words are compared and blended, hence the 32 bytes. The ninth, the depth bias, is
        // taken from the current slot.
        if (r && r->pair_valid && r->length >= 32) {
            uint32_t p[8], c[8];
            memcpy(p, r->previous, 32);
            memcpy(c, r->current, 32);
            int64_t span = r->current_time_ns - r->previous_time_ns;
            if (canon_tick_period_ns() < span) span = canon_tick_period_ns();
            // A different count or pointer means another glow has the slot, so the current values
            // are drawn unblended.
            if (p[0] == c[0] && p[1] == c[1] && p[2] == c[2] && (int32_t)c[0] > 0 && span > 0) {
                const double al = clampd((double)(s_b.present_ns - r->current_time_ns) / (double)span,
                                         -0.35, 1.0);
                colour = 0;
                for (int ch = 0; ch < 3; ch++) {
                    const double pc = byte_of(p[3], ch), cc = byte_of(c[3], ch);
                    // Channels are blended separately so that one can't carry into the next. The
                    // clamp covers backward extrapolation: 0 to 100 at -0.35 gives -35, which
                    // becomes 0.
                    colour |= (uint32_t)clampd(std::lround(pc + (cc - pc) * al), 0, 255) << (8 * ch);
                }
                size = (int32_t)p[4] + ((double)(int32_t)c[4] - (int32_t)p[4]) * al;
                if (size < 0) size = 0;
                for (int i = 0; i < 3; i++)
                    off[i] = (int32_t)p[5 + i] + ((double)(int32_t)c[5 + i] - (int32_t)p[5 + i]) * al;
                if (anim_dbg && !phase_printed) {
                    phase_printed = true;
                    fprintf(stderr, "[glow-phase f=%u] slot=%d lerp size=%.2f col=%06X (raw %d/%06X)\n",
                            tindrel_frame, (int)slot, size, colour, (int32_t)w[4], w[3] & 0xFFFFFFu);
                }
            }
        }
        double pos[3];
        // The base position is read through the slot's pointer at build time; only the offset
        // added to it is blended.
        for (int i = 0; i < 3; i++) pos[i] = (int32_t)rd32(cpu, w[2] + 4u * (uint32_t)i) + off[i];
        ProjectedVertex pv;
        project_full(cam, pos[0], pos[1], pos[2], &pv);
        const double J = pv.z;
        // The bias moves the near limit in steps of 128 depth units: with -10, a depth of 1280
        // gives 0 and is skipped. The negated form also skips a depth that is not a number.
        if (!(J > 0 && J / 128 + (int32_t)w[8] > 0)) continue;
        const int32_t n = count < 64 ? count : 64;
        // Perspective scale in 4096ths, capped at full size. Size 100 at depth 400 gives 1024, so
        // a point 40 units out lands 10 from the centre.
        const double s = std::min(4096.0, size * 4096.0 / J);
        double px = 0, py = 0;
        for (int32_t k = 0; k < n && s_b.glow_count < PARTICLE_MAX_GLOW_TRIS; k++) {
            const double dx = (int32_t)rd32(cpu, w[1] + 8u * (uint32_t)k),
                         dy = (int32_t)rd32(cpu, w[1] + 8u * (uint32_t)k + 4);
            const double x = pv.sx + dx * s / 4096, y = pv.sy + dy * s / 4096;
            // The first point only starts the fan, so n points make n - 1 triangles. The fan isn't
            // closed here; the outline closes if the last point repeats the first.
            if (k > 0) {
                GlowTri &t = s_b.glows[s_b.glow_count++];
                // The centre has the glow colour and both rim corners are black, which makes it
                // fade outwards.
                t = {{(float)pv.sx, (float)px, (float)x}, {(float)pv.sy, (float)py, (float)y},
                     {colour, 0, 0}, (float)J};
                particle_streak_debug("glow", a, pv.sx, pv.sy, x, y);
            }
            px = x;
            py = y;
        }
    }
}

// Submits what the last particle_native_glow_anim built; with no triangles it returns before
// opening a scene frame.
void particle_native_feed_glows(void)
{
    if (s_b.glow_count == 0) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(PARTICLE_TAG_GLOW);
    for (int i = 0; i < s_b.glow_count; i++) {
        const GlowTri &g = s_b.glows[i];
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++)
            t.v[k] = {g.x[k], g.y[k], particle_depth_value(g.depth), 0, 0,
                      g.colour[k] | 0xFF000000u, 0};
        t.blend = 2;
        t.koff = g.depth + 0.5f;
        t.rank = -2.0f;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    }
    native_scene_set_tag(0);
}

// Rebuilds the sparkles from eight 24-byte slots. Each live slot becomes an eight-pointed rim or
// two crossed lines, with its size derived from the remaining life.
void particle_native_sparkle_interp(CPUState *cpu)
{
    s_b.star_count = 0;
    s_b.line_count = 0;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    for (uint32_t slot = 0; slot < 8; slot++) {
        const uint32_t a = kelto_sparkle_slots_address + 24u * slot;
        uint32_t w[6];
        for (int i = 0; i < 6; i++) w[i] = rd32(cpu, a + 4u * (uint32_t)i);
        const uint32_t life_b = byte_of(w[3], 0), speed = byte_of(w[3], 1);
        // A zero life marks an unused slot, and speed is a divisor further down, so it must not be
        // zero either.
        if (life_b == 0 || speed == 0) continue;
        const double x = (int32_t)w[0], y = (int32_t)w[1], z = (int32_t)w[2];
        ProjectedVertex pv;
        // Slot positions are in full units; dividing the difference by 4 gives the quarter units
        // of the particle projection.
        path_project_transform(cam.matrix, nullptr, (cam.eff_pos[1] - y) / 4,
                               (cam.eff_pos[2] - z) / 4, (x - cam.eff_pos[0]) / 4, cam.ofx, cam.ofy,
                               &cam, 0, &pv);
        const double C = pv.x, D = pv.y, E = pv.z;
        if (!(E > 0)) continue;
        double s, c, life = life_b, angle = byte_of(w[3], 2);
        bool lerped = false;
        const InterpRecord *r = s_b.present_ns ? interp_obj_find(a) : nullptr;
        if (r && r->pair_valid && r->length >= 16) {
            uint32_t p[4], q[4];
            memcpy(p, r->previous, 16);
            memcpy(q, r->current, 16);
            int64_t span = r->current_time_ns - r->previous_time_ns;
            if (canon_tick_period_ns() < span) span = canon_tick_period_ns();
            // Life may only fall between ticks. A rise, a zero, a new position or another speed
            // means the sparkle restarted or ended, and it is drawn from its current bytes.
            if (byte_of(p[3], 0) >= byte_of(q[3], 0) && byte_of(q[3], 0) != 0 && p[0] == q[0] &&
                p[1] == q[1] && p[2] == q[2] && byte_of(p[3], 1) == byte_of(q[3], 1) && span > 0) {
                const double al = clampd((double)(s_b.present_ns - r->current_time_ns) / (double)span,
                                         -0.35, 1.0);
                angle = byte_of(p[3], 2) + al * signed_step(byte_of(p[3], 2), byte_of(q[3], 2));
                life = byte_of(p[3], 0) + ((double)byte_of(q[3], 0) - byte_of(p[3], 0)) * al;
                path_guest_sincos(cpu, angle, &s, &c);
                lerped = true;
            }
        }
        if (!lerped) {
            s = table_sin(cpu, byte_of(w[3], 2));
            c = table_cos(cpu, byte_of(w[3], 2));
        }
        if (slot == 0 && env_switch_on(ENV_SPARKLE_INTERP_DBG))
            fprintf(stderr, "[sparkle-phase f=%u] slot0 %s life=%.3f ang=%.3f (raw %d/%d)\n",
                    tindrel_frame, lerped ? "lerp" : "snap", life, angle, (int)life_b,
                    (int)byte_of(w[3], 2));
        // Size peaks at 256 when life equals speed and shrinks on both sides. With speed 40, a
        // life of 60 gives 128 and a life of 10 gives 64. The clamp keeps it at 1 or more.
        const double t = 256.0 - clampd(256.0 * std::fabs(speed - life) / speed, 0, 255);
        const double o = byte_of(w[5], 0) * t;
        const double L = s * o / 524288.0, M = c * o / 524288.0;
        // Depth and centre are both doubled, so the ratio is unchanged for the centre while the
        // added offsets count in half units.
        const double Z2 = clampd(2 * E, 0, 65535);
        const bool sat = Z2 <= 0 || cam.h >= 2 * Z2;
        const double scale = sat ? GTE_MAX_RATIO * cam.fov_factor : cam.eff_h / Z2;
        // Beyond depth 4096 the offsets grow with depth, which cancels the perspective division
        // and holds the sparkle at a constant screen size.
        const double O = E > 4096 ? E : 4096;
        auto point = [&](double ox, double oy, float *px, float *py) {
            *px = (float)(clampd(ox * O / 4096 + 2 * C, -32768, 32767) * scale + cam.ofx);
            *py = (float)(clampd(oy * O / 4096 + 2 * D, -32768, 32767) * scale + cam.ofy);
        };
        const uint32_t shape = (w[4] >> 24) & 15u, cidx = w[4] >> 28;
        const uint32_t rgb = w[4] & 0xFFFFFFu;
        // A coloured star is built only nearer than 4096. Farther ones, other shapes, and stars
        // that find the array full are drawn as crossed lines.
        if (shape == 1 && (cidx == 0 || E < 4096) && s_b.star_count < PARTICLE_MAX_SPARKLE_STARS) {
            // 0.2121 is 0.3 divided by the square root of 2. (R, Q) is therefore (M, L) turned by
            // 45 degrees and shortened to 0.3, giving long tips at even rim points and notches at
            // odd ones.
            const double Q = (M + L) * 0.2121, R = (M - L) * 0.2121;
            const double rim[8][2] = {{M, L},   {R, Q},   {-L, M}, {-Q, R},
                                      {-M, -L}, {-R, -Q}, {L, -M}, {Q, -R}};
            SparkleStar &st = s_b.stars[s_b.star_count++];
            point(0, 0, &st.cx, &st.cy);
            for (int k = 0; k < 8; k++) point(rim[k][0], rim[k][1], &st.rx[k], &st.ry[k]);
            st.depth = (float)(4 * E);
            st.rgb = rgb;
            // Indices above 6 are held to 6, the last row of STAR_COLOURS.
            st.colour_index = (int32_t)(cidx < 6 ? cidx : 6);
        } else {
            // The ends of each line are opposite points, and the two lines are at right angles
            // before projection.
            const double p[4][2] = {{-M, -L}, {L, -M}, {-L, M}, {M, L}};
            const int pairs[2][2] = {{0, 3}, {1, 2}};
            for (const auto &pr : pairs) {
                if (s_b.line_count >= PARTICLE_MAX_SPARKLE_LINES) break;
                SparkleLine &l = s_b.lines[s_b.line_count++];
                point(p[pr[0]][0], p[pr[0]][1], &l.x0, &l.y0);
                point(p[pr[1]][0], p[pr[1]][1], &l.x1, &l.y1);
                l.depth = (float)(4 * E);
                l.rgb = rgb;
                particle_streak_debug("sparkle", a, l.x0, l.y0, l.x1, l.y1);
            }
        }
    }
}

// Builds and submits in one call, stars first and then lines.
void particle_native_feed_sparkles(CPUState *cpu)
{
    particle_native_sparkle_interp(cpu);
    if (s_b.star_count == 0 && s_b.line_count == 0) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(PARTICLE_TAG_SPARKLE_STAR);
    for (int i = 0; i < s_b.star_count; i++) {
        const SparkleStar &s = s_b.stars[i];
        uint32_t centre, even, odd;
        // Index 0 uses the sparkle's own colour, with a centre twice as bright. Channels saturate
        // separately, so 0x90 becomes 0xFF and doesn't overflow into its neighbour.
        if (s.colour_index == 0) {
            centre = 0;
            for (int ch = 0; ch < 3; ch++) {
                const uint32_t v = byte_of(s.rgb, ch) * 2;
                centre |= (v > 255 ? 255 : v) << (8 * ch);
            }
            even = odd = s.rgb;
        } else {
            // The table starts at index 1, hence the subtraction.
            centre = STAR_COLOURS[s.colour_index - 1][0];
            even = STAR_COLOURS[s.colour_index - 1][1];
            odd = STAR_COLOURS[s.colour_index - 1][2];
        }
        // Moves the sparkle 1024 units nearer in depth order. If that goes below 1,
        // particle_depth_value supplies its minimum.
        const float z = particle_depth_value(s.depth - 1024.0);
        for (int k = 0; k < 8; k++) {
            // The modulo joins rim point 7 to point 0, closing the fan with eight triangles.
            const int j = (k + 1) % 8;
            SceneTri t;
            memset(&t, 0, sizeof t);
            t.v[0] = {s.cx, s.cy, z, 0, 0, centre | 0xFF000000u, 0};
            t.v[1] = {s.rx[k], s.ry[k], z, 0, 0, ((k & 1) ? odd : even) | 0xFF000000u, 0};
            t.v[2] = {s.rx[j], s.ry[j], z, 0, 0, ((j & 1) ? odd : even) | 0xFF000000u, 0};
            t.blend = 2;
            native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        }
    }
    native_scene_set_tag(PARTICLE_TAG_SPARKLE_LINE);
    for (int i = 0; i < s_b.line_count; i++) {
        const SparkleLine &l = s_b.lines[i];
        const float h[2] = {l.x0, l.y0}, t[2] = {l.x1, l.y1};
        feed_band(h, t, l.rgb, l.rgb, particle_depth_value(l.depth - 1024.0), 0);
    }
    native_scene_set_tag(0);
}

// Builds the single star effect as a closed fan of 16 triangles around its projected centre. A
// zero first word or a centre depth of zero or less leaves the count at 0, so the feeder submits
// nothing.
void particle_native_star(CPUState *cpu)
{
    s_b.star_tri_count = 0;
    const uint32_t a = kelto_star_effect_address;
    if (!rd32(cpu, a)) return;
    NativeCamera cam;
    path_camera_snapshot(cpu, &cam);
    ProjectedVertex pv;
    project_full(cam, (int32_t)rd32(cpu, a + 4), (int32_t)rd32(cpu, a + 8),
                 (int32_t)rd32(cpu, a + 12), &pv);
    const double o = pv.z;
    if (o <= 0) return;
    int32_t m[9];
    path_read_guest_matrix(cpu, a + 16, m);
    const double r = (int32_t)rd32(cpu, a + 36);
    const uint32_t g = byte_of(rd32(cpu, a + 40), 3);
    float px[16], py[16];
    for (int k = 1; k <= 16; k++) {
        // Sixteen rim points, 16 angle steps apart, make up the 256-step turn.
        const uint32_t ang = 16u * (uint32_t)(k - 1);
        // The smaller divisor makes even-numbered points reach four times as far as odd ones,
        // which produces the spikes.
        const double div = (k & 1) ? 4096.0 : 1024.0;
        const double b = table_sin(cpu, ang) * r / div, c = table_cos(cpu, ang) * r / div;
        // Rim points lie in the effect's own x-z plane. Their y is zero, so the middle matrix
        // column drops out. The result is added to the centre already in camera space.
        const double x = pv.x + (m[0] * b + m[2] * c) / 4096.0,
                     y = pv.y + (m[3] * b + m[5] * c) / 4096.0,
                     z = clampd(pv.z + (m[6] * b + m[8] * c) / 4096.0, 0, 65535);
        const bool sat = z <= 0 || cam.h >= 2 * z;
        // The ratio is worked out for each rim point from its own depth, so a tilted star is
        // foreshortened properly.
        const double scale = sat ? GTE_MAX_RATIO * cam.fov_factor : cam.eff_h / z;
        px[k - 1] = (float)(clampd(x, -32768, 32767) * scale + cam.ofx);
        py[k - 1] = (float)(clampd(y, -32768, 32767) * scale + cam.ofy);
    }
    const uint32_t grey = star_grey(g);
    for (int j = 0; j < 16; j++) {
        const int n = (j + 1) % 16;
        s_b.star[s_b.star_tri_count++] = {{(float)pv.sx, px[j], px[n]},
                                          {(float)pv.sy, py[j], py[n]},
                                          {grey, grey, grey},
                                          (float)o};
    }
}

// Submits the last star that particle_native_star built, so that has to run first. Vertices get a
// z of 0; the depth stored with the triangle isn't passed on.
void particle_native_feed_star(void)
{
    if (s_b.star_tri_count == 0) return;
    native_scene_begin_frame((int32_t)tindrel_frame);
    native_scene_set_tag(PARTICLE_TAG_STAR);
    for (int i = 0; i < s_b.star_tri_count; i++) {
        const StarTri &s = s_b.star[i];
        SceneTri t;
        memset(&t, 0, sizeof t);
        for (int k = 0; k < 3; k++) t.v[k] = {s.x[k], s.y[k], 0, 0, 0, s.colour[k] | 0xFF000000u, 0};
        t.blend = 2;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    }
    native_scene_set_tag(0);
}

// Points into the shared build state, as do the accessors below. The next build overwrites the
// contents, and only the first count entries belong to the latest one.
const ParticleQuad *particle_quads(int *count)
{
    *count = s_b.quad_count;
    return s_b.quads;
}
const ParticleStreak *particle_streaks(int *count)
{
    *count = s_b.streak_count;
    return s_b.streaks;
}
const GlowTri *particle_glow_tris(int *count)
{
    *count = s_b.glow_count;
    return s_b.glows;
}
const SparkleStar *particle_sparkle_stars(int *count)
{
    *count = s_b.star_count;
    return s_b.stars;
}
const SparkleLine *particle_sparkle_lines(int *count)
{
    *count = s_b.line_count;
    return s_b.lines;
}
const StarTri *particle_star_tris(int *count)
{
    *count = s_b.star_tri_count;
    return s_b.star;
}

// Also clears the list base, the present time and the glow history, so a test must set the first
// two again before building.
void particle_build_reset_for_test(void)
{
    memset(&s_b, 0, sizeof s_b);
}
