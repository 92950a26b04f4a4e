// The managed [saved] block: the user's text survives, values read back unchanged, numbers
// are checked, and the file is replaced through a temporary file.
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "tests/core/host/settings/cli_test_util.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The expected files below are built from this text and compared byte for byte, so it has to match
// what config_save writes. Both lines end in a newline, which lets a test append "[saved]\n"
// straight after it.
const std::string MARKER = "# >>> tindrel managed settings - written by the in-game menus <<<\n"
                           "# Anything below this line is REGENERATED on save; edit above it.\n";

// The tests make a round trip: load() parses the target into a new record, config_saved_set
// changes a store that lives outside this object, and save() writes that store back to the file
// the last load named.
class Saved : public ::testing::Test {
protected:
    std::string target;
    std::unique_ptr<ParseRun> run;
    void SetUp() override { target = test_make_dir("saved") + "/tindrel.toml"; }
    // Resolves with the target as the only file (so it is also the save target).
    int load(std::vector<std::string> extra = {})
    {
        // The old run must go before the new one is built. Its destructor puts TINDREL_CONFIG
        // back; if that happened after the new run had saved the variable, the two restores would
        // run in the wrong order and the original value would be lost.
        run.reset();
        std::vector<std::string> args = {"--config", target};
        args.insert(args.end(), extra.begin(), extra.end());
        // The id has to be set before the parse, because the ParseRun constructor resolves the
        // [game.kelto-1] tables.
        config_set_game_id("kelto-1");
        run = std::make_unique<ParseRun>(args, false);
        return run->rc;
    }
    int save(std::string *err = nullptr)
    {
        int rc = 0;
        std::string e = capture_stderr([&] { rc = config_save(); });
        if (err) *err = e;
        return rc;
    }
};

TEST_F(Saved, UserTextKeptAndValuesReadBack)
{
    // The user's text mixes a CRLF line, an LF line and a last line without a newline. It must
    // come back byte for byte, with one "\n" added so that the marker starts on a line of its own.
    const std::string user = "# my settings\r\nfov = 70 # mine\n[game.kelto-1]\nssaa = 2";
    test_write_file(target, user);
    ASSERT_EQ(load(), 0) << run->err;
    // Holds a quote, a newline, a bracket, a backslash, a tab, byte 0x01 and a non-ASCII letter.
    // The escape \x01 ends before "g", which is not a hex digit.
    const std::string tricky = "a\"b\nc]d\\e\tf\x01g \u00e9";
    // Written without escaping, this value would close its string, open an [args] table and add a
    // --mods flag there.
    const std::string inject = "x\"\n[args]\n\"--mods\" = \"evil";
    EXPECT_EQ(config_saved_set("render_paths", tricky.c_str()), 0);
    EXPECT_EQ(config_saved_set("record", inject.c_str()), 0);
    EXPECT_EQ(config_saved_set("perf_stats", "fps"), 0);
    EXPECT_EQ(config_saved_set("fullscreen", "on"), 0);
    // The empty value already gives fov its place, so after the later "95" the row still stands
    // before tick_scale. Seven calls touch six keys, hence "saved 6".
    EXPECT_EQ(config_saved_set("fov", ""), 0);
    EXPECT_EQ(config_saved_set("tick_scale", "0.1"), 0);
    EXPECT_EQ(config_saved_set("fov", "95"), 0) << "an existing key is replaced in place";
    std::string err;
    ASSERT_EQ(save(&err), 0) << err;
    EXPECT_EQ(err, "tindrel: config: saved 6 setting(s) to " + target + "\n");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
    // Strings are quoted and escaped, while numbers are written bare and "on" becomes the boolean
    // true. The user's own fov = 70 stays above the marker beside the saved fov = 95.
    EXPECT_EQ(test_read_file(target), user + "\n" + MARKER +
                                          "[saved]\n"
                                          "render_paths = \"a\\\"b\\nc]d\\\\e\\tf\\u0001g \u00e9\"\n"
                                          "record = \"x\\\"\\n[args]\\n\\\"--mods\\\" = \\\"evil\"\n"
                                          "perf_stats = \"fps\"\n"
                                          "fullscreen = true\n"
                                          "fov = 95\n"
                                          "tick_scale = 0.1\n");

    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(run->o.render_paths, tricky);
    EXPECT_EQ(run->o.record, inject);
    EXPECT_EQ(run->o.mods, nullptr) << "a value cannot add keys or tables";
    EXPECT_EQ(run->o.fullscreen, 1);
    EXPECT_EQ(run->o.fov, 95.0f);
    EXPECT_EQ(run->o.tick_scale, 0.1);
    EXPECT_STREQ(config_key_origin("render_paths"), "saved");

    // Saving again from the loaded store gives the same file.
    const std::string before = test_read_file(target);
    // Nothing was set since the load, so this shows that loaded rows keep their order and form and
    // that a second marker is not added.
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(test_read_file(target), before);
}

