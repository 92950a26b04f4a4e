// core/mods/mod_imgui_table.h: the guarded ImGui table handed to mods. Its entries are written by
// the build from mod_imgui_list.h (tools/imgui-table-gen); each forwards to the library only inside
// a UI section on the calling thread (mod_ui_guard.h) and drops the call elsewhere. Because the
// packaged library aborts on an unbalanced End or Pop, the entries keep the section's open calls on a
// per-thread stack: a close without its opening call is refused, a close that skips open calls
// closes them first, and the section's end closes whatever is still open.
#pragma once
#include "core/mods/mod_ui_guard.h"
#include <cstdint>

// The families of paired calls, each closed by its own library call.
enum ModImGuiPair : uint8_t {
    MOD_IMGUI_PAIR_WINDOW,
    MOD_IMGUI_PAIR_CHILD,
    MOD_IMGUI_PAIR_CHILD_FRAME,
    MOD_IMGUI_PAIR_GROUP,
    MOD_IMGUI_PAIR_TOOLTIP,
    MOD_IMGUI_PAIR_DISABLED,
    MOD_IMGUI_PAIR_COMBO,
    MOD_IMGUI_PAIR_LIST_BOX,
    MOD_IMGUI_PAIR_MENU_BAR,
    MOD_IMGUI_PAIR_MAIN_MENU_BAR,
    MOD_IMGUI_PAIR_MENU,
    MOD_IMGUI_PAIR_POPUP,
    MOD_IMGUI_PAIR_TABLE,
    MOD_IMGUI_PAIR_TAB_BAR,
    MOD_IMGUI_PAIR_TAB_ITEM,
    MOD_IMGUI_PAIR_DRAG_DROP_SOURCE,
    MOD_IMGUI_PAIR_DRAG_DROP_TARGET,
    MOD_IMGUI_PAIR_TREE,
    MOD_IMGUI_PAIR_FONT,
    MOD_IMGUI_PAIR_STYLE_COLOR,
    MOD_IMGUI_PAIR_STYLE_VAR,
    MOD_IMGUI_PAIR_ALLOW_KEYBOARD_FOCUS,
    MOD_IMGUI_PAIR_BUTTON_REPEAT,
    MOD_IMGUI_PAIR_ITEM_WIDTH,
    MOD_IMGUI_PAIR_TEXT_WRAP_POS,
    MOD_IMGUI_PAIR_ID,
    MOD_IMGUI_PAIR_CLIP_RECT,
    MOD_IMGUI_PAIR_FAMILIES
};
// Open calls one section may nest; an opening call past it is refused.
enum { MOD_IMGUI_PAIR_DEPTH = 256 };

// The table and its figures (slot count, bytes, fingerprint, library version), what the binder
// hands over when the program installed no other.
const ModImGuiHostTable *mod_imgui_builtin_table(void);
// The entry names in slot order, for tests and tools; null past the last slot.
const char *mod_imgui_slot_name(uint32_t slot);

// Called by the entries, inside a section only. room: 0 (with a line once per key) when the stack is
// full; close: 0 (with a line once per key) when fewer than count calls of the family are open.
int mod_imgui_pair_room(const char *entry);
void mod_imgui_pair_open(ModImGuiPair family);
int mod_imgui_pair_close(ModImGuiPair family, int count, const char *entry);

// At the end of the outermost section, before the guard closes it: closes what the section left open
// (one line naming mod_id when there was any) and returns the section's pairing errors (refused
// calls, and one for calls left open), which restart at 0.
int mod_imgui_section_finish(const char *mod_id);
