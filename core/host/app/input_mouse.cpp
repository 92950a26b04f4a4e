// core/host/app/input_mouse.cpp: the host mouse layer's channel switch.
#include "core/host/app/input_mouse.h"
#include <atomic>

struct MouseState {            // any thread
    std::atomic<int> enabled;
};
static MouseState s_mouse = {{1}};

void input_mouse_set_enabled(int on) { s_mouse.enabled.store(on ? 1 : 0); }
int input_mouse_enabled(void) { return s_mouse.enabled.load(); }
