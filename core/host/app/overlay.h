// core/host/app/overlay.h: the seam between the run and the in-game overlays: the settings
// menu, the developer overlay, the fill-tag picker, glitch marks, notifications, the
// interpolation and level-of-detail toggles. The frame loop, the mouse layer and the event
// filter reach them only through this table. The idle table answers that no menu or overlay is
// open, toggles engage nothing, and a notification's text is logged under "osd"; the program
// installs the menu, the developer overlay and the notifications (core/host/app/menu_host.h),
// the fill-tag picker and the glitch marks (core/host/app/tools_host.h).
#pragma once

struct OpsIdleList;

union SDL_Event;
struct HostOptions;

// Every entry is required (the idle table fills each). The menu and overlay entries run on the
// loop's thread, except the queries, which any thread may make.
struct OverlayOps {
    // Once when the frame loop starts: the display's refresh in whole hertz (60 when unknown).
    void (*menu_init)(const HostOptions *o, int refresh_hz);
    int (*menu_is_open)(void);
    void (*menu_toggle)(void);
    void (*menu_close)(void);
    void (*menu_move)(int delta);     // the cursor by -1 or +1
    void (*menu_adjust)(int delta);   // the selected row's value by -1 or +1
    void (*menu_select)(void);        // acts on the selected row: increases it, or activates EXIT GAME
    void (*menu_pointer_event)(void); // every pass while the menu is open
    int (*devui_is_open)(void);
    int (*devui_wants_keyboard)(void);
    int (*devui_wants_text)(void);
    int (*devui_wants_mouse)(void);
    void (*devui_toggle)(void);
    void (*devui_close)(void);
    // A copy of a pumped event for the overlay's own queue. Pumping thread.
    void (*devui_queue_event)(const SDL_Event *ev);
    int (*fillpick_active)(void);
    void (*fillpick_toggle)(void);
    // verdict 1 fill, 0 no fill, -1 none; 2 undo; 3 toggles the preview.
    void (*fillpick_mark)(int verdict);
    void (*glitch_mark_request)(const char *reason);
    // A notification: source, key (replaces a live one of the same key), text, ms (0: default).
    void (*toast_post)(const char *source, const char *key, const char *text, int ms);
    // Flip and return the new state (1 on).
    int (*interp_toggle)(void);
    int (*lod_toggle)(void);          // 1 extended, 0 original
};

// Installs ops (nullptr: the idle table). Boot, before the loop; tests install doubles.
void overlay_set_ops(const OverlayOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void overlay_idle_entries(OpsIdleList *out);
// The installed table; never nullptr.
const OverlayOps *overlay_ops(void);
// The idle table (tests wrap it).
const OverlayOps *overlay_idle_ops(void);
