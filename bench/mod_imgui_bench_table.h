// bench/mod_imgui_bench_table.h: the mod side of mod_imgui_bench.
#pragma once

// n times ImGui_Text("item %d", i) and ImGui_Button("press") through the host's table.
void bench_table_calls(int n);
