// core/host/settings/keymap.h: the key map. A fixed table of 142 named actions (46 host
// actions, then 24 pad actions for each of the four pad ports), each bound to up to four
// sources (keyboard keys, gamepad buttons and axes, mouse buttons, wheel notches and motion);
// the configuration's [keys.<namespace>] tables rebind them and mods add bindings of their own
// under "mod.<id>". Once per VBL the frame loop updates the actions from the input layer's
// readers (evaluating them again only after an input event or a binding change); held levels,
// press edges, wheel pulses, motion and axis values are then read by action index.
//
// Threads: the configuration calls run on the main thread before the simulation starts;
// keymap_update_frame and the per-action reads run on the simulation thread; the consumed-key
// list and keymap_action_has_key serve the main thread's event filter (the list is atomic);
// the pad sampler on the pumping thread evaluates pad actions with its own readers (the
// keyboard-capture state it reads is atomic).
#pragma once
#include <cstdint>
#include <cstdio>

struct OpsIdleList;

enum {
    KEYMAP_ACTION_COUNT = 142,
    KEYMAP_HOST_ACTIONS = 46,
    KEYMAP_PAD_ACTIONS = 24,     // per port; rows 46 + 24 x (port - 1) + offset
    KEYMAP_PAD_BUTTONS = 20,     // offsets 0..19 are buttons (16 PSX buttons, 4 stick keys)
    KEYMAP_MAX_SOURCES = 4,
    KEYMAP_MAX_TEXTS = 8,        // binding texts of one configuration value
    KEYMAP_NO_ACTION = 142,      // "no exemption" for keymap_set_keyboard_capture
    KEYMAP_CONSUMED_MAX = 8,
    KEYMAP_MAX_NOTES = 32,
};

// Host rows other modules name.
enum {
    KEYMAP_MENU = 0, KEYMAP_DEVUI = 1, KEYMAP_MENU_RIGHT = 5, KEYMAP_MENU_CLOSE = 6,
    KEYMAP_MENU_SELECT = 7, KEYMAP_TURBO = 15, KEYMAP_QUIT = 17, KEYMAP_FREECAM = 18,
    KEYMAP_LOOK_AXIS_X = 35, KEYMAP_LOOK_AXIS_Y = 36,
    KEYMAP_PAD1_FIRST = 46,
};

// Offsets of the pad actions inside a port's block.
enum {
    KEYMAP_PAD_CROSS, KEYMAP_PAD_CIRCLE, KEYMAP_PAD_SQUARE, KEYMAP_PAD_TRIANGLE,
    KEYMAP_PAD_L1, KEYMAP_PAD_L2, KEYMAP_PAD_L3, KEYMAP_PAD_R1, KEYMAP_PAD_R2, KEYMAP_PAD_R3,
    KEYMAP_PAD_START, KEYMAP_PAD_SELECT, KEYMAP_PAD_DPAD_UP, KEYMAP_PAD_DPAD_DOWN,
    KEYMAP_PAD_DPAD_LEFT, KEYMAP_PAD_DPAD_RIGHT, KEYMAP_PAD_STICK_UP, KEYMAP_PAD_STICK_DOWN,
    KEYMAP_PAD_STICK_LEFT, KEYMAP_PAD_STICK_RIGHT, KEYMAP_PAD_LEFT_X, KEYMAP_PAD_LEFT_Y,
    KEYMAP_PAD_RIGHT_X, KEYMAP_PAD_RIGHT_Y,
};

// kind: byte 0 namespace (0 host, 1..4 pad ports), byte 1 axis (1 = reads a level axis),
// byte 2 group (0 general, 1 gameplay, 2 settings-menu navigation, 3 free camera,
// 4 fill-tag inspector).
enum { KEYMAP_GROUP_FREECAM = 3 };
enum {
    KEYMAP_FLAG_DEV = 1,         // a developer instrument: its default is not applied
    KEYMAP_FLAG_ESSENTIAL = 2,   // warn when it ends up unbound
    KEYMAP_FLAG_LEVEL = 4,       // read while held: a pulse cannot drive it
    KEYMAP_FLAG_MOUSE_MOTION = 8,
};
struct KeymapAction {
    const char *name;
    uint32_t kind;
    uint32_t flags;
    const char *default_binding;
    const char *description;
};
static inline int keymap_kind_namespace(uint32_t kind) { return (int)(kind & 0xFF); }
static inline int keymap_kind_axis(uint32_t kind) { return (int)(kind >> 8 & 0xFF); }
static inline int keymap_kind_group(uint32_t kind) { return (int)(kind >> 16 & 0xFF); }

