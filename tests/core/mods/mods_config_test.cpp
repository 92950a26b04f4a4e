// tests/core/mods/mods_config_test.cpp: config.toml read into typed values and written back in
// place, as text in and text out.
#include "core/mods/mod_config.h"
#include "tests/core/mods/mods_test_util.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// Log tag handed to each load and write here. The expectations match only the text from
// "config.toml" or "config key" onward, so the tag's own value decides no result.
const char TAG[] = "mod:t";

// Loads text into mod and renders the resulting table as "key:type " pairs in table order, so one
// string comparison checks names, types and order together. Each pair ends in a blank, also the
// last: "a = 1" gives "a:i ". What the load prints replaces the old content of *log.
std::string load_keys(const ModRecord *mod, const std::string &text, std::string *log)
{
    *log = test_capture_stderr([&] { mod_config_load_text(mod, text.data(), text.size(), TAG); });
    size_t n = 0;
    const ConfigValue *v = mod_config_values(mod, &n);
    std::string keys;
    for (size_t i = 0; i < n; i++) keys += std::string(v[i].key) + ":" + v[i].type + " ";
    return keys;
}

// Table names are joined to their keys with dots, so y under [video.extra] becomes video.extra.y.
// The array and the date are reported but get no entry, which leaves four of the six keys.
TEST(ModConfig, LoadFlattensInFileOrder)
{
    ModRecord mod = {};
    std::string log;
    const std::string keys = load_keys(&mod,
                                       "zeta = 1\nalpha = \"s\"\n[video]\nx = 2.5\n[video.extra]\ny = true\n"
                                       "[audio]\nlist = [1, 2]\nwhen = 1979-05-27\n",
                                       &log);
    EXPECT_EQ(keys, "zeta:i alpha:s video.x:d video.extra.y:b ");
    EXPECT_TRUE(has(log, "config.toml: \"audio.list\" is an array — unsupported, ignored")) << log;
    EXPECT_TRUE(has(log, "config.toml: \"audio.when\" has an unsupported value type — ignored")) << log;
    EXPECT_TRUE(has(log, "config.toml: 4 key(s) loaded")) << log;

    // The same record is loaded again on purpose: zeta was 1 after the first load, so getting the
    // default 7 below proves that the failed parse dropped the old entries.
    load_keys(&mod, "[broken\n", &log);
    EXPECT_TRUE(has(log, "config.toml parse error: ")) << log;
    EXPECT_TRUE(has(log, " — all keys fall back to defaults")) << log;
    EXPECT_EQ(config_int(&mod, "zeta", 7), 7) << "a bad file empties the table";

    // A null pointer with length 0 stands for a missing file, which must stay silent, unlike a
    // file that does not parse.
    std::string none = test_capture_stderr([&] { mod_config_load_text(&mod, nullptr, 0, TAG); });
    EXPECT_EQ(none, "") << "a missing file says nothing";
}

