// The settings menu's model with recording settings services, a scripted pointer and the log
// captured: the rows' values and applies, the start rules, the SETTINGS actions, the exit arm,
// the pointer handler and the notifications every change posts.
#include "core/host/settings/knob.h"
#include "core/ui/freecam.h"
#include "core/ui/menu.h"
#include "core/ui/toast.h"
#include "core/ui/ui_host.h"
#include "tests/core/host/settings/cli_test_util.h"
#include <cstdarg>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the settings services hold and every call the menu made, as "name(value)".
struct Recorded {
    std::vector<std::string> calls;
    int fullscreen = 0, render_fps = 60;
    // Zero stands for the automatic choice in both: set_aspect(0) goes with AUTO and set_fov(0)
    // with DEFAULT in the cases below.
    float aspect = 0, fov = 0;
    int ssaa = 1, vsync = 1, perf = 0, vertex_precision = 0, quantize = 0, mapping = 0;
    // freecam_refuses makes the toggle leave the state alone, and real_freecam routes it to the
    // freecam module itself instead of flipping the flag here.
    int dither = 0, lod = 0, fog = 1, freecam = 0, freecam_refuses = 0, real_freecam = 0;
};
// Kept at namespace scope because the service table holds lambdas without captures, which have no
// other way to reach the state. SetUp replaces it before each test.
Recorded r;

// Six significant digits decide how the expected strings look: 32/9 is recorded as 3.55556 and one
// million as 1e+06.
void call(const char *name, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s(%.6g)", name, v);
    r.calls.push_back(buf);
}

// The setters store the value as well as record the call, so a later getter reads back what the
// menu set. The getters record nothing, which lets a test compare the whole call list with the
// changes it made.
const KnobServices RECORDING = {
    .request_fullscreen_toggle = [] { call("fullscreen_toggle", 0); },
    .render_fps = [] { return r.render_fps; },
    .set_render_fps = [](int v) { r.render_fps = v; call("set_render_fps", v); },
    .freecam_active = [] { return r.freecam; },
    .freecam_toggle = [] {
        // Recorded before the branches, so a refused toggle still shows up in the calls.
        call("freecam_toggle", 0);
        if (r.real_freecam) return r.freecam = freecam_toggle();
        if (!r.freecam_refuses) r.freecam = !r.freecam;
        return r.freecam;
    },
    .native_is_active = [] { return 1; },
    .native_is_fullscreen = [] { return r.fullscreen; },
    .native_get_aspect = [] { return r.aspect; },
    .native_set_aspect = [](float v) { r.aspect = v; call("set_aspect", v); },
    .native_get_fov = [] { return r.fov; },
    .native_set_fov = [](float v) { r.fov = v; call("set_fov", v); },
    .native_get_ssaa = [] { return r.ssaa; },
    .native_set_ssaa = [](int v) { r.ssaa = v; call("set_ssaa", v); },
    .native_get_vsync = [] { return r.vsync; },
    .native_set_vsync = [](int v) { r.vsync = v; call("set_vsync", v); },
    .native_get_perf_stats = [] { return r.perf; },
    .native_get_vertex_precision = [] { return r.vertex_precision; },
    .native_set_vertex_precision = [](int v) { r.vertex_precision = v; call("set_vertex_precision", v); },
    .native_get_raster_quantize = [] { return r.quantize; },
    .native_set_raster_quantize = [](int v) { r.quantize = v; call("set_raster_quantize", v); },
    .native_get_dither = [] { return r.dither; },
    .native_set_dither = [](int v) { r.dither = v; call("set_dither", v); },
    .native_get_texture_mapping = [] { return r.mapping; },
    .native_set_texture_mapping = [](int v) { r.mapping = v; call("set_texture_mapping", v); },
    .native_effective_fov = [](float *v, float *h) {
        *v = r.fov;
        *h = r.fov * 1.5f;
        // The horizontal angle is one and a half times the vertical: 30 gives 45, which the FOV
        // row shows as 30V 45H, and 115 gives 172.5, which is expected as 172H.
        return 1;
    },
    .native_perf_stats_on = [] { return r.perf != 0 ? 1 : 0; },
    .native_toggle_perf_stats = [](int on) { r.perf = on; call("toggle_perf_stats", on); },
    .nolod_extended = [] { return r.lod; },
    .nolod_toggle = [](int on, float scale) {
        // Both arguments are packed into one recorded number, on plus a thousandth of scale. The
        // expected 0.999 is therefore on = 1 with scale = -1, as 1 - 0.001.
        r.lod = on;
        r.fog = !on;
        call("nolod_toggle", on + scale / 1000);
    },
    .nolod_fog_on = [] { return r.fog; },
};