// The action table (read-only, KEYMAP_ACTION_COUNT rows in row order).
const KeymapAction *keymap_actions(void);
// "host", "pad", "pad2", "pad3", "pad4" for namespaces 0..4.
const char *keymap_namespace_name(int ns);

// One binding source (6 bytes).
enum {
    KEYMAP_SRC_KEY = 1,          // code: SDL scancode
    KEYMAP_SRC_BUTTON = 2,       // code: SDL gamepad button index
    KEYMAP_SRC_AXIS = 3,         // code: SDL gamepad axis index
    KEYMAP_SRC_MOUSE_BUTTON = 4, // code 0..4 buttons (levels), 5 wheel up, 6 wheel down (pulses)
    KEYMAP_SRC_MOUSE_MOTION = 5, // code 0 x, 1 y
};
enum { KEYMAP_MOUSE_WHEEL_UP = 5, KEYMAP_MOUSE_WHEEL_DOWN = 6 };
struct KeymapSource {
    uint8_t type;
    int8_t direction;            // +1, -1 inverted; 0 for keys, buttons and mouse buttons
    int16_t code;
    uint8_t pad;                 // 0 = the reading context's pad, 1..4 that port ("padN:")
    uint8_t reserved;
};
static_assert(sizeof(KeymapSource) == 6, "a binding source is 6 bytes");

// What the input layer supplies. Any entry may be null (reads as 0). Pad readers take the
// player slot 1..3; the player 1 readers slot 0. Axis values are -32768..32767. The mouse
// motion total is in whole counts since start (axis 0 x, 1 y), the wheel total in 1/256
// notches; the UI owner is 0 none, 1 settings menu, 2 developer overlay. key_presses returns
// and clears the presses of a key counted since its last call, so a key that went down and up
// between two updates still fires the actions that act on a press. input_stamp changes
// whenever an answer of the level and count readers may have changed (it is read before them,
// so a change made during an update shows at the next); while it stays and nothing of the key
// map's own moved (bindings, capture, consumed keys), an update reads only the mouse totals and
// owner. Without it every update evaluates every action.
struct KeymapReaders {
    int (*key_down)(int scancode);
    int (*p1_button)(int button);
    int (*p1_axis)(int axis);
    int (*pad_button)(int pad, int button);
    int (*pad_axis)(int pad, int axis);
    int (*mouse_button)(int button);
    int64_t (*mouse_motion_total)(int axis);
    int64_t (*wheel_total)(void);
    int (*mouse_ui_owner)(void);
    int (*key_presses)(int scancode);
    uint32_t (*input_stamp)(void);
};
// Name lookups: code_from_name (type 1 key, 2 button, 3 axis; -1 when unknown), name_from_code
// (null when unknown), the current layout's name of a scancode (null when none).
struct KeymapNameProviders {
    int (*code_from_name)(int type, const char *name);
    const char *(*name_from_code)(int type, int code);
    const char *(*layout_key_name)(int scancode);
};
// A reading context's own readers, replacing the installed ones (pad = player slot).
struct KeymapCustomReaders {
    void *user;
    int (*axis)(void *user, int pad, int axis);
    int (*key)(void *user, int scancode);
    int (*button)(void *user, int pad, int button);
};

// Installed once while the command line is parsed (null clears). Main thread. Until names are
// installed the key map uses SDL's own (keymap_sdl_names).
void keymap_set_readers(const KeymapReaders *readers);
void keymap_set_name_providers(const KeymapNameProviders *providers);
// Their entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void keymap_readers_idle_entries(OpsIdleList *out);
void keymap_name_providers_idle_entries(OpsIdleList *out);
// SDL's scancode, gamepad button and axis names (with the PSX aliases "cross", "l1", ... and
// the positions "south".."north"); the layout's key name needs SDL's video, and without it is
// the scancode's own name.
const KeymapNameProviders *keymap_sdl_names(void);

// ---- configuration (main thread, before the simulation) ----

// Parses n binding texts into at most four sources. 0, or -1 (logged, error, "keys"; nothing
// stored). label, ns and action name the value in messages ("label: ns.action: ...").
int keymap_parse_sources(const char *const *texts, int n, KeymapSource out[KEYMAP_MAX_SOURCES],
                         int *out_count, const char *label, const char *ns, const char *action);
