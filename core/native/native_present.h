// core/native/native_present.h: the ring renders and the present stages, through which the
// present thread shows scene-ring slots, directly or staged, and the repeat of the last picture.
// Present thread (the display owner) unless an entry says otherwise.
#pragma once
#include <cstdint>

// Renders ring slot index (picked) with the frame function: into present stage 0..2, or
// presented directly for stage -1. 1 when its frame began and ended (the slot is then presented
// and freed two RHI frames later), else 0 with the slot freed. Blocking RHI waits meanwhile.
int native_render_ring_slot(int index, int stage, uint64_t time_tag);
// The same when the renderer is active, not headless and the index is below 48; else 0.
int native_render_ring_slot_checked(int index, uint64_t time_tag);
int native_render_ring_slot_staged(int index, int stage, uint64_t time_tag);
// The RHI's present step with blocking waits: acquire an image, present stage 0..2 into it, or
// present the held image unchanged. 0 (1 for release) when the renderer is not active, is
// headless or has no device.
int native_present_stage_acquire(void);
int native_present_stage_submit(int stage);
int native_present_stage_release(void);
// 3 present stages when a device exists, else 0.
int native_present_stage_count(void);
// Presents the last offscreen picture again: 1 when it did. Refused while the present thread is
// enabled, when the renderer is not active or has no device, while a swapchain rebuild is
// pending or when the RHI declines the frame.
int native_present_repeat(void);
