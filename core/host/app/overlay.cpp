// core/host/app/overlay.cpp: the installed overlay table and the idle one.
#include "core/host/app/overlay.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include <atomic>

// Serves both queries and toggles: 0 reads as "not open" or "not wanted" for the queries, and as
// the off or original state for interp_toggle and lod_toggle.
static int no(void) { return 0; }
static void nothing(void) {}
static void no_delta(int) {}
static void no_event(const SDL_Event *) {}
static void no_init(const HostOptions *, int) {}
static void no_mark(int) {}
static void no_glitch(const char *) {}
// Null strings are replaced before they reach the %s formats: source "mods", a null key and text
// "Ready" log as "Ready [mods/?]". The duration is dropped, since a log line does not expire.
static void log_toast(const char *source, const char *key, const char *text, int)
{
    tindrel_logf(TD_LOG_INFO, "osd", "%s [%s/%s]", text ? text : "", source ? source : "?",
                 key ? key : "?");
}

// Filled by position, so the order must follow OverlayOps exactly. Many neighbours share a
// signature, so a swap can compile unnoticed, and an entry missing at the end becomes a null
// pointer that callers would jump through.
static const OverlayOps IDLE = {no_init,   no,        nothing,   nothing,   no_delta,  no_delta,
                                nothing,   nothing,   no,        no,        no,        no,
                                nothing,   nothing,   no_event, no,       nothing,
                                no_mark,   no_glitch, log_toast, no,      no};

struct OverlayState {                    // written at boot, read by any thread
    std::atomic<const OverlayOps *> ops; // nullptr: IDLE
};
static OverlayState s_overlay;

// Only the pointer is kept, so the table must outlive its use here.
void overlay_set_ops(const OverlayOps *ops) { s_overlay.ops.store(ops); }

const OverlayOps *overlay_ops(void)
{
    // Loaded once, so the null test and the returned pointer agree even if another thread installs
    // a table in between.
    const OverlayOps *ops = s_overlay.ops.load();
    return ops ? ops : &IDLE;
}

const OverlayOps *overlay_idle_ops(void) { return &IDLE; }

void overlay_idle_entries(OpsIdleList *out)
{
    // One reference is held for the whole list, so the entries noted all come from the same table.
    // A member added to OverlayOps needs a line below to be noted.
    const OverlayOps &now = *overlay_ops();
    OPS_IDLE_NOTE(out, now, IDLE, menu_init);
    OPS_IDLE_NOTE(out, now, IDLE, menu_is_open);
    OPS_IDLE_NOTE(out, now, IDLE, menu_toggle);
    OPS_IDLE_NOTE(out, now, IDLE, menu_close);
    OPS_IDLE_NOTE(out, now, IDLE, menu_move);
    OPS_IDLE_NOTE(out, now, IDLE, menu_adjust);
    OPS_IDLE_NOTE(out, now, IDLE, menu_select);
    OPS_IDLE_NOTE(out, now, IDLE, menu_pointer_event);
    OPS_IDLE_NOTE(out, now, IDLE, devui_is_open);
    OPS_IDLE_NOTE(out, now, IDLE, devui_wants_keyboard);
    OPS_IDLE_NOTE(out, now, IDLE, devui_wants_text);
    OPS_IDLE_NOTE(out, now, IDLE, devui_wants_mouse);
    OPS_IDLE_NOTE(out, now, IDLE, devui_toggle);
    OPS_IDLE_NOTE(out, now, IDLE, devui_close);
    OPS_IDLE_NOTE(out, now, IDLE, devui_queue_event);
    OPS_IDLE_NOTE(out, now, IDLE, fillpick_active);
    OPS_IDLE_NOTE(out, now, IDLE, fillpick_toggle);
    OPS_IDLE_NOTE(out, now, IDLE, fillpick_mark);
    OPS_IDLE_NOTE(out, now, IDLE, glitch_mark_request);
    OPS_IDLE_NOTE(out, now, IDLE, toast_post);
    OPS_IDLE_NOTE(out, now, IDLE, interp_toggle);
    OPS_IDLE_NOTE(out, now, IDLE, lod_toggle);
}
