// core/host/app/input_mouse.cpp: the host mouse layer: events into counters, the UI owner,
// capture, the idle cursor, double-click fullscreen, the injection script and the probe.
#include "core/host/app/input_mouse.h"
#include "core/host/app/session.h"
#include "core/host/app/input.h"
#include "core/host/app/overlay.h"
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/keymap.h"
#include <SDL.h>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Turns SDL's mouse events into a pointer record and running totals of presses, motion and wheel,
// which other threads read at their own pace. An optional script is played back by
// input_mouse_pump, which pushes events into SDL's queue so that they return through
// input_mouse_event like a device's. Capture, menu and screenshot wishes are just recorded as
// flags; whoever owns the window or the frame loop picks them up and acts. input_mouse_init has to
// run first, since events and pumping do nothing until it sets ready.
static const char TAG[] = "mouse";
enum {
    BUTTONS = 5,
    KEY_FIFO = 64,               // script key events pushed and not yet drained
    CURSOR_IDLE_MS = 2000,
    LINE_BYTES = 256,
};
// The values index VERBS and VERB_ARGS, so a new verb has to take the same place in all three.
enum Verb : uint32_t {
    V_MOVE, V_DOWN, V_UP, V_CLICK2, V_REL, V_WHEEL, V_MENU, V_CAPTURE, V_SHOT, V_KEYDOWN, V_KEYUP,
    V_COUNT
};
static const char *const VERBS[V_COUNT] = {"move", "down",    "up",   "click2",  "rel",  "wheel",
                                           "menu", "capture", "shot", "keydown", "keyup"};
// The least number of arguments a line needs; surplus words are ignored.
static const int VERB_ARGS[V_COUNT] = {2, 1, 1, 1, 2, 1, 1, 1, 0, 1, 1};

struct Step {                    // 24 bytes
    // Milliseconds since input_mouse_init, or a pump iteration counted from 1.
    uint32_t time;
    uint32_t in_ms;              // else pump iterations
    uint32_t verb;
    uint32_t a;                  // a float for move, rel and wheel; an integer for menu, capture
    float b;
    uint32_t code;               // SDL button number or scancode
};
static_assert(sizeof(Step) == 24, "a script step is 24 bytes");

// The values of the last probe line. The fields leave no padding between them, which the byte
// comparison in probe_line depends on.
struct ProbeSeen {               // pumping thread
    float x, y, w, h;
    uint32_t mask, inside;
    uint64_t press[BUTTONS];
    int64_t dx, dy, wheel;
};
// What a reader pairs: a position is only meaningful against the window size it was taken in.
struct Pointer {
    float x, y, width, height;   // points
    uint32_t mask, inside;
};
// What identifies a scripted key event once it comes back out of SDL's queue, as key events have
// no field for a marker.
struct KeyPush {
    uint32_t type;
    int32_t scancode;
};

// Fields shared across threads are atomics or, for the pointer, under pointer_lock; the script,
// the remainders, the key FIFO and the probe's last values belong to the pumping thread.
struct MouseLayer {
    std::atomic<int> ready;
    std::atomic<SDL_Window *> fallback;
    std::atomic<int> disabled;               // zero means on, so the record starts enabled
    int probe, raw;
    uint64_t start_ms;
    std::mutex pointer_lock;
    Pointer pointer;                         // under pointer_lock
    // Presses since start. Reading does not clear this or the motion and wheel totals, so several
    // readers can each work from differences.
    std::atomic<uint64_t> press[BUTTONS];
    std::atomic<int64_t> motion[2];
    // The fraction of a unit of motion not yet added to the whole-number totals, per axis.
    float remainder[2];
    std::atomic<int64_t> wheel;
    std::atomic<SDL_mutex *> cap_lock;
    // An elem_size of 0 marks the vector as not set up yet.
    ModVec cap_bits;                         // "mouse_cap_bits", under cap_lock
    // The number of bits set in cap_bits, changed under cap_lock but readable without it.
    std::atomic<int> cap_owners;
    std::atomic<int> cap_applied;
    std::atomic<uint32_t> pump_count;
    std::atomic<int> menu_request;           // 0 none, 1 close, 2 open
    std::atomic<int> shot_request;
    std::atomic<int> shot_pending;           // a script screenshot not yet written
    std::atomic<uint32_t> double_clicks;
    std::atomic<uint64_t> activity_ms;
    int cursor_state;                        // 0 unknown, 1 shown, 2 hidden
    ModVec steps;                            // the script's Step records
    size_t next_step;
    int step_beat;                // the frame loop's heartbeat when the last step ran (-1: none)
    int steps_loaded;
    KeyPush key_fifo[KEY_FIFO];
    int key_head, key_count;
    ProbeSeen seen;
    uint32_t motion_event;                   // SDL's number of our motion event; 0 until registered
};
static MouseLayer s_m;

