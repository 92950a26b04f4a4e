// core/native/native_frame.h: the frame function: one native scene into one presented image.
// Settles the window size, the output size and the targets outside the recorded frame, then
// records one RHI frame (uploads, compose, blit) and presents it, with the present trace and
// the counters the present census reads. Display-owner thread; the caller has synced the VRAM
// mirror.
#pragma once
#include <cstdint>

// Renders and presents one frame. time_tag travels with a frame capture; reference_uploaded
// says the caller has just read the reference renderer's picture (the output size then stays
// its size).
void native_render_frame(uint64_t time_tag, int reference_uploaded);

// The upload stage's synced pass: the VRAM upload queue into the VRAM image (all of it for the
// live scene), and a reference picture read since the last upload into its texture. Inside a
// recording frame, before any pass.
void native_vram_upload(void);

// The output size of the native picture for the game's display height and clip rows: 640 x 448
// when neither is known, else 2 x rows high (448 without rows) and as wide as 4:3 of that
// scaled by display height / rows. 0 when the width would not be positive.
int native_output_size(int32_t display_h, int32_t clip_rows, int32_t *w, int32_t *h);

// Resize debounce: a new window size is adopted once it stayed the same for more than 150 ms,
// or at once within 1 s of a fullscreen toggle. Pure: fed sizes and times.
struct NativeResizeTrack {
    int32_t w, h;           // the current size
    int32_t seen_w, seen_h; // the last size seen
    int64_t seen_ns;        // when it was first seen
    int64_t toggle_ns;      // the last fullscreen toggle (0 = none)
};
enum NativeResizeVerdict { NATIVE_RESIZE_NONE, NATIVE_RESIZE_SETTLED, NATIVE_RESIZE_TOGGLE };
// One frame's reading of the window size at now_ns: what to do with it (the track updated).
int native_resize_step(NativeResizeTrack *t, int32_t w, int32_t h, int64_t now_ns);
// Records a fullscreen toggle for the next resize (display-owner thread).
void native_note_fullscreen_toggle(void);

// The frame function's counters (present census inputs).
struct NativeFrameCounters {
    uint32_t never_began, composed, kind_changes, type_changes;
    int last_kind, last_type;
    int frame_ended; // the last call submitted its frame
};
void native_frame_counters(NativeFrameCounters *out);

// The present stage 0..2 the next frames end in instead of presenting; -1 (or any other value):
// present directly. The ring render sets it around its frame.
void native_frame_set_stage(int stage);

// Back to a fresh process (tests).
void native_frame_reset_for_tests(void);
