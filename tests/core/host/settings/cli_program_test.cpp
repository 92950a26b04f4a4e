// The program as users run it: option errors, --help, the configuration report and a refused
// configuration, each with its exit code.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// A copy of the program in its own folder, with tindrel.toml beside it when given.
std::string install_program(const std::string &home, const std::string &toml_source)
{
    // The program looks for a tindrel.toml next to its own executable, so a test that needs such a
    // file, or needs to be sure there is none, runs a copy from a separate folder instead of the
    // built program in place.
    const std::string bin = test_make_dir("bin");
    fs::copy_file(test_program_path(), bin + "/tindrel");
    if (!toml_source.empty()) fs::copy_file(toml_source, bin + "/tindrel.toml");
    return bin;
}

// Compares the exit code and the first line of output, because --help prints its whole text after
// the title. Asking for help ends with the same code 3 as an error, so a caller cannot tell the
// two apart by the code alone.
TEST(Program, OptionErrorsAndHelpExitWith3)
{
    const std::string home = test_make_dir("home");
    // The large values probe the conversion: 4294967296 is 2^32 and would turn into 0 if it were
    // cut to 32 bits, which is a valid delay. The variable's rows show that its refusal names
    // TINDREL_LOAD_DELAY and not the option.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string first_line;
    } cases[] = {
        {{"--no-such-option"}, {}, "tindrel: unknown arg: --no-such-option"},
        {{"--ssaa", "0"}, {}, "tindrel: --ssaa expects 1..4 (1 = off), got: 0"},
        {{"--tick-scale", "0"}, {}, "tindrel: --tick-scale expects a positive number (e.g. 0.5), got: 0"},
        {{"--load-delay", "99999999999"}, {},
         "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: 99999999999"},
        {{"--config-report"}, {"TINDREL_LOAD_DELAY=4294967296"},
         "tindrel: TINDREL_LOAD_DELAY expects a whole number of VBLs 0..2147483647, got: 4294967296"},
        {{"--config-report"}, {"TINDREL_LOAD_DELAY=abc"},
         "tindrel: TINDREL_LOAD_DELAY expects a whole number of VBLs 0..2147483647, got: abc"},
        {{"--help"}, {}, "Tindrel Keltovar"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.env.empty() ? "" : " " + c.env[0]));
        RunResult r = run_program(home, c.args, c.env);
        EXPECT_EQ(r.exit_code, 3) << r.output;
        // Output without a line break is compared whole, since find then gives npos and substr
        // takes everything.
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line);
    }
}

// A number option given text that is no number, a negative window or no level stops the start
// with its line: read as 0 it would have run without a limit, a rewind or a skip, unseen.
TEST(Program, TextThatIsNoNumberIsRefused)
{
    const std::string home = test_make_dir("home");
    const std::string cfg = test_make_dir("cfg");
    // The same refusal must come from a configuration file as from the command line: the "wide"
    // written here is reported under --fov, with the option's own wording.
    test_write_file(cfg + "/tindrel.toml", "fov = \"wide\"\n");
    const std::string fov = "tindrel: --fov expects degrees in [30,120] (0 = the game's projection), got: ";
    // The last line is compared here and not the first, because a refused level prints the list of
    // valid names before its error.
    const struct {
        std::vector<std::string> args;
        std::string line; // the last line of the output
    } cases[] = {
        {{"--max-runtime-seconds", "abc"},
         "tindrel: --max-runtime-seconds expects a number from -2147483648 to 2147483647, got: abc"},
        {{"--frame-limit", "abc"}, "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: abc"},
        {{"--rewind", "-5"}, "tindrel: --rewind expects a non-negative integer"},
        {{"--fov", "60abc"}, fov + "60abc"},
        {{"--config", cfg + "/tindrel.toml"}, fov + "wide"},
        {{"--skip-to-level", "0"}, "tindrel: --skip-to-level: unknown level '0'"},
        {{"--skip-to-level", "-1"}, "tindrel: --skip-to-level: unknown level '-1'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = run_program(home, c.args);
        EXPECT_EQ(r.exit_code, 3) << r.output;
        // Trailing line breaks are removed first, or the text after the last one would be empty.
        // When a single line is left, rfind gives npos and npos + 1 wraps to 0, so the whole text
        // is compared.
        std::string out = r.output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.line) << r.output;
    }
}