// ---- packing ----

static uint32_t fbits(float f)
{
    // Copying the bytes keeps the bit pattern, where a cast would convert the value: 1.0f becomes
    // 0x3F800000.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
static float bitsf(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}
static Pointer load_pointer(void)
{
    std::lock_guard<std::mutex> hold(s_m.pointer_lock);
    return s_m.pointer;
}
static void load_pos(float *x, float *y)
{
    const Pointer p = load_pointer();
    *x = p.x;
    *y = p.y;
}

// ---- switches ----

void input_mouse_set_enabled(int on) { s_m.disabled.store(on ? 0 : 1); }
int input_mouse_enabled(void) { return !s_m.disabled.load(); }
// The input lock suspends the mouse without touching the user's switch, so unlocking restores the
// earlier state.
int input_mouse_usable(void) { return input_mouse_enabled() && !input_locked(); }
int input_mouse_ready(void) { return s_m.ready.load(); }
int input_mouse_probe_on(void) { return s_m.probe; }

void input_mouse_probe_logf(const char *name, const char *format, ...)
{
    if (!s_m.probe) return;
    // Longer text is cut to 255 characters.
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    tindrel_logf(TD_LOG_INFO, TAG, "%s: %s", name ? name : "?", text);
}

// The window the boot gave: the one that shows the game.
static SDL_Window *current_window(void) { return s_m.fallback.load(); }

// The event's window size in points: 1 and *w, *h when known, else 0 (the stored one stands).
static int window_size(uint32_t window_id, float *w, float *h)
{
    // An id of 0, or one whose window has closed, falls back to the boot's window.
    SDL_Window *win = window_id ? SDL_GetWindowFromID(window_id) : nullptr;
    if (!win) win = current_window();
    if (!win) return 0;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(win, &ww, &wh);
    if (ww <= 0 || wh <= 0) return 0;
    *w = (float)ww;
    *h = (float)wh;
    return 1;
}

static void refresh_size(uint32_t window_id)
{
    float w, h;
    // SDL is asked before the lock is taken, so readers of the pointer do not wait on a window
    // call.
    if (!window_size(window_id, &w, &h)) return;
    std::lock_guard<std::mutex> hold(s_m.pointer_lock);
    s_m.pointer.width = w;
    s_m.pointer.height = h;
}

// A motion's position with the size of the window it came from, in one step.
static void store_motion_pos(uint32_t window_id, float x, float y)
{
    float w, h;
    // Without a known size the position is still stored, against the size already held.
    const int sized = window_size(window_id, &w, &h);
    std::lock_guard<std::mutex> hold(s_m.pointer_lock);
    if (sized) {
        s_m.pointer.width = w;
        s_m.pointer.height = h;
    }
    s_m.pointer.x = x;
    s_m.pointer.y = y;
}

static uint32_t motion_event_type(void)
{
    if (!s_m.motion_event) {
        const Uint32 t = SDL_RegisterEvents(1);
        // SDL returns (Uint32)-1 when its user event numbers run out. The field then stays 0 and
        // the next call tries again.
        if (t != (Uint32)-1) s_m.motion_event = t;
    }
    return s_m.motion_event;
}

// Whole numbers of a script's floats, clamped (a script may say 1e30 or nan).
static int32_t to_i32(float v)
{
    // NaN is the one value that differs from itself.
    if (!(v == v)) return 0;
    // As a float this limit is 2^31, so the test catches the first value that no longer fits;
    // converting it with a cast would be undefined.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

// ---- events ----

static void add_motion(int axis, float rel)
{
    // An infinity or NaN would stay in the remainder and spoil all later motion on the axis.
    if (!std::isfinite(rel)) return;
    float r = s_m.remainder[axis] + rel;
    // A remainder of 0.6 and a motion of 0.7 make 1.3: 1 is added to the total and 0.3 is kept.
    // Truncation goes towards zero, so -1.2 adds -1 and keeps -0.2.
    const float whole = std::trunc(r);
    s_m.remainder[axis] = r - whole;
    if (whole != 0.0f)
        s_m.motion[axis].fetch_add((int64_t)to_i32(whole), std::memory_order_relaxed);
}

// The button has to be 1 to BUTTONS, which the caller checks, since it selects both the bit and
// the counter: right, button 3, is bit 0x4 and press[2]. Position and mask change under one lock,
// so a reader does not see a click at the old place. A release changes the mask but not the press
// count.
static void set_button(int button, int down, float x, float y)
{
    {
        std::lock_guard<std::mutex> hold(s_m.pointer_lock);
        const uint32_t bit = 1u << (button - 1);
        s_m.pointer.x = x;
        s_m.pointer.y = y;
        s_m.pointer.mask = down ? s_m.pointer.mask | bit : s_m.pointer.mask & ~bit;
    }
    if (down) s_m.press[button - 1].fetch_add(1, std::memory_order_relaxed);
}

static void set_inside(int inside)
{
    std::lock_guard<std::mutex> hold(s_m.pointer_lock);
    s_m.pointer.inside = inside ? 1 : 0;
}

static void window_event(const SDL_WindowEvent &w)
{
    switch (w.event) {
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED: refresh_size(w.windowID); break;
    case SDL_WINDOWEVENT_ENTER: set_inside(1); break;
    case SDL_WINDOWEVENT_LEAVE: set_inside(0); break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (s_m.probe)
            tindrel_logf(TD_LOG_INFO, TAG, "focus %s (capture requested=%d applied=%d)",
                         w.event == SDL_WINDOWEVENT_FOCUS_GAINED ? "gained" : "lost",
                         input_mouse_capture_requested(), input_mouse_capture_applied());
        break;
    default: break;
    }
}

// The script's motion: position in data1, relative motion in data2, two float bits each.
static void unpack_pair(void *p, float *a, float *b)
{
    // The pair fills all 64 bits of the pointer value, so this needs 64-bit pointers. The values
    // 1.0 and 2.0 travel as 0x400000003F800000, the first in the low half.
    const uint64_t v = (uint64_t)(uintptr_t)p;
    *a = bitsf((uint32_t)v);
    *b = bitsf((uint32_t)(v >> 32));
}
static void *pack_pair(float a, float b)
{
    return (void *)(uintptr_t)((uint64_t)fbits(a) | (uint64_t)fbits(b) << 32);
}

void input_mouse_event(const SDL_Event *ev)
{
    if (!ev || !s_m.ready.load()) return;
    // Window events are taken before the usable check, so size and the inside flag stay current
    // while the mouse is switched off or locked.
    if (ev->type == SDL_WINDOWEVENT) {
        window_event(ev->window);
        return;
    }
    // The number is handed out at run time and cannot be a case label, so the script's motion
    // arrives in the default branch below.
    const int ours = s_m.motion_event && ev->type == s_m.motion_event;
    uint32_t which = 0;
    switch (ev->type) {
    case SDL_MOUSEMOTION: which = ev->motion.which; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: which = ev->button.which; break;
    case SDL_MOUSEWHEEL: which = ev->wheel.which; break;
    default:
        if (!ours) return;
        which = INPUT_MOUSE_INJECT_MARKER;
        break;
    }
    // Marked events get through a disabled or locked mouse, which lets a script run undisturbed by
    // a real device. Scripted buttons and wheel lose the mark in raw mode and are then dropped
    // like a device's; scripted motion keeps it.
    if (!input_mouse_usable() && which != INPUT_MOUSE_INJECT_MARKER) return;
    if (ours) {
        float x, y, dx, dy;
        unpack_pair(ev->user.data1, &x, &y);
        unpack_pair(ev->user.data2, &dx, &dy);
        store_motion_pos(ev->user.windowID, x, y);
        add_motion(0, dx);
        add_motion(1, dy);
        return;
    }
    switch (ev->type) {
    case SDL_MOUSEMOTION:
        store_motion_pos(ev->motion.windowID, (float)ev->motion.x, (float)ev->motion.y);
        add_motion(0, (float)ev->motion.xrel);
        add_motion(1, (float)ev->motion.yrel);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        // Buttons beyond the five have no bit or counter.
        if (ev->button.button < 1 || ev->button.button > BUTTONS) break;
        set_button(ev->button.button, ev->type == SDL_MOUSEBUTTONDOWN, (float)ev->button.x,
                   (float)ev->button.y);
        break;
    case SDL_MOUSEWHEEL: {
        float amount = ev->wheel.preciseY;
        // SDL reports the flipped direction with the sign reversed; negating gives both settings
        // the same meaning.
        if (ev->wheel.direction == SDL_MOUSEWHEEL_FLIPPED) amount = -amount;
        // The total is kept in 1/256 of a wheel step, so fine scrolling is not lost: 0.5 adds 128
        // and -1 adds -256.
        const int32_t steps = std::isfinite(amount) ? to_i32(std::round(amount * 256.0f)) : 0;
        if (steps) s_m.wheel.fetch_add(steps, std::memory_order_relaxed);
        break;
    }
    default: break;
    }
}

// Mouse events are told by their marker or event type, but a matching key event consumes its FIFO
// entry. Call this once per key event, or the second call answers 0 or uses up the entry of a
// later press.
int input_mouse_event_injected(const SDL_Event *ev)
{
    if (!ev) return 0;
    switch (ev->type) {
    case SDL_MOUSEMOTION: return ev->motion.which == INPUT_MOUSE_INJECT_MARKER;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return ev->button.which == INPUT_MOUSE_INJECT_MARKER;
    case SDL_MOUSEWHEEL: return ev->wheel.which == INPUT_MOUSE_INJECT_MARKER;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (!s_m.key_count) return 0;
        // Just the oldest entry is compared, because pushed keys leave SDL's queue in the order
        // they went in. A device's key with another type or scancode in between leaves the entry
        // waiting.
        const KeyPush &k = s_m.key_fifo[s_m.key_head];
        if (k.type != ev->type || k.scancode != (int32_t)ev->key.keysym.scancode) return 0;
        s_m.key_head = (s_m.key_head + 1) % KEY_FIFO;
        s_m.key_count--;
        return 1;
    }
    default: return s_m.motion_event && ev->type == s_m.motion_event;
    }
}

// ---- capture ----

static SDL_mutex *cap_lock(void)
{
    // The mutex is made on first use, from whichever thread asks first. The result is null when
    // SDL cannot create one.
    SDL_mutex *m = s_m.cap_lock.load();
    if (m) return m;
    SDL_mutex *made = SDL_CreateMutex();
    if (!made) return nullptr;
    // On failure the exchange loads the winner's mutex into m, so both threads end up using the
    // same one.
    if (!s_m.cap_lock.compare_exchange_strong(m, made)) {
        SDL_DestroyMutex(made); // another thread installed its mutex first
        return m;
    }
    return made;
}

// Each bit stands for one owner, and the count moves just when a bit really changes. Asking twice
// for the same bit therefore needs one release, and a release without a request does nothing. Bit
// 70 is bit 6 of word 1.
void input_mouse_request_capture(int bit, int on)
{
    if (bit < 0) return;
    SDL_mutex *m = cap_lock();
    if (!m) return;
    SDL_LockMutex(m);
    if (!s_m.cap_bits.elem_size)
        mod_vec_init(&s_m.cap_bits, sizeof(uint64_t), 1, "mouse_cap_bits", 1);
    const size_t word = (size_t)bit / 64;
    const uint64_t mask = 1ull << (bit % 64);
    uint64_t *w = nullptr;
    // The vector grows for a request but not for a release. A bit past its end is already off, so
    // w stays null and both branches are skipped, as they are when growing fails.
    if (word < mod_vec_count(&s_m.cap_bits) || (on && mod_vec_resize(&s_m.cap_bits, word + 1) == 0))
        w = (uint64_t *)mod_vec_get(&s_m.cap_bits, word);
    if (w && on && !(*w & mask)) {
        *w |= mask;
        s_m.cap_owners.fetch_add(1);
    } else if (w && !on && (*w & mask)) {
        *w &= ~mask;
        s_m.cap_owners.fetch_sub(1);
    }
    SDL_UnlockMutex(m);
}

int input_mouse_capture_requested(void) { return s_m.cap_owners.load() > 0; }
int input_mouse_capture_applied(void) { return s_m.cap_applied.load(); }

// The result is 2 for the developer UI, 1 for the menu and 0 for none; the developer UI wins when
// both are open.
int input_mouse_ui_owner(void)
{
    const OverlayOps *ov = overlay_ops();
    if (ov->devui_is_open() || ov->devui_wants_mouse()) return 2;
    return ov->menu_is_open() ? 1 : 0;
}

// Works out the wanted state from the owners, the switches and the open overlays, then calls SDL
// just when it differs from the last one applied. Capture thus drops when a menu opens and comes
// back when it closes, with the owners' requests untouched.
void input_mouse_apply_capture(void)
{
    const OverlayOps *ov = overlay_ops();
    const int menu = ov->menu_is_open(), devui = ov->devui_is_open() || ov->devui_wants_mouse();
    const int fillpick = ov->fillpick_active();
    const int want = input_mouse_usable() && input_mouse_capture_requested() && !menu && !devui &&
                     !fillpick;
    if (want == s_m.cap_applied.load()) return;
    SDL_Window *w = current_window();
    // cap_applied is left as it was, so a later call tries again once there is a window.
    if (!w) return;
    // SDL2's relative mode is one switch for the program, not a window's.
    if (SDL_SetRelativeMouseMode(want ? SDL_TRUE : SDL_FALSE) != 0)
        tindrel_logf(TD_LOG_WARN, TAG, "relative mode %d: %s", want, SDL_GetError());
    s_m.cap_applied.store(want);
    if (s_m.probe)
        tindrel_logf(TD_LOG_INFO, TAG,
                     "capture %s (req_owners=%d menu=%d devui=%d fillpick=%d enabled=%d)",
                     want ? "on" : "off", s_m.cap_owners.load(), menu, devui, fillpick,
                     input_mouse_enabled());
}

// ---- the cursor ----

void input_mouse_note_activity(uint64_t ms)
{
    s_m.activity_ms.store(ms, std::memory_order_relaxed);
}

void input_mouse_cursor_autohide(void)
{
    const OverlayOps *ov = overlay_ops();
    const uint64_t now = SDL_GetTicks64();
    const uint64_t last = s_m.activity_ms.load(std::memory_order_relaxed);
    // A time of 0 means that no activity was noted, and the cursor hides. Otherwise it shows up to
    // 1999 ms after the last activity and hides at 2000, unless an overlay needs it.
    const int show = ov->devui_is_open() || ov->devui_wants_mouse() || ov->menu_is_open() ||
                     (last && now - last < CURSOR_IDLE_MS);
    const int state = show ? 1 : 2;
    // The state is not remembered while video is down, so the first call after it starts still
    // reaches SDL.
    if (state == s_m.cursor_state || !SDL_WasInit(SDL_INIT_VIDEO)) return;
    s_m.cursor_state = state;
    SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

// ---- requests ----

void input_mouse_request_menu(int open) { s_m.menu_request.store(open ? 2 : 1); }

int input_mouse_take_menu_request(int *open)
{
    // Reading and clearing in one step serves a request once. Of two requests made before this
    // call, the later one stands.
    const int r = s_m.menu_request.exchange(0);
    if (!r) return 0;
    if (open) *open = r == 2;
    return 1;
}

int input_mouse_take_shot_request(void) { return s_m.shot_request.exchange(0); }
// Ends the wait in input_mouse_pump. Taking the request is not enough, as the picture is still to
// be written at that point.
void input_mouse_shot_done(void) { s_m.shot_pending.store(0); }

// A double click is left alone when its clicks already mean something: in the menu, under capture,
// or with the left button bound in the key map.
int input_mouse_double_click_fullscreen_allowed(void)
{
    if (overlay_ops()->menu_is_open() || input_mouse_capture_requested()) return 0;
    return !keymap_left_click_bound();
}

void input_mouse_note_double_click(void)
{
    // fetch_add returns the count before the addition.
    const uint32_t n = s_m.double_clicks.fetch_add(1) + 1;
    if (s_m.probe) tindrel_logf(TD_LOG_INFO, TAG, "double-click fullscreen engaged (count=%u)", n);
}
uint32_t input_mouse_double_clicks(void) { return s_m.double_clicks.load(); }

// ---- readers ----

uint64_t input_mouse_clicks(int button)
{
    // Buttons count from 0 here, so left is 0, while SDL's events count from 1. An index out of
    // range reads as 0.
    return button >= 0 && button < BUTTONS ? s_m.press[button].load(std::memory_order_relaxed) : 0;
}
int64_t input_mouse_motion(int axis)
{
    return axis == 0 || axis == 1 ? s_m.motion[axis].load(std::memory_order_relaxed) : 0;
}
int64_t input_mouse_wheel(void) { return s_m.wheel.load(std::memory_order_relaxed); }
uint32_t input_mouse_pump_count(void) { return s_m.pump_count.load(std::memory_order_relaxed); }
// Stays set after the last step has run, until a reset or another load.
int input_mouse_inject_active(void) { return s_m.steps_loaded; }

void input_mouse_copy_part(InputMouse *out)
{
    if (!out) return;
    // A single locked copy keeps position, size and buttons from one moment together.
    const Pointer p = load_pointer();
    out->x = p.x;
    out->y = p.y;
    out->width = p.width;
    out->height = p.height;
    out->buttons = p.mask;
    out->inside = p.inside;
}

// ---- the script ----

static int button_word(const char *w)
{
    static const char *const NAMES[BUTTONS] = {"left", "middle", "right", "x1", "x2"};
    // The order of the names gives SDL's button numbers, left 1 to x2 5, which leaves 0 free for
    // an unknown word.
    for (int i = 0; i < BUTTONS; i++)
        if (strcmp(w, NAMES[i]) == 0) return i + 1;
    return 0;
}

// Accepts digits with an optional "ms": "250ms" is 250 milliseconds, "12" is pump iteration 12,
// and "12s" or "-1" is refused.
static int parse_time(const char *t, uint32_t *time, uint32_t *in_ms)
{
    const char *p = t;
    uint64_t v = 0;
    if (!isdigit((unsigned char)*p)) return -1;
    for (; isdigit((unsigned char)*p); p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the number is.
        if (v > 0xFFFFFFFFull) return -1;
    }
    *in_ms = 0;
    if (strcmp(p, "ms") == 0) *in_ms = 1;
    else if (*p) return -1;
    *time = (uint32_t)v;
    return 0;
}

static int parse_float(const char *s, float *out)
{
    char *end = nullptr;
    const float v = strtof(s, &end);
    // Refuses text without a number and text with something after it, such as "1.5x". Forms like
    // "nan" and "1e30" do pass, so later whole-number conversions go through to_i32.
    if (!end || end == s || *end) return -1;
    *out = v;
    return 0;
}

// One line's fields into a step: 1 made, 0 skipped silently, -1 bad time, -2 bad line.
static int parse_line(char *line, Step *st)
{
    if (char *hash = strchr(line, '#')) *hash = 0;
    char f[4][32] = {};
    // The longest length allowed per field; all are below the 32 bytes of the buffers, so the
    // strcpy and its terminator fit. Too long a first field is reported as a bad time, any other
    // as a bad line.
    const size_t limit[4] = {23, 15, 31, 31};
    int n = 0;
    for (char *tok = strtok(line, " \t\r\n"); tok && n < 4; tok = strtok(nullptr, " \t\r\n")) {
        if (strlen(tok) > limit[n]) return n == 0 ? -1 : -2;
        strcpy(f[n++], tok);
    }
    // Blank lines, pure comments and a lone word end here without a message.
    if (n < 2) return 0;
    *st = Step{};
    if (parse_time(f[0], &st->time, &st->in_ms) != 0) return -1;
    int verb = -1;
    for (int v = 0; v < (int)V_COUNT; v++)
        if (strcmp(f[1], VERBS[v]) == 0) verb = v;
    if (verb < 0 || n - 2 < VERB_ARGS[verb]) return -2;
    st->verb = (uint32_t)verb;
    float a = 0, b = 0;
    switch (verb) {
    case V_MOVE:
    case V_REL:
        if (parse_float(f[2], &a) || parse_float(f[3], &b)) return -2;
        st->a = fbits(a);
        st->b = b;
        break;
    case V_WHEEL:
        if (parse_float(f[2], &a)) return -2;
        st->a = fbits(a);
        break;
    case V_DOWN:
    case V_UP:
    case V_CLICK2:
        // The assignment is meant: 0 is the unknown button, which makes the line bad.
        if (!(st->code = (uint32_t)button_word(f[2]))) return -2;
        break;
    case V_MENU:
    case V_CAPTURE: {
        char *end = nullptr;
        const long v = strtol(f[2], &end, 10);
        if (!end || end == f[2] || *end) return -2;
        // Any number but 0 counts as on.
        st->a = (uint32_t)(v != 0);
        break;
    }
    case V_KEYDOWN:
    case V_KEYUP: {
        const SDL_Scancode sc = SDL_GetScancodeFromName(f[2]);
        if (sc == SDL_SCANCODE_UNKNOWN) return -2;
        st->code = (uint32_t)sc;
        break;
    }
    default: break;
    }
    return 1;
}

// Replaces the current script with the file's and starts at its first step. Bad lines are logged
// and left out, and the load still returns 0. Just a file that cannot be opened gives -1, and an
// earlier script then stays in place.
int input_mouse_inject_load(const char *path)
{
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "TINDREL_MOUSE_INJECT: cannot open %s", path ? path : "");
        return -1;
    }
    mod_vec_free(&s_m.steps);
    mod_vec_init(&s_m.steps, sizeof(Step), 16, nullptr, 0);
    s_m.next_step = 0;
    // With -1 the first step does not wait for frame loop passes.
    s_m.step_beat = -1;
    char buf[LINE_BYTES];
    int line_no = 0;
    while (fgets(buf, sizeof buf, f)) {
        line_no++;
        // A line longer than the buffer goes on in the next read; its tail is dropped.
        const size_t len = strlen(buf);
        if (len == sizeof buf - 1 && buf[len - 1] != '\n') {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {}
        }
        // parse_line cuts the buffer up in place, so the messages below need an untouched copy.
        char copy[LINE_BYTES];
        memcpy(copy, buf, sizeof copy);
        if (char *nl = strpbrk(copy, "\r\n")) *nl = 0;
        Step st;
        const int r = parse_line(buf, &st);
        if (r == -1) {
            char t[32] = {};
            sscanf(copy, "%31s", t);
            tindrel_logf(TD_LOG_WARN, TAG, "TINDREL_MOUSE_INJECT: %s:%d: bad time '%s'", path,
                         line_no, t);
            continue;
        }
        if (r == -2) {
            tindrel_logf(TD_LOG_WARN, TAG, "TINDREL_MOUSE_INJECT: %s:%d: bad line: %s", path,
                         line_no, copy);
            continue;
        }
        if (r == 0) continue;
        Step *slot = (Step *)mod_vec_push(&s_m.steps);
        // Without room for another step, loading stops and the steps read so far are kept.
        if (!slot) break;
        *slot = st;
    }
    fclose(f);
    s_m.steps_loaded = mod_vec_count(&s_m.steps) > 0;
    tindrel_logf(TD_LOG_INFO, TAG, "TINDREL_MOUSE_INJECT: %d lines from %s",
                 (int)mod_vec_count(&s_m.steps), path);
    return 0;
}