// The pointer in window pixels of a 1000-pixel-high window, its counters and the probe lines.
struct Pointer {
    // The scale is the window height, and both axes are multiplied by it: panel x 0.1 is pixel
    // 100. The start position of -1 lies outside the window.
    float x = -1, y = -1, scale = 1000;
    // Running totals, not events: a test adds to them and the handler acts on the difference from
    // its last sample. Index 0 is the left button and 2 the right.
    uint64_t clicks[5] = {};
    int64_t wheel = 0;
    // With 1 the menu acts on the pointer; PointerRows sets 2 for the overlay owning the mouse.
    int owner = 1;
    int quits = 0;
    std::vector<std::string> probes;
};
Pointer p;

// The first argument is dropped and the text is formatted before it is stored, so tests compare
// complete lines such as "click X -> close".
void probe(const char *, const char *fmt, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    p.probes.push_back(buf);
}

const UiHostOps FAKE_HOST = {
    .host_request_quit = [] { p.quits++; },
    .input_snapshot_mouse =
        [](float *x, float *y, float *s) {
            *x = p.x;
            *y = p.y;
            *s = p.scale;
        },
    .input_mouse_clicks = [](int b) { return b >= 0 && b < 5 ? p.clicks[b] : 0; },
    .input_mouse_wheel = [] { return p.wheel; },
    .input_mouse_ui_owner = [] { return p.owner; },
    .input_mouse_probe_logf = probe,
};

// Panel coordinates of a row's centre, in the pointer's pixels.
void point_at_row(int row, float px = 0.1f)
{
    // The row centre comes from the menu's own layout, so the pointer tests keep working when the
    // rows move. The default px of 0.1 is well inside the panel, whose right edge is at 0.62.
    MenuLayout m;
    menu_layout(&m);
    p.x = px * p.scale;
    p.y = m.row_y[row] * p.scale;
}

std::string value_of(int row)
{
    char buf[16];
    menu_row_value(row, buf, sizeof buf);
    return buf;
}

// The texts keep the snapshot's order, oldest row first, which ChangesPostOneLinePerRow relies on.
std::vector<std::string> toasts(void)
{
    ToastText t[TOAST_SLOTS];
    const int n = toast_snapshot(t, TOAST_SLOTS);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(t[i].text);
    return out;
}

class Menu : public ::testing::Test {
protected:
    // Owns the parsed options whose address start() hands to the settings table and the menu; as a
    // member it outlives start() and lasts until TearDown.
    std::unique_ptr<ParseRun> run;
    // Holds the latest capture alone: logged() and an opening start() overwrite it, so check it
    // before the next capture.
    std::string log;
    void SetUp() override
    {
        r = Recorded{};
        p = Pointer{};
        config_reset();
        knob_reset();
        knob_set_services(&RECORDING);
        ui_host_set_ops(&FAKE_HOST);
        menu_reset();
        toast_set_enabled(1);
        toast_clear_all();
    }
    void TearDown() override
    {
        run.reset();
        ui_host_set_ops(nullptr);
        knob_reset();
        config_reset();
        toast_clear_all();
        menu_reset();
    }
    // Parses args, binds the settings table and starts the menu at refresh_hz, then opens it.
    void start(std::vector<std::string> args = {}, int refresh_hz = 60, bool with_config = false,
               bool open = true)
    {
        // The second argument is the inverse of with_config: SettingsSaveAndClear, which brings
        // its own --config file, passes false here and the other tests pass true.
        run = std::make_unique<ParseRun>(args, !with_config);
        // A failed assertion returns from start() alone, so the test body that called it still
        // runs on.
        ASSERT_EQ(run->rc, 0) << run->err;
        knob_sync_from_options(&run->o);
        menu_init_from_options(&run->o, refresh_hz);
        if (open) log = test_capture_stderr([] { menu_toggle(); });
    }
    void logged(const std::function<void()> &fn) { log = test_capture_stderr(fn); }
    bool in_log(const std::string &s) const { return log.find(s) != std::string::npos; }
};

