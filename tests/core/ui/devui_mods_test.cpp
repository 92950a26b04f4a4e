// The developer overlay's Mods panel and the mods' UI sections over a registry booted from a
// private mods folder (code mods compiled by the host compiler against a copy of the SDK), on a
// headless ImGui context: an inline section through the widget table, the refusal after three
// presents with errors and the reset by a clean one, an own-window section without input while
// the overlay is hidden, and a mod's configuration rows with Apply and Revert.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_config.h"
#include "core/mods/mod_present.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/runtime/memory.h"
#include "core/ui/devui.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>

namespace {

const char INLINE_C[] = R"(#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
#include "tindrel_mod_ui.h"
#include <stdlib.h>
TINDREL_IMGUI_DESC_DEFINE();
static void section(const ModUiWidgets *w)
{
    w->text("inline says %d", 7);
    w->button("inline button");
    if (getenv("DEVUI_TEST_LEAK")) ImGui_Begin("leak", 0, 0);
}
__attribute__((visibility("default"))) const ModUiSectionDescriptor tindrel_mod_ui_section = {
    TINDREL_MOD_UI_MAGIC, TINDREL_MOD_UI_ABI, section, 0u};
int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }
)";

const char WINDOW_C[] = R"(#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
#include "tindrel_mod_ui.h"
TINDREL_IMGUI_DESC_DEFINE();
static void section(const ModUiWidgets *w)
{
    (void)w;
    ImGui_Begin("win window", 0, 0);
    ImGui_Text("own window");
    ImGui_End();
}
__attribute__((visibility("default"))) const ModUiSectionDescriptor tindrel_mod_ui_section = {
    TINDREL_MOD_UI_MAGIC, TINDREL_MOD_UI_ABI, section, TINDREL_MOD_UI_OWN_WINDOW};
int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 0; }
)";

const char REFUSAL[] = "inl: UI section refused for this session — its body reported an ImGui "
                       "error on three consecutive presents";
const char ERROR_LINE[] = "inl: ImGui error inside the mod's UI section:";

class DevuiMods : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mods_reset();
        program = test_make_dir("devui-mods-program");
        // The staged SDK: the source one and the GUI library's imconfig.h.
        std::filesystem::copy(TD_SDK_DIR, program + "/sdk",
                              std::filesystem::copy_options::recursive);
        dir = test_make_dir("devui-mods");
        make_mod(dir, "inl",
                 "[[config]]\nkey = \"clear.r\"\ntype = \"int\"\nlabel = \"Red\"\ndefault = 5\n"
                 "min = 0\nmax = 255\n");
        test_write_file(dir + "/inl/config.toml", "[clear]\nr = 5\n");
        test_write_file(dir + "/inl/src/main.c", INLINE_C);
        make_mod(dir, "win");
        test_write_file(dir + "/win/src/main.c", WINDOW_C);
        setenv("TINDREL_MOD_CC", TD_HOST_CC, 1);
        setenv("TINDREL_DEVUI_OPEN", "1", 1);
        unsetenv("DEVUI_TEST_LEAK");
        env_switches_reread();
        const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str(), nullptr, 0};
        log = test_capture_stderr([&] { mods_load_all(&req); });
        ASSERT_EQ(mods_count(), 2u) << log;
        ASSERT_EQ(devui_init_headless(800, 1400), 1);
        frames(2);
    }
    void TearDown() override
    {
        devui_shutdown();
        mods_reset();
        unsetenv("TINDREL_MOD_CC");
        unsetenv("TINDREL_DEVUI_OPEN");
        unsetenv("DEVUI_TEST_LEAK");
        env_switches_reread();
    }
    void frames(int n)
    {
        for (int i = 0; i < n; i++)
            log += test_capture_stderr([] { devui_frame_headless(1.0f / 60); });
    }
    void ticks(int n)
    {
        log += test_capture_stderr([&] {
            for (int i = 0; i < n; i++)
                mods_present_step(psx_cpu_context(), 1);
        });
    }
    bool drawn(const char *name)
    {
        float r[4];
        return devui_test_rect(name, r) != 0;
    }
    void click(const char *name)
    {
        float r[4] = {};
        ASSERT_TRUE(devui_test_rect(name, r)) << name;
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
        frames(1);
        io.MouseDown[0] = true;
        frames(1);
        io.MouseDown[0] = false;
        frames(2);
    }
    std::string program, dir, log;
};