static uint32_t window_id(void)
{
    SDL_Window *w = current_window();
    return w ? SDL_GetWindowID(w) : 0;
}

// The click lands at the stored position, so a move pushed earlier counts only once its event has
// been handled. The pacing in input_mouse_pump gives the loop time for that.
static void push_button(int down, int button, int clicks)
{
    float x, y;
    load_pos(&x, &y);
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id();
    // In raw mode the event carries a device number of 0 and is treated as real input, subject to
    // the switch and the lock.
    e.button.which = s_m.raw ? 0u : (uint32_t)INPUT_MOUSE_INJECT_MARKER;
    e.button.button = (Uint8)button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = (Uint8)clicks;
    e.button.x = to_i32(x);
    e.button.y = to_i32(y);
    SDL_PushEvent(&e);
}

static void push_motion(float x, float y, float dx, float dy)
{
    SDL_Event e;
    SDL_zero(e);
    // An event type of our own is used because SDL2's motion event holds whole numbers, which
    // would lose the script's fractions.
    const uint32_t type = motion_event_type();
    if (!type) return;
    e.type = type;
    e.user.windowID = window_id();
    e.user.data1 = pack_pair(x, y);
    e.user.data2 = pack_pair(dx, dy);
    SDL_PushEvent(&e);
}