TEST_F(Menu, CursorWrapsAndAdjustsWrap)
{
    start();
    EXPECT_TRUE(in_log("menu: opened: [DISPLAY] = WINDOWED")) << log;
    logged([] { menu_cursor_move(-1); });
    EXPECT_EQ(menu_cursor_row(), MENU_ROW_EXIT);
    // The exit row has no value, so the line ends right after the equals sign; the newline in the
    // pattern proves it.
    EXPECT_TRUE(in_log("menu: cursor: [EXIT GAME] = \n")) << log;
    menu_cursor_move(1);
    EXPECT_EQ(menu_cursor_row(), MENU_ROW_DISPLAY);

    // The order matters, because a row keeps its value from one case to the next. At 60 Hz the
    // frame rates are 30, 60 and unlimited: the row starts at 60, steps to UNLIMITED, then wraps
    // to 30. FOV likewise goes from DEFAULT back to 115, forward to DEFAULT and on to 30. DISPLAY
    // stays WINDOWED because the recording toggle leaves r.fullscreen unchanged.
    const struct {
        int row, dir;
        const char *value, *call;
    } cases[] = {
        {MENU_ROW_ASPECT, -1, "32:9", "set_aspect(3.55556)"},
        {MENU_ROW_ASPECT, 1, "AUTO", "set_aspect(0)"},
        {MENU_ROW_SSAA, -1, "4X", "set_ssaa(4)"},
        {MENU_ROW_PIXELATION, 1, "1X", "set_raster_quantize(1)"},
        {MENU_ROW_WOBBLE, 1, "ON", "set_vertex_precision(1)"},
        {MENU_ROW_TEXTURES, 1, "AFFINE", "set_texture_mapping(1)"},
        {MENU_ROW_DITHER, -1, "15-BIT", "set_dither(1)"},
        {MENU_ROW_LOD, 1, "EXTENDED", "nolod_toggle(0.999)"},
        {MENU_ROW_SHOWFPS, 1, "ON", "toggle_perf_stats(1)"},
        {MENU_ROW_VSYNC, 1, "OFF", "set_vsync(0)"},
        {MENU_ROW_FPS, 1, "UNLIMITED", "set_render_fps(1e+06)"},
        {MENU_ROW_FPS, 1, "30", "set_render_fps(30)"},
        {MENU_ROW_FOV, -1, "115V 172H", "set_fov(115)"},
        {MENU_ROW_FOV, 1, "DEFAULT", "set_fov(0)"},
        {MENU_ROW_FOV, 1, "30V 45H", "set_fov(30)"},
        {MENU_ROW_DISPLAY, -1, "WINDOWED", "fullscreen_toggle(0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(menu_row_label(c.row) + std::string(" ") + c.value);
        menu_cursor_set(c.row);
        r.calls.clear();
        logged([&] { menu_adjust(c.dir); });
        EXPECT_EQ(value_of(c.row), c.value);
        // Exactly one call per step: a repeated apply would fail here, and the assertion also
        // protects the index below.
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0], c.call);
        EXPECT_TRUE(in_log(std::string("menu: set: [") + menu_row_label(c.row) + "] = " + c.value))
            << log;
    }
    EXPECT_FALSE(r.fog) << "the fog copy follows the LOD toggle";
}

TEST_F(Menu, FrameRateChoicesAtFourRefreshRates)
{
    // The list is 30, the multiples of 60 up to the refresh rate, the refresh rate itself and one
    // million for unlimited. At 60 Hz the multiple and the refresh rate coincide and appear once;
    // 144 follows 120. At 1000 Hz the list is full after sixteen entries, so it ends at 900 with
    // neither 1000 nor unlimited.
    const struct {
        int hz;
        std::vector<int> fps;
    } cases[] = {
        {60, {30, 60, 1000000}},
        {144, {30, 60, 120, 144, 1000000}},
        {240, {30, 60, 120, 180, 240, 1000000}},
        {1000, {30, 60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720, 780, 840, 900}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hz);
        // Null options are accepted here, so the choices depend on the refresh rate alone.
        menu_init_from_options(nullptr, c.hz);
        int got[MENU_FPS_MAX];
        const int n = menu_fps_choices(got, MENU_FPS_MAX);
        EXPECT_EQ(std::vector<int>(got, got + n), c.fps);
    }
}

