// tests/core/mods/mods_discovery_test.cpp: which mods take part in a run and in which order:
// the list sources, the manifest's refusals and rows, the game check, the dependency order and
// the boot's registry.
#include "core/mods/mods.h"
#include "tests/core/mods/mods_test_util.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// select(), boot() and the key map test put this id in their requests, and the game check cases
// expect it back in the log as "this is kelto-1", so the two must change together.
const char GAME[] = "kelto-1";

// The enabled flag is folded into the row text, so comparing one vector checks which mods were
// chosen, their order and their state at once.
struct Selected {
    std::vector<std::string> rows; // "id" enabled, "id-" disabled
    std::string log;
};

// Runs the selection step alone, with nothing loaded. When with_request is false the selector gets
// a null request, so mods and headless have no effect and only the directory argument says where
// to look.
Selected select(const std::string &dir, const char *mods, int headless, bool with_request = true)
{
    ModsRequest req = {};
    req.mods_dir = dir.c_str();
    req.mods = mods;
    req.headless = headless;
    req.game_id = GAME;
    Selected s;
    // The capture wraps the whole life of the row vector, so warnings from any step land in the
    // log. Each id is copied into a std::string before mod_vec_free, because r points into the
    // vector's own storage.
    s.log = test_capture_stderr([&] {
        ModVec rows;
        mod_vec_init(&rows, sizeof(ModSelectionRow), 4, nullptr, 0);
        mods_select_enabled(with_request ? &req : nullptr, dir.c_str(), &rows, nullptr);
        for (size_t i = 0; i < mod_vec_count(&rows); i++) {
            const ModSelectionRow *r = (const ModSelectionRow *)mod_vec_get(&rows, i);
            s.rows.push_back(std::string(r->id) + (r->enabled ? "" : "-"));
        }
        mod_vec_free(&rows);
    });
    return s;
}

// Needed because a bare braced list with commas would be split into several arguments by the
// EXPECT macros, and cannot stand as a branch of ?: either. v({}) gives an empty vector.
std::vector<std::string> v(std::initializer_list<const char *> l) { return {l.begin(), l.end()}; }

// Three mods installed in reverse directory-name order.
std::string three_mods(void)
{
    const std::string dir = test_make_dir("mods");
    // A selector that merely kept creation order would return c, b, a and fail the cases that
    // expect a, b, c.
    for (const char *id : {"c", "b", "a"}) make_mod(dir, id);
    return dir;
}

