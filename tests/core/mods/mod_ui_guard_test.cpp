// tests/core/mods/mod_ui_guard_test.cpp: the UI-section guard's sections, counts and dropped-call
// memory, and the ImGui descriptor binder. The guard is per thread and never reset, so each case
// that needs a fresh record runs on a thread of its own.
#include "core/mods/mod_ui_guard.h"
#include "tests/core/mods/mods_test_util.h"
#include <gtest/gtest.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

void on_fresh_thread(const std::function<void()> &fn)
{
    std::thread t(fn);
    t.join();
}

const char DROP_TAIL[] = " called outside the mod's UI section (from a present or tick hook) — dropped";

std::string dropped_line(const std::string &who, const std::string &function) { return who + ": " + function + DROP_TAIL; }

// Registry ids as the loader's records hold them: fixed addresses for the run.
const char ALPHA[] = "alpha";
const char BETA[] = "beta";

void hook_calls(const char *label, const std::vector<const char *> &functions)
{
    mod_hook_label_set(label);
    for (const char *f : functions) mod_ui_report_dropped_call(f);
    mod_hook_label_set(nullptr);
}

} // namespace

// The culprit is the running hook's mod; a key (owner, label, function) is logged once.
TEST(ModUiGuard, DroppedCallsAreReportedOncePerHookAndFunction)
{
    on_fresh_thread([] {
        std::string log = test_capture_stderr([] {
            for (int present = 0; present < 3; present++) hook_calls(ALPHA, {"ImGui_Text"});
        });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 1) << log;
        EXPECT_TRUE(has(log, dropped_line("alpha", "ImGui_Text"))) << log;

        log = test_capture_stderr([] { hook_calls(ALPHA, {"ImGui_Text", "ImGui_Button", "ImGui_Button"}); });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 1) << log;
        EXPECT_TRUE(has(log, dropped_line("alpha", "ImGui_Button"))) << log;

        // Another mod's hook dropping the same function is another key.
        log = test_capture_stderr([] { hook_calls(BETA, {"ImGui_Text"}); });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 1) << log;
        EXPECT_TRUE(has(log, dropped_line("beta", "ImGui_Text"))) << log;

        // Names compare as text: the same entry name from another address is the same key.
        const std::string copy = "ImGui_Text";
        log = test_capture_stderr([&] { hook_calls(ALPHA, {copy.c_str()}); });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 0) << log;

        // Neither a section nor a hook: the mod's entry or its own thread.
        log = test_capture_stderr([] { hook_calls(nullptr, {"ImGui_Text", "ImGui_Text"}); });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 1) << log;
        EXPECT_TRUE(has(log, dropped_line("mod #-1", "ImGui_Text"))) << log;
        // An empty label names no mod either.
        log = test_capture_stderr([] { hook_calls("", {"ImGui_End"}); });
        EXPECT_TRUE(has(log, dropped_line("mod #-1", "ImGui_End"))) << log;
    });
}

// 64 keys are remembered; past them a new key is logged at every occurrence and the 64 stay silent.
TEST(ModUiGuard, FullDroppedCallMemoryKeepsItsKeys)
{
    on_fresh_thread([] {
        std::vector<std::string> names;
        for (int i = 0; i < MOD_UI_DROPPED_KEYS + 1; i++) names.push_back("ImGui_Slot" + std::to_string(i));
        std::string log = test_capture_stderr([&] {
            for (int i = 0; i < MOD_UI_DROPPED_KEYS; i++) hook_calls(ALPHA, {names[i].c_str()});
        });
        EXPECT_EQ(occurrences(log, DROP_TAIL), MOD_UI_DROPPED_KEYS) << log;
        EXPECT_EQ(mod_ui_guard.dropped_count, MOD_UI_DROPPED_KEYS);

        log = test_capture_stderr([&] {
            for (int round = 0; round < 3; round++)
                for (const std::string &n : names) hook_calls(ALPHA, {n.c_str()});
        });
        EXPECT_EQ(occurrences(log, DROP_TAIL), 3) << log;
        EXPECT_EQ(occurrences(log, dropped_line("alpha", names.back())), 3) << log;
        EXPECT_EQ(mod_ui_guard.dropped_count, MOD_UI_DROPPED_KEYS);
    });
}

