// The settings table: its rows against the configuration schema, binding to the options and the
// configuration's origins, values as shown and as saved, setters that refuse, extra rows, the
// saving of changed rows and a save read back by the next start.
#include "core/host/settings/knob.h"
#include "tests/core/host/settings/cli_test_util.h"
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The program's side as this test plays it: every value stored, the native renderer switchable.
struct Program {
    // Gates the fake's vsync reading, which is -1 while this is 0, and decides whether live
    // getters read the renderer's fields or the row's own value.
    int native_active;
    // toggles counts the requests themselves, so a redundant request shows up even when two of
    // them leave fullscreen where it began.
    int fullscreen, toggles;
    int render_fps;
    double tick_scale;
    int runahead, mute, sfx, music, vibration, recording, mouse;
    // duration_ms is in milliseconds while the osd_timeout row works in seconds: setting the row
    // to 4 leaves 4000 here.
    int toast_on, anchor, duration_ms;
    float sensitivity;
    float aspect, fov;
    // ssaa holds the factor itself, where the row holds an index one lower: row value 3 is factor
    // 4.
    int ssaa, vsync_calls, vsync_on, perf_stats, dither;
};
// Global because the service entries are plain function pointers: a lambda converts to one only
// when it captures nothing, so the state has to be reachable without a capture.
Program g;

// Entries left out here are null in this object; registration fills them with the idle defaults,
// as the last KnobIdle test checks. Designated initialisers must follow the declaration order of
// KnobServices.
const KnobServices TEST_SERVICES = {
    .request_fullscreen_toggle = [] { g.toggles++; g.fullscreen = !g.fullscreen; },
    .render_fps = [] { return g.render_fps; },
    .set_render_fps = [](int v) { g.render_fps = v; },
    .tick_scale = [] { return g.tick_scale; },
    .set_tick_scale = [](double v) { return g.tick_scale = v; },
    .runahead_ticks = [] { return g.runahead; },
    .set_runahead_ticks = [](int v) { g.runahead = v; },
    .mute = [] { return g.mute; },
    .set_mute = [](int v) { g.mute = v; },
    .sfx_level = [] { return g.sfx; },
    .set_sfx_level = [](int v) { g.sfx = v; },
    .music_level = [] { return g.music; },
    .set_music_level = [](int v) { g.music = v; },
    .vibration = [] { return g.vibration; },
    .set_vibration = [](int v) { g.vibration = v; },
    .recording_available = [] { return g.recording; },
    .mouse_enabled = [] { return g.mouse; },
    .mouse_set_enabled = [](int v) { g.mouse = v; },
    .toast_enabled = [] { return g.toast_on; },
    .toast_set_enabled = [](int v) { g.toast_on = v; },
    .toast_anchor = [] { return g.anchor; },
    .toast_set_anchor = [](int v) { g.anchor = v; },
    .toast_default_duration = [] { return g.duration_ms; },
    .toast_set_default_duration = [](int v) { g.duration_ms = v; },
    .freecam_mouse_sensitivity = [] { return g.sensitivity; },
    .freecam_set_mouse_sensitivity = [](float v) { g.sensitivity = v; },
    .native_is_active = [] { return g.native_active; },
    .native_is_fullscreen = [] { return g.fullscreen; },
    .native_get_aspect = [] { return g.aspect; },
    .native_set_aspect = [](float v) { g.aspect = v; },
    .native_get_fov = [] { return g.fov; },
    .native_set_fov = [](float v) { g.fov = v; },
    .native_get_ssaa = [] { return g.ssaa; },
    .native_set_ssaa = [](int v) { g.ssaa = v; },
    .native_get_vsync = [] { return g.native_active ? g.vsync_on : -1; },
    .native_set_vsync = [](int v) { g.vsync_calls++; g.vsync_on = v; },
    .native_get_perf_stats = [] { return g.perf_stats; },
    .native_set_perf_stats = [](int v) { g.perf_stats = v; },
    .native_get_dither = [] { return g.dither; },
    .native_set_dither = [](int v) { g.dither = v; },
};

// Linear search that returns the first match, so rows sharing a key cannot be told apart through
// it. The helpers below use the result without a null check, so they need a key that is in the
// table.
KnobRow *row_of(const char *key)
{
    int n = 0;
    KnobRow *t = knob_table(&n);
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].key, key) == 0) return &t[i];
    return nullptr;
}

// Formats through the row in the table, so a live getter takes part and the text can differ from
// what row->value alone would give.
std::string shown(const char *key)
{
    char buf[KNOB_TEXT_MAX];
    knob_format_value(row_of(key), buf, sizeof buf);
    return buf;
}

// The configuration text, or "refused".
std::string saved_as(const KnobRow *row)
{
    char buf[KNOB_TEXT_MAX];
    // Any nonzero result becomes "refused", and the buffer is not read in that case.
    return knob_config_text(row, buf, sizeof buf) == 0 ? std::string(buf) : "refused";
}
// The overload taking a row serves rows built by hand that are not in the table, such as the
// action row further down.
std::string saved_as(const char *key) { return saved_as(row_of(key)); }

