// tests/core/mods/mod_imgui_zero_calls.h: see mod_imgui_zero_calls.cpp.
#pragma once

int imgui_zero_call_count(void);
// Calls slot (in list order) with zero arguments through the host's table: its name, and in *zero
// whether it returned its type's zero value; null past the last slot.
const char *imgui_zero_call(int slot, bool *zero);
// ImGui_Text("%s", text) and ImGui_Button(label) through the host's table, as a mod calls them.
void imgui_table_text(const char *text);
bool imgui_table_button(const char *label);
