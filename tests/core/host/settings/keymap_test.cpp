// The key map: binding texts and their refusals, configuration priorities and suggestions, the
// conflict check, mod bindings, and the per-VBL evaluation against fake readers.
#include "core/host/settings/keymap.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <cstddef>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Finds a row of the action table by namespace and name: 0 is host, 1 to 4 are the pad ports. The
// name is not enough, since "cross" exists for several ports. A name that is not found gives -1,
// which the callers pass on unchecked.
int action_index(int ns, const char *name)
{
    const KeymapAction *a = keymap_actions();
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
        if (keymap_kind_namespace(a[i].kind) == ns && strcmp(a[i].name, name) == 0) return i;
    return -1;
}

struct Parsed {
    int rc;
    std::vector<KeymapSource> sources;
    std::string err;
};

// Takes the texts as a configuration array would give them, and one text may itself hold several
// sources split by commas. ns and action decide which sources are allowed and are named in the
// messages.
Parsed parse(std::vector<const char *> texts, const char *ns, const char *action)
{
    Parsed p;
    KeymapSource out[KEYMAP_MAX_SOURCES];
    int count = -1;
    p.err = test_capture_stderr([&] {
        p.rc = keymap_parse_sources(texts.data(), (int)texts.size(), out, &count, "test.toml", ns,
                                    action);
    });
    // The output array is read only after a successful parse; on a refusal sources stays empty.
    if (p.rc == 0) p.sources.assign(out, out + count);
    return p;
}

// One expected source: type, direction, code, pad.
struct Src {
    // As the cases show, type 1 is a key, 2 a gamepad button, 3 a gamepad axis, 4 a mouse button
    // or wheel notch and 5 mouse motion. direction is 1 or -1 for axes and motion, else 0. pad 0
    // stands for a bare "pad:", otherwise it is the number written.
    int type, direction, code, pad;
};