// A --mods list wins over enabled.txt: with "c" in the file and "a,,b," on the command line, only
// a and b come out, and c gets no row even as disabled. Without --mods the file decides. The mods
// it leaves out follow as disabled rows in id order, or are dropped when headless.
TEST(ModsSelect, ListSources)
{
    const struct {
        const char *what;
        // Null and "" are different cases: with no file all three mods are enabled, while an empty
        // file enables none of them.
        const char *enabled_txt; // null: no file
        // Null and "" differ here too: null leaves the choice to enabled.txt, while an empty or
        // blank list selects nothing and says so in the log.
        const char *mods;        // --mods, null when not given
        int headless;
        std::vector<std::string> rows;
        // Matched as a substring. Some entries stop at "(mods dir: " because the directory is made
        // later, inside the loop, and its path cannot be written in the table.
        const char *line; // expected in the log ("" none)
    } cases[] = {
        {"no enabled.txt: all, enabled, in id order", nullptr, nullptr, 0, v({"a", "b", "c"}), ""},
        {"no enabled.txt, headless", nullptr, nullptr, 1, v({"a", "b", "c"}), ""},
        {"empty enabled.txt: all load disabled", "", nullptr, 0, v({"a-", "b-", "c-"}), ""},
        {"empty enabled.txt, headless: none", "", nullptr, 1, v({}), ""},
        {"listed first, the rest disabled in id order", "c\n", nullptr, 0, v({"c", "a-", "b-"}), ""},
        {"listed, headless: only the listed", "c\n", nullptr, 1, v({"c"}), ""},
        {"comments, blanks, CR LF and spaces", "# x\r\n\r\n  b\t\r\n#a\n", nullptr, 1, v({"b"}), ""},
        {"listed twice", "b\nb\n", nullptr, 1, v({"b"}), "enabled.txt lists \"b\" twice — later entry skipped"},
        {"--mods a,,b, selects a then b", "c\n", "a,,b,", 0, v({"a", "b"}), ""},
        {"--mods with spaces", nullptr, " b , a ", 0, v({"b", "a"}), ""},
        {"--mods empty", nullptr, "", 0, v({}), "--mods lists no mods — none enabled (mods dir: "},
        {"--mods blank", nullptr, " ,\t, ", 0, v({}), "--mods lists no mods — none enabled (mods dir: "},
        {"--mods twice", nullptr, "a,a", 0, v({"a"}), "--mods lists \"a\" twice — later entry skipped"},
        {"an id ../x names no folder", "../x\nb\n", nullptr, 1, v({"b"}),
         "enabled.txt names \"../x\" but there is no mods/../x/ folder (or <id>.zip) here — skipped (mods dir: "},
        {"an unknown id", "zz\n", nullptr, 1, v({}),
         "enabled.txt names \"zz\" but there is no mods/zz/ folder (or <id>.zip) here — skipped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The install is set up anew for each case, since a null enabled_txt stands for a
        // directory in which the file does not exist.
        const std::string dir = three_mods();
        if (c.enabled_txt) test_write_file(dir + "/enabled.txt", c.enabled_txt);
        const Selected s = select(dir, c.mods, c.headless);
        EXPECT_EQ(s.rows, c.rows) << s.log;
        // A case with no expected line demands a completely empty log, so a stray warning fails it
        // even when the rows are right.
        if (*c.line) EXPECT_TRUE(has(s.log, c.line)) << s.log;
        else EXPECT_EQ(s.log, "");
    }
}

// The file names a mod that is absent, which earns a "there is no mods/zz/ folder" line when other
// mods are installed. With no mods at all the selector stays silent instead.
TEST(ModsSelect, NothingInstalledSaysNothing)
{
    const std::string dir = test_make_dir("mods");
    test_write_file(dir + "/enabled.txt", "a\n");
    const Selected s = select(dir, nullptr, 0);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_EQ(s.log, "");
}

// With a request and headless 0, a file listing only b would also give a and c as disabled rows.
// With a null request they are left out, as in a headless run.
TEST(ModsSelect, WithoutOptionsUnlistedModsStayOut)
{
    const std::string dir = three_mods();
    test_write_file(dir + "/enabled.txt", "b\n");
    EXPECT_EQ(select(dir, nullptr, 0, false).rows, v({"b"}));
}

// An id may have 63 characters. One of 64 is skipped, not shortened, and the entries after it
// still count: "b" is selected in each case that lists it. The log quotes just the first 32
// characters of an overlong id or line.
TEST(ModsSelect, IdLengths)
{
    // No folder is ever made for id64, yet the expected line speaks of its length and not of a
    // missing folder, so the length has to be checked before the lookup.
    const std::string id63(63, 'm'), id64(64, 'n');
    const std::string dir = test_make_dir("mods");
    make_mod(dir, id63);
    make_mod(dir, "b");
    const struct {
        const char *what;
        // True writes the list to enabled.txt and passes a null mods; false hands the same text
        // over as --mods.
        bool from_file;
        std::string list;
        std::vector<std::string> rows;
        std::string line;
    } cases[] = {
        {"63 in enabled.txt", true, id63 + "\n", {id63}, ""},
        {"64 in enabled.txt", true, id64 + "\nb\n", {"b"},
         "enabled.txt: id \"" + id64.substr(0, 32) + "...\" exceeds 63 characters — skipped"},
        {"63 in --mods", false, id63, {id63}, ""},
        {"64 in --mods", false, id64 + ",b", {"b"},
         "--mods: id \"" + id64.substr(0, 32) + "...\" exceeds 63 characters — skipped"},
        {"a 512-character line is skipped whole", true, std::string(512, 'x') + "\nb\n", {"b"},
         "enabled.txt: line starting \"" + std::string(32, 'x') + "\" is longer than 511 characters — skipped"},
        {"a long comment is skipped silently", true, "#" + std::string(600, 'x') + "\nb\n", {"b"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is shared by all cases, so the enabled.txt with the 64-character id is
        // still there when "63 in --mods" runs. That case expects an empty log, which shows that
        // --mods also keeps the file's own warnings away.
        if (c.from_file) test_write_file(dir + "/enabled.txt", c.list);
        const Selected s = select(dir, c.from_file ? nullptr : c.list.c_str(), 1);
        EXPECT_EQ(s.rows, c.rows) << s.log;
        if (!c.line.empty()) EXPECT_TRUE(has(s.log, c.line)) << s.log;
        else EXPECT_EQ(s.log, "");
    }
}

TEST(ModsSelect, FolderWithoutManifest)
{
    const std::string dir = three_mods();
    // This folder exists but holds no manifest, so it gets a line of its own, distinct from the
    // one for a folder that is not there.
    test_write_file(dir + "/empty/readme.txt", "x");
    // The manifest is complete, so only the leading dot of the folder name can keep this mod out.
    // The log treats it as if no such folder existed.
    test_write_file(dir + "/.hidden/mod.toml", "[mod]\nid = \"hidden\"\nversion = \"1\"\n");
    const Selected s = select(dir, "empty,.hidden,a", 0);
    EXPECT_EQ(s.rows, v({"a"}));
    EXPECT_TRUE(has(s.log, "--mods names \"empty\" but mods/empty/ has no mod.toml — skipped")) << s.log;
    EXPECT_TRUE(has(s.log, "--mods names \".hidden\" but there is no mods/.hidden/ folder")) << s.log;
}

// ---- the game check ----

TEST(ModsGame, Targets)
{
    // A game key that is absent or of another type puts no limit on the mod. A string must equal
    // the running game's id and an array must contain it, so an empty array matches no game and
    // the mod is left out.
    const struct {
        const char *what;
        const char *game; // the [mod] game line ("" none)
        bool runs;
        const char *line;
    } cases[] = {
        {"absent", "", true, ""},
        {"not a string or array", "game = 3", true, ""},
        {"this game", "game = \"kelto-1\"", true, ""},
        {"another game", "game = \"other\"", false, "s targets game \"other\" — skipped (this is kelto-1)"},
        {"array with this game", "game = [\"other\", \"kelto-1\"]", true, ""},
        {"array without it", "game = [\"x\", \"y\"]", false, "s targets game \"x, y\" — skipped (this is kelto-1)"},
        {"empty array", "game = []", false, "s targets no game — skipped (this is kelto-1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("mods");
        // The fourth argument carries keys of the [mod] table, such as game here and deps further
        // down, while whole tables like [[binding]] go in the third. In TOML a key belongs to the
        // last table header above it, so the two cannot be swapped.
        make_mod(dir, "s", "", std::string(c.game) + "\n");
        const Selected s = select(dir, nullptr, 1);
        // A mod made for another game gets no row at all, not a disabled one.
        EXPECT_EQ(s.rows, c.runs ? v({"s"}) : v({})) << s.log;
        if (*c.line) EXPECT_TRUE(has(s.log, c.line)) << s.log;
        else EXPECT_EQ(s.log, "");
    }
}

// ---- the manifest ----

struct ParseResult {
    // 0 when the manifest is accepted, -1 when the mod is refused. A bad row or optional key
    // leaves it at 0 and only adds to the log.
    int rc;
    // Holds vectors for deps, levels, materials, bindings and config rows, so the caller has to
    // pass it to mod_record_clear when done, as the tests do after a refused parse too.
    ModRecord rec;
    std::string log;
};

// The manifest text parsed from "<temp>/<folder>/mod.toml".
ParseResult parse(const std::string &text, const std::string &folder = "m")
{
    // The folder name is part of the input, because the parser compares it with the manifest's id.
    // The default "m" fits the manifests below that say id = "m".
    const std::string dir = test_make_dir("manifest") + "/" + folder;
    test_write_file(dir + "/mod.toml", text);
    ParseResult r = {};
    r.log = test_capture_stderr([&] { r.rc = mod_parse_manifest(dir.c_str(), &r.rec); });
    return r;
}

// The id has to equal the whole folder name: "m" inside folder "mm" is refused although one begins
// with the other. The api limit is inclusive, so 12 passes and 13 does not, and a manifest without
// the key passes.
TEST(ModsManifest, Refusals)
{
    // substr(1) turns this into an id of 63 characters, the longest allowed. The 64-character case
    // is parsed in a folder with the 63-character name on purpose: an id cut to 63 would match
    // that folder and be accepted, so only a real length check gives the expected -1.
    const std::string id64(64, 'i');
    const struct {
        const char *what;
        std::string text;
        int rc;
        std::string line;
        // Cases that leave this member out of their initializer are parsed from folder "m".
        std::string folder = "m";
    } cases[] = {
        {"api absent", "[mod]\nid = \"m\"\nversion = \"1\"\n", 0, ""},
        {"api 12", "[mod]\nid = \"m\"\nversion = \"1\"\napi = 12\n", 0, ""},
        {"api 13", "[mod]\nid = \"m\"\nversion = \"1\"\napi = 13\n", -1,
         "mod.toml: mod \"m\" needs api 13, engine has 12 — disabled"},
        {"no [mod]", "x = 1\n", -1, "mod.toml: missing [mod] table"},
        {"no version", "[mod]\nid = \"m\"\n", -1, "mod.toml: [mod] requires id and version"},
        {"id not a string", "[mod]\nid = 3\nversion = \"1\"\n", -1, "mod.toml: [mod] requires id and version"},
        {"parse error", "[mod\n", -1, "mod.toml: TOML parse error: "},
        {"an id that climbs", "[mod]\nid = \"../x\"\nversion = \"1\"\n", -1,
         "mod.toml: [mod] id \"../x\" may hold only letters, digits and _.- — disabled"},
        {"an id with a slash", "[mod]\nid = \"a/b\"\nversion = \"1\"\n", -1,
         "[mod] id \"a/b\" may hold only letters, digits and _.- — disabled"},
        {"an id beginning with a dot", "[mod]\nid = \".m\"\nversion = \"1\"\n", -1,
         "[mod] id \".m\" may hold only"},
        {"a plain id with _.-", "[mod]\nid = \"a_b.c-9\"\nversion = \"1\"\n", 0, "", "a_b.c-9"},
        {"an id other than the folder's", "[mod]\nid = \"other\"\nversion = \"1\"\n", -1,
         "mod.toml: [mod] id \"other\" is not the name of its folder (or zip) \"m\" — disabled"},
        {"an id the folder's name begins with", "[mod]\nid = \"m\"\nversion = \"1\"\n", -1,
         "[mod] id \"m\" is not the name of its folder (or zip) \"mm\"", "mm"},
        {"a 63-character id", "[mod]\nid = \"" + id64.substr(1) + "\"\nversion = \"1\"\n", 0, "",
         id64.substr(1)},
        {"a 64-character id is not cut", "[mod]\nid = \"" + id64 + "\"\nversion = \"1\"\n", -1,
         "mod.toml: [mod] id \"" + id64.substr(0, 32) + "...\" exceeds 63 characters — disabled",
         id64.substr(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParseResult r = parse(c.text, c.folder);
        EXPECT_EQ(r.rc, c.rc) << r.log;
        if (!c.line.empty()) EXPECT_TRUE(has(r.log, c.line)) << r.log;
        else EXPECT_EQ(r.log, "");
        mod_record_clear(&r.rec);
    }
}

// The manifest goes over several limits at once and is still accepted: apart from the id, a value
// that is too long or unknown is cut or ignored and does not refuse the mod.
TEST(ModsManifest, RecordFields)
{
    ParseResult r = parse("[mod]\nid = \"" + std::string(63, 'i') + "\"\nversion = \"" +
                          std::string(40, '1') + "\"\nsim_neutral = true\nstate = \"rebuildable\"\n"
                          "runahead = \"sideways\"\ndeps = [\"x\", 3, \"y\"]\n",
                          std::string(63, 'i'));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(std::string(r.rec.id), std::string(63, 'i'));
    // The 40 characters given are cut to 31, unlike an overlong id, which is refused.
    EXPECT_EQ(std::string(r.rec.version), std::string(31, '1'));
    // The manifest has no name key, so the name falls back to the id.
    EXPECT_EQ(std::string(r.rec.name), std::string(63, 'i'));
    // The prefix adds four characters to the longest id, 67 in all, so the tag needs a larger
    // buffer than the id itself.
    EXPECT_EQ(std::string(r.rec.log_tag), "mod:" + std::string(63, 'i'));
    // Comes from sim_neutral = true with its sense turned round: neutral means not mutative.
    EXPECT_EQ(r.rec.sim_mutative, 0);
    EXPECT_EQ(r.rec.state_posture, 'r');
    // "sideways" is not a known value, so the field stays 0 and the log names the values that are
    // accepted.
    EXPECT_EQ(r.rec.runahead_posture, 0);
    // The 3 in the middle of deps is no string and is dropped. The list closes up, which puts "y"
    // at index 1 and not 2.
    ASSERT_EQ(mod_vec_count(&r.rec.deps), 2u);
    EXPECT_STREQ(((ModId *)mod_vec_get(&r.rec.deps, 1))->id, "y");
    EXPECT_TRUE(has(r.log, "sim_neutral is obsolete — write sim_mutative = false instead (the sense is inverted)"));
    EXPECT_TRUE(has(r.log, "unknown runahead = \"sideways\" (want \"pure\" or \"host-fx\") — ignored"));
    mod_record_clear(&r.rec);

    // With both keys true, sim_neutral alone would give 0, so the expected 1 can only come from
    // sim_mutative. It is written first here, so the later key does not win by its position.
    ParseResult both = parse("[mod]\nid = \"m\"\nversion = \"1\"\nname = \"Nice\"\nsim_mutative = true\n"
                             "sim_neutral = true\n");
    EXPECT_EQ(both.rec.sim_mutative, 1) << "sim_mutative wins over the obsolete key";
    EXPECT_STREQ(both.rec.name, "Nice");
    mod_record_clear(&both.rec);
}

// A count that is out of range or not an integer is stored as -1 with one line in the log, and the
// level row itself is kept. Dragons and eggs go up to 255, gems up to 32767.
TEST(ModsManifest, LevelCounts)
{
    const struct {
        const char *key, *value;
        // A manifest value of -1 ends up as the same number that marks an ignored count, so only
        // the log line shows that it was refused.
        int32_t stored;
        const char *line;
    } cases[] = {
        {"dragons", "255", 255, ""},
        {"dragons", "0", 0, ""},
        {"dragons", "256", -1, "[[level]] \"L\": dragons = 256 is outside 0..255 — ignored"},
        {"dragons", "-1", -1, "[[level]] \"L\": dragons = -1 is outside 0..255 — ignored"},
        {"dragons", "\"5\"", -1, "[[level]] \"L\": dragons is not an integer (want 0..255) — ignored"},
        {"eggs", "\"x\"", -1, "[[level]] \"L\": eggs is not an integer (want 0..255) — ignored"},
        {"eggs", "2.0", -1, "[[level]] \"L\": eggs is not an integer (want 0..255) — ignored"},
        {"gems", "true", -1, "[[level]] \"L\": gems is not an integer (want 0..32767) — ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        std::string keys = "dragons = 7\ngems = 32767\neggs = 3\n";
        const size_t at = keys.find(c.key);
        // Swaps one "key = number" for the case's own and leaves the newline in place. For eggs
        // with value 2.0, "eggs = 3" becomes "eggs = 2.0" while dragons and gems keep 7 and 32767,
        // so the checks below also show that one bad count does not disturb its neighbours.
        keys.replace(at, keys.find('\n', at) - at, std::string(c.key) + " = " + c.value);
        ParseResult r = parse(std::string("[mod]\nid = \"m\"\nversion = \"1\"\n[[level]]\nname = \"L\"\n"
                                          "files = \"l\"\ndonor = \"d\"\n") + keys);
        ASSERT_EQ(mod_vec_count(&r.rec.levels), 1u) << r.log;
        const ManifestLevelRow *row = (const ManifestLevelRow *)mod_vec_get(&r.rec.levels, 0);
        const std::string key = c.key;
        EXPECT_EQ(row->dragons, key == "dragons" ? c.stored : 7);
        EXPECT_EQ(row->gems, key == "gems" ? c.stored : 32767);
        EXPECT_EQ(row->eggs, key == "eggs" ? c.stored : 3);
        if (*c.line) EXPECT_EQ(occurrences(r.log, c.line), 1) << r.log;
        else EXPECT_EQ(r.log, "");
        mod_record_clear(&r.rec);
    }
    // There is no donor here. A missing required key drops the whole row, where a bad count only
    // loses that count.
    ParseResult missing = parse("[mod]\nid = \"m\"\nversion = \"1\"\n[[level]]\nname = \"L\"\nfiles = \"l\"\n");
    EXPECT_EQ(mod_vec_count(&missing.rec.levels), 0u);
    EXPECT_TRUE(has(missing.log, "[[level]] needs name, files and donor — skipped"));
    mod_record_clear(&missing.rec);
}

// An optional key of another type is dropped with a line, as is a second row of one name (the
// first row stays).
TEST(ModsManifest, LevelKeysOfAnotherTypeAndRowsOfOneName)
{
    const std::string head = "[mod]\nid = \"m\"\nversion = \"1\"\n";
    // The smallest row that is accepted. Keys appended after it belong to this same [[level]]
    // table until the next header starts.
    const std::string row = "[[level]]\nname = \"L\"\nfiles = \"l\"\ndonor = \"d\"\n";
    // In the case with two rows the second one carries a title, and the expected title is still
    // empty: the later row is skipped whole and not merged into the first. An integer 1 does not
    // pass for true either.
    const struct {
        const char *what;
        std::string text;
        // Null means that the log has to be empty.
        const char *line;
        uint32_t replace;
        const char *music, *title;
    } cases[] = {
        {"replace = \"yes\"", row + "replace = \"yes\"\n", "[[level]] \"L\": replace is not true or false — ignored", 0, "", ""},
        {"replace = 1", row + "replace = 1\n", "[[level]] \"L\": replace is not true or false — ignored", 0, "", ""},
        {"music = 5", row + "music = 5\n", "[[level]] \"L\": music is not a file name in quotes — ignored", 0, "", ""},
        {"title = 5", row + "title = 5\n", "[[level]] \"L\": title is not a text in quotes — ignored", 0, "", ""},
        {"two rows of one name", row + "replace = true\nmusic = \"a.wav\"\n" + row + "title = \"Second\"\n",
         "[[level]] \"L\" is declared again — this row skipped", 1, "a.wav", ""},
        {"keys of their types", row + "replace = true\nmusic = \"a.wav\"\ntitle = \"Lake\"\n", nullptr, 1, "a.wav", "Lake"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParseResult r = parse(head + c.text);
        ASSERT_EQ(mod_vec_count(&r.rec.levels), 1u) << r.log;
        const ManifestLevelRow *l = (const ManifestLevelRow *)mod_vec_get(&r.rec.levels, 0);
        EXPECT_EQ(l->replace, c.replace);
        EXPECT_STREQ(l->music, c.music);
        EXPECT_STREQ(l->title, c.title);
        if (c.line) {
            EXPECT_EQ(occurrences(r.log, c.line), 1) << r.log;
        } else {
            EXPECT_EQ(r.log, "");
        }
        mod_record_clear(&r.rec);
    }
}

// A faulty row is dropped with its reason while the manifest as a whole is still accepted, so rc
// stays 0 in each case. For dropped rows the channel and flags columns are not looked at.
TEST(ModsManifest, MaterialRows)
{
    const struct {
        const char *what;
        const char *row;
        bool kept;
        // Channel names are stored as zero-based indexes, so the tenth is 9. Both "any" and a
        // missing channel give -1, while an unknown name drops the row and does not widen it to
        // all channels.
        int32_t channel;
        // The textured key has three states: true sets one flag, false sets another, and leaving
        // it out sets neither. The same holds for tier with hp, lp and no key.
        uint32_t flags;
        const char *line;
    } cases[] = {
        {"portal, the tenth channel", "frag = \"f.frag\"\nchannel = \"portal\"", true, 9, 0, ""},
        {"any", "vert = \"v.vert\"\nchannel = \"any\"", true, -1, 0, ""},
        {"no channel", "frag = \"f\"", true, -1, 0, ""},
        {"hud is no channel", "frag = \"f\"\nchannel = \"hud\"", false, 0, 0,
         "[[material]] unknown channel \"hud\" — skipped"},
        {"no shader", "channel = \"moby\"", false, 0, 0, "[[material]] needs frag (or vert) — skipped"},
        {"tier hp, textured, env_anim", "frag = \"f\"\ntier = \"hp\"\ntextured = true\nenv_anim = true", true, -1,
         MATERIAL_FLAG_TIER_HP | MATERIAL_FLAG_TEXTURED | MATERIAL_FLAG_ENV_ANIM, ""},
        {"tier lp, untextured", "frag = \"f\"\ntier = \"lp\"\ntextured = false", true, -1,
         MATERIAL_FLAG_TIER_LP | MATERIAL_FLAG_UNTEXTURED, ""},
        {"tier mp", "frag = \"f\"\ntier = \"mp\"", false, 0, 0,
         "[[material]] tier must be \"hp\" or \"lp\" (got \"mp\") — skipped"},
        {"65 params", "frag = \"f\"\nparams = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
         false, 0, 0, "[[material]] params has 65 floats, max 64 — skipped"},
        {"a param that is no number", "frag = \"f\"\nparams = [1.5, \"x\"]", false, 0, 0,
         "[[material]] params[1] is not a number — skipped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParseResult r = parse(std::string("[mod]\nid = \"m\"\nversion = \"1\"\n[[material]]\n") + c.row + "\n");
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(mod_vec_count(&r.rec.materials), c.kept ? 1u : 0u) << r.log;
        if (c.kept) {
            const ManifestMaterialRow *m = (const ManifestMaterialRow *)mod_vec_get(&r.rec.materials, 0);
            EXPECT_EQ(m->channel, c.channel);
            EXPECT_EQ(m->flags, c.flags);
            // None of the rows in the table sets ident or enabled, so these are the values a row
            // starts with: -1 and switched on.
            EXPECT_EQ(m->ident, -1);
            EXPECT_EQ(m->enabled, 1u);
            EXPECT_TRUE(has(r.log, "mod.toml: 1 declarative material row(s)")) << r.log;
        } else {
            EXPECT_TRUE(has(r.log, c.line)) << r.log;
        }
        mod_record_clear(&r.rec);
    }
    // An integer is accepted among the params and becomes 1.0f. A row with enabled = false is
    // still kept in the list with its flag at 0, unlike a faulty row, which is absent.
    ParseResult p = parse("[mod]\nid = \"m\"\nversion = \"1\"\n[[material]]\nfrag = \"f\"\nparams = [1, 2.5]\n"
                          "enabled = false\nclass = 7\n");
    const ManifestMaterialRow *m = (const ManifestMaterialRow *)mod_vec_get(&p.rec.materials, 0);
    // Has to be an ASSERT, since the lines below read through the pointer.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->param_count, 2u);
    EXPECT_FLOAT_EQ(m->params[0], 1.0f);
    EXPECT_FLOAT_EQ(m->params[1], 2.5f);
    EXPECT_EQ(m->enabled, 0u);
    EXPECT_EQ(m->klass, 7);
    mod_record_clear(&p.rec);
}

// One manifest mixes good and bad rows: each bad one is dropped with its own line, and the good
// ones around it keep their order. The unnamed config row and the one of type "colour" do not
// count in "2 config schema row(s)".
TEST(ModsManifest, BindingAndConfigRows)
{
    ParseResult r = parse("[mod]\nid = \"m\"\nversion = \"1\"\n"
                          "[[binding]]\nname = \"boost\"\nkey = \"key:F5\"\npurpose = \"go fast\"\n"
                          "[[binding]]\nname = \"nokey\"\n"
                          "[[config]]\nkey = \"speed\"\ntype = \"float\"\ndefault = 2\nmin = 0\nmax = 10\n"
                          "[[config]]\nkey = \"mode\"\ntype = \"string\"\ndefault = \"a\"\nitems = [\"a\", 1, \"b\"]\n"
                          "[[config]]\nkey = \"bad\"\ntype = \"colour\"\n"
                          "[[config]]\ntype = \"int\"\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    ASSERT_EQ(mod_vec_count(&r.rec.bindings), 1u);
    const ModBindingRow *b = (const ModBindingRow *)mod_vec_get(&r.rec.bindings, 0);
    EXPECT_STREQ(b->key, "key:F5");
    EXPECT_STREQ(b->purpose, "go fast");
    EXPECT_TRUE(has(r.log, "mod.toml: [[binding]] needs name and key"));
    ASSERT_EQ(mod_vec_count(&r.rec.config_rows), 2u);
    const ModConfigRow *speed = (const ModConfigRow *)mod_vec_get(&r.rec.config_rows, 0);
    // The type word is stored as a single character, 'd' for "float".
    EXPECT_EQ(speed->type, 'd');
    EXPECT_DOUBLE_EQ(speed->def_num, 2.0) << "an integer default of a float row";
    EXPECT_DOUBLE_EQ(speed->max, 10.0);
    const ModConfigRow *mode = (const ModConfigRow *)mod_vec_get(&r.rec.config_rows, 1);
    EXPECT_STREQ(mode->def_str, "a");
    // The integer between "a" and "b" is dropped, leaving two of the three items.
    EXPECT_EQ(mod_vec_count(&mode->items), 2u);
    EXPECT_TRUE(has(r.log, "[[config]] \"bad\": unknown type \"colour\""));
    EXPECT_TRUE(has(r.log, "[[config]] needs key and type"));
    EXPECT_TRUE(has(r.log, "mod.toml: 2 config schema row(s)"));
    mod_record_clear(&r.rec);
}

// ---- dependency order and the boot ----

struct Boot {
    int loaded;
    std::vector<std::string> registry; // "id" enabled, "id-" disabled, "*" started
    std::string log;
};

// Runs a full load and copies the registry into text. The records stay in the module afterwards,
// so a test can still ask mod_enabled or mod_id_at about the boot that just ended.
Boot boot(const std::string &dir, const char *mods, int headless)
{
    // The registry is shared by the whole process, so what an earlier boot left has to go before
    // this one loads. Resetting at the end instead would empty it before the tests can query it.
    mods_reset();
    ModsRequest req = {};
    req.mods_dir = dir.c_str();
    req.mods = mods;
    req.headless = headless;
    req.game_id = GAME;
    req.program_dir = dir.c_str(); // no sdk/ there: no SDK
    Boot b = {};
    b.log = test_capture_stderr([&] { b.loaded = mods_load_all(&req); });
    for (size_t i = 0; i < mods_count(); i++) {
        const ModRecord *r = mod_record_at(i);
        // mod_index has to be the inverse of mod_record_at for each registered mod.
        EXPECT_EQ(mod_index(r), (int)i);
        b.registry.push_back(std::string(r->id) + (r->enabled ? "" : "-") + (r->started ? "*" : ""));
    }
    return b;
}

// Builds a line for the [mod] table, so it goes into make_mod's fourth argument. The comma left
// after the last id is allowed in a TOML array: deps({"b"}) gives deps = ["b",].
std::string deps(std::initializer_list<const char *> ids)
{
    std::string t = "deps = [";
    for (const char *id : ids) t += std::string("\"") + id + "\",";
    return t + "]\n";
}

// a and b need each other, c hangs on that cycle, d needs e, and f needs a mod that is not there.
// The list names d before e, yet e has to start first, so the order comes from deps and not from
// --mods. The failed mods do not enter the registry.
TEST(ModsBoot, DependencyOrder)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "a", "", deps({"b"}));
    make_mod(dir, "b", "", deps({"a"}));
    make_mod(dir, "c", "", deps({"a"}));
    make_mod(dir, "d", "", deps({"e"}));
    make_mod(dir, "e");
    make_mod(dir, "f", "", deps({"nope"}));
    const Boot b = boot(dir, "a,b,c,d,e,f", 1);
    EXPECT_EQ(b.registry, v({"e*", "d*"})) << b.log;
    EXPECT_EQ(b.loaded, 2);
    // The cycle is reported once, at a. b and c then fail because their dependency did, each with
    // a line of that kind.
    EXPECT_EQ(occurrences(b.log, "dependency cycle through"), 1) << b.log;
    EXPECT_TRUE(has(b.log, "dependency cycle through \"a\" — disabled (break the cycle in the mods' mod.toml deps)"));
    EXPECT_TRUE(has(b.log, "\"b\" disabled: its dependency \"a\" failed"));
    EXPECT_TRUE(has(b.log, "\"c\" disabled: its dependency \"a\" failed"));
    EXPECT_FALSE(has(b.log, "\"a\" disabled: its dependency")) << "the cycle is not reported twice";
    EXPECT_TRUE(has(b.log, "\"f\" requires \"nope\", which is not enabled — add it to the --mods list (ahead of \"f\") or install it; \"f\" disabled"));
    EXPECT_TRUE(has(b.log, "loaded e v1.0 (declarative)"));
    EXPECT_TRUE(has(b.log, "2 mods active (dir: " + dir + ")")) << b.log;
    EXPECT_EQ(mod_enabled("e"), 1);
    // An id that is not in the registry counts as not enabled.
    EXPECT_EQ(mod_enabled("a"), 0);
    EXPECT_STREQ(mod_id_at(1), "d");
    // Two mods are registered, so index 2 is just past the end and gives null.
    EXPECT_EQ(mod_id_at(2), nullptr);
    // A null record is allowed in these lookups: it has index -1 and no directory.
    EXPECT_EQ(mod_index(nullptr), -1);
    EXPECT_EQ(mod_dir(nullptr), nullptr);
}

// Only main is listed, but the run is not headless, so lib and other are present as disabled rows
// and main's dependency can be met from them.
TEST(ModsBoot, UnlistedDependencyIsPulledIn)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "main", "", deps({"lib"}));
    make_mod(dir, "lib");
    make_mod(dir, "other");
    test_write_file(dir + "/enabled.txt", "main\n");
    const Boot b = boot(dir, nullptr, 0);
    // lib moves ahead of main and is started because main needs it, but keeps its disabled flag.
    // That is why the log counts one active mod and two disabled ones, lib among them. other is
    // needed by nobody and stays unstarted.
    EXPECT_EQ(b.registry, v({"lib-*", "main*", "other-"})) << b.log;
    EXPECT_TRUE(has(b.log, "1 mod active (dir: "));
    EXPECT_TRUE(has(b.log, "2 more mods loaded disabled (entry deferred) — enable via the M-overlay Mods panel or the O-menu"));

    // --mods gives no disabled rows for the mods it leaves out, so lib is not there to be pulled
    // in. main fails, and the registry ends up empty.
    const Boot missing = boot(dir, "main", 0);
    EXPECT_TRUE(has(missing.log, "\"main\" requires \"lib\", which is not enabled — add it to the --mods list"));
    EXPECT_TRUE(missing.registry.empty());
}

TEST(ModsBoot, NothingSelected)
{
    const std::string dir = test_make_dir("mods");
    const Boot b = boot(dir, nullptr, 0);
    EXPECT_EQ(b.loaded, 0);
    EXPECT_EQ(b.log, "");
    EXPECT_EQ(mods_count(), 0u);
}

// Three kinds of mod meet one boot: bin has just a built object, src has just sources, and plain
// has neither and runs on its manifest alone. The first two fail for different reasons, and
// neither stops plain from starting.
TEST(ModsBoot, CodeModsWithoutAnObjectOrSdkAreRefused)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "bin");
    // Plain text is no shared object, so the load reaches dlopen and fails there.
    test_write_file(dir + "/bin/.build/bin.so", "not really");
    make_mod(dir, "src");
    test_write_file(dir + "/src/src/main.c", "int x;\n");
    make_mod(dir, "plain");
    const Boot b = boot(dir, nullptr, 1);
    EXPECT_EQ(b.registry, v({"plain*"})) << b.log;
    EXPECT_TRUE(has(b.log, "bin: binary-only mod (no src/), loading " + dir + "/bin/.build/bin.so as-is"));
    EXPECT_TRUE(has(b.log, "bin: dlopen failed: ")) << b.log;
    // boot() passes the mods directory as program_dir, which is why the SDK is looked for under
    // that path.
    EXPECT_TRUE(has(b.log, "no sdk/ next to the exe (" + dir + "/sdk): this build was packaged without the mod SDK"));
    EXPECT_TRUE(has(b.log, "src: has src/ but no SDK to compile it against and no prebuilt " + dir +
                               "/src/.build/src.so — disabled"));
}

TEST(ModsBoot, DuplicateFolderAndZip)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "twin");
    // The content is no valid archive. The folder wins without a complaint about the zip's content
    // being expected, and the pair gives one row, not two.
    test_write_file(dir + "/twin.zip", "PK not read");
    const Selected s = select(dir, nullptr, 1);
    EXPECT_EQ(s.rows, v({"twin"}));
    EXPECT_TRUE(has(s.log, "twin: both mods/twin/ and twin.zip exist — the folder is used")) << s.log;
}

