// core/native/canon_curves.cpp: the interpolation period, the clamped Hermite, the camera of a
// yaw and a pitch, and the position table.
#include "core/native/canon_curves.h"
#include "core/host/base/env_switches.h"
#include "core/native/canon_curves_internal.h"
#include "core/native/game_profile.h"
#include <atomic>
#include <cmath>
#include <cstring>

// Computes in-between values for frames drawn between simulation ticks and keeps a small table of
// interpolated positions by key. The store functions blend two or three tick samples and append
// the result, and the lookup hands it back while interpolation is on. The table and its two flags
// are plain statics for one thread, while the tick period is atomic. The record helpers and the
// camera matrix builder do not touch the table.
struct InterpPosition {
    uint32_t key; // guest object address or object key
    double x, y, z;
};

// The period is written once by the frame loop's set-up; the rest belongs to the simulation
// thread.
static std::atomic<int64_t> s_tick_period_ns{CANON_DEFAULT_TICK_PERIOD_NS};
// Only the first count rows are live. The flags decide what a lookup may return and are
// independent of the rows.
struct PositionTable {
    InterpPosition rows[CANON_POSITION_SLOTS]; // in insertion order
    uint32_t count;
    int interp_on, camera_swapped;
};
static PositionTable s_pos;

void canon_set_tick_period_ns(int64_t period_ns)
{
    // Relaxed order is enough, since no other data is published along with the period.
    s_tick_period_ns.store(period_ns, std::memory_order_relaxed);
}

int64_t canon_tick_period_ns(void)
{
    return s_tick_period_ns.load(std::memory_order_relaxed);
}

double canon_period_ns(int64_t previous_ns, int64_t current_ns)
{
    const double tick = (double)s_tick_period_ns.load(std::memory_order_relaxed);
    // Equal or backward times give no usable gap, so a full tick stands in. Otherwise the gap is
    // capped at the tick: with a tick of 40 ms, a gap of 25 ms stays 25 and one of 90 ms becomes
    // 40, unless the switch lifts the cap.
    if (current_ns <= previous_ns) return tick;
    // In unsigned arithmetic: the gap of two far-apart signed times overflows 63 bits.
    const double gap = (double)((uint64_t)current_ns - (uint64_t)previous_ns);
    if (env_switch_on(ENV_INTERP_PERIOD_UNCAP)) return gap;
    return gap < tick ? gap : tick;
}

// Runs from p at t = 0 to c at t = 1, with slope (c - o) / 2 at p and c - p at c. The clamp keeps
// an object that has stopped from overshooting: o = -20, p = c = 10 and t = 0.5 give 11.875, which
// becomes 10.
static double hermite(double o, double p, double c, double t)
{
    const double t2 = t * t, t3 = t2 * t;
    const double h00 = 2 * t3 - 3 * t2 + 1, h01 = -2 * t3 + 3 * t2;
    const double h10 = t3 - 2 * t2 + t, h11 = t3 - t2;
    const double v = h00 * p + h01 * c + h10 * (c - o) / 2 + h11 * (c - p);
    const double lo = p < c ? p : c, hi = p < c ? c : p;
    return v < lo ? lo : v > hi ? hi : v;
}

// 2.5 becomes 3 and -2.5 becomes -3. Clamped curve values lie between two integers of the target
// type, so rounding cannot leave its range.
static double round_half_away(double v) { return std::trunc(v >= 0 ? v + 0.5 : v - 0.5); }

static void append(uint32_t key, double x, double y, double z)
{
    // A full table drops the new row silently. Keys are not checked for duplicates either, and a
    // lookup returns the earliest row with the key.
    if (s_pos.count >= CANON_POSITION_SLOTS) return;
    s_pos.rows[s_pos.count++] = {key, x, y, z};
}

void canon_store_lerp_position(uint32_t key, const int32_t previous[3], const int32_t current[3],
                               double t)
{
    // The samples become doubles before the subtraction, which could overflow in 32 bits. The
    // result is stored unrounded.
    double v[3];
    for (int i = 0; i < 3; i++)
        v[i] = (double)previous[i] + ((double)current[i] - (double)previous[i]) * t;
    append(key, v[0], v[1], v[2]);
}

void canon_store_hermite_position(uint32_t key, const int32_t older[3], const int32_t previous[3],
                                  const int32_t current[3], double t)
{
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = hermite(older[i], previous[i], current[i], t);
    append(key, v[0], v[1], v[2]);
}

