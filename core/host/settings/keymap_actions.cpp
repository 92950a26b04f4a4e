// core/host/settings/keymap_actions.cpp: the 142 key actions: the host's hotkeys and
// instruments, then the 24 pad actions of each of the four pad ports, with their built-in
// bindings (ports 2 to 4 start unbound, and only port 1's controls are essential).
#include "core/host/settings/keymap.h"

// Builds the kind word that keymap_kind_namespace, keymap_kind_axis and keymap_kind_group take
// apart again. Each argument is cast to uint32_t before it is shifted, so the result is unsigned
// throughout. Nothing is masked, so an argument must fit in one byte or it would spill into the
// next field. Example: port 1's left_x is KIND(1, 1, 1) = 0x010101, and fly_axis_x is KIND(0, 1,
// 3) = 0x030100, which reads back as namespace 0, axis 1, group 3.
#define KIND(ns, axis, group) ((uint32_t)(ns) | (uint32_t)(axis) << 8 | (uint32_t)(group) << 16)
// Short forms of the header's flags, to keep the table rows on one line. The values are separate
// bits (1, 2, 4, 8), so a row may combine them with |.
enum {
    // A row with this flag still carries a key in its binding text, such as "M" for devui, but
    // that default is not applied; the action gets its sources from the configuration.
    DEV = KEYMAP_FLAG_DEV,
    // Set on the settings menu's toggle and its four directions, and on port 1's face buttons,
    // start and d-pad. The rows of ports 2 to 4 leave it out because they start with "none" and
    // would otherwise each cause an unbound warning.
    ESS = KEYMAP_FLAG_ESSENTIAL,
    // For actions that need a duration or a release, such as rewind, turbo and menu_close. A wheel
    // notch is a pulse with no held state, so it cannot drive them.
    LVL = KEYMAP_FLAG_LEVEL,
    // Carried by the two look axes, whose defaults pair a stick axis with mouse motion.
    MOT = KEYMAP_FLAG_MOUSE_MOTION,
};

// The 24 pad actions of a port that starts unbound (ports 2 to 4).
#define UNBOUND_PORT(ns)                                                                        \
    {"cross", KIND(ns, 0, 1), 0, "none", "PSX pad: cross"},                                     \
    {"circle", KIND(ns, 0, 1), 0, "none", "PSX pad: circle"},                                   \
    {"square", KIND(ns, 0, 1), 0, "none", "PSX pad: square"},                                   \
    {"triangle", KIND(ns, 0, 1), 0, "none", "PSX pad: triangle"},                               \
    {"l1", KIND(ns, 0, 1), 0, "none", "PSX pad: L1"},                                           \
    {"l2", KIND(ns, 0, 1), 0, "none", "PSX pad: L2"},                                           \
    {"l3", KIND(ns, 0, 1), 0, "none", "PSX pad: L3"},                                           \
    {"r1", KIND(ns, 0, 1), 0, "none", "PSX pad: R1"},                                           \
    {"r2", KIND(ns, 0, 1), 0, "none", "PSX pad: R2"},                                           \
    {"r3", KIND(ns, 0, 1), 0, "none", "PSX pad: R3"},                                           \
    {"start", KIND(ns, 0, 1), 0, "none", "PSX pad: start"},                                     \
    {"select", KIND(ns, 0, 1), 0, "none", "PSX pad: select"},                                   \
    {"dpad_up", KIND(ns, 0, 1), 0, "none", "PSX pad: d-pad up"},                                \
    {"dpad_down", KIND(ns, 0, 1), 0, "none", "PSX pad: d-pad down"},                            \
    {"dpad_left", KIND(ns, 0, 1), 0, "none", "PSX pad: d-pad left"},                            \
    {"dpad_right", KIND(ns, 0, 1), 0, "none", "PSX pad: d-pad right"},                          \
    {"stick_up", KIND(ns, 0, 1), 0, "none", "PSX pad: left stick up (keyboard)"},               \
    {"stick_down", KIND(ns, 0, 1), 0, "none", "PSX pad: left stick down (keyboard)"},           \
    {"stick_left", KIND(ns, 0, 1), 0, "none", "PSX pad: left stick left (keyboard)"},           \
    {"stick_right", KIND(ns, 0, 1), 0, "none", "PSX pad: left stick right (keyboard)"},         \
    {"left_x", KIND(ns, 1, 1), 0, "none", "PSX pad: left stick X"},                             \
    {"left_y", KIND(ns, 1, 1), 0, "none", "PSX pad: left stick Y"},                             \
    {"right_x", KIND(ns, 1, 1), 0, "none", "PSX pad: right stick X"},                           \
    {"right_y", KIND(ns, 1, 1), 0, "none", "PSX pad: right stick Y"},