// Nested openings keep the outermost owner and flag; closing never takes the depth below 0.
TEST(ModUiGuard, SectionNesting)
{
    enum Op { BEGIN_EX, BEGIN, END };
    const struct {
        const char *what;
        Op op;
        int owner, no_input;
        int depth, expect_owner, expect_no_input;
    } steps[] = {
        {"end with none open", END, 0, 0, 0, -1, 0},
        {"begin_ex(3, 1)", BEGIN_EX, 3, 1, 1, 3, 1},
        {"nested begin_ex(5, 0)", BEGIN_EX, 5, 0, 2, 3, 1},
        {"inner end", END, 0, 0, 1, 3, 1},
        {"outer end", END, 0, 0, 0, -1, 0},
        {"end again", END, 0, 0, 0, -1, 0},
        {"begin(4) after the extra ends", BEGIN, 4, 0, 1, 4, 0},
        {"nested begin_ex(6, 1) leaves input on", BEGIN_EX, 6, 1, 2, 4, 0},
        {"end", END, 0, 0, 1, 4, 0},
        {"end", END, 0, 0, 0, -1, 0},
        {"begin_ex with any non-zero flag", BEGIN_EX, 2, 7, 1, 2, 1},
        {"end", END, 0, 0, 0, -1, 0},
    };
    on_fresh_thread([&] {
        for (const auto &s : steps) {
            SCOPED_TRACE(s.what);
            if (s.op == BEGIN_EX) mod_ui_section_begin_ex(s.owner, s.no_input);
            if (s.op == BEGIN) mod_ui_section_begin(s.owner);
            if (s.op == END) mod_ui_section_end();
            EXPECT_EQ(mod_ui_guard.depth, s.depth);
            EXPECT_EQ(mod_ui_guard.owner, s.expect_owner);
            EXPECT_EQ(mod_ui_in_section(), s.depth > 0);
            EXPECT_EQ(mod_ui_no_input(), s.expect_no_input);
        }
    });
}

// The count covers one outermost section: a nested opening keeps it, the next outermost
// opening restarts it, taking it clears it.
TEST(ModUiGuard, CallCountPerOutermostSection)
{
    on_fresh_thread([] {
        mod_ui_section_begin(1);
        mod_ui_section_end();
        EXPECT_EQ(mod_ui_take_call_count(), 0u) << "a section without calls";

        mod_ui_section_begin(1);
        for (int i = 0; i < 2; i++) mod_ui_count_call();
        mod_ui_section_begin(2);
        mod_ui_count_call();
        mod_ui_section_end();
        mod_ui_count_call();
        mod_ui_section_end();
        EXPECT_EQ(mod_ui_take_call_count(), 4u) << "the nested opening kept the count";
        EXPECT_EQ(mod_ui_take_call_count(), 0u);

        mod_ui_section_begin(1);
        for (int i = 0; i < 3; i++) mod_ui_count_call();
        mod_ui_section_end(); // not taken
        mod_ui_section_begin(1);
        mod_ui_count_call();
        mod_ui_section_end();
        EXPECT_EQ(mod_ui_take_call_count(), 1u) << "the outermost opening restarted the count";
    });
}

// A section belongs to the thread that opened it: the same mod's calls on another thread are
// dropped and reported there, and that thread's drops leave the section's count alone.
TEST(ModUiGuard, SectionsBelongToTheirThread)
{
    std::mutex m;
    std::condition_variable cv;
    int stage = 0; // 1: section open; 2: the other thread is done
    uint64_t count = 0;
    std::string log = test_capture_stderr([&] {
        std::thread owner([&] {
            mod_ui_section_begin_ex(0, 1);
            mod_ui_count_call();
            {
                std::lock_guard<std::mutex> lock(m);
                stage = 1;
            }
            cv.notify_all();
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return stage == 2; });
            EXPECT_EQ(mod_ui_in_section(), 1);
            mod_ui_section_end();
            count = mod_ui_take_call_count();
        });
        std::thread other([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return stage == 1; });
            }
            EXPECT_EQ(mod_ui_in_section(), 0);
            EXPECT_EQ(mod_ui_no_input(), 0);
            hook_calls(ALPHA, {"ImGui_Text"});
            {
                std::lock_guard<std::mutex> lock(m);
                stage = 2;
            }
            cv.notify_all();
        });
        other.join();
        owner.join();
    });
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(occurrences(log, DROP_TAIL), 1) << log;
    EXPECT_TRUE(has(log, dropped_line("alpha", "ImGui_Text"))) << log;
}