TEST(KeymapParse, BindingTexts)
{
    const int S = SDL_SCANCODE_F5;
    // "none" and empty pieces between commas add no source, and key names ignore case and outer
    // spaces. "pad:CROSS" and "pad:south" both give button 0, and "pad:-lefty" gives axis 1 with
    // direction -1.
    const struct {
        std::vector<const char *> texts;
        const char *ns, *action;
        std::vector<Src> want;
    } cases[] = {
        {{"none"}, "host", "screenshot", {}},
        {{"none,F5"}, "host", "screenshot", {{1, 0, S, 0}}},
        {{" NONE , f5 "}, "host", "screenshot", {{1, 0, S, 0}}},
        {{",,F5,"}, "host", "screenshot", {{1, 0, S, 0}}},
        {{"Left Shift"}, "pad", "l1", {{1, 0, SDL_SCANCODE_LSHIFT, 0}}},
        {{"pad:south"}, "pad", "cross", {{2, 0, 0, 0}}},
        {{"pad:CROSS", "pad3:north"}, "pad", "cross", {{2, 0, 0, 0}, {2, 0, 3, 3}}},
        {{"pad:-lefty"}, "host", "menu_up", {{3, -1, 1, 0}}},
        {{"pad2:l2"}, "pad2", "l2", {{3, 1, 4, 2}}},
        {{"pad:select,pad:l3"}, "pad", "select", {{2, 0, 4, 0}, {2, 0, 7, 0}}},
        {{"mouse:x"}, "host", "look_axis_x", {{5, 1, 0, 0}}},
        {{"mouse:-y"}, "host", "look_axis_y", {{5, -1, 1, 0}}},
        {{"mouse:wheel_up"}, "host", "speed_up", {{4, 0, 5, 0}}},
        {{"mouse:Left"}, "mod.demo", "fire", {{4, 0, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ns) + "." + c.action + " = " + c.texts[0]);
        Parsed p = parse(c.texts, c.ns, c.action);
        ASSERT_EQ(p.rc, 0) << p.err;
        EXPECT_EQ(p.err, "");
        // The size is asserted first, because the loop below indexes the parsed sources by the
        // expected count.
        ASSERT_EQ(p.sources.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(p.sources[i].type, c.want[i].type) << i;
            EXPECT_EQ(p.sources[i].direction, c.want[i].direction) << i;
            EXPECT_EQ(p.sources[i].code, c.want[i].code) << i;
            EXPECT_EQ(p.sources[i].pad, c.want[i].pad) << i;
        }
    }
}

TEST(KeymapParse, RefusalsNameTheValue)
{
    // The message is searched for inside stderr. The "PAD:south" row shows that the prefix is
    // case-sensitive, and "pad5" is no port, so both are looked up as key names. Wheel notches are
    // refused where an action reads a level, mouse motion where it reads a button or a level axis.
    const struct {
        const char *text, *ns, *action, *message;
    } cases[] = {
        {"pad:-south", "pad", "cross", "test.toml: pad.cross: '-' inverts an axis, and 'south' is a button"},
        {"pad:flap", "pad", "cross", "test.toml: pad.cross: no gamepad button or axis named 'flap'"},
        {"PAD:south", "pad", "cross", "test.toml: pad.cross: no key named 'PAD:south' (gamepad bindings "
                                      "need a pad prefix, e.g. \"pad:south\" for player 1 or "
                                      "\"pad2:south\" for player 2)"},
        {"pad5:south", "pad", "cross", "no key named 'pad5:south'"},
        {"mouse:-left", "host", "screenshot",
         "test.toml: host.screenshot: '-' inverts an axis, and 'mouse:left' is a button"},
        {"mouse:left", "pad2", "cross",
         "test.toml: pad2.cross: mouse sources bind host and mod actions only; the pad domains reach "
         "the game as gamepad codes"},
        {"mouse:thumb", "host", "screenshot",
         "test.toml: host.screenshot: no mouse button or axis named 'thumb' (left right middle x1 x2 "
         "wheel_up wheel_down x y)"},
        {"mouse:x", "host", "fly_axis_x",
         "test.toml: host.fly_axis_x: 'mouse:x' is a displacement and fly_axis_x reads a level axis; "
         "only look_axis_x and look_axis_y take mouse motion"},
        {"mouse:y", "host", "pause",
         "test.toml: host.pause: 'mouse:y' is a displacement and pause reads a button; only "
         "look_axis_x and look_axis_y take mouse motion"},
        {"mouse:wheel_up", "host", "rewind",
         "test.toml: host.rewind: 'mouse:wheel_up' is a pulse and rewind is read as a level"},
        {"mouse:wheel_down", "host", "fly_axis_y",
         "test.toml: host.fly_axis_y: 'mouse:wheel_down' is a pulse and fly_axis_y is read as a level"},
        {"mouse:x", "mod.demo", "aim",
         "test.toml: mod.demo.aim: 'mouse:x' is motion; a mod reads motion through mouse_read, not a "
         "binding"},
        {"mouse:wheel_up", "mod.demo", "zoom",
         "test.toml: mod.demo.zoom: 'mouse:wheel_up' is a pulse and a mod binding is read as a level"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A valid F5 stands before the bad text, so the -1 shows that one bad source refuses the
        // whole value instead of being dropped from it.
        Parsed p = parse({"F5", c.text}, c.ns, c.action);
        EXPECT_EQ(p.rc, -1);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("[error] keys: "), std::string::npos) << p.err;
    }
}

TEST(KeymapParse, SourcesBeyondFourAreDroppedWithAWarningEach)
{
    // The limit of four counts across both texts: A, B, C and D are kept and E is dropped. The
    // parse still succeeds.
    Parsed five = parse({"A,B,C", "D,E"}, "host", "screenshot");
    ASSERT_EQ(five.rc, 0);
    ASSERT_EQ(five.sources.size(), 4u);
    EXPECT_EQ(five.sources[3].code, SDL_SCANCODE_D);
    const std::string warn = "test.toml: host.screenshot: more than 4 sources; ignoring the rest";
    EXPECT_NE(five.err.find(warn), std::string::npos) << five.err;
    // The first and the last match are at the same place, so the warning was written exactly once.
    EXPECT_EQ(five.err.find(warn), five.err.rfind(warn)) << "one warning for one extra source";
}

// ---- configuration ----

struct KeymapFresh : ::testing::Test {
    // The bindings, the readers and the keyboard capture are global to the key map, so they are
    // put in a known state before each test: no readers, no capture, built-in bindings.
    void SetUp() override
    {
        keymap_set_readers(nullptr);
        keymap_set_keyboard_capture(0, KEYMAP_NO_ACTION);
        keymap_load_defaults();
    }
    // The evaluation tests install readers that answer from g_fake; taking them out here keeps
    // later tests from using them.
    void TearDown() override { keymap_set_readers(nullptr); }
};

// Applies one value as a configuration layer would. A higher priority wins over a lower one, and
// origin is the label the report shows. stderr is captured in either case, so without err the
// messages are dropped.
int apply(const char *ns, const char *action, std::vector<const char *> texts, int priority,
          const char *origin, std::string *err = nullptr)
{
    int rc = 0;
    std::string e = test_capture_stderr([&] {
        rc = keymap_apply_config(ns, action, texts.data(), (int)texts.size(), priority, origin,
                                 "test.toml");
    });
    if (err) *err = e;
    return rc;
}

TEST_F(KeymapFresh, UnknownActionsAndNamespaces)
{
    // Namespaces ignore case, as "HOST" shows, but action names do not: "Menu" is refused and
    // "menu" suggested. The message for "screenshotwxyz" ends in a newline, so a suggestion after
    // it would fail the match.
    const struct {
        const char *ns, *action, *message;
    } cases[] = {
        {"host", "fillpik", "test.toml: [keys.host] unknown action 'fillpik' (did you mean 'fillpick'?)"},
        {"HOST", "fillpik", "[keys.host] unknown action 'fillpik' (did you mean 'fillpick'?)"},
        {"host", "screenshotwxyz", "test.toml: [keys.host] unknown action 'screenshotwxyz'\n"},
        {"host", "Menu", "unknown action 'Menu' (did you mean 'menu'?)"},
        // Three rows lie one edit away; the earliest is suggested.
        {"pad", "l4", "[keys.pad] unknown action 'l4' (did you mean 'l1'?)"},
        {"pad3", "crossing", "[keys.pad3] unknown action 'crossing' (did you mean 'cross'?)"},
        {"keyboard", "menu",
         "test.toml: unknown [keys] namespace 'keyboard' (expected pad, pad2, pad3, pad4, host or "
         "mod.<id>)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        std::string err;
        EXPECT_EQ(apply(c.ns, c.action, {"F5"}, 1000, "global", &err), -1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(KeymapFresh, PrioritiesOriginsAndShadowing)
{
    const int pause = action_index(0, "pause");
    EXPECT_EQ(apply("host", "pause", {"F5"}, 2000, "game.kelto-1"), 0);
    EXPECT_STREQ(keymap_action_origin(pause), "game.kelto-1");
    // The result is 0 although F6 does not take effect: it says that the value was valid, not that
    // it won.
    EXPECT_EQ(apply("host", "pause", {"F6"}, 1000, "global"), 0);
    KeymapSource s[4];
    ASSERT_EQ(keymap_action_sources(pause, s, 4), 1);
    EXPECT_EQ(s[0].code, SDL_SCANCODE_F5) << "a lower layer does not replace a higher one";
    EXPECT_EQ(apply("host", "pause", {"F6"}, 2000, "game.kelto-1 again"), 0);
    ASSERT_EQ(keymap_action_sources(pause, s, 4), 1);
    EXPECT_EQ(s[0].code, SDL_SCANCODE_F6) << "equal priority replaces";

    // A refused value keeps the binding in place.
    EXPECT_EQ(apply("host", "pause", {"pad:-south"}, 3000, "disc"), -1);
    ASSERT_EQ(keymap_action_sources(pause, s, 4), 1);
    EXPECT_EQ(s[0].code, SDL_SCANCODE_F6);

    char *buf = nullptr;
    size_t len = 0;
    // The report is written into memory. buf and len are valid only after the fclose below, and
    // the buffer has to be freed by the caller.
    FILE *f = open_memstream(&buf, &len);
    keymap_report(f);
    fclose(f);
    const std::string report(buf, len);
    free(buf);
    char line[256];
    // The origin that lost its place is listed on a second line under the row, here the first
    // "game.kelto-1" that the equal priority replaced.
    snprintf(line, sizeof line, "  %-22s %-42s %-16s %s\n  %-22s   (shadowed %s)\n", "pause", "F6",
             "game.kelto-1 again", "pause / resume the sim", "", "game.kelto-1");
    EXPECT_NE(report.find(line), std::string::npos) << report;
    // Indexes just outside the table, -1 and KEYMAP_ACTION_COUNT, are answered with a default
    // instead of being read.
    EXPECT_EQ(keymap_action_origin(-1), std::string("default"));
    EXPECT_EQ(keymap_action_held(KEYMAP_ACTION_COUNT), 0);
}

// A value of keys keeps the gamepad input of the binding it replaces (after its own sources);
// one that names a gamepad source, or writes "none", replaces the binding whole.
TEST_F(KeymapFresh, AKeyBindingKeepsTheGamepadInput)
{
    const int K = SDL_SCANCODE_K, J = SDL_SCANCODE_J;
    // One value for one action, as a single layer gives it. east is a gamepad-only layer that a
    // later case puts beneath a layer of keys.
    const struct Layer {
        const char *ns, *action;
        std::vector<const char *> texts;
    } east = {"pad", "cross", {"pad:east"}};
    // By default pad.cross has gamepad button 0, so "K" gives K plus that button. Over the east
    // layer K keeps button 1 instead, since the binding replaced is the current one, not the
    // built-in one. With three keys for menu_right there is room for one of its two gamepad
    // sources, and a warning says so.
    const struct {
        const char *what;
        std::vector<Layer> layers;    // applied at priorities 1000, 2000, ...
        std::vector<Src> want;
        const char *warning;
    } cases[] = {
        {"one key", {{"pad", "cross", {"K"}}}, {{1, 0, K, 0}, {2, 0, 0, 0}}, nullptr},
        {"an array of keys", {{"pad", "cross", {"K", "J"}}},
         {{1, 0, K, 0}, {1, 0, J, 0}, {2, 0, 0, 0}}, nullptr},
        {"keys and a gamepad button", {{"pad", "cross", {"K", "pad:east"}}},
         {{1, 0, K, 0}, {2, 0, 1, 0}}, nullptr},
        {"a gamepad button alone", {{"pad", "cross", {"pad:east"}}}, {{2, 0, 1, 0}}, nullptr},
        {"none first", {{"pad", "cross", {"none, K"}}}, {{1, 0, K, 0}}, nullptr},
        {"none alone", {{"pad", "cross", {"none"}}}, {}, nullptr},
        {"a lower layer's gamepad input", {east, {"pad", "cross", {"K"}}},
         {{1, 0, K, 0}, {2, 0, 1, 0}}, nullptr},
        {"an axis, on a host action", {{"host", "menu_up", {"K"}}},
         {{1, 0, K, 0}, {2, 0, 11, 0}, {3, -1, 1, 0}}, nullptr},
        {"a port without gamepad input", {{"pad2", "cross", {"K"}}}, {{1, 0, K, 0}}, nullptr},
        {"a mouse source is no key", {{"host", "fly_up", {"mouse:left"}}}, {{4, 0, 0, 0}}, nullptr},
        {"no room for the gamepad", {{"host", "menu_right", {"K", "J", "L"}}},
         {{1, 0, K, 0}, {1, 0, J, 0}, {1, 0, SDL_SCANCODE_L, 0}, {2, 0, 14, 0}},
         "test.toml: host.menu_right: no room for 2 gamepad source(s) of the binding it replaces "
         "(at most 4 sources); name the gamepad input in the value to choose"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Defaults are loaded again for every case, or the gamepad input carried over would be
        // that of the case before.
        keymap_load_defaults();
        std::string err;
        int priority = 1000;
        for (const Layer &l : c.layers) {
            std::string e;
            ASSERT_EQ(apply(l.ns, l.action, l.texts, priority, "global", &e), 0) << e;
            err += e;
            priority += 1000;
        }
        const Layer &last = c.layers.back();
        // Turns the namespace text into its number: "host" is 0, "pad" ends at index 3 and gives
        // 1, and "pad2" has '2' there and gives 2.
        const int ns = strcmp(last.ns, "host") == 0 ? 0 : last.ns[3] ? last.ns[3] - '0' : 1;
        KeymapSource got[KEYMAP_MAX_SOURCES];
        const int n = keymap_action_sources(action_index(ns, last.action), got, KEYMAP_MAX_SOURCES);
        // Stops on a wrong count, since the loop below reads want by the number of sources found.
        ASSERT_EQ(n, (int)c.want.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].type, c.want[i].type) << i;
            EXPECT_EQ(got[i].direction, c.want[i].direction) << i;
            EXPECT_EQ(got[i].code, c.want[i].code) << i;
        }
        if (c.warning) EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        else EXPECT_EQ(err, "");
    }
}

// ---- the conflict check ----

TEST_F(KeymapFresh, BuiltInBindingsHaveTwoIntendedSharesAndNoWarning)
{
    // Starts at -1 so that the 0 expected below has to come from the check itself.
    int warnings = -1;
    const std::string err = test_capture_stderr([&] { warnings = keymap_check_conflicts(); });
    // The built-in bindings do share inputs: the Up key drives both menu_up and dpad_up. Such a
    // share must not be counted as a conflict.
    EXPECT_EQ(warnings, 0) << err;
    EXPECT_EQ(err, "");
}

TEST_F(KeymapFresh, ConflictWarnings)
{
    // Each row changes one built-in binding and must cause exactly one warning. F12 belongs to
    // screenshot and C to pad.cross, so giving them to pause and circle makes a pair. "pad1:south"
    // on pad2.cross names the first player's port, which pad.cross already reads.
    const struct {
        const char *ns, *action;
        std::vector<const char *> texts;
        const char *message;
    } cases[] = {
        {"host", "pause", {"F12"}, "host.screenshot and host.pause are both bound to the same input "
                                   "(save a PNG of the current frame / pause / resume the sim)"},
        {"pad", "cross", {"none"}, "pad.cross is unbound (PSX pad: cross) — that control is now unreachable"},
        {"host", "menu_up", {"Up,mouse:middle"},
         "host.menu_up binds mouse:middle, which is unreachable: the settings menu owns the mouse "
         "while it is open"},
        {"host", "menu", {"O,mouse:left"},
         "host.menu binds mouse:left, a settings-menu gesture: every row click would also toggle the "
         "menu"},
        {"host", "menu", {"O,mouse:wheel_down"},
         "host.menu binds mouse:wheel_down, a settings-menu gesture: every wheel notch over a row "
         "would also toggle the menu"},
        {"host", "menu_close", {"pad:start,mouse:right"},
         "host.menu_close binds mouse:right, a settings-menu gesture: every row click would also close "
         "the menu"},
        // Two rows of one group, and a pad source naming another row's port.
        {"pad", "circle", {"C"}, "pad.cross and pad.circle are both bound to the same input "
                                 "(PSX pad: cross / PSX pad: circle)"},
        {"pad2", "cross", {"pad1:south"}, "pad.cross and pad2.cross are both bound to the same input "
                                          "(PSX pad: cross / PSX pad: cross)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Without this the change of the case before would stay in place and add its own warning
        // to the count.
        keymap_load_defaults();
        ASSERT_EQ(apply(c.ns, c.action, c.texts, 1000, "global"), 0);
        int warnings = 0;
        const std::string err = test_capture_stderr([&] { warnings = keymap_check_conflicts(); });
        EXPECT_EQ(warnings, 1) << err;
        EXPECT_NE(err.find("[warn ] keys: " + std::string(c.message)), std::string::npos) << err;
    }
    // Groups that are never active together may share (free camera and gameplay), and one
    // button of two different pads is two inputs: a bare "pad:" reads the row's own port.
    const struct {
        const char *ns, *action, *text;
    } apart[] = {
        {"host", "fly_forward", "C"},
        {"pad2", "cross", "pad:south"},
        {"pad2", "cross", "pad2:south"},
        {"host", "pause", "pad2:south"},
        {"pad3", "left_x", "pad:leftx"},
    };
    for (const auto &c : apart) {
        SCOPED_TRACE(std::string(c.ns) + "." + c.action + " = " + c.text);
        keymap_load_defaults();
        ASSERT_EQ(apply(c.ns, c.action, {c.text}, 1000, "global"), 0);
        int warnings = -1;
        const std::string err = test_capture_stderr([&] { warnings = keymap_check_conflicts(); });
        EXPECT_EQ(warnings, 0) << err;
    }
}

TEST_F(KeymapFresh, LeftClickFlagFollowsSlotsAndEnabledMods)
{
    EXPECT_EQ(keymap_left_click_bound(), 0);
    ASSERT_EQ(apply("host", "screenshot", {"F12,mouse:left"}, 1000, "global"), 0);
    EXPECT_EQ(keymap_left_click_bound(), 1);
    // Loading the defaults drops the configured mouse:left, so the flag has to be worked out again
    // and not just stay set.
    keymap_load_defaults();
    EXPECT_EQ(keymap_left_click_bound(), 0);
    ASSERT_EQ(keymap_declare_mod_binding("demo", "fire", "mouse:left", "mod.toml"), 0);
    EXPECT_EQ(keymap_left_click_bound(), 1);
    // The binding of a disabled mod is still declared but no longer counts for the flag.
    keymap_set_mod_enabled("demo", 0);
    EXPECT_EQ(keymap_left_click_bound(), 0);
}

// ---- mod bindings ----

TEST_F(KeymapFresh, ModBindings)
{
    // A mod's rows are found by mod id and action name. The last argument of
    // keymap_mod_binding_text is what comes back when there is no such row.
    ASSERT_EQ(keymap_declare_mod_binding("demo", "jump", "J", "mod.toml"), 0);
    EXPECT_STREQ(keymap_mod_binding_text("demo", "jump", "?"), "J");
    const char *over = "K,pad:south";
    ASSERT_EQ(keymap_apply_mod_override("demo", "jump", &over, 1, 1000, "tindrel.toml"), 0);
    EXPECT_STREQ(keymap_mod_binding_text("demo", "jump", "?"), "K") << "the first source alone";
    // The manifest's default (priority 0) cannot take the row back.
    ASSERT_EQ(keymap_declare_mod_binding("demo", "jump", "J", "mod.toml"), 0);
    KeymapSource s[4];
    int n = 0;
    // The result says whether the row exists, and n receives its number of sources; for the
    // undeclared "run" the result is 0.
    ASSERT_EQ(keymap_mod_binding_sources("demo", "jump", s, 4, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(s[0].code, SDL_SCANCODE_K);
    EXPECT_EQ(keymap_mod_binding_sources("demo", "run", s, 4, &n), 0);
    EXPECT_STREQ(keymap_mod_binding_text("demo", "run", "fallback"), "fallback");

    // A declaration that does not parse still declares the row, unbound; an override does not.
    std::string err = test_capture_stderr([&] {
        // Both calls return -1 but differ in what they leave: "dash" gets a row that reads
        // "(unbound)", while "roll" gets none, so its fallback text comes back below.
        EXPECT_EQ(keymap_declare_mod_binding("demo", "dash", "mouse:x", "mod.toml"), -1);
        const char *bad = "pad:-south";
        EXPECT_EQ(keymap_apply_mod_override("demo", "roll", &bad, 1, 1000, "tindrel.toml"), -1);
    });
    EXPECT_STREQ(keymap_mod_binding_text("demo", "dash", "?"), "(unbound)");
    EXPECT_STREQ(keymap_mod_binding_text("demo", "roll", "none"), "none");

    // The table grows past its first 32 rows and keeps every row.
    for (int i = 0; i < 70; i++) {
        char action[16];
        snprintf(action, sizeof action, "a%d", i);
        ASSERT_EQ(keymap_declare_mod_binding("many", action, "F1", "mod.toml"), 0);
    }
    EXPECT_STREQ(keymap_mod_binding_text("many", "a0", "?"), "F1");
    EXPECT_STREQ(keymap_mod_binding_text("many", "a69", "?"), "F1");
    EXPECT_STREQ(keymap_mod_binding_text("demo", "jump", "?"), "K");
}

// ---- evaluation ----

struct Fake {
    uint8_t keys[512];
    int presses[512];                // counted presses, taken by the reader
    int p1_buttons[32], p1_axes[6];
    int pad_buttons[4][32], pad_axes[4][6];
    int mouse_buttons[5];
    int64_t motion[2], wheel;
    int owner;
};
// A global, because the readers are plain function pointers and their lambdas cannot capture
// anything.
Fake g_fake;

// The fake's input stamp: a counter that moves whenever the levels and counts the fake answers
// differ from those it last saw, as the input layer's moves with each publication; taking
// presses publishes nothing. The mouse totals and owner are outside it there too.
struct FakeStamp {
    uint32_t stamp, seen;
};
FakeStamp g_stamp;
// Mixes the bytes one after the other, so the same values in other places give another result.
// fake_stamp compares this number instead of keeping a copy of the whole fake.
uint32_t fake_hash(void)
{
    uint32_t h = 2166136261u;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g_fake);
    for (size_t i = 0; i < offsetof(Fake, motion); i++) h = (h ^ p[i]) * 16777619u;
    return h;
}
uint32_t fake_stamp(void)
{
    // The change is noticed when the stamp is asked for, not when a test writes to g_fake. Several
    // writes between two calls therefore move the stamp once, and a write that is undone before
    // the call does not move it.
    const uint32_t h = fake_hash();
    if (h != g_stamp.seen) g_stamp.stamp++;
    g_stamp.seen = h;
    return g_stamp.stamp;
}

// The entries are given by position and several have the same signature, so they must stay in the
// order of the fields of KeymapReaders; two swapped ones would still compile. input_stamp is not
// given here and stays null.
const KeymapReaders FAKE_READERS = {
    [](int sc) { return sc > 0 && sc < 512 ? (int)g_fake.keys[sc] : 0; },
    [](int b) { return g_fake.p1_buttons[b]; },
    [](int a) { return g_fake.p1_axes[a]; },
    [](int pad, int b) { return g_fake.pad_buttons[pad][b]; },
    [](int pad, int a) { return g_fake.pad_axes[pad][a]; },
    [](int b) { return g_fake.mouse_buttons[b]; },
    [](int axis) { return g_fake.motion[axis]; },
    [] { return g_fake.wheel; },
    [] { return g_fake.owner; },
    [](int sc) {
        // Scancodes outside 1 to 511 have no slot in the arrays, so they read as no presses, like
        // the level reader above reads them as up.
        if (sc <= 0 || sc >= 512) return 0;
        const int n = g_fake.presses[sc];
        // Reading takes the count: a second call before the test sets it again returns 0.
        g_fake.presses[sc] = 0;
        // Clearing the count changes the hashed bytes, so the new hash is noted at once; otherwise
        // taking a press would look like new input. A change not yet stamped is absorbed too, so
        // the stamp has to be read before the presses are taken.
        if (n) g_stamp.seen = fake_hash();
        return n;
    },
};

KeymapReaders with_stamp(void)
{
    KeymapReaders r = FAKE_READERS;
    r.input_stamp = fake_stamp;
    return r;
}
// Must stay below FAKE_READERS, which with_stamp copies while the globals of this file are set up
// in order.
const KeymapReaders STAMPED_READERS = with_stamp();

// Every evaluation case runs twice: without an input stamp (every update evaluates) and with
// one (an update evaluates again only when the stamp or something outside it moved).
struct KeymapEval : KeymapFresh, ::testing::WithParamInterface<bool> {
    void SetUp() override
    {
        // The base goes first, since it takes the readers out; called later it would remove the
        // fakes installed below.
        KeymapFresh::SetUp();
        g_fake = Fake{};
        // With the parameter true the stamped readers are used. The expectations are the same in
        // both runs, so an update skipped by mistake shows up as a failure of the Stamped run
        // alone.
        keymap_set_readers(GetParam() ? &STAMPED_READERS : &FAKE_READERS);
    }
};
INSTANTIATE_TEST_SUITE_P(Stamp, KeymapEval, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Stamped" : "EveryUpdate");
                         });

TEST_P(KeymapEval, HeldPressedAndConsumedKeys)
{
    const int quit = KEYMAP_QUIT;
    // Only the level is set, with no counted press, so the edge below comes from the change of the
    // level.
    g_fake.keys[SDL_SCANCODE_ESCAPE] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(quit), 1);
    EXPECT_EQ(keymap_action_pressed(quit), 1);
    EXPECT_EQ(keymap_action_triggered(quit), 1);
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(quit), 1);
    EXPECT_EQ(keymap_action_pressed(quit), 0) << "an edge only once";

    // A consumed key reads released until it has been let go once.
    keymap_consume_key(SDL_SCANCODE_ESCAPE);
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(quit), 0);
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(quit), 0) << "still down: still consumed";
    g_fake.keys[SDL_SCANCODE_ESCAPE] = 0;
    // This update sees the key up and so ends the consumption. Without it Escape would seem to
    // have been down the whole time, and the next press would be ignored.
    keymap_update_frame();
    g_fake.keys[SDL_SCANCODE_ESCAPE] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(quit), 1);
    EXPECT_EQ(keymap_action_has_key(quit, SDL_SCANCODE_ESCAPE), 1);
    EXPECT_EQ(keymap_action_has_key(quit, SDL_SCANCODE_Q), 0);
}