// 0 is the game's projection (what the settings save for "Original"); values outside 30..120
// still clamp with a line.
TEST(Program, FovZeroIsTheGamesProjection)
{
    const std::string home = test_make_dir("home");
    const std::string clamp = "tindrel: --fov clamped to [30,120]";
    // 20 lies below the range and is clamped with a line, yet the start still succeeds; 0 lies
    // below it too but passes without one. Only the fixed beginning of the message is searched, so
    // the value it goes on to name does not matter.
    const struct {
        const char *fov;
        bool clamped;
    } cases[] = {{"0", false}, {"20", true}, {"90", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fov);
        RunResult r = run_program(home, {"--no-config", "--fov", c.fov, "--config-report"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output.find(clamp) != std::string::npos, c.clamped) << r.output;
    }
}

TEST(Program, ConfigReport)
{
    const std::string home = test_make_dir("home");
    const std::string bin =
        install_program(home, test_source_dir() + "/tests/fixtures/core/host/config-report/tindrel.toml");
    // The typed --fov and TINDREL_MODS each beat a value from the installed file, so the report
    // has one knob won at "cli" and one at "env", with the beaten values 80 and from-saved in the
    // last column.
    RunResult r = test_run({bin + "/tindrel", "--config-report", "--fov", "90"}, home,
                           {"TINDREL_MODS=from-env", "TINDREL_LOG_FILE="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The added line break pins the end of the line, so a row with extra text behind it does not
    // match. A missing line is reported and the remaining lines are still checked.
    const auto has = [&](const std::string &line) {
        EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << r.output;
    };
    // Builds a table row with the column widths of the report: 22, 14 and 26 characters, one space
    // between columns and two in front. The header goes through it as well, so a changed width in
    // the program makes the header and the knob rows fail together.
    const auto row = [](const char *k, const char *v, const char *at, const char *sh) {
        char buf[256];
        snprintf(buf, sizeof buf, "  %-22s %-14s %-26s %s", k, v, at, sh);
        return std::string(buf);
    };
    // rfind with start position 0 can match at the beginning only, which makes this a test for how
    // the output starts.
    EXPECT_EQ(r.output.rfind("tindrel config\n", 0), 0u) << r.output;
    has("  files: " + bin + "/tindrel.toml, " + home + "/xdg/config/tindrel/tindrel.toml (absent)");
    has("  scope: game=kelto-1 serial=- sha=-");
    has("  save target: " + bin + "/tindrel.toml");
    has("  layout: portable (next to the exe)");
    has("  cards    " + bin + "/cards");
    has(row("knob", "value", "won at", "shadowed"));
    // From here the rows walk through the layers: the command line over the global table, the
    // game's table (3) over the global one (2), a value nothing else sets, one from the global env
    // table, and the environment over a saved value.
    has(row("fov", "90", "cli", "global(80)"));
    has(row("ssaa", "3", "game.kelto-1", "global(2)"));
    has(row("lod", "original", "global", "-"));
    has(row("notex", "1", "global.env", "-"));
    has(row("mods", "from-env", "env", "saved(from-saved)"));
    has("  unregistered:");
    char line[256];
    // Options that stand as raw arguments in the file are listed apart from the knobs, with a name
    // column of 30 instead of 22. --headless keeps its row although its value is suppressed.
    snprintf(line, sizeof line, "    %-30s %-14s %s", "--frame-limit", "600", "global.args");
    has(line);
    snprintf(line, sizeof line, "    %-30s %-14s %s", "--headless", "(suppressed)", "global.args");
    has(line);
}

TEST(Program, RefusedConfiguration)
{
    const std::string home = test_make_dir("home");
    const std::string dir = test_make_dir("cfg");
    test_write_file(dir + "/tindrel.toml", "render-fps = 60\n");
    RunResult bad = run_program(home, {"--config", dir + "/tindrel.toml"});
    EXPECT_EQ(bad.exit_code, 3);
    // The whole output is compared: the refusal is the one line printed, with nothing before or
    // after it. An unknown key in an ordinary table stops the start, unlike one in the [saved]
    // block of the next test.
    EXPECT_EQ(bad.output, "tindrel: config: " + dir +
                              "/tindrel.toml (global): unknown key 'render-fps' (did you mean "
                              "'render_fps'?)\n");
}

// The menus' block with a row of a later version: named and skipped, the start goes on with
// the rest of the block.
TEST(Program, SavedRowOfAnotherVersion)
{
    const std::string home = test_make_dir("home");
    const std::string dir = test_make_dir("cfg");
    // Two rows that cannot be used stand before a good one: an unknown key and a known key with a
    // bad value. ssaa comes last so that its value can show that reading went on past both.
    test_write_file(dir + "/tindrel.toml",
                    "# >>> tindrel managed settings - written by the in-game menus <<<\n"
                    "[saved]\nzqxj_wvk = 3\nfullscreen = \"maybe\"\nssaa = 2\n");
    RunResult r = run_program(home, {"--config", dir + "/tindrel.toml", "--config-report"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string where = "tindrel: config: " + dir + "/tindrel.toml [saved]: ";
    // Both lines must open the output, in the order of the rows in the file.
    EXPECT_EQ(r.output.rfind(where + "unknown key 'zqxj_wvk'; skipped\n" + where +
                                 "'fullscreen' expects true/false, got: maybe; skipped\n",
                             0),
              0u)
        << r.output;
    // The good row arrives with "saved" as its source and "-" because it shadows nothing.
    char row[256];
    snprintf(row, sizeof row, "  %-22s %-14s %-26s %s\n", "ssaa", "2", "saved", "-");
    EXPECT_NE(r.output.find(row), std::string::npos) << r.output;
}

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Builds a row of the keys report: 22, 42 and 16 characters for the first three columns, one space
// between columns and two in front. The line break at the end is part of the result, so callers
// can join rows or append the line that follows.
static std::string report_line(const char *action, const char *binding, const char *from,
                               const char *purpose)
{
    char buf[256];
    snprintf(buf, sizeof buf, "  %-22s %-42s %-16s %s\n", action, binding, from, purpose);
    return buf;
}

// --keys-report with the built-in bindings: the whole table, the two intended shared inputs and
// nothing to warn about.
TEST(Program, KeysReportOfTheBuiltInBindings)
{
    const std::string home = test_make_dir("home");
    RunResult r = run_program(home, {"--no-config", "--keys-report"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("tindrel keymap\n" + report_line("action", "binding", "from", "purpose"), 0),
              0u)
        << r.output;
    // The closing bracket in the searched text keeps "pad" from also counting the headings of
    // pad2, pad3 and pad4.
    for (const char *ns : {"host", "pad", "pad2", "pad3", "pad4"})
        EXPECT_EQ(count_of(r.output, std::string("\n  [keys.") + ns + "]\n"), 1u) << ns;
    // Counts the lines indented by exactly two spaces and leaves out the table headings, the
    // column header and the lines that begin with "shared" or "Rebind". "\n  quit" has "q" at
    // offset 3 and counts; "\n    host.freecam" has a space there and does not. Adding or removing
    // an action changes the expected 142.
    size_t actions = 0;
    for (size_t at = 0; (at = r.output.find("\n  ", at)) != std::string::npos; at++) {
        const std::string rest = r.output.substr(at + 3, 1);
        if (rest != " " && rest != "[" && r.output.compare(at + 3, 6, "action") != 0 &&
            r.output.compare(at + 3, 6, "shared") != 0 && r.output.compare(at + 3, 6, "Rebind") != 0)
            actions++;
    }
    EXPECT_EQ(actions, 142u) << r.output;
    EXPECT_EQ(count_of(r.output, " — intentional: "), 2u) << r.output;
    EXPECT_NE(r.output.find("    host.freecam + pad.l3 — intentional: Kelto 1 never reads L3"),
              std::string::npos);
    EXPECT_NE(r.output.find("    host.menu_right + host.menu_select — intentional: "),
              std::string::npos);
    EXPECT_EQ(r.output.find("unintended"), std::string::npos);
    EXPECT_EQ(r.output.find("warn"), std::string::npos) << r.output;
    // A development action is listed without a binding, while its source column still names the
    // key proposed for it.
    EXPECT_NE(r.output.find(report_line("fillpick", "-", "dev (default P)",
                                        "toggle the LP fill-tag inspector")),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(report_line("quit", "Escape", "default", "quit the game")),
              std::string::npos);
    EXPECT_NE(r.output.find("    devui, the dev config overlay, has no key until tindrel.toml binds one "
                            "(devui = \"M\"\n"),
              std::string::npos)
        << r.output;
    const std::string trailer = "\n  Rebind in tindrel.toml, e.g.\n    [keys.host]\n    fillpick = "
                                "\"P\"      # bind a dev instrument\n    rewind   = \"none\"   # "
                                "unbind\n";
    // The size is tested first because the subtraction is unsigned: for an output shorter than the
    // trailer it would wrap to a huge position, and compare would throw instead of failing the
    // check.
    EXPECT_EQ(r.output.size() >= trailer.size() &&
                  r.output.compare(r.output.size() - trailer.size(), trailer.size(), trailer) == 0,
              true)
        << r.output;
}

// [keys] tables of the layers: a global value, a game table above it, an unbinding; and the
// values the configuration refuses, with the program's exit code 3.
TEST(Program, KeysTablesInTheConfiguration)
{
    const std::string home = test_make_dir("home");
    const std::string dir = test_make_dir("keys");
    const std::string path = dir + "/tindrel.toml";
    test_write_file(path, "[keys.host]\nfillpick = \"P\"\nquit = \"none\"\n");
    RunResult global = run_program(home, {"--config", path, "--keys-report"});
    ASSERT_EQ(global.exit_code, 0) << global.output;
    EXPECT_NE(global.output.find(report_line("fillpick", "P", "global", "toggle the LP fill-tag inspector")),
              std::string::npos)
        << global.output;
    // An action unbound by the file keeps its row: the binding becomes "-" and the source says
    // which layer took the key away.
    EXPECT_NE(global.output.find(report_line("quit", "-", "unbound at global", "quit the game")),
              std::string::npos)
        << global.output;

    // The game's table replaces the global value and does not add to it: the result is "K,
    // pad:north", without P. The beaten layer follows on a line of its own, indented by 27, which
    // is two past the binding column at 2 + 22 + 1 = 25.
    test_write_file(path, "[keys.host]\nfillpick = \"P\"\n[game.kelto-1.keys.host]\nfillpick = "
                          "[\"K\", \"pad:north\"]\n");
    RunResult game = run_program(home, {"--config", path, "--keys-report"});
    ASSERT_EQ(game.exit_code, 0) << game.output;
    EXPECT_NE(game.output.find(report_line("fillpick", "K, pad:north", "game.kelto-1",
                                           "toggle the LP fill-tag inspector") +
                               std::string(27, ' ') + "(shadowed global)\n"),
              std::string::npos)
        << game.output;

    // The rows go through the ways a table can be wrong: a misspelled action, a source its domain
    // does not take, an unknown key name, a value of the wrong type, an array with a number in it
    // and an unknown domain. The message follows the file's path, which the check below puts in
    // front.
    const struct {
        const char *toml;
        const char *message;
    } refused[] = {
        {"[keys.host]\nfillpik = \"P\"\n",
         "(global): [keys.host] unknown action 'fillpik' (did you mean 'fillpick'?)"},
        {"[keys.pad2]\ncross = \"mouse:left\"\n",
         "(global): pad2.cross: mouse sources bind host and mod actions only; the pad domains reach "
         "the game as gamepad codes"},
        {"[keys.pad]\ncross = \"Kay\"\n", "(global): pad.cross: no key named 'Kay'"},
        {"[keys.pad]\ncross = { a = 1 }\n",
         "(global): [keys.pad] 'cross' must be a string or an array of strings"},
        {"[keys.pad]\ncross = [\"C\", 1]\n", "(global): [keys.pad] 'cross' array must hold strings"},
        {"[keys.pads]\ncross = \"C\"\n",
         "(global): unknown [keys.pads] — expected pad, pad2, pad3, pad4, host or mod.<id>"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.toml);
        test_write_file(path, c.toml);
        RunResult r = run_program(home, {"--config", path, "--keys-report"});
        EXPECT_EQ(r.exit_code, 3) << r.output;
        EXPECT_NE(r.output.find(path + " " + c.message), std::string::npos) << r.output;
    }
}

// A key array binds all its keys, and a key binding keeps the button's gamepad input unless
// the value names one or starts with none, as the report shows.
TEST(Program, KeysReportOfKeyArraysAndKeptGamepadInputs)
{
    const std::string home = test_make_dir("home");
    const std::string path = test_make_dir("keys") + "/tindrel.toml";
    // The built-in gamepad input of cross is pad:south. It stays behind the keys in the first two
    // rows, gives way to pad:east in the third and is dropped by "none" in the fourth. Keys keep
    // the order they are written in.
    const struct {
        const char *value, *binding;
    } cases[] = {
        {"\"K\"", "K, pad:south"},
        {"[\"C\", \"K\"]", "C, K, pad:south"},
        {"[\"K\", \"pad:east\"]", "K, pad:east"},
        {"\"none, K\"", "K"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        test_write_file(path, std::string("[keys.pad]\ncross = ") + c.value + "\n");
        RunResult r = run_program(home, {"--config", path, "--keys-report"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find(report_line("cross", c.binding, "global", "PSX pad: cross") +
                                std::string(27, ' ') + "(shadowed default)\n"),
                  std::string::npos)
            << r.output;
    }
}

} // namespace

// A movie's launch-arguments sidecar cannot choose the configuration file, also where
// "--config" stands as the value of another option: its tables could splice any option.
TEST(Program, SidecarCannotChooseTheConfigurationFile)
{
    const std::string home = test_make_dir("home");
    const std::string bin = install_program(home, "");
    const std::string movie = home + "/movie.bk2";
    // The movie's content does not matter here, and the exit code is left unchecked: the test asks
    // only which configuration file the report names.
    test_write_file(movie, "not a movie");
    test_write_file(movie + ".args", "--log-level --config --mute 1\n");
    // If the "--config" in the sidecar were read as an option, "--mute" would be its value, so a
    // file of that name is there to be found. Read properly, "--config" is the value of
    // --log-level, and "--mute 1" is an option with its value.
    test_write_file(home + "/--mute", "fov = 10\n");
    RunResult r = test_run({bin + "/tindrel", "--config-report", "--bk2", movie}, home,
                           {"TINDREL_LOG_FILE="});
    // Both spellings are searched for: the bare name as an entry in the comma-separated "files:"
    // line, and the full path.
    EXPECT_EQ(r.output.find("--mute,"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(home + "/--mute"), std::string::npos) << r.output;
}
