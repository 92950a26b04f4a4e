// tests/core/mods/mods_status_thread_test.cpp: a mod's status lines written tick after tick on
// one thread while the overlay's Mods panel draws them on another: every line drawn is whole.
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

std::atomic<int> s_torn{0}, s_drawn{0};

void text(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Every line the writer makes is "status " and then one letter repeated 60 times.
    const size_t n = strlen(line);
    bool whole = n == 67 && !strncmp(line, "status ", 7);
    for (size_t i = 8; whole && i < n; i++) whole = line[i] == line[7];
    if (!whole) s_torn++;
    s_drawn++;
}
void text_disabled(const char *, ...) {}

TEST(ModStatusThreads, LinesWrittenOnTheTickAreDrawnWhole)
{
    mods_reset();
    const std::string program = test_make_dir("status-program");
    test_copy_sdk(program + "/sdk");
    const std::string dir = test_make_dir("status-mods");
    make_mod(dir, "a");
    const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str(), nullptr, 0};
    test_capture_stderr([&] { mods_load_all(&req); });
    ASSERT_EQ(mods_count(), 1u);
    ModRecord *mod = mod_record_at(0);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int tick = 0; tick < 2000; tick++) {
            std::string line = "status " + std::string(60, (char)('a' + tick % 26));
            for (int i = 0; i < 30; i++) mod_status_append(mod, line.c_str());
            mod_status_append(mod, line.c_str());
            mods_present_step(psx_cpu_context(), 1);
        }
        done = true;
    });
    ModUiWidgets widgets = {};
    widgets.text = text;
    widgets.text_disabled = text_disabled;
    while (!done) mod_draw_status(0, &widgets);
    writer.join();
    mod_draw_status(0, &widgets);
    EXPECT_GT(s_drawn.load(), 0);
    EXPECT_EQ(s_torn.load(), 0);
    mods_reset();
}

} // namespace