// A key seen by levels and by counted presses: every press fires the action once, on an update
// of its own, whatever the levels caught of it; held stays the level.
TEST_P(KeymapEval, CountedPressesFireOncePerPress)
{
    // Describes one update. A row with three numbers leaves button at 0.
    struct Update {
        int down, presses;           // the key's level at the update, presses counted before it
        int fires;
        int button;                  // player 1's Start, the action's second source
    };
    // Two taps before one update fire there and once more in the next, since an update fires at
    // most once. A level edge that comes before its count, as in {1, 0, 1} then {1, 1, 0}, has
    // already fired for it. If the count does not come while the key is down, it is forgotten
    // after the release, so the later tap {0, 1, 1} fires. A burst of 20 fires in eight updates
    // and the rest is dropped.
    const struct {
        const char *what;
        const char *binding;
        std::vector<Update> updates;
    } cases[] = {
        {"a tap between two updates", "F7", {{0, 1, 1}, {0, 0, 0}}},
        {"two taps between two updates", "F7", {{0, 2, 1}, {0, 0, 1}, {0, 0, 0}}},
        {"two taps, each between two updates", "F7", {{0, 1, 1}, {0, 0, 0}, {0, 1, 1}, {0, 0, 0}}},
        {"pressed and held", "F7", {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}}},
        {"let go and pressed again between updates", "F7", {{1, 1, 1}, {1, 1, 1}, {1, 0, 0}}},
        {"a tap, then pressed and held", "F7", {{1, 2, 1}, {1, 0, 1}, {1, 0, 0}}},
        {"the count arrives an update after its level", "F7", {{1, 0, 1}, {1, 1, 0}, {0, 0, 0}}},
        {"a level without a count costs no later tap", "F7",
         {{1, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 1, 1}, {0, 0, 0}}},
        {"a key bound twice counts once", "F7,F7", {{0, 1, 1}, {0, 0, 0}}},
        {"a burst fires at most eight times", "F7",
         {{0, 20, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1},
          {0, 0, 0}}},
        // While a button holds the action its level shows no edge: only the counts fire.
        {"two taps while a button holds the action", "F7,pad:start",
         {{0, 0, 1, 1}, {1, 2, 0, 1}, {1, 0, 1, 1}, {1, 0, 0, 1}}},
        {"a key's debt dropped while a button holds the action", "F7,pad:start",
         {{0, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 1, 1}, {0, 0, 0, 1}}},
    };
    const int pause = action_index(0, "pause");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        keymap_load_defaults();
        ASSERT_EQ(apply("host", "pause", {c.binding}, 1000, "global"), 0);
        // Each case starts with all inputs released and no presses waiting.
        g_fake = Fake{};
        for (size_t u = 0; u < c.updates.size(); u++) {
            SCOPED_TRACE(u);
            g_fake.keys[SDL_SCANCODE_F7] = (uint8_t)c.updates[u].down;
            // Assigned, not added: the update before has already taken its count, which the last
            // check of the loop confirms.
            g_fake.presses[SDL_SCANCODE_F7] = c.updates[u].presses;
            g_fake.p1_buttons[SDL_CONTROLLER_BUTTON_START] = c.updates[u].button;
            keymap_update_frame();
            EXPECT_EQ(keymap_action_pressed(pause), c.updates[u].fires);
            EXPECT_EQ(keymap_action_triggered(pause), c.updates[u].fires);
            // Held is the key's level or the button's, so a tap that falls between two updates
            // fires without ever being held.
            EXPECT_EQ(keymap_action_held(pause), c.updates[u].down | c.updates[u].button)
                << "held reads the level";
            EXPECT_EQ(g_fake.presses[SDL_SCANCODE_F7], 0) << "the count is taken";
        }
    }
}

