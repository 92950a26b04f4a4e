// tests/core/host/base/env_switches_test.cpp: the environment switch table (names, readers,
// the read-once cache) and the source tree's use of it: every switch the program reads is a row
// of the table, read through it.
#include "core/host/base/env_switches.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Puts the environment in a known state for one switch: a null value removes the variable, while
// "" leaves it set and empty, a difference the tests below depend on. The reread at the end drops
// what the getters have kept, so the next get sees the new value. A test that wants to see the
// cache at work calls setenv directly instead.
void set_env(const char *name, const char *value)
{
    // The 1 lets setenv replace a value that is already there; with 0, one left by the shell or by
    // the previous case would stay.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    env_switches_reread();
}

// With id equal to the index, an EnvSwitch value finds its row directly. The prefix matters for
// more than style: number_rows below cuts eight characters, the length of TINDREL_, off a row's
// name to get the name of its enum constant.
TEST(EnvSwitches, EveryRowIsInOrderUniqueAndNamedTindrel)
{
    const EnvSwitchRow *t = env_switch_table();
    std::set<std::string> names;
    const std::regex shape("TINDREL_[A-Z0-9_]+");
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) {
        SCOPED_TRACE(t[i].name);
        EXPECT_EQ(t[i].id, i) << "rows in EnvSwitch order";
        EXPECT_TRUE(std::regex_match(t[i].name, shape));
        // insert returns false in second when the name is already in the set, so a duplicate is
        // reported at the later of the two rows.
        EXPECT_TRUE(names.insert(t[i].name).second) << "a second row of this name";
        // Null is tested before the first character is read, so a row without a meaning fails the
        // check instead of crashing the test.
        EXPECT_TRUE(t[i].meaning && *t[i].meaning);
        EXPECT_LE(t[i].reader, ENV_READ_DEFAULT_ON);
    }
}