// The table, the configuration and g outlive a single test, so each test starts from a reset and
// leaves one behind.
class Knobs : public ::testing::Test {
protected:
    // Held by the fixture rather than by bind, so that a test can still read the parsed options
    // and the captured error text afterwards.
    std::unique_ptr<ParseRun> run;
    void SetUp() override
    {
        config_reset();
        knob_reset();
        g = Program{};
        // Neutral values where zero would not do: a speed of 1, no supersampling and a sensitivity
        // of 1 are what the rows show by default.
        g.tick_scale = 1.0;
        g.ssaa = 1;
        g.sensitivity = 1.0f;
        // Comes after knob_reset because a reset brings the idle services back; in the other order
        // the tests would run against those instead of g.
        knob_set_services(&TEST_SERVICES);
    }
    void TearDown() override
    {
        run.reset();
        knob_reset();
        config_reset();
    }
    // Parses args (with the configuration when asked) and binds the table to the record.
    void bind(std::vector<std::string> args, bool with_config = false)
    {
        // Assignment alone would build the new parse before destroying the old one. Releasing
        // first keeps the two from overlapping.
        run.reset();
        run = std::make_unique<ParseRun>(args, !with_config);
        // A failed ASSERT returns from bind only, before the table is synced; the calling test
        // carries on.
        ASSERT_EQ(run->rc, 0) << run->err;
        knob_sync_from_options(&run->o);
    }
};

// Walks the expected keys and the table side by side, then looks each row up in the schema and
// compares flag and variable. Adding a row means updating the list and both totals.
TEST_F(Knobs, RowsInOrderBySectionAndAsTheSchemaCarriesThem)
{
    const struct {
        const char *section;
        std::vector<std::string> keys;
    } sections[] = {
        {"Display", {"fullscreen", "aspect", "fov", "ssaa", "vsync", "perf_stats", "perf_position",
                     "osd", "version_osd", "osd_position", "osd_timeout", "vertex_precision",
                     "raster_quantize", "extract_threads", "terrain_cache", "terrain_visibility",
                     "TERRAIN_HDFOLD", "notex", "dither", "texture_mapping", "lod", "fog",
                     "fog_scale", "renderer", "window", "background"}},
        {"Pacing", {"render_fps", "tick_scale", "runahead", "rewind"}},
        {"Audio", {"mute", "sfx", "music"}},
        {"Input", {"vibration", "mouse", "input_lock", "mouse_sensitivity"}},
        {"Paths", {"disc", "disc_cache", "load_delay", "texpack_dir", "controller_db",
                   "sfxpack_dir", "mods_dir", "mods", "card_dir", "FONT_CACHE"}},
        {"Gameplay", {"skip_to_level", "skip_to_cutscene", "freecam", "freecam_pose",
                      "player_pose", "camlock", "bk2", "cheats"}},
        {"Recording", {"record", "record_cfr", "record_frames", "record_fps_overlay"}},
    };
    int n = 0;
    const KnobRow *t = knob_table(&n);
    // The sections add up to 26 + 4 + 3 + 4 + 10 + 8 + 4 = 59.
    ASSERT_EQ(n, 59);
    int i = 0;
    for (const auto &s : sections)
        for (const std::string &k : s.keys) {
            // Stops before reading past the table when the list above is longer than it.
            ASSERT_LT(i, n);
            EXPECT_EQ(t[i].key, k) << "row " << i;
            EXPECT_STREQ(t[i].section, s.section) << k;
            i++;
        }
    EXPECT_EQ(i, 59);

    // Flags and variables may be null, and strcmp must not be given a null pointer: two nulls
    // match, one null does not.
    const auto same = [](const char *a, const char *b) {
        return (!a && !b) || (a && b && strcmp(a, b) == 0);
    };
    size_t schema_rows = 0;
    const ConfigKeyRow *schema = config_schema(&schema_rows);
    int in_schema = 0;
    for (int r = 0; r < n; r++) {
        SCOPED_TRACE(t[r].key);
        EXPECT_TRUE(t[r].help && strlen(t[r].help) > 20) << "every row explains itself";
        // A choice with fewer than two options would leave nothing to choose.
        if (t[r].kind == KNOB_ENUM) {
            EXPECT_GT(t[r].choice_count, 1);
        }
        const int k = config_key_index(t[r].key);
        // A negative index means the configuration has no such key, so there is nothing to
        // compare; the total after the loop keeps this skip from hiding a lost key.
        if (k < 0) continue;
        in_schema++;
        EXPECT_TRUE(same(t[r].flag, schema[k].flag)) << (t[r].flag ? t[r].flag : "(none)");
        EXPECT_TRUE(same(t[r].env, schema[k].env)) << (t[r].env ? t[r].env : "(none)");
    }
    // 59 rows less the three named gives 56.
    EXPECT_EQ(in_schema, 56) << "all but fog, TERRAIN_HDFOLD and FONT_CACHE";
    // The label is separate from the formatted text: the value 0 of this row is still written as
    // "0".
    EXPECT_STREQ(row_of("fov")->zero_label, "Original");
}