// One key's count is taken once and fires every action bound to it; a hold action keeps its
// level; a consumed or captured key's presses are dropped, the capture's exemption keeps them.
TEST_P(KeymapEval, CountedPressesAcrossActionsConsumedAndCapturedKeys)
{
    const int menu_up = action_index(0, "menu_up"), dpad_up = action_index(1, "dpad_up");
    const int turbo = KEYMAP_TURBO;
    // Both keys are tapped with their levels left at 0. The tap fires the actions that react to a
    // press, but turbo is read as a level and stays off.
    g_fake.presses[SDL_SCANCODE_UP] = 1;
    g_fake.presses[SDL_SCANCODE_TAB] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(menu_up), 1);
    EXPECT_EQ(keymap_action_pressed(dpad_up), 1) << "Up is bound to both";
    EXPECT_EQ(keymap_action_held(dpad_up), 0);
    EXPECT_EQ(keymap_action_held(turbo), 0) << "a tap is no hold";
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(menu_up), 0);
    EXPECT_EQ(keymap_action_pressed(dpad_up), 0);

    // Escape consumed by the event filter and let go before the update.
    keymap_consume_key(SDL_SCANCODE_ESCAPE);
    g_fake.presses[SDL_SCANCODE_ESCAPE] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(KEYMAP_QUIT), 0);
    // The press is dropped but still taken from the reader; left there it would fire in a later
    // update.
    EXPECT_EQ(g_fake.presses[SDL_SCANCODE_ESCAPE], 0);
    g_fake.presses[SDL_SCANCODE_ESCAPE] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(KEYMAP_QUIT), 1) << "the next press is the key's again";

    ASSERT_EQ(apply("host", "devui", {"M"}, 1000, "global"), 0);
    // With the keyboard captured, only the exempt action hears its keys: M still fires devui,
    // while the F7 tapped beside it is lost for pause.
    keymap_set_keyboard_capture(1, KEYMAP_DEVUI);
    g_fake.presses[SDL_SCANCODE_M] = 1;
    g_fake.presses[SDL_SCANCODE_F7] = 1;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(KEYMAP_DEVUI), 1);
    EXPECT_EQ(keymap_action_pressed(action_index(0, "pause")), 0);
    keymap_set_keyboard_capture(0, KEYMAP_NO_ACTION);
    // An update after the capture has ended, to see that the F7 press was thrown away and not just
    // held back.
    keymap_update_frame();
    EXPECT_EQ(keymap_action_pressed(action_index(0, "pause")), 0)
        << "a press made while captured does not fire later";
}

