// core/host/app/menu_host.cpp: the settings menu and the notifications wired into the frame
// loop, the mouse layer and the renderer.
#include "core/host/app/menu_host.h"
#include "core/host/app/input.h"
#include "core/host/app/overlay.h"
#include "core/host/app/present.h"
#include "core/host/app/tools_host.h"
#include "core/host/base/env_switches.h"
#include "core/host/settings/knob.h"
#include "core/native/native_toggles.h"
#include "core/ui/devui.h"
#include "core/ui/menu.h"
#include "core/ui/toast.h"
#include <cstdlib>
#include <cstring>

static_assert(sizeof(NativeToastLayout) == sizeof(ToastLayout), "the layout records match");
static_assert(sizeof(NativeToastText) == sizeof(ToastText), "the text records match");

// The settings table is bound to the options here, before the menu's first save can compare
// against its start values; the pacing rows take the loop's live values.
static void menu_start(const HostOptions *o, int refresh_hz)
{
    knob_sync_from_options(o);
    knob_refresh_pacing();
    menu_init_from_options(o, refresh_hz > 0 ? refresh_hz : 60);
    if (env_switch_on(ENV_MENU_DEMO) && !menu_is_open()) menu_toggle();
}
static void toggle(void) { menu_toggle(); }
static void close_menu(void)
{
    if (menu_is_open()) menu_toggle();
}
static void post_text(const char *source, const char *key, const char *text, int ms)
{
    toast_post(source, key, ms, "%s", text ? text : "");
}

// Return (and Cross) acts on the selected row: EXIT GAME arms and quits, every other row takes
// its next value, as Right gives it.
static void select_row(void)
{
    if (menu_row_is_exit(menu_cursor_row())) menu_activate();
    else menu_adjust(1);
}

static void toggle_devui(void) { devui_toggle(); }

// The level-of-detail hotkey flips extended detail, leaving the fog to the renderer's rule; 1
// when extended detail is on afterwards.
static int toggle_lod(void)
{
    const int extended = g_nolod_extended.load() ? 0 : 1;
    nolod_toggle(extended, -1.0f);
    return extended;
}

static OverlayOps s_overlay; // written once at boot

void menu_host_register(void)
{
    s_overlay = *overlay_idle_ops();
    s_overlay.menu_init = menu_start;
    s_overlay.menu_is_open = menu_is_open;
    s_overlay.menu_toggle = toggle;
    s_overlay.menu_close = close_menu;
    s_overlay.menu_move = menu_cursor_move;
    s_overlay.menu_adjust = menu_adjust;
    s_overlay.menu_select = select_row;
    s_overlay.menu_pointer_event = menu_pointer_event;
    s_overlay.toast_post = post_text;
    s_overlay.devui_is_open = devui_is_open;
    s_overlay.devui_wants_keyboard = devui_wants_keyboard;
    s_overlay.devui_wants_text = devui_wants_text_input;
    s_overlay.devui_wants_mouse = devui_wants_mouse;
    s_overlay.devui_toggle = toggle_devui;
    s_overlay.devui_close = devui_close;
    s_overlay.devui_queue_event = devui_queue_event;
    s_overlay.interp_toggle = present_toggle_interp;
    s_overlay.lod_toggle = toggle_lod;
    tools_host_fill_overlay(&s_overlay);
    overlay_set_ops(&s_overlay);
    const char *demo = env_switch_text(ENV_OSD_DEMO);
    if (demo && *demo) toast_post_demo(atoi(demo));
}

void menu_host_mouse(float *x, float *y, float *scale)
{
    InputMouse m = {};
    input_snapshot_mouse(&m);
    *x = m.x;
    *y = m.y;
    *scale = m.height > 0 ? m.height : 0.0f;
}

void menu_host_layout(NativeMenuLayout *out)
{
    if (!out) return;
    MenuLayout m;
    menu_layout(&m);
    static_assert((int)NATIVE_MENU_ROWS == (int)MENU_ROWS, "the renderer's rows are the menu's");
    *out = {};
    out->x0 = m.x0;
    out->y0 = m.y0;
    out->x1 = m.x1;
    out->y1 = m.y1;
    out->row_top = m.row_y[0] - m.row_height / 2;
    out->row_height = m.row_height;
    out->rows = m.rows;
    memcpy(out->row_centre, m.row_y, sizeof out->row_centre);
    out->title_y = m.title_y;
    out->title_size = m.title_height;
    out->row_size = m.value_height;
    out->label_edge = m.label_right;
    out->value_x = m.value_left;
    out->close_x = m.close_x;
    out->close_y = m.close_y;
    out->close_size = m.close_size;
}

float menu_host_toast_inset(float, NativeMenuLayout *out)
{
    float edge = 0;
    toast_menu_inset(0.0f, &edge, nullptr);
    if (out) {
        if (edge > 0) menu_host_layout(out);
        else *out = {};
    }
    return edge;
}

void menu_host_layout_begin(NativeToastLayout *layout, float left, float right)
{
    ToastLayout r;
    toast_layout_begin(&r, left, right);
    memcpy(layout, &r, sizeof r);
}

void menu_host_layout_place(NativeToastLayout *layout, int corner, float width, float height,
                            uint32_t, float *x, float *y)
{
    ToastLayout r;
    memcpy(&r, layout, sizeof r);
    toast_layout_place(&r, corner, width, height, NATIVE_TOAST_MARGIN, x, y);
    memcpy(layout, &r, sizeof r);
}

int menu_host_toast_snapshot(NativeToastText *out, int capacity)
{
    ToastText t[TOAST_SLOTS];
    const int n = toast_snapshot(t, capacity < TOAST_SLOTS ? capacity : TOAST_SLOTS);
    for (int i = 0; i < n; i++) {
        out[i].id = t[i].id;
        memcpy(out[i].text, t[i].text, sizeof out[i].text);
    }
    return n;
}