// A mod is the folder its manifest names: a second folder claiming an id, a folder name too long
// to be an id and a zip whose manifest names another id are left out, each with its line.
TEST(ModsBoot, IdsAreTheirFolders)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "a");
    // Written by hand because make_mod uses one id for both the folder and the manifest, and this
    // case needs them to differ.
    test_write_file(dir + "/b/mod.toml", "[mod]\nid = \"a\"\nversion = \"1.0\"\n");
    // A folder name one character over the limit can never match an id, so it is skipped under its
    // first 32 characters.
    make_mod(dir, std::string(64, 'n'));
    const Boot b = boot(dir, nullptr, 1);
    EXPECT_EQ(b.registry, v({"a*"})) << b.log;
    EXPECT_TRUE(has(b.log, dir + "/b/mod.toml: [mod] id \"a\" is not the name of its folder (or zip) \"b\" — disabled"))
        << b.log;
    EXPECT_TRUE(has(b.log, "mods/" + std::string(32, 'n') + "...: the id exceeds 63 characters — skipped"))
        << b.log;
}

// The key map sees every manifest binding with its selection flag.
std::vector<std::string> g_key_calls;
// The keymap callbacks get no context pointer, so the calls are collected in a global. The source
// path contains the test's directory and is reduced to the word "manifest" to keep the expected
// text fixed.
void rec_declare(const char *id, const char *name, const char *key, const char *source)
{
    g_key_calls.push_back(std::string("declare ") + id + " " + name + " " + key + " " +
                          (has(source, "/mod.toml") ? "manifest" : source));
}
void rec_enable(const char *id, int on) { g_key_calls.push_back(std::string(on ? "on " : "off ") + id); }
// Answers with the binding's name and not its key. Both mods call their binding "jump", so both
// get "key:jump" although their manifests say J and K, and that brings about the clash the boot
// has to report.
void rec_text(const char *, const char *name, char *out, size_t size) { snprintf(out, size, "key:%s", name); }
const ModKeymapOps RECORDING_KEYMAP = {rec_declare, rec_enable, rec_text};