static void push_key(int down, int sc)
{
    // A pushed event does not change SDL's own keyboard state, so the held key is given to the
    // input layer separately.
    input_inject_key(sc, down, s_m.raw);
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = (SDL_Scancode)sc;
    e.key.keysym.sym = SDL_GetKeyFromScancode((SDL_Scancode)sc);
    // The raw form looks like a device's key; the scripted one is known as the filter drains it.
    if (!s_m.raw && s_m.key_count < KEY_FIFO) {
        // The entry goes in before the event is pushed, so it is there when the event is drained.
        // The ring wraps: with the head at 62 and 3 entries waiting, the new one takes slot 1.
        s_m.key_fifo[(s_m.key_head + s_m.key_count) % KEY_FIFO] = KeyPush{e.type, sc};
        s_m.key_count++;
    }
    SDL_PushEvent(&e);
}

static void run_step(const Step &st)
{
    float x, y;
    load_pos(&x, &y);
    switch (st.verb) {
    // A move names the target and a rel names the distance; the other half comes from the stored
    // position. From 100,50 a "move 130 40" sends a motion of 30,-10, and a "rel 5 0" sends the
    // position 105,50.
    case V_MOVE: push_motion(bitsf(st.a), st.b, bitsf(st.a) - x, st.b - y); break;
    case V_REL: push_motion(x + bitsf(st.a), y + st.b, bitsf(st.a), st.b); break;
    case V_DOWN: push_button(1, (int)st.code, 1); break;
    case V_UP: push_button(0, (int)st.code, 1); break;
    case V_CLICK2:
        // One press and one release, both carrying a click count of 2, so the press total rises by
        // one.
        push_button(1, (int)st.code, 2);
        push_button(0, (int)st.code, 2);
        break;
    case V_WHEEL: {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = window_id();
        e.wheel.which = s_m.raw ? 0u : (uint32_t)INPUT_MOUSE_INJECT_MARKER;
        e.wheel.preciseY = bitsf(st.a);
        e.wheel.y = to_i32(bitsf(st.a));
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
        break;
    }
    case V_MENU: input_mouse_request_menu((int)st.a); break;
    // The script is the capture owner with bit 1, so its release leaves other owners' requests
    // standing.
    case V_CAPTURE: input_mouse_request_capture(1, (int)st.a); break;
    case V_SHOT:
        // Pending is set before the request is visible. The other way round, the frame loop could
        // finish the picture first and its clearing would be overwritten, leaving the script
        // waiting.
        s_m.shot_pending.store(1);
        s_m.shot_request.store(1);
        break;
    case V_KEYDOWN: push_key(1, (int)st.code); break;
    case V_KEYUP: push_key(0, (int)st.code); break;
    default: break;
    }
}