TEST_P(KeymapEval, KeyboardCaptureSparesTheExemption)
{
    g_fake.keys[SDL_SCANCODE_M] = 1;
    g_fake.keys[SDL_SCANCODE_ESCAPE] = 1;
    ASSERT_EQ(apply("host", "devui", {"M"}, 1000, "global"), 0);
    keymap_set_keyboard_capture(1, KEYMAP_DEVUI);
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(KEYMAP_DEVUI), 1);
    EXPECT_EQ(keymap_action_held(KEYMAP_QUIT), 0);
    // keymap_key_down obeys the capture as well, although Escape is down in the fake.
    EXPECT_EQ(keymap_key_down(SDL_SCANCODE_ESCAPE), 0);
    keymap_set_keyboard_capture(1, KEYMAP_NO_ACTION);
    keymap_update_frame();
    EXPECT_EQ(keymap_action_held(KEYMAP_DEVUI), 0);
    // No update follows before the next check, so keymap_key_down has to answer from the current
    // capture state and not from the last update.
    keymap_set_keyboard_capture(0, KEYMAP_NO_ACTION);
    EXPECT_EQ(keymap_key_down(SDL_SCANCODE_ESCAPE), 1);
}

TEST_P(KeymapEval, AxesPressAtHalfTravelAndReadBeyondTheDeadBand)
{
    // menu_down = Down, pad:dpdown, pad:lefty; fly_axis_y = pad:-lefty.
    const int down = action_index(0, "menu_down"), fly_y = action_index(0, "fly_axis_y");
    // A press starts above 16384, so 16385 is the first value that holds menu_down; -32768 points
    // the other way and does not. The axis reads 0 up to 8000 and from 8001 on gives the raw value
    // over 32767, about 0.244, with no rescaling. -32768 would come out just beyond -1 and is held
    // to it.
    const struct {
        int lefty;
        int held;
        float axis;
    } cases[] = {
        {16384, 0, 16384 / 32767.0f}, {16385, 1, 16385 / 32767.0f}, {8000, 0, 0.0f},
        {8001, 0, 8001 / 32767.0f},   {-32768, 0, -1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lefty);
        g_fake.p1_axes[1] = c.lefty;
        keymap_update_frame();
        EXPECT_EQ(keymap_action_held(down), c.held);
        // The sign is turned because fly_axis_y is bound to pad:-lefty: a stick at -32768 reads as
        // +1.
        EXPECT_FLOAT_EQ(keymap_action_axis(fly_y), -c.axis < -1.0f ? -1.0f : -c.axis);
    }
    // A pressed key of an axis action reads full travel.
    g_fake.p1_axes[1] = 0;
    // The stick is centred, so the full travel below can come only from W. The axis is read
    // without another update, which shows that it asks the readers directly.
    ASSERT_EQ(apply("host", "fly_axis_y", {"pad:-lefty,W"}, 1000, "global"), 0);
    g_fake.keys[SDL_SCANCODE_W] = 1;
    EXPECT_FLOAT_EQ(keymap_action_axis(fly_y), 1.0f);
    EXPECT_EQ(keymap_action_value_with(fly_y, 0, nullptr), 32767);
}

