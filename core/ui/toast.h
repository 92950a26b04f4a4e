// core/ui/toast.h: on-screen notifications. For now the notification settings (on or off,
// corner, default duration); nothing draws notifications yet, so there are no slots to post
// into. The corners and their names are in core/ui/names/toast_names.h. Any thread.
#pragma once
#include "core/ui/names/toast_names.h"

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