// One text goes to four switches, each with another reader, and "0" and "01" tell the readers
// apart. text_on is on for both, as for the other non-empty texts here. flag is off for "0" but on
// for "01". flag_lead goes by the leading 0 and is off for both. default_on is off for both as
// well, but on when the variable is unset or empty.
TEST(EnvSwitches, ReadersOnTheirTexts)
{
    // Switches of each reader: what the program has always taken as on.
    const struct {
        const char *text; // nullptr: unset
        int text_on, flag, flag_lead, default_on;
    } cases[] = {
        {nullptr, 0, 0, 0, 1}, {"", 0, 0, 0, 1},  {"0", 1, 0, 0, 0},
        {"1", 1, 1, 1, 1},     {"01", 1, 1, 0, 0}, {"no", 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<unset>");
        set_env("TINDREL_CDROM_LOG", c.text);
        set_env("TINDREL_FORCE_PACING", c.text);
        set_env("TINDREL_PSYQ_STUB_CONTINUE", c.text);
        set_env("TINDREL_THREAD_SPLIT", c.text);
        EXPECT_EQ(env_switch_on(ENV_CDROM_LOG), c.text_on);
        EXPECT_EQ(env_switch_on(ENV_FORCE_PACING), c.flag);
        EXPECT_EQ(env_switch_on(ENV_PSYQ_STUB_CONTINUE), c.flag_lead);
        EXPECT_EQ(env_switch_on(ENV_THREAD_SPLIT), c.default_on);
        // Unset and set-but-empty have to stay apart in the text getter, nullptr for the one and
        // "" for the other, although the four on/off readers treat them alike.
        if (c.text) EXPECT_STREQ(env_switch_text(ENV_CDROM_LOG), c.text);
        else EXPECT_EQ(env_switch_text(ENV_CDROM_LOG), nullptr);
    }
    // The environment belongs to the whole test process, so the four switches are removed again
    // before other tests run.
    for (const char *n : {"TINDREL_CDROM_LOG", "TINDREL_FORCE_PACING", "TINDREL_PSYQ_STUB_CONTINUE",
                          "TINDREL_THREAD_SPLIT"})
        set_env(n, nullptr);
}

TEST(EnvSwitches, ReadOnceUntilReread)
{
    set_env("TINDREL_CARD_DIR", "/first");
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/first");
    // setenv without a reread moves the environment ahead of the cache: the variable now holds
    // "/second" while the getters by id and by name both still give "/first".
    setenv("TINDREL_CARD_DIR", "/second", 1);
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/first") << "read at the first use only";
    EXPECT_STREQ(env_switch_named("TINDREL_CARD_DIR"), "/first");
    env_switches_reread();
    EXPECT_STREQ(env_switch_text(ENV_CARD_DIR), "/second");
    set_env("TINDREL_CARD_DIR", nullptr);
    EXPECT_EQ(env_switch_text(ENV_CARD_DIR), nullptr);

    // The variable really exists in the environment here, so a null answer shows that the lookup
    // goes by the table's rows and is not a plain getenv.
    setenv("TINDREL_NOT_A_SWITCH", "1", 1);
    EXPECT_EQ(env_switch_named("TINDREL_NOT_A_SWITCH"), nullptr) << "no row, no value";
    EXPECT_EQ(env_switch_named(nullptr), nullptr);
    // The id one past the last row, and below it one before the first. Both ends have to be
    // checked before the table is indexed; the answers are those of an unset switch, null for the
    // text and 0 for on.
    EXPECT_EQ(env_switch_text((EnvSwitch)ENV_SWITCH_COUNT), nullptr);
    EXPECT_EQ(env_switch_on((EnvSwitch)-1), 0);
    unsetenv("TINDREL_NOT_A_SWITCH");
}

// ---- typed getters ----

TEST(EnvSwitchNumbers, EveryNumberRowHasAUsableRange)
{
    const EnvSwitchRow *t = env_switch_table();
    // Counted so that the test cannot pass by skipping nearly all rows as text; the floor is
    // checked after the loop.
    int numbers = 0;
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) {
        SCOPED_TRACE(t[i].name);
        if (t[i].kind == ENV_KIND_TEXT) continue;
        numbers++;
        EXPECT_LE(t[i].lo, t[i].hi);
        EXPECT_LE(t[i].outside, ENV_CLAMP);
        if (t[i].kind != ENV_KIND_INT) continue;
        // Base 0 lets the prefix choose, as strtoll does: 0x for hexadecimal, a leading 0 for
        // octal, decimal otherwise.
        EXPECT_TRUE(t[i].base == 0 || t[i].base == 10 || t[i].base == 16);
        // The ends are compared as doubles even on integer rows. The cast to int64_t cuts off a
        // fraction, so an end of 2.5 would come back as 2 and fail here.
        EXPECT_EQ(t[i].lo, (double)(int64_t)t[i].lo) << "whole ends";
        EXPECT_EQ(t[i].hi, (double)(int64_t)t[i].hi) << "whole ends";
        // 9007199254740992 is 2 to the power 53. Beyond it doubles skip whole numbers: that value
        // plus 1 rounds back to it, so a larger end could differ from the one written in the
        // table.
        EXPECT_LE(-9007199254740992.0, t[i].lo) << "ends a double holds exactly";
        EXPECT_LE(t[i].hi, 9007199254740992.0) << "ends a double holds exactly";
    }
    EXPECT_GT(numbers, 50);
}

