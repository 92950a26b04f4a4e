// bench/mod_imgui_bench_table.cpp: the table as a mod sees it (the SDK's C declarations, so no
// imgui.h here).
#include "bench/mod_imgui_bench_table.h"
#include "core/mods/mod_imgui_table.h"
#include "sdk/tindrel_imgui_table.h"

void bench_table_calls(int n)
{
    const ModImGuiTable *t = (const ModImGuiTable *)mod_imgui_builtin_table()->table;
    for (int i = 0; i < n; i++) {
        t->ImGui_Text("item %d", i);
        t->ImGui_Button("press");
    }
}
