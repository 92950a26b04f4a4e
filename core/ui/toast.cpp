// core/ui/toast.cpp: the notification settings.
#include "core/ui/toast.h"
#include <atomic>

enum { DEFAULT_DURATION_MS = 3000, MAX_DURATION_MS = 30000 };

struct ToastSettings {          // any thread
    std::atomic<int> enabled;
    std::atomic<int> anchor;
    std::atomic<int> duration_ms;
};
static ToastSettings s_toast = {{1}, {TOAST_TOP_LEFT}, {DEFAULT_DURATION_MS}};

int toast_enabled(void) { return s_toast.enabled.load(); }
void toast_set_enabled(int on) { s_toast.enabled.store(on ? 1 : 0); }

int toast_anchor(void) { return s_toast.anchor.load(); }
void toast_set_anchor(int anchor)
{
    if (anchor >= TOAST_TOP_LEFT && anchor <= TOAST_BOTTOM_RIGHT) s_toast.anchor.store(anchor);
}

int toast_default_duration(void) { return s_toast.duration_ms.load(); }
void toast_set_default_duration(int ms)
{
    // A negative duration would show nothing; it is ignored like 0.
    if (ms <= 0) return;
    s_toast.duration_ms.store(ms > MAX_DURATION_MS ? MAX_DURATION_MS : ms);
}
