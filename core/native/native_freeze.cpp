// core/native/native_freeze.cpp: the freeze snapshot and the captures' scene probe lines.
#include "core/native/native_freeze.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_compose.h"
#include "core/native/native_draw.h"
#include "core/native/native_frame.h"
#include "core/native/native_hd_cache.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_layout.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_state.h"
#include "core/native/native_tercache.h"
#include "core/native/vram_mirror.h"
#include "core/rhi/rhi_vulkan.h"
#include <cmath>
#include <cstdio>

// Draws the selected scene into an off-screen texture in a frame of its own and hands that texture
// out once it has been filled. The snapshot function makes its scene and size checks first, then
// repeats the normal frame's set-up and upload order, but draws the scene into this target instead
// of composing it. ready is set only after the frame has ended, and replacing the target clears
// it, so an undrawn texture is not handed out. The probe function only prints the selected scene.
struct FreezeState { // display-owner thread
    rhi_texture *target;
    int32_t w, h;
    int ready;
};
static FreezeState s_frz;

static int is_2d(const SceneTri &t)
{
    // A nonzero kind counts as 2D whatever the category. The probe uses this test for both its
    // total and its listing, so twod equals the number of [2dtri] lines.
    return t.category == SCENE_CAT_HUD || t.category == SCENE_CAT_OVERLAY ||
           t.category == SCENE_CAT_HUDPANEL || t.kind != 0;
}

static int count_2d(const SceneTri *tris, int32_t n)
{
    int c = 0;
    for (int32_t i = 0; i < n; i++) c += is_2d(tris[i]);
    return c;
}

void native_freeze_leg_probe_capture(int capture)
{
    // Tested before the scene is selected, so a capture without the switch does no work here.
    if (!env_switch_on(ENV_FREEZE_LEG_PROBE)) return;
    int32_t n = 0;
    uint32_t back = 0;
    const SceneTri *tris = native_scene_select(&n, &back, nullptr, nullptr, nullptr, nullptr);
    fprintf(stderr, "[dumpscene f=%u] lag=%d composes_stamp=%u scene_n=%d twod=%d\n",
            (unsigned)native_scene_frame(), capture, (unsigned)native_presented_stamp(), n,
            count_2d(tris, n));
    for (int32_t i = 0; i < n; i++) {
        const SceneTri &t = tris[i];
        if (!is_2d(t)) continue;
        fprintf(stderr,
                "[2dtri] seq=%u cat=%d bl=%d tex=%d bpp=%d v=(%.0f,%.0f)(%.0f,%.0f)(%.0f,%.0f) "
                "rgba=%08X\n",
                t.seq, t.category, t.blend, t.textured, t.bpp, t.v[0].x, t.v[0].y, t.v[1].x,
                t.v[1].y, t.v[2].x, t.v[2].y, t.v[0].rgba);
    }
}

// The snapshot target at w x h: 1 when it exists at that size.
static int ensure_target(int32_t w, int32_t h)
{
    // At an unchanged size the target and its ready flag are kept, so the old picture remains
    // available if the new frame fails to begin.
    if (s_frz.target && s_frz.w == w && s_frz.h == h) return 1;
    rhi_device *dev = g_native.dev;
    if (s_frz.target) {
        // Frames in flight may still read the old texture, so the device has to be idle before it
        // is destroyed.
        rhi_wait_idle(dev);
        rhi_destroy_texture(dev, s_frz.target);
    }
    // Clears pointer, size and ready flag before the creation. If that fails, no stale handle is
    // left and the next call tries again.
    s_frz = {};
    s_frz.target = rhi_create_render_target(dev, (uint32_t)w, (uint32_t)h);
    if (!s_frz.target) return 0;
    s_frz.w = w;
    s_frz.h = h;
    return 1;
}