// Every slot back to its built-in default; the per-update state, consumed keys, notes and mod
// rows cleared. The configuration resolver calls it first.
void keymap_load_defaults(void);
// A [keys.<ns>] value at a priority (a lower one than the slot's is ignored, 0). origin is the
// layer's label (null: "config"), file_label names the value in messages. A value of keys
// that names no gamepad source and no "none" keeps the gamepad sources of the binding it
// replaces, after its own (warned when they do not fit). 0, or -1 (logged) for a value that
// does not parse, an unknown namespace or action (with a suggestion).
int keymap_apply_config(const char *ns, const char *action, const char *const *texts, int n,
                        int priority, const char *origin, const char *file_label);
// A [keys.mod.<id>] value: keymap_register_binding with flags 0.
int keymap_apply_mod_override(const char *mod_id, const char *action, const char *const *texts,
                              int n, int priority, const char *file_label);
// Warns (warn, "keys") about shared inputs, unbound essentials and unreachable mouse sources;
// fills the shared-input notes. The number of warnings.
int keymap_check_conflicts(void);
// The --keys-report mark.
void keymap_request_report(void);
int keymap_report_requested(void);
// Prints the resolved key map.
void keymap_report(FILE *out);

// ---- mod bindings ----

enum { KEYMAP_MOD_DECLARED = 1 };  // flags bit 0: the mod's own manifest default
// Registers or replaces (unless a higher priority holds it) a mod's binding. label defaults to
// "config". 0, or -1 when an argument is missing, the texts do not parse (a declaration still
// registers the row without sources) or the table cannot grow (logged).
int keymap_register_binding(const char *mod_id, const char *action, const char *const *texts,
                            int n, int priority, unsigned flags, const char *label);
// One default text at priority 0 with KEYMAP_MOD_DECLARED.
int keymap_declare_mod_binding(const char *mod_id, const char *action, const char *text,
                               const char *label);
void keymap_set_mod_enabled(const char *mod_id, int enabled);
// "(unbound)", the row's first source as text, or fallback when the row does not exist. One
// static buffer, valid until the next call.
const char *keymap_mod_binding_text(const char *mod_id, const char *action, const char *fallback);
// 1 and up to max sources copied when the row exists, else 0.
int keymap_mod_binding_sources(const char *mod_id, const char *action, KeymapSource *out,
                               int max, int *out_count);
// Whether one source is active now (pad 0, installed readers).
int keymap_source_pressed(const KeymapSource *src);

// ---- evaluation (simulation thread) ----

// Once per VBL: prunes the consumed keys, evaluates every action, counted key presses, wheel
// notches and motion; only when an input event, a binding, the keyboard capture, a consumed
// key or the mouse's owner moved, or presses are still owed (see input_stamp).
void keymap_update_frame(void);
// Captured: keys read released except for exempt_action (KEYMAP_NO_ACTION: none).
void keymap_set_keyboard_capture(int captured, int exempt_action);
// Per action index; an index outside 0..141 reads 0, "default" or nothing.
int keymap_action_held(int index);
// Held now and not at the update before, or a counted key press the levels did not show (one
// update each: two taps between updates fire on two updates in a row).
int keymap_action_pressed(int index);
int32_t keymap_action_pulses(int index);
int keymap_action_triggered(int index);
int64_t keymap_action_motion(int index);
float keymap_action_axis(int index);         // -1..1, evaluated now
int keymap_action_sources(int index, KeymapSource *out, int max); // count copied
int keymap_source_count(int index);
const char *keymap_action_origin(int index);
// With a context: default pad (player slot) and custom readers or null (the installed ones).
int keymap_action_held_with(int index, int default_pad, const KeymapCustomReaders *custom);
float keymap_action_axis_with(int index, int default_pad, const KeymapCustomReaders *custom);
// The raw axis value beyond the dead band, 32767 for a pressed key or button, else 0.
int keymap_action_value_with(int index, int default_pad, const KeymapCustomReaders *custom);
void keymap_mouse_totals(int64_t *wheel, int64_t *x, int64_t *y);
// The installed key reader; 0 while the keyboard is captured.
int keymap_key_down(int scancode);

// ---- the main thread's event filter ----

int keymap_action_has_key(int index, int scancode);
// The key reads released to every binding until it is let go (at most 8 at once).
void keymap_consume_key(int scancode);
// Whether any action or enabled mod binding uses mouse:left. Any thread.
int keymap_left_click_bound(void);
