// tests/core/mods/mod_imgui_zero_calls.cpp: every slot of the ImGui table called with zero arguments,
// as a mod sees the table (the SDK's C declarations, so no imgui.h here). One call a row of the slot
// list.
#include "core/mods/mod_imgui_table.h"
#include "sdk/tindrel_imgui_table.h"
#include "tests/core/mods/mod_imgui_zero_calls.h"
#include <cstring>
#include <type_traits>

namespace {

template <class R> bool is_zero(const R &r)
{
    R zero{};
    return memcmp(&r, &zero, sizeof r) == 0;
}

template <class R, class... A> bool call_zero(R (*f)(A...))
{
    if constexpr (std::is_void_v<R>) {
        f(A{}...);
        return true;
    } else {
        return is_zero(f(A{}...));
    }
}

template <class R, class... A> bool call_zero(R (*f)(A..., ...))
{
    if constexpr (std::is_void_v<R>) {
        f(A{}...);
        return true;
    } else {
        return is_zero(f(A{}...));
    }
}

const ModImGuiTable *table(void) { return (const ModImGuiTable *)mod_imgui_builtin_table()->table; }

} // namespace

int imgui_zero_call_count(void) { return (int)TINDREL_IMGUI_SLOT_COUNT; }

const char *imgui_zero_call(int slot, bool *zero)
{
    const ModImGuiTable *t = table();
    int i = 0;
#define TD_IMGUI_SLOT(result, name, params, call, v_form, window_flags, pair)                                       \
    if (i++ == slot) {                                                                                              \
        *zero = call_zero(t->name);                                                                                 \
        return #name;                                                                                               \
    }
#include "core/mods/mod_imgui_list.h"
#undef TD_IMGUI_SLOT
    return nullptr;
}

void imgui_table_text(const char *text) { table()->ImGui_Text("%s", text); }

bool imgui_table_button(const char *label) { return table()->ImGui_Button(label); }
