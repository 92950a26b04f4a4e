// core/native/paths/moby/moby_walk.h: the moby record walk: finds every build record's face set and
// crossfade partner on the simulation thread, then builds the records serially or spread over
// the worker pool (one record per item, per-worker buffers) and merges the workers' triangles
// into the main moby sink in record order. Simulation thread; blocks until the pool returns.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t { MOBY_WALK_WORKERS = 8, MOBY_WALK_FANOUT_MIN = 400 };

// The walk's census (serial and fan-out counts always; candidates and timers with
// TINDREL_MOBY_TIER_DBG).
struct MobyWalkCensus {
    uint32_t serial, fanout;
    uint32_t candidates, candidate_faces;
    uint32_t face_total; // faces of the last walk's face sets
    uint32_t clerp;      // records built with their colours crossfaded to a partner face set
    int64_t walk_us, rexwalk_us, fan_us, mrg_us;
};

// Builds all records of the current pass into the main sink; returns 0.
int moby_native_walk(CPUState *cpu);
// The walk, timed into the "walk" timer, or "rexwalk" while the in-between re-extraction runs.
void moby_native_walk_timed(CPUState *cpu);
void moby_native_walk_set_reextract(int on);
MobyWalkCensus &moby_native_walk_census(void);
// Tests: forgets the first walk, the census, the switches and frees the worker buffers.
void moby_native_walk_reset_for_test(void);