TEST(ModsBoot, BindingsReachTheKeyMap)
{
    const std::string dir = test_make_dir("mods");
    make_mod(dir, "a", "[[binding]]\nname = \"jump\"\nkey = \"key:J\"\npurpose = \"hop\"\n");
    make_mod(dir, "b", "[[binding]]\nname = \"jump\"\nkey = \"key:K\"\npurpose = \"leap\"\n");
    test_write_file(dir + "/enabled.txt", "a\n");
    // Installed before the preload so the first declaration is already recorded. The setting
    // survives the mods_reset in boot(), whose log still shows the text made by rec_text.
    mods_set_keymap_ops(&RECORDING_KEYMAP);
    g_key_calls.clear();
    ModsRequest req = {dir.c_str(), nullptr, 0, GAME, nullptr};
    test_capture_stderr([&] { mods_preload_bindings(&req); });
    // Each binding is declared before its mod is switched on or off. b is not in enabled.txt but
    // is declared all the same, followed by "off b".
    EXPECT_EQ(g_key_calls, v({"declare a jump key:J manifest", "on a", "declare b jump key:K manifest", "off b"}));

    g_key_calls.clear();
    const Boot b = boot(dir, nullptr, 0);
    // The clash is reported although b is disabled, and each mod is shown with the purpose from
    // its manifest.
    EXPECT_TRUE(has(b.log, "key \"key:jump\" bound by both a (hop) and b (leap)")) << b.log;
    // The table stays set from one boot to the next, so the recorder has to be taken out here or
    // later tests would go on using it.
    mods_set_keymap_ops(nullptr);
}

} // namespace
