// The layered configuration: which layer wins, what reaches the options record, the refusals
// of bad files, and the resolution report.
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/base/paths.h"
#include "tests/core/host/settings/cli_test_util.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// 64 hex digits that begin with abcdef01, so a [disc.<prefix>] table in these tests matches when
// its name is a long enough beginning of this text.
const char SHA[] = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// Keeps the disc path last handed to test_identity, so a test can check what the parser passed on.
std::string s_identity_path;

// Gives the same serial and hash for whatever path it gets, so no disc image is needed. Both
// results are cut to the caller's buffer sizes by snprintf, and a null path is recorded as
// "(null)".
void test_identity(const char *disc, char *serial, size_t serial_size, char *sha, size_t sha_size)
{
    s_identity_path = disc ? disc : "(null)";
    snprintf(serial, serial_size, "KLTV_506.13");
    snprintf(sha, sha_size, "%s", SHA);
}

// The two files of a normal run: beside the test program and in the per-user folder.
class Config : public ::testing::Test {
protected:
    std::string exe_file, user_file;
    void SetUp() override
    {
        char dir[1024];
        ASSERT_EQ(paths_exe_dir(dir, sizeof dir), 0);
        // The buffer is used again for the per-user folder, so this path must be copied out before
        // the second call.
        exe_file = std::string(dir) + "/tindrel.toml";
        ASSERT_EQ(paths_user_config_base(dir, sizeof dir, 1), 0);
        user_file = std::string(dir) + "/tindrel.toml";
        paths_set_probe_result_for_test(0); // per-user layout: the save target is the user file
    }
    void TearDown() override
    {
        // Both files lie in fixed places and the probe result is global, so anything left here
        // would reach the next test. Removing a file that was not created is no error for
        // fs::remove.
        fs::remove(exe_file);
        fs::remove(user_file);
        paths_set_probe_result_for_test(-1);
    }
    // Parses with the configuration on (no TINDREL_CONFIG), the game id and the identity set.
    std::unique_ptr<ParseRun> parse(std::vector<std::string> args)
    {
        // The id and the identity source are set before ParseRun is built, since its constructor
        // already resolves the [game] and [disc] tables.
        config_set_game_id("kelto-1");
        config_set_disc_identity_source(test_identity);
        return std::make_unique<ParseRun>(std::move(args), false);
    }
    std::string one_file(const std::string &text)
    {
        std::string p = test_make_dir("cfg") + "/tindrel.toml";
        test_write_file(p, text);
        return p;
    }
};

TEST_F(Config, EachLayerWinsWhereItShould)
{
    // Read from weak to strong: ssaa goes from 2 to 3 in [game], and the 4 under the seven-digit
    // prefix is ignored. Then runahead goes from 1 to 2, rewind from 5 to 6, and render_fps from
    // 100 to 200 in [saved].
    test_write_file(exe_file, "fov = 40\n"
                              "ssaa = 2\n"
                              "[game.kelto-1]\n"
                              "ssaa = 3\n"
                              "runahead = 1\n"
                              "[disc.\"KLTV_506.13\"]\n"
                              "runahead = 2\n"
                              "rewind = 5\n"
                              "[disc.abcdef01]\n"
                              "rewind = 6\n"
                              "render_fps = 100\n"
                              "[disc.abcdef0]\n"
                              "ssaa = 4\n"
                              "[saved]\n"
                              "render_fps = 200\n");
    // Here fov beats the other file's 40, while mods and fullscreen are set so that they lose to
    // the environment and the command line. For lod, the flag under [args] competes with the bare
    // key of the same file.
    test_write_file(user_file, "fov = 50\n"
                               "mods = \"from-file\"\n"
                               "fullscreen = true\n"
                               "lod = \"original\"\n"
                               "[args]\n"
                               "\"--no-lod\" = true\n"
                               "\"--frame-limit\" = 100\n");
    ScopedEnv env({{"TINDREL_MODS", "from-env"}});
    auto r = parse({"--fullscreen", "0", "--disc", "/x/game.cue"});
    ASSERT_EQ(r->rc, 0) << r->err;
    // The path typed after --disc must reach the identity source, or the [disc] tables would be
    // chosen for another image.
    EXPECT_EQ(s_identity_path, "/x/game.cue");

    // ok is computed while the table is built, so the parse above has to be finished. Origin and
    // value are both checked, because a right origin does not show that the value reached the
    // record.
    const struct {
        const char *key;
        const char *origin;
        bool ok;
    } cases[] = {
        {"fov", "global", r->o.fov == 50.0f},                 // per-user file over the exe's
        {"ssaa", "game.kelto-1", r->o.ssaa == 3},             // [game] over both globals; 7 digits never match
        {"runahead", "disc.KLTV_506.13", r->o.runahead == 2}, // [disc.SERIAL] over [game]
        {"rewind", "disc.abcdef01", r->o.rewind == 6},        // [disc.SHA] over [disc.SERIAL]
        {"render_fps", "saved", r->o.render_fps == 200},      // [saved] over [disc.SHA]
        {"mods", "env", r->o.mods == nullptr},                // the environment over [saved]; not spliced
        {"fullscreen", "cli", r->o.fullscreen == 0},          // typed over everything; not spliced
        {"lod", "global.args", r->o.lod == 1},                // [args] over bare keys of one table
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_STREQ(config_key_origin(c.key), c.origin);
        EXPECT_TRUE(c.ok);
    }
    EXPECT_EQ(r->o.frame_limit, 100);
    // A key is pinned when the environment or the command line decided it, and the answer names
    // that variable or flag. A key won by a file, such as fov, gives null and 0.
    EXPECT_STREQ(config_key_pinned_by("mods"), "$TINDREL_MODS");
    EXPECT_STREQ(config_key_pinned_by("fullscreen"), "--fullscreen");
    EXPECT_EQ(config_key_pinned_by("fov"), nullptr);
    EXPECT_EQ(config_key_pinned("fov"), 0);
    EXPECT_STREQ(config_key_origin("music"), "default");
    // The per-user file is the save target even though the [saved] table was read from the file
    // beside the program.
    EXPECT_STREQ(config_save_target(), user_file.c_str());
}