TEST_F(Menu, StartIndicesTakeTheNearestChoice)
{
    r.quantize = 3;   // between 2X and 4X: the first wins
    // At 144 Hz the neighbours are 60 and 120, at distances 40 and 20, so the row starts at 120.
    r.render_fps = 100;
    // The menu stays closed, so the values checked next come from the start rules and not from the
    // re-read on opening. The aspect 17:10 is 1.7, which lands on 16:9, about 1.78.
    start({"--aspect", "17:10", "--fov", "77", "--ssaa", "3", "--dither", "1"}, 144, false, false);
    EXPECT_EQ(value_of(MENU_ROW_PIXELATION), "2X");
    EXPECT_EQ(value_of(MENU_ROW_ASPECT), "16:9");
    EXPECT_EQ(value_of(MENU_ROW_FPS), "120");
    EXPECT_EQ(value_of(MENU_ROW_SSAA), "3X");
    EXPECT_EQ(value_of(MENU_ROW_DITHER), "15-BIT");
    // The option said 1 but the recorded renderer still holds 0, so opening changes the row from
    // 15-BIT to OFF.
    menu_toggle();
    EXPECT_EQ(value_of(MENU_ROW_DITHER), "OFF") << "opening reads the renderer's dither";
    menu_cursor_set(MENU_ROW_FOV);
    menu_adjust(-1);
    EXPECT_EQ(r.fov, 70.0f) << "77 degrees starts at 75, one step down is 70";
}

TEST_F(Menu, OpeningRereadsTheLiveRows)
{
    start();
    menu_cursor_set(MENU_ROW_ASPECT);
    menu_adjust(1);                       // 4:3, the menu's own index
    // Closes the menu, so that the state below changes behind its back and the next toggle is a
    // fresh opening.
    menu_toggle();
    r.perf = 1;
    r.vertex_precision = 1;
    r.quantize = 8;
    r.mapping = 1;
    r.dither = 1;
    r.lod = 1;
    r.freecam = 1;
    r.aspect = 0;                         // not re-read
    menu_toggle();
    const struct {
        int row;
        const char *value;
    } rows[] = {{MENU_ROW_SHOWFPS, "ON"},     {MENU_ROW_WOBBLE, "ON"},   {MENU_ROW_PIXELATION, "8X"},
                {MENU_ROW_TEXTURES, "AFFINE"}, {MENU_ROW_DITHER, "15-BIT"}, {MENU_ROW_LOD, "EXTENDED"},
                {MENU_ROW_FREECAM, "ON"},      {MENU_ROW_ASPECT, "4:3"}};
    for (const auto &c : rows) EXPECT_EQ(value_of(c.row), c.value) << menu_row_label(c.row);

    // A refused engage shows ON until the next open.
    r.freecam = 0;
    // Closing and opening brings the row back to OFF, so the next step is an attempt to engage.
    menu_toggle();
    menu_toggle();
    r.freecam_refuses = 1;
    menu_cursor_set(MENU_ROW_FREECAM);
    r.calls.clear();
    menu_adjust(1);
    EXPECT_EQ(r.calls, std::vector<std::string>{"freecam_toggle(0)"});
    EXPECT_EQ(value_of(MENU_ROW_FREECAM), "ON");
    menu_toggle();
    menu_toggle();
    EXPECT_EQ(value_of(MENU_ROW_FREECAM), "OFF");

    // In a game that ran ten seconds without entering its camera routine the free camera
    // refuses, the row reads OFF and the notification says why.
    freecam_reset_for_tests();
    // 600 ticks are ten seconds at 60 per second. The real module is fed directly, with a null
    // CPU, before the service is routed to it.
    for (int i = 0; i < 600; i++)
        freecam_tick(nullptr);
    r.real_freecam = 1;
    toast_clear_all();
    test_capture_stderr([] { menu_adjust(1); });
    EXPECT_EQ(freecam_active(), 0);
    EXPECT_EQ(value_of(MENU_ROW_FREECAM), "OFF");
    ToastText lines[4];
    const int n = toast_snapshot(lines, 4);
    ASSERT_GE(n, 1);
    // The newest notification is the last in the snapshot, hence n - 1; the assertion above keeps
    // that index from going negative.
    EXPECT_STREQ(lines[n - 1].text, "free camera: this game has no camera routine");
    r.real_freecam = 0;
    // The ticks counted above live in the freecam module and not in the fixture, so they are
    // cleared here for the tests that follow.
    freecam_reset_for_tests();
}