TEST_F(Knobs, BindingToTheOptionsAndOrigins)
{
    // A ratio binds to the nearest choice: 37:20 is 1.85, closer to 16:9 (1.78) than to 21:9
    // (2.33), so the value is index 3. A flag beats a variable, as the vsync case with both shows.
    // A value derived from another option, as integer vertex precision gives raster_quantize 1,
    // keeps the default origin.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<const char *, const char *>> env;
        const char *key;
        double value;
        const char *text;
        uint32_t origin;
    } cases[] = {
        {{"--aspect", "37:20"}, {}, "aspect", 3, "16:9", KNOB_ORIGIN_SET},
        {{"--aspect", "3:2"}, {}, "aspect", 2, "16:10", KNOB_ORIGIN_SET},
        {{"--aspect", "5:4"}, {}, "aspect", 1, "4:3", KNOB_ORIGIN_SET},
        {{"--aspect", "4:1"}, {}, "aspect", 5, "32:9", KNOB_ORIGIN_SET},
        {{"--aspect", "auto"}, {}, "aspect", 0, "auto", KNOB_ORIGIN_SET},
        {{}, {}, "aspect", 0, "auto", KNOB_ORIGIN_DEFAULT},
        {{"--ssaa", "8"}, {}, "ssaa", 3, "4x", KNOB_ORIGIN_SET},
        {{}, {}, "ssaa", 0, "off", KNOB_ORIGIN_DEFAULT},
        {{}, {{"TINDREL_PRESENT_MODE", "mailbox"}}, "vsync", 0, "off", KNOB_ORIGIN_ENV},
        {{}, {{"TINDREL_PRESENT_MODE", "immediate"}}, "vsync", 0, "off", KNOB_ORIGIN_ENV},
        {{}, {{"TINDREL_PRESENT_MODE", "fifo"}}, "vsync", 1, "on", KNOB_ORIGIN_ENV},
        {{}, {}, "vsync", 1, "on", KNOB_ORIGIN_DEFAULT},
        {{"--vsync", "0"}, {{"TINDREL_PRESENT_MODE", "fifo"}}, "vsync", 0, "off", KNOB_ORIGIN_SET},
        {{}, {{"TINDREL_VIBRATION", "4"}}, "vibration", 4, "4", KNOB_ORIGIN_ENV},
        {{"--fov", "90"}, {}, "fov", 90, "90", KNOB_ORIGIN_SET},
        {{}, {}, "mouse", 1, "on", KNOB_ORIGIN_DEFAULT},
        {{"--mouse", "0"}, {}, "mouse", 0, "off", KNOB_ORIGIN_SET},
        {{}, {}, "mouse_sensitivity", 1.0, "1", KNOB_ORIGIN_DEFAULT},
        {{"--vertex-precision", "integer"}, {}, "raster_quantize", 1, "1", KNOB_ORIGIN_DEFAULT},
        {{"--raster-quantize", "4"}, {}, "raster_quantize", 4, "4", KNOB_ORIGIN_SET},
        {{"--osd-timeout", "2.5"}, {}, "osd_timeout", 2.5, "2.5", KNOB_ORIGIN_SET},
        {{}, {{"TINDREL_FPS_IN_RECORD", "1"}}, "record_fps_overlay", 1, "on", KNOB_ORIGIN_ENV},
        {{}, {{"TINDREL_FPS_IN_RECORD", "0"}}, "record_fps_overlay", 0, "off", KNOB_ORIGIN_ENV},
        {{"--input-lock", "1"}, {}, "input_lock", 1, "on", KNOB_ORIGIN_SET},
        {{"--renderer", "refcore"}, {}, "renderer", 0, "refcore", KNOB_ORIGIN_SET},
    };
    for (const auto &c : cases) {
        // Reads the second argument whenever there is a first, so a case's args must be empty or
        // hold at least a flag and its value.
        SCOPED_TRACE(std::string(c.key) + (c.args.empty() ? "" : " " + c.args[0] + " " + c.args[1]));
        // Lives for one iteration and is filled before bind, so the parse sees this case's
        // variables and the next case does not.
        ScopedEnv env;
        for (auto &[k, v] : c.env) env.set(k, v);
        // Clears what the previous case bound, since several cases reuse a key with a different
        // expected origin.
        knob_reset();
        knob_set_services(&TEST_SERVICES);
        bind(c.args);
        const KnobRow *row = row_of(c.key);
        EXPECT_DOUBLE_EQ(row->value, c.value);
        KnobRow bound = *row; // the bound value as shown, whatever the service holds
        // Without a getter, formatting falls back to the value. Clearing it on the copy leaves the
        // table's row as it was.
        bound.get = nullptr;
        char text[KNOB_TEXT_MAX];
        knob_format_value(&bound, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(row->origin, c.origin);
    }
}

TEST_F(Knobs, OriginsOfFileValues)
{
    const std::string target = test_make_dir("origin") + "/tindrel.toml";
    ScopedEnv exported({{"TINDREL_VIBRATION", nullptr}}); // the file's [env] lands here
    // The fov line has to stand before the [env] header: in TOML a key after a table header
    // belongs to that table.
    test_write_file(target, "fov = 70\n[env]\nTINDREL_VIBRATION = \"3\"\n");
    bind({"--config", target}, true);
    // KNOB_ORIGIN_SET covers a key from the file as well as a command-line flag. The cast gives
    // both sides of the comparison the row's unsigned type.
    EXPECT_EQ(row_of("fov")->origin, (uint32_t)KNOB_ORIGIN_SET) << config_key_origin("fov");
    EXPECT_EQ(row_of("fov")->value, 70);
    // A variable set through the file's [env] table counts as coming from the environment, not as
    // a key set in the file.
    EXPECT_EQ(row_of("vibration")->origin, (uint32_t)KNOB_ORIGIN_ENV)
        << config_key_origin("vibration");
    EXPECT_EQ(row_of("ssaa")->origin, (uint32_t)KNOB_ORIGIN_DEFAULT);
}