// Of two exclusive flags only the stronger is spliced, even when the weaker is collected
// later (the per-user file's global table comes after the exe file's [game] table).
TEST_F(Config, ExclusiveFlagsAcrossFiles)
{
    // --perf-stats and --show-fps both decide perf_stats. The [game] table outranks the global
    // one, so its "off" must give 0 although the user's file asks for 1.
    test_write_file(exe_file, "[game.kelto-1.args]\n\"--perf-stats\" = \"off\"\n");
    test_write_file(user_file, "[args]\n\"--show-fps\" = \"1\"\n");
    auto r = parse({});
    ASSERT_EQ(r->rc, 0) << r->err;
    EXPECT_EQ(r->o.perf_stats, 0);
}

TEST_F(Config, Report)
{
    // --frame-limit and --headless are given under [args] to fill the report's "unregistered"
    // part. The false value asks for --headless to be left out, which the report shows as
    // "(suppressed)".
    test_write_file(exe_file, "fov = 40\n[args]\n\"--frame-limit\" = 100\n\"--headless\" = false\n");
    ScopedEnv env({{"TINDREL_MODS", "from-env"}});
    test_write_file(user_file, "mods = \"from-file\"\nfov = 45\n");
    auto r = parse({});
    ASSERT_EQ(r->rc, 0) << r->err;
    // config_report writes to a FILE, so the text goes through a temporary file: write, rewind,
    // then read back until fread returns 0. tmpfile removes the file when it is closed.
    FILE *f = tmpfile();
    config_report(f);
    rewind(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    char row[256];
    // The added newline ties the match to the end of a line, so extra text after the expected part
    // fails. On failure the whole report is printed.
    const auto has = [&](const std::string &line) {
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << text;
    };
    EXPECT_EQ(text.rfind("tindrel config\n", 0), 0u);
    has("  files: " + exe_file + ", " + user_file);
    has(std::string("  scope: game=kelto-1 serial=KLTV_506.13 sha=") + SHA);
    has("  save target: " + user_file);
    has("  layout: per-user directories");
    // The widths repeat those of the report. Since rows are compared as text, a changed column
    // width there has to be changed here as well.
    snprintf(row, sizeof row, "  %-22s %-14s %-26s %s", "knob", "value", "won at", "shadowed");
    has(row);
    // Both files call their top level "global", so the winner 45 from the user's file and the
    // beaten 40 from the other carry the same label.
    snprintf(row, sizeof row, "  %-22s %-14s %-26s %s", "fov", "45", "global", "global(40)");
    has(row);
    snprintf(row, sizeof row, "  %-22s %-14s %-26s %s", "mods", "from-env", "env", "global(from-file)");
    has(row);
    has("  unregistered:");
    snprintf(row, sizeof row, "    %-30s %-14s %s", "--frame-limit", "100", "global.args");
    has(row);
    snprintf(row, sizeof row, "    %-30s %-14s %s", "--headless", "(suppressed)", "global.args");
    has(row);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// The report shows what a clamping option holds beside the text that won; a later occurrence the
// option took as given shows no clamp.
TEST_F(Config, ReportShowsClampedValues)
{
    const auto report = [] {
        FILE *f = tmpfile();
        config_report(f);
        rewind(f);
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
        return text;
    };
    // %-14s pads but does not cut, so a long value such as "120 (clamped from 200)" pushes the
    // later columns to the right in the report and in this row alike.
    const auto row = [](const char *key, const char *value, const char *origin, const char *shadowed) {
        char line[256];
        snprintf(line, sizeof line, "  %-22s %-14s %-26s %s\n", key, value, origin, shadowed);
        return std::string(line);
    };
    // Two of these values are over their limits: fov 200 is held as 120 and ssaa 8 as 4. fog_scale
    // = 1 is there to be shadowed by the typed 0.1, which is itself raised to 0.25.
    test_write_file(exe_file, "fov = 200\nssaa = 8\nfog_scale = 1\n");
    {
        auto r = parse({"--fog-scale", "0.1"});
        ASSERT_EQ(r->rc, 0) << r->err;
        EXPECT_EQ(r->o.fov, 120.0f);
        const std::string text = report();
        for (const std::string &line : {row("fov", "120 (clamped from 200)", "global", "-"),
                                        row("ssaa", "4 (clamped from 8)", "global", "-"),
                                        row("fog_scale", "0.25 (clamped from 0.1)", "cli", "global(1)")})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // The first run ended with its block, so its environment is restored before this parse. The
    // file's 200 is still listed as shadowed, in its own words, but 75 is within the limits and
    // must not carry a clamp note.
    auto r = parse({"--fov", "75"});
    ASSERT_EQ(r->rc, 0) << r->err;
    EXPECT_NE(report().find(row("fov", "75", "cli", "global(200)")), std::string::npos) << report();
}

// A top-level table the program does not know is warned of, worded as for unknown keys, and the
// start goes on: a file may hold a later version's tables.
TEST_F(Config, UnknownTopLevelTablesWarn)
{
    // Two unknown tables stand between known ones. [gmae.kelto-1] is reported by its top-level
    // name, which is what the suggestion is made for, and its fov = 90 must not replace 80.
    const std::string path = one_file("fov = 80\n[futurething]\nx = 1\n[gmae.kelto-1]\nfov = 90\n"
                                      "[game.kelto-1.nested]\ny = 2\n");
    auto r = parse({"--config", path});
    ASSERT_EQ(r->rc, 0) << r->err;
    EXPECT_EQ(r->o.fov, 80.0f) << "a misspelt table is skipped, not read";
    EXPECT_NE(r->err.find("tindrel: config: " + path + " (global): unknown table '[futurething]'; skipped\n"),
              std::string::npos)
        << r->err;
    EXPECT_NE(r->err.find("tindrel: config: " + path +
                          " (global): unknown table '[gmae]' (did you mean '[game]'?); skipped\n"),
              std::string::npos)
        << r->err;
    EXPECT_EQ(r->err.find("nested"), std::string::npos) << "only the top level is checked";
}

// One file per row (given by --config): what it does to the record and the environment.
TEST_F(Config, FileValuesReachTheRecord)
{
    // Three variables start unset so that a change made by the parse can be seen, and
    // TINDREL_CAMLOCK starts set to show that a file does not overwrite the environment. The
    // destructor also takes back what the parses set.
    ScopedEnv env({{"TINDREL_NOTEX", nullptr}, {"TINDREL_FREECAM", nullptr}, {"TINDREL_SOMETHING", nullptr},
                   {"TINDREL_CAMLOCK", "already"}});
    // A check gets the filled record or looks at the environment, depending on where the value
    // goes. Among the rows, osd_timeout = 2.5 arrives as 2500 ms, a false freecam leaves its
    // variable unset, and of the two exclusive screenshot flags the [game] one wins with frame 7.
    const struct {
        const char *toml;
        std::vector<std::string> args;
        std::function<bool(const HostOptions &)> check;
        const char *err_part; // in stderr, "" for nothing expected
    } cases[] = {
        {"notex = true\n", {}, [](auto &) { return getenv("TINDREL_NOTEX") && strcmp(getenv("TINDREL_NOTEX"), "1") == 0; }, ""},
        {"freecam = false\n", {}, [](auto &) { return getenv("TINDREL_FREECAM") == nullptr; }, ""},
        {"camlock = true\n", {}, [](auto &) { return strcmp(getenv("TINDREL_CAMLOCK"), "already") == 0; }, ""},
        {"[env]\nTINDREL_SOMETHING = 3\n", {}, [](auto &) { return getenv("TINDREL_SOMETHING") && strcmp(getenv("TINDREL_SOMETHING"), "3") == 0; }, ""},
        {"show_fps = false\n", {}, [](auto &o) { return o.perf_stats == 0; }, "'show_fps' has been renamed to 'perf_stats'; using it"},
        {"show_fps = true\n", {}, [](auto &o) { return o.perf_stats == 1; }, ""},
        {"[args]\n\"--screenshot-on-tick\" = \"5\"\n[game.kelto-1.args]\n\"--screenshot-on-frame\" = \"7\"\n", {},
         [](auto &o) { return o.screenshot_frame_count == 1 && o.screenshot_frames[0] == 7 && !o.screenshot_on_tick; }, ""},
        {"fov = 80\n", {"--fov", "90"}, [](auto &o) { return o.fov == 90.0f; }, ""},
        {"tick_scale = 0.5\nosd_timeout = 2.5\nwindow = \"640x480\"\n", {},
         [](auto &o) { return o.tick_scale == 0.5 && o.osd_timeout_ms == 2500 && o.window_w == 640; }, ""},
        {"[keys.host]\nscreenshot = \"F5\"\n", {}, [](auto &) { return true; }, ""},
        // A boolean written as text keeps its meaning on the option that reads a number.
        {"dither = \"on\"\n", {}, [](auto &o) { return o.dither == 1; }, ""},
        {"dither = true\n", {}, [](auto &o) { return o.dither == 1; }, ""},
        {"terrain_cache = \"off\"\ndisc_cache = \"on\"\n", {},
         [](auto &o) { return o.terrain_cache == 0 && o.disc_cache == 1; }, ""},
        {"terrain_cache = \"on\"\ndisc_cache = \"off\"\n", {},
         [](auto &o) { return o.terrain_cache == 1 && o.disc_cache == 0; }, ""},
        {"notex = \"on\"\n", {}, [](auto &) { return getenv("TINDREL_NOTEX") && strcmp(getenv("TINDREL_NOTEX"), "1") == 0; }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.toml);
        std::vector<std::string> args = {"--config", one_file(c.toml)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = parse(args);
        EXPECT_EQ(r->rc, 0) << r->err;
        EXPECT_TRUE(c.check(r->o));
        // Only a non-empty text is searched for in stderr, and it may stand anywhere in it.
        if (*c.err_part) {
            EXPECT_NE(r->err.find(c.err_part), std::string::npos) << r->err;
        }
        // The parse writes these into the process environment. Left there, the value from "notex =
        // true" would let the later "notex = \"on\"" case pass without doing anything.
        unsetenv("TINDREL_NOTEX");
        unsetenv("TINDREL_SOMETHING");
    }
}

TEST_F(Config, RefusedFiles)
{
    // line is compared as the beginning of the first stderr line, so a row may stop early, as the
    // syntax error does with ": ". The two [disc] prefixes of 8 and 12 digits both match SHA; the
    // longer one does not win, the file is refused.
    const struct {
        const char *toml;
        const char *line; // after "tindrel: config: <path>"
    } cases[] = {
        {"render-fps = 60\n", " (global): unknown key 'render-fps' (did you mean 'render_fps'?)"},
        {"zzzzzz = 1\n", " (global): unknown key 'zzzzzz'"},
        {"fullscreen = \"yes\"\n", " (global): 'fullscreen' expects true/false, got: yes"},
        {"renderer = \"gl\"\n", " (global): 'renderer' expects refcore|vk, got: gl"},
        {"[game.kelto-1]\nperf_position = \"middle\"\n",
         " [game.kelto-1]: 'perf_position' expects top-left|top-center|top-right|bottom-left|bottom-center|bottom-right, got: middle"},
        {"fov = [1, 2]\n", " (global): 'fov' must be a scalar (arrays are not config values)"},
        {"fov = 1979-05-27\n", " (global): 'fov' has a value this config cannot use"},
        {"[args]\nlod = \"extended\"\n",
         " (global): [args] key 'lod' is not a flag (write it exactly as on the command line, e.g. \"--lod\")"},
        {"[args]\n\"--lod\" = \"high\"\n", " (global): [args] '--lod' expects original|extended, got: high"},
        {"[env]\nTINDREL_X = [1]\n", " (global): [env] 'TINDREL_X' must be a scalar"},
        {"[disc.abcdef01]\nfov = 1\n[disc.abcdef012345]\nfov = 2\n",
         ": [disc.abcdef01] and [disc.abcdef012345] both match the running image — use a longer prefix"},
        {"fov = \n", ": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.toml);
        const std::string path = one_file(c.toml);
        auto r = parse({"--config", path});
        EXPECT_EQ(r->rc, 3);
        // rfind with position 0 looks at the start of the line alone, so 0 means "begins with".
        EXPECT_EQ(first_line(r->err).rfind("tindrel: config: " + path + c.line, 0), 0u) << r->err;
    }
    // The file beside the program or the user's as a FIFO or a folder: refused at once, never
    // opened (so never waited on).
    for (const std::string *place : {&exe_file, &user_file}) {
        // The same path is first a FIFO and then a folder. Opening a FIFO for reading without a
        // writer blocks, so a parser that opened it would hang the test here instead of failing.
        for (int fifo = 1; fifo >= 0; fifo--) {
            SCOPED_TRACE(*place + (fifo ? " FIFO" : " folder"));
            if (fifo) ASSERT_EQ(mkfifo(place->c_str(), 0644), 0);
            else fs::create_directory(*place);
            auto rs = parse({});
            EXPECT_EQ(rs->rc, 3);
            EXPECT_EQ(first_line(rs->err), "tindrel: config: " + *place + ": not a regular file") << rs->err;
            // The path must be free again before the next round, since mkfifo fails on an existing
            // name.
            fs::remove(*place);
        }
    }
    // A value cut to its buffer would reach the program changed: refused whole.
    auto r = parse({"--config", one_file("render_paths = \"" + std::string(600, 'a') + "\"\n")});
    EXPECT_EQ(r->rc, 3);
    EXPECT_NE(r->err.find("'render_paths' has a value this config cannot use"), std::string::npos);
}

// The files' `portable` switch is the portable request; the per-user file decides.
TEST_F(Config, PortableRequest)
{
    // SetUp forces 0, which gives the per-user layout by itself. With 1, the result below has to
    // come from the two portable keys, where the user's false beats the true beside the program.
    paths_set_probe_result_for_test(1);
    test_write_file(exe_file, "portable = true\n");
    test_write_file(user_file, "portable = false\n");
    auto r = parse({});
    ASSERT_EQ(r->rc, 0) << r->err;
    EXPECT_EQ(paths_portable(), 0);
    EXPECT_STREQ(config_save_target(), user_file.c_str());
}

TEST_F(Config, FileChoiceAndUnknownFlags)
{
    // The unknown flag tells whether this file was read: a parse that reads it ends with 3, one
    // that ignores it ends with 0.
    test_write_file(exe_file, "fov = 40\n[args]\n\"--bogus\" = true\n");
    {
        // A file named by --config that does not exist is an error. The parser does not fall back
        // to the file beside the program, whose --bogus would give another message.
        auto r = parse({"--config", "/nonexistent/tindrel.toml"});
        EXPECT_EQ(r->rc, 3);
        EXPECT_EQ(first_line(r->err), "tindrel: --config /nonexistent/tindrel.toml: no such file");
    }
    {
        // The parse is done by hand here and in the next block, because parse() builds a ParseRun
        // that unsets TINDREL_CONFIG and would undo this setting.
        ScopedEnv env({{"TINDREL_CONFIG", "none"}});
        config_set_game_id("kelto-1");
        HostOptions o;
        cli_options_init(&o);
        std::vector<std::string> args = {"tindrel"};
        // argv ends with a null pointer that argc does not count, hence the 1 passed below.
        char *argv[] = {args[0].data(), nullptr};
        EXPECT_EQ(cli_parse(&o, 1, argv), 0);
        EXPECT_EQ(o.fov, 0.0f) << "TINDREL_CONFIG=none reads no file";
        cli_options_release(&o);
    }
    {
        // An empty TINDREL_CONFIG is ignored: both files are read, and the flag the file
        // spliced is named as coming from it.
        ScopedEnv env({{"TINDREL_CONFIG", ""}});
        config_set_game_id("kelto-1");
        HostOptions o;
        cli_options_init(&o);
        std::string a0 = "tindrel";
        char *argv[] = {a0.data(), nullptr};
        std::string err = capture_stderr([&] { EXPECT_EQ(cli_parse(&o, 1, argv), 3); });
        // The value from the file is already in the record although the parse was refused because
        // of --bogus.
        EXPECT_EQ(o.fov, 40.0f);
        EXPECT_NE(err.find("tindrel: unknown arg: --bogus (from tindrel.toml [global.args])\n"), std::string::npos)
            << err;
        cli_options_release(&o);
    }
    {
        // The flag has the same effect as the variable: with the file in place, rc 0 and fov 0
        // show that it was not read.
        auto r = parse({"--no-config"});
        EXPECT_EQ(r->rc, 0);
        EXPECT_EQ(r->o.fov, 0.0f);
    }
}

} // namespace
