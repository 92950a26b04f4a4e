// core/platform/window.cpp: the X11 side of core/platform/window.h.
#include "core/platform/window.h"
#include <X11/Xlib.h>

// Lowers a window through Xlib, then flushes, because Xlib may otherwise keep the request in its
// own buffer.
int win32_window_to_bottom(void *x11_display, unsigned long x11_window)
{
    if (!x11_display || !x11_window) return -1;
    Display *d = static_cast<Display *>(x11_display);
    XLowerWindow(d, (Window)x11_window);
    XFlush(d);
    return 0;
}
