// core/native/native_ui_services.cpp: the idle table of the overlays' services and its
// registration.
#include "core/native/native_ui_services.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <initializer_list>

// Supplies a harmless answer for every overlay service and a table that callers can use without
// checking entries for null. The live table starts as a copy of the idle one; registration resets
// it and then lays the non-null entries of the given table over it. Callers fetch the live table
// by pointer and call through it. Most idle functions return zero or do nothing, but the toast
// layout really computes positions and a posted toast goes to the log. The layout needs its begin
// call before the first place call, since the fill heights are kept in the caller's layout struct.
static const NativeLevelRow *no_levels(size_t *out_count)
{
    if (out_count) *out_count = 0;
    return nullptr;
}
static int no(void)
{
    return 0;
}
static int32_t top_left(void)
{
    return 0;
}
static void closed_menu(NativeMenuLayout *out)
{
    if (out) *out = {};
}
// Returns a count of 0 and leaves the output array untouched, so a caller may read only as many
// placements as the result says.
static int no_placements(int64_t, const NativeToastHeight *, int, ToastPlacement *, int)
{
    return 0;
}
// Clears the layout as well as returning 0, so a caller that looks at the struct sees a closed
// menu with no rows.
static float no_inset(float, NativeMenuLayout *out)
{
    closed_menu(out);
    return 0.0f;
}
// Clearing the whole struct empties all six corner stacks; without it, boxes would continue below
// or above those of the previous pass.
static void layout_begin(NativeToastLayout *layout, float left, float right)
{
    *layout = {};
    layout->left = left;
    layout->right = right;
}
// Corners 0..2 are on the top edge, 3..5 on the bottom; 0 and 3 left, 1 and 4 centre.
static void layout_place(NativeToastLayout *layout, int corner, float width, float height,
                         uint32_t, float *x, float *y)
{
    const float m = NATIVE_TOAST_MARGIN;
    // An unknown corner falls back to top left, which also keeps the index into used within its
    // six elements.
    if (corner < 0 || corner > 5) corner = 0;
    // The remainder gives the column and the comparison with 3 further down gives the edge: corner
    // 5 is column 2 on the bottom, so bottom right.
    const int column = corner % 3;
    float px = layout->left + m;
    if (column == 2) px = layout->right - m - width;
    if (column == 1) {
        // With a band from 0 to 1.6 and a width of 0.4 the box starts at 0.6. A box too wide for
        // the band, say 1.2 in 0 to 1, would start at -0.1, so the left margin position is kept
        // and the overflow goes to the right.
        const float centred = (layout->left + layout->right - width) / 2;
        px = centred > px ? centred : px;
    }
    // Holds the heights and gaps of earlier boxes at this corner, without the margin at the window
    // edge. For two boxes 0.05 high, the top corners give y 0.012 and then 0.074; the bottom
    // corners give 0.938 and then 0.876, growing upwards.
    const float used = layout->used[corner];
    *x = px;
    *y = corner < 3 ? m + used : 1.0f - m - used - height;
    // Each placement moves the stack on, so calling twice for the same box would reserve its space
    // twice.
    layout->used[corner] = used + height + m;
}
// The unnamed duration is ignored, because a log line does not expire.
static void log_toast(const char *source, const char *key, int, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 511 characters is cut and still terminated. The result is then logged
    // through a %s, so percent signs in it are not read as a format again.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    tindrel_logf(TD_LOG_INFO, "osd", "%s/%s: %s", source ? source : "-", key ? key : "-", text);
}
static void no_devui_init(rhi_device *, SDL_Window *, const NativeOptions *) {}
// Serves both as the overlay's shutdown and as the menu's blink tick, which share the same
// signature.
static void no_devui(void) {}
static void no_devui_draw(rhi_device *) {}
static uint32_t no_fillpick_generation(void) { return 0; }
// The answer is -1 because 0 would already mean a recorded NOFILL verdict.
static int no_verdict(uint32_t, int32_t, int32_t) { return -1; }
static void drop_target(const FillPickTarget *) {}
// The outputs are not written, so they mean nothing unless the result is 1.
static int no_target(uint32_t *, int32_t *, int32_t *) { return 0; }

static void no_walk(NativeWalkRecord *out)
{
    // Unlike the menu layout stub, this one needs a non-null record.
    memset(out, 0, sizeof *out);
}
static void no_present_record(const NativePresentRecord *) {}
static void drop_walk_census(const NativeWalkCensus *) {}
static int no_toasts(NativeToastText *, int)
{
    return 0;
}

