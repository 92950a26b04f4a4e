// bench/mod_imgui_bench.cpp: the ImGui table's guard. A million calls (ImGui_Text and ImGui_Button in
// turn) through the table inside a UI section against the same calls made directly, each side one
// headless frame; the sides alternate round by round and each counts its fastest round.
#include "bench/bench_pair.h"
#include "bench/mod_imgui_bench_table.h"
#include "core/mods/mod_ui_guard.h"
#include <imgui.h>
#include <cstdio>

enum { CALLS = 1000000 };

static void frame(void (*body)(void))
{
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640, 480);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    body();
    ImGui::Render();
}

static void guarded(void)
{
    mod_ui_section_begin(0);
    bench_table_calls(CALLS / 2);
    mod_ui_section_end();
    mod_ui_take_call_count();
}

static void direct(void)
{
    for (int i = 0; i < CALLS / 2; i++) {
        ImGui::Text("item %d", i);
        ImGui::Button("press");
    }
}

int main()
{
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    unsigned char *pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // The first frame sizes the window without clipping; later frames clip what lies below it.
    frame([] { ImGui::Text("warm-up"); });
    double a, b;
    bench_best_pair(1, [] { frame(guarded); }, [] { frame(direct); }, &a, &b);
    printf("mod_imgui_bench: %d calls through the table in a section %.2f ms, made directly %.2f ms, ratio %.3f\n",
           CALLS, a * 1e3, b * 1e3, a / b);
    ImGui::DestroyContext();
    return 0;
}
