// core/host/settings/keymap_internal.h: what the key map's own files share (the slots, the mod
// rows, the shared-input notes and the text of a source).
#pragma once
#include "core/host/settings/keymap.h"
#include <cstddef>

struct KeymapSlot {
    KeymapSource sources[KEYMAP_MAX_SOURCES];
    int count;
    int32_t priority;          // -1 for the built-in default, else the layer's
    char origin[48];           // "default" or the layer's label
    char shadowed[48];         // the origin of the binding this one replaced
    uint8_t unbound;           // the configuration bound it to nothing
};

struct KeymapModBinding {
    char mod_id[40];
    char action[24];
    KeymapSource sources[KEYMAP_MAX_SOURCES];
    int32_t count;
    int32_t priority;
    uint8_t flags;             // KEYMAP_MOD_DECLARED
    uint8_t enabled;
};
static_assert(sizeof(KeymapModBinding) == 100, "a mod binding row is 100 bytes");

struct KeymapNote {
    int first, second;         // action rows, first < second
    const char *note;          // null: unintended
};

const KeymapSlot *keymap_slot(int index);
const KeymapModBinding *keymap_mod_rows(int *count);
const KeymapNote *keymap_notes(int *count);
const KeymapNameProviders *keymap_name_providers(void);
const char *keymap_mouse_source_name(int type, int code);
// One source as text ("Left Shift [..]", "pad2:-leftx", "mouse:wheel_up"); a key carries its
// layout name in brackets when with_layout is set and the name differs. Returns out.
char *keymap_source_text(const KeymapSource *s, int with_layout, char *out, size_t size);