static void probe_line(uint32_t n)
{
    ProbeSeen now = {};
    const Pointer p = load_pointer();
    now.x = p.x;
    now.y = p.y;
    now.w = p.width;
    now.h = p.height;
    now.mask = p.mask;
    now.inside = p.inside;
    for (int i = 0; i < BUTTONS; i++) now.press[i] = s_m.press[i].load();
    now.dx = s_m.motion[0].load();
    now.dy = s_m.motion[1].load();
    now.wheel = s_m.wheel.load();
    // Pumps that changed nothing log nothing.
    if (memcmp(&now, &s_m.seen, sizeof now) == 0) return;
    s_m.seen = now;
    tindrel_logf(TD_LOG_INFO, TAG,
                 "iter=%u pos=%g,%g win=%gx%g mask=0x%x in=%d press=%llu/%llu/%llu/%llu/%llu "
                 "dx=%lld dy=%lld wheel=%lld owned=%d captured=%d",
                 n, now.x, now.y, now.w, now.h, now.mask, (int)now.inside,
                 (unsigned long long)now.press[0], (unsigned long long)now.press[1],
                 (unsigned long long)now.press[2], (unsigned long long)now.press[3],
                 (unsigned long long)now.press[4], (long long)now.dx, (long long)now.dy,
                 (long long)now.wheel, input_mouse_ui_owner(), input_mouse_capture_applied());
}

