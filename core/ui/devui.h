// core/ui/devui.h: the developer config overlay, a Dear ImGui layer over the native frame: the
// whole settings table as an editable, filterable table with the saved block's save and reset,
// and the capture flags that keep the GUI's keys and mouse away from the game.
// The event queue is filled on the main thread and drained on the thread that records the
// frame; the capture queries answer on any thread; everything else runs on the recording thread.
#pragma once
#include <cstddef>
#include <cstdint>

union SDL_Event;
struct SDL_Window;
struct rhi_device;
struct HostOptions;
struct ModUiWidgets;

enum { DEVUI_EVENT_SLOTS = 512, DEVUI_PATH_MAX = 1024, DEVUI_STATUS_MAX = 256 };

// The host's options the overlay binds the settings table to and reads --devui-open from (they
// outlive the overlay). Before the overlay starts.
void devui_set_host_options(const HostOptions *o);
// --devui-open when given (>= 0), else TINDREL_DEVUI_OPEN not empty and not "0".
int devui_open_at_boot(const HostOptions *o);
// Sets the overlay up for a windowed device: the GUI's context with its settings file, its SDL
// back end and the renderer over the RHI; open at boot when devui_open_at_boot says so. 1 when
// ready (also when already), 0 with the reason logged. Recording thread.
int devui_init(rhi_device *dev, SDL_Window *window);
// A frame: the queued events fed to the GUI, then, while the overlay wants a frame on the
// device it was set up for, the GUI drawn into the open main pass of the frame being recorded.
void devui_draw(rhi_device *dev);
void devui_shutdown(void);
// "x,y" (two integers, one comma, nothing else): 1 with the position, else 0.
int devui_parse_inject_mouse(const char *text, int32_t *x, int32_t *y);
int devui_ready(void);
int devui_is_open(void);
// Flips the shown flag when ready; the new value (0 when not ready).
int devui_toggle(void);
void devui_close(void);
// A copy of a pumped window event; a full queue drops it with a warning at the 1st, 257th ...
void devui_queue_event(const SDL_Event *ev);
int devui_wants_keyboard(void);
int devui_wants_text_input(void);
int devui_wants_mouse(void);
int devui_wants_frame(void);
// The 12 widgets handed to every mod section; called only inside an ImGui frame.
const ModUiWidgets *devui_widgets(void);

// The Mods panel inside the main window; one mod's UI section, inline (with its status lines)
// or in its own window, with the GUI's style and the window's layout state kept around it and
// the section refused after errors on three presents in a row; a section's error reported
// (tag "mods"). Inside the overlay's frame.
void devui_draw_mods_panel(void);
void devui_draw_mod_sections(size_t index, const char *mod_id, int own_window, int no_input);
void devui_mod_ui_error(const char *mod_id, const char *message);

// What the overlay reads of the fill-tag picker; idle: off.
void devui_set_fillpick_query(int (*active)(void));
// What draws the picker's crosshair and inspector into the frame while it is on; idle: nothing.
void devui_set_fillpick_draw(void (*draw)(void));

// Tests: a context with its font atlas built and no back ends, display w x h; a frame of it (the
// queued events are drained and dropped) with dt seconds elapsed; the events queued; the
// screen rectangle (x0, y0, x1, y1) of the last frame's value widget of a settings row (by key)
// or of a button (by label): 1 when drawn.
// Each named key is its own index in io.KeysDown there.
int devui_init_headless(int w, int h);
// The headless context drawn over dev by devui_draw from now on; 1, or 0 (not headless-ready,
// or the renderer failed).
int devui_attach_headless(rhi_device *dev);
void devui_frame_headless(float dt);
// The text of a GUI settings file through ImGui's loader, as the overlay's set-up reads it.
void devui_load_ini_headless(const char *data, size_t size);
int devui_queued_events(void);
int devui_test_rect(const char *name, float out[4]);
// The source column's words of a settings row drawn in the last frame ("edited (restart)",
// "def [saved]" ...), or null.
const char *devui_test_source(const char *key);
const char *devui_status_line(void);