// The one line a refused or clamped text leaves, without the time and level in front.
std::string warning_of(const std::string &log)
{
    // No mark gives "", which is also what the case tables hold for "no warning", so the two
    // compare directly. One newline at the end is taken off; a second line would stay in the
    // result and fail the comparison.
    const size_t at = log.find("env: ");
    if (at == std::string::npos) return "";
    std::string line = log.substr(at + 5);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Counts line ends, so text without a closing newline does not count as a line.
int lines_of(const std::string &log) { return (int)std::count(log.begin(), log.end(), '\n'); }

// Several texts aim at one slip each. 4294967296 is 2 to the power 32 and its low 32 bits are 0,
// so narrowing before the range check would pass it off as a valid 0. The longest texts do not fit
// 64 bits either and must still be called outside the range, not garbage. In base 0, 0170 is
// octal, 64 + 7 * 8 = 120, equal to 0x78, while 09 contains a digit that octal lacks.
TEST(EnvSwitchNumbers, IntegerTextsAgainstTheirRows)
{
    // LOAD_DELAY refuses outside 0..2147483647; NATIVE_SCENE_DELAY clamps to 0..3; MOBY_FACEDUMP
    // is hexadecimal and HANDOFF_AT takes any base, both 0..4294967295.
    const struct {
        EnvSwitch s;
        const char *name;
        const char *text; // nullptr: unset
        // -1 is the fallback passed to the getter, so it stands for unset and for refused texts
        // alike; the warning column tells the two apart.
        int64_t want;     // with -1 as the unset value
        const char *line; // the warning, "" for none
    } cases[] = {
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", nullptr, -1, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "", -1, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "   ", -1, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "0", 0, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "3", 3, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", " 7 ", 7, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "2147483647", 2147483647, ""},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "2147483648", -1,
         "TINDREL_LOAD_DELAY=\"2147483648\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "4294967296", -1,
         "TINDREL_LOAD_DELAY=\"4294967296\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "99999999999", -1,
         "TINDREL_LOAD_DELAY=\"99999999999\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "99999999999999999999999", -1,
         "TINDREL_LOAD_DELAY=\"99999999999999999999999\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "-1", -1,
         "TINDREL_LOAD_DELAY=\"-1\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "-99999999999999999999999", -1,
         "TINDREL_LOAD_DELAY=\"-99999999999999999999999\" is outside 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "abc", -1,
         "TINDREL_LOAD_DELAY=\"abc\" is not a whole number in 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "12abc", -1,
         "TINDREL_LOAD_DELAY=\"12abc\" is not a whole number in 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "1.5", -1,
         "TINDREL_LOAD_DELAY=\"1.5\" is not a whole number in 0..2147483647; ignored"},
        {ENV_LOAD_DELAY, "TINDREL_LOAD_DELAY", "0x10", -1,
         "TINDREL_LOAD_DELAY=\"0x10\" is not a whole number in 0..2147483647; ignored"},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "0", 0, ""},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "3", 3, ""},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "4", 3,
         "TINDREL_NATIVE_SCENE_DELAY=\"4\" is outside 0..3; clamped to 3"},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "-1", 0,
         "TINDREL_NATIVE_SCENE_DELAY=\"-1\" is outside 0..3; clamped to 0"},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "99999999999", 3,
         "TINDREL_NATIVE_SCENE_DELAY=\"99999999999\" is outside 0..3; clamped to 3"},
        {ENV_NATIVE_SCENE_DELAY, "TINDREL_NATIVE_SCENE_DELAY", "two", -1,
         "TINDREL_NATIVE_SCENE_DELAY=\"two\" is not a whole number in 0..3; ignored"},
        {ENV_MOBY_FACEDUMP, "TINDREL_MOBY_FACEDUMP", "801f0a40", 0x801f0a40, ""},
        {ENV_MOBY_FACEDUMP, "TINDREL_MOBY_FACEDUMP", "0x10", 16, ""},
        {ENV_MOBY_FACEDUMP, "TINDREL_MOBY_FACEDUMP", "ffffffff", 0xffffffffll, ""},
        {ENV_MOBY_FACEDUMP, "TINDREL_MOBY_FACEDUMP", "100000000", -1,
         "TINDREL_MOBY_FACEDUMP=\"100000000\" is outside 0x0..0xFFFFFFFF; ignored"},
        {ENV_MOBY_FACEDUMP, "TINDREL_MOBY_FACEDUMP", "80xyz", -1,
         "TINDREL_MOBY_FACEDUMP=\"80xyz\" is not a whole number in 0x0..0xFFFFFFFF; ignored"},
        {ENV_HANDOFF_AT, "TINDREL_HANDOFF_AT", "120", 120, ""},
        {ENV_HANDOFF_AT, "TINDREL_HANDOFF_AT", "0x78", 120, ""},
        {ENV_HANDOFF_AT, "TINDREL_HANDOFF_AT", "0170", 120, ""},
        {ENV_HANDOFF_AT, "TINDREL_HANDOFF_AT", "4294967296", -1,
         "TINDREL_HANDOFF_AT=\"4294967296\" is outside 0..4294967295; ignored"},
        {ENV_HANDOFF_AT, "TINDREL_HANDOFF_AT", "09", -1,
         "TINDREL_HANDOFF_AT=\"09\" is not a whole number in 0..4294967295; ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.text ? c.text : "<unset>"));
        // The reread inside also makes each case a first read, so a warning is due even when the
        // previous case used the same switch.
        set_env(c.name, c.text);
        int64_t got = 0;
        const std::string log = test_capture_stderr([&] { got = env_switch_int(c.s, -1); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(warning_of(log), c.line);
        // The count is needed beside the text: warning_of starts at the first mark and would not
        // notice a line written before it.
        EXPECT_EQ(lines_of(log), *c.line ? 1 : 0) << log;
        // The check made once: a second read writes nothing and gives the same.
        const std::string again = test_capture_stderr([&] { got = env_switch_int(c.s, -1); });
        // No reread lies between the two gets, so both the value and the silence come from the
        // result kept at the first one.
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(again, "");
        set_env(c.name, nullptr);
    }
}

// 1e400 is too large for a double and would become infinity, so it is refused like the texts nan
// and inf; the values that get through here are finite. Spaces around a number are accepted, while
// a unit behind it, as in 0.5px, refuses the whole text instead of giving 0.5.
TEST(EnvSwitchNumbers, RealTextsAgainstTheirRows)
{
    const struct {
        const char *text;
        double want; // with -1 as the unset value
        bool warned;
    } cases[] = {
        {nullptr, -1, false}, {"", -1, false},     {"0.7", 0.7, false},  {"-2.5", -2.5, false},
        {"3", 3, false},      {" 1e3 ", 1e3, false}, {"1e400", -1, true}, {"-1e400", -1, true},
        {"nan", -1, true},    {"inf", -1, true},   {"abc", -1, true},    {"0.5px", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<unset>");
        set_env("TINDREL_TERRAIN_FILL_UP", c.text);
        double got = 0;
        const std::string log =
            test_capture_stderr([&] { got = env_switch_float(ENV_TERRAIN_FILL_UP, -1); });
        // Exact equality is right for these doubles: the text "0.7" and the literal 0.7 round to
        // the same value. A detour through float would fail here.
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(lines_of(log), c.warned ? 1 : 0) << log;
        if (c.warned) {
            // rfind from position 0 can match at the start alone, so the warning has to open with
            // the switch's name and the quoted text.
            EXPECT_EQ(warning_of(log).rfind("TINDREL_TERRAIN_FILL_UP=\"", 0), 0u) << log;
        }
    }
    set_env("TINDREL_TERRAIN_FILL_UP", "abc");
    // The range of this row is that of the finite doubles; its ends are printed with six digits,
    // which turns DBL_MAX into 1.79769e+308.
    EXPECT_EQ(warning_of(test_capture_stderr([] { env_switch_float(ENV_TERRAIN_FILL_UP, 0); })),
              "TINDREL_TERRAIN_FILL_UP=\"abc\" is not a number in "
              "-1.79769e+308..1.79769e+308; ignored");
    set_env("TINDREL_TERRAIN_FILL_UP", nullptr);
}

TEST(EnvSwitchNumbers, WrongKindsAndFreshReads)
{
    // A number getter on a row of another kind reads nothing.
    set_env("TINDREL_CARD_DIR", "12");
    // Each text would parse in the getter used on it below, "12" as an integer and "2.5" as a
    // real, so getting the fallback shows that the row's kind decides and not the text.
    set_env("TINDREL_LOAD_DELAY", "2.5");
    EXPECT_EQ(env_switch_int(ENV_CARD_DIR, -7), -7);
    EXPECT_EQ(env_switch_float(ENV_LOAD_DELAY, -7.0), -7.0);
    EXPECT_EQ(env_switch_int((EnvSwitch)ENV_SWITCH_COUNT, -7), -7);
    set_env("TINDREL_CARD_DIR", nullptr);
    set_env("TINDREL_LOAD_DELAY", nullptr);

    // A fresh read follows the environment; a refused text is warned about once while it stays.
    setenv("TINDREL_TERRAIN_TIERONLY", "2", 1);
    // Plain setenv with no reread: the fresh getter has to look at the environment itself to give
    // 2.
    EXPECT_EQ(env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 0), 2);
    setenv("TINDREL_TERRAIN_TIERONLY", "x", 1);
    std::string log = test_capture_stderr([] {
        for (int i = 0; i < 3; i++) EXPECT_EQ(env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 0), 0);
    });
    EXPECT_EQ(lines_of(log), 1) << log;
    // Another refused text counts as new and gets its own line, although the switch was warned
    // about just before. The range in that line is the widest that EveryNumberRowHasAUsableRange
    // lets an integer row have.
    setenv("TINDREL_TERRAIN_TIERONLY", "y", 1);
    log = test_capture_stderr([] { env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 0); });
    EXPECT_EQ(warning_of(log), "TINDREL_TERRAIN_TIERONLY=\"y\" is not a whole number in "
                               "-9007199254740992..9007199254740992; ignored");
    setenv("TINDREL_TERRAIN_TIERONLY", "1", 1);
    EXPECT_EQ(env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 0), 1);
    unsetenv("TINDREL_TERRAIN_TIERONLY");
    // Once the variable is gone, the caller's fallback of 5 comes back and not the last good
    // value, 1.
    EXPECT_EQ(env_switch_int_fresh(ENV_TERRAIN_TIERONLY, 5), 5);

    // A reread checks the new text and warns again.
    set_env("TINDREL_LOAD_DELAY", "x");
    EXPECT_EQ(lines_of(test_capture_stderr([] { env_switch_int(ENV_LOAD_DELAY, 0); })), 1);
    set_env("TINDREL_LOAD_DELAY", "x");
    // The text is "x" both times, so the second warning is owed to the reread inside set_env and
    // not to a change of text.
    EXPECT_EQ(lines_of(test_capture_stderr([] { env_switch_int(ENV_LOAD_DELAY, 0); })), 1);
    set_env("TINDREL_LOAD_DELAY", nullptr);
}

