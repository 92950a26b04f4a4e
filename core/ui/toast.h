// core/ui/toast.h: on-screen notifications. For now the corner names the options use and the
// notification settings (on or off, corner, default duration); nothing draws notifications
// yet, so there are no slots to post into. Any thread.
#pragma once

// The six notification corners, in the order the options and settings store them.
enum {
    TOAST_TOP_LEFT = 0,
    TOAST_TOP_CENTER = 1,
    TOAST_TOP_RIGHT = 2,
    TOAST_BOTTOM_LEFT = 3,
    TOAST_BOTTOM_CENTER = 4,
    TOAST_BOTTOM_RIGHT = 5,
};

// "top-left" .. "bottom-right" to 0..5, ignoring case and accepting "_" for "-"; -1 for
// null, empty or any other text.
int toast_anchor_from_name(const char *text);

// Whether notifications are shown (on until switched off).
int toast_enabled(void);
void toast_set_enabled(int on);
// The corner 0..5 (top-left until set); other values are ignored.
int toast_anchor(void);
void toast_set_anchor(int anchor);
// The default duration in ms (3000 until set); 0 and negative values are ignored, others are
// capped at 30000.
int toast_default_duration(void);
void toast_set_default_duration(int ms);
