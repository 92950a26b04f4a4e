// core/native/native_material.cpp: the material UBO, pipelines and bindings.
#include "core/native/native_material.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_pipeline.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_state.h"
#include <SDL.h>
#include <cstdio>
#include <cstring>

namespace {

// Renderer-wide material state that lasts across frames: the UBO appears on the first
// native_material_ubo_update, and stats_count holds the highest instance count logged so far.
struct MaterialState {
    rhi_ubo *ubo;
    int stats_read, stats;
    int32_t stats_count;
    double seconds_per_tick;
};
MaterialState s_mat;

} // namespace

// Works on a zeroed local block and copies it out at the end, so the padding words and the capture
// rectangle's top stay 0 without being assigned.
void native_fill_engine_ubo(uint8_t block[NATIVE_ENGINE_UBO_BYTES], int32_t width, int32_t height)
{
    td_engine_ubo e = {};
    if (s_mat.seconds_per_tick == 0.0)
        s_mat.seconds_per_tick = 1.0 / (double)SDL_GetPerformanceFrequency();
    // Scaled in double and narrowed last, because a raw counter value can exceed what a float
    // holds exactly.
    e.td_time = (float)((double)SDL_GetPerformanceCounter() * s_mat.seconds_per_tick);
    int32_t frame = -1, tick = 0;
    float alpha = 0.0f;
    native_mod_services()->mod_present_info(&frame, &alpha, &tick);
    // A presented ring slot overrides the three values the mod services gave; an intermediate slot
    // gives tick 0 and so reads as not canonical.
    const NativePresentedSlot *slot = native_ring_presented_slot();
    if (slot) {
        frame = slot->frame;
        tick = !slot->intermediate;
        alpha = (float)slot->alpha;
    }
    e.td_alpha = alpha;
    // A frame still at -1 wraps to 0xFFFFFFFF here.
    e.td_tick = (uint32_t)frame;
    NativeFrameCounters c;
    native_frame_counters(&c);
    e.td_present = c.composed;
    e.td_canonical = tick != 0;
    const float ww = (float)g_native.window_w, wh = (float)g_native.window_h;
    // Width and height fall back to the window's size independently of each other.
    const float rw = width > 0 ? (float)width : ww, rh = height > 0 ? (float)height : wh;
    e.td_aspect = rh > 0 ? rw / rh : 1.0f;
    e.td_resolution[0] = rw;
    e.td_resolution[1] = rh;
    e.td_window[0] = ww;
    e.td_window[1] = wh;
    NativeLayoutParams lp;
    const int capture = native_layout_params(&lp);
    NativeDrawLayout l;
    native_draw_layout(&l);
    float *rect = e.td_scene_rect;
    if (capture) {
        const float w = native_capture_widen();
        // A widened capture keeps the scene centred: with w = 1.25 the left edge is 0.5 - 0.4 =
        // 0.1 and the width 0.8. A factor of 0 or less means the full target.
        rect[0] = w > 0 ? 0.5f - 0.5f / w : 0.0f;
        rect[2] = w > 0 ? 1.0f / w : 1.0f;
        rect[3] = 1.0f;
    } else {
        // Converts from device coordinates, which span 2, to 0..1, so a half extent is already the
        // full width there: centre 0 and half_w 0.75 give left 0.125 and width 0.75.
        rect[0] = (l.centre_x - l.half_w + 1) / 2;
        rect[1] = (1 - l.half_h) / 2;
        rect[2] = l.half_w;
        rect[3] = l.half_h;
    }
    // Zero display words fall back to 512 x 240 with 224 rows, so a shader dividing by the grid
    // does not meet a zero.
    e.td_scene_grid[0] = l.display[2] > 0 ? (float)l.display[2] : 512.0f;
    e.td_scene_grid[1] = l.display[3] > 0 ? (float)l.display[3] : 240.0f;
    e.td_scene_grid[2] = l.display[7] > 0 ? (float)l.display[7] : 224.0f;
    const float wf = capture ? native_capture_widen() : l.wf;
    e.td_scene_grid[3] = wf > 0 ? wf : 1.0f;
    memcpy(block, &e, sizeof e);
}