TEST_P(KeymapEval, PadSourcesReadTheContextsPadOrTheNamedOne)
{
    const int p2_cross = action_index(2, "cross"), p2_circle = action_index(2, "circle");
    ASSERT_EQ(apply("pad2", "cross", {"pad:south"}, 1000, "global"), 0);
    ASSERT_EQ(apply("pad2", "circle", {"pad4:east"}, 1000, "global"), 0);
    // Slots count from 0, so index 1 is player 2's pad. The same source gives 1 with context pad 1
    // and 0 with context pad 0.
    g_fake.pad_buttons[1][0] = 1;
    EXPECT_EQ(keymap_action_held_with(p2_cross, 1, nullptr), 1) << "pad: reads the context's pad";
    EXPECT_EQ(keymap_action_held_with(p2_cross, 0, nullptr), 0) << "player 1 has no south held";
    g_fake.pad_buttons[3][1] = 1;
    EXPECT_EQ(keymap_action_held_with(p2_circle, 1, nullptr), 1) << "pad4: reads slot 3";

    // Custom readers replace the installed ones; they have no mouse.
    struct User {
        int button_pad = -1, button = -1;
    } user;
    KeymapCustomReaders custom = {&user, nullptr, nullptr, [](void *u, int pad, int b) {
                                      static_cast<User *>(u)->button_pad = pad;
                                      static_cast<User *>(u)->button = b;
                                      return 1;
                                  }};
    // The installed fake also reports this button as down, so the result 1 proves little by
    // itself; the recorded pad 3 and button 1 show who was asked.
    EXPECT_EQ(keymap_action_held_with(p2_circle, 1, &custom), 1);
    EXPECT_EQ(user.button_pad, 3);
    EXPECT_EQ(user.button, 1);
}

