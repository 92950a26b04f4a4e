// core/native/native_live.cpp: the inline present path, the VRAM sync under the native VRAM
// mutex, the pending scene id and the display claim.
#include "core/native/native_live.h"
#include "core/native/native_frame.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "core/runtime/vbl.h"
#include "core/rhi/rhi_vulkan.h"

// Not while a frame past its GPU budget holds the device: an upload would wait for it.
static int live(void)
{
    return g_native.active && !g_native.headless && !rhi_late_frames_running();
}

void native_vram_sync_locked(void)
{
    if (!live()) return;
    native_vram_lock();
    native_vram_sync();
    native_vram_unlock();
}

void native_claim_display(void)
{
    if (g_native.dev) rhi_claim_display();
}

void native_render_live(int64_t time_tag)
{
    if (!live()) return;
    native_apply_texture_mapping();
    native_apply_notex();
    native_apply_moby_truescope();
    native_vram_sync_locked();
    const int ref = native_upload_reference_frame();
    const uint64_t before = rhi_frame_counter(g_native.dev);
    native_render_frame((uint64_t)time_tag, ref);
    int32_t count = 0;
    uint32_t back = 0, freeze = 0;
    native_scene_select(&count, &back, nullptr, &freeze, nullptr, nullptr);
    const uint32_t frame = (uint32_t)native_scene_frame();
    native_pt_dump(rhi_frame_counter(g_native.dev) != before, frame, frame, freeze, -1, 0, 0, 0,
                   count);
}

uint64_t native_swapchain_generation(void)
{
    return g_native.dev ? rhi_swapchain_generation(g_native.dev) : 0;
}
double native_refresh_hz(void)
{
    return g_native.dev ? rhi_refresh_hz(g_native.dev) : 0;
}
int native_is_vsync(void)
{
    return g_native.dev ? rhi_is_vsync(g_native.dev) : 0;
}
uint64_t native_present_ids_outstanding(void)
{
    return g_native.dev ? rhi_present_ids_outstanding(g_native.dev) : 0;
}
int native_present_wait(uint64_t timeout_ns, uint64_t *out_id, uint64_t *out_blocked_ns)
{
    return g_native.dev ? rhi_present_wait(g_native.dev, timeout_ns, out_id, out_blocked_ns) : -1;
}