// Called once per pump iteration by the pumping thread. It logs the probe line, then runs the
// script steps that are due, in file order.
void input_mouse_pump(void)
{
    if (!s_m.ready.load()) return;
    const uint32_t n = s_m.pump_count.fetch_add(1);
    if (s_m.probe) probe_line(n);
    const uint64_t ms = SDL_GetTicks64() - s_m.start_ms;
    while (s_m.next_step < mod_vec_count(&s_m.steps)) {
        const Step &st = *(const Step *)mod_vec_get(&s_m.steps, s_m.next_step);
        // A step not yet due also holds back those after it, even ones with an earlier time. n is
        // 0 on the first call, so times 0 and 1 both run there.
        if (st.in_ms ? st.time > ms : st.time > (uint64_t)n + 1) break;
        // Once the frame loop runs, each step waits for two of its passes after the last one, so
        // that a loop slowed down sees every step on its own and a click where it was made.
        const int beat = host_heartbeat.load(std::memory_order_relaxed);
        // The step just run set step_beat to the current beat, which normally ends this loop after
        // one step. Before the frame loop's first pass beat is 0, and all due steps run in one
        // call.
        if (beat > 0 && s_m.step_beat >= 0 && beat - s_m.step_beat < 2) break;
        // Nor does a step run before the screenshot asked for ahead of it is written: a loop
        // slowed down must not show the later steps' effects in it.
        if (beat > 0 && s_m.shot_pending.load()) break;
        s_m.step_beat = beat;
        if (s_m.probe)
            tindrel_logf(TD_LOG_INFO, TAG, "inject iter=%u ms=%u line=%d verb=%u", n,
                         (unsigned)ms, (int)s_m.next_step + 1, st.verb);
        s_m.next_step++;
        run_step(st);
    }
}