// Checks conversions and fallbacks of the getters. Numbers and bools convert where it makes sense,
// a key of the wrong type gives the default plus a log line, and a missing key gives the default
// silently.
TEST(ModConfig, Getters)
{
    ModRecord mod = {};
    std::string log;
    load_keys(&mod, "f = 2.9\nneg = -2.9\ni = 5\nb = true\ns = \"text\"\n", &log);
    // Each row is a call whose result is turned into text, the text wanted, and the log line
    // wanted. The calls are lambdas so that they run inside the stderr capture of the loop. A
    // float read as an int is cut toward zero: -2.9 gives -2, where rounding down would give -3.
    const struct {
        const char *what;
        std::function<std::string()> call;
        std::string want;
        const char *line; // "" none
    } cases[] = {
        {"int of 2.9", [&] { return std::to_string(config_int(&mod, "f", 0)); }, "2", ""},
        {"int of -2.9", [&] { return std::to_string(config_int(&mod, "neg", 0)); }, "-2", ""},
        {"number of an int", [&] { return std::to_string(config_number(&mod, "i", 0)); }, "5.000000", ""},
        {"bool of an int", [&] { return std::to_string(config_bool(&mod, "i", 0)); }, "1", ""},
        {"int of a bool", [&] { return std::to_string(config_int(&mod, "b", 0)); }, "1", ""},
        {"bool of a float", [&] { return std::to_string(config_bool(&mod, "f", 7)); }, "7",
         "config key \"f\" is not a bool — default used"},
        {"int of a string", [&] { return std::to_string(config_int(&mod, "s", 9)); }, "9",
         "config key \"s\" is not a number — default used"},
        {"missing key", [&] { return std::to_string(config_int(&mod, "nope", 4)); }, "4", ""},
        {"string", [&] {
             // The string rows put the return value in front of the buffer, so "1text" means found
             // with "text" copied, and "0dflt" means that the default was used.
             char out[16];
             const int got = config_string(&mod, "s", "d", out, sizeof out);
             return std::to_string(got) + out;
         }, "1text", ""},
        {"string cut", [&] {
             // Three bytes hold two characters and the terminator, so "text" arrives as "te". A
             // cut string still counts as found and returns 1.
             char out[3];
             const int got = config_string(&mod, "s", "d", out, sizeof out);
             return std::to_string(got) + out;
         }, "1te", ""},
        {"string of an int", [&] {
             char out[16];
             const int got = config_string(&mod, "i", "dflt", out, sizeof out);
             return std::to_string(got) + out;
         }, "0dflt", "config key \"i\" is not a string — default used"},
        {"string default null", [&] {
             // The buffer starts with junk so that the wanted "0" proves a null default is written
             // as an empty string and does not leave the old bytes standing.
             char out[16] = "junk";
             const int got = config_string(&mod, "nope", nullptr, out, sizeof out);
             return std::to_string(got) + out;
         }, "0", ""},
        {"string without room", [&] {
             // With size 0 not even a terminator may be written, so "abc" must survive although
             // the key exists.
             char out[4] = "abc";
             return std::to_string(config_string(&mod, "s", "d", out, 0)) + out;
         }, "0abc", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got;
        const std::string out = test_capture_stderr([&] { got = c.call(); });
        EXPECT_EQ(got, c.want);
        // A row without a line demands a completely empty log, so an extra warning on a valid
        // conversion fails the test too.
        if (*c.line) EXPECT_TRUE(has(out, c.line)) << out;
        else EXPECT_EQ(out, "");
    }
}

// Round trip through a real file: what the writer escapes, the loader must turn back into the same
// bytes. The text holds a newline, quotes, a backslash and a control character, which a basic TOML
// string cannot hold raw.
TEST(ModConfig, LoadReadsStringWithNewlineWritten)
{
    const std::string dir = test_make_dir("cfg");
    ConfigWrite w = {"msg", 's', 0, 0, "two\nlines \"q\" \\ \x01"};
    test_capture_stderr([&] { ASSERT_EQ(mod_config_write_keys(dir.c_str(), TAG, 1, &w), 0); });
    ModRecord mod = {};
    test_capture_stderr([&] { mod_config_load(&mod, dir.c_str(), TAG); });
    char out[64];
    EXPECT_EQ(config_string(&mod, "msg", "", out, sizeof out), 1);
    EXPECT_STREQ(out, "two\nlines \"q\" \\ \x01");
}

// Builders for rows to write, one per value type. The type letter says which value field counts,
// the others stay zero or null; a bool travels in the integer field as 1 or 0.
ConfigWrite B(const char *k, bool v) { return {k, 'b', v ? 1 : 0, 0, nullptr}; }
ConfigWrite I(const char *k, int64_t v) { return {k, 'i', v, 0, nullptr}; }
ConfigWrite D(const char *k, double v) { return {k, 'd', 0, v, nullptr}; }
ConfigWrite S(const char *k, const char *v) { return {k, 's', 0, 0, v}; }

TEST(ModConfig, WriteEditsInPlace)
{
    // A 96-character table name, one over the limit of 95. It lives in a variable because the row
    // is built from its c_str(), which must stay valid while the loop runs.
    const std::string long_table = std::string(96, 't') + ".k";
    // Each row gives the file before, one key to write and the whole file expected after. The rows
    // cover which table a key belongs to, how values are spelled, what stays of the rest of the
    // line, where new keys and tables go, and which forms are refused.
    const struct {
        const char *what;
        std::string before;
        ConfigWrite row;
        std::string after; // "" when the write is refused
    } cases[] = {
        {"a nested table's key, not its parent's", "[video]\nx = 1\n[video.extra]\ny = 2\n", I("video.extra.y", 5),
         "[video]\nx = 1\n[video.extra]\ny = 5\n"},
        {"the parent's key", "[video]\nx = 1\n[video.extra]\ny = 2\n", I("video.x", 3),
         "[video]\nx = 3\n[video.extra]\ny = 2\n"},
        {"2.0 stays a float", "s = 1.5\n", D("s", 2.0), "s = 2.0\n"},
        {"1e-07 keeps its exponent", "s = 1.5\n", D("s", 1e-07), "s = 1e-07\n"},
        {"a quote is escaped", "t = \"a\"\n", S("t", "say \"hi\""), "t = \"say \\\"hi\\\"\"\n"},
        {"a control character is escaped", "", S("t", "a\tb\x02"), "t = \"a\\tb\\u0002\"\n"},
        {"blanks and the comment stay", "scale = 3   # zoom\n", I("scale", 4), "scale = 4   # zoom\n"},
        {"a quoted value with a comment", "name = \"x#y\" # c\n", S("name", "z"), "name = \"z\" # c\n"},
        {"a bool", "on = false\n", B("on", true), "on = true\n"},
        {"a new table after the file", "a = 1\n", I("fx.gain", 2), "a = 1\n\n[fx]\ngain = 2\n"},
        {"a new table after a file without newline", "a = 1", I("fx.gain", 2), "a = 1\n\n[fx]\ngain = 2\n"},
        {"a new table into an empty file", "", I("fx.gain", 2), "[fx]\ngain = 2\n"},
        {"a top-level key into an empty file", "", I("gain", 2), "gain = 2\n"},
        {"a header ending the file without newline", "a = 1\n[fx]", I("fx.gain", 2), "a = 1\n[fx]\ngain = 2\n"},
        {"a new key after the last content line", "[a]\nx = 1\n\n\n[b]\ny = 2\n", I("a.z", 9),
         "[a]\nx = 1\nz = 9\n\n\n[b]\ny = 2\n"},
        {"a new top-level key above the tables", "x = 1\n\n[b]\ny = 2\n", I("z", 9), "x = 1\nz = 9\n\n[b]\ny = 2\n"},
        {"a longer key's prefix is not the key", "scale2 = 1\n", I("scale", 4), "scale2 = 1\nscale = 4\n"},
        {"a dotted key is refused", "video.x = 1\n", I("video.x", 2), ""},
        {"an inline table is refused", "video = { x = 1 }\n", I("video.x", 2), ""},
        {"a literal string's rest becomes a comment", "p = 'a#b'\n", S("p", "c"), "p = \"c\"#b'\n"},
        {"a multi-line string is refused", "p = \"\"\"a\nb\"\"\"\n", S("p", "c"), ""},
        {"an escaped final backslash ends the string", "p = \"a\\\\\" # c\n", S("p", "c"), "p = \"c\" # c\n"},
        {"an unknown type is refused", "p = 1\n", ConfigWrite{"p", 'x', 0, 0, nullptr}, ""},
        {"a table name over 95 characters", "", I(long_table.c_str(), 1), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("cfg");
        const std::string path = dir + "/config.toml";
        // An empty "before" creates no file at all, so the rows for an empty file also cover a
        // folder that has no config.toml yet.
        if (!c.before.empty()) test_write_file(path, c.before);
        int rc = 0;
        const std::string log = test_capture_stderr([&] { rc = mod_config_write_keys(dir.c_str(), TAG, 1, &c.row); });
        // A refused write must return -1, name the key in the log and leave the file byte for byte
        // as it was. Where no file was made there is nothing to read back, so that comparison is
        // skipped by using "" on both sides.
        if (c.after.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(has(log, "config.toml: failed to write \"" + std::string(c.row.key) +
                                     "\" — file left unchanged")) << log;
            EXPECT_EQ(c.before.empty() ? "" : test_read_file(path), c.before);
        } else {
            EXPECT_EQ(rc, 0) << log;
            // The whole text is compared, so a lost comment, blank line or final newline fails as
            // well as a wrong value.
            EXPECT_EQ(test_read_file(path), c.after);
            EXPECT_TRUE(has(log, "config.toml: 1 key(s) written")) << log;
        }
    }
}

// The limit of 188 characters applies to the text after escaping. 300 plain letters are cut to
// 188, while 200 quotes, each written as two characters, are cut to 94.
TEST(ModConfig, LongStringIsCutAtItsLimit)
{
    const std::string dir = test_make_dir("cfg");
    const std::string text(300, 'a');
    const ConfigWrite w = S("s", text.c_str());
    test_capture_stderr([&] { ASSERT_EQ(mod_config_write_keys(dir.c_str(), TAG, 1, &w), 0); });
    EXPECT_EQ(test_read_file(dir + "/config.toml"), "s = \"" + std::string(188, 'a') + "\"\n");
    const std::string quotes(200, '"');
    const ConfigWrite q = S("s", quotes.c_str());
    test_capture_stderr([&] { ASSERT_EQ(mod_config_write_keys(dir.c_str(), TAG, 1, &q), 0); });
    std::string escaped;
    // 94 escaped quotes of two characters each make up the 188, so the cut falls between pairs and
    // no lone backslash stands before the closing quote.
    for (int i = 0; i < 94; i++) escaped += "\\\"";
    EXPECT_EQ(test_read_file(dir + "/config.toml"), "s = \"" + escaped + "\"\n");
}

// Several rows go into one write, and either all of them reach the file or none does.
TEST(ModConfig, SeveralRowsAndAFailingOne)
{
    const std::string dir = test_make_dir("cfg");
    const std::string path = dir + "/config.toml";
    test_write_file(path, "# mine\na = 1\n");
    const ConfigWrite rows[] = {I("a", 2), S("t.name", "n"), I("b", 3)};
    test_capture_stderr([&] { ASSERT_EQ(mod_config_write_keys(dir.c_str(), TAG, 3, rows), 0); });
    // b was given after t.name but has no table, so it must land above the new [t] header; below
    // it, it would be read as t.b.
    EXPECT_EQ(test_read_file(path), "# mine\na = 2\nb = 3\n\n[t]\nname = \"n\"\n");
    // The first row is valid and the second has a table name of 100 characters, over the limit.
    // The file must still say a = 2, not 5, which shows that the good row is not written on its
    // own.
    const std::string long_table = std::string(100, 'x') + ".y";
    const ConfigWrite bad[] = {I("a", 5), I(long_table.c_str(), 1)};
    test_capture_stderr([&] { EXPECT_EQ(mod_config_write_keys(dir.c_str(), TAG, 2, bad), -1); });
    EXPECT_EQ(test_read_file(path), "# mine\na = 2\nb = 3\n\n[t]\nname = \"n\"\n") << "nothing is written";
}

// A folder planted at the old temporary name no longer blocks the write; a write that fails
// (the disk full) keeps the original and leaves no temporary; a folder that is gone gets no
// file; a config.toml that cannot be read is never replaced by the written keys alone.
TEST(ModConfig, FailedAndRefusedWritesKeepTheOriginal)
{
    const std::string dir = test_make_dir("cfg");
    const std::string path = dir + "/config.toml";
    // Longer than the failing write lets through (the log line is not).
    const std::string rest = "keep = true\n#" + std::string(2000, '-') + "\n";
    test_write_file(path, "a = 1\n" + rest);
    test_write_file(path + ".tmp/inside", "x");
    const ConfigWrite w = I("a", 2);
    test_capture_stderr([&] { EXPECT_EQ(mod_config_write_keys(dir.c_str(), TAG, 1, &w), 0); });
    EXPECT_EQ(test_read_file(path), "a = 2\n" + rest);

    // Writes 3 where the file now holds 2, so an edit that got through despite the limit would
    // show in the comparison below.
    const ConfigWrite w3 = I("a", 3);
    std::string log = test_capture_stderr([&] {
        // The file is over 2000 bytes long, so a limit of 1024 stops the write partway, much as a
        // full disk would.
        test_with_file_size_limit(1024, [&] { EXPECT_EQ(mod_config_write_keys(dir.c_str(), TAG, 1, &w3), -1); });
    });
    EXPECT_TRUE(has(log, "config.toml: short write — original kept")) << log;
    EXPECT_EQ(test_read_file(path), "a = 2\n" + rest);
    // Temporary names are looked for with the dash at the end, so the folder config.toml.tmp
    // planted above does not count as a leftover.
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("config.toml.tmp-"), std::string::npos) << e.path();

    // A mod folder that is gone: nothing to read and nowhere to put the temporary.
    const std::string gone = dir + "/gone";
    log = test_capture_stderr([&] { EXPECT_EQ(mod_config_write_keys(gone.c_str(), TAG, 1, &w), -1); });
    EXPECT_TRUE(has(log, "config.toml: cannot open " + gone + "/config.toml for writing")) << log;
    EXPECT_FALSE(fs::exists(gone));

    const std::string odd = test_make_dir("cfg-folder");
    // A folder in the place of config.toml exists but cannot be read as a file. This must be told
    // apart from a missing file, which the write may create; the inner folder shows afterwards
    // that nothing was removed.
    fs::create_directories(odd + "/config.toml/inside");
    log = test_capture_stderr([&] { EXPECT_EQ(mod_config_write_keys(odd.c_str(), TAG, 1, &w), -1); });
    EXPECT_TRUE(has(log, "config.toml: cannot read " + odd + "/config.toml (")) << log;
    EXPECT_TRUE(fs::is_directory(odd + "/config.toml/inside"));
}

} // namespace
