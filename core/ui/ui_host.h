// core/ui/ui_host.h: what the overlays and tools need of the program (core/host/app), as one
// table the program registers at boot. Until then, and for a null entry, the idle entries hold:
// a request is logged and dropped, there is no pointer and probing is off. Simulation thread,
// except the pointer reads (any thread).
#pragma once
#include <cstdint>

struct OpsIdleList;

struct UiHostOps {
    // Arms the title-screen boot into a level (the host's skip-to-level).
    void (*kelto_skip_to_level)(int level);
    // Asks the frame loop to quit (the user's quit).
    void (*host_request_quit)(void);
    // The pointer's window position and the scale that turns it into panel units (the
    // window's height in the same units; 0 without a pointer).
    void (*input_snapshot_mouse)(float *x, float *y, float *scale);
    // Presses of mouse button 0..4 since start; the wheel in 1/256 notches since start; who owns
    // the mouse (2 the developer overlay, 1 the settings menu, 0 nobody).
    uint64_t (*input_mouse_clicks)(int button);
    int64_t (*input_mouse_wheel)(void);
    int (*input_mouse_ui_owner)(void);
    // A mouse probe line under name; printed only while probing is on.
    void (*input_mouse_probe_logf)(const char *name, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
    // The mouse may be read (enabled, input lock off); a mouse-inject script has steps. Any
    // thread.
    int (*input_mouse_usable)(void);
    int (*input_mouse_inject_active)(void);
};

// Registers the table (null: all idle); null entries take the idle ones.
void ui_host_set_ops(const UiHostOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void ui_host_idle_entries(OpsIdleList *out);
// The table in force, every entry filled.
const UiHostOps *ui_host(void);
