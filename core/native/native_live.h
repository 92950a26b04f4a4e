// core/native/native_live.h: the inline present path and the small entry points through which
// the host's frame loop drives the native renderer on the simulation thread: the VRAM sync
// under the native VRAM mutex, the display claim and the live render (the scene id is the
// scene ring's).
#pragma once
#include <cstdint>

// When the renderer is active and not headless: the VRAM mirror's sync under the native VRAM
// mutex. Before each produced scene. Simulation thread.
void native_vram_sync_locked(void);
// Makes the calling thread the display owner when a device exists.
void native_claim_display(void);
// The inline path: when active and not headless, applies pending mode changes, syncs VRAM,
// reads the reference picture and renders and presents the live scene. Display-owner thread.
void native_render_live(int64_t time_tag);
// The device's display facts; the answers without a device in brackets.
uint64_t native_swapchain_generation(void); // (0)
double native_refresh_hz(void);             // (0)
int native_is_vsync(void);                  // (0)
uint64_t native_present_ids_outstanding(void); // (0)
// Waits up to timeout_ns for the next present: 1 with its id and the ns blocked, 0 on the
// budget, -1 when nothing can be waited for (also without a device).
int native_present_wait(uint64_t timeout_ns, uint64_t *out_id, uint64_t *out_blocked_ns);