void input_mouse_init(SDL_Window *fallback)
{
    // A repeated call changes nothing until input_mouse_reset clears ready.
    if (s_m.ready.load()) return;
    s_m.fallback.store(fallback);
    s_m.probe = env_switch_on(ENV_MOUSE_PROBE);
    s_m.raw = env_switch_on(ENV_MOUSE_INJECT_RAW);
    const char *script = env_switch_text(ENV_MOUSE_INJECT);
    if (script && *script) input_mouse_inject_load(script);
    // Gives the pointer a window size before the first event; 0 selects the boot's window.
    refresh_size(0);
    // Script times in milliseconds count from here, after the file was read.
    s_m.start_ms = SDL_GetTicks64();
    // Set last, so a thread that sees ready also sees the window, the switches and the script.
    s_m.ready.store(1);
    if (s_m.probe) {
        const Pointer p = load_pointer();
        tindrel_logf(TD_LOG_INFO, TAG, "probe on; window %gx%g points", p.width, p.height);
    }
}

// For use when no other thread is in this layer: the capture mutex is destroyed and the plain
// fields are written without a lock. The registered motion event number is kept.
void input_mouse_reset(void)
{
    SDL_mutex *m = s_m.cap_lock.exchange(nullptr);
    if (m) SDL_DestroyMutex(m);
    mod_vec_free(&s_m.cap_bits);
    mod_vec_free(&s_m.steps);
    s_m.ready.store(0);
    s_m.fallback.store(nullptr);
    s_m.disabled.store(0);
    s_m.probe = s_m.raw = 0;
    s_m.start_ms = 0;
    {
        std::lock_guard<std::mutex> hold(s_m.pointer_lock);
        s_m.pointer = Pointer{};
    }
    for (auto &p : s_m.press) p.store(0);
    for (auto &v : s_m.motion) v.store(0);
    s_m.remainder[0] = s_m.remainder[1] = 0;
    s_m.wheel.store(0);
    // Clearing elem_size makes the next capture request set the vector up again.
    s_m.cap_bits = ModVec{};
    s_m.cap_owners.store(0);
    s_m.cap_applied.store(0);
    s_m.pump_count.store(0);
    s_m.menu_request.store(0);
    s_m.shot_request.store(0);
    s_m.shot_pending.store(0);
    s_m.double_clicks.store(0);
    s_m.activity_ms.store(0);
    s_m.cursor_state = 0;
    s_m.steps = ModVec{};
    s_m.next_step = 0;
    s_m.steps_loaded = 0;
    s_m.key_head = s_m.key_count = 0;
    s_m.seen = ProbeSeen{};
}
