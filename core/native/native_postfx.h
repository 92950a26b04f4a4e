// core/native/native_postfx.h: the post-effects chain: full-screen fragment passes over the
// finished picture at two points, SCENE (compose, between the scene and the 2D layers: the
// built-in raster quantisation and console dither, then the mods' passes) and COMPOSITE (the
// frame function, after compose: the mods' passes only). What a mod's pass is bound is the
// contract with the mods' post-effect includes: set 0 the source (the previous pass's output),
// set 1 the pre-pass depth (the source without a pre-pass target), set 2 the previous frame's
// result (the source when drawing a given target or before the history exists), set 3 the UBO
// pair {engine block `td_engine_ubo`, the pass's parameter block}; three vertices, no vertex
// input. Display-owner thread, inside a frame.
#pragma once
#include "core/native/native_mod_services.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdint>

enum {
    NATIVE_POSTFX_UBO_BLOCKS = 16, // block 0 the engine block, block i pass i's parameters
    NATIVE_POSTFX_UBO_BLOCK = 1024,
    NATIVE_POSTFX_RQ_PARAMS = 32, // the raster quantisation's parameter bytes
};

// Runs the passes of a point (POSTFX_POINT_*) on the offscreen image (target null, which must
// have been left by a main pass, ready to blit) or on a render target of width x height. The
// picture stays as it was when the point has no pass, the size is not positive or its targets
// cannot be made.
void native_postfx_chain(uint32_t point, rhi_texture *target, int32_t width, int32_t height);
// Compose's step with the main pass open: when raster quantisation or dither is on or a mod has
// a SCENE pass, ends the main pass, runs the SCENE chain at the swapchain size and begins the
// main pass again keeping its contents; otherwise leaves the pass alone.
void native_scene_postfx(void);
// Whether the mods have at least one pass at the point.
int native_postfx_point_has_passes(uint32_t point);
// The frame function's steps after compose: the retired mod pipelines destroyed (after a device
// idle, only when there are any), the COMPOSITE chain on the offscreen image, and the developer
// overlay above the mods' COMPOSITE passes when there are some, overlay_passes is set and the
// overlay wants this frame.
void native_postfx_after_compose(int overlay_passes);
// The raster quantisation's 32 parameter bytes for a factor from this frame's pre-pass results.
void native_postfx_rq_params(int32_t factor, float out[8]);
// Renderer shutdown, device idle: the chain's targets, UBO and built-in pipelines destroyed; every
// mod post-effect and material pipeline retired and the retired ones destroyed.
void native_postfx_shutdown(void);

// What the chain did, for tests and the benchmark.
struct NativePostfxStats {
    uint32_t chains;      // chains that drew at least one pass
    uint32_t passes;      // passes drawn
    uint32_t pair_builds; // ping-pong pairs (re)built
    uint32_t history_builds;
    int32_t pair_w[2], pair_h[2];
};
void native_postfx_stats(NativePostfxStats *out);
// Back to a fresh process (tests; the GPU objects must have been destroyed).
void native_postfx_reset_for_tests(void);