TEST_F(Knobs, ValuesAsShownAndAsSaved)
{
    // Set before bind and kept for the whole test, so the directory and pose rows have known
    // variables whatever the caller's environment holds.
    ScopedEnv env({{"TINDREL_TEXPACK_DIR", nullptr}, {"TINDREL_MODS_DIR", "/env/mods"},
                   {"TINDREL_TERRAIN_HDFOLD", nullptr}, {"TINDREL_FONT_CACHE", nullptr},
                   {"TINDREL_FREECAM_POSE", "1 2 3"}});
    bind({"--mods", "", "--disc", "/discs/game.cue"});
    g.mute = 1;
    g.sfx = 7;
    // The row says 0 and the service 1.23456; the expected text 1.23 can only come from the
    // service.
    row_of("tick_scale")->value = 0; // the getter wins
    g.tick_scale = 1.23456;
    row_of("perf_stats")->value = 2;
    // Shown and saved text are separate columns because they differ: supersampling index 2 reads
    // "3x" but is saved as the factor 3, and index 9, outside the choices, is shown raw but saved
    // as 1. Placeholders such as "(none)" are refused, so they do not end up in the file as
    // values.
    const struct {
        const char *key;
        const char *text, *saved;
        double stored; // written into the row first unless NAN
    } cases[] = {
        {"mute", "on", "on", NAN},
        {"osd", "off", "off", 0},
        {"sfx", "7", "7", NAN},
        {"raster_quantize", "3", "3", 3},
        {"tick_scale", "1.23", "1.23", NAN},
        {"osd_timeout", "0.5", "0.5", 0.5},
        {"fov", "0", "0", NAN},
        {"perf_stats", "detailed", "detailed", NAN},
        {"perf_position", "bottom-right", "bottom-right", 5},
        {"perf_position", "7", "7", 7},
        {"ssaa", "3x", "3", 2},
        {"ssaa", "9", "1", 9},
        {"aspect", "21:9", "21:9", 4},
        {"mods", "(none)", "refused", NAN},
        {"texpack_dir", "(default)", "refused", NAN},
        {"mods_dir", "/env/mods", "/env/mods", NAN},
        {"disc", "/discs/game.cue", "/discs/game.cue", NAN},
        {"cheats", "(none)", "refused", NAN},
        {"freecam_pose", "1 2 3", "1 2 3", NAN},
        {"player_pose", "(unset)", "refused", NAN},
        {"TERRAIN_HDFOLD", "(unset - 1)", "refused", NAN},
        {"FONT_CACHE", "(unset)", "refused", NAN},
        {"fog", "on", "refused", NAN},
        {"window", "(default)", "refused", NAN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        // Zero is a value some cases store, so NAN marks those that store nothing; it needs isnan
        // because NAN compares unequal even to itself.
        if (!std::isnan(c.stored)) row_of(c.key)->value = c.stored;
        EXPECT_EQ(shown(c.key), c.text);
        EXPECT_EQ(saved_as(c.key), c.saved);
    }

    {
        // The table is not bound again here, so the new text shows that these two rows read their
        // variable when they are formatted.
        ScopedEnv more({{"TINDREL_TERRAIN_HDFOLD", "2"}, {"TINDREL_FONT_CACHE", "/tmp/f"}});
        EXPECT_EQ(shown("TERRAIN_HDFOLD"), "2");
        EXPECT_EQ(saved_as("TERRAIN_HDFOLD"), "refused") << "the configuration has no such key";
        EXPECT_EQ(saved_as("FONT_CACHE"), "refused");
    }
    knob_set_default_window(640, 448);
    // The size of the default window is known only once it has been given; before that the same
    // row showed a bare "(default)".
    EXPECT_EQ(shown("window"), "640x448 (default)");
    bind({"--window", "800x600"});
    EXPECT_EQ(shown("window"), "800x600");

    // Zero-initialised, so each pointer not set below is null, which the fallbacks under test
    // depend on.
    KnobRow go = {};
    go.key = "warp_go";
    go.label = "Warp";
    go.section = "Gameplay";
    go.kind = KNOB_ACTION;
    go.button_label = "Jump";
    char buf[32];
    knob_format_value(&go, buf, sizeof buf);
    EXPECT_STREQ(buf, "Jump");
    EXPECT_EQ(saved_as(&go), "refused");
    // With neither a label nor a text getter, an action falls back to "Apply".
    go.button_label = nullptr;
    knob_format_value(&go, buf, sizeof buf);
    EXPECT_STREQ(buf, "Apply");
    go.get_text = [](const KnobRow *, char *b, size_t n) { snprintf(b, n, "in a level"); };
    knob_format_value(&go, buf, sizeof buf);
    EXPECT_STREQ(buf, "in a level");
}

// Calls each row's setter directly and checks the return code, the program's state, the row's
// value and the shown text.
TEST_F(Knobs, SettersApplyOrRefuseAndRefusalsChangeNothing)
{
    bind({});
    // Order matters: the cases share one binding, so refusals placed before the first accepted
    // value expect the default. For fov, 0 is accepted on its own while 20, 29.9 and 120.5 are
    // refused and 30 passes.
    const struct {
        const char *key;
        double v;
        int rc;
        const char *shown_after; // the row as shown afterwards
    } cases[] = {
        {"fov", 20, -1, "0"},       {"fov", 29.9, -1, "0"},     {"fov", 120.5, -1, "0"},
        {"fov", 90, 0, "90"},       {"fov", 0, 0, "0"},         {"fov", 30, 0, "30"},
        {"tick_scale", 0, -1, "1"}, {"tick_scale", -2, -1, "1"}, {"tick_scale", 0.5, 0, "0.5"},
        {"aspect", 6, -1, "auto"},  {"aspect", 1.5, -1, "auto"}, {"aspect", 3, 0, "16:9"},
        {"ssaa", 4, -1, "off"},     {"ssaa", -1, -1, "off"},    {"ssaa", 3, 0, "4x"},
        {"osd_timeout", 0, -1, "3"}, {"osd_timeout", 4, 0, "4"},
        {"runahead", -1, -1, "0"},  {"runahead", 2, 0, "2"},
        {"rewind", -1, -1, "0"},    {"rewind", 30, 0, "30"},
        {"mouse_sensitivity", 101, -1, "1"}, {"mouse_sensitivity", -0.5, -1, "1"},
        {"mouse_sensitivity", 2.5, 0, "2.5"},
        {"perf_stats", 3, -1, "fps"}, {"perf_stats", -1, -1, "fps"},
        {"perf_stats", 2, 0, "detailed"},
        {"freecam", 1, -1, "off"},  {"freecam", 0, 0, "off"},
        {"camlock", 1, -1, "off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.v));
        KnobRow *row = row_of(c.key);
        ASSERT_NE(row->set, nullptr);
        // Compared byte by byte below, which works because Program has no padding with 4-byte int
        // and float and 8-byte double: 16 + 8 + 40 + 12 + 20 = 96 bytes. A new member that opens a
        // gap would bring indeterminate bytes into the comparison.
        const Program before = g;
        const double value_before = row->value;
        EXPECT_EQ(row->set(row, c.v), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(memcmp(&before, &g, sizeof g), 0) << "a refused value reaches nothing";
            EXPECT_EQ(row->value, value_before);
        }
        EXPECT_EQ(shown(c.key), c.shown_after);
    }
    // The last accepted value of each row has reached the service in the service's own unit,
    // although the renderer is inactive: index 3 became 16/9 for the aspect and factor 4 for
    // supersampling.
    EXPECT_EQ(g.fov, 30.0f);
    EXPECT_EQ(g.aspect, 16.0f / 9.0f);
    EXPECT_EQ(g.ssaa, 4);
    EXPECT_EQ(g.duration_ms, 4000);

    // The window toggles only when the wanted state differs from the window's.
    KnobRow *fs_row = row_of("fullscreen");
    EXPECT_EQ(fs_row->set(fs_row, 0), 0);
    EXPECT_EQ(g.toggles, 0);
    // The first call asks for a toggle and the fake flips fullscreen to 1; the second finds the
    // wanted state already there, so the count stays at 1.
    EXPECT_EQ(fs_row->set(fs_row, 1), 0);
    EXPECT_EQ(fs_row->set(fs_row, 1), 0);
    EXPECT_EQ(g.toggles, 1);
    EXPECT_EQ(shown("fullscreen"), "on");
}

// The service fields are set opposite to the bound values, so each text shows which side was read.
TEST_F(Knobs, LiveGettersReadTheRendererOnlyWhileItRuns)
{
    bind({"--perf-stats", "fps", "--dither", "1"});
    g.perf_stats = 0;
    g.dither = 0;
    g.vsync_on = 0;
    EXPECT_EQ(shown("perf_stats"), "fps") << "inactive: the row's own value";
    EXPECT_EQ(shown("dither"), "on");
    EXPECT_EQ(shown("vsync"), "on");
    // No new bind follows: the same rows switch to the renderer's values as soon as it reports
    // itself active.
    g.native_active = 1;
    // 2.3 matches no choice exactly; 21:9 is 2.33, the nearest.
    g.aspect = 2.3f;
    g.ssaa = 3;
    EXPECT_EQ(shown("perf_stats"), "off");
    EXPECT_EQ(shown("dither"), "off");
    EXPECT_EQ(shown("vsync"), "off");
    EXPECT_EQ(shown("aspect"), "21:9");
    EXPECT_EQ(shown("ssaa"), "3x");
}

TEST_F(Knobs, RecordingRowsShownOnlyWhileRecordingIsAvailable)
{
    // Both conditions are needed: availability without a recording hides the rows, and so does a
    // recording without availability.
    const struct {
        std::vector<std::string> args;
        int available;
        int shown;
    } cases[] = {
        {{}, 1, 0},
        {{"--record", "out.mp4"}, 0, 0},
        {{"--record", "out.mp4"}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.available);
        bind(c.args);
        // Set after bind, so the visibility check has to ask the service when it is called.
        g.recording = c.available;
        for (const char *k : {"record", "record_cfr", "record_frames", "record_fps_overlay"}) {
            const KnobRow *row = row_of(k);
            ASSERT_NE(row->visible, nullptr) << k;
            EXPECT_EQ(row->visible(row) != 0, c.shown != 0) << k;
        }
    }
    // A row without a condition has a null visible, so code that walks the table must test the
    // pointer before calling it.
    EXPECT_EQ(row_of("fov")->visible, nullptr);
}

TEST_F(Knobs, ExtraRowsJoinTheirSectionUntilTheTableIsFull)
{
    // One row struct is reused for each addition, with only the key or section changed in between.
    KnobRow extra = {};
    extra.key = "audio_extra";
    extra.label = "Extra";
    extra.section = "Audio";
    extra.kind = KNOB_BOOL;
    ASSERT_EQ(knob_add_row(&extra), 0);
    int n = 0;
    const KnobRow *t = knob_table(&n);
    EXPECT_EQ(n, 60);
    int at = -1;
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].key, "audio_extra") == 0) at = i;
    // Fatal because t[at - 1] is read next; -1 would mean the row was not found.
    ASSERT_GT(at, 0);
    // The new row lands behind the last Audio row and ahead of the first Input row, so the rows
    // after it move up by one index.
    EXPECT_STREQ(t[at - 1].key, "music");
    EXPECT_STREQ(t[at + 1].key, "vibration");

    extra.section = "Tools";
    // Fills the places from 60 up to the limit with one repeated key: duplicates are accepted. 59
    // built-in rows and 16 extra make 75.
    for (int i = 60; i < KNOB_MAX_ROWS; i++) {
        extra.key = "tool";
        ASSERT_EQ(knob_add_row(&extra), 0) << i;
    }
    t = knob_table(&n);
    EXPECT_EQ(n, 75);
    EXPECT_STREQ(t[74].section, "Tools") << "a new section goes to the end";
    extra.key = "one_too_many";
    std::string err = capture_stderr([&] { EXPECT_EQ(knob_add_row(&extra), -1); });
    EXPECT_NE(err.find("no room for row \"one_too_many\" (extra capacity 16)"), std::string::npos)
        << err;
    // A null key is reported as "?", so the message can be printed without reading the key.
    extra.key = nullptr;
    err = capture_stderr([&] { EXPECT_EQ(knob_add_row(&extra), -1); });
    EXPECT_NE(err.find("no room for row \"?\""), std::string::npos) << err;
    EXPECT_EQ(knob_add_row(nullptr), -1);
    knob_table(&n);
    EXPECT_EQ(n, 75);
}

