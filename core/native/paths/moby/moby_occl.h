// core/native/paths/moby/moby_occl.h: the moby path's occlusion cache: each drawn object's screen
// rectangle, depth and motion, recorded when it is built, and the cached verdict of the
// occlusion grid for it, recomputed on the canonical present and reused otherwise while the
// canonical capture epoch holds. Simulation thread.
#pragma once
#include "core/native/native_occlusion.h"
#include "core/native/paths/moby/moby_pull.h"
#include <cstdint>

enum : uint32_t { MOBY_OCCL_ENTRIES = 1024 };

struct MobyOcclEntry {
    uint32_t object;
    float min_x, min_y, max_x, max_y;
    float min_depth;
    uint32_t frame;
    float motion;       // centre movement per frame since the previous record
    float depth_motion; // min depth change per frame
    float centre_x, centre_y;
    float centre_depth;
    int32_t radius;     // the animation header's radius byte x 16, 0 when not recorded
    int32_t cls;
    uint32_t verdict_object, verdict_epoch;
    uint8_t verdict;    // 1 hidden
};

struct MobyOcclCounters {
    uint32_t hud, no_record, unusable, reprojected;
    uint32_t canon_verdicts, canon_hidden, other_verdicts, other_hidden;
    uint32_t verify_checks;
};

typedef int (*MobyOcclTestFn)(float x0, float y0, float x1, float y1, float view_depth,
                              const NativeOcclCamera *camera);

uint32_t moby_native_occl_slot(uint32_t object);
// Records the object's rectangle from its projected vertices; pos: its camera-space position.
void moby_native_occl_record(CPUState *cpu, uint32_t object, const MobyProjVertex *v, int32_t count,
                             const double pos[3], uint32_t anim_header);
// 1 when the cached entry says the object is hidden.
int moby_native_occl_cached(CPUState *cpu, uint32_t object);
// With TINDREL_MOBY_OCCL_VERIFY: counts a check, loads the object's entry and returns 1.
int moby_native_occl_verify_load(uint32_t object);
// The entry the last verify load copied.
const MobyOcclEntry &moby_native_occl_loaded(void);
const MobyOcclEntry &moby_native_occl_entry(uint32_t object);
// The camera turn between ticks, widening the margins.
void moby_native_set_cam_turn(float turn);
float moby_native_cam_turn(void);
// The occlusion grid's view of the moby camera.
void moby_native_occl_camera(NativeOcclCamera *out);
MobyOcclCounters moby_native_occl_counters(void);

// Tests: the grid test (null: the occlusion grid's) and a fresh cache with its switch re-read.
void moby_native_occl_set_test_for_test(MobyOcclTestFn fn);
void moby_native_occl_reset_for_test(void);
