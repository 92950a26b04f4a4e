// core/native/paths/moby/moby_reveal.h: the moby reveal admission: a walk over the game's whole
// level-object pool that admits, as build records of the moby pass, the objects a widened view
// or the extended-detail policy shows but the game's own 4:3 culling did not draw; every
// decision ends in one named reason (TINDREL_MOBY_TRACE prints it). Also the object view the
// admission and the moby pass build from. Simulation thread.
#pragma once
#include <cstdint>

struct CPUState;
struct NativeCamera;

enum : uint32_t {
    MOBY_POOL_WALK_MAX = 4096,
    MOBY_RADIUS_CACHE = 256,
    MOBY_RADIUS_FRAMES = 256,
};

// One level object as the moby path builds it.
struct MobyObjectView {
    uint32_t header_a, header_b, keyframe_a, keyframe_b;
    uint32_t flags;      // blend amount << 8 | angle word's top byte << 16
    uint32_t colour;
    uint32_t colour_top;
    int32_t pos[3];      // camera-space, z the view depth (rz)
    double pos_d[3];
    int32_t matrix[9];   // model-view, 4.12
};

struct MobyRevealCounters {
    uint32_t considered, occluded, radius_hits, radius_misses;
};

// 1 with the view filled; 0 when the object has no usable animation model.
int moby_native_object_view(CPUState *cpu, uint32_t object, MobyObjectView *view);
// An object's position in camera space: quarter units turned by the camera matrix, saturated.
void moby_native_object_camera_pos(CPUState *cpu, uint32_t object, const NativeCamera *cam, int32_t pos[3]);
// The walk: the objects admitted plus those found occluded.
int moby_native_admit(CPUState *cpu);
// 0 when the binding has no reveal, else the walk (timed with TINDREL_MOBY_TIER_DBG).
int moby_native_admit_timed(CPUState *cpu);
MobyRevealCounters moby_native_reveal_counters(void);

// Tests: the counters, the radius cache, the feed line's flag and the switches.
void moby_native_reveal_reset_for_test(void);
