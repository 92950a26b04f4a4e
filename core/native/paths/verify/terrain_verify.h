// core/native/paths/verify/terrain_verify.h: the terrain verification report: with
// TINDREL_TERRAIN_VERIFY on, the terrain hook compares the native terrain of a frame (the
// verification build's vertices, colour vertices and triangles) with the game's own terrain
// polygons captured from the same frame, and prints the header, sector and primitive dumps, the
// geometry, colour and texture pairings, the emission and deferred-queue counts and the point
// probes to standard error; at most 8 reports a run.
// Simulation thread, inside the terrain hook.
#pragma once
#include <cstdint>

struct CPUState;

enum : uint32_t {
    TERRAIN_VERIFY_REPORTS = 8,
    TERRAIN_VERIFY_CAPTURED = 32763, // captured vertices paired at most (the polygon crossing it ends)
};

// The hook's step: prints a report when the guest frame has reached
// TINDREL_TERRAIN_VERIFY_FRAME and fewer than 8 were printed; group is the hook's argument.
void terrain_native_verify_step(CPUState *cpu, int32_t group);
// The report itself (it builds the frame once more first).
void terrain_native_verify_report(CPUState *cpu, int32_t group);
// Reports printed so far.
uint32_t terrain_native_verify_reports(void);

// Tests: the report count, the line counters and the cached first frame forgotten.
void terrain_native_verify_reset_for_tests(void);
