// core/ui/ui_host.cpp: the program's table for core/ui and its idle entries.
#include "core/ui/ui_host.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"

// Keeps the one table through which core/ui calls the program. s_ops starts as a copy of IDLE,
// whose entries log, do nothing or report nothing, so a caller of ui_host() needs no null test.
// ui_host_set_ops lays the given entries over those defaults, and ui_host_idle_entries passes both
// tables to the idle listing entry by entry.
static void idle_skip_to_level(int level)
{
    tindrel_logf(TD_LOG_INFO, "levelwarp", "no host: skip to level %d dropped", level);
}
static void idle_request_quit(void)
{
    tindrel_logf(TD_LOG_INFO, "menu", "no host: quit request dropped");
}
static void idle_mouse(float *x, float *y, float *scale)
{
    *x = *y = -1.0f;
    *scale = 0.0f;
}
static uint64_t idle_clicks(int) { return 0; }
static int64_t idle_wheel(void) { return 0; }
static int idle_owner(void) { return 0; }
static void idle_probe(const char *, const char *, ...) {}
static int idle_no(void) { return 0; }

// Filled by position, so the order must follow UiHostOps; the compiler would not notice two
// entries of the same type swapped.
static const UiHostOps IDLE = {idle_skip_to_level, idle_request_quit, idle_mouse, idle_clicks,
                               idle_wheel,         idle_owner,        idle_probe, idle_no,
                               idle_no};
static UiHostOps s_ops = IDLE;

void ui_host_set_ops(const UiHostOps *ops)
{
    // Starting from IDLE keeps no entry of an earlier registration.
    s_ops = IDLE;
    if (!ops) return;
#define TAKE(entry) if (ops->entry) s_ops.entry = ops->entry
    TAKE(kelto_skip_to_level);
    TAKE(host_request_quit);
    TAKE(input_snapshot_mouse);
    TAKE(input_mouse_clicks);
    TAKE(input_mouse_wheel);
    TAKE(input_mouse_ui_owner);
    TAKE(input_mouse_probe_logf);
    TAKE(input_mouse_usable);
    TAKE(input_mouse_inject_active);
#undef TAKE
}

void ui_host_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, IDLE, kelto_skip_to_level);
    OPS_IDLE_NOTE(out, s_ops, IDLE, host_request_quit);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_snapshot_mouse);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_clicks);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_wheel);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_ui_owner);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_probe_logf);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_usable);
    OPS_IDLE_NOTE(out, s_ops, IDLE, input_mouse_inject_active);
}

// Points at s_ops itself, so a pointer kept by a caller sees later registrations too.
const UiHostOps *ui_host(void) { return &s_ops; }
