// core/host/app/pad_bindings.cpp: port 1's key actions into RefCore's pad maps.
#include "core/host/app/pad_bindings.h"
#include "core/host/app/input.h"
#include "core/host/base/log.h"
#include "core/host/settings/keymap.h"
#include "refcore/refx_pad.h"

static const char TAG[] = "keys";

// RefCore's map slot of each of port 1's 20 button actions, in action order.
static const int BUTTON_SLOT[KEYMAP_PAD_BUTTONS] = {
    REFX_SLOT_CROSS, REFX_SLOT_CIRCLE, REFX_SLOT_SQUARE, REFX_SLOT_TRIANGLE,
    REFX_SLOT_L1,    REFX_SLOT_L2,     REFX_SLOT_L3,     REFX_SLOT_R1,
    REFX_SLOT_R2,    REFX_SLOT_R3,     REFX_SLOT_START,  REFX_SLOT_SELECT,
    REFX_SLOT_UP,    REFX_SLOT_DOWN,   REFX_SLOT_LEFT,   REFX_SLOT_RIGHT,
    // The stick keys: up, down, left, right of the left stick.
    REFX_SLOT_ANALOG0, REFX_SLOT_ANALOG1, REFX_SLOT_ANALOG2, REFX_SLOT_ANALOG3,
};
// The axis actions left_x, left_y, right_x, right_y share the stick slots' gamepad half.
static const int AXIS_SLOT[4] = {REFX_SLOT_ANALOG0, REFX_SLOT_ANALOG1, REFX_SLOT_ANALOG2,
                                 REFX_SLOT_ANALOG3};

static int32_t gamepad_code(const KeymapSource &s)
{
    if (s.type == KEYMAP_SRC_BUTTON) return s.code;
    return s.code | (s.direction < 0 ? REFX_PAD_AXIS | REFX_PAD_AXIS_NEGATED : REFX_PAD_AXIS);
}

void host_apply_pad_bindings(void)
{
    // The input layer presses port 1's buttons from every source besides these maps; only on
    // the legacy input path, where RefCore decodes alone, do the maps' limits show.
    const int legacy = input_legacy_enabled();
    const KeymapAction *actions = keymap_actions();
    for (int k = 0; k < KEYMAP_PAD_BUTTONS; k++) {
        const int index = KEYMAP_PAD1_FIRST + k;
        const char *name = actions[index].name;
        const int stick = k >= KEYMAP_PAD_STICK_UP;
        KeymapSource src[KEYMAP_MAX_SOURCES];
        const int n = keymap_action_sources(index, src, KEYMAP_MAX_SOURCES);
        int32_t key = 0, pad = -1;
        int keys = 0, pads = 0;
        for (int i = 0; i < n; i++) {
            if (src[i].type == KEYMAP_SRC_KEY) {
                if (!keys++) key = src[i].code;
            } else if (src[i].type == KEYMAP_SRC_BUTTON || src[i].type == KEYMAP_SRC_AXIS) {
                if (stick) {
                    if (!legacy) continue;
                    tindrel_logf(TD_LOG_WARN, TAG,
                                 "pad.%s takes a keyboard key only (bind the stick itself with "
                                 "pad.left_x / pad.left_y)",
                                 name);
                    continue;
                }
                if (!pads++) pad = gamepad_code(src[i]);
            }
        }
        if (legacy && (keys > 1 || pads > 1)) {
            const int few = n < KEYMAP_MAX_SOURCES;
            tindrel_logf(TD_LOG_WARN, TAG,
                         "pad.%s: RefCore holds one keyboard and one gamepad binding per button; "
                         "the extra source%s %s ignored",
                         name, few ? "" : "s", few ? "is" : "are");
        }
        g_RefX_KeyMap[1 + BUTTON_SLOT[k]] = key;
        if (!stick) g_RefX_ButtonMap[1 + BUTTON_SLOT[k]] = pad;
    }
    for (int k = 0; k < 4; k++) {
        const int index = (int)KEYMAP_PAD1_FIRST + (int)KEYMAP_PAD_LEFT_X + k;
        KeymapSource src[KEYMAP_MAX_SOURCES];
        const int n = keymap_action_sources(index, src, KEYMAP_MAX_SOURCES);
        int32_t pad = -1;
        for (int i = 0; i < n; i++) {
            if (src[i].type == KEYMAP_SRC_AXIS && pad == -1) {
                pad = gamepad_code(src[i]);
                continue;
            }
            if (src[i].type == KEYMAP_SRC_AXIS) {
                tindrel_logf(TD_LOG_WARN, TAG,
                             "pad.%s: one gamepad axis drives a stick; the extra axis is ignored",
                             actions[index].name);
                continue;
            }
            tindrel_logf(TD_LOG_WARN, TAG, "pad.%s needs a gamepad axis (e.g. \"pad:leftx\"); ignoring",
                         actions[index].name);
        }
        g_RefX_ButtonMap[1 + AXIS_SLOT[k]] = pad;
    }
}
