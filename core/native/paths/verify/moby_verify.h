// core/native/paths/verify/moby_verify.h: the moby path's self-checks against the game's own
// primitives: the walk verification (primitive and walk boxes, greedy matching of walk
// triangles to primitive triangles, colour misses, summary lines), the triangle distance they
// share, and the occlusion verification of an object the cache called hidden. Standard error;
// simulation thread, after the build.
#pragma once
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_pull.h"
#include <cstdint>

struct CPUState;

// The pass name the verification lines carry ("REG", "SIM", "SPEC" ...).
void moby_native_verify_set_pass(const char *name);
// The smallest over the six vertex orderings of the largest corresponding-vertex distance.
double moby_native_tri_distance(const MobyFeedTri &walk, const MobyPrimTri &prim);
// The walk verification of the main sink against the primitive capture.
void moby_native_boxes(void);
// Re-tests an object the occlusion cache called hidden, from its fresh vertices.
void moby_native_occl_verify(uint32_t object, const MobyProjVertex *v, int32_t count);
uint32_t moby_native_occl_wrong_count(void);
// After the shaded draw: the shaded list's vertices through the console camera against the
// captured primitives' vertices.
void moby_native_shaded_verify(CPUState *cpu);
// The one-shot shaded dump: the interval [begin, end), the list, its first two objects and
// models, the guest camera and the captured primitives.
void moby_native_shaded_dump(CPUState *cpu, uint32_t begin, uint32_t end);
void moby_native_verify_reset_for_test(void);
