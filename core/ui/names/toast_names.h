// core/ui/names/toast_names.h: the notification corners and their names, which the option
// parser checks. Any thread.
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