void native_material_ubo_update(void)
{
    if (!native_tag_split_enabled() || !g_native.dev) return;
    if (!s_mat.ubo)
        s_mat.ubo = rhi_create_ubo(g_native.dev, NATIVE_MATERIAL_UBO_BLOCK,
                                   NATIVE_MATERIAL_UBO_BLOCKS);
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!s_mat.ubo) return;
    uint8_t engine[NATIVE_ENGINE_UBO_BYTES];
    native_fill_engine_ubo(engine, 0, 0);
    rhi_ubo_write(s_mat.ubo, 0, engine, sizeof engine);
    const NativeModServices *ms = native_mod_services();
    const int32_t count = ms->material_instance_count();
    // Block 0 is the engine's and instance i uses block i + 1, so instance 127 lands in block 128,
    // the last of the 129. native_material_bind_ubo relies on the same mapping.
    for (int32_t i = 1; i < count && i <= NATIVE_MATERIAL_INSTANCES_MAX; i++) {
        int32_t size = 0;
        const uint8_t *p = ms->material_instance_params(i, &size);
        if (!p || size <= 0) continue;
        // Cut to one block, so long parameters cannot run into the next instance's.
        rhi_ubo_write(s_mat.ubo, (uint32_t)i + 1, p,
                      (size_t)(size < NATIVE_MATERIAL_UBO_BLOCK ? size : NATIVE_MATERIAL_UBO_BLOCK));
    }
    if (!s_mat.stats_read) {
        s_mat.stats_read = 1;
        s_mat.stats = env_switch_on(ENV_MATERIAL_STATS);
    }
    if (s_mat.stats && count > s_mat.stats_count) {
        s_mat.stats_count = count;
        fprintf(stderr,
                "[material] per-instance slots interned this present = %d (each = one extra draw)\n",
                (int)count);
    }
}

// The slot doubles as the build state: 0 is not built, 1 is failed for good, and other values are
// the pipeline pointer. Test for 1 before using a slot as a pointer.
rhi_pipeline *native_material_pipeline(const MaterialDraw *m, int blend, int variant,
                                       const char *what)
{
    if (blend < 0 || blend > 4) blend = 0;
    // The stencil and decal variants have one slot each, whatever the blend; only the plain
    // variant is kept per blend.
    uintptr_t *slot = variant == 1 ? m->stencil_slot : variant == 2 ? m->decal_slot
                                                                  : m->blend_slot[blend];
    if (!slot) return nullptr;
    if (*slot == 1) return nullptr;
    if (*slot) return (rhi_pipeline *)*slot;
    // Starting as failed sends a material without a fragment module down the failure path below.
    NativeModPipe built = NATIVE_MOD_PIPE_FAILED;
    if (m->frag_spirv && m->frag_words > 0 && g_native.dev) {
        rhi_pipeline_desc d = {};
        if (variant == 2) {
            // The textured shadow decal's program with the material's colour: subtractive, no
            // depth test (the pre-pass depth at set 0 clips it), its 124-byte push block.
            d.vertex_shader = "shadow_decal_tex.vert.spv";
            d.fragment_shader = "shadow_decal_tex.frag.spv";
            d.blend_mode = 3;
            d.depth_write_off = 1;
            d.uses_set[0] = d.uses_set[1] = 1;
            d.ubo_set3 = 1;
            d.push_constant_size = NATIVE_MATERIAL_DECAL_PUSH;
        } else {
            d.vertex_shader = "psx_scene.vert.spv";
            d.fragment_shader = "psx_scene.frag.spv";
            d.blend_mode = (uint32_t)blend;
            d.depth_test = 1;
            // Only blend 0 writes depth; blended draws are tested against it but leave it
            // unchanged.
            d.depth_write_off = blend != 0;
            d.stencil_mode = variant == 1 ? 1 : 0;
            d.ubo_set3 = 1;
            d.seven_sets = 1;
            for (uint8_t &s : d.uses_set) s = 1;
            d.push_constant_size = sizeof(NativeMaterialPush);
        }
        built = native_mod_pipeline(g_native.dev, slot, &d, m->frag_spirv, m->frag_words,
                                    m->name);
    }
    if (built == NATIVE_MOD_PIPE_READY) return (rhi_pipeline *)*slot;
    // Marking the slot makes later calls return early, which keeps the message to one line and
    // avoids a rebuild on each draw.
    if (built == NATIVE_MOD_PIPE_FAILED) {
        fprintf(stderr, "[native] material: %spipeline build FAILED for %s\n", what,
                m->name ? m->name : "?");
        *slot = 1;
    }
    // Also reached when the build is neither ready nor failed; the slot is not marked here then,
    // so a later draw asks again.
    return nullptr;
}