TEST_F(Knobs, BoundTextsAndPacingRefresh)
{
    bind({});
    const auto text = [](const KnobRow *, char *b, size_t n) { snprintf(b, n, "terrain,sky"); };
    const auto set_text = [](KnobRow *, const char *) { return 0; };
    // A key that is not in the table is refused, unlike an extra row, which would be added.
    EXPECT_EQ(knob_bind_text("render_paths_missing", text, nullptr), -1);
    ASSERT_EQ(knob_bind_text("window", text, nullptr), 0);
    EXPECT_EQ(shown("window"), "terrain,sky");
    EXPECT_EQ(row_of("window")->restart, 1u) << "a getter alone keeps the restart mark";
    // With a setter the text can be changed while running, so the restart mark is cleared.
    ASSERT_EQ(knob_bind_text("window", text, set_text), 0);
    EXPECT_EQ(row_of("window")->restart, 0u);

    // The pacer's own values at the menus' first draw are not edits.
    g.render_fps = 144;
    g.tick_scale = 2;
    knob_refresh_pacing();
    // The starting value follows the pacer too; if it kept the earlier figure, 144 would look like
    // a change made by the user.
    EXPECT_EQ(row_of("render_fps")->start_value, 144);
    EXPECT_EQ(row_of("tick_scale")->value, 2);
    EXPECT_EQ(knob_env_epoch(), 1);
}

