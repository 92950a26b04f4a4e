// core/ui/toast.h: on-screen notifications: eight slots of text lines with update keys and a
// rate limit per source, their fade-in, hold and fade-out, the eased stacking of the visible
// lines and the layout pass that places boxes at the six corners. Any thread posts; the frame
// host animates and the text builder snapshots on the rendering side. The corners and their
// names are in core/ui/names/toast_names.h.
#pragma once
#include "core/native/native_ui_services.h"
#include "core/ui/names/toast_names.h"
#include <cstdint>

enum {
    TOAST_SLOTS = 8,
    TOAST_SOURCES = 8,
    TOAST_TEXT_BYTES = 64,  // 63 characters
    TOAST_KEY_BYTES = 40,   // 39 characters
    TOAST_SOURCE_BYTES = 24 // 23 characters
};

// A live line's text for the text builder.
struct ToastText {
    uint32_t id;
    char text[TOAST_TEXT_BYTES];
};

// One layout pass: the usable band and how far each corner's stack has grown (panel units).
struct ToastLayout {
    float left, right;
    float stack[6];
};

// Posts a line (source null or empty: "host"; key null or empty: none; duration 0: the
// default, at most 30000 ms). Dropped while notifications are off, while the frame loop runs
// frames off the committed timeline, or past the source's budget (4 posts, 2 more a second).
void toast_post(const char *source, const char *key, int duration_ms, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Whether notifications are shown (on until switched off); switching off clears every line.
int toast_enabled(void);
void toast_set_enabled(int on);
// The corner 0..5 (top-left until set); other values are ignored.
int toast_anchor(void);
void toast_set_anchor(int anchor);
// The default duration in ms (3000 until set); 0 and negative values are ignored, others are
// capped at 30000.
int toast_default_duration(void);
void toast_set_default_duration(int ms);

// Empties every slot and source, restarts the id and posting counters, forgets the last pass.
void toast_clear_all(void);
// 1 while any slot holds a line.
int toast_any_live(void);
// Up to max live lines in posting order; the count.
int toast_snapshot(ToastText *out, int max);
// Advances the timing and the stacking to now_ns for the measured lines (a line without a
// measurement, or with a negative height, waits) and writes at most out_max placements in
// posting order; the count. A line's timing starts at its first pass.
int toast_animate(int64_t now_ns, const NativeToastHeight *measured, int measured_count,
                  ToastPlacement *out, int out_max);

// Starts a pass between left and right. Places one box of width w and height h at a corner
// with the margin from the edges: its top-left corner; boxes of one corner stack by h + 0.01.
// A corner outside 0..5 (or no record) gives 0, 0.
void toast_layout_begin(ToastLayout *record, float left, float right);
void toast_layout_place(ToastLayout *record, int anchor, float w, float h, float margin,
                        float *out_x, float *out_y);
// The settings panel's right edge while the menu is open, else 0 (out_edge); the larger of it
// and left (out_left). Either may be null.
void toast_menu_inset(float left, float *out_edge, float *out_left);

// The boot's sample lines: min(count, 8) lines from sources "demo0".."demo7", 30000 ms each.
void toast_post_demo(int count);