void canon_set_position(uint32_t key, const double position[3])
{
    // Replaces the row a lookup would find, so the new position takes effect even when the key was
    // stored before.
    for (uint32_t i = 0; i < s_pos.count; i++)
        if (s_pos.rows[i].key == key) {
            s_pos.rows[i] = {key, position[0], position[1], position[2]};
            return;
        }
    append(key, position[0], position[1], position[2]);
}

void canon_drop_hero_position(void)
{
    const uint32_t hero = game_profile().hero;
    for (uint32_t i = 0; i < s_pos.count; i++)
        if (s_pos.rows[i].key == hero) {
            // The last row fills the gap, so the rows' order changes here.
            s_pos.rows[i] = s_pos.rows[--s_pos.count];
            return;
        }
}

int canon_lookup_position(uint32_t key, double out[3])
{
    if (!s_pos.interp_on) return 0;
    // While the camera is swapped only its own key is hidden. On a 0 return, out is left
    // untouched.
    if (s_pos.camera_swapped && key == game_profile().camera) return 0;
    for (uint32_t i = 0; i < s_pos.count; i++) {
        const InterpPosition &r = s_pos.rows[i];
        if (r.key != key) continue;
        out[0] = r.x;
        out[1] = r.y;
        out[2] = r.z;
        return 1;
    }
    return 0;
}

// The arrays are guest record copies: the offset need not keep the elements aligned.
void canon_hermite_s16(int16_t out[], const int16_t older[], const int16_t previous[],
                       const int16_t current[], uint32_t byte_offset, double t)
{
    // Handles nine consecutive 16-bit values and leaves the rest of out alone. With byte_offset 6,
    // the third value sits at byte 10 in each of the arrays.
    for (uint32_t i = 0; i < 9; i++) {
        const uint32_t at = byte_offset + 2 * i;
        int16_t o, p, c;
        memcpy(&o, (const char *)older + at, 2);
        memcpy(&p, (const char *)previous + at, 2);
        memcpy(&c, (const char *)current + at, 2);
        const int16_t v = (int16_t)round_half_away(hermite(o, p, c, t));
        memcpy((char *)out + at, &v, 2);
    }
}

void canon_hermite_s32(int32_t out[], const int32_t older[], const int32_t previous[],
                       const int32_t current[], uint32_t byte_offset, double t)
{
    // The same for three 32-bit values; a double holds each of them exactly.
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t at = byte_offset + 4 * i;
        int32_t o, p, c;
        memcpy(&o, (const char *)older + at, 4);
        memcpy(&p, (const char *)previous + at, 4);
        memcpy(&c, (const char *)current + at, 4);
        const int32_t v = (int32_t)round_half_away(hermite(o, p, c, t));
        memcpy((char *)out + at, &v, 4);
    }
}

// Multiplies the pitch rotation about x by the yaw rotation about y. Angles count 4096 to a full
// turn, and matrix entries use 4096 for 1.0. Yaw 0 and pitch 1024, a quarter turn, give plain[0] =
// 4096, plain[5] = -4096 and plain[7] = 4096.
void canon_camera_from_yaw_pitch(double yaw, double pitch, int16_t plain[9], int16_t scaled[9])
{
    const double unit = 2 * M_PI / 4096;
    // lround rounds halves away from zero.
    const int64_t c1 = std::lround(std::cos(pitch * unit) * 4096);
    const int64_t s1 = std::lround(std::sin(pitch * unit) * 4096);
    const int64_t c2 = std::lround(std::cos(yaw * unit) * 4096);
    const int64_t s2 = std::lround(std::sin(yaw * unit) * 4096);
    const int64_t rx[3][3] = {{4096, 0, 0}, {0, c1, -s1}, {0, s1, c1}};
    const int64_t ry[3][3] = {{c2, 0, s2}, {0, 4096, 0}, {-s2, 0, c2}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            // Each product carries the factor 4096 twice; the shift by 12 takes one out again.
            const int64_t sum = rx[i][0] * ry[0][j] + rx[i][1] * ry[1][j] + rx[i][2] * ry[2][j];
            plain[i * 3 + j] = (int16_t)(sum >> 12); // arithmetic: rounds toward minus infinity
        }
    // Only the middle row is scaled, by 5/8 and truncated toward zero: -4096 becomes -2560.
    for (int k = 0; k < 9; k++)
        scaled[k] = k >= 3 && k < 6 ? (int16_t)(plain[k] * 320 / 512) : plain[k];
}

void canon_set_interp_on(int on) { s_pos.interp_on = on != 0; }
void canon_set_camera_swapped(int swapped) { s_pos.camera_swapped = swapped != 0; }
// Forgets the rows but keeps both flags as they are.
void canon_positions_clear(void) { s_pos.count = 0; }