TEST_F(Saved, TextBelowTheMarkerIsRegenerated)
{
    // The block is what follows "[saved]\n" after music is set to 7. A marker is found even in the
    // middle of a line: "fov = 1 # " is kept, gets its newline, and the rest is regenerated. Rows
    // below an old marker survive as values, but a comment there does not.
    const struct {
        std::string file;
        std::string kept;
        std::string block;
    } cases[] = {
        {"", "", "music = 7\n"},
        {"fov = 40\n", "fov = 40\n", "music = 7\n"},
        {"# only a comment", "# only a comment\n", "music = 7\n"},
        {"# head\n" + MARKER + "[saved]\nfov = 50\n# user text lost here\n", "# head\n",
         "fov = 50\nmusic = 7\n"},
        {"fov = 1 # " + MARKER, "fov = 1 # \n", "music = 7\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        test_write_file(target, c.file);
        ASSERT_EQ(load(), 0) << run->err;
        ASSERT_EQ(config_saved_set("music", "7"), 0);
        ASSERT_EQ(save(), 0);
        EXPECT_EQ(test_read_file(target), c.kept + MARKER + "[saved]\n" + c.block);
    }
}

TEST_F(Saved, ClearLeavesOnlyTheMarker)
{
    test_write_file(target, "fov = 70\n" + MARKER + "[saved]\nssaa = 2\n");
    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(run->o.ssaa, 2);
    // Clearing writes the file by itself, with no config_save call. The [saved] header goes with
    // its rows; the marker and the user's fov = 70 remain.
    std::string err = capture_stderr([] { EXPECT_EQ(config_saved_clear(), 0); });
    EXPECT_EQ(err, "tindrel: config: saved 0 setting(s) to " + target + "\n");
    EXPECT_EQ(test_read_file(target), "fov = 70\n" + MARKER);
}

TEST_F(Saved, NumbersAreCheckedBeforeTheyAreWritten)
{
    test_write_file(target, MARKER + "[saved]\nrewind = \"5x\"\n");
    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(first_line(run->err),
              "tindrel: config: " + target + " [saved]: 'rewind' expects a number, got: 5x; skipped");
    // rc is the result of one config_saved_set. "1e400" is beyond the range of a double, "2\n[x]"
    // would start a new table, and "\xff\xfe" is not valid UTF-8. An empty text for a number is
    // accepted and stored as 0.
    const struct {
        const char *key;
        const char *value;
        int rc;
    } cases[] = {
        {"ssaa", "2\n[x]", -1}, {"ssaa", "two", -1},   {"ssaa", "3", 0},        {"music", "", 0},
        {"fov", "nan", -1},     {"fov", "1e400", -1},  {"fov", "90.5", 0},      {"no_such_key", "1", -1},
        {nullptr, "1", -1},     {"fov", nullptr, -1},  {"record", "\xff\xfe", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(null)");
        EXPECT_EQ(config_saved_set(c.key, c.value), c.rc);
    }
    // Refused calls leave the store as it was: fov keeps 90.5 although a null value came after it.
    // The rows stand in the order in which their keys first got a value.
    ASSERT_EQ(save(), 0);
    // A hand-edited text for an int stays text: quoted, never bare.
    EXPECT_EQ(test_read_file(target), MARKER + "[saved]\nrewind = \"5x\"\nssaa = 3\nmusic = 0\nfov = 90.5\n");
    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(run->o.rewind, 0);
}

// Rows another version wrote (a key this build lacks, a value of another type) are named and
// skipped; the rest of the table applies, and each row is written back as it stood until the
// menus set its key.
TEST_F(Saved, RowsThisBuildCannotUseAreSkippedAndKept)
{
    // The odd spacing in "[ 1, 2 ]" and the quoted key with its escaped backslash are there
    // because the file is later compared as text, so a row rewritten from its parsed value would
    // show.
    const struct {
        const char *row;
        const char *why; // the refusal after "<file> [saved]: "
    } cases[] = {
        {"zqxj_wvk = 3", "unknown key 'zqxj_wvk'"},
        {"\"odd key\" = \"a\\\\b\"", "unknown key 'odd key' (did you mean 'osd'?)"},
        {"fullscreen = \"maybe\"", "'fullscreen' expects true/false, got: maybe"},
        {"perf_stats = \"loud\"", "'perf_stats' expects off|fps|detailed, got: loud"},
        {"ssaa = true", "'ssaa' expects a number, got: true"},
        {"render_fps = \"fast\"", "'render_fps' expects a number, got: fast"},
        {"fov = \"wide\"", "'fov' expects a number, got: wide"},
        {"lod = [ 1, 2 ]", "'lod' must be a scalar (arrays are not config values)"},
        {"window = 1979-05-27", "'window' has a value this config cannot use"},
    };
    std::string rows;
    for (const auto &c : cases) rows += std::string(c.row) + "\n";
    test_write_file(target, MARKER + "[saved]\n" + rows + "music = 4\n");
    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(run->o.music, 4);
    // The row "ssaa = true" was skipped, so the record still holds 1.
    EXPECT_EQ(run->o.ssaa, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        const std::string line = "tindrel: config: " + target + " [saved]: " + c.why + "; skipped\n";
        EXPECT_NE(run->err.find(line), std::string::npos) << run->err;
    }

    ASSERT_EQ(config_saved_set("sfx", "6"), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(test_read_file(target), MARKER + "[saved]\n" + rows + "music = 4\nsfx = 6\n");

    // The next start reads the same rows; a key the menus set is theirs again.
    ASSERT_EQ(load(), 0) << run->err;
    EXPECT_EQ(run->o.sfx, 6);
    ASSERT_EQ(config_saved_set("fullscreen", "1"), 0);
    ASSERT_EQ(save(), 0);
    const std::string file = test_read_file(target);
    // The newlines on both sides make this match a whole line. With the check for "maybe" it shows
    // that the old row was replaced, not followed by a second one.
    EXPECT_NE(file.find("\nfullscreen = true\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("maybe"), std::string::npos) << file;
    EXPECT_NE(file.find("\nzqxj_wvk = 3\n"), std::string::npos) << file;
}

// Outside the menus' table the same rows still refuse the start.
TEST_F(Saved, TheUsersOwnTablesStillRefuse)
{
    // Here the rows stand above the marker, first at the top level and then in a [game] table.
    // Such rows end the parse with 3 instead of being skipped.
    for (const char *text : {"zqxj_wvk = 3\n", "[game.kelto-1]\nfullscreen = \"maybe\"\n"}) {
        SCOPED_TRACE(text);
        test_write_file(target, text + MARKER);
        EXPECT_EQ(load(), 3);
        EXPECT_EQ(run->err.find("skipped"), std::string::npos) << run->err;
    }
}

TEST_F(Saved, FailedWritesLeaveTheTargetAlone)
{
    // The user's part is longer than the writes the test lets through (its log lines are not).
    const std::string mine = "fov = 70\n#" + std::string(2000, '-') + "\n";
    // The text is 2011 bytes long, well over the limit of 1024 set below, so the write must break
    // off part way.
    test_write_file(target, mine);
    ASSERT_EQ(load(), 0) << run->err;
    ASSERT_EQ(config_saved_set("music", "3"), 0);
    // The disk fills up while the new text is written.
    std::string err;
    test_with_file_size_limit(1024, [&] { EXPECT_EQ(save(&err), -1); });
    EXPECT_EQ(first_line(err).rfind("tindrel: config: cannot write " + target + ": ", 0), 0u) << err;
    EXPECT_EQ(test_read_file(target), mine);
    // The whole folder is searched, so a temporary file under another name containing ".tmp" would
    // be found too.
    for (const auto &e : fs::directory_iterator(fs::path(target).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // A failed clear keeps the store.
    test_with_file_size_limit(1024, [&] { capture_stderr([] { EXPECT_EQ(config_saved_clear(), -1); }); });
    // This save works because the limit is gone, and music = 3 can come only from the store, since
    // the failed save left the file without it.
    ASSERT_EQ(save(), 0);
    EXPECT_NE(test_read_file(target).find("music = 3\n"), std::string::npos);

    // As in load(), the old run is destroyed first so that the environment is restored in order.
    // With --no-config there is no file to save to, and save reports that with -1.
    run.reset();
    run = std::make_unique<ParseRun>(std::vector<std::string>{"--no-config"}, false);
    EXPECT_EQ(save(&err), -1);
    EXPECT_EQ(err, "tindrel: config: nowhere to save (no writable config path)\n");
}

} // namespace
