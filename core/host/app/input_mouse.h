// core/host/app/input_mouse.h: the host mouse layer. The window's mouse events become
// thread-safe counters and levels (pointer and window size in points, held buttons, press
// counts, whole-count motion totals, a wheel total in 1/256 notches); it decides which host
// interface owns the mouse, applies relative-mode capture for the owners that ask, lets a
// double click toggle fullscreen, hides an idle cursor, and replays a script of mouse and key
// events (TINDREL_MOUSE_INJECT) for unattended runs.
//
// SDL2: motion comes in whole numbers (a script's fractional motion travels in an event type
// of ours), key events carry no device id (the script's are recognised as the filter drains
// them), and relative mode is one switch for the whole program.
#pragma once
#include <cstdint>

struct SDL_Window;
union SDL_Event;
struct InputMouse;

enum : uint32_t { INPUT_MOUSE_INJECT_MARKER = 0xFFFF0001u }; // device id of scripted events

// ---- set-up ----

// Once at boot, when the window exists (the window that shows the game; null: none). Reads
// the probe and raw-injection switches, loads the TINDREL_MOUSE_INJECT script, reads the
// window size, takes the start time. Nothing when already ready. Boot thread.
void input_mouse_init(SDL_Window *fallback);
int input_mouse_ready(void);
// The --mouse switch (on until switched off) and whether the mouse may be read: enabled and
// the input lock off. Any thread.
void input_mouse_set_enabled(int on);
int input_mouse_enabled(void);
int input_mouse_usable(void);
// Loads a script (the steps replace the loaded ones); 0, or -1 when the file cannot be opened
// (logged). Bad lines are logged and skipped.
int input_mouse_inject_load(const char *path);

// ---- the pumping thread ----

// Every pumped event (the event filter calls it first).
void input_mouse_event(const SDL_Event *ev);
// 1 when ev is one of the script's events (a marked mouse event, the script's motion, or a key
// event the script pushed, which this call takes off its list). The event filter asks once per
// event, before the input lock.
int input_mouse_event_injected(const SDL_Event *ev);
// Once per pump iteration before the events are polled: the probe line and the script.
void input_mouse_pump(void);
// Once per pump iteration after the input was sampled: relative mode on or off.
void input_mouse_apply_capture(void);
// The cursor shown while the overlay or the menu is open or wants the mouse, or while input
// came within the last 2,000 ms; hidden otherwise (SDL is called only on a change).
void input_mouse_cursor_autohide(void);
// A keyboard or mouse event's time (SDL ticks, ms) as the last input activity. Any thread.
void input_mouse_note_activity(uint64_t ms);

// ---- readers (any thread) ----

int input_mouse_ui_owner(void);            // 2 overlay, 1 settings menu, 0 nobody
uint64_t input_mouse_clicks(int button);   // presses of button index 0..4; 0 otherwise
int64_t input_mouse_motion(int axis);      // whole counts since start, axis 0 x, 1 y
int64_t input_mouse_wheel(void);           // 1/256 notches since start
int input_mouse_capture_applied(void);
int input_mouse_capture_requested(void);   // any owner asks
uint32_t input_mouse_pump_count(void);
int input_mouse_inject_active(void);       // the script has at least one step
// The snapshot's mouse part: position, window size, buttons, inside flag, taken as one (a
// position is never paired with another moment's window size).
void input_mouse_copy_part(InputMouse *out);

// ---- requests ----

// Capture for an owner bit (negative: ignored). Bit 0 the frame loop (free camera, camlock),
// bit 1 the script, mod k bit k + 2. Any thread.
void input_mouse_request_capture(int owner_bit, int on);
// The settings-menu request: open 1 asks to open, 0 to close. Taken by the frame loop: 1 and
// *open set when one was pending, else 0.
void input_mouse_request_menu(int open);
int input_mouse_take_menu_request(int *open);
// The script's screenshot request, read and cleared by the frame loop.
int input_mouse_take_shot_request(void);
// The frame loop wrote a player screenshot: the script's steps after a "shot" go on.
void input_mouse_shot_done(void);
// A double click may toggle fullscreen: the menu closed, no capture requested, and no key-map
// action binding the left button.
int input_mouse_double_click_fullscreen_allowed(void);
void input_mouse_note_double_click(void);
uint32_t input_mouse_double_clicks(void);

// ---- probe ----

int input_mouse_probe_on(void);
// With the probe on, logs (info, "mouse") "name: text"; nothing otherwise.
void input_mouse_probe_logf(const char *name, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Back to a fresh process (tests): not ready, no script, counters zero, enabled.
void input_mouse_reset(void);