TEST_P(KeymapEval, WheelNotchesFloorAndMouseOwners)
{
    ASSERT_EQ(apply("host", "speed_up", {"mouse:wheel_up"}, 1000, "global"), 0);
    ASSERT_EQ(apply("host", "speed_down", {"mouse:wheel_down"}, 1000, "global"), 0);
    const int up = action_index(0, "speed_up"), down = action_index(0, "speed_down");
    // The total counts 256 to a notch and is rounded down before the difference is taken. From 0
    // the notches are 1, 1, 0, -1, -2, -1, so -1 already gives one notch down. Rounding toward
    // zero would give none there.
    const struct {
        int64_t total;
        int up, down;
    } steps[] = {{300, 1, 0}, {500, 0, 0}, {0, 0, 1}, {-1, 0, 1}, {-300, 0, 1}, {-256, 1, 0}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.total);
        g_fake.wheel = s.total;
        keymap_update_frame();
        EXPECT_EQ(keymap_action_pulses(up), s.up);
        EXPECT_EQ(keymap_action_pulses(down), s.down);
        EXPECT_EQ(keymap_action_triggered(up), s.up > 0);
    }
    int64_t w = 0, x = 0, y = 0;
    keymap_mouse_totals(&w, &x, &y);
    // The totals come back as counted, not as notches.
    EXPECT_EQ(w, -256);

    // Mouse buttons and motion by UI owner: 0 all, 1 only menu and menu_close, 2 none.
    ASSERT_EQ(apply("host", "menu", {"O,mouse:middle"}, 1000, "global"), 0);
    ASSERT_EQ(apply("host", "screenshot", {"mouse:middle"}, 1000, "global"), 0);
    const int shot = action_index(0, "screenshot");
    g_fake.mouse_buttons[1] = 1;
    const struct {
        int owner, menu, shot;
        int64_t motion;
    } owners[] = {{0, 1, 1, 7}, {1, 1, 0, 0}, {2, 0, 0, 0}};
    for (const auto &o : owners) {
        SCOPED_TRACE(o.owner);
        g_fake.owner = o.owner;
        // The total grows by 7 in every step, and the action reports the part added since the last
        // update. With owner 1 or 2 the total still moves but look_axis_x reads 0.
        g_fake.motion[0] += 7;
        keymap_update_frame();
        EXPECT_EQ(keymap_action_held(KEYMAP_MENU), o.menu);
        EXPECT_EQ(keymap_action_held(shot), o.shot);
        EXPECT_EQ(keymap_action_motion(KEYMAP_LOOK_AXIS_X), o.motion);
    }
    g_fake.owner = 0;
    g_fake.motion[1] += 5;
    keymap_update_frame();
    EXPECT_EQ(keymap_action_motion(KEYMAP_LOOK_AXIS_Y), -5) << "mouse:-y";
}

