// Name tables the command line uses: notification corners, cheats, and the number-or-name
// lookup behind levels and cutscenes.
#include "core/ui/cheats.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"
#include "core/ui/names/named_value.h"
#include "core/ui/toast.h"
#include <cstdint>
#include <cstdio>
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Checks the name parsers of the user interface against tables of inputs and results: notification
// corners, cheat lists, and the lookup that takes either a number or a name. The lookup is tried
// first on small tables built here and then through the cutscene and level parsers that give their
// results from it. Parsers that refuse a text list the valid names on stderr, so those calls run
// inside test_capture_stderr and the printed text is compared as well.
TEST(ToastAnchor, Names)
{
    const struct {
        const char *text;
        int anchor;
    } cases[] = {
        {"top-left", 0},       {"top-center", 1},     {"TOP_RIGHT", 2}, {"bottom-left", 3},
        {"Bottom_Center", 4},  {"bottom-right", 5},   {"", -1},         {nullptr, -1},
        {"top-lef", -1},       {"top-left ", -1},     {"top", -1},      {"middle", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(toast_anchor_from_name(c.text), c.anchor);
    }
}

// Each name sets its own bit, 1 for 99_lives and 2 for unlock_all_levels, so both together give 3.
// A list holding nothing but separators is a valid empty list, while one unknown name refuses the
// whole text.
TEST(Cheats, ParseMasks)
{
    const struct {
        const char *text;
        int rc;
        unsigned mask;
    } cases[] = {
        {"99-LIVES, unlock_all_levels", 0, 3}, {"99_lives", 0, 1}, {"Unlock-All-Levels", 0, 2},
        {"", 0, 0},                             {" ,\t", 0, 0},      {"99_lives,foo", -1, 0},
        // Only the first 31 characters of a name count.
        {"unlock_all_levelsxxxxxxxxxxxxxxyyyy", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 99 shows that an accepted empty list really writes 0 instead of leaving
        // the caller's value alone.
        unsigned mask = 99;
        std::string err = test_capture_stderr([&] { EXPECT_EQ(cheats_parse(c.text, &mask), c.rc); });
        if (c.rc == 0) EXPECT_EQ(mask, c.mask);
        else EXPECT_NE(err.find("valid --cheats names:"), std::string::npos);
    }
}

// The pad keeps value from directly following name, so a lookup that ignored the offsets in
// NamedTable would read the wrong field.
struct Row {
    const char *name;
    int64_t pad;
    int32_t value;
};
const Row LEVELS[] = {{"sunny_beach", 0, 11}, {"credits_100", 0, 12}, {"dark_cave", 0, 20}};
const Row ALIASES[] = {{"beach", 0, 11}};
const NamedTable TABLE = {LEVELS, sizeof(Row), 3, offsetof(Row, name), offsetof(Row, value)};
const NamedTable ALIAS = {ALIASES, sizeof(Row), 1, offsetof(Row, name), offsetof(Row, value)};
const NamedTable EMPTY = {nullptr, sizeof(Row), 0, offsetof(Row, name), offsetof(Row, value)};

// Without the flag a number counts only if a row has that value: "20" is dark_cave's, "7" belongs
// to no row. NAMED_ACCEPT_ANY_NUMBER lets 7 through, but not 99999999999, which does not fit an
// int.
TEST(NamedValue, NumbersNamesAndAliases)
{
    const struct {
        const char *text;
        unsigned flags;
        const NamedTable *second;
        int value;
    } cases[] = {
        {"Credits-100", 0, nullptr, 12}, {"SUNNY_BEACH", 0, nullptr, 11}, {"20", 0, nullptr, 20},
        {"7", 0, nullptr, -1},           {"7", NAMED_ACCEPT_ANY_NUMBER, nullptr, 7},
        {"beach", 0, &ALIAS, 11},        {"beach", 0, nullptr, -1},
        {"11x", NAMED_ACCEPT_ANY_NUMBER, nullptr, -1}, // digits then letters is a name
        {"99999999999", NAMED_ACCEPT_ANY_NUMBER, nullptr, -1},
        {"", 0, nullptr, -1},            {nullptr, 0, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::string err;
        int v = 0;
        err = test_capture_stderr([&] { v = named_value_parse(c.text, "level", &TABLE, c.second, c.flags); });
        EXPECT_EQ(v, c.value);
        // A failure lists the first table only, under the kind name.
        EXPECT_EQ(err, v < 0 ? "valid level names:\n"
                               "  sunny_beach        (11)\n"
                               "  credits_100        (12)\n"
                               "  dark_cave          (20)\n"
                             : "");
    }
    // An empty table may have a null row pointer, since its count of 0 leaves no row to read.
    EXPECT_EQ(named_table_find(&EMPTY, "x"), -1);
    EXPECT_EQ(named_table_find(&TABLE, "dark_cave"), 20);
    EXPECT_EQ(named_table_find(&TABLE, "Dark_cave"), -1) << "exact names only";
}

TEST(NamedValue, GameResolvers)
{
    EXPECT_EQ(credits_skip_parse("full-credits"), 2);
    EXPECT_EQ(credits_skip_parse("2"), 2);
    std::string err = test_capture_stderr([] { EXPECT_EQ(credits_skip_parse("0"), -1); });
    // rfind with position 0 can match only at the start, so this tests the first line and leaves
    // the rest of the list open.
    EXPECT_EQ(err.rfind("valid cutscene names:\n", 0), 0u);
    EXPECT_EQ(levelwarp_parse_level("35"), 35) << "levels are taken by number";
    EXPECT_EQ(levelwarp_parse_level("level35"), 35) << "and by the table's slug";
    err = test_capture_stderr([] { EXPECT_EQ(levelwarp_parse_level(""), -1); });
    EXPECT_EQ(err.rfind("valid level names:\n  level10 ", 0), 0u) << err;
}

} // namespace