class KnobSave : public Knobs {
protected:
    std::string dir, target;
    void SetUp() override
    {
        // Overriding replaces the base version, so the resets and the services have to be asked
        // for explicitly. TearDown is inherited unchanged.
        Knobs::SetUp();
        dir = test_make_dir("save");
        target = dir + "/tindrel.toml";
        // A line of the user's own, there to show that a save keeps what it did not write.
        test_write_file(target, "# mine\n");
    }
};

TEST_F(KnobSave, OnlyTheChangedRowIsWritten)
{
    bind({"--config", target, "--perf-stats", "fps"}, true);
    KnobRow *row = row_of("perf_stats");
    ASSERT_EQ(row->set(row, 2), 0);
    // Declared outside because capture_stderr hands back the captured text, not the result of the
    // call inside it.
    int rc = 0;
    capture_stderr([&] { rc = knob_save_changed(); });
    // The result is the number of rows written. The setting given on the command line was changed
    // afterwards; nothing else was.
    EXPECT_EQ(rc, 1);
    const std::string file = test_read_file(target);
    EXPECT_NE(file.find("[saved]\nperf_stats = \"detailed\"\n"), std::string::npos) << file;
    // rfind with position 0 can match only at the very start, so this checks that the file still
    // begins with the user's line.
    EXPECT_EQ(file.rfind("# mine\n", 0), 0u);

    // With its directory gone the file cannot be written. No new edit is made, so the second call
    // also shows that a row already saved is tried again.
    fs::remove_all(dir);
    std::string err = capture_stderr([&] { rc = knob_save_changed(); });
    EXPECT_EQ(rc, -1) << err;
    EXPECT_NE(err.find("tindrel: config: cannot write"), std::string::npos) << err;
}

