// core/native/native_pass_helpers.h: the GPU timer report and small routines of the frame
// passes: the blend-variant builder, the Vulkan screenshot's file name, the blend-run census,
// the scene-box edge test and the pairing helpers of the 2D overlay interpolation. The rendering
// thread, or wherever the overlay interpolation runs; nothing here locks.
#pragma once
#include "core/rhi/rhi_vulkan.h"
#include <cstddef>
#include <cstdint>

struct SceneTri;

// Once per frame before the upload stage: the last finished frame's GPU zones to the span
// profiler, and a smoothed "[gpu-pass f=%u]" line once a second (stderr).
void native_gpu_timer_report(rhi_device *dev, uint32_t frame);

// Pipelines for STP_SELECT 0..stp_count-1 and blends 0..4 into out[stp * 5 + blend]: STP 0 all
// five blends, STP 1 blend 0, STP 2 blends 2..4; other slots null. One failure destroys every
// pipeline of the call and leaves all slots null. 0, or -1 after a failure.
int native_create_blend_variants(rhi_device *dev, const rhi_pipeline_desc *base,
                                 rhi_pipeline **out, int stp_count);

enum { NATIVE_VK_PATH_MAX = 1100 };
// "-vk" before the last '.' of the path, or appended without one (out: 1100 bytes).
void native_vk_suffix_path(const char *path, char out[NATIVE_VK_PATH_MAX]);

// Draws the blend lists would need (contiguous: a break also where a run is not adjacent).
int native_blend_run_census(const SceneTri *tris, int n, int contiguous);

// 1 when the edge (a, b) separates the scene-box probe's rectangle from the opposite vertex.
int native_sbox_tri_outside(float ax, float ay, float bx, float by, float ox, float oy);

// Index of the first triangle of prev (other than skip) pairing with tri, or -1: with a non-zero
// key the keys must agree, with key 0 the category and textured flag; and its shift at most
// 0.5 pixel.
int native_overlay_match(const SceneTri *prev, const uint32_t *prev_keys, int prev_count,
                         const SceneTri *tri, uint32_t key, int skip);
// 1 when count consecutive triangles from cur_index lie within 0.5 pixel of those from
// prev_index moved by (dx, dy); count 0 gives 1.
int native_overlay_run_close(const SceneTri *prev, int prev_index, const SceneTri *cur,
                             int cur_index, int count, float dx, float dy);

enum { OVERLAY_GROUPS_MAX = 1024 };
struct NativeOverlayGroups {
    int count;
    int first[OVERLAY_GROUPS_MAX], tris[OVERLAY_GROUPS_MAX];
    uint32_t hash[OVERLAY_GROUPS_MAX];
    float mean_x[OVERLAY_GROUPS_MAX], mean_y[OVERLAY_GROUPS_MAX];
    uint8_t flags[OVERLAY_GROUPS_MAX];
    int16_t group_of[OVERLAY_GROUPS_MAX]; // per triangle
};
// Groups of consecutive triangles with equal category, textured flag and CLUT (n <= 1024).
void native_overlay_groups(const SceneTri *tris, const uint32_t *keys, int n,
                           NativeOverlayGroups *out);
// 11-bit bucket of a point's pixel cell (offset by dx, dy), category and textured flag.
uint32_t native_overlay_cell_hash(float x, float y, int textured, int category, int dx, int dy);

// Back to a fresh process (tests): caches and averages.
void native_pass_helpers_reset_for_tests(void);
