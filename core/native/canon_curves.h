// core/native/canon_curves.h: what the canonical frame hook and the render paths share for
// moving things between two ticks: the interpolation period of a snapshot pair (the canonical
// tick period the frame loop writes at its set-up), the clamped cubic Hermite curve, the
// camera matrices of a yaw and a pitch, and the per-present table of interpolated object
// positions. Simulation thread only, no locks; the period is the one value another thread may
// read (it is atomic).
#pragma once
#include <cstdint>

enum : uint32_t {
    CANON_POSITION_SLOTS = 1040, // positions one present can hold
};
// Two VBLs of the console's NTSC clock (2 x 16,715,111 1/9 ns, rounded): the tick period until
// the frame loop writes its own.
constexpr int64_t CANON_DEFAULT_TICK_PERIOD_NS = 33430222;

// The frame loop's set-up writes its tick period here (rounded nanoseconds). Any thread.
void canon_set_tick_period_ns(int64_t period_ns);
// The canonical tick period (ns) the frame loop wrote, else the default. Any thread.
int64_t canon_tick_period_ns(void);
// The period to interpolate a pair of snapshot times over, in ns: the tick period when
// current_ns is not after previous_ns, else the gap, at most one tick period unless
// TINDREL_INTERP_PERIOD_UNCAP is on.
double canon_period_ns(int64_t previous_ns, int64_t current_ns);

// Appends {key, previous + (current - previous) x t} per component, in doubles, unrounded.
// Ignored when the table is full.
void canon_store_lerp_position(uint32_t key, const int32_t previous[3], const int32_t current[3],
                               double t);
// Appends the clamped Hermite value of each component (as canon_hermite_s32 below), unrounded.
// Ignored when the table is full.
void canon_store_hermite_position(uint32_t key, const int32_t older[3], const int32_t previous[3],
                                  const int32_t current[3], double t);
// Sets the first entry of key, else appends one (ignored when the table is full).
void canon_set_position(uint32_t key, const double position[3]);
// Removes the first entry of the hero record (the game profile's hero address), the last
// entry taking its place; nothing when there is none.
void canon_drop_hero_position(void);
// 1 with out written from the first entry of key; 0 when there is none, outside a present
// (the interpolation-on flag is 0), and for the camera's key while a saved camera is swapped in.
int canon_lookup_position(uint32_t key, double out[3]);

// The clamped Hermite of one component: the cubic from previous (t = 0) to current (t = 1)
// whose tangent at previous is (current - older) / 2 and at current (current - previous),
// clamped to the pair so that it never overshoots it. Nine s16 (three s32) elements starting
// byte_offset bytes into each of the four arrays, rounded half away from zero, into out at the
// same offset.
void canon_hermite_s16(int16_t out[], const int16_t older[], const int16_t previous[],
                       const int16_t current[], uint32_t byte_offset, double t);
void canon_hermite_s32(int32_t out[], const int32_t older[], const int32_t previous[],
                       const int32_t current[], uint32_t byte_offset, double t);

// The camera rotation of yaw and pitch (4096 units per turn) in 4.12, row-major: plain is
// Rx(pitch) Ry(yaw); scaled is plain with its second row times 320 / 512 (truncated), the
// console's aspect in the camera's matrix A. The camera lock writes plain into matrix B.
void canon_camera_from_yaw_pitch(double yaw, double pitch, int16_t plain[9], int16_t scaled[9]);
