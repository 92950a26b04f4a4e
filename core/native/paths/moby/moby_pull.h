// core/native/paths/moby/moby_pull.h: the moby path's vertex pull: a level object's model vertices in
// the pose the game would draw (keyframe, keyframe blend, cross-fade with a second pose, scale
// byte), placed at the object's camera-space position, rotated by its matrix and projected with
// the native camera; the console's clamped projection of near vertices; the animation headers
// and keyframes of a level object; the kind of an animation switch. Simulation thread (the pull
// writes only the caller's slice).
#pragma once
#include "core/native/paths/path_camera.h"
#include <cstdint>

struct CPUState;

struct MobyProjVertex {
    float sx, sy;
    float depth;     // biased sort depth, > 0 in front of the camera
    int32_t flags;   // projection saturation flags
    int32_t clamped; // 1: re-projected with the clamped projection
    float rx, ry, rz; // the model vertex rotated by the object's matrix, / 4096
    float w;          // view depth in world units
    int32_t record;   // the moby pass's build record that owns it
};

// A second pose cross-faded with the first.
struct MobyPose {
    uint32_t header_a, header_b, keyframe_a, keyframe_b, blend_word;
};

struct MobyPullInput {
    uint32_t header_a, header_b, keyframe_a, keyframe_b;
    uint32_t w0; // draw-list flags word: scale byte, keyframe blend weight, depth offset
    const MobyPose *secondary; // or null
    double crossfade;          // weight of the first pose against the second
    double scale_override;     // < 0: the scale byte
    int32_t pos[3];            // camera-space position
    const double *pos_d;       // the same in doubles, or null
    int32_t matrix[9];         // 4.12
    int32_t zsf4;              // level-of-detail sign: < 0 the far vertex count
    const NativeCamera *camera;
};

// Level object animation keys: header A, header B, keyframe A, keyframe B, blend flag.
struct MobyAnimKeys {
    uint32_t header_a, header_b, keyframe_a, keyframe_b, blend;
};

// Projected vertices written (at most capacity); 0 when the object is refused.
int32_t moby_native_prim_pull(CPUState *cpu, const MobyPullInput *in, MobyProjVertex *out,
                              int32_t capacity);
// 1 after re-projecting a near (or behind) vertex with the screen clamp, 0 when its plain
// projection stands. k: its view depth.
int moby_native_clamp_project(const int32_t m[9], const double t[3], double x, double y, double z,
                              double k, double ofx, double ofy, const NativeCamera *cam, float *sx,
                              float *sy);
// 1 and the keys; 0 when header A is not a KSEG0 address. anim: the object's five bytes.
int moby_native_anim_keys(CPUState *cpu, uint32_t model, const uint8_t anim[5], MobyAnimKeys *out);
// 1 for a lead object; else 0 when both headers have the same vertex count, 2 when they differ.
int moby_native_anim_switch_kind(CPUState *cpu, uint32_t object, uint32_t old_header,
                                 uint32_t new_header, int32_t *old_count, int32_t *new_count);
// Drops the cached switches.
void moby_native_pull_reset_for_test(void);
