// tests/core/mods/mods_present_test.cpp: the mods' per-present step over a host table of the
// test's own (native picture on or off, a clock it moves, the overlay it receives) and a text
// renderer that writes a fixed number of vertices per text: when tick and present texts are
// drawn, the vertex budget and its warnings, the present hooks' info and timing.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_api.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mod_ui_guard.h"
#include "core/mods/mods.h"
#include "core/runtime/memory.h"
#include "sdk/tindrel_mod_api.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives mods_present_step one present at a time and checks the overlay vertices, the stderr text
// and the info passed to hooks. Tests queue texts with draw_text, call step(1) for a present that
// follows a tick or step(0) for one in between, then look at drawn() and s_infos. The host
// functions are plain pointers without a context argument, so their answers and what they receive
// sit in the file-scope s_fake, which the fixture puts back to its defaults before each test. The
// clock starts above zero, so time counted from 0 would show up as a whole second.
struct Fake {
    int active = 1;
    int64_t now = 1000000000;
    int pair = 0;
    float pair_alpha = 0.25f;
    int overlay_calls = 0;
    std::vector<ModOverlayVertex> overlay;
    int verts_per_text = 6;
};
Fake s_fake;

int fake_active(void) { return s_fake.active; }
float fake_aspect(void) { return 16.0f / 9.0f; }
// Copies the vertices so that a test can read them after the step has returned. The call count
// tells an overlay handed over empty from one not handed over at all.
void fake_overlay(const ModOverlayVertex *v, int n)
{
    s_fake.overlay_calls++;
    s_fake.overlay.assign(v, v + n);
}
int64_t fake_now(void) { return s_fake.now; }
// Without a pair *alpha stays untouched, so the 0 that hooks are expected to see then has to come
// from the caller.
int fake_pair(int64_t, float *alpha)
{
    if (!s_fake.pair) return 0;
    *alpha = s_fake.pair_alpha;
    return 1;
}
// C++ wants designated initialisers in the order the struct declares its members, so a new
// operation goes in at its place in ModHostOps.
const ModHostOps FAKE_HOST = {.native_is_active = fake_active,
                              .native_window_aspect = fake_aspect,
                              .native_set_mod_overlay_tris = fake_overlay,
                              .interp_now_ns = fake_now,
                              .interp_pair_alpha = fake_pair};

// All or nothing: a text's vertices carry its first character in z, so the overlay shows
// which texts were drawn, in order.
size_t s_last_length;
int fixed_renderer(const char *text, float x, float, float, uint32_t colour, ModOverlayVertex *out, int room)
{
    // Noted before the room check, so the length is known even for a text that does not fit.
    s_last_length = strlen(text);
    if (room < s_fake.verts_per_text) return 0;
    for (int i = 0; i < s_fake.verts_per_text; i++) out[i] = ModOverlayVertex{x, 0, (float)text[0], colour};
    return s_fake.verts_per_text;
}

// The texts in the last overlay, by their first characters.
std::string drawn(void)
{
    std::string s;
    // Jumps from text to text, 12 vertices at 6 each giving 2 characters. This holds only while
    // verts_per_text is still what it was when the overlay was built.
    for (size_t i = 0; i < s_fake.overlay.size(); i += (size_t)s_fake.verts_per_text)
        s += (char)s_fake.overlay[i].z;
    return s;
}

std::vector<PresentHookInfo> s_infos;
int s_hook_calls;
const char *s_hook_text; // queued by the hook on its next call, then cleared
// Calling draw_text from inside the hook is what makes a present text; the same call between steps
// makes a tick text. The info is copied because a test reads it after the step.
void info_hook(const PresentHookInfo *info)
{
    s_infos.push_back(*info);
    s_hook_calls++;
    if (s_hook_text) draw_text(5, 5, 1, 0xFF0000FFu, s_hook_text);
    s_hook_text = nullptr;
}

class ModPresent : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        s_fake = Fake{};
        s_infos.clear();
        s_hook_calls = 0;
        s_hook_text = nullptr;
        // Host table and renderer go in after mods_reset, so that whatever the reset clears cannot
        // include them.
        mods_set_host_ops(&FAKE_HOST);
        mod_draw_set_text_renderer(fixed_renderer);
    }
    void TearDown() override { mods_reset(); }
    // Returns the stderr text of this one step, so a test can also check that a message does not
    // come again.
    std::string step(int tick)
    {
        return test_capture_stderr([&] { mods_present_step(psx_cpu_context(), tick); });
    }
};

