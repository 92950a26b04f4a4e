// core/native/paths/verify/moby_pass_diag.h: the moby pass's developer lines on standard error: the
// window line of the verification frames, the tier census every 30 passes
// (TINDREL_MOBY_TIER_DBG), the build check (TINDREL_MOBY_BUILDDBG), the verification against the
// game's primitives with the code census, the reveal census (TINDREL_MOBY_REVEALDBG) and the
// in-between re-extraction lines (TINDREL_REEXTRACT_FEEDDBG, TINDREL_LOAD_CENSUS). None changes
// the picture. Simulation thread, called from the passes at their points.
#pragma once
#include "core/native/paths/moby/moby_checks.h"
#include <cstdint>

struct CPUState;
struct MobyProjVertex;

enum : int32_t { MOBY_TIER_WINDOW = 30, MOBY_BUILD_CHECKS = 12, MOBY_VERIFY_RUNS = 120, MOBY_SHADED_CHECKS = 12 };

// "[moby-window ...]" for a pass whose guest function wrote [begin, end).
void moby_native_diag_window(const char *pass, uint32_t begin, uint32_t end);
// After the record walk (proj_us its time): adds the walk's tier counters to the window and,
// non-specular passes only, counts the call and prints the line on the 30th.
void moby_native_diag_tier(const char *pass, int64_t proj_us);
// After the reveal: adds its timers to the window.
void moby_native_diag_tier_reveal(void);
// The build check of a non-specular pass's records (12 runs, from frame 1850, 1500 apart).
void moby_native_diag_build_check(CPUState *cpu);
// The verification of a pass against its decoded primitives and the code census; the caller
// checks that verification is configured and something was decoded.
void moby_native_diag_verify(CPUState *cpu, const char *pass, uint32_t begin, uint32_t end);
// The shaded colour check of a shaded draw that wrote [begin, end) (at most 12 runs).
void moby_native_diag_shaded(CPUState *cpu, uint32_t begin, uint32_t end);
// The one reveal census of the run, at the first REG pass after frame 1849.
void moby_native_diag_reveal_census(CPUState *cpu);
// The in-between present's lines: the captures current, the REG records, and the moby triangle
// count after the REG, specular and SIM legs and the shaded re-route (-1: the leg did not run).
void moby_native_diag_inter(int reg, int special, int shd, int32_t records, const int32_t walks[4]);

// Per moby of the re-extraction: TINDREL_MOBY_INTERP_MISS's line for a moby whose tracked object
// is missing (tracked 0) or has no valid pair (16 lines a second); TINDREL_MOBY_GPF_DBG's line of
// an interpolated scale byte (value -1 when the previous byte is 0); TINDREL_HOLD_PROBE's line of
// a held replay.
void moby_native_diag_interp_miss(CPUState *cpu, uint32_t moby, int tracked);
void moby_native_diag_gpf(uint32_t moby, int32_t previous, int32_t now, double value);
void moby_native_diag_hold_probe(uint32_t moby, double depth_now, double depth_capture, double dx, double dy,
                                 int32_t count);

// TINDREL_MOBY_POSTRACE_CLS (a class, 0xFFFF every class; read with base detection): whether the
// re-extraction traces a moby of class cls, and its lines before the pull ("[moby-anim") and
// after a pull that produced vertices ("[moby-world", "[moby-screen").
int moby_native_diag_traced(uint32_t cls);
void moby_native_diag_anim(const MobyTraceState &t);
void moby_native_diag_world_screen(CPUState *cpu, const MobyTraceState &t, const MobyProjVertex *v,
                                   int32_t count);

// A percentage, 0 for a divisor of 0.
double moby_native_diag_pct(double part, double whole);

// Tests: the switches, windows and run counts.
void moby_native_diag_reset_for_test(void);