// An empty string rather than null lets the caller print or measure the title without a check.
static const char *no_text(void)
{
    return "";
}
static const char *no_label(int)
{
    return "";
}
static void no_value(int, char *buf, size_t size)
{
    // Writes just the terminator, and nothing at all when the buffer has no room for it.
    if (buf && size) buf[0] = 0;
}
static int no_row(int)
{
    return 0;
}
static uint32_t no_blink(void)
{
    return 0;
}
static void no_height(float) {}
static void no_rect(float, float, float, float) {}
static void no_pose(double, double, double, double, double) {}
static void zero_pose(double *x, double *y, double *z, double *yaw, double *pitch)
{
    // Each output is checked by itself, so a caller can ask for part of the pose and pass null for
    // the rest.
    for (double *p : {x, y, z, yaw, pitch})
        if (p) *p = 0;
}
static void no_flight(double) {}

// Every member needs an entry here: one left out would be null, and a null in the registered table
// would then leave it null in the live one. A new service also needs its line in the registration
// and in the idle listing below.
static const NativeUiServices IDLE = {
    .levelwarp_level_table = no_levels,
    .menu_is_open = no,
    .menu_layout = closed_menu,
    .toast_enabled = no,
    .toast_any_live = no,
    .toast_anchor = top_left,
    .toast_animate = no_placements,
    .toast_menu_inset = no_inset,
    .toast_layout_begin = layout_begin,
    .toast_layout_place = layout_place,
    .toast_post = log_toast,
    .devui_init = no_devui_init,
    .devui_shutdown = no_devui,
    .devui_draw = no_devui_draw,
    .devui_wants_frame = no,
    .fillpick_generation = no_fillpick_generation,
    .fillpick_enabled = no,
    .fillpick_preview_active = no,
    .fillpick_verdict_of = no_verdict,
    .fillpick_set_target = drop_target,
    .fillpick_get_target = no_target,
    .glitch_mark_latest_walk = no_walk,
    .glitch_mark_record_present = no_present_record,
    .glitch_mark_record_walk = drop_walk_census,
    .toast_snapshot = no_toasts,
    .menu_title = no_text,
    .menu_row_label = no_label,
    .menu_row_value = no_value,
    .menu_row_is_exit = no_row,
    .menu_cursor_row = no,
    .menu_blink_counter = no_blink,
    .menu_blink_tick = no_devui,
    .menu_set_value_text_height = no_height,
    .menu_set_close_rect = no_rect,
    .menu_close_hovered = no,
    .camlock_active = no,
    .camlock_toggle = no,
    .camlock_has_pose = no,
    .camlock_pose_moved = no,
    .camlock_set_pose = no_pose,
    .camlock_get_pose = zero_pose,
    .camlock_update = no_flight,
};
// Starting from the idle copy means that calls made before registration, or without one, still
// find a function.
static NativeUiServices s_ops = IDLE; // written at boot, before the simulation starts

// Leaves the destination alone for a null source, so the idle function put there by the reset
// stays. Both arguments share one type, so entries with different signatures cannot be mixed up.
template <typename F> static void take(F *dst, F src)
{
    if (src) *dst = src;
}