TEST_F(KnobSave, SavedFovZeroReadsBackAsTheGamesProjection)
{
    test_write_file(target, "# >>> tindrel managed settings - written by the in-game menus <<<\n"
                            "[saved]\nfov = 0\n");
    bind({"--config", target}, true);
    // Zero is a real saved value here and must come through without a message, although other
    // values below 30 are refused by the setter.
    EXPECT_EQ(run->o.fov, 0.0f);
    EXPECT_EQ(run->err, "");
    EXPECT_STREQ(config_key_origin("fov"), "saved");
}

// Every row a setter changes gets a value away from its default, the changes are saved, and a
// fresh start from that file binds every row to the value set, from [saved], without a word on
// stderr: so nothing saved is refused, clamped or read differently by the next start.
TEST_F(KnobSave, ChangedRowsSurviveTheNextStart)
{
    bind({"--config", target}, true);
    g.mouse = 1; // as the boot sets it from the options
    // Binds again now that the mouse service is on, so that the edit to 0 below is a real change.
    knob_sync_from_options(&run->o);
    const struct {
        const char *key;
        double v;
    } edits[] = {
        {"fullscreen", 1}, {"aspect", 3}, {"fov", 75}, {"ssaa", 2}, {"vsync", 0},
        {"perf_stats", 2}, {"perf_position", 5}, {"osd", 0}, {"version_osd", 1},
        {"osd_position", 4}, {"osd_timeout", 2.5}, {"vertex_precision", 1},
        {"raster_quantize", 3}, {"terrain_visibility", 1}, {"notex", 1}, {"dither", 1},
        {"texture_mapping", 1}, {"lod", 1}, {"fog_scale", 2.5}, {"render_fps", 90},
        {"tick_scale", 0.5}, {"runahead", 2}, {"rewind", 30}, {"mute", 1}, {"sfx", 4},
        {"music", 6}, {"vibration", 3}, {"mouse", 0}, {"mouse_sensitivity", 2.5},
        {"record_fps_overlay", 1},
    };
    int n = 0;
    const KnobRow *t = knob_table(&n);
    int with_setter = 0;
    // Three rows with setters are left out: fog has no configuration key, and freecam and camlock
    // refuse to be switched on in this setup. A new row with a setter fails the count until it
    // gets an edit.
    for (int i = 0; i < n; i++)
        if (t[i].set && strcmp(t[i].key, "fog") != 0 && strcmp(t[i].key, "freecam") != 0 &&
            strcmp(t[i].key, "camlock") != 0)
            with_setter++;
    EXPECT_EQ(with_setter, (int)(sizeof edits / sizeof edits[0])) << "an edit for every setter";
    for (const auto &e : edits) {
        KnobRow *row = row_of(e.key);
        ASSERT_EQ(row->set(row, e.v), 0) << e.key;
    }
    int rc = 0;
    capture_stderr([&] { rc = knob_save_changed(); });
    EXPECT_EQ(rc, (int)(sizeof edits / sizeof edits[0])) << test_read_file(target);

    // The next start, in a process environment of its own: what it exports is undone after.
    ScopedEnv exported({{"TINDREL_NOTEX", nullptr}, {"TINDREL_PRESENT_MODE", nullptr},
                        {"TINDREL_VIBRATION", nullptr}, {"TINDREL_MOUSE", nullptr},
                        {"TINDREL_TERRAIN_VISIBILITY", nullptr},
                        {"TINDREL_FPS_IN_RECORD", nullptr}});
    // g is left as the edits made it, so a getter could still return the old run's values. The
    // loop below therefore compares row->value and not the shown text.
    config_reset();
    knob_reset();
    knob_set_services(&TEST_SERVICES);
    bind({"--config", target}, true);
    // Looks for the program's own message prefix, so other output on stderr does not fail the
    // test.
    EXPECT_EQ(run->err.find("tindrel: "), std::string::npos) << run->err;
    for (const auto &e : edits) {
        SCOPED_TRACE(e.key);
        EXPECT_STREQ(config_key_origin(e.key), "saved");
        const KnobRow *row = row_of(e.key);
        if (strcmp(e.key, "notex") == 0) {
            // No option carries it: the configuration exports its variable.
            EXPECT_STREQ(env_switch_named("TINDREL_NOTEX"), "1");
            continue;
        }
        if (strcmp(e.key, "version_osd") == 0) {
            EXPECT_EQ(run->o.version_osd, 1) << "the renderer starts from the option";
            continue;
        }
        if (strcmp(e.key, "fog_scale") == 0) {
            EXPECT_EQ(run->o.fog_scale, 2.5f) << "the level of detail starts from the option";
            continue;
        }
        // The remaining rows hold the bound value themselves, index for index, so the name written
        // for a choice has been read back to the same position.
        EXPECT_DOUBLE_EQ(row->value, e.v);
    }
}

