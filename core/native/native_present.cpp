// core/native/native_present.cpp: the ring renders, the present-stage calls and the repeated
// present.
#include "core/native/native_present.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_frame.h"
#include "core/native/native_host_services.h"
#include "core/native/native_layout.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_state.h"
#include "core/rhi/rhi_vulkan.h"
#include <cstdlib>

// Renders a scene-ring slot through the frame function, directly or into a present stage, and
// reports the outcome to the ring. The checked and staged entries test the renderer and the index
// and then share native_render_ring_slot. That function lends the renderer a ring selection, a
// material snapshot, a stage and blocking waits, all shared state, and takes each back before it
// returns. The present-stage calls go through with_waits in the same spirit, while
// native_present_repeat needs no slot and blits the last offscreen picture again.
struct PresentSwitches { // present thread, read once
    int read;
    int pt_sync;
    long dump_maxn;
};
static PresentSwitches s_sw;

static const PresentSwitches &switches(void)
{
    if (!s_sw.read) {
        s_sw.pt_sync = env_switch_on(ENV_PT_SYNC);
        s_sw.dump_maxn = (long)env_switch_int(ENV_PT_DUMP_MAXN, 0x40000000L);
        s_sw.read = 1;
    }
    return s_sw;
}

// Not while a frame past its GPU budget holds the device: an upload would wait for it.
static int live(void)
{
    return g_native.active && !g_native.headless && !rhi_late_frames_running();
}

// Tests neither the index nor the renderer's state; the two entries below do that first.
int native_render_ring_slot(int index, int stage, uint64_t time_tag)
{
    rhi_device *dev = g_native.dev;
    rhi_set_blocking_waits(dev, 1);
    native_apply_texture_mapping();
    native_apply_notex();
    native_apply_moby_truescope();
    // Holds until the -1 further down; the presented-slot lookups in between depend on it.
    native_scene_ring_select(index);
    const NativePresentedSlot *selected = native_ring_presented_slot();
    // The material lookups of this render read the scene's own snapshot, not the live frame's.
    native_mod_services()->material_use_snapshot(selected ? selected->materials : nullptr);
    native_frame_set_stage(stage);
    // The counter tells whether a frame began: 120 before and 120 after means the render was
    // declined, and shown becomes 0.
    const uint64_t before = rhi_frame_counter(dev);
    native_render_frame(time_tag, 0);
    const uint64_t after = rhi_frame_counter(dev);
    if (switches().pt_sync) rhi_wait_idle(dev);
    const NativePresentedSlot *slot = native_ring_presented_slot();
    // Scenes with more triangles than the limit are not dumped; the default is so large that it
    // acts as no limit.
    if (slot && slot->count <= switches().dump_maxn)
        native_pt_dump(after != before, (uint32_t)slot->frame, slot->stamp, slot->freeze_word,
                       slot->intermediate, (double)slot->target_ns, slot->alpha,
                       slot->interpolated, slot->count);
    native_frame_set_stage(-1);
    rhi_set_blocking_waits(dev, 0);
    native_mod_services()->material_use_snapshot(nullptr);
    native_scene_ring_select(-1);
    NativeFrameCounters c;
    native_frame_counters(&c);
    // Both halves are needed, since a frame can begin without reaching its end.
    const int shown = after != before && c.frame_ended;
    // Called for a declined render too, because the ring has to let go of the slot either way.
    native_scene_ring_finish(index, shown, after);
    return shown;
}

int native_render_ring_slot_checked(int index, uint64_t time_tag)
{
    if (!live() || index < 0 || index >= SCENE_RING_SLOTS) return 0;
    return native_render_ring_slot(index, -1, time_tag);
}

int native_render_ring_slot_staged(int index, int stage, uint64_t time_tag)
{
    if (!live() || index < 0 || index >= SCENE_RING_SLOTS) return 0;
    return native_render_ring_slot(index, stage, time_tag);
}

// The present step's calls, each with blocking waits for its duration.
static int with_waits(int (*step)(rhi_device *, int), int arg, int idle)
{
    rhi_device *dev = g_native.dev;
    // idle is the answer when nothing can be presented: acquire and submit report 0, release
    // reports 1.
    if (!live() || !dev) return idle;
    rhi_set_blocking_waits(dev, 1);
    const int r = step(dev, arg);
    rhi_set_blocking_waits(dev, 0);
    return r;
}
// These three give the RHI calls one signature, so that with_waits can take any of them.
static int acquire(rhi_device *dev, int) { return rhi_present_stage_acquire(dev); }
static int submit(rhi_device *dev, int stage) { return rhi_present_stage_submit(dev, (uint32_t)stage); }
static int release(rhi_device *dev, int) { return rhi_present_stage_release(dev); }

int native_present_stage_acquire(void) { return with_waits(acquire, 0, 0); }
int native_present_stage_submit(int stage) { return with_waits(submit, stage, 0); }
int native_present_stage_release(void) { return with_waits(release, 0, 1); }

int native_present_stage_count(void)
{
    return g_native.dev ? (int)rhi_stage_count() : 0;
}

int native_present_repeat(void)
{
    rhi_device *dev = g_native.dev;
    // An enabled present thread owns the display, so a repeat from elsewhere would present
    // alongside it.
    if (native_host_services()->present_thread_enabled() || !g_native.active || !dev) return 0;
    // Beginning the frame comes last among the tests, because once it succeeds the frame must also
    // be ended.
    if (rhi_recreate_pending(dev) || !rhi_begin_frame(dev)) return 0;
    rhi_blit_offscreen_to_swapchain(dev);
    rhi_end_frame(dev);
    return 1;
}
