// The idle entries of a registered table: which entries count as idle, the list's bound, and the
// listing's lines at debug level (long listings over several lines; none above debug).
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// Checks which table entries are listed as idle and how the listing is logged. An entry is noted
// by ops_idle_note, or by the macro that takes its name from the field, and goes into a fixed list
// when it is null or equal to the idle function given. ops_idle_log is handed tables with a
// callback each, which fills the list for that table. No test calls the small answer functions:
// they serve as distinct addresses to compare.
int idle_answer(void)
{
    return 0;
}
int real_answer(void)
{
    return 1;
}
int other_real_answer(void)
{
    return 2;
}

struct TwoOps {
    int (*first)(void);
    int (*second)(void);
};
const TwoOps IDLE_TWO = {idle_answer, idle_answer};

TEST(OpsIdleNote, NullAndTheIdleFunctionAreIdleAnyOtherIsFilled)
{
    const struct {
        const char *what;
        int (*entry)(void);
        bool idle;
    } cases[] = {
        {"never registered (null)", nullptr, true},
        {"still the idle table's function", idle_answer, true},
        {"registered", real_answer, false},
        {"registered, a second function", other_real_answer, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed for each case, as noting adds to the count already there.
        OpsIdleList list = {};
        ops_idle_note(&list, "entry", c.entry, idle_answer);
        ASSERT_EQ(list.count, c.idle ? 1 : 0);
        if (c.idle) {
            EXPECT_STREQ(list.names[0], "entry");
        }
    }
}

TEST(OpsIdleNote, TheMacroNamesTheEntryAndKeepsTheTableOrder)
{
    const TwoOps now = {idle_answer, real_answer};
    OpsIdleList list = {};
    // Names are kept in the order of the calls. The first call finds a filled entry and adds
    // nothing, so "first" takes slot 0 although it is noted second.
    OPS_IDLE_NOTE(&list, now, IDLE_TWO, second);
    OPS_IDLE_NOTE(&list, now, IDLE_TWO, first);
    ASSERT_EQ(list.count, 1);
    EXPECT_STREQ(list.names[0], "first");

    const TwoOps none = {};
    OpsIdleList both = {};
    OPS_IDLE_NOTE(&both, none, IDLE_TWO, first);
    OPS_IDLE_NOTE(&both, none, IDLE_TWO, second);
    ASSERT_EQ(both.count, 2);
    EXPECT_STREQ(both.names[0], "first");
    EXPECT_STREQ(both.names[1], "second");
}

TEST(OpsIdleNote, AFullListKeepsItsBound)
{
    OpsIdleList list = {};
    // Five calls more than the list holds: the surplus names are dropped and the count stays at
    // the bound.
    for (int i = 0; i < OPS_IDLE_MAX + 5; i++)
        ops_idle_note(&list, "entry", (int (*)(void)) nullptr, idle_answer);
    EXPECT_EQ(list.count, (int)OPS_IDLE_MAX);
}

void two_idle(OpsIdleList *out)
{
    const TwoOps none = {};
    OPS_IDLE_NOTE(out, none, IDLE_TWO, first);
    OPS_IDLE_NOTE(out, none, IDLE_TWO, second);
}
void none_idle(OpsIdleList *out)
{
    const TwoOps filled = {real_answer, other_real_answer};
    OPS_IDLE_NOTE(out, filled, IDLE_TWO, first);
    OPS_IDLE_NOTE(out, filled, IDLE_TWO, second);
}
void many_idle(OpsIdleList *out)
{
    // More names than one log line holds: they go on as many lines as they need.
    static const char LONG_NAME[] = "an_entry_with_a_rather_long_name_to_fill_the_line_quickly";
    // A name has 57 characters, so 18 of them with a space each need 1,044 bytes, more than the
    // 1,023 of one message.
    for (int i = 0; i < OPS_IDLE_MAX; i++)
        ops_idle_note(out, LONG_NAME, (int (*)(void)) nullptr, idle_answer);
}

TEST(OpsIdleLog, TheTablesWithIdleEntriesThenTheTotals)
{
    const OpsTable tables[] = {
        {"FilledOps", none_idle}, {"HalfOps", two_idle}, {"LongOps", many_idle}};
    // Debug is opened just for this call. Putting "ops" back to info matters to the next test,
    // which expects silence.
    tindrel_log_parse_levels("ops:debug");
    const std::string err = test_capture_stderr([&] { ops_idle_log(tables, 3); });
    tindrel_log_parse_levels("ops:info");
    EXPECT_EQ(test_lines_with(err, "idle: FilledOps").size(), 0u) << err;
    const auto half = test_lines_with(err, "idle: HalfOps: ");
    ASSERT_EQ(half.size(), 1u) << err;
    EXPECT_EQ(half[0], "idle: HalfOps: first second");
    const auto longer = test_lines_with(err, "idle: LongOps: ");
    ASSERT_GT(longer.size(), 1u) << err;
    size_t names = 0;
    for (const std::string &line : longer) {
        EXPECT_LT(line.size(), 1000u) << "a log line holds 1023 bytes: " << line;
        std::istringstream in(line.substr(strlen("idle: LongOps: ")));
        // The names are read back word by word, so one cut in two at a line end would fail here.
        for (std::string name; in >> name; names++)
            EXPECT_EQ(name, "an_entry_with_a_rather_long_name_to_fill_the_line_quickly");
    }
    EXPECT_EQ(names, (size_t)OPS_IDLE_MAX) << "every idle entry is named";
    const auto totals = test_lines_with(err, "idle entries: ");
    ASSERT_EQ(totals.size(), 1u) << err;
    // Two entries of HalfOps plus the full list of LongOps; FilledOps counts only among the three
    // tables.
    EXPECT_EQ(totals[0], "idle entries: " + std::to_string(2 + OPS_IDLE_MAX) + " in 2 of 3 tables");
}

TEST(OpsIdleLog, SilentAboveDebug)
{
    const OpsTable tables[] = {{"HalfOps", two_idle}};
    const std::string err = test_capture_stderr([&] { ops_idle_log(tables, 1); });
    EXPECT_EQ(test_lines_with(err, "idle").size(), 0u) << err;
}

} // namespace
