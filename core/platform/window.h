// core/platform/window.h: what the program asks of the window system beyond SDL. Includes
// nothing of ours and never logs: -1 for the caller to report.
#pragma once

// Sends an X11 window to the bottom of the window stack (display: the X11 Display pointer,
// window: its Window id). 0, or -1 without a display or window.
int win32_window_to_bottom(void *x11_display, unsigned long x11_window);