TEST_F(ModPresent, TickTextsLastUntilTheNextTickAndPresentTextsOneFrameOnTop)
{
    ASSERT_EQ(mod_present_hook_add(info_hook, nullptr), 0);
    draw_text(1, 1, 1, 0xFFFFFFFFu, "T"); // queued by an override during tick 1
    std::string log = step(1);
    EXPECT_EQ(drawn(), "T");
    EXPECT_TRUE(has(log, "draw service live: 6 overlay verts (1 tick texts, 0 present texts)")) << log;
    step(0);
    EXPECT_EQ(drawn(), "T") << "an in-between present still shows the tick's text";
    s_hook_text = "P";
    step(0);
    EXPECT_EQ(drawn(), "TP") << "the present text goes on top";
    step(0);
    EXPECT_EQ(drawn(), "T") << "the present text lives one present";
    draw_text(1, 1, 1, 0xFFFFFFFFu, "U"); // tick 2's override
    step(1);
    EXPECT_EQ(drawn(), "U") << "tick 2's step exchanges the lists";
    // Nothing was queued since the last tick step, so the exchange brings in an empty list and U
    // goes.
    step(1);
    EXPECT_EQ(drawn(), "");
    // Six steps so far, ticks and in-between presents alike, with one hook call each.
    EXPECT_EQ(s_hook_calls, 6);

    draw_text(0, 0, 1, 0, nullptr);
    draw_text(0, 0, 1, 0, "");
    step(1);
    EXPECT_EQ(drawn(), "") << "null and empty texts are ignored";

    const std::string long_text(200, 'L');
    draw_text(0, 0, 1, 0, long_text.c_str());
    step(1);
    EXPECT_EQ(s_last_length, 95u) << "a text is cut to 95 characters";
    // The start values differ from the expected alpha 0 and tick 1, so a call that wrote nothing
    // would fail the checks.
    int32_t frame = 0;
    float alpha = 1;
    int32_t tick = 0;
    mod_present_info(&frame, &alpha, &tick);
    EXPECT_EQ(tick, 1);
    EXPECT_EQ(alpha, 0.0f);
}

