// core/native/native_live.cpp: the inline present path, the VRAM sync under the native VRAM
// mutex, the pending scene id and the display claim.
#include "core/native/native_live.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/vram_mirror.h"
#include "core/runtime/vbl.h"

struct NativeLive { // simulation thread
    uint32_t pending_id; // 0 = none
    uint32_t next_seq;   // the ring's next sequence number (0 read as 1)
};
static NativeLive s_live;

static int live(void)
{
    return g_native.active && !g_native.headless;
}

void native_vram_sync_locked(void)
{
    if (!live()) return;
    const int held = native_vram_lock() == 0;
    native_vram_sync();
    if (held) native_vram_unlock();
}

void native_mark_scene_id(void)
{
    if (!s_live.next_seq) s_live.next_seq = 1;
    s_live.pending_id = s_live.next_seq | 0x80000000u;
}

uint32_t native_scene_id(void)
{
    return s_live.pending_id ? s_live.pending_id : tindrel_frame;
}

void native_scene_id_clear(void)
{
    s_live.pending_id = 0;
}

void native_claim_display(void)
{
    if (g_native.dev) rhi_claim_display();
}