// Ids from the lookup; "mod #<index>" in four rotating buffers for an index it does not name.
TEST(ModUiGuard, OwnerNames)
{
    mod_ui_set_name_lookup([](int32_t owner) -> const char * {
        if (owner == 2) return "padwatch";
        if (owner == 8) return "";
        return nullptr;
    });
    on_fresh_thread([] {
        EXPECT_STREQ(mod_ui_mod_name(2), "padwatch");
        const char *names[4] = {mod_ui_mod_name(-1), mod_ui_mod_name(7), mod_ui_mod_name(8), mod_ui_mod_name(123456)};
        const char *expect[4] = {"mod #-1", "mod #7", "mod #8", "mod #123456"};
        for (int i = 0; i < 4; i++) EXPECT_STREQ(names[i], expect[i]) << "four names stay valid at once";
        EXPECT_EQ(mod_ui_mod_name(9), names[0]) << "the fifth reuses the first buffer";
        EXPECT_STREQ(names[0], "mod #9");
    });
    mod_ui_set_name_lookup(nullptr);
}

// The table pointer is written only for a descriptor of this very table.
TEST(ModImGuiBind, DescriptorChecks)
{
    static const int host_table = 0;
    uint8_t fingerprint[MOD_IMGUI_FINGERPRINT_BYTES];
    for (int i = 0; i < MOD_IMGUI_FINGERPRINT_BYTES; i++) fingerprint[i] = (uint8_t)(0xA0 + i);
    const ModImGuiHostTable host = {&host_table, 18600, "1.86", 5504, 687, fingerprint};
    const std::string mismatch = "m: /mods/m.so was built against ImGui version ";
    const std::string tail = "; a mod bound to a table whose slots have moved calls the wrong function on its first "
                             "widget — rebuild the mod against this SDK — disabled";
    const std::string changed = ", so the SDK table itself changed";

    enum Field { NONE, NULL_DESC, MAGIC, NULL_PTR, VERSION, SIZE, VERSION_AND_SIZE, LAST_BYTE, FIRST_BYTE };
    const struct {
        const char *what;
        Field field;
        int result;
        std::string line;
    } cases[] = {
        {"no descriptor", NULL_DESC, 1, ""},
        {"magic with a null pointer", NULL_PTR, 0,
         "m: /mods/m.so exports a malformed ImGui descriptor (magic 0x54444947); rebuild the mod against this SDK — "
         "disabled"},
        {"another magic", MAGIC, 0, "exports a malformed ImGui descriptor (magic 0x54444946)"},
        {"another version", VERSION, 0,
         mismatch + "18500 (table 5504 bytes) and this engine has 1.86 (version 18600, 5504 bytes)" + tail},
        {"another version and size: the size not compared", VERSION_AND_SIZE, 0,
         mismatch + "18500 (table 5512 bytes) and this engine has 1.86 (version 18600, 5504 bytes)" + tail},
        {"another size", SIZE, 0,
         mismatch + "18600 (table 5512 bytes) and this engine has 1.86 (version 18600, 5504 bytes)" + changed + tail},
        {"fingerprint's last byte", LAST_BYTE, 0, "bytes)" + changed + "; a mod"},
        {"fingerprint's first byte", FIRST_BYTE, 0, "bytes)" + changed + "; a mod"},
        {"this table", NONE, 1, "m: ImGui bound (1.86, 687 entries)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const void *mod_table = &c; // the mod's variable before the bind
        ModImGuiDescriptor d = {MOD_IMGUI_DESC_MAGIC, 18600, 5504, {}, 0, &mod_table};
        memcpy(d.fingerprint, fingerprint, sizeof d.fingerprint);
        if (c.field == MAGIC) d.magic--;
        if (c.field == NULL_PTR) d.table_ptr = nullptr;
        if (c.field == VERSION || c.field == VERSION_AND_SIZE) d.imgui_version = 18500;
        if (c.field == SIZE || c.field == VERSION_AND_SIZE) d.table_bytes = 5512;
        if (c.field == LAST_BYTE) d.fingerprint[31] ^= 1;
        if (c.field == FIRST_BYTE) d.fingerprint[0] ^= 0x80;
        int result = -1;
        const std::string log = test_capture_stderr(
            [&] { result = mod_imgui_bind_table(c.field == NULL_DESC ? nullptr : &d, "m", "/mods/m.so", &host); });
        EXPECT_EQ(result, c.result) << log;
        if (!c.line.empty()) {
            EXPECT_TRUE(has(log, c.line)) << log;
        }
        EXPECT_EQ(occurrences(log, "\n"), c.line.empty() ? 0 : 1) << log;
        if (c.field == NONE) {
            EXPECT_EQ(mod_table, &host_table);
        } else if (c.field != NULL_PTR) {
            EXPECT_EQ(mod_table, (const void *)&c) << "a refused mod's variable is left alone";
        }
    }
}