TEST_F(Menu, SettingsSaveAndClear)
{
    const std::string dir = test_make_dir("menu-save"), target = dir + "/tindrel.toml";
    test_write_file(target, "# mine\n");
    start({"--config", target}, 60, true);
    menu_cursor_set(MENU_ROW_SETTINGS);
    EXPECT_EQ(value_of(MENU_ROW_SETTINGS), "SAVE");
    logged([] { menu_adjust(1); });
    EXPECT_EQ(value_of(MENU_ROW_SETTINGS), "CLEARED") << "nothing changed yet";
    menu_cursor_set(MENU_ROW_WOBBLE);
    menu_adjust(1);
    menu_cursor_set(MENU_ROW_ASPECT);
    menu_adjust(1);
    menu_cursor_set(MENU_ROW_SETTINGS);
    logged([] { menu_adjust(1); });
    // Two settings differ from their start values, wobble and aspect, and the row reports that
    // count.
    EXPECT_EQ(value_of(MENU_ROW_SETTINGS), "SAVED 2");
    EXPECT_TRUE(in_log("menu: set: [SETTINGS] = SAVED 2")) << log;
    const std::string file = test_read_file(target);
    EXPECT_NE(file.find("vertex_precision"), std::string::npos) << file;
    // Stepping left clears where stepping right saves: the saved key is gone from the file
    // afterwards.
    logged([] { menu_adjust(-1); });
    EXPECT_EQ(value_of(MENU_ROW_SETTINGS), "CLEARED");
    EXPECT_EQ(test_read_file(target).find("vertex_precision"), std::string::npos);
    // With the directory gone the file cannot be written. Wobble and aspect are still changed, so
    // there is something to save and the row reports FAILED instead of CLEARED.
    std::filesystem::remove_all(dir);
    logged([] { menu_adjust(1); });
    EXPECT_EQ(value_of(MENU_ROW_SETTINGS), "FAILED");
}

