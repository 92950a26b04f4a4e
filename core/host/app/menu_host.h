// core/host/app/menu_host.h: the settings menu and the notifications in this program: the
// overlay table's menu and notification entries, the pointer read the menu takes, and the
// renderer's view of the menu panel and the notification layout. Boot thread registers.
#pragma once
#include "core/native/native_ui_services.h"

// Installs the overlay table (menu, notification, dev overlay, tool and hotkey entries) and posts
// the TINDREL_OSD_DEMO sample lines.
void menu_host_register(void);

// The pointer's window position and the window height that turns it into panel units (0
// without a window). Any thread.
void menu_host_mouse(float *x, float *y, float *scale);

// The renderer's entries: the panel, the notification layout (the idle layout's margin), the
// live texts.
void menu_host_layout(NativeMenuLayout *out);
float menu_host_toast_inset(float aspect, NativeMenuLayout *out);
void menu_host_layout_begin(NativeToastLayout *layout, float left, float right);
void menu_host_layout_place(NativeToastLayout *layout, int corner, float width, float height,
                            uint32_t flags, float *x, float *y);
int menu_host_toast_snapshot(NativeToastText *out, int capacity);
