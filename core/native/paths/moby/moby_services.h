// core/native/paths/moby/moby_services.h: the moby path's small services: the moby dump, the drawn list the
// interpolation and camera-cut code ask for, the verification-frame test, and two features that
// stay inert for this game (the binding-driven reveal census and the moby srend hook), with
// slots a test table can bind. Simulation thread.
#pragma once
#include <cstdint>

struct CPUState;

enum : int32_t { MOBY_DRAWN_MAX = 2048, MOBY_REVEAL_ADDED_MAX = 512, MOBY_REVEAL_CODES = 7 };

// The binding's reveal slots (absent for this game): the reveal range of an object (<= 0: not
// revealed), and the add that takes the object (1) or declines with a reason code 0..6 (0).
typedef int32_t (*MobyRevealRangeFn)(CPUState *cpu, uint32_t object, uint32_t flag_byte);
typedef int32_t (*MobyRevealAddFn)(CPUState *cpu, uint32_t object, int32_t kind, int32_t *reason);

struct MobyRevealCensus {
    long live, canon, occluded, added;
    long declined[MOBY_REVEAL_CODES];
};

// Adds the distinct objects of the current build records to the drawn list; the first call of
// a new frame empties it first. The moby pass calls it for its canonical passes.
void moby_native_drawn_collect(void);
// Stores the list's address; its count, or 0 when collected 3 or more frames ago.
int32_t moby_native_drawn_list(const uint32_t **out);

// The one-shot dump of the primitive interval [first, end), the first draw-list records and
// the captured primitives.
void moby_native_dump(CPUState *cpu, uint32_t first, uint32_t end);

// One level object posed with its own angles (no idle phase); nothing calls it.
struct MobyObjectPose {
    uint32_t model;
    uint32_t header_a, header_b, keyframe_a, keyframe_b;
    uint32_t blend;    // the blend amount, 0 without a second header
    int32_t pos[3];    // camera-space, saturated; z the view depth
    int32_t matrix[9]; // model-view, 4.12
};
// 1 with the pose filled; 0 when the object has no usable animation model.
int moby_native_object_pose(CPUState *cpu, uint32_t object, MobyObjectPose *out);

// 1 on a verification frame of TINDREL_MOBY_VERIFY.
int moby_native_verify_frame(void);

// The binding-driven reveal (kind 0 "anim", else "simple"): the number added.
int32_t moby_native_reveal_census(CPUState *cpu, int32_t kind);
const MobyRevealCensus &moby_native_reveal_counts(void);
// The objects the census added since the last empty (at most 512).
const uint32_t *moby_native_reveal_added(int32_t *count);
void moby_native_reveal_added_clear(void);

// The moby srend hook: 0 at once without the operation table's gate (moby_native_row_ops),
// and 0 when nobody wants the draw. Else the gate runs under the hook runner with descriptor A;
// with the native renderer owning the display a positive gate result with no primitives marks
// the path drawn, and the path feeds when enabled; on a verification frame with triangles the
// interval is decoded and walk-verified (at most 120 runs). 1.
int moby_native_srend_hook(CPUState *cpu, uint32_t guest_addr);

// Tests: reveal slots standing in for the binding's (null: the binding's), and the state.
void moby_native_services_set_slots(MobyRevealRangeFn range, MobyRevealAddFn add);
void moby_native_services_reset_for_test(void);
