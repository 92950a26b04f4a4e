// The developer overlay's main window on a headless ImGui context (font atlas built, no back
// ends) over the real settings table, driven through ImGui's io: the live-only box, the filter,
// the integer latch, the right-click copies, the source column, Save settings, and the event
// queue's drops.
#include "core/host/settings/config.h"
#include "core/host/settings/knob.h"
#include "core/ui/devui.h"
#include "sdk/tindrel_mod_ui.h"
#include "tests/core/host/settings/cli_test_util.h"
#include <SDL_events.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <functional>
#include <memory>
#include <string>

namespace {

// Plain globals back the service table, because its entries are captureless lambdas converted to
// function pointers. SetUp puts both back to 90 and 0, so no test sees a value left by another.
float g_fov = 90;
int g_mouse = 0;
const KnobServices SERVICES = {
    .mouse_enabled = [] { return g_mouse; },
    .mouse_set_enabled = [](int on) { g_mouse = on; },
    .native_is_active = [] { return 1; },
    .native_get_fov = [] { return g_fov; },
    .native_set_fov = [](float v) { g_fov = v; },
};

// Setter for the test's own row: the value lives in the row itself, so a test reads back through
// row() exactly what the overlay applied.
int store(KnobRow *row, double v)
{
    row->value = v;
    return 0;
}

// Divides the settings file into the hand-written part above and the managed part below. SetUp
// places a [saved] table under it, so ssaa starts out with a saved value.
const char MARKER[] = "# >>> tindrel managed settings - written by the in-game menus <<<\n"
                      "# Anything below this line is REGENERATED on save; edit above it.\n";

class Devui : public ::testing::Test {
protected:
    // Owns the parsed options that the overlay is given by pointer, so it has to outlive the
    // overlay's use of them.
    std::unique_ptr<ParseRun> run;
    std::string target, log;
    void SetUp() override
    {
        g_fov = 90;
        g_mouse = 0;
        config_reset();
        knob_reset();
        knob_set_services(&SERVICES);
        target = test_make_dir("devui") + "/tindrel.toml";
        test_write_file(target, std::string("# mine\n") + MARKER + "[saved]\nssaa = 2\n");
    }
    void TearDown() override
    {
        // The overlay goes down first and its options pointer is cleared before run frees the
        // options; the settings tables it draws from are reset last.
        devui_shutdown();
        devui_set_host_options(nullptr);
        run.reset();
        knob_reset();
        config_reset();
    }
    // Parses the arguments against the temporary settings file, adds one integer row and brings
    // the overlay up. Tests that need environment variables or a different g_mouse set them before
    // this call. A failed ASSERT here leaves only this helper, not the calling test.
    void start(std::vector<std::string> args = {}, bool open = true)
    {
        std::vector<std::string> a = {"--config", target};
        a.insert(a.end(), args.begin(), args.end());
        if (open) a.insert(a.end(), {"--devui-open", "1"});
        run = std::make_unique<ParseRun>(a, false);
        ASSERT_EQ(run->rc, 0) << run->err;
        // A row with known limits, 0 to 100, added before the first frame so that the integer test
        // does not depend on a real setting's range.
        KnobRow level = {};
        level.key = "devui_level";
        level.label = "Test level";
        level.section = "Gameplay";
        level.kind = KNOB_INT;
        level.min = 0;
        level.max = 100;
        level.set = store;
        ASSERT_EQ(knob_add_row(&level), 0);
        devui_set_host_options(&run->o);
        ASSERT_EQ(devui_init_headless(800, 1400), 1);
        frames(2);
    }
    void frames(int n)
    {
        // Stderr is captured frame by frame and appended, so log holds what was printed over the
        // whole test and not just in the last frame.
        for (int i = 0; i < n; i++) log += test_capture_stderr([] { devui_frame_headless(1.0f / 60); });
    }
    bool drawn(const char *name)
    {
        float r[4];
        return devui_test_rect(name, r) != 0;
    }
    // Despite the name, the point is 4 pixels inside the left edge and only vertically centred. An
    // item that was not drawn fails the expectation and yields (4, 0).
    ImVec2 centre(const char *name)
    {
        float r[4] = {};
        EXPECT_TRUE(devui_test_rect(name, r)) << name;
        return ImVec2(r[0] + 4, (r[1] + r[3]) / 2);
    }
    // Move, press and release each get their own frame, since ImGui samples the io state once per
    // frame: a press and release between two frames would go unseen. The second frame after the
    // release draws the result.
    void click(ImVec2 at, int button = 0)
    {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = at;
        frames(1);
        io.MouseDown[button] = true;
        frames(1);
        io.MouseDown[button] = false;
        frames(2);
    }
    // A point on a row's label: the name column starts where the window's content does.
    ImVec2 label_of(const char *key)
    {
        float r[4] = {}, box[4] = {};
        EXPECT_TRUE(devui_test_rect(key, r)) << key;
        EXPECT_TRUE(devui_test_rect("live editable only", box));
        return ImVec2(box[0] + 8, (r[1] + r[3]) / 2);
    }
    void type(const char *text)
    {
        // The characters queue up in io and a single frame consumes them all. The direct cast
        // suits ASCII text only.
        for (const char *c = text; *c; c++) ImGui::GetIO().AddInputCharacter((unsigned)*c);
        frames(1);
    }
    void press_enter()
    {
        ImGuiIO &io = ImGui::GetIO();
        // KeysDown is indexed by the back end's key codes, hence the lookup through KeyMap. The
        // key is released in a second frame so that a later call counts as a new press.
        io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = true;
        frames(1);
        io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
        frames(1);
    }
    // Returns the live table entry, or null for an unknown key; the tests dereference the result
    // unchecked, so a misspelt key crashes.
    KnobRow *row(const char *key)
    {
        int n = 0;
        KnobRow *t = knob_table(&n);
        for (int i = 0; i < n; i++)
            if (!strcmp(t[i].key, key)) return &t[i];
        return nullptr;
    }
    void set_filter(const char *text)
    {
        click(centre("filter"));
        type(text);
        press_enter();
    }
};

TEST_F(Devui, LiveOnlyHidesRestartRowsAndOffShowsThemDisabled)
{
    start();
    EXPECT_TRUE(drawn("fov"));
    EXPECT_FALSE(drawn("input_lock")) << "needs a restart";
    click(centre("live editable only"));
    ASSERT_TRUE(drawn("input_lock"));
    EXPECT_STREQ(devui_test_source("input_lock"), "def (restart)");
    const double before = row("input_lock")->value;
    click(centre("input_lock"));
    EXPECT_EQ(row("input_lock")->value, before) << "disabled";
}

// Saving before any edit must leave the status line empty. After one click on mouse the count is
// 1: ssaa, already in the saved block, is not counted.
TEST_F(Devui, SaveSettingsWaitsForAChangeThenWritesTheSavedBlock)
{
    start();
    click(centre("Save settings"));
    EXPECT_STREQ(devui_status_line(), "");
    click(centre("mouse"));
    EXPECT_EQ(g_mouse, 1);
    EXPECT_NE(log.find("mouse = on"), std::string::npos) << log;
    EXPECT_STREQ(devui_test_source("mouse"), "edited");
    click(centre("Save settings"));
    EXPECT_EQ(std::string(devui_status_line()), "saved 1 setting(s) to " + std::string(config_save_target()));
    const std::string file = test_read_file(target);
    EXPECT_NE(file.find("[saved]"), std::string::npos) << file;
    EXPECT_NE(file.find("mouse = true"), std::string::npos) << file;
}

// 5000 is typed into a row limited to 100. While the field is active neither the value nor the log
// changes; Enter ends the edit, and the setter then receives 100.
TEST_F(Devui, IntegerRowAppliesClampedWhenEditingEnds)
{
    start();
    const double before = row("devui_level")->value;
    click(centre("devui_level"));
    type("5000");
    EXPECT_EQ(row("devui_level")->value, before) << "held while the field is active";
    EXPECT_EQ(log.find("devui_level ="), std::string::npos);
    press_enter();
    EXPECT_EQ(row("devui_level")->value, 100);
    EXPECT_NE(log.find("devui_level = 100"), std::string::npos) << log;
}

TEST_F(Devui, FilterMatchesTheFlagAndTheMenuCopiesFlagAndEnvLines)
{
    start();
    set_filter("--fov");
    EXPECT_TRUE(drawn("fov"));
    EXPECT_FALSE(drawn("aspect"));
    EXPECT_FALSE(drawn("mouse"));

    float r[4];
    ASSERT_TRUE(devui_test_rect("fov", r));
    // Button 1 is the right button. The click goes to the label, not the value widget, and opens
    // the menu whose entry the next line picks; the copied 90 comes from g_fov.
    click(label_of("fov"), 1);
    click(centre("Copy as CLI flag"));
    EXPECT_STREQ(ImGui::GetClipboardText(), "--fov 90");
}

TEST_F(Devui, BooleanEnvLineAndTheSourceColumn)
{
    // Must exist before start(), which parses the options and so decides the row's source.
    ScopedEnv env({{"TINDREL_MOUSE", "1"}});
    g_mouse = 1;
    start();
    EXPECT_STREQ(devui_test_source("mouse"), "env pinned");
    EXPECT_NE(std::string(devui_test_source("ssaa")).find("[saved]"), std::string::npos)
        << devui_test_source("ssaa");
    click(label_of("mouse"), 1);
    click(centre("Copy as env line"));
    EXPECT_STREQ(ImGui::GetClipboardText(), "TINDREL_MOUSE=1");
}

// No frame runs during the 800 pushes, so nothing drains the queue: 511 stay and 289 are dropped.
// Warnings come at drops 1 and 257; the next, at 513, is not reached. One frame then empties the
// queue.
TEST_F(Devui, FullQueueKeeps511AndWarnsEvery256Drops)
{
    start();
    SDL_Event ev = {};
    ev.type = SDL_MOUSEMOTION;
    const std::string err = test_capture_stderr([&] {
        for (int i = 0; i < 800; i++) devui_queue_event(&ev);
    });
    EXPECT_EQ(devui_queued_events(), 511);
    EXPECT_NE(err.find("event queue full; dropped 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("event queue full; dropped 257\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("dropped 2\n"), std::string::npos) << err;
    frames(1);
    EXPECT_EQ(devui_queued_events(), 0);
}

int g_picker;
TEST_F(Devui, MouseCaptureWhileShownOrWhileThePickerIsOn)
{
    start();
    devui_set_fillpick_query([] { return g_picker; });
    ImGui::GetIO().MousePos = centre("Save settings");
    frames(2);
    EXPECT_EQ(devui_wants_mouse(), 1);
    EXPECT_EQ(devui_toggle(), 0);
    EXPECT_EQ(devui_wants_mouse(), 0) << "hidden, picker off";
    EXPECT_EQ(devui_wants_frame(), 0);
    g_picker = 1;
    EXPECT_EQ(devui_wants_frame(), 1);
    frames(2); // ImGui finds the hovered window among the previous frame's
    EXPECT_EQ(devui_wants_mouse(), 0) << "nothing under the pointer while hidden";
    // The query is a process-wide hook, so it is removed here to keep it out of later tests.
    g_picker = 0;
    devui_set_fillpick_query(nullptr);
}

// Each case parses afresh under its own environment. An explicit option wins over the variable:
// with the variable at 1 and the option at 0 the overlay stays closed.
TEST_F(Devui, OpenAtBootFollowsTheOptionThenTheVariable)
{
    const struct {
        const char *env;
        std::vector<std::string> args;
        int open;
    } cases[] = {
        {nullptr, {}, 0},
        {"1", {}, 1},
        {"0", {}, 0},
        {"", {}, 0},
        {"1", {"--devui-open", "0"}, 0},
        {nullptr, {"--devui-open", "1"}, 1},
    };
    for (const auto &c : cases) {
        ScopedEnv env({{"TINDREL_DEVUI_OPEN", c.env}});
        ParseRun p(c.args);
        ASSERT_EQ(p.rc, 0) << p.err;
        EXPECT_EQ(devui_open_at_boot(&p.o), c.open) << (c.env ? c.env : "(unset)");
    }
}

// One frame of a window holding what body draws, with the pointer at at and button 0 down.
void widget_frame(ImVec2 at, bool down, const std::function<void(const ModUiWidgets *)> &body)
{
    ImGuiIO &io = ImGui::GetIO();
    io.MousePos = at;
    io.MouseDown[0] = down;
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    // Fixed place and size keep the widgets still, so a position measured in one frame is valid
    // for the pointer in the next.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("mod");
    body(devui_widgets());
    ImGui::End();
    ImGui::Render();
}

TEST_F(Devui, ModWidgetsToggleAndRefuseNullTargets)
{
    start({}, false);
    int32_t box = 0, result = 0;
    ImVec2 where;
    auto body = [&](const ModUiWidgets *w) {
        w->text("%s %d", "value", 42);
        w->text_disabled("%s", std::string(3000, 'x').c_str()); // cut at 1024 bytes
        // The body runs once per frame and the checkbox reports a change only in the frame where
        // it toggles, so the results are OR-ed together.
        result |= w->checkbox("box", &box);
        where = ImVec2(ImGui::GetItemRectMin().x + 4, ImGui::GetItemRectMin().y + 4);
        w->tooltip("about the box");
        w->tooltip(nullptr);
        EXPECT_EQ(w->checkbox("none", nullptr), 0);
        EXPECT_EQ(w->slider_int("i", nullptr, 0, 10), 0);
        EXPECT_EQ(w->slider_float("f", nullptr, 0, 1), 0);
        const char *items[] = {"a", "b"};
        int32_t cur = 0;
        EXPECT_EQ(w->combo("c", nullptr, items, 2), 0);
        EXPECT_EQ(w->combo("c", &cur, nullptr, 2), 0);
        char buf[8] = "x";
        EXPECT_EQ(w->input_text("t", nullptr, 8), 0);
        EXPECT_EQ(w->input_text("t", buf, 0), 0);
        w->separator();
        w->same_line();
        EXPECT_EQ(w->button("b"), 0);
        EXPECT_EQ(w->shown(), devui_is_open());
    };
    // The first frame only measures where the box is; the next three hover, press and release
    // there. That is one full click, so box goes from 0 to 1 once.
    widget_frame(ImVec2(-1, -1), false, body);
    widget_frame(where, false, body);
    widget_frame(where, true, body);
    widget_frame(where, false, body);
    EXPECT_EQ(box, 1);
    EXPECT_EQ(result, 1);
}

// TINDREL_DEVUI_INJECT_MOUSE: two integers and one comma, nothing else.
TEST(DevuiInjectMouse, TwoIntegersAndOneComma)
{
    const struct {
        const char *text;
        int ok;
        int32_t x, y;
    } cases[] = {
        {"300,200", 1, 300, 200},  {"-5,+7", 1, -5, 7},   {"0,0", 1, 0, 0},
        {"300, 200", 0, 0, 0},     {"300,200,", 0, 0, 0}, {"300", 0, 0, 0},
        {",200", 0, 0, 0},         {"300;200", 0, 0, 0},  {"", 0, 0, 0},
        {"3000000000,1", 0, 0, 0}, {"1,2x", 0, 0, 0},     {"-,1", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // 77 is a sentinel: rejected text must leave both outputs untouched, even when its first
        // number is valid, as in "300". 3000000000 is refused because it exceeds the int32_t
        // maximum of 2147483647.
        int32_t x = 77, y = 77;
        EXPECT_EQ(devui_parse_inject_mouse(c.text, &x, &y), c.ok);
        EXPECT_EQ(x, c.ok ? c.x : 77);
        EXPECT_EQ(y, c.ok ? c.y : 77);
    }
    int32_t x, y;
    EXPECT_EQ(devui_parse_inject_mouse(nullptr, &x, &y), 0);
}

} // namespace