TEST_F(Menu, ExitNeedsTwoActivationsInARow)
{
    start();
    menu_cursor_set(MENU_ROW_EXIT);
    // The first activation just arms the row: its label turns into the question, while the log
    // keeps the plain name and no quit is requested.
    logged([] { menu_activate(); });
    EXPECT_STREQ(menu_row_label(MENU_ROW_EXIT), "REALLY EXIT?");
    EXPECT_TRUE(in_log("menu: activate: [EXIT GAME] = ")) << log;
    EXPECT_EQ(p.quits, 0);
    // Adjusting the row logs and posts nothing.
    toast_clear_all();
    logged([] { menu_adjust(1); });
    EXPECT_EQ(log.find("menu:"), std::string::npos) << log;
    EXPECT_TRUE(toasts().empty());
    // A cursor move disarms.
    menu_cursor_move(1);
    menu_cursor_move(-1);
    EXPECT_STREQ(menu_row_label(MENU_ROW_EXIT), "EXIT GAME");
    // The cursor move disarmed the row, so this activation arms it again and it takes the next one
    // to quit.
    menu_activate();
    EXPECT_EQ(p.quits, 0);
    logged([] { menu_activate(); });
    EXPECT_EQ(p.quits, 1);
    EXPECT_TRUE(in_log("menu: exit requested")) << log;
    // A further activation right after the quit does not request a second one.
    menu_activate();
    EXPECT_EQ(p.quits, 1);
    // Other rows ignore activation.
    menu_cursor_set(MENU_ROW_WOBBLE);
    r.calls.clear();
    menu_activate();
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(Menu, PointerRows)
{
    start();
    // Hover acts only after the pointer moves.
    point_at_row(MENU_ROW_SSAA);
    // Reopening makes the menu sample the pointer where it already rests. The event that follows
    // sees no movement, so the cursor stays on DISPLAY until the pointer moves by a pixel.
    menu_toggle();
    menu_toggle();
    menu_pointer_event();
    EXPECT_EQ(menu_cursor_row(), MENU_ROW_DISPLAY);
    p.x += 1;
    menu_pointer_event();
    EXPECT_EQ(menu_cursor_row(), MENU_ROW_SSAA);
    // rfind with position 0 is a prefix test, so whatever follows the row number in the probe line
    // is left open.
    EXPECT_EQ(p.probes.back().rfind("hover row=6", 0), 0u) << p.probes.back();

    // A left click steps a row forward and a right click back. The wheel applies one step per
    // notch, so three notches take SSAA from 1 through 2 and 3 to 4, and the right click after it
    // returns to 3. Right clicks and the wheel record no call on DISPLAY, SETTINGS and EXIT.
    const struct {
        int row;
        int left, right, wheel_notches;
        std::vector<std::string> calls;
    } cases[] = {
        {MENU_ROW_WOBBLE, 1, 0, 0, {"set_vertex_precision(1)"}},
        {MENU_ROW_DISPLAY, 1, 0, 0, {"fullscreen_toggle(0)"}},
        {MENU_ROW_DISPLAY, 0, 1, 1, {}},
        {MENU_ROW_SETTINGS, 0, 1, -1, {}},
        {MENU_ROW_EXIT, 0, 1, 2, {}},
        {MENU_ROW_SSAA, 0, 0, 3, {"set_ssaa(2)", "set_ssaa(3)", "set_ssaa(4)"}},
        {MENU_ROW_SSAA, 0, 1, 0, {"set_ssaa(3)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(menu_row_label(c.row));
        point_at_row(c.row, 0.2f);
        // Hover is settled in an event of its own, so the calls recorded next belong to the
        // buttons and the wheel.
        menu_pointer_event(); // the move alone
        r.calls.clear();
        p.clicks[0] += (uint64_t)c.left;
        p.clicks[2] += (uint64_t)c.right;
        // One notch is 256 wheel units.
        p.wheel += c.wheel_notches * 256;
        menu_pointer_event();
        EXPECT_EQ(r.calls, c.calls);
    }
    EXPECT_TRUE(menu_is_open());

    // The overlay owning the mouse only resamples: the click is not replayed afterwards.
    point_at_row(MENU_ROW_WOBBLE, 0.3f);
    menu_pointer_event();
    // The click is counted while the overlay owns the mouse, and that event takes the new total as
    // its baseline. When ownership returns there is no difference left to act on.
    p.owner = 2;
    p.clicks[0]++;
    r.calls.clear();
    menu_pointer_event();
    p.owner = 1;
    menu_pointer_event();
    EXPECT_TRUE(r.calls.empty());

    // The close glyph closes even over a row.
    menu_set_close_rect(0.05f, 0.2f, 0.15f, 0.25f);
    point_at_row(MENU_ROW_DISPLAY, 0.1f);
    menu_pointer_event();
    EXPECT_TRUE(menu_close_hovered());
    p.clicks[0]++;
    menu_pointer_event();
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(p.probes.back(), "click X -> close");
}

TEST_F(Menu, ChangesPostOneLinePerRow)
{
    start();
    menu_cursor_set(MENU_ROW_WOBBLE);
    // An even number of steps on a two-valued row ends where it began, at OFF. The ten changes
    // leave a single line with the last value, because a row's newer notification replaces its
    // older one.
    for (int i = 0; i < 10; i++) menu_adjust(1);
    menu_cursor_set(MENU_ROW_SSAA);
    menu_adjust(1);
    EXPECT_EQ(toasts(), (std::vector<std::string>{"WOBBLE: OFF", "SSAA: 2X"}));
}

TEST_F(Menu, LayoutAndAccessors)
{
    MenuLayout m;
    menu_layout(&m);
    EXPECT_FLOAT_EQ(m.x1, 0.62f);
    // Rows 0 to 13 are evenly spaced by 0.0442, which puts row 13 at 0.7944; the exit row 14 is
    // placed apart from them at 0.9302.
    EXPECT_FLOAT_EQ(m.row_y[13], 0.2198f + 13 * 0.0442f);
    EXPECT_FLOAT_EQ(m.row_y[14], 0.9302f);
    menu_set_value_text_height(0.02f);
    menu_layout(&m);
    EXPECT_FLOAT_EQ(m.row_y[14], 0.935f);
    // A negative height restores the default placement of the exit row.
    menu_set_value_text_height(-1);
    menu_layout(&m);
    EXPECT_FLOAT_EQ(m.row_y[14], 0.9302f);
    EXPECT_STREQ(menu_title(), "SETTINGS");
    EXPECT_STREQ(menu_row_label(15), "");
    EXPECT_STREQ(menu_row_label(-1), "");
    // value_of passes an uninitialised buffer, so this also checks that an out-of-range row still
    // writes an empty string.
    EXPECT_EQ(value_of(15), "");
    EXPECT_TRUE(menu_row_is_exit(14));
    // The -1 values show that both outputs are written. With the menu closed the edge is 0 and
    // left is the margin passed in; once it is open both become the panel's right edge, 0.62.
    float edge = -1, left = -1;
    toast_menu_inset(0.1f, &edge, &left);
    EXPECT_EQ(edge, 0.0f);
    EXPECT_FLOAT_EQ(left, 0.1f);
    start();
    toast_menu_inset(0.1f, &edge, &left);
    EXPECT_FLOAT_EQ(edge, 0.62f);
    EXPECT_FLOAT_EQ(left, 0.62f);
}

} // namespace
