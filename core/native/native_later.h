// core/native/native_later.h: what the scene core asks of native renderer parts that come later,
// answered for now by native_later_standin.cpp with an idle renderer's answers: no ring slot is
// being presented (the scene ring).
// Simulation or display-owner thread.
#pragma once
#include <cstdint>

struct SceneTri;

// A scene-ring slot being presented: its triangles and words. Null while none is.
struct NativePresentedSlot {
    const SceneTri *tris;
    int32_t count;
    uint32_t back_color, color_word, freeze_word;
    int hud_inline, actor_front;
    int32_t frame;
    uint32_t stamp;
    int intermediate; // an in-between scene, not a canonical one
    int32_t layout[8]; // display x, y, width, height, clip x, y, width, rows
    const uint8_t *shadow_decal; // the scene's shadow-decal parameter block, null while invalid
};
const NativePresentedSlot *native_ring_presented_slot(void);

