// core/runtime/rewind.h: the rewind ring: keyframes of the machine 60 frames apart while the
// game plays a level, found again for a rewind step. Simulation thread.
#pragma once
#include "core/runtime/savestate.h"
#include <cstdint>

enum : uint32_t { REWIND_KEYFRAME_FRAMES = 60, REWIND_MAX_SECONDS = 600 };

struct RewindKeyframe {
    StateSnapshot *snapshot; // allocated at the slot's first use, kept for reuse
    uint32_t frame;
    uint32_t input_log_length; // entries of the per-tick input log at the capture
    uint32_t valid;
};

// Sets the window: every keyframe and the ring freed, then seconds + 1 keyframes (seconds
// above REWIND_MAX_SECONDS count as that); 0 or less turns rewind off. Logs the window.
void rewind_configure(int seconds);
// 1 while the ring has slots.
int rewind_enabled(void);
// The ring's slot count (0 while off).
uint32_t rewind_slot_count(void);
// Every keyframe invalid, write position and next keyframe frame 0; snapshots stay.
void rewind_clear(void);
// The per-frame step: with allowed 0 (not playing a level) the ring empties; else a keyframe
// is captured when frame has reached the next keyframe frame. input_log_length is the input
// log's entry count now.
void rewind_keyframe(CPUState *cpu, uint32_t frame, int allowed, uint32_t input_log_length);
// The valid keyframe with the largest frame at or below target (the lowest slot of equal
// frames), or null.
RewindKeyframe *rewind_find_keyframe(uint32_t target);
// The valid keyframe with the smallest frame (the oldest state the window holds), or null.
RewindKeyframe *rewind_oldest_keyframe(void);
// Invalidates every keyframe captured after frame.
void rewind_drop_after(uint32_t frame);
// The ring's discontinuity subscriber: as rewind_clear.
void rewind_on_discontinuity(void);
// Back to a fresh process: ring freed, not subscribed (tests).
void rewind_reset(void);
