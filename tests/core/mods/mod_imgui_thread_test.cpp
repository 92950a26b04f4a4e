// tests/core/mods/mod_imgui_thread_test.cpp: a UI section open on one thread lets nothing through
// on another. The section's thread owns a headless ImGui frame; the other thread's calls through
// the same table are dropped and reported on that thread, and the section's count holds only its
// own.
#include "core/mods/mod_ui_guard.h"
#include "tests/core/mods/mod_imgui_zero_calls.h"
#include "tests/core/mods/mods_test_util.h"
#include <imgui.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// A step both threads wait for in turn.
struct Baton {
    std::mutex lock;
    std::condition_variable cv;
    int step = 0;
    void pass_to(int next)
    {
        std::lock_guard<std::mutex> g(lock);
        step = next;
        cv.notify_all();
    }
    void wait_for(int want)
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return step == want; });
    }
};

TEST(ModImGuiThread, AnotherThreadsCallsAreDropped)
{
    Baton baton;
    uint64_t section_calls = 0;
    bool other_button = true;
    const std::string log = test_capture_stderr([&] {
        std::thread section([&] {
            ImGuiContext *ctx = ImGui::CreateContext();
            ImGuiIO &io = ImGui::GetIO();
            io.IniFilename = nullptr;
            io.DisplaySize = ImVec2(320, 240);
            io.DeltaTime = 1.0f / 60.0f;
            unsigned char *pixels;
            int w, h;
            io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
            ImGui::NewFrame();
            mod_ui_section_begin(0);
            imgui_table_text("section thread");
            baton.pass_to(1);
            baton.wait_for(2);
            imgui_table_button("mine");
            mod_ui_section_end();
            section_calls = mod_ui_take_call_count();
            ImGui::Render();
            ImGui::DestroyContext(ctx);
        });
        std::thread other([&] {
            baton.wait_for(1);
            mod_hook_label_set("probe");
            imgui_table_text("other thread");
            imgui_table_text("other thread again");
            other_button = imgui_table_button("theirs");
            mod_hook_label_set(nullptr);
            baton.pass_to(2);
        });
        other.join();
        section.join();
    });
    EXPECT_EQ(section_calls, 2u) << "the other thread's calls are not the section's";
    EXPECT_FALSE(other_button);
    EXPECT_EQ(occurrences(log, "probe: ImGui_Text called outside the mod's UI section"), 1) << log;
    EXPECT_EQ(occurrences(log, "probe: ImGui_Button called outside the mod's UI section"), 1) << log;
    EXPECT_EQ(occurrences(log, "called outside"), 2) << log;
}

} // namespace