void native_material_hd_words(NativeMaterialPush *push, const NativeTexDrawKey *draw,
                              int palette_row, uint32_t face, const TexKey *key,
                              const TexPackImage *image, float u_min, float v_min)
{
    // Moves the run's texel origin from the key's rectangle into the image's: u_min 70, key x 64
    // and image x 2 give 8, and hd_u becomes 7.5. The fog fit takes the whole-texel value.
    const float b = (float)((int)u_min - key->x + image->x);
    const float c = (float)((int)v_min - key->y + image->y);
    float words[24] = {};
    native_texpack_fog_params(draw, palette_row, face & NATIVE_TEXSEL_ROW_MASK, key, image, b, c,
                              words);
    push->hd = 1;
    push->hd_u = b - 0.5f;
    push->hd_v = c - 0.5f;
    push->source_w = (float)image->w;
    push->source_h = (float)image->h;
    memcpy(push->fog, &words[4], sizeof push->fog);
}

// These image bindings suit variants 0 and 1. The decal variant expects the pre-pass depth at set
// 0 and VRAM at set 1, so of the two bind functions only native_material_bind_ubo fits it.
void native_material_bind(rhi_pipeline *p, int32_t instance, rhi_texture *set1)
{
    rhi_device *dev = g_native.dev;
    native_bind_forget();
    rhi_bind_pipeline(dev, p);
    rhi_bind_texture(dev, g_native.vram_image, 0);
    rhi_bind_texture(dev, set1 ? set1 : g_native.white_tex, 1);
    if (native_key_targets_ready()) {
        rhi_bind_target_depth_set(dev, native_key_target(1), 2);
        rhi_bind_target_depth_set(dev, native_key_target(2), 4);
        rhi_bind_target_depth_set(dev, native_key_target(3), 5);
        rhi_bind_texture(dev, native_key_target(4), 6);
    } else {
        // The scene pipelines declare all seven sets, so the white texture stands in until the key
        // targets exist.
        for (uint32_t set : {2u, 4u, 5u, 6u}) rhi_bind_texture(dev, g_native.white_tex, set);
    }
    native_material_bind_ubo(instance);
}

void native_material_bind_ubo(int32_t instance)
{
    if (!s_mat.ubo) return;
    // Instance 0 or one out of range gets block 0, which binds the engine block in both places;
    // instance 5 gets block 6.
    const uint32_t block =
        instance > 0 && instance <= NATIVE_MATERIAL_INSTANCES_MAX ? (uint32_t)instance + 1 : 0;
    rhi_ubo_bind_pair(g_native.dev, s_mat.ubo, 0, block);
}

rhi_ubo *native_material_ubo(void)
{
    return s_mat.ubo;
}

// Call while g_native.dev is still set: without it the pointer is dropped and the buffer is not
// destroyed.
void native_material_shutdown(void)
{
    if (s_mat.ubo && g_native.dev) rhi_destroy_ubo(g_native.dev, s_mat.ubo);
    s_mat.ubo = nullptr;
}

// Resets just the statistics, so the next update reads the switch again; the UBO and the clock
// scale are kept.
void native_material_reset_for_tests(void)
{
    const rhi_ubo *keep = s_mat.ubo;
    (void)keep;
    s_mat.stats_read = 0;
    s_mat.stats = 0;
    s_mat.stats_count = 0;
}