// A row's position is its action index, so the order is fixed: the header's constants name rows by
// number (turbo 15, quit 17, look_axis_x 35), and a pad row is 46 + 24 x (port - 1) + offset. Port
// 3's start is 46 + 48 + 10 = 104. A row inserted among the host actions shifts everything after
// it. Pad names repeat in every port, so a name identifies a row only with its namespace. Commas
// separate the sources, at most four; menu_right uses all four. A minus inverts an axis: SDL
// reports stick up as negative, so "pad:-lefty" makes up mean forward.
static const KeymapAction ACTIONS[] = {
    {"menu", KIND(0, 0, 0), ESS, "O", "open/close the settings menu"},
    {"devui", KIND(0, 0, 0), DEV, "M", "open/close the dev config overlay"},
    {"menu_up", KIND(0, 0, 2), ESS, "Up,pad:dpup,pad:-lefty", "settings menu: previous row"},
    {"menu_down", KIND(0, 0, 2), ESS, "Down,pad:dpdown,pad:lefty", "settings menu: next row"},
    {"menu_left", KIND(0, 0, 2), ESS, "Left,pad:dpleft,pad:-leftx", "settings menu: decrease value"},
    {"menu_right", KIND(0, 0, 2), ESS, "Right,pad:dpright,pad:leftx,pad:south", "settings menu: increase value"},
    {"menu_close", KIND(0, 0, 2), LVL, "pad:start,pad:east", "settings menu: close (on release)"},
    {"menu_select", KIND(0, 0, 2), 0, "Return,pad:south", "settings menu: activate the selected action"},
    {"screenshot", KIND(0, 0, 0), 0, "F12", "save a PNG of the current frame"},
    {"savestate_save", KIND(0, 0, 1), 0, "1", "quick-save to the active slot"},
    {"savestate_load", KIND(0, 0, 1), 0, "2", "quick-load from the active slot"},
    {"savestate_cycle", KIND(0, 0, 1), 0, "3", "cycle the active savestate slot"},
    {"rewind", KIND(0, 0, 1), LVL, "Backspace", "hold to rewind (needs --rewind)"},
    {"pause", KIND(0, 0, 0), 0, "F7", "pause / resume the sim"},
    {"frame_step", KIND(0, 0, 0), LVL, "F8", "advance one tick while paused"},
    {"turbo", KIND(0, 0, 0), LVL, "Tab", "hold to run unlocked (fast-forward)"},
    {"fullscreen", KIND(0, 0, 0), 0, "none", "toggle fullscreen (Alt+Enter always works too)"},
    {"quit", KIND(0, 0, 0), 0, "Escape", "quit the game"},
    {"freecam", KIND(0, 0, 0), 0, "F,pad:leftstick", "engage/disengage the debug free camera"},
    {"camlock", KIND(0, 0, 0), DEV, "G", "lock the presented view while the sim runs"},
    {"teleport", KIND(0, 0, 0), 0, "T", "drop Kelto at the free camera"},
    {"fly_forward", KIND(0, 0, 3), LVL, "W", "free camera: move forward"},
    {"fly_back", KIND(0, 0, 3), LVL, "S", "free camera: move back"},
    {"fly_left", KIND(0, 0, 3), LVL, "A", "free camera: strafe left"},
    {"fly_right", KIND(0, 0, 3), LVL, "D", "free camera: strafe right"},
    {"fly_up", KIND(0, 0, 3), LVL, "Space,pad:rightshoulder", "free camera: rise"},
    {"fly_down", KIND(0, 0, 3), LVL, "Left Shift,pad:leftshoulder", "free camera: descend"},
    {"look_up", KIND(0, 0, 3), LVL, "Up", "free camera: pitch up"},
    {"look_down", KIND(0, 0, 3), LVL, "Down", "free camera: pitch down"},
    {"look_left", KIND(0, 0, 3), LVL, "Left", "free camera: yaw left"},
    {"look_right", KIND(0, 0, 3), LVL, "Right", "free camera: yaw right"},
    {"speed_up", KIND(0, 0, 3), 0, "],pad:righttrigger", "free camera: faster"},
    {"speed_down", KIND(0, 0, 3), 0, "[,pad:lefttrigger", "free camera: slower"},
    {"fly_axis_x", KIND(0, 1, 3), 0, "pad:leftx", "free camera: strafe axis"},
    {"fly_axis_y", KIND(0, 1, 3), 0, "pad:-lefty", "free camera: forward axis"},
    {"look_axis_x", KIND(0, 1, 3), MOT, "pad:rightx,mouse:x", "free camera: yaw axis"},
    {"look_axis_y", KIND(0, 1, 3), MOT, "pad:-righty,mouse:-y", "free camera: pitch axis"},
    {"interp_toggle", KIND(0, 0, 0), DEV, "I", "toggle frame interpolation"},
    {"lod_toggle", KIND(0, 0, 0), DEV, "L", "toggle sector LOD original/extended"},
    {"fillpick", KIND(0, 0, 0), DEV, "P", "toggle the LP fill-tag inspector"},
    {"fillpick_preview", KIND(0, 0, 4), DEV, "H", "fill-tag inspector: toggle preview"},
    {"fillpick_fill", KIND(0, 0, 4), DEV, "Y", "fill-tag inspector: mark FILL"},
    {"fillpick_nofill", KIND(0, 0, 4), DEV, "N", "fill-tag inspector: mark NOFILL"},
    {"fillpick_none", KIND(0, 0, 4), DEV, "B", "fill-tag inspector: clear the verdict"},
    {"fillpick_undo", KIND(0, 0, 4), DEV, "U", "fill-tag inspector: undo"},
    {"glitch_mark", KIND(0, 0, 0), DEV, "F9", "write the last N presents and terrain walks to a file"},
    // port 1
    {"cross", KIND(1, 0, 1), ESS, "C,pad:south", "PSX pad: cross"},
    {"circle", KIND(1, 0, 1), ESS, "V,pad:east", "PSX pad: circle"},
    {"square", KIND(1, 0, 1), ESS, "X,pad:west", "PSX pad: square"},
    {"triangle", KIND(1, 0, 1), ESS, "Z,pad:north", "PSX pad: triangle"},
    {"l1", KIND(1, 0, 1), 0, "Left Shift,pad:leftshoulder", "PSX pad: L1"},
    {"l2", KIND(1, 0, 1), 0, "Left Ctrl,pad:lefttrigger", "PSX pad: L2"},
    {"l3", KIND(1, 0, 1), 0, "[,pad:leftstick", "PSX pad: L3"},
    {"r1", KIND(1, 0, 1), 0, "Right Shift,pad:rightshoulder", "PSX pad: R1"},
    {"r2", KIND(1, 0, 1), 0, "Right Ctrl,pad:righttrigger", "PSX pad: R2"},
    {"r3", KIND(1, 0, 1), 0, "],pad:rightstick", "PSX pad: R3"},
    {"start", KIND(1, 0, 1), ESS, "Return,pad:start", "PSX pad: start"},
    {"select", KIND(1, 0, 1), 0, "Space,pad:back", "PSX pad: select"},
    {"dpad_up", KIND(1, 0, 1), ESS, "Up,pad:dpup", "PSX pad: d-pad up"},
    {"dpad_down", KIND(1, 0, 1), ESS, "Down,pad:dpdown", "PSX pad: d-pad down"},
    {"dpad_left", KIND(1, 0, 1), ESS, "Left,pad:dpleft", "PSX pad: d-pad left"},
    {"dpad_right", KIND(1, 0, 1), ESS, "Right,pad:dpright", "PSX pad: d-pad right"},
    {"stick_up", KIND(1, 0, 1), 0, "W", "PSX pad: left stick up (keyboard)"},
    {"stick_down", KIND(1, 0, 1), 0, "S", "PSX pad: left stick down (keyboard)"},
    {"stick_left", KIND(1, 0, 1), 0, "A", "PSX pad: left stick left (keyboard)"},
    {"stick_right", KIND(1, 0, 1), 0, "D", "PSX pad: left stick right (keyboard)"},
    {"left_x", KIND(1, 1, 1), 0, "pad:leftx", "PSX pad: left stick X"},
    {"left_y", KIND(1, 1, 1), 0, "pad:lefty", "PSX pad: left stick Y"},
    {"right_x", KIND(1, 1, 1), 0, "pad:rightx", "PSX pad: right stick X"},
    {"right_y", KIND(1, 1, 1), 0, "pad:righty", "PSX pad: right stick Y"},
    // ports 2 to 4
    UNBOUND_PORT(2)
    UNBOUND_PORT(3)
    UNBOUND_PORT(4)
};
#undef UNBOUND_PORT
// The array takes its size from its rows, so a row added or dropped without changing
// KEYMAP_ACTION_COUNT stops the build here: 46 host rows + 4 x 24 pad rows = 142. Only the total
// is checked; the order has to be kept in step with the header's constants by hand.
static_assert(sizeof ACTIONS / sizeof ACTIONS[0] == KEYMAP_ACTION_COUNT, "142 key actions");

// The table is constant data that lives as long as the program, so callers may keep the pointer
// and must not free it. The length does not come with it: loop up to KEYMAP_ACTION_COUNT.
const KeymapAction *keymap_actions(void) { return ACTIONS; }

// Turns the namespace byte of a kind into the word used in [keys.<namespace>]; a port 2 row,
// KIND(2, 0, 1), gives 2 and so "pad2". The strings are static and the result is never null.
const char *keymap_namespace_name(int ns)
{
    // Indexed by namespace number, so the order must match byte 0 of kind. Port 1 is plain "pad",
    // without a digit.
    static const char *const NAMES[] = {"host", "pad", "pad2", "pad3", "pad4"};
    // The range is tested before the array is read, so -1 or 5 yields "?" instead of an access
    // outside it. The 5 is the length of NAMES and has to change with it.
    return ns >= 0 && ns < 5 ? NAMES[ns] : "?";
}
