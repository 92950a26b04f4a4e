// core/host/app/display.cpp: the installed display and the idle one.
#include "core/host/app/display.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include <atomic>

// Keeps one atomic pointer to the table of display calls and gives callers that table, or a table
// of no-ops while the pointer is null, so the loop calls through it without a check. The idle
// entries report success from start and 0 Hz as refresh rate, which the frame loop reads as
// unknown. The idle listing is fed the table in force and the idle one, entry by entry.
static int idle_start(const HostOptions *) { return 0; }
static void idle_input(uint32_t) {}
static void idle_event(const SDL_Event *) {}
static void idle_present(const DisplayFrame *) {}
static void idle_shutdown(void) {}
static int idle_refresh_hz(void) { return 0; }
static void idle_unshown(const DisplayFrame *) {}
static void idle_toggle_fullscreen(void)
{
    tindrel_logf(TD_LOG_INFO, "native", "fullscreen toggle: no window shows the game");
}

static void idle_window_requests(void) {}

// Filled by position, so the order must follow DisplayOps: several entries share a signature, and
// swapping two of those would still compile.
static const DisplayOps NO_DISPLAY = {"none",         idle_start,    idle_input,      idle_event,
                                      idle_present,   idle_shutdown, idle_refresh_hz,
                                      idle_unshown,   idle_toggle_fullscreen, idle_window_requests};

struct DisplayState {                  // written at boot, read by the loop and the pump
    std::atomic<const DisplayOps *> ops; // nullptr: NO_DISPLAY
};
static DisplayState s_display;

void display_set_ops(const DisplayOps *ops) { s_display.ops.store(ops); }

const DisplayOps *display_ops(void)
{
    // Loaded once, so the pointer tested is the pointer returned even if another thread stores in
    // between.
    const DisplayOps *ops = s_display.ops.load();
    return ops ? ops : &NO_DISPLAY;
}

int display_installed(void) { return s_display.ops.load() != nullptr; }

void display_idle_entries(OpsIdleList *out)
{
    const DisplayOps &now = *display_ops();
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, start);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, input);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, event);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, present);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, shutdown);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, refresh_hz);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, unshown);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, toggle_fullscreen);
    OPS_IDLE_NOTE(out, now, NO_DISPLAY, apply_window_requests);
}