TEST_F(ModPresent, HooksGetTheFramesTimingAndRunOnlyOverTheNativePicture)
{
    ASSERT_EQ(mod_present_hook_add(info_hook, nullptr), 0);
    s_fake.active = 0;
    step(1);
    step(0);
    EXPECT_EQ(s_hook_calls, 0) << "with the RefCore picture hooks never run";
    EXPECT_EQ(s_fake.overlay_calls, 0);

    s_fake.active = 1;
    s_fake.pair = 1;
    // A valid pair with alpha 0.25 is on offer here, yet a tick's present has to report 0.
    step(1);
    // 16000000 ns is the 0.016 seconds expected in s_infos[1].
    s_fake.now += 16000000;
    step(0);
    s_fake.now -= 1; // a clock that went back: no negative interval
    step(0);
    ASSERT_EQ(s_infos.size(), 3u);
    EXPECT_EQ(s_infos[0].seconds, 0.0f) << "the first present reports 0 seconds";
    EXPECT_EQ(s_infos[0].alpha, 0.0f) << "a tick's alpha is 0";
    EXPECT_FLOAT_EQ(s_infos[0].aspect, 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(s_infos[1].seconds, 0.016f);
    EXPECT_FLOAT_EQ(s_infos[1].alpha, 0.25f);
    EXPECT_EQ(s_infos[2].seconds, 0.0f);
    s_fake.pair = 0;
    step(0);
    EXPECT_EQ(s_infos.back().alpha, 0.0f) << "no valid pair: alpha 0";
    int32_t frame = 0, tick = 1;
    float alpha = 1;
    mod_present_info(&frame, &alpha, &tick);
    EXPECT_EQ(tick, 0);
    EXPECT_EQ(alpha, 0.0f);
    EXPECT_EQ(frame, s_infos.back().frame);

    // Without a renderer the overlay is handed over empty.
    mod_draw_set_text_renderer(nullptr);
    draw_text(1, 1, 1, 0, "T");
    step(1);
    EXPECT_TRUE(s_fake.overlay.empty());
}

TEST_F(ModPresent, TheBudgetNamesEachDroppedOwnerOnce)
{
    s_fake.verts_per_text = 6000; // two texts fit in 16384
    static const char *const owners[] = {"a", "a", "b", "c", "b", "c"};
    // The label in force when a text is queued decides which owner a budget warning names.
    std::string log = test_capture_stderr([&] {
        for (const char *o : owners) {
            mod_hook_label_set(o); // as while o's override runs
            draw_text(0, 0, 1, 0, o);
        }
        mod_hook_label_set(nullptr);
    });
    // The messages from queueing and from the step are joined, so the counts below hold wherever a
    // warning is printed.
    log += step(1);
    // Two texts take 12000 vertices and leave 4384, less than the 6000 the next one needs. Both
    // texts of b and both of c are dropped, which would give four warnings if owners were not
    // remembered.
    EXPECT_EQ(drawn(), "aa");
    EXPECT_EQ(occurrences(log, "draw service: b filled the overlay vertex budget (16384 verts) — the rest of its text this present is dropped"), 1) << log;
    EXPECT_EQ(occurrences(log, "draw service: c filled the overlay vertex budget"), 1) << log;
    EXPECT_EQ(occurrences(log, "filled the overlay vertex budget"), 2) << log;
    // The same tick list is drawn again and overflows again, but b and c have already been named.
    log = step(0);
    EXPECT_FALSE(has(log, "filled the overlay vertex budget")) << "each owner is named once: " << log;

    // A tick list that used the whole budget drops the present list without a word.
    s_fake.verts_per_text = 8192;
    ASSERT_EQ(mod_present_hook_add(info_hook, nullptr), 0);
    draw_text(0, 0, 1, 0, "x");
    draw_text(0, 0, 1, 0, "y");
    // x and y take 2 * 8192 = 16384 vertices: the budget is full but nothing has been dropped yet.
    step(1);
    s_hook_text = "P";
    log = step(0);
    EXPECT_EQ(drawn(), "xy");
    EXPECT_EQ(s_fake.overlay.size(), 16384u);
    EXPECT_FALSE(has(log, "budget")) << log;
}

TEST_F(ModPresent, ASecondTickThreadIsReportedOnce)
{
    draw_text(0, 0, 1, 0, "T");
    // The first tick step runs on the main thread, so the steps below come from a second one.
    step(1);
    std::string log;
    std::thread other([&] {
        // The capture runs inside the thread, around two tick steps that must give one message
        // between them. The log is read only after join().
        log = test_capture_stderr([] {
            mods_present_step(psx_cpu_context(), 1);
            mods_present_step(psx_cpu_context(), 1);
        });
    });
    other.join();
    EXPECT_EQ(occurrences(log, "draw service: tick buffers exchanged from a second thread (owner "), 1) << log;
    EXPECT_TRUE(has(log, ") — a mod's text can be lost or double-freed")) << log;
}

TEST_F(ModPresent, ADisabledOwnersHooksAreSkippedAndTimedNowhere)
{
    setenv("TINDREL_MOD_TIMERS", "1", 1);
    env_switches_reread();
    // Static arrays keep the owner pointers valid after the test body ends, and the same pointer
    // serves to add, disable and remove.
    static const char a[] = "a", b[] = "b";
    ASSERT_EQ(mod_present_hook_add(info_hook, a), 0);
    ASSERT_EQ(mod_present_hook_add(info_hook, b), 0);
    mod_present_hooks_set_owner_enabled(b, 0);
    step(1);
    EXPECT_EQ(s_hook_calls, 1);
    EXPECT_EQ(mod_present_hook_enabled_count(), 1u);
    const std::string log = test_capture_stderr([] { mod_timers_report(512); });
    EXPECT_TRUE(has(log, "timer a: ")) << log;
    EXPECT_TRUE(has(log, "(1 hooks)")) << log;
    EXPECT_FALSE(has(log, "timer b: ")) << log;
    mod_present_hooks_remove_owner(a);
    // With a removed and b still disabled, this step has no hook to call. The count of 1 below
    // shows that disabling leaves b registered.
    step(0);
    EXPECT_EQ(s_hook_calls, 1);
    EXPECT_EQ(mod_present_hook_count(), 1u);
    // The variable belongs to the process, not to the fixture, so it would stay set for later
    // tests. The second reread makes the switches follow.
    unsetenv("TINDREL_MOD_TIMERS");
    env_switches_reread();
}

} // namespace