TEST(KnobIdle, StandInsStoreWithTheRenderersRules)
{
    // Drops services an earlier test may have registered, so the calls below reach the idle
    // defaults.
    knob_reset();
    const KnobServices *s = knob_services();
    EXPECT_EQ(s->native_is_active(), 0);
    EXPECT_EQ(s->native_get_vsync(), -1);
    EXPECT_EQ(s->tercache_enabled(), 0);
    EXPECT_EQ(s->native_get_ssaa(), 1);
    // Held to 1 through 4: 0 rises to 1 and 9 falls to 4. The message is expected on each call,
    // even when the factor stays the same.
    const struct {
        int in, out;
    } ssaa[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {9, 4}};
    for (const auto &c : ssaa) {
        std::string err = capture_stderr([&] { s->native_set_ssaa(c.in); });
        EXPECT_EQ(s->native_get_ssaa(), c.out) << c.in;
        EXPECT_NE(err.find("ssaa -> " + std::to_string(c.out) +
                           "x (effective factor capped to GPU max next present)"),
                  std::string::npos)
            << err;
    }
    // A negative angle becomes 0, while a positive one is held between 1 and 179, so 0.5 rises to
    // 1 instead of falling to 0.
    const struct {
        float in, out;
    } fov[] = {{-3, 0}, {0.5f, 1}, {55, 55}, {200, 179}};
    for (const auto &c : fov) {
        s->native_set_fov(c.in);
        EXPECT_EQ(s->native_get_fov(), c.out) << c.in;
    }
    s->native_set_perf_position(3);
    s->native_set_perf_position(6);
    EXPECT_EQ(s->native_get_perf_position(), 3) << "an anchor outside 0..5 is ignored";
    // Unlike the anchor, which ignores a bad value and keeps the old one, this is clamped to the
    // nearest end: 5 becomes 2.
    s->native_set_perf_stats(5);
    EXPECT_EQ(s->native_get_perf_stats(), 2);
    s->native_set_raster_quantize(-4);
    EXPECT_EQ(s->native_get_raster_quantize(), 0);

    // Level of detail and fog: original detail starts fogged at x1.
    EXPECT_EQ(s->nolod_fog_on(), 1);
    EXPECT_EQ(s->nolod_fog_scale(), 1.0f);
    // The second argument is a fog scale; -1 asks for none in particular and leaves the choice to
    // the detail level.
    s->nolod_toggle(1, -1);
    EXPECT_EQ(s->nolod_extended(), 1);
    EXPECT_EQ(s->nolod_fog_scale(), 100.0f) << "extended detail pushes the fog out";
    EXPECT_EQ(s->nolod_fog_on(), 0);
    s->nolod_set_fog(1);
    EXPECT_EQ(s->nolod_fog_scale(), 1.0f);
    // Going back to original detail and out again would push the fog to 100 once more if the
    // choice made by hand were forgotten.
    s->nolod_toggle(0, -1);
    s->nolod_toggle(1, -1);
    EXPECT_EQ(s->nolod_fog_scale(), 1.0f) << "a fog set by hand stays";
    s->nolod_toggle(1, 7.5f);
    EXPECT_EQ(s->nolod_fog_scale(), 7.5f);
    // The scale is held between 0.25 and 100, so 500 and then 0.1 land on the two ends.
    s->nolod_set_fog_scale(500);
    EXPECT_EQ(s->nolod_fog_scale(), 100.0f);
    s->nolod_set_fog_scale(0.1f);
    EXPECT_EQ(s->nolod_fog_scale(), 0.25f);
    s->nolod_set_fog(0);
    EXPECT_EQ(s->nolod_fog_on(), 0);

    std::string err = capture_stderr([&] {
        s->rewind_configure(30);
        s->rewind_configure(60);
    });
    EXPECT_NE(err.find("rewind is not in this build"), std::string::npos) << err;
    // Equal first and last positions mean a single occurrence. Both would also be equal if the
    // text were absent, which the check before this one rules out.
    EXPECT_EQ(err.find("rewind is not in this build"), err.rfind("rewind is not in this build"))
        << "logged once";
    knob_reset();
}

TEST(KnobIdle, RegisteredEntriesWinAndTheRestStayIdle)
{
    knob_reset();
    // Zero-initialised, so all entries but the one set next are null when registered.
    KnobServices only = {};
    only.render_fps = [] { return 77; };
    knob_set_services(&only);
    EXPECT_EQ(knob_services()->render_fps(), 77);
    EXPECT_EQ(knob_services()->native_get_vsync(), -1);
    // Every entry holds a function whatever was left out.
    const void *const *entries = (const void *const *)knob_services();
    // Reads the struct as an array of pointers, which needs each member to be a function pointer
    // of the size of void *. A member of another kind would upset the count and the values read.
    for (size_t i = 0; i < sizeof(KnobServices) / sizeof(void *); i++)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    // Drops the partial registration, so a later test does not find 77 as its frame rate.
    knob_reset();
}

} // namespace
