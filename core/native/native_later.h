// core/native/native_later.h: what the scene core asks of native renderer parts that come later,
// answered for now by native_later_standin.cpp with an idle renderer's answers: no area capture
// is requested (the present census), a VRAM move touches no framebuffer snapshot and no snapshot
// slot holds an image.
// Simulation or display-owner thread.
#pragma once
#include <cstdint>

// The frame an area capture asks the scene selection for (0 = none).
int32_t native_capture_area_frame(void);
// A VRAM move, for the framebuffer snapshots.
void fbsnap_on_move(int sx, int sy, int w, int h, int dx, int dy);
// A framebuffer snapshot's RGBA pixels and size (null when the slot 0..7 holds none) and its
// image id (0 for none or a slot out of range). Rendering thread.
const uint8_t *fbsnap_image(int32_t slot, int32_t *width, int32_t *height);
uint64_t fbsnap_image_id(int32_t slot);