TEST_F(DevuiMods, InlineSectionAndItsRefusal)
{
    EXPECT_TRUE(drawn("mod:inl"));
    EXPECT_STREQ(devui_test_source("mod:inl"), "enabled");
    EXPECT_TRUE(drawn("inline button")) << log;
    // Two presents with a window left open, a clean one, two more: no refusal yet.
    setenv("DEVUI_TEST_LEAK", "1", 1);
    frames(2);
    unsetenv("DEVUI_TEST_LEAK");
    frames(1);
    setenv("DEVUI_TEST_LEAK", "1", 1);
    frames(2);
    EXPECT_EQ(occurrences(log, ERROR_LINE), 4) << log;
    EXPECT_FALSE(has(log, REFUSAL)) << log;
    // The third in a row refuses the section; the overlay keeps drawing without it.
    frames(1);
    EXPECT_TRUE(has(log, REFUSAL)) << log;
    unsetenv("DEVUI_TEST_LEAK");
    frames(2);
    EXPECT_TRUE(drawn("live editable only"));
    EXPECT_TRUE(drawn("mod:inl"));
    EXPECT_FALSE(drawn("inline button"));
    EXPECT_EQ(occurrences(log, ERROR_LINE), 5) << log;
}

TEST_F(DevuiMods, OwnWindowTakesNoInputWhileHidden)
{
    EXPECT_EQ(mods_ui_window_count(), 1);
    EXPECT_EQ(devui_wants_frame(), 1);
    const struct {
        bool shown;
        bool no_input;
    } cases[] = {{true, false}, {false, true}, {true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        if ((devui_is_open() != 0) != c.shown) devui_toggle();
        frames(2);
        ImGuiWindow *w = ImGui::FindWindowByName("win window");
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->Active);
        EXPECT_EQ((w->Flags & ImGuiWindowFlags_NoInputs) == ImGuiWindowFlags_NoInputs, c.no_input);
    }
    EXPECT_EQ(devui_wants_frame(), 1) << "an own-window section keeps the overlay drawing";
}

TEST_F(DevuiMods, ConfigRowsApplyAndRevert)
{
    EXPECT_FALSE(drawn("Apply")) << "nothing pending at start";
    // The mod's value moves to 42 under the panel: its row (still 5) is pending.
    const ConfigWrite to42 = {"clear.r", 'i', 42, 0, nullptr};
    ASSERT_EQ(mod_config_apply(0, 1, &to42), 0);
    ticks(1);
    frames(1);
    ASSERT_TRUE(drawn("Apply")) << log;
    EXPECT_TRUE(drawn("Revert"));
    click("Apply");
    EXPECT_TRUE(has(log, "mod inl: config applied")) << log;
    EXPECT_TRUE(has(test_read_file(dir + "/inl/config.toml"), "r = 5"))
        << test_read_file(dir + "/inl/config.toml");
    ticks(1);
    frames(1);
    EXPECT_FALSE(drawn("Apply")) << "applied and reloaded";
    // Revert takes the mod's value into the row.
    ASSERT_EQ(mod_config_apply(0, 1, &to42), 0);
    ticks(1);
    frames(1);
    ASSERT_TRUE(drawn("Revert"));
    click("Revert");
    EXPECT_FALSE(drawn("Apply"));
    EXPECT_TRUE(has(test_read_file(dir + "/inl/config.toml"), "r = 42"));
}

} // namespace