// Changes outside the input stamp reach the levels at the next update: a binding changed while
// its key is held, the keyboard capture, a key consumed while held, the mouse's owner. Each key
// goes down with its counted press, as the input layer publishes them.
TEST_P(KeymapEval, ChangesBesideTheInputsReachTheNextUpdate)
{
    const int pause = action_index(0, "pause");
    ASSERT_EQ(apply("host", "pause", {"F7"}, 1000, "global"), 0);
    // The steps build on each other: each starts from the keys, binding, capture and owner the one
    // before left, so their order cannot be changed. An action fires when it goes from released to
    // held. Going from F8 to F7 with both keys down keeps it held and fires nothing, while the
    // return after a capture or an owner change does fire.
    const struct {
        const char *what;
        std::function<void()> change;
        int held, pressed;
    } steps[] = {
        {"F7 goes down", [] { g_fake.keys[SDL_SCANCODE_F7] = g_fake.presses[SDL_SCANCODE_F7] = 1; }, 1, 1},
        {"held", [] {}, 1, 0},
        {"rebound to F8 mid-hold", [] { apply("host", "pause", {"F8"}, 1000, "global"); }, 0, 0},
        {"F8 goes down", [] { g_fake.keys[SDL_SCANCODE_F8] = g_fake.presses[SDL_SCANCODE_F8] = 1; }, 1, 1},
        {"rebound to F7, both held", [] { apply("host", "pause", {"F7"}, 1000, "global"); }, 1, 0},
        {"the keyboard captured", [] { keymap_set_keyboard_capture(1, KEYMAP_NO_ACTION); }, 0, 0},
        {"still captured", [] {}, 0, 0},
        {"the capture exempts pause",
         [] { keymap_set_keyboard_capture(1, action_index(0, "pause")); }, 1, 1},
        {"the capture ends", [] { keymap_set_keyboard_capture(0, KEYMAP_NO_ACTION); }, 1, 0},
        {"F7 consumed while held", [] { keymap_consume_key(SDL_SCANCODE_F7); }, 0, 0},
        {"still consumed", [] {}, 0, 0},
        {"F7 let go", [] { g_fake.keys[SDL_SCANCODE_F7] = 0; }, 0, 0},
        {"F7 down again",
         [] { g_fake.keys[SDL_SCANCODE_F7] = g_fake.presses[SDL_SCANCODE_F7] = 1; }, 1, 1},
        {"rebound to the middle button, held",
         [] {
             // The button goes down before the rebinding, so the action passes from F7 to the
             // button within one update and shows no new edge.
             g_fake.mouse_buttons[1] = 1;
             apply("host", "pause", {"mouse:middle"}, 1000, "global");
         },
         1, 0},
        {"the developer overlay takes the mouse", [] { g_fake.owner = 2; }, 0, 0},
        {"the overlay gives it back", [] { g_fake.owner = 0; }, 1, 1},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        // One change and one update per step, so a change that the stamped readers do not report
        // must still be seen by the very next update.
        st.change();
        keymap_update_frame();
        EXPECT_EQ(keymap_action_held(pause), st.held);
        EXPECT_EQ(keymap_action_pressed(pause), st.pressed);
    }
}

} // namespace
