// core/native/paths/moby_pass_diag.h: the moby pass's developer lines on standard error: the
// window line of the verification frames, the tier census every 30 passes
// (TINDREL_MOBY_TIER_DBG), the build check (TINDREL_MOBY_BUILDDBG), the verification against the
// game's primitives with the code census, the reveal census (TINDREL_MOBY_REVEALDBG) and the
// in-between re-extraction lines (TINDREL_REEXTRACT_FEEDDBG, TINDREL_LOAD_CENSUS). None changes
// the picture. Simulation thread, called from the passes at their points.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t { MOBY_TIER_WINDOW = 30, MOBY_BUILD_CHECKS = 12, MOBY_VERIFY_RUNS = 120 };

// "[moby-window ...]" for a pass whose guest function wrote [begin, end).
void moby_native_diag_window(const char *pass, uint32_t begin, uint32_t end);
// After the record walk (proj_us its time): adds the walk's tier counters to the window and,
// non-SPEC passes only, counts the call and prints the line on the 30th.
void moby_native_diag_tier(const char *pass, int64_t proj_us);
// After the reveal: adds its timers to the window.
void moby_native_diag_tier_reveal(void);
// The build check of a non-SPEC pass's records (12 runs, from frame 1850, 1500 apart).
void moby_native_diag_build_check(CPUState *cpu);
// The verification of a pass against its decoded primitives and the code census; the caller
// checks that verification is configured and something was decoded.
void moby_native_diag_verify(CPUState *cpu, const char *pass, uint32_t begin, uint32_t end);
// The one reveal census of the run, at the first REG pass after frame 1849.
void moby_native_diag_reveal_census(CPUState *cpu);
// The in-between present's lines: the captures current, the REG records, and the moby triangle
// count after the REG, SPEC and SIM legs and the shaded re-route (-1: the leg did not run).
void moby_native_diag_inter(int reg, int spec, int shd, int32_t records, const int32_t walks[4]);

// A percentage, 0 for a divisor of 0.
double moby_native_diag_pct(double part, double whole);

// Tests: the switches, windows and run counts.
void moby_native_diag_reset_for_test(void);