void native_render_freeze_snapshot(float wf)
{
    const NativeState &g = g_native;
    if (!g.active || !g.dev || rhi_late_frames_running()) return;
    native_layout_select();
    int32_t n = 0;
    uint32_t back = 0, freeze = 0;
    const SceneTri *tris = native_scene_select(&n, &back, nullptr, &freeze, nullptr, nullptr);
    native_tercache()->tercache_select_state(native_presented_stamp());
    const int keepable = native_scene_is_keepable(tris, n, freeze);
    if (env_switch_on(ENV_FREEZE_LEG_PROBE))
        fprintf(stderr, "[freezeleg f=%u] copies_stamp=%u scene_n=%d twod=%d freeze=%d skip=%d\n",
                (unsigned)native_scene_frame(), (unsigned)native_presented_stamp(), n,
                count_2d(tris, n), (int)(freeze >> 31), !keepable);
    // The probe line above is printed even for a scene that is skipped; the existing snapshot
    // stays untouched.
    if (!keepable) return;
    NativeDrawLayout l;
    native_draw_layout(&l);
    int32_t ow = 0, oh = 0;
    if (!native_output_size(l.display[3], l.display[7], &ow, &oh) || ow <= 0 || oh <= 0) return;
    // Only the width grows, and a factor of 1 or less leaves it alone: 640 x 448 with 1.5 gives
    // 960 x 448, with 0.5 it stays 640 x 448.
    const double widen = wf > 1.0f ? wf : 1.0;
    const int32_t w = (int32_t)std::lround(widen * ow), h = oh;
    if (!ensure_target(w, h)) return;

    // The mirror is synced here because this frame does its own uploads; it has to happen before
    // native_vram_upload drains the queue.
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
    // The layout gets the unwidened size; the extra width enters through the capture widen factor
    // and the target size.
    native_layout_set_reference_size(ow, oh);
    native_update_layout();
    uint32_t rw = 0, rh = 0;
    if (!rhi_texture_size(native_render_target(), &rw, &rh) || (int32_t)rw != ow ||
        (int32_t)rh != oh)
        native_ensure_render_target();
    native_ensure_prepass_target();
    native_ensure_key_targets(w, h);

    const NativePresentedSlot *slot = native_ring_presented_slot();
    SceneWords live;
    native_scene_words(&live);
    // A nonzero draw environment clear colour wins over the scene's back colour. With a ring slot
    // it comes from that slot, so it matches the scene drawn.
    const uint32_t denv = slot ? slot->drawenv_clear : live.drawenv_clear;
    const uint32_t clear = denv ? denv : back;
    // Red is the lowest byte: 0x00FF8040 gives red 64/255, green 128/255 and blue 255/255.
    const float cr = (float)(clear & 0xFF) / 255.0f, cg = (float)(clear >> 8 & 0xFF) / 255.0f,
                cb = (float)(clear >> 16 & 0xFF) / 255.0f;
    // A shared setting that would widen later frames if left on, so both the failed begin and the
    // normal end put it back to 1.
    native_set_capture_widen((float)widen);
    if (!rhi_begin_frame(g.dev)) {
        native_set_capture_widen(1.0f);
        return;
    }
    native_vram_upload();
    native_hd_cache_upload();
    native_hdfold_upload();
    native_depth_prepass();
    native_key_passes(1, w, h);
    rhi_begin_target_pass(g.dev, s_frz.target, cr, cg, cb, 1);
    // Set for the scene draw alone and returned to 0 x 0 right after the pass, so later drawing
    // does not take the snapshot's size for its own.
    native_set_current_target_size(w, h);
    native_draw_scene(1);
    rhi_end_target_pass(g.dev, s_frz.target);
    native_set_current_target_size(0, 0);
    // The main pass gets the same clear colour but no draws; the scene goes into the snapshot
    // target only.
    rhi_begin_main_pass(g.dev, cr, cg, cb, 1);
    rhi_end_pass(g.dev);
    rhi_blit_offscreen_to_swapchain(g.dev);
    rhi_end_frame(g.dev);
    s_frz.ready = 1;
    native_set_capture_widen(1.0f);
}

rhi_texture *native_freeze_snapshot(void)
{
    return s_frz.ready ? s_frz.target : nullptr;
}

void native_freeze_shutdown(void)
{
    // Without a device nothing can be destroyed, and the state is merely cleared. Clearing it also
    // makes a second call harmless.
    if (s_frz.target && g_native.dev) {
        rhi_wait_idle(g_native.dev);
        rhi_destroy_texture(g_native.dev, s_frz.target);
    }
    s_frz = {};
}