void native_ui_services_set_ops(const NativeUiServices *ops)
{
    // The reset comes first so that nothing from an earlier registration survives, and a null
    // table returns everything to idle. The argument must not be the live table itself, because
    // this line would overwrite it before it is read.
    s_ops = IDLE;
    if (!ops) return;
    // Entries are copied one at a time and without a lock, so no other thread may be calling
    // through the table during registration. The caller's table is not needed afterwards, but the
    // functions it names are.
    take(&s_ops.levelwarp_level_table, ops->levelwarp_level_table);
    take(&s_ops.menu_is_open, ops->menu_is_open);
    take(&s_ops.menu_layout, ops->menu_layout);
    take(&s_ops.toast_enabled, ops->toast_enabled);
    take(&s_ops.toast_any_live, ops->toast_any_live);
    take(&s_ops.toast_anchor, ops->toast_anchor);
    take(&s_ops.toast_animate, ops->toast_animate);
    take(&s_ops.toast_menu_inset, ops->toast_menu_inset);
    take(&s_ops.toast_layout_begin, ops->toast_layout_begin);
    take(&s_ops.toast_layout_place, ops->toast_layout_place);
    take(&s_ops.toast_post, ops->toast_post);
    take(&s_ops.devui_init, ops->devui_init);
    take(&s_ops.devui_shutdown, ops->devui_shutdown);
    take(&s_ops.devui_draw, ops->devui_draw);
    take(&s_ops.devui_wants_frame, ops->devui_wants_frame);
    take(&s_ops.fillpick_generation, ops->fillpick_generation);
    take(&s_ops.fillpick_enabled, ops->fillpick_enabled);
    take(&s_ops.fillpick_preview_active, ops->fillpick_preview_active);
    take(&s_ops.fillpick_verdict_of, ops->fillpick_verdict_of);
    take(&s_ops.fillpick_set_target, ops->fillpick_set_target);
    take(&s_ops.fillpick_get_target, ops->fillpick_get_target);
    take(&s_ops.glitch_mark_latest_walk, ops->glitch_mark_latest_walk);
    take(&s_ops.glitch_mark_record_present, ops->glitch_mark_record_present);
    take(&s_ops.glitch_mark_record_walk, ops->glitch_mark_record_walk);
    take(&s_ops.toast_snapshot, ops->toast_snapshot);
    take(&s_ops.menu_title, ops->menu_title);
    take(&s_ops.menu_row_label, ops->menu_row_label);
    take(&s_ops.menu_row_value, ops->menu_row_value);
    take(&s_ops.menu_row_is_exit, ops->menu_row_is_exit);
    take(&s_ops.menu_cursor_row, ops->menu_cursor_row);
    take(&s_ops.menu_blink_counter, ops->menu_blink_counter);
    take(&s_ops.menu_blink_tick, ops->menu_blink_tick);
    take(&s_ops.menu_set_value_text_height, ops->menu_set_value_text_height);
    take(&s_ops.menu_set_close_rect, ops->menu_set_close_rect);
    take(&s_ops.menu_close_hovered, ops->menu_close_hovered);
    take(&s_ops.camlock_active, ops->camlock_active);
    take(&s_ops.camlock_toggle, ops->camlock_toggle);
    take(&s_ops.camlock_has_pose, ops->camlock_has_pose);
    take(&s_ops.camlock_pose_moved, ops->camlock_pose_moved);
    take(&s_ops.camlock_set_pose, ops->camlock_set_pose);
    take(&s_ops.camlock_get_pose, ops->camlock_get_pose);
    take(&s_ops.camlock_update, ops->camlock_update);
}

void native_ui_services_idle_entries(OpsIdleList *out)
{
    // Hands over the live table, the idle table and the member name for each service, in the same
    // order as the registration. A service without a line here would be missing from the listing.
    OPS_IDLE_NOTE(out, s_ops, IDLE, levelwarp_level_table);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_is_open);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_layout);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_enabled);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_any_live);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_anchor);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_animate);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_menu_inset);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_layout_begin);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_layout_place);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_post);
    OPS_IDLE_NOTE(out, s_ops, IDLE, devui_init);
    OPS_IDLE_NOTE(out, s_ops, IDLE, devui_shutdown);
    OPS_IDLE_NOTE(out, s_ops, IDLE, devui_draw);
    OPS_IDLE_NOTE(out, s_ops, IDLE, devui_wants_frame);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_generation);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_enabled);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_preview_active);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_verdict_of);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_set_target);
    OPS_IDLE_NOTE(out, s_ops, IDLE, fillpick_get_target);
    OPS_IDLE_NOTE(out, s_ops, IDLE, glitch_mark_latest_walk);
    OPS_IDLE_NOTE(out, s_ops, IDLE, glitch_mark_record_present);
    OPS_IDLE_NOTE(out, s_ops, IDLE, glitch_mark_record_walk);
    OPS_IDLE_NOTE(out, s_ops, IDLE, toast_snapshot);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_title);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_row_label);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_row_value);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_row_is_exit);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_cursor_row);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_blink_counter);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_blink_tick);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_set_value_text_height);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_set_close_rect);
    OPS_IDLE_NOTE(out, s_ops, IDLE, menu_close_hovered);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_active);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_toggle);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_has_pose);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_pose_moved);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_set_pose);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_get_pose);
    OPS_IDLE_NOTE(out, s_ops, IDLE, camlock_update);
}

// The pointer stays the same for the whole run, and a later registration shows through pointers
// fetched earlier. A function pointer copied out of the table would not follow such a change.
const NativeUiServices *native_ui_services(void)
{
    return &s_ops;
}
