// core/native/paths/verify/kelto_verify.h: the hero verification of this game (TINDREL_KELTO_VERIFY).
// After each run of the game's hero draw the hero path hands over the primitives it wrote;
// they are compared with the native model at five layers (the scratchpad's screen words, the
// nearest native vertex, the exact index, the rebuilt triangles, the part transforms). Lines
// for the first 200 verified frames, aggregates every 2000 frames and once more at exit, all
// to stderr. Reached through the two verification slots of the game's hero operation table.
// Simulation thread only.
#pragma once
#include <cstdint>

struct CPUState;
struct DecodedPrim;

enum : int32_t {
    KELTO_VERIFY_PRIMS = 8192,
    KELTO_VERIFY_VERTS = 2048,
    KELTO_VERIFY_TRIS = 8191,
};

// TINDREL_KELTO_VERIFY, read once.
int kelto_verify_enabled(void);
// One verified call: the primitives in [begin, end). Nothing before TINDREL_KELTO_VERIFY_FRAME,
// for an empty range, or with the switch off.
void kelto_verify_frame(CPUState *cpu, uint32_t begin, uint32_t end);

// The steps of one frame, for the tests.
int kelto_verify_capture_add(void *user, const DecodedPrim *prim);
void kelto_verify_collect(CPUState *cpu);

struct KeltoWalkResult {
    int32_t walk, expected, count_match, compared;
    int32_t position, colour, uv;
    int32_t first_bad;
};
void kelto_verify_walk(CPUState *cpu, KeltoWalkResult *out);

struct KeltoMatrixResult {
    int32_t parts;
    int32_t m[3], tr[3];
    int32_t worst_m, worst_tr;
};
void kelto_verify_matrix(CPUState *cpu, KeltoMatrixResult *out);
void kelto_verify_dump(CPUState *cpu, uint32_t begin, uint32_t end);
// The three FINAL lines (registered to run at exit by the first verified frame).
void kelto_verify_report(void);

// Tests: the aggregates, counters and cached switches back to the start (the exit report
// stays registered once registered).
void kelto_verify_reset_for_test(void);
