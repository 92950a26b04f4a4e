// core/mods/mod_imgui_table.cpp: see mod_imgui_table.h.
#include "core/mods/mod_imgui_table.h"
#include "core/host/base/log.h"
#include <imgui.h>
#include <cstdarg>
#include <cstring>

static const char TAG[] = "mods";

template <class T> static inline T td_imgui_zero() { return T{}; }
template <> inline void td_imgui_zero<void>() {}

enum { REFUSED_KEYS = 64 };
struct RefusedKey {
    int32_t owner;
    const char *entry; // the entry's constant name, compared as text
};
// One per thread, like the guard: the open calls of the section on this thread.
struct PairStack {
    ModImGuiPair open[MOD_IMGUI_PAIR_DEPTH];
    int depth;
    int forced; // calls the host closed because a later close passed over them
    int errors;
    RefusedKey refused[REFUSED_KEYS];
    int refused_count;
};
static constinit thread_local PairStack s_pairs = {};

static void close_family(ModImGuiPair family)
{
    switch (family) {
    case MOD_IMGUI_PAIR_WINDOW: ImGui::End(); break;
    case MOD_IMGUI_PAIR_CHILD: ImGui::EndChild(); break;
    case MOD_IMGUI_PAIR_CHILD_FRAME: ImGui::EndChildFrame(); break;
    case MOD_IMGUI_PAIR_GROUP: ImGui::EndGroup(); break;
    case MOD_IMGUI_PAIR_TOOLTIP: ImGui::EndTooltip(); break;
    case MOD_IMGUI_PAIR_DISABLED: ImGui::EndDisabled(); break;
    case MOD_IMGUI_PAIR_COMBO: ImGui::EndCombo(); break;
    case MOD_IMGUI_PAIR_LIST_BOX: ImGui::EndListBox(); break;
    case MOD_IMGUI_PAIR_MENU_BAR: ImGui::EndMenuBar(); break;
    case MOD_IMGUI_PAIR_MAIN_MENU_BAR: ImGui::EndMainMenuBar(); break;
    case MOD_IMGUI_PAIR_MENU: ImGui::EndMenu(); break;
    case MOD_IMGUI_PAIR_POPUP: ImGui::EndPopup(); break;
    case MOD_IMGUI_PAIR_TABLE: ImGui::EndTable(); break;
    case MOD_IMGUI_PAIR_TAB_BAR: ImGui::EndTabBar(); break;
    case MOD_IMGUI_PAIR_TAB_ITEM: ImGui::EndTabItem(); break;
    case MOD_IMGUI_PAIR_DRAG_DROP_SOURCE: ImGui::EndDragDropSource(); break;
    case MOD_IMGUI_PAIR_DRAG_DROP_TARGET: ImGui::EndDragDropTarget(); break;
    case MOD_IMGUI_PAIR_TREE: ImGui::TreePop(); break;
    case MOD_IMGUI_PAIR_FONT: ImGui::PopFont(); break;
    case MOD_IMGUI_PAIR_STYLE_COLOR: ImGui::PopStyleColor(); break;
    case MOD_IMGUI_PAIR_STYLE_VAR: ImGui::PopStyleVar(); break;
    case MOD_IMGUI_PAIR_ALLOW_KEYBOARD_FOCUS: ImGui::PopAllowKeyboardFocus(); break;
    case MOD_IMGUI_PAIR_BUTTON_REPEAT: ImGui::PopButtonRepeat(); break;
    case MOD_IMGUI_PAIR_ITEM_WIDTH: ImGui::PopItemWidth(); break;
    case MOD_IMGUI_PAIR_TEXT_WRAP_POS: ImGui::PopTextWrapPos(); break;
    case MOD_IMGUI_PAIR_ID: ImGui::PopID(); break;
    case MOD_IMGUI_PAIR_CLIP_RECT: ImGui::PopClipRect(); break;
    case MOD_IMGUI_PAIR_FAMILIES: break;
    }
}

