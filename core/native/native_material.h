// core/native/native_material.h: mod materials in the scene draw: the material UBO (the engine
// block and each instance's parameters), the material pipelines built on first use from
// psx_scene.vert and the material's fragment module into the material's own slots, and the
// bindings a material draw needs. What a material draw is bound is the contract with the mods'
// material includes: set 0 the VRAM image, set 1 the 1 x 1 white texture (or the HD image of a
// texture-pack sub-run), sets 2, 4 and 5 the sampled depth of key targets 1, 2 and 3, set 6 the
// colour of key target 4, set 3 the UBO pair {engine block, instance parameters}; 128 bytes of
// push constants {texture page x, y, CLUT x, y, bits per pixel, HD flag, HD texel offsets u, v,
// source width, height, one console pixel in target pixels across and down, then the 20 fog and
// grade words of an HD sub-run} (all zero for untextured runs). The words up to the texel steps
// keep their places: a material built against the 80-byte block reads them where it did (its
// zero words now hold the first fog words). Display-owner thread, inside a frame.
#pragma once
#include "core/native/native_helpers.h"
#include "core/native/native_mod_services.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstddef>
#include <cstdint>

enum {
    NATIVE_MATERIAL_UBO_BLOCKS = 129,
    NATIVE_MATERIAL_UBO_BLOCK = 256,
    NATIVE_MATERIAL_INSTANCES_MAX = 127,
    NATIVE_ENGINE_UBO_BYTES = 80,
    NATIVE_MATERIAL_DECAL_PUSH = 124, // the textured shadow decal's push block
};

// The push block of a material draw.
struct NativeMaterialPush {
    int32_t tpage_x, tpage_y, clut_x, clut_y, bpp;
    int32_t hd;
    float hd_u, hd_v, source_w, source_h;
    float pixel_w, pixel_h; // one console pixel in pixels of the target, for the stock texel
    float fog[20];          // words 4..23 of native_texpack_fog_params, zero off HD sub-runs
};
static_assert(offsetof(NativeMaterialPush, fog) == 48, "the fog words follow the texel steps");
static_assert(sizeof(NativeMaterialPush) == 128, "the material programs' push block");

// The engine block of the mods' shaders and the post-effects (std140 `td_engine_ubo`).
struct td_engine_ubo {
    float td_time;          // seconds on the performance counter
    float td_alpha;         // interpolation alpha of the present
    uint32_t td_tick;       // game frame of the present
    uint32_t td_present;    // present number
    uint32_t td_canonical;  // 1 for a canonical present
    float td_aspect;        // resolution width / height (1 for a zero height)
    float td_resolution[2]; // the target's size
    float td_window[2];     // the window's (swapchain's) size
    uint32_t zero[2];
    float td_scene_rect[4]; // the scene in 0..1 target coordinates: left, top, width, height
    float td_scene_grid[4]; // display width, display height, clip rows, widen factor
};
static_assert(offsetof(td_engine_ubo, td_time) == 0, "td_time");
static_assert(offsetof(td_engine_ubo, td_alpha) == 4, "td_alpha");
static_assert(offsetof(td_engine_ubo, td_tick) == 8, "td_tick");
static_assert(offsetof(td_engine_ubo, td_present) == 12, "td_present");
static_assert(offsetof(td_engine_ubo, td_canonical) == 16, "td_canonical");
static_assert(offsetof(td_engine_ubo, td_aspect) == 20, "td_aspect");
static_assert(offsetof(td_engine_ubo, td_resolution) == 24, "td_resolution");
static_assert(offsetof(td_engine_ubo, td_window) == 32, "td_window");
static_assert(offsetof(td_engine_ubo, td_scene_rect) == 48, "td_scene_rect");
static_assert(offsetof(td_engine_ubo, td_scene_grid) == 64, "td_scene_grid");
static_assert(sizeof(td_engine_ubo) == NATIVE_ENGINE_UBO_BYTES, "the engine block is 80 bytes");

// The engine block for a target of width x height (0: the window's size): time, the present's
// alpha, game frame and canonical flag (the ring slot's when one is presented, else the mods'
// last present step), the sizes and the scene's place in the target (its capture form while
// capture mode is on).
void native_fill_engine_ubo(uint8_t block[NATIVE_ENGINE_UBO_BYTES], int32_t width, int32_t height);
// The scene draw's step while tags are split: makes the UBO on first use, writes the engine
// block and the instances' parameters (TINDREL_MATERIAL_STATS: a line whenever the count grows).
void native_material_ubo_update(void);
// The material's pipeline for a blend (0..4) and variant (0 plain, 1 hole-fill: writes
// stencil 1, 2 the textured shadow decal's: shadow_decal_tex.vert, subtractive, its push block,
// the pre-pass depth at set 0, the VRAM image at set 1, the UBO pair at set 3), built on first
// use; null when it failed (printed once, with `what` in the line: "", "untextured " or
// "decal ").
rhi_pipeline *native_material_pipeline(const MaterialDraw *m, int blend, int variant,
                                       const char *what);
// The HD words of a material sub-run over a texture-pack image: the HD flag, the image's texel
// rectangle (origin half a texel early, as the HD programs draw it) and the palette-fog fit with
// its grade for the triangle's palette row and face word, on top of the run's texture state.
void native_material_hd_words(NativeMaterialPush *push, const NativeTexDrawKey *draw,
                              int palette_row, uint32_t face, const TexKey *key,
                              const TexPackImage *image, float u_min, float v_min);
// Binds pipeline p with the material bindings for instance (set 1: white unless set1 given).
void native_material_bind(rhi_pipeline *p, int32_t instance, rhi_texture *set1);
// Binds the UBO pair {engine block, instance block} at set 3 of the bound pipeline.
void native_material_bind_ubo(int32_t instance);
// The material parameter buffer (null until the scene draw first made it).
rhi_ubo *native_material_ubo(void);
// Destroys the UBO (renderer shutdown; the mod system retires the pipelines).
void native_material_shutdown(void);
// Back to a fresh process (tests).
void native_material_reset_for_tests(void);