// The check gives a verdict and leaves the policy to its caller. For a number outside the range it
// stores the nearest end, -3 giving 0 and 4294967296 giving 2147483647, even though the getter
// refuses such texts for this same row. Garbage and unset store nothing.
TEST(EnvSwitchNumbers, TheCheckOptionsShare)
{
    // What an option mirroring a switch is told, with no line written.
    const struct {
        const char *text;
        EnvCheck want;
        int64_t out;
    } cases[] = {
        {"5", ENV_CHECK_OK, 5},
        {"-3", ENV_CHECK_BELOW, 0},
        {"4294967296", ENV_CHECK_ABOVE, 2147483647},
        {"99999999999999999999", ENV_CHECK_ABOVE, 2147483647},
        {"abc", ENV_CHECK_GARBAGE, -9},
        {"", ENV_CHECK_UNSET, -9},
        {nullptr, ENV_CHECK_UNSET, -9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<null>");
        // -9 is outside the row's range, so finding it afterwards proves that nothing was stored.
        int64_t out = -9;
        EnvCheck got = ENV_CHECK_OK;
        const std::string log = test_capture_stderr(
            [&] { got = env_switch_check_int(ENV_LOAD_DELAY, c.text, &out); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(log, "");
    }
    double d = 0;
    EXPECT_EQ(env_switch_check_float(ENV_LOAD_DELAY, "1", &d), ENV_CHECK_GARBAGE)
        << "not a real row";
    // Room for the longest range in these tests, -9007199254740992..9007199254740992, which takes
    // 35 characters and the terminator.
    char range[48];
    EXPECT_STREQ(env_switch_range_text(ENV_LOAD_DELAY, range, sizeof range), "0..2147483647");
    // A text row has no range and gives an empty string, not null, so the result can be printed as
    // it is.
    EXPECT_STREQ(env_switch_range_text(ENV_CARD_DIR, range, sizeof range), "");
}

// A tuple's text is whole 32-bit numbers and separators, or nothing is read from it.
TEST(EnvSwitchNumbers, TupleTexts)
{
    const struct {
        const char *text;
        // max is the room in the output. A text with more numbers is refused as a whole, so "7,8"
        // with a max of 1 gives -1 and is not cut to 7. A count of 0 is no error: the text was
        // empty or held separators alone.
        int max, count;
        std::vector<int32_t> values;
    } cases[] = {
        {"1,2,3", 5, 3, {1, 2, 3}},
        {" 7 8 9 100 -50 ", 5, 5, {7, 8, 9, 100, -50}},
        {"+4, -2147483648,2147483647", 5, 3, {4, INT32_MIN, INT32_MAX}},
        {"", 5, 0, {}},
        {" , ", 5, 0, {}},
        {"1e99,0,0", 5, -1, {}},
        {"1.5,0,0", 5, -1, {}},
        {"2147483648,0,0", 5, -1, {}},
        {"-2147483649", 5, -1, {}},
        {"1,2,3,4,5,6", 5, -1, {}},
        {"7", 1, 1, {7}},
        {"7,8", 1, -1, {}},
        {"- 1", 5, -1, {}},
        {"topdown", 5, -1, {}},
        {"5x", 5, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t out[5] = {};
        // ASSERT leaves the test at a wrong count, so the loop below compares numbers that were
        // really stored. When -1 is expected the loop does not run, and what the call left in out
        // is not looked at.
        ASSERT_EQ(env_text_int_tuple(c.text, out, c.max), c.count);
        for (int i = 0; i < c.count; i++) EXPECT_EQ(out[i], c.values[(size_t)i]);
    }
}

// ---- the tree ----

struct SourceLine {
    std::string file; // relative to the source root
    // Counted from 1, as editors do, for use in the failure messages.
    int line;
    std::string text;
};

// Collects the lines of the C and C++ files below folder. The order of the files is not fixed, but
// the lines of one file stay together and in order, which own_parsers needs to follow a local from
// its assignment to its use. A folder that does not exist throws, and that fails the calling test.
std::vector<SourceLine> source_lines(const char *folder)
{
    std::vector<SourceLine> out;
    const fs::path root = test_source_dir();
    for (const auto &e : fs::recursive_directory_iterator(root / folder)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::istringstream in(test_read_file(e.path().string()));
        const std::string rel = fs::relative(e.path(), root).string();
        int n = 0;
        for (std::string l; std::getline(in, l);) out.push_back({rel, ++n, l});
    }
    return out;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Where the environment may be read with a name that is not a literal: the platform (its own
// XDG and HOME), the table itself, the user folders, and the configuration's environment
// layer over its schema's names (and the guard of its exports).
bool may_read_by_variable(const std::string &file)
{
    // The slash at the end of a folder keeps out neighbours such as core/platform_x; single files
    // are compared by their full path.
    return starts_with(file, "core/platform/") || file == "core/host/base/env_switches.cpp" ||
           file == "core/host/base/paths.cpp" || starts_with(file, "core/host/settings/");
}

TEST(EnvSwitchesInTheTree, EverySwitchIsReadThroughTheTable)
{
    std::vector<SourceLine> lines = source_lines("core");
    for (SourceLine &l : source_lines("refcore")) lines.push_back(l);
    // A wrong source root with hardly any files would produce no findings and look like success;
    // this floor turns it into a failure.
    ASSERT_GT(lines.size(), 1000u);
    const std::regex literal_read("getenv\\(\\s*\"TINDREL_");
    // Matches an argument that starts with something other than a quote, or empty brackets:
    // getenv(name) is caught, getenv("HOME") is not. Both patterns see bare text, one line at a
    // time, so a call inside a comment counts, and one whose argument stands on the next line does
    // not.
    const std::regex any_read("\\bgetenv\\(\\s*([^\")]|\\))");
    for (const SourceLine &l : lines) {
        const std::string where = l.file + ":" + std::to_string(l.line);
        // The reference renderer includes nothing of core/: it reads its own log switch.
        const bool own_log_switch = l.file == "refcore/refx_core.cpp" &&
                                    l.text.find("TINDREL_REFX_LOG") != std::string::npos;
        // The renderer's exemption covers lines that name its log switch; a read of another
        // TINDREL_ variable in the same file is still reported.
        if (std::regex_search(l.text, literal_read) &&
            l.file != "core/host/base/env_switches.cpp" && !own_log_switch)
            ADD_FAILURE() << where << ": reads a switch past the table: " << l.text;
        if (std::regex_search(l.text, any_read) && !may_read_by_variable(l.file))
            ADD_FAILURE() << where << ": reads the environment by a variable name: " << l.text;
    }
}

// The lines of lines that parse a number row's text past the getters: a parser handed the text
// itself, a line that reads a number row as text and parses, or a parser fed a local that holds
// a number row's text (until the end of the function, a "}" at the start of a line).
std::vector<std::string> own_parsers(const std::vector<SourceLine> &lines,
                                     const std::set<std::string> &numbers)
{
    // This pattern does not ask for the row's kind: text put straight into a parser is reported
    // for text rows too, and for lookups by name.
    const std::regex parse_of_text("\\b(atoi|atol|atoll|atof|strto[a-z]+|sscanf)\\(\\s*env_switch_"
                                   "(text|text_fresh|named)\\(\\s*(ENV_[A-Z0-9_]+)?");
    // Group 2 is the identifier that opens the first argument. It is empty when the argument
    // starts with something else, and an empty name is never a key in locals.
    const std::regex parser("\\b(atoi|atol|atoll|atof|strto[a-z]+|sscanf)\\(\\s*([A-Za-z_]\\w*)?");
    const std::regex read_as_text("env_switch_text(_fresh)?\\(\\s*(ENV_[A-Z0-9_]+)\\)");
    const std::regex local_of_text("\\b([A-Za-z_]\\w*)\\s*=\\s*env_switch_text(_fresh)?\\(\\s*(ENV_[A-Z0-9_]+)\\)");
    std::vector<std::string> out;
    std::map<std::string, std::string> locals; // name -> the number row it holds
    std::string file;
    for (const SourceLine &l : lines) {
        // A local's name has meaning inside one function, so what is known is dropped at its end.
        // The change of file is tested as well, since a file need not end on such a brace.
        if (l.file != file || starts_with(l.text, "}")) locals.clear();
        file = l.file;
        const std::string where = l.file + ":" + std::to_string(l.line) + ": ";
        // Runs before the line's own assignments are recorded at the bottom of the loop. A line
        // that both fills v and parses v is therefore found once, by the read-as-text check below,
        // and not again as a local.
        for (std::sregex_iterator m(l.text.begin(), l.text.end(), parser), end; m != end; ++m) {
            const auto held = locals.find((*m)[2].str());
            if (held != locals.end())
                out.push_back(where + "parses " + held->second + " through a local: " + l.text);
        }
        if (l.text.find("env_switch_") == std::string::npos) continue;
        if (std::regex_search(l.text, parser)) {
            if (std::regex_search(l.text, parse_of_text))
                out.push_back(where + "parses a switch itself: " + l.text);
            // Any read of a number row as text on a line with a parser counts, whatever the parser
            // is given. A number row handed straight to atoi is thus reported here and by the test
            // above.
            for (std::sregex_iterator m(l.text.begin(), l.text.end(), read_as_text), end; m != end; ++m)
                if (numbers.count((*m)[2].str()))
                    out.push_back(where + "parses " + (*m)[2].str() + " past its row: " + l.text);
        }
        // Locals that hold a text row are not recorded, as callers may parse those themselves.
        for (std::sregex_iterator m(l.text.begin(), l.text.end(), local_of_text), end; m != end; ++m)
            if (numbers.count((*m)[3].str())) locals[(*m)[1].str()] = (*m)[3].str();
    }
    return out;
}

// Builds the constants' names as they appear in source text: "TINDREL_LOAD_DELAY" + 8 skips the
// prefix and leaves LOAD_DELAY, giving ENV_LOAD_DELAY. This works as long as a constant and its
// row share the part after the prefix.
std::set<std::string> number_rows(void)
{
    std::set<std::string> numbers;
    for (int i = 0; i < ENV_SWITCH_COUNT; i++)
        if (env_switch_table()[i].kind != ENV_KIND_TEXT)
            numbers.insert(std::string("ENV_") + (env_switch_table()[i].name + 8));
    return numbers;
}

// The check itself, on small sources: each way a number row's text reaches a parser of its own.
TEST(EnvSwitchesInTheTree, TheOwnParserCheckSeesEachWay)
{
    const struct {
        const char *what;
        std::vector<std::string> source;
        // Counts findings, not mistakes: the first source gives 2 for a single call because two of
        // the patterns match it.
        size_t findings;
    } cases[] = {
        {"handed straight", {"    n = atoi(env_switch_text(ENV_LOAD_DELAY));"}, 2},
        {"read and parsed on one line",
         {"    const char *v = env_switch_text(ENV_LOAD_DELAY); n = strtol(v, &end, 10);"}, 1},
        {"through a local",
         {"int f(void)", "{", "    const char *v = env_switch_text(ENV_LOAD_DELAY);",
          "    if (v && *v) {", "        const long n = strtol(v, &end, 10);", "    }", "}"},
         1},
        {"a local of another function",
         {"    const char *v = env_switch_text(ENV_LOAD_DELAY);", "}", "    n = strtol(v, &end, 10);"}, 0},
        {"a text row through a local",
         {"    const char *t = env_switch_text(ENV_FREECAM_DRIFT);", "    n = strtoll(t, &end, 10);"}, 0},
        {"the getter", {"    n = env_switch_int(ENV_LOAD_DELAY, -1);", "    m = strtol(s, &end, 10);"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SourceLine> lines;
        // The lines share one file name, so in these sources a "}" in the first column is what
        // clears the locals, not a change of file.
        for (size_t i = 0; i < c.source.size(); i++) lines.push_back({"core/x.cpp", (int)i + 1, c.source[i]});
        EXPECT_EQ(own_parsers(lines, number_rows()).size(), c.findings);
    }
}

// Each finding becomes a failure of its own with file and line, so one run lists them all.
TEST(EnvSwitchesInTheTree, NumberSwitchesAreParsedByTheGettersOnly)
{
    // A number row's text handed to a parser of the caller's own skips its range.
    for (const std::string &finding : own_parsers(source_lines("core"), number_rows()))
        ADD_FAILURE() << finding;
}

TEST(EnvSwitchesInTheTree, EveryNamedSwitchHasARow)
{
    std::set<std::string> rows;
    for (int i = 0; i < ENV_SWITCH_COUNT; i++) rows.insert(env_switch_table()[i].name);
    // The quotes belong to the pattern: a string that is exactly a switch name is checked, while a
    // name inside a longer message is not.
    const std::regex quoted("\"(TINDREL_[A-Z0-9_]+)\"");
    int seen = 0;
    for (const char *folder : {"core", "refcore"})
        for (const SourceLine &l : source_lines(folder)) {
            // The configuration's schema names the variables it exports; those are its own.
            if (starts_with(l.file, "core/host/settings/config")) continue;
            for (std::sregex_iterator m(l.text.begin(), l.text.end(), quoted), end; m != end; ++m) {
                seen++;
                EXPECT_TRUE(rows.count((*m)[1].str()))
                    << l.file << ":" << l.line << ": " << (*m)[1].str() << " has no row";
            }
        }
    // Guards against a pattern or folder that no longer matches anything, which would leave the
    // loop with nothing to fail on.
    EXPECT_GT(seen, 10);
}

} // namespace