// Once per (section owner, entry) on this thread while fewer than 64 are remembered, like the
// guard's dropped calls.
static void refuse(const char *entry, const char *what)
{
    PairStack &p = s_pairs;
    p.errors++;
    const int32_t owner = mod_ui_guard.owner;
    for (int i = 0; i < p.refused_count; i++)
        if (p.refused[i].owner == owner && strcmp(p.refused[i].entry, entry) == 0) return;
    if (p.refused_count < REFUSED_KEYS) p.refused[p.refused_count++] = RefusedKey{owner, entry};
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s %s in the UI section — refused", mod_ui_mod_name(owner), entry, what);
}

int mod_imgui_pair_room(const char *entry)
{
    if (s_pairs.depth < MOD_IMGUI_PAIR_DEPTH) return 1;
    refuse(entry, "nests deeper than the open calls allowed");
    return 0;
}

void mod_imgui_pair_open(ModImGuiPair family) { s_pairs.open[s_pairs.depth++] = family; }

// The style-like pushes live on stacks of their own in the library, so closing one passes over the
// others; windows, containers, trees and ids nest, and a close passes over none of them.
static bool independent(ModImGuiPair family)
{
    return family == MOD_IMGUI_PAIR_FONT || family == MOD_IMGUI_PAIR_STYLE_COLOR || family == MOD_IMGUI_PAIR_STYLE_VAR ||
           family == MOD_IMGUI_PAIR_ALLOW_KEYBOARD_FOCUS || family == MOD_IMGUI_PAIR_BUTTON_REPEAT ||
           family == MOD_IMGUI_PAIR_ITEM_WIDTH || family == MOD_IMGUI_PAIR_TEXT_WRAP_POS ||
           family == MOD_IMGUI_PAIR_CLIP_RECT;
}

int mod_imgui_pair_close(ModImGuiPair family, int count, const char *entry)
{
    PairStack &p = s_pairs;
    int at = -1, found = 0;
    for (int i = p.depth - 1; i >= 0 && found < count; i--)
        if (p.open[i] == family && ++found == count) at = i;
    if (count < 1 || at < 0) {
        refuse(entry, "without its opening call");
        return 0;
    }
    // From the top down to the count-th open call of the family: the family's own are closed by the
    // forwarded call, what nests inside them is closed here first, the rest stays open.
    ModImGuiPair kept[MOD_IMGUI_PAIR_DEPTH];
    int kept_n = 0;
    for (int i = p.depth - 1; i >= at; i--) {
        if (p.open[i] == family) continue;
        if (independent(p.open[i]) && independent(family)) {
            kept[kept_n++] = p.open[i];
            continue;
        }
        close_family(p.open[i]);
        p.forced++;
    }
    p.depth = at;
    while (kept_n > 0) p.open[p.depth++] = kept[--kept_n];
    return 1;
}

int mod_imgui_section_finish(const char *mod_id)
{
    PairStack &p = s_pairs;
    const int left = p.depth + p.forced;
    while (p.depth > 0) close_family(p.open[--p.depth]);
    p.forced = 0;
    if (left > 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: UI section left %d call(s) open — closed", mod_id, left);
        p.errors++;
    }
    const int errors = p.errors;
    p.errors = 0;
    return errors;
}

#include "mod_imgui_entries.inc"
#include "mod_imgui_figures.h"

static_assert(sizeof(s_table) == MOD_IMGUI_TABLE_BYTES, "one pointer a slot");
static_assert(sizeof(s_slot_names) / sizeof(s_slot_names[0]) == MOD_IMGUI_SLOT_COUNT, "one name a slot");

static const ModImGuiHostTable s_builtin = {&s_table,         IMGUI_VERSION_NUM,     IMGUI_VERSION,
                                            MOD_IMGUI_TABLE_BYTES, MOD_IMGUI_SLOT_COUNT, MOD_IMGUI_FINGERPRINT};

const ModImGuiHostTable *mod_imgui_builtin_table(void) { return &s_builtin; }

const char *mod_imgui_slot_name(uint32_t slot) { return slot < MOD_IMGUI_SLOT_COUNT ? s_slot_names[slot] : nullptr; }
