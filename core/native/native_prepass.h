// core/native/native_prepass.h: the depth pre-pass: the opaque world's depth of the selected
// scene in the pre-pass target, for the shadow decals and the occlusion grid, with the mapping
// from the PSX screen to the target's texture coordinates. Display-owner thread, inside a frame.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

struct SceneTri;

// Rewritten every call: valid only when the pass ran this frame.
struct NativePrepassResult {
    int32_t valid;
    float u_scale, u_offset, v_scale, v_offset; // PSX screen unit square -> texture coordinates
    float raster_w, raster_h;
};
enum NativePrepassGate {
    NATIVE_PREPASS_RUN = 0,
    NATIVE_PREPASS_NO_SCENE = 1,
    NATIVE_PREPASS_FREEZE = 2,
    NATIVE_PREPASS_NO_CONSUMER = 3,
};
// The most vertices one pass writes: the far quad and the triangles while they fit.
enum { NATIVE_PREPASS_MAX_VERTS = 0x6000F };

// Whether a scene needs the pass: it has triangles or retained terrain the cache draws
// (cached_world), is not frozen, and a consumer reads the depth (a shadow decal, or moby
// occlusion when occlusion is on).
int native_prepass_gate(const SceneTri *tris, int32_t n, uint32_t freeze_word, int occlusion,
                        int cached_world);
// Renders the pass for the selected scene when its target, buffer and pipeline exist and the
// gate lets it; TINDREL_DEPTH_PREPASS_DEBUG prints the gate and the vertex count on a change.
void native_depth_prepass(void);
// The pass's vertices for a scene under the PSX-to-NDC mapping in force: the far quad, then the
// opaque world and worldfill triangles while they fit, into out (NATIVE_PREPASS_MAX_VERTS of
// room). The number written. The pass and the benchmark's CPU side.
int32_t native_prepass_build(const SceneTri *tris, int32_t n, rhi_vertex *out);
const NativePrepassResult *native_prepass_result(void);
// The vertex count of this frame's pass, the far quad's six included (0 when it did not run).
int32_t native_prepass_vertex_count(void);
void native_prepass_reset_for_tests(void);
